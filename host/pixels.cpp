// Pixel buffers: float RGBA memory laid out as a host lays out an image.
#include "pixels.h"

#include <stdexcept>

namespace tovrel::host {

PixelBuffer::PixelBuffer(OfxRectI bounds, bool rowsDown, int padFloats)
    : bounds_(bounds), rowsDown_(rowsDown) {
  if (bounds.x2 < bounds.x1 || bounds.y2 < bounds.y1 || padFloats < 0)
    throw std::invalid_argument("PixelBuffer: negative size or padding");
  stride_ = static_cast<std::size_t>(width()) * 4 +
            static_cast<std::size_t>(padFloats);
  storage_.assign(stride_ * static_cast<std::size_t>(height()), 0.0f);
}

int PixelBuffer::rowBytes() const {
  const int bytes = static_cast<int>(stride_ * sizeof(float));
  return rowsDown_ ? -bytes : bytes;
}

float *PixelBuffer::pixel(int x, int y) {
  return const_cast<float *>(
      static_cast<const PixelBuffer *>(this)->pixel(x, y));
}

const float *PixelBuffer::pixel(int x, int y) const {
  if (x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2)
    throw std::out_of_range("pixel (" + std::to_string(x) + ", " +
                            std::to_string(y) + ") is outside the buffer");
  const auto dy = static_cast<std::size_t>(y - bounds_.y1);
  const std::size_t row =
      rowsDown_ ? static_cast<std::size_t>(height()) - 1 - dy : dy;
  return storage_.data() + row * stride_ +
         static_cast<std::size_t>(x - bounds_.x1) * 4;
}

void PixelBuffer::fill(float r, float g, float b, float a) {
  for (int y = bounds_.y1; y < bounds_.y2; ++y)
    for (int x = bounds_.x1; x < bounds_.x2; ++x) {
      float *p = pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
}

Image PixelBuffer::image() const {
  Image image;
  image.bounds = bounds_;
  image.rowBytes = rowBytes();
  // An empty buffer has no pixel (x1, y1); its image carries null data.
  if (width() > 0 && height() > 0)
    image.data = const_cast<float *>(pixel(bounds_.x1, bounds_.y1));
  return image;
}

}  // namespace tovrel::host
