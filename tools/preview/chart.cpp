// chart.cpp - the built-in test chart.
//
// Made to judge a zoom by eye: a zone plate (rings whose spacing shrinks
// to one pixel, so aliasing and blur show at once), a star of thin spokes,
// checkers from eight pixels down to one, one-pixel lines at the border,
// a crosshair at the centre, colour bars, and a marker of its own colour in
// each corner so that a flip or a wrong zoom centre is obvious. Opaque,
// values from 0 to 1, no text.
#include "chart.h"

#include <algorithm>
#include <cmath>

namespace preview {
namespace {

constexpr double pi = 3.14159265358979323846;

void put(Image &image, int x, int y, float r, float g, float b) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height)
    return;
  float *p = image.at(x, y);
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 1.0f;
}

// Fills [x0, x1) x [y0, y1), y counted from the top as a viewer reads it.
void box(Image &image, int x0, int y0, int x1, int y1, float r, float g,
         float b) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      put(image, x, image.height - 1 - y, r, g, b);
}

}  // namespace

Image makeChart(int width, int height) {
  Image image(width, height);
  const int unit = std::max(1, std::min(width, height) / 16);
  box(image, 0, 0, width, height, 0.45f, 0.45f, 0.45f);

  // Zone plate in the left half: cos(k r^2) reaches one cycle per two
  // pixels at the edge of its disc.
  const double radius = std::min(width / 4.0, height / 2.0) - unit * 0.5;
  const double cx = width / 4.0, cy = height / 2.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double r2 = dx * dx + dy * dy;
      if (r2 > radius * radius)
        continue;
      const double v = 0.5 + 0.5 * std::cos(pi / (2.0 * radius) * r2);
      const auto f = static_cast<float>(v);
      put(image, x, y, f, f, f);
    }
  }

  // Star of 48 spokes in the upper right quarter.
  const double sx = width * 0.75, sy = height * 0.72;
  const double starRadius = std::min(width / 4.0, height * 0.28) - unit * 0.5;
  for (int y = 0; y < height; ++y) {
    for (int x = width / 2; x < width; ++x) {
      const double dx = x + 0.5 - sx, dy = y + 0.5 - sy;
      const double r = std::sqrt(dx * dx + dy * dy);
      if (r > starRadius || r < 1.0)
        continue;
      // Soften each edge over about one pixel of arc.
      const double s = std::sin(24.0 * std::atan2(dy, dx)) * r / 24.0;
      const auto f = static_cast<float>(std::clamp(0.5 + s, 0.0, 1.0));
      put(image, x, y, f, f, f);
    }
  }

  // Checkers in the lower right quarter: columns of 8, 4, 2 and 1 pixels.
  const int top = height / 2 + unit, bottom = height - 2 * unit;
  const int left = width / 2 + unit, right = width - unit;
  const int column = std::max(1, (right - left) / 4);
  for (int c = 0; c < 4; ++c) {
    const int size = 8 >> c;
    for (int y = top; y < bottom; ++y)
      for (int x = left + c * column; x < left + (c + 1) * column; ++x) {
        const bool white = ((x / size) + (y / size)) % 2 == 0;
        const float f = white ? 1.0f : 0.0f;
        put(image, x, height - 1 - y, f, f, f);
      }
  }

  // Colour bars along the bottom edge.
  static const float bars[7][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                   {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
  for (int i = 0; i < 7; ++i)
    box(image, width * i / 7, height - unit, width * (i + 1) / 7, height,
        bars[i][0] * 0.75f, bars[i][1] * 0.75f, bars[i][2] * 0.75f);

  // One-pixel border lines, two pixels apart.
  for (int ring = 0; ring < 3; ++ring) {
    const int d = ring * 2;
    box(image, d, d, width - d, d + 1, 1, 1, 1);
    box(image, d, height - d - 1, width - d, height - d, 1, 1, 1);
    box(image, d, d, d + 1, height - d, 1, 1, 1);
    box(image, width - d - 1, d, width - d, height - d, 1, 1, 1);
  }

  // Corner markers: red top left, green top right, blue bottom left,
  // yellow bottom right (above the bars).
  const int m = unit, edge = 8;
  box(image, edge, edge, edge + m, edge + m, 1, 0, 0);
  box(image, width - edge - m, edge, width - edge, edge + m, 0, 1, 0);
  box(image, edge, height - unit - edge - m, edge + m, height - unit - edge, 0,
      0, 1);
  box(image, width - edge - m, height - unit - edge - m, width - edge,
      height - unit - edge, 1, 1, 0);

  // Crosshair at the centre of the frame, where the zoom centres by
  // default.
  const int hx = width / 2, hy = height / 2;
  box(image, hx - unit, hy, hx + unit, hy + 1, 1, 0, 0);
  box(image, hx, hy - unit, hx + 1, hy + unit, 1, 0, 0);
  return image;
}

}  // namespace preview
