// pixels.h: images a test supplies to a clip, and float RGBA pixel buffers
// that own their memory.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "openfx/core.h"
#include "openfx/names.h"

namespace tovrel::host {

// An image a test supplies to a clip; clipGetImage turns it into an image
// property set. data is the address of pixel (x1, y1); rowBytes is the
// distance from row y to row y + 1 and may be negative (rows then go down
// in memory). Any image property named in omit is left out.
struct Image {
  void *data = nullptr;
  OfxRectI bounds{0, 0, 0, 0};
  int rowBytes = 0;
  std::string pixelDepth = kOfxBitDepthFloat;
  std::string components = kOfxImageComponentRGBA;
  std::string premultiplication = kOfxImagePreMultiplied;
  std::set<std::string> omit;
};

// Float RGBA pixels owned by the test, for Image::data.
class PixelBuffer {
 public:
  // rowsDown: row y1 is last in memory and rowBytes is negative.
  // padFloats: extra floats at the end of every row.
  explicit PixelBuffer(OfxRectI bounds, bool rowsDown = false,
                       int padFloats = 0);
  OfxRectI bounds() const { return bounds_; }
  int width() const { return bounds_.x2 - bounds_.x1; }
  int height() const { return bounds_.y2 - bounds_.y1; }
  int rowBytes() const;
  // The four floats of pixel (x, y); throws std::out_of_range outside.
  float *pixel(int x, int y);
  const float *pixel(int x, int y) const;
  void fill(float r, float g, float b, float a);
  Image image() const;  // a float RGBA, premultiplied image of this buffer

 private:
  OfxRectI bounds_;
  bool rowsDown_;
  std::size_t stride_;  // floats per row
  std::vector<float> storage_;
};

}  // namespace tovrel::host
