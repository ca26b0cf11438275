// contact_sheet.cpp - thumbnails, their grid and their labels.
#include "contact_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "font.h"
#include "stop.h"

namespace preview {
namespace {

// The background of the sheet and the two greys of the checkerboard that
// shows through transparent pixels.
constexpr float kBackground = 0.12f;
constexpr float kCheckLight = 0.6f, kCheckDark = 0.4f;
constexpr int kCheckSize = 8;

}  // namespace

std::vector<int> sheetFrames(int first, int last, int count) {
  const int length = last - first + 1;
  const int n = std::min(count, length);
  std::vector<int> frames;
  for (int i = 0; i < n; ++i) {
    // Integer spacing: the same frames on every machine.
    const long step = n > 1 ? static_cast<long>(i) * (length - 1) / (n - 1) : 0;
    frames.push_back(first + static_cast<int>(step));
  }
  return frames;
}

namespace {

long long thumbHeightFor(int frameWidth, int frameHeight, int thumbWidth) {
  return std::max(1LL, std::llround(static_cast<double>(thumbWidth) *
                                    frameHeight / frameWidth));
}

}  // namespace

std::pair<long long, long long> ContactSheet::sizeFor(int frameWidth,
                                                      int frameHeight,
                                                      int thumbWidth,
                                                      int count) {
  const long long columns = std::min(count, 4);
  const long long rows = (count + columns - 1) / columns;
  return {columns * thumbWidth + (columns + 1) * kGap,
          rows * (thumbHeightFor(frameWidth, frameHeight, thumbWidth) +
                  kLabelHeight) +
              (rows + 1) * kGap};
}

ContactSheet::ContactSheet(int frameWidth, int frameHeight, int thumbWidth,
                           int count)
    : thumbWidth_(thumbWidth),
      thumbHeight_(static_cast<int>(
          thumbHeightFor(frameWidth, frameHeight, thumbWidth))),
      columns_(std::min(count, 4)) {
  const auto [width, height] =
      sizeFor(frameWidth, frameHeight, thumbWidth, count);
  sheet_ = Image(static_cast<int>(width), static_cast<int>(height));
  const size_t row = static_cast<size_t>(width) * 4;
  for (size_t start = 0; start < sheet_.pixels.size(); start += row) {
    throwIfStopped();
    for (size_t i = start; i < start + row; i += 4) {
      float *p = &sheet_.pixels[i];
      p[0] = p[1] = p[2] = kBackground;
      p[3] = 1.0f;
    }
  }
}

void ContactSheet::add(const Image &frame, int frameNumber,
                       std::optional<double> zoom) {
  const int column = added_ % columns_, row = added_ / columns_;
  ++added_;
  // Top-left corner of the cell, counted from the top of the sheet.
  const int left = kGap + column * (thumbWidth_ + kGap);
  const int top = kGap + row * (thumbHeight_ + kLabelHeight + kGap);
  const double sx = static_cast<double>(frame.width) / thumbWidth_;
  const double sy = static_cast<double>(frame.height) / thumbHeight_;
  for (int ty = 0; ty < thumbHeight_; ++ty) {
    throwIfStopped();
    // Thumbnail rows counted from the top, like the frame's own rows.
    const int fy0 = static_cast<int>(ty * sy);
    const int fy1 = std::max(fy0 + 1, static_cast<int>((ty + 1) * sy));
    for (int tx = 0; tx < thumbWidth_; ++tx) {
      const int fx0 = static_cast<int>(tx * sx);
      const int fx1 = std::max(fx0 + 1, static_cast<int>((tx + 1) * sx));
      double sum[4] = {0, 0, 0, 0};
      for (int fy = fy0; fy < std::min(fy1, frame.height); ++fy)
        for (int fx = fx0; fx < std::min(fx1, frame.width); ++fx) {
          const float *p = frame.at(fx, frame.height - 1 - fy);
          for (int c = 0; c < 4; ++c)
            sum[c] += p[c];
        }
      const double n = static_cast<double>(fy1 - fy0) * (fx1 - fx0);
      const bool light = ((tx / kCheckSize) + (ty / kCheckSize)) % 2 == 0;
      const double back = light ? kCheckLight : kCheckDark;
      const double alpha = std::clamp(sum[3] / n, 0.0, 1.0);
      float *out = sheet_.at(left + tx, sheet_.height - 1 - (top + ty));
      // Premultiplied colour over the checkerboard.
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<float>(sum[c] / n + (1.0 - alpha) * back);
      out[3] = 1.0f;
    }
  }
  static const float white[3] = {0.9f, 0.9f, 0.9f};
  static const float amber[3] = {1.0f, 0.7f, 0.25f};
  const std::string name = std::to_string(frameNumber);
  const std::string factor = zoom ? factorLabel(*zoom) : std::string();
  // The largest size at which the whole label fits; the frame alone, as
  // large as it fits, where the factor fits at no size.
  const auto fits = [&](int scale) {
    return textWidth(name, scale) + kGlyphAdvance * scale +
               textWidth(factor, scale) <=
           thumbWidth_;
  };
  const bool withFactor = !factor.empty() && (fits(2) || fits(1));
  const int scale = withFactor ? (fits(2) ? 2 : 1)
                               : (textWidth(name, 2) <= thumbWidth_ ? 2 : 1);
  const int labelTop =
      top + thumbHeight_ + (kLabelHeight - kGlyphHeight * scale) / 2;
  drawText(sheet_, left, labelTop, name, scale, white, left,
           left + thumbWidth_);
  if (withFactor)
    drawText(sheet_, left + thumbWidth_ - textWidth(factor, scale), labelTop,
             factor, scale, amber, left, left + thumbWidth_);
  char shown[64];
  if (zoom)
    std::snprintf(shown, sizeof shown, "frame %d zoom %.12g", frameNumber,
                  *zoom);
  else
    std::snprintf(shown, sizeof shown, "frame %d", frameNumber);
  description_ += (description_.empty() ? "" : ", ") + std::string(shown);
  auto info = std::make_shared<FileInfo>();
  info->attributes.attribute("ImageDescription",
                             "Tovrel Auto Zoom contact sheet: " + description_);
  sheet_.info = std::move(info);
}

std::string factorLabel(double zoom) {
  char text[32];
  std::snprintf(text, sizeof text, "x%.3f", zoom);
  return text;
}

}  // namespace preview
