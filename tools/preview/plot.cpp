// plot.cpp - axes, ticks, the shaded window, the curve and its marks.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "font.h"
#include "stop.h"

namespace preview {
namespace {

// The plot area, in pixels from the top-left corner; right and bottom
// exclusive.
constexpr int kLeft = 96, kTop = 64, kRight = kPlotWidth - 24,
              kBottom = kPlotHeight - 64;
constexpr int kTextScale = 2;

const float kOutside[3] = {0.1f, 0.1f, 0.1f};
const float kArea[3] = {0.16f, 0.16f, 0.16f};
const float kShade[3] = {0.18f, 0.26f, 0.4f};
const float kGrid[3] = {0.27f, 0.27f, 0.27f};
const float kAxis[3] = {0.6f, 0.6f, 0.6f};
const float kText[3] = {0.9f, 0.9f, 0.9f};
const float kCurve[3] = {1.0f, 0.6f, 0.1f};
const float kMark[3] = {1.0f, 1.0f, 1.0f};

void fill(Image &image, int x1, int y1, int x2, int y2, const float rgb[3]) {
  for (int y = y1; y < y2; ++y)
    for (int x = x1; x < x2; ++x)
      putPixel(image, x, y, rgb);
}

// The step of 1, 2 or 5 times a power of ten that cuts `span` into at
// most `most` parts.
double niceStep(double span, int most) {
  const double raw = span / most;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw * (1 - 1e-9))
      return m * power;
  return 10 * power;
}

// Where a time and a factor fall, in pixels from the top-left corner.
struct Mapping {
  double xLow, xHigh, yLow, yHigh;
  double column(double t) const {
    return kLeft + (t - xLow) / (xHigh - xLow) * (kRight - 1 - kLeft);
  }
  double row(double v) const {
    return kTop + (yHigh - v) / (yHigh - yLow) * (kBottom - 1 - kTop);
  }
};

Mapping mappingOf(const Plot &plot) {
  Mapping m{};
  if (plot.first == plot.last) {
    m.xLow = plot.first - 0.5;
    m.xHigh = plot.first + 0.5;
  } else {
    m.xLow = plot.first;
    m.xHigh = plot.last;
  }
  double low = HUGE_VAL, high = -HUGE_VAL;
  for (const auto &[t, v] : plot.curve) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (low > high)
    low = high = 1.0;  // nothing to show: an empty plot around 1
  // A little room above and below the curve; a flat one gets a band.
  const double span = high - low;
  const double pad = span < 1e-6 * std::max(1.0, std::fabs(high))
                         ? std::max(0.05 * std::fabs(high), 0.01)
                         : 0.08 * span;
  m.yLow = low - pad;
  m.yHigh = high + pad;
  return m;
}

std::string fixed(double value, int decimals) {
  // A value that rounds to zero reads 0, not -0.
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals))
    value = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A line of 2 by 2 pixels between two points.
void line(Image &image, double x0, double y0, double x1, double y1,
          const float rgb[3]) {
  const int steps = static_cast<int>(
      std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))));
  for (int i = 0; i <= steps; ++i) {
    const double s = steps ? static_cast<double>(i) / steps : 0.0;
    const int x = static_cast<int>(std::lround(x0 + (x1 - x0) * s));
    const int y = static_cast<int>(std::lround(y0 + (y1 - y0) * s));
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        putPixel(image, x + dx, y + dy, rgb);
  }
}

void dot(Image &image, double cx, double cy, const float rgb[3]) {
  const int x = static_cast<int>(std::lround(cx));
  const int y = static_cast<int>(std::lround(cy));
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx)
      if (dx * dx + dy * dy <= 10)
        putPixel(image, x + dx, y + dy, rgb);
}

}  // namespace

std::vector<double> plotTimes(int first, int last) {
  if (first == last)
    return {static_cast<double>(first)};
  std::vector<double> times;
  const int columns = kRight - kLeft;
  for (int c = 0; c < columns; ++c)
    times.push_back(c == columns - 1
                        ? last
                        : first + static_cast<double>(last - first) * c /
                                      (columns - 1));
  return times;
}

Image drawPlot(const Plot &plot) {
  Image image(kPlotWidth, kPlotHeight);
  fill(image, 0, 0, kPlotWidth, kPlotHeight, kOutside);
  fill(image, kLeft, kTop, kRight, kBottom, kArea);
  const Mapping m = mappingOf(plot);

  if (plot.window) {
    // Whole columns from the window's first to its last frame, as far as
    // the clip shows them.
    const int from =
        static_cast<int>(std::lround(m.column(plot.window->first)));
    const int to = static_cast<int>(std::lround(m.column(plot.window->second)));
    fill(image, std::max(from, kLeft), kTop, std::min(to + 1, kRight), kBottom,
         kShade);
  }

  // Factor values, with a grid line each.
  const double yStep = niceStep(m.yHigh - m.yLow, 6);
  const int decimals =
      std::max(0, static_cast<int>(-std::floor(std::log10(yStep) + 1e-9)));
  for (double k = std::ceil(m.yLow / yStep); k * yStep <= m.yHigh; ++k) {
    const int y = static_cast<int>(std::lround(m.row(k * yStep)));
    for (int x = kLeft; x < kRight; ++x)
      putPixel(image, x, y, kGrid);
    for (int x = kLeft - 6; x < kLeft; ++x)
      putPixel(image, x, y, kAxis);
    const std::string label = fixed(k * yStep, decimals);
    drawText(image, kLeft - 10 - textWidth(label, kTextScale),
             y - kGlyphHeight * kTextScale / 2, label, kTextScale, kText);
  }
  // Frame numbers: whole frames, labels that do not overlap.
  const double xStep =
      std::max(1.0, std::round(niceStep(std::max(1.0, m.xHigh - m.xLow), 10)));
  int labelEnd = -1000;
  for (double f = std::ceil(m.xLow / xStep) * xStep; f <= m.xHigh; f += xStep) {
    const int x = static_cast<int>(std::lround(m.column(f)));
    for (int y = kBottom; y < kBottom + 6; ++y)
      putPixel(image, x, y, kAxis);
    const std::string label = fixed(f, 0);
    const int width = textWidth(label, kTextScale);
    const int start = std::clamp(x - width / 2, 0, kPlotWidth - width);
    if (start > labelEnd + 12) {
      drawText(image, start, kBottom + 10, label, kTextScale, kText);
      labelEnd = start + width;
    }
  }
  for (int y = kTop; y <= kBottom; ++y)
    putPixel(image, kLeft - 1, y, kAxis);
  for (int x = kLeft - 1; x < kRight; ++x)
    putPixel(image, x, kBottom, kAxis);
  const std::string across = "frame";
  drawText(image, (kLeft + kRight - textWidth(across, kTextScale)) / 2,
           kBottom + 34, across, kTextScale, kText);

  // The curve, then the rendered frames on it.
  const std::pair<const double, double> *previous = nullptr;
  for (const auto &sample : plot.curve) {
    throwIfStopped();
    if (previous)
      line(image, m.column(previous->first), m.row(previous->second),
           m.column(sample.first), m.row(sample.second), kCurve);
    previous = &sample;
  }
  if (previous && plot.curve.size() == 1)
    line(image, m.column(previous->first), m.row(previous->second),
         m.column(previous->first), m.row(previous->second), kCurve);
  const bool dots = plot.rendered.size() <= static_cast<size_t>(kMostDots);
  for (int f : plot.rendered) {
    throwIfStopped();
    const auto found = plot.curve.find(f);
    if (dots && found != plot.curve.end()) {
      dot(image, m.column(f), m.row(found->second), kMark);
    } else if (!dots) {
      const int x = static_cast<int>(std::lround(m.column(f)));
      for (int y = kBottom - 6; y < kBottom; ++y)
        putPixel(image, x, y, kMark);
    }
  }

  drawText(image, 12, 10, plot.legend, kTextScale, kText);
  drawText(image, 12, 34, plot.key, kTextScale, kAxis);

  auto info = std::make_shared<FileInfo>();
  info->attributes.attribute("ImageDescription", plot.legend + "; " + plot.key);
  info->attributes.attribute(
      "tovrel:plotArea", std::to_string(kLeft) + " " + std::to_string(kTop) +
                             " " + std::to_string(kRight) + " " +
                             std::to_string(kBottom));
  info->attributes.attribute("tovrel:frames",
                             exact(m.xLow) + " " + exact(m.xHigh));
  info->attributes.attribute("tovrel:factors",
                             exact(m.yLow) + " " + exact(m.yHigh));
  image.info = std::move(info);
  return image;
}

}  // namespace preview
