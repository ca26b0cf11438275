// render_exact_test.cpp - the render against a plain scalar reference of
// the zoom formula: equal bit for bit, and not one byte written outside the
// render window.
//
// Every case runs through the module's Render action in our host (with the
// kernels the module chooses on this processor) and through each kernel
// family this processor runs, called in process. Frames own their memory with
// guard bands and row padding, all filled with a sentinel first, so that the
// whole memory can be compared at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "families.h"
#include "ofx_host.h"
#include "shared_host.h"
#include "zoom.h"

namespace {

constexpr int edgeModes = tov::optionCount(tov::edgeOptions);

using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::Image;

constexpr char premultiplied[] = kOfxImagePreMultiplied;
constexpr char unpremultiplied[] = kOfxImageUnPreMultiplied;
constexpr char opaque[] = kOfxImageOpaque;

// Float RGBA pixels with the layout a host may choose: rows up or down in
// memory, padding after each row, a data address that is not 16-byte
// aligned, and guard floats before the first and after the last row.
class Frame {
 public:
  static constexpr int guard = 16;  // floats

  Frame(OfxRectI bounds, bool rowsDown, int padFloats, bool misaligned)
      : bounds_(bounds),
        stride_(4 * (std::int64_t(bounds.x2) - bounds.x1) + padFloats),
        rowsDown_(rowsDown),
        first_(guard + (misaligned ? 1 : 0)),
        storage_(std::size_t(first_ + stride_ * height() + guard)) {
    const std::uint32_t sentinel = 0x7fa5a5a5;  // a NaN no render makes
    for (float &value : storage_)
      std::memcpy(&value, &sentinel, sizeof value);
  }

  std::int64_t height() const { return std::int64_t(bounds_.y2) - bounds_.y1; }

  // The four floats of pixel (x, y), y growing upward.
  float *at(std::int64_t x, std::int64_t y) {
    const std::int64_t row = y - bounds_.y1;
    const std::int64_t line = rowsDown_ ? height() - 1 - row : row;
    return storage_.data() + first_ + line * stride_ + 4 * (x - bounds_.x1);
  }

  int rowBytes() const {
    const int bytes = int(stride_ * 4);
    return rowsDown_ ? -bytes : bytes;
  }

  Image image(const std::string &premultiplication) {
    Image image;
    image.data = at(bounds_.x1, bounds_.y1);
    image.bounds = bounds_;
    image.rowBytes = rowBytes();
    image.premultiplication = premultiplication;
    return image;
  }

  // The same pixels as the resampler reads them.
  tov::resampler::PixelView view(const std::string &premultiplication) {
    tov::resampler::PixelView view;
    view.data = reinterpret_cast<unsigned char *>(at(bounds_.x1, bounds_.y1));
    view.x1 = bounds_.x1;
    view.y1 = bounds_.y1;
    view.x2 = bounds_.x2;
    view.y2 = bounds_.y2;
    view.rowBytes = rowBytes();
    view.unpremultiplied = premultiplication == kOfxImageUnPreMultiplied;
    view.opaque = premultiplication == kOfxImageOpaque;
    return view;
  }

  const std::vector<float> &storage() const { return storage_; }

 private:
  OfxRectI bounds_;
  std::int64_t stride_;  // floats per row
  bool rowsDown_;
  std::int64_t first_;  // index of the lowest row in memory
  std::vector<float> storage_;
};

struct Case {
  OfxRectI source;
  OfxRectI output;
  OfxRectI window;
  double factor;
  double centerX, centerY;  // percent
  int edges;                // 0 transparent, 1 extend
  std::string sourceAlpha, outputAlpha;
  bool sourceDown = false, outputDown = false;
  int sourcePad = 0, outputPad = 0;
  bool misaligned = false;  // output data not 16-byte aligned
};

std::string rect(const OfxRectI &r) {
  std::ostringstream text;
  text << "(" << r.x1 << "," << r.y1 << ")-(" << r.x2 << "," << r.y2 << ")";
  return text.str();
}

std::string describe(const Case &c) {
  std::ostringstream text;
  text.precision(17);
  text << "source " << rect(c.source) << " " << c.sourceAlpha
       << (c.sourceDown ? " down" : "") << " pad " << c.sourcePad << "; output "
       << rect(c.output) << " " << c.outputAlpha
       << (c.outputDown ? " down" : "") << " pad " << c.outputPad
       << (c.misaligned ? " misaligned" : "") << "; window " << rect(c.window)
       << "; factor " << c.factor << " centre " << c.centerX << "% "
       << c.centerY << "%; edges " << c.edges;
  return text.str();
}

// Source values that name their pixel (red x, green y) plus noise, and
// alphas from 0 to 1 with exact zeros among them.
void fillSource(Frame &frame, const OfxRectI &b, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (std::int64_t y = b.y1; y < b.y2; ++y)
    for (std::int64_t x = b.x1; x < b.x2; ++x) {
      float *p = frame.at(x, y);
      p[0] = float(x - b.x1) + noise(random);
      p[1] = float(y - b.y1) + noise(random);
      p[2] = noise(random);
      p[3] = random() % 5 == 0 ? 0.0f : std::fabs(noise(random));
    }
}

struct Tap {
  float r, g, b, a;
};

// The zoom formula written out as plainly as possible: the pivot on the
// source bounds, each pixel centre mapped about it, four taps by the edge
// rule, blended in double with every operation rounded on its own.
void reference(const Case &c, Frame &source, Frame &output) {
  const OfxRectI &sb = c.source;
  const double cx = c.centerX / 100.0, cy = c.centerY / 100.0;
  const double px = cx * double(std::int64_t(sb.x2) - sb.x1) + double(sb.x1);
  const double py = cy * double(std::int64_t(sb.y2) - sb.y1) + double(sb.y1);
  const double s = c.factor;
  const bool extend = c.edges == 1;
  auto tap = [&](std::int64_t i, std::int64_t j) {
    if (extend) {
      i = std::min<std::int64_t>(std::max<std::int64_t>(i, sb.x1), sb.x2 - 1);
      j = std::min<std::int64_t>(std::max<std::int64_t>(j, sb.y1), sb.y2 - 1);
    } else if (i < sb.x1 || i >= sb.x2 || j < sb.y1 || j >= sb.y2) {
      return Tap{0, 0, 0, 0};
    }
    const float *p = source.at(i, j);
    Tap t{p[0], p[1], p[2], c.sourceAlpha == opaque ? 1.0f : p[3]};
    if (c.sourceAlpha == unpremultiplied) {
      t.r = t.r * t.a;
      t.g = t.g * t.a;
      t.b = t.b * t.a;
    }
    return t;
  };
  const int y1 = std::max(c.window.y1, c.output.y1);
  const int y2 = std::min(c.window.y2, c.output.y2);
  const int x1 = std::max(c.window.x1, c.output.x1);
  const int x2 = std::min(c.window.x2, c.output.x2);
  for (int y = y1; y < y2; ++y) {
    const double sy = ((double(y) + 0.5) - py) / s + py - 0.5;
    const double iy = std::floor(sy);
    const double fy = sy - iy;
    const std::int64_t iy0 = std::int64_t(iy), iy1 = iy0 + 1;
    for (int x = x1; x < x2; ++x) {
      const double sx = ((double(x) + 0.5) - px) / s + px - 0.5;
      const double ix = std::floor(sx);
      const double fx = sx - ix;
      const std::int64_t ix0 = std::int64_t(ix), ix1 = ix0 + 1;
      const Tap t00 = tap(ix0, iy0), t10 = tap(ix1, iy0);
      const Tap t01 = tap(ix0, iy1), t11 = tap(ix1, iy1);
      auto blend = [&](float a, float b, float p, float q) {
        const double h0 = double(a) * (1.0 - fx) + double(b) * fx;
        const double h1 = double(p) * (1.0 - fx) + double(q) * fx;
        return float(h0 * (1.0 - fy) + h1 * fy);
      };
      float v[4] = {
          blend(t00.r, t10.r, t01.r, t11.r), blend(t00.g, t10.g, t01.g, t11.g),
          blend(t00.b, t10.b, t01.b, t11.b), blend(t00.a, t10.a, t01.a, t11.a)};
      if (c.outputAlpha == unpremultiplied)
        for (int i = 0; i < 3; ++i)
          v[i] = v[3] > 1e-8f ? v[i] / v[3] : 0.0f;
      std::memcpy(output.at(x, y), v, sizeof v);
    }
  }
}

Host &host() {
  return tovrel::test::sharedHost();
}

class RenderExact : public tovrel::test::OnEveryPath {
 protected:
  // Renders the case on this test's path and through the reference, on
  // frames filled alike, and compares every byte of both.
  void check(const Case &c, std::uint32_t seed) {
    SCOPED_TRACE(describe(c));
    Frame source(c.source, c.sourceDown, c.sourcePad, false);
    fillSource(source, c.source, seed);
    Frame rendered(c.output, c.outputDown, c.outputPad, c.misaligned);
    Frame expected(c.output, c.outputDown, c.outputPad, c.misaligned);

    if (GetParam().module) {
      Effect &effect = host().createInstance();
      effect.param("startZoom").setNumber(c.factor);
      effect.param("endZoom").setNumber(c.factor);
      effect.param("centerX").setNumber(c.centerX);
      effect.param("centerY").setNumber(c.centerY);
      effect.param("edges").setInteger(c.edges);
      effect.clip("Source").setImage(source.image(c.sourceAlpha));
      effect.clip("Output").setImage(rendered.image(c.outputAlpha));
      ASSERT_EQ(effect.render(0.0, c.window), kOfxStatOK);
      effect.destroy();
    } else {
      tovrel::test::resampleWith(
          GetParam().family, source.view(c.sourceAlpha),
          rendered.view(c.outputAlpha),
          {c.window.x1, c.window.y1, c.window.x2, c.window.y2}, c.factor,
          c.centerX, c.centerY, c.edges);
    }

    reference(c, source, expected);
    const std::vector<float> &a = rendered.storage(), &b = expected.storage();
    if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0)
      return;
    std::size_t i = 0;
    while (std::memcmp(&a[i], &b[i], sizeof(float)) == 0)
      ++i;
    std::uint32_t got = 0, want = 0;
    std::memcpy(&got, &a[i], 4);
    std::memcpy(&want, &b[i], 4);
    ADD_FAILURE() << "first difference at float " << i << " of " << a.size()
                  << ": rendered " << a[i] << " (0x" << std::hex << got
                  << "), expected " << b[i] << " (0x" << want << ")";
  }
};

const char *const alphas[] = {premultiplied, unpremultiplied, opaque};

// The odd-sized frame with an offset source origin, in every alpha pairing,
// edge mode and row direction, with windows inside, across and beyond the
// output.
TEST_P(RenderExact, OddSizesEveryModeAndWindow) {
  const OfxRectI source{-7, 5, 30, 28};  // 37 x 23
  const OfxRectI output{-3, 1, 34, 24};
  const OfxRectI windows[] = {
      output, {2, 4, 19, 17}, {-20, -9, 50, 40}, {-3, 10, 6, 11}};
  const double factors[] = {1.37, 0.73, 2.0, 0.5};
  std::uint32_t seed = 1;
  for (const char *in : alphas)
    for (const char *out : alphas)
      for (int edges = 0; edges < edgeModes; ++edges)
        for (const OfxRectI &window : windows) {
          Case c{source, output, window, factors[seed % 4], 50.0, 50.0,
                 edges,  in,     out};
          c.sourceDown = seed % 2 == 0;
          c.outputDown = seed % 3 == 0;
          c.sourcePad = int(seed % 3);
          c.outputPad = int(seed % 5);
          c.misaligned = seed % 4 == 1;
          check(c, seed++);
        }
}

// Edge indices other than the two options (a project from elsewhere, a
// host that does not clamp): only 1 extends the border, every other index
// leaves the outside transparent.
TEST_P(RenderExact, EdgeIndicesOtherThanTheOptionsAreTransparent) {
  const OfxRectI source{-7, 5, 30, 28};
  const OfxRectI output{-3, 1, 34, 24};
  const OfxRectI window{-20, -9, 50, 40};
  std::uint32_t seed = 200;
  for (const int edges : {2, 3, -1, 1000})
    for (const double factor : {0.73, 0.5, 1.37}) {
      SCOPED_TRACE("edges index " + std::to_string(edges));
      check({source, output, window, factor, 50.0, 50.0, edges, premultiplied,
             premultiplied},
            seed++);
    }
}

// Windows 1 to 9 pixels wide at every alignment, so that every partial
// group of pixels in the kernels and both store paths run.
TEST_P(RenderExact, NarrowWindows) {
  const OfxRectI source{0, 0, 19, 11};
  const OfxRectI output{0, 0, 24, 6};
  std::uint32_t seed = 100;
  for (int width = 1; width <= 9; ++width)
    for (int x = 0; x < 4; ++x)
      for (int edges = 0; edges < edgeModes; ++edges) {
        Case c{
            source, output, {x, 0, x + width, 6}, width % 2 ? 0.73 : 1.37, 37.5,
            62.5,   edges,  alphas[seed % 3],     alphas[(seed / 3) % 3]};
        c.misaligned = x % 2 == 1;
        c.outputDown = width % 3 == 0;
        check(c, seed++);
      }
}

// Rows of several hundred pixels: the render works on blocks of columns,
// and the runs of outside, edge and interior columns cross their borders.
TEST_P(RenderExact, RowsLongerThanOneBlock) {
  const OfxRectI source{-5, 3, 395, 19};  // 400 x 16
  const OfxRectI output{0, 0, 520, 22};
  const OfxRectI windows[] = {output, {7, 2, 333, 20}};
  const double factors[] = {0.37, 0.73, 1.37, 3.1};
  std::uint32_t seed = 300;
  for (double factor : factors)
    for (int edges = 0; edges < edgeModes; ++edges)
      for (const OfxRectI &window : windows) {
        Case c{source,
               output,
               window,
               factor,
               43.0,
               57.0,
               edges,
               alphas[seed % 3],
               alphas[(seed / 3) % 3]};
        c.misaligned = seed % 4 == 3;
        c.outputDown = seed % 2 == 1;
        check(c, seed++);
      }
}

// Windows of more than two mebibytes, which the render writes with
// streaming stores where the output rows allow (smaller ones with ordinary
// stores): the same bits either way.
TEST_P(RenderExact, LargeWindows) {
  const OfxRectI source{0, 0, 1031, 97};
  const OfxRectI output{-4, -2, 1100, 132};  // 1104 x 134 pixels, 2.3 MiB
  const OfxRectI inside{0, 9, 1090, 129};    // 2.0 MiB: ordinary stores
  std::uint32_t seed = 400;
  for (double factor : {0.73, 1.37})
    for (int edges = 0; edges < edgeModes; ++edges)
      for (const OfxRectI &window : {output, inside}) {
        Case c{source,
               output,
               window,
               factor,
               50.0,
               40.0,
               edges,
               alphas[seed % 3],
               alphas[(seed / 3) % 3]};
        c.outputDown = seed % 2 == 1;
        c.misaligned = seed % 8 == 7;
        check(c, seed++);
      }
}

// Bounds near both ends of the 32-bit range: indices and the pivot's
// differences must not wrap.
TEST_P(RenderExact, ExtremeBounds) {
  const int top = std::numeric_limits<int>::max();
  const int bottom = std::numeric_limits<int>::min();
  const Case cases[] = {
      {{top - 13, 0, top, 9},
       {top - 17, 0, top, 9},
       {top - 17, 0, top, 9},
       0.73,
       100.0,
       0.0,
       0,
       premultiplied,
       premultiplied},
      {{bottom, bottom, bottom + 12, bottom + 7},
       {bottom, bottom, bottom + 15, bottom + 9},
       {bottom, bottom, bottom + 15, bottom + 9},
       1.37,
       0.0,
       100.0,
       1,
       unpremultiplied,
       unpremultiplied},
      // Every tap some four thousand million pixels away from the source.
      {{top - 20, 0, top, 3},
       {bottom, 0, bottom + 11, 3},
       {bottom, 0, bottom + 11, 3},
       0.1,
       50.0,
       50.0,
       1,
       opaque,
       premultiplied},
      {{top - 20, 0, top, 3},
       {bottom, 0, bottom + 11, 3},
       {bottom, 0, bottom + 11, 3},
       10.0,
       0.0,
       50.0,
       0,
       premultiplied,
       unpremultiplied},
  };
  std::uint32_t seed = 200;
  for (const Case &c : cases)
    check(c, seed++);
}

// Random geometry, pivots anywhere, factors from 0.1 to 10, every mode;
// the seed is fixed so that a failure names a case that can be rerun.
TEST_P(RenderExact, RandomCases) {
  std::mt19937 random(20240611);
  auto integer = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto real = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE("random case " + std::to_string(n));
    const int sx = integer(-40, 40), sy = integer(-40, 40);
    const OfxRectI source{sx, sy, sx + integer(1, 45), sy + integer(1, 30)};
    const int ox = integer(-40, 40), oy = integer(-40, 40);
    const OfxRectI output{ox, oy, ox + integer(1, 45), oy + integer(1, 30)};
    const int wx = output.x1 + integer(-8, 20),
              wy = output.y1 + integer(-8, 20);
    const OfxRectI window{wx, wy, wx + integer(0, 60), wy + integer(0, 40)};
    Case c{source,
           output,
           window,
           std::exp(real(std::log(0.1), std::log(10.0))),
           real(0.0, 100.0),
           real(0.0, 100.0),
           integer(0, 1),
           alphas[integer(0, 2)],
           alphas[integer(0, 2)]};
    c.sourceDown = integer(0, 1) == 1;
    c.outputDown = integer(0, 1) == 1;
    c.sourcePad = integer(0, 3);
    c.outputPad = integer(0, 3);
    c.misaligned = integer(0, 3) == 0;
    check(c, std::uint32_t(1000 + n));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RenderExact,
                         testing::ValuesIn(tovrel::test::renderPaths()),
                         tovrel::test::pathName);

}  // namespace
