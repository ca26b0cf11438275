// far_source_test.cpp - sources and outputs some two thousand million pixels
// apart, near both ends of the 32-bit range.
//
// Every tap then lies far outside the source: source coordinates reach tens
// of thousands of millions, past any 32-bit index, and the pivot's width
// and height must not wrap. The exact result is known without a reference
// mapping: transparent edges give (0, 0, 0, 0) everywhere, and extended
// edges give the source's nearest corner (or edge pixel) everywhere. Source
// values are powers of two, for which blending equal taps is exact.
//
// Every case runs through the module's Render action and through each
// kernel family this processor runs, called in process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "families.h"
#include "ofx_host.h"
#include "shared_host.h"
#include "zoom.h"

namespace {

constexpr int edgeModes = tov::optionCount(tov::edgeOptions);

using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::PixelBuffer;

constexpr int top = std::numeric_limits<int>::max();
constexpr int bottom = std::numeric_limits<int>::min();

struct Case {
  OfxRectI source, output;
  double factor;
  double centerX, centerY;  // percent
};

std::string describe(const Case &c, int edges) {
  std::ostringstream text;
  text << "source (" << c.source.x1 << "," << c.source.y1 << ")-("
       << c.source.x2 << "," << c.source.y2 << "), output (" << c.output.x1
       << "," << c.output.y1 << ")-(" << c.output.x2 << "," << c.output.y2
       << "), factor " << c.factor << ", centre " << c.centerX << "% "
       << c.centerY << "%, edges " << edges;
  return text.str();
}

// The nearest index of [first, last) to every index of [from, to), which
// lies wholly on one side of it.
int nearest(int first, int last, int from, int to) {
  if (std::int64_t(to) <= first)
    return first;
  if (std::int64_t(from) >= last)
    return last - 1;
  ADD_FAILURE() << "the output overlaps the source on this axis";
  return first;
}

Host &host() {
  return tovrel::test::sharedHost();
}

// The buffer's pixels as the resampler reads them.
tov::resampler::PixelView viewOf(PixelBuffer &buffer) {
  const OfxRectI b = buffer.bounds();
  tov::resampler::PixelView view;
  view.data = reinterpret_cast<unsigned char *>(buffer.pixel(b.x1, b.y1));
  view.x1 = b.x1;
  view.y1 = b.y1;
  view.x2 = b.x2;
  view.y2 = b.y2;
  view.rowBytes = buffer.rowBytes();
  return view;
}

void check(const tovrel::test::RenderPath &path, const Case &c, int edges) {
  SCOPED_TRACE(describe(c, edges));
  PixelBuffer source(c.source);
  for (int y = c.source.y1; y < c.source.y2; ++y)
    for (int x = c.source.x1; x < c.source.x2; ++x) {
      const int i = int(std::int64_t(x) - c.source.x1);
      const int j = int(std::int64_t(y) - c.source.y1);
      float *p = source.pixel(x, y);
      p[0] = std::ldexp(1.0f, i);      // names the column
      p[1] = std::ldexp(1.0f, j + 8);  // names the row
      p[2] = std::ldexp(1.0f, -i - j);
      p[3] = std::ldexp(1.0f, -(i + 2 * j) % 3);
    }
  PixelBuffer output(c.output);
  output.fill(-3.0f, -3.0f, -3.0f, -3.0f);

  if (path.module) {
    Effect &effect = host().createInstance();
    effect.param("startZoom").setNumber(c.factor);
    effect.param("endZoom").setNumber(c.factor);
    effect.param("centerX").setNumber(c.centerX);
    effect.param("centerY").setNumber(c.centerY);
    effect.param("edges").setInteger(edges);
    effect.clip("Source").setImage(source.image());
    effect.clip("Output").setImage(output.image());
    ASSERT_EQ(effect.render(0.0), kOfxStatOK);
    ASSERT_EQ(effect.destroy(), kOfxStatOK);
  } else {
    tovrel::test::resampleWith(
        path.family, viewOf(source), viewOf(output),
        {c.output.x1, c.output.y1, c.output.x2, c.output.y2}, c.factor,
        c.centerX, c.centerY, edges);
  }

  float expected[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (edges == 1) {
    // A one-row (or one-column) source is its own edge on that axis.
    const int i =
        c.source.x2 - c.source.x1 == 1
            ? c.source.x1
            : nearest(c.source.x1, c.source.x2, c.output.x1, c.output.x2);
    const int j =
        c.source.y2 - c.source.y1 == 1
            ? c.source.y1
            : nearest(c.source.y1, c.source.y2, c.output.y1, c.output.y2);
    std::memcpy(expected, source.pixel(i, j), sizeof expected);
  }
  for (int y = c.output.y1; y < c.output.y2; ++y)
    for (int x = c.output.x1; x < c.output.x2; ++x) {
      const float *p = output.pixel(x, y);
      ASSERT_EQ(std::memcmp(p, expected, sizeof expected), 0)
          << "pixel (" << x << ", " << y << ") is (" << p[0] << ", " << p[1]
          << ", " << p[2] << ", " << p[3] << "), expected (" << expected[0]
          << ", " << expected[1] << ", " << expected[2] << ", " << expected[3]
          << ")";
    }
}

class FarSource : public tovrel::test::OnEveryPath {};

TEST_P(FarSource, EveryTapOutsideReadsAsTheFormulaSays) {
  const OfxRectI near{0, 0, 5, 3};
  const OfxRectI sources[] = {
      // Far along x only: one row, on the output's bottom row.
      {2'000'000'000, 0, 2'000'000'004, 1},
      {-2'100'000'000, 0, -2'099'999'996, 1},
      {top - 4, 0, top, 1},
      {bottom, 0, bottom + 4, 1},
      // Far along both axes.
      {2'000'000'000, 2'000'000'000, 2'000'000'004, 2'000'000'003},
      {-2'100'000'000, 2'000'000'000, -2'099'999'996, 2'000'000'003},
      {top - 4, bottom, top, bottom + 3},
      {bottom, top - 3, bottom + 4, top},
      // Far along y only: one column, on the output's left column.
      {0, bottom, 1, bottom + 3},
  };
  const double factors[] = {0.1, 10.0};
  const double centres[] = {0.0, 50.0, 100.0};
  for (const OfxRectI &source : sources)
    for (double factor : factors)
      for (double centre : centres)
        for (int edges = 0; edges < edgeModes; ++edges)
          check(GetParam(), Case{source, near, factor, centre, 100.0 - centre},
                edges);
}

// The output far away and the source near the origin: the output's own
// addressing and the mapping back both span the whole 32-bit range.
TEST_P(FarSource, FarOutputReadsAsTheFormulaSays) {
  const OfxRectI source{0, 0, 4, 3};
  const OfxRectI outputs[] = {
      {top - 5, top - 3, top, top},
      {bottom, bottom, bottom + 5, bottom + 3},
      {bottom, top - 3, bottom + 5, top},
      {2'000'000'000, -2'100'000'000, 2'000'000'005, -2'099'999'997},
  };
  for (const OfxRectI &output : outputs)
    for (double factor : {0.1, 10.0})
      for (int edges = 0; edges < edgeModes; ++edges)
        check(GetParam(), Case{source, output, factor, 50.0, 50.0}, edges);
}

INSTANTIATE_TEST_SUITE_P(Paths, FarSource,
                         testing::ValuesIn(tovrel::test::renderPaths()),
                         tovrel::test::pathName);

}  // namespace
