// render_test.cpp - image access and rendering through our host: the zoom
// of small frames with known answers, the alpha conventions, the images the
// plug-in refuses, the failures of a render and what each one hands back,
// the abort between rows, and the render window.
//
// Outputs are filled with a sentinel first so that every unwritten float is
// seen; the frames' values are non-negative, so no render writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ofx_host.h"
#include "zoom.h"

namespace {

constexpr int edgeModes = tov::optionCount(tov::edgeOptions);

using tovrel::host::Effect;
using tovrel::host::Failure;
using tovrel::host::Host;
using tovrel::host::Image;
using tovrel::host::Log;
using tovrel::host::PixelBuffer;

constexpr float sentinel = -7.25f;

struct Rgba {
  float r, g, b, a;
};

std::string rect(const OfxRectI &r) {
  std::ostringstream text;
  text << "(" << r.x1 << "," << r.y1 << ")-(" << r.x2 << "," << r.y2 << ")";
  return text.str();
}

bool inside(const OfxRectI &r, int x, int y) {
  return x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2;
}

// Compares the four floats bit for bit (NaN equals NaN of the same bits).
void expectPixel(const float *p, const Rgba &want, int x, int y) {
  const float w[4] = {want.r, want.g, want.b, want.a};
  for (int i = 0; i < 4; ++i) {
    if (std::isnan(w[i]) && std::isnan(p[i]))
      continue;
    EXPECT_EQ(p[i], w[i]) << "channel "
                          << "RGBA"[i] << " of pixel (" << x << ", " << y
                          << ")";
  }
}

// A source whose pixel (x, y) holds (x, y, 100 x + y, alpha): a wrong pixel
// names where it came from.
void fillCoordinates(PixelBuffer &buffer, float alpha = 0.5f) {
  const OfxRectI b = buffer.bounds();
  for (int y = b.y1; y < b.y2; ++y)
    for (int x = b.x1; x < b.x2; ++x) {
      float *p = buffer.pixel(x, y);
      p[0] = float(x), p[1] = float(y), p[2] = float(100 * x + y);
      p[3] = alpha;
    }
}

Rgba at(const PixelBuffer &buffer, int x, int y) {
  const float *p = buffer.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// The output image as a window of a larger buffer, so that a write outside
// the output's bounds lands where the test can see it.
Image view(PixelBuffer &canvas, const OfxRectI &bounds) {
  Image image = canvas.image();
  image.data = canvas.pixel(bounds.x1, bounds.y1);
  image.bounds = bounds;
  return image;
}

// Clip names of the fetches and of the releases, in call order; each
// release must hand back the handle that clip's fetch got.
std::vector<std::string> fetched(const Log &log) {
  std::vector<std::string> clips;
  for (const auto &f : log.fetches)
    clips.push_back(f.clip);
  return clips;
}

std::vector<std::string> released(const Log &log) {
  std::vector<std::string> clips;
  for (const auto &r : log.releases) {
    clips.push_back(r.clip);
    bool matches = false;
    for (const auto &f : log.fetches)
      matches = matches || (f.clip == r.clip && f.image == r.image);
    EXPECT_TRUE(matches) << "released a " << r.clip << " image never fetched";
  }
  return clips;
}

using Clips = std::vector<std::string>;
const Clips none, sourceOnly{"Source"}, both{"Source", "Output"},
    outputThenSource{"Output", "Source"};

class Render : public testing::Test {
 protected:
  void SetUp() override { host.start(TOVREL_BUNDLE); }

  // A fresh instance zooming by exactly `factor` (start and end alike)
  // about the centre, its clips showing the two buffers; the log and the
  // injected failures start empty.
  Effect &instance(const PixelBuffer &source, const PixelBuffer &output,
                   double factor = 1.0, int edges = 0) {
    host.clearFailures();
    host.clearLog();
    Effect &fx = host.createInstance();
    fx.param("startZoom").setNumber(factor);
    fx.param("endZoom").setNumber(factor);
    fx.param("edges").setInteger(edges);
    fx.clip("Source").setImage(source.image());
    fx.clip("Output").setImage(output.image());
    return fx;
  }

  // The message the last failure left on the effect, "" when none.
  static std::string message(const Effect &fx) {
    const auto shown = fx.persistentMessage();
    return shown ? shown->text : std::string();
  }

  static void expectUntouched(const PixelBuffer &buffer) {
    const OfxRectI b = buffer.bounds();
    for (int y = b.y1; y < b.y2; ++y)
      for (int x = b.x1; x < b.x2; ++x)
        expectPixel(buffer.pixel(x, y),
                    {sentinel, sentinel, sentinel, sentinel}, x, y);
  }

  Host host;
};

// ------------------------------------------------------------ known answers

// A row of four pixels, red 1, 2, 4, 8, zoomed about its middle.
TEST_F(Render, FourPixelRow) {
  struct Case {
    double factor;
    int edges;
    float red[4], alpha[4];
  };
  const Case cases[] = {
      {2.0, 0, {1.75f, 2.5f, 3.5f, 5.0f}, {1, 1, 1, 1}},
      {2.0, 1, {1.75f, 2.5f, 3.5f, 5.0f}, {1, 1, 1, 1}},
      {0.5, 0, {0.0f, 1.5f, 6.0f, 0.0f}, {0, 1, 1, 0}},
      {0.5, 1, {1.0f, 1.5f, 6.0f, 8.0f}, {1, 1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("factor " + std::to_string(c.factor) + ", edges " +
                 std::to_string(c.edges));
    PixelBuffer source({0, 0, 4, 1}), output({0, 0, 4, 1});
    const float red[4] = {1, 2, 4, 8};
    for (int x = 0; x < 4; ++x) {
      float *p = source.pixel(x, 0);
      p[0] = red[x], p[1] = 0, p[2] = 0, p[3] = 1;
    }
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output, c.factor, c.edges);
    ASSERT_EQ(fx.render(0.0, {0, 0, 4, 1}), kOfxStatOK);
    for (int x = 0; x < 4; ++x)
      expectPixel(output.pixel(x, 0), {c.red[x], 0, 0, c.alpha[x]}, x, 0);
  }
}

// The centre on the frame's edges: 0 % is the left or bottom edge, 100 %
// the right or top one, so y grows upward. Four pixels 1, 2, 4, 8 in a
// row or a column, zoomed by 2 with extended edges.
TEST_F(Render, CentreOnTheEdges) {
  struct Case {
    bool column;
    double percent;
    float red[4];  // left to right, or bottom to top
  };
  const Case cases[] = {
      {false, 0.0, {1.0f, 1.25f, 1.75f, 2.5f}},
      {false, 100.0, {3.5f, 5.0f, 7.0f, 8.0f}},
      {true, 0.0, {1.0f, 1.25f, 1.75f, 2.5f}},
      {true, 100.0, {3.5f, 5.0f, 7.0f, 8.0f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.column ? "column" : "row") + ", centre " +
                 std::to_string(c.percent) + " %");
    const OfxRectI bounds =
        c.column ? OfxRectI{0, 0, 1, 4} : OfxRectI{0, 0, 4, 1};
    PixelBuffer source(bounds), output(bounds);
    const float red[4] = {1, 2, 4, 8};
    for (int k = 0; k < 4; ++k) {
      float *p = c.column ? source.pixel(0, k) : source.pixel(k, 0);
      p[0] = red[k], p[1] = 0, p[2] = 0, p[3] = 1;
    }
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output, 2.0, 1);
    // The other axis stays in the middle so that only one pivot moves.
    fx.param("centerX").setNumber(c.column ? 50.0 : c.percent);
    fx.param("centerY").setNumber(c.column ? c.percent : 50.0);
    ASSERT_EQ(fx.render(0.0), kOfxStatOK);
    for (int k = 0; k < 4; ++k) {
      const int x = c.column ? 0 : k, y = c.column ? k : 0;
      expectPixel(output.pixel(x, y), {c.red[k], 0, 0, 1}, x, y);
    }
  }
}

// Factor 1 about the centre of an odd-sized, off-origin source copies it:
// both fractions are exactly 0. Outside the source the edge mode decides,
// and neither row direction changes a value.
TEST_F(Render, FactorOneCopiesTheSource) {
  const OfxRectI sourceBounds{-3, 2, 6, 9};  // 9 x 7
  const OfxRectI outputBounds{-5, 0, 8, 11};
  for (int edges = 0; edges < edgeModes; ++edges)
    for (int down = 0; down < 4; ++down) {
      const bool sourceDown = down & 1, outputDown = down & 2;
      SCOPED_TRACE("edges " + std::to_string(edges) +
                   (sourceDown ? ", source rows down" : "") +
                   (outputDown ? ", output rows down" : ""));
      PixelBuffer source(sourceBounds, sourceDown, 1);
      PixelBuffer output(outputBounds, outputDown, 2);
      fillCoordinates(source);
      output.fill(sentinel, sentinel, sentinel, sentinel);
      Effect &fx = instance(source, output, 1.0, edges);
      ASSERT_EQ(fx.render(0.0), kOfxStatOK);
      for (int y = outputBounds.y1; y < outputBounds.y2; ++y)
        for (int x = outputBounds.x1; x < outputBounds.x2; ++x) {
          Rgba want{0, 0, 0, 0};
          if (inside(sourceBounds, x, y) || edges == 1)
            want =
                at(source,
                   std::min(std::max(x, sourceBounds.x1), sourceBounds.x2 - 1),
                   std::min(std::max(y, sourceBounds.y1), sourceBounds.y2 - 1));
          expectPixel(output.pixel(x, y), want, x, y);
        }
    }
}

// Rows running down in memory (negative rowBytes) and padded rows give the
// same pixels as plain rows, at a factor where both rows of taps count.
TEST_F(Render, RowDirectionChangesNoPixel) {
  const OfxRectI sourceBounds{2, -4, 9, 1};  // 7 x 5
  const OfxRectI outputBounds{0, -6, 11, 3};
  for (int edges = 0; edges < edgeModes; ++edges) {
    PixelBuffer plainSource(sourceBounds), plain(outputBounds);
    fillCoordinates(plainSource, 0.75f);
    plain.fill(sentinel, sentinel, sentinel, sentinel);
    ASSERT_EQ(instance(plainSource, plain, 1.5, edges).render(0.0), kOfxStatOK);
    for (int down = 1; down < 4; ++down) {
      const bool sourceDown = down & 1, outputDown = down & 2;
      SCOPED_TRACE("edges " + std::to_string(edges) +
                   (sourceDown ? ", source rows down" : "") +
                   (outputDown ? ", output rows down" : ""));
      PixelBuffer source(sourceBounds, sourceDown, 3);
      PixelBuffer output(outputBounds, outputDown, 1);
      fillCoordinates(source, 0.75f);
      output.fill(sentinel, sentinel, sentinel, sentinel);
      ASSERT_EQ(instance(source, output, 1.5, edges).render(0.0), kOfxStatOK);
      for (int y = outputBounds.y1; y < outputBounds.y2; ++y)
        for (int x = outputBounds.x1; x < outputBounds.x2; ++x)
          expectPixel(output.pixel(x, y), at(plain, x, y), x, y);
    }
  }
}

// The pivot lies on the source's bounds, not the output's: the four-pixel
// row, moved and placed in a larger output, zooms as before where it is.
TEST_F(Render, PivotFollowsTheSourceBounds) {
  PixelBuffer source({10, 5, 14, 6}), output({9, 3, 16, 8});
  const float red[4] = {1, 2, 4, 8};
  for (int x = 0; x < 4; ++x) {
    float *p = source.pixel(10 + x, 5);
    p[0] = red[x], p[1] = 0, p[2] = 0, p[3] = 1;
  }
  output.fill(sentinel, sentinel, sentinel, sentinel);
  Effect &fx = instance(source, output, 2.0, 1);
  ASSERT_EQ(fx.render(0.0), kOfxStatOK);
  const float want[4] = {1.75f, 2.5f, 3.5f, 5.0f};
  for (int y = 3; y < 8; ++y)
    for (int x = 0; x < 4; ++x)
      expectPixel(output.pixel(10 + x, y), {want[x], 0, 0, 1}, 10 + x, y);
}

// ------------------------------------------------------------------- alpha

// One pixel copied at factor 1 under each pairing of alpha conventions.
TEST_F(Render, AlphaConventions) {
  const std::string pre = kOfxImagePreMultiplied, un = kOfxImageUnPreMultiplied,
                    opaque = kOfxImageOpaque, absent = "";
  const float tiny = 1e-8f, nan = std::numeric_limits<float>::quiet_NaN();
  const float above = std::ldexp(1.0f, -26);  // 1.49e-8
  struct Case {
    const char *what;
    std::string in, out;  // absent: no premultiplication property
    Rgba pixel, want;
  };
  const Case cases[] = {
      {"premultiplied",
       pre,
       pre,
       {0.25f, 0.5f, 2, 0.5f},
       {0.25f, 0.5f, 2, 0.5f}},
      {"no property counts as premultiplied",
       absent,
       absent,
       {0.25f, 0.5f, 2, 0.5f},
       {0.25f, 0.5f, 2, 0.5f}},
      {"unpremultiplied source",
       un,
       pre,
       {0.5f, 0.25f, 1, 0.5f},
       {0.25f, 0.125f, 0.5f, 0.5f}},
      {"opaque source ignores stored alpha",
       opaque,
       pre,
       {0.5f, 0.25f, 1, 0},
       {0.5f, 0.25f, 1, 1}},
      {"opaque output keeps the blended alpha",
       pre,
       opaque,
       {0.25f, 0.5f, 2, 0.5f},
       {0.25f, 0.5f, 2, 0.5f}},
      {"unpremultiplied output",
       pre,
       un,
       {0.25f, 0.125f, 0.5f, 0.5f},
       {0.5f, 0.25f, 1, 0.5f}},
      {"unpremultiplied both",
       un,
       un,
       {0.5f, 0.25f, 1, 0.5f},
       {0.5f, 0.25f, 1, 0.5f}},
      {"unpremultiplied output, alpha 0",
       pre,
       un,
       {0.25f, 0.5f, 2, 0},
       {0, 0, 0, 0}},
      {"unpremultiplied output, alpha 1e-8",
       pre,
       un,
       {0.25f, 0.5f, 2, tiny},
       {0, 0, 0, tiny}},
      {"unpremultiplied output, alpha below 1e-8",
       pre,
       un,
       {0.25f, 0.5f, 2, std::nextafter(tiny, 0.0f)},
       {0, 0, 0, std::nextafter(tiny, 0.0f)}},
      {"unpremultiplied output, alpha just above 1e-8",
       pre,
       un,
       {above / 2, above / 4, above, above},
       {0.5f, 0.25f, 1, above}},
      {"unpremultiplied output, NaN alpha",
       pre,
       un,
       {0.25f, 0.5f, 2, nan},
       {0, 0, 0, nan}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PixelBuffer source({0, 0, 1, 1}), output({0, 0, 1, 1});
    source.fill(c.pixel.r, c.pixel.g, c.pixel.b, c.pixel.a);
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output);
    Image in = source.image(), out = output.image();
    for (auto [image, convention] :
         {std::pair{&in, c.in}, std::pair{&out, c.out}}) {
      if (convention.empty())
        image->omit.insert(kOfxImageEffectPropPreMultiplication);
      else
        image->premultiplication = convention;
    }
    fx.clip("Source").setImage(in);
    fx.clip("Output").setImage(out);
    ASSERT_EQ(fx.render(0.0), kOfxStatOK);
    expectPixel(output.pixel(0, 0), c.want, 0, 0);
  }
}

// An opaque source with alpha 0 stored: alpha 1 wherever the source is
// sampled, and transparent edges still transparent around it.
TEST_F(Render, OpaqueSourceInsideAnOutput) {
  for (int edges = 0; edges < edgeModes; ++edges) {
    SCOPED_TRACE("edges " + std::to_string(edges));
    PixelBuffer source({1, 0, 3, 1}), output({0, 0, 4, 1});
    fillCoordinates(source, 0.0f);
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output, 1.0, edges);
    Image in = source.image();
    in.premultiplication = kOfxImageOpaque;
    fx.clip("Source").setImage(in);
    ASSERT_EQ(fx.render(0.0), kOfxStatOK);
    for (int x = 0; x < 4; ++x) {
      Rgba want{0, 0, 0, 0};
      if (edges == 1 || (x >= 1 && x < 3)) {
        want = at(source, std::min(std::max(x, 1), 2), 0);
        want.a = 1;
      }
      expectPixel(output.pixel(x, 0), want, x, 0);
    }
  }
}

// ------------------------------------------------------------------ centre

TEST_F(Render, CentreOutsideTheFrameIsRefusedBeforeAnyImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> centres[] = {
      {100.000001, 50}, {50, 100.000001}, {-0.5, 50}, {50, -1e-9},
      {nan, 50},        {50, nan},        {inf, 50},  {50, -inf}};
  for (const auto &[cx, cy] : centres) {
    SCOPED_TRACE("centre " + std::to_string(cx) + " %, " + std::to_string(cy) +
                 " %");
    PixelBuffer source({0, 0, 4, 3}), output({0, 0, 4, 3});
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output);
    fx.param("centerX").setNumber(cx);
    fx.param("centerY").setNumber(cy);
    EXPECT_EQ(fx.render(0.0), kOfxStatFailed);
    EXPECT_EQ(message(fx), "Invalid zoom center.");
    EXPECT_EQ(fetched(host.log()), none);
    expectUntouched(output);
  }
}

// ----------------------------------------------------------- image refusals

// Each refusal, of the source and of the output: the message, and what is
// handed back. An image is released once, output before source; one the
// host never gave is not released.
TEST_F(Render, RefusedImages) {
  struct Case {
    const char *what;
    void (*spoil)(Image &);  // may be null
    Failure failure;         // no function: none
    const char *message;     // null: out of memory, reply 8, no message
    bool obtained;
  };
  const Case cases[] = {
      {"host refuses",
       nullptr,
       {"clipGetImage"},
       "Host could not provide image.",
       false},
      {"8-bit",
       [](Image &i) { i.pixelDepth = kOfxBitDepthByte; },
       {},
       "Requires CPU float RGBA images.",
       true},
      {"16-bit",
       [](Image &i) { i.pixelDepth = kOfxBitDepthShort; },
       {},
       "Requires CPU float RGBA images.",
       true},
      {"no depth",
       [](Image &i) { i.omit.insert(kOfxImageEffectPropPixelDepth); },
       {},
       "Requires CPU float RGBA images.",
       true},
      {"RGB",
       [](Image &i) { i.components = kOfxImageComponentRGB; },
       {},
       "Requires CPU float RGBA images.",
       true},
      {"alpha only",
       [](Image &i) { i.components = kOfxImageComponentAlpha; },
       {},
       "Requires CPU float RGBA images.",
       true},
      {"no data",
       [](Image &i) { i.omit.insert(kOfxImagePropData); },
       {},
       "Missing pixels.",
       true},
      {"no bounds",
       [](Image &i) { i.omit.insert(kOfxImagePropBounds); },
       {},
       "Missing bounds.",
       true},
      {"no row bytes",
       [](Image &i) { i.omit.insert(kOfxImagePropRowBytes); },
       {},
       "Missing stride.",
       true},
      {"null data",
       [](Image &i) { i.data = nullptr; },
       {},
       "Empty image.",
       true},
      {"no columns",
       [](Image &i) { i.bounds.x2 = i.bounds.x1; },
       {},
       "Empty image.",
       true},
      {"no rows",
       [](Image &i) { i.bounds.y2 = i.bounds.y1; },
       {},
       "Empty image.",
       true},
      {"inverted bounds",
       [](Image &i) { std::swap(i.bounds.x1, i.bounds.x2); },
       {},
       "Empty image.",
       true},
      {"out of memory reading a string",
       nullptr,
       {"propGetString", kOfxStatOK, kOfxImageEffectPropPixelDepth, 0, true},
       nullptr,
       true},
      {"out of memory reading the bounds",
       nullptr,
       {"propGetIntN", kOfxStatOK, kOfxImagePropBounds, 0, true},
       nullptr,
       true},
  };
  for (const Case &c : cases)
    for (const char *clip : {"Source", "Output"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + clip);
      const bool isOutput = std::string(clip) == "Output";
      PixelBuffer source({0, 0, 4, 2}), output({0, 0, 4, 2});
      fillCoordinates(source);
      output.fill(sentinel, sentinel, sentinel, sentinel);
      Effect &fx = instance(source, output);
      Image image = isOutput ? output.image() : source.image();
      if (c.spoil)
        c.spoil(image);
      fx.clip(clip).setImage(image);
      if (!c.failure.function.empty()) {
        Failure rule = c.failure;
        if (rule.function == "clipGetImage")
          rule.name = clip;
        else
          rule.nth = isOutput ? 2 : 1;  // the source is read first
        host.fail(rule);
      }
      const OfxStatus reply = fx.render(0.0);
      if (c.message) {
        EXPECT_EQ(reply, kOfxStatFailed);
        EXPECT_EQ(message(fx), c.message);
      } else {
        EXPECT_EQ(reply, kOfxStatErrMemory);
        EXPECT_EQ(message(fx), "");
      }
      const Log log = host.log();
      // A fetch the host refuses leaves no trace in its log.
      Clips wantFetched = isOutput ? both : sourceOnly;
      if (!c.obtained)
        wantFetched.pop_back();
      EXPECT_EQ(fetched(log), wantFetched);
      Clips wantReleased;
      if (isOutput && c.obtained)
        wantReleased = outputThenSource;
      else if (isOutput || c.obtained)
        wantReleased = sourceOnly;
      EXPECT_EQ(released(log), wantReleased);
      EXPECT_EQ(host.liveImages(), 0u);
      EXPECT_TRUE(log.aborts.empty());
      expectUntouched(output);
    }
}

// ---------------------------------------------------------- render failures

// Failures of the render's own steps: each reports its message, fetches
// only what the steps before it needed, and hands back what it holds.
TEST_F(Render, FailuresAndWhatTheyRelease) {
  struct Case {
    const char *what;
    Failure failure;      // no function: none
    double motionStart;   // with motionEnd 100
    const char *message;  // null: out of memory, reply 8, no message
    Clips wantFetched, wantReleased;
  };
  const Case cases[] = {
      {"no render time",
       {"propGetDouble", kOfxStatFailed, kOfxPropTime},
       0,
       "Missing render time.",
       none,
       none},
      {"invalid timing",
       {},
       100,
       "Invalid timing. First <= last; motion start must be below motion end.",
       none,
       none},
      {"centre unreadable",
       {"paramGetValue", kOfxStatFailed, "centerY"},
       0,
       "Cannot read setting.",
       none,
       none},
      {"edges unreadable",
       {"paramGetValue", kOfxStatFailed, "edges"},
       0,
       "Cannot read setting.",
       both,
       outputThenSource},
      {"no render window",
       {"propGetIntN", kOfxStatFailed, kOfxImageEffectPropRenderWindow},
       0,
       "Missing render window.",
       both,
       outputThenSource},
      {"out of memory reading the render window",
       {"propGetIntN", kOfxStatOK, kOfxImageEffectPropRenderWindow, 0, true},
       0,
       nullptr,
       both,
       outputThenSource},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PixelBuffer source({0, 0, 3, 3}), output({0, 0, 3, 3});
    fillCoordinates(source);
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output);
    fx.param("motionStart").setNumber(c.motionStart);
    if (!c.failure.function.empty())
      host.fail(c.failure);
    const OfxStatus reply = fx.render(0.0);
    if (c.message) {
      EXPECT_EQ(reply, kOfxStatFailed);
      EXPECT_EQ(message(fx), c.message);
    } else {
      EXPECT_EQ(reply, kOfxStatErrMemory);
      EXPECT_EQ(message(fx), "");
    }
    const Log log = host.log();
    EXPECT_EQ(fetched(log), c.wantFetched);
    EXPECT_EQ(released(log), c.wantReleased);
    EXPECT_EQ(host.liveImages(), 0u);
    EXPECT_TRUE(log.aborts.empty());
    expectUntouched(output);
  }
}

// The time of a render is kept for the read-out as soon as it is read,
// also when the render fails afterwards; a render without a time keeps the
// one before.
TEST_F(Render, LastRenderTimeIsKeptWhenTheRenderFails) {
  PixelBuffer source({0, 0, 2, 2}), output({0, 0, 2, 2});
  Effect &fx = instance(source, output);
  auto lastRender = [&]() -> std::string {
    EXPECT_EQ(fx.instanceChanged("diagnostics"), kOfxStatOK);
    const std::string text = fx.param("status").text();
    const std::string key = " | last render ";
    const std::size_t from = text.find(key);
    if (from == std::string::npos)
      return "no last render in \"" + text + "\"";
    const std::size_t end = text.find(" |", from + key.size());
    return text.substr(from + key.size(), end - from - key.size());
  };
  struct Step {
    const char *what;
    double time;
    void (*prepare)(Effect &, Host &);
    OfxStatus reply;
    const char *shown;
  };
  const Step steps[] = {
      {"success", 3, [](Effect &, Host &) {}, kOfxStatOK, "3"},
      {"invalid centre", 5,
       [](Effect &e, Host &) { e.param("centerX").setNumber(-1); },
       kOfxStatFailed, "5"},
      {"invalid timing", 6,
       [](Effect &e, Host &) {
         e.param("centerX").setNumber(50);
         e.param("motionStart").setNumber(100);
       },
       kOfxStatFailed, "6"},
      {"source refused", 7.5,
       [](Effect &e, Host &h) {
         e.param("motionStart").setNumber(0);
         h.fail({"clipGetImage", kOfxStatFailed, "Source"});
       },
       kOfxStatFailed, "7.5"},
      {"no render time", 9,
       [](Effect &, Host &h) {
         h.fail({"propGetDouble", kOfxStatFailed, kOfxPropTime, 1});
       },
       kOfxStatFailed, "7.5"},
  };
  EXPECT_EQ(lastRender(), "nan") << "before any render";
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    host.clearFailures();
    step.prepare(fx, host);
    EXPECT_EQ(fx.render(step.time, {0, 0, 2, 2}), step.reply);
    host.clearFailures();
    EXPECT_EQ(lastRender(), step.shown);
  }
}

// ------------------------------------------------------------------- abort

// abort is asked once per row, from the bottom; when it answers non-zero
// the rows done stay, the rest is untouched, and the reply is still 0.
TEST_F(Render, AbortBetweenRows) {
  const OfxRectI bounds{-2, -3, 5, 3};  // 6 rows
  for (int from : {1, 2, 4, 6, 0}) {
    SCOPED_TRACE(from ? "abort from call " + std::to_string(from)
                      : std::string("no abort"));
    PixelBuffer source(bounds), output(bounds);
    fillCoordinates(source);
    output.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, output);
    fx.abortFrom(from);
    EXPECT_EQ(fx.render(0.0), kOfxStatOK);
    EXPECT_EQ(message(fx), "");
    const Log log = host.log();
    EXPECT_EQ(int(log.aborts.size()), from ? from : 6);
    EXPECT_EQ(released(log), outputThenSource);
    const int rowsDone = from ? from - 1 : 6;
    for (int y = bounds.y1; y < bounds.y2; ++y)
      for (int x = bounds.x1; x < bounds.x2; ++x) {
        const bool done = y < bounds.y1 + rowsDone;
        expectPixel(output.pixel(x, y),
                    done ? at(source, x, y)
                         : Rgba{sentinel, sentinel, sentinel, sentinel},
                    x, y);
      }
  }
}

// ------------------------------------------------------------ render window

// Only the window's intersection with the output is written, abort is asked
// once per shared row, and the images are fetched and released even when
// nothing is to be drawn. The output lies inside a larger buffer, so a
// write past its bounds shows.
TEST_F(Render, RenderWindow) {
  const OfxRectI bounds{0, 0, 6, 4};
  const OfxRectI canvasBounds{-2, -2, 8, 6};
  struct Case {
    const char *what;
    OfxRectI window;
    int rows;  // rows shared with the output
  };
  const Case cases[] = {
      {"the output", bounds, 4},
      {"inside", {1, 1, 4, 3}, 2},
      {"larger than the output", {-2, -2, 8, 6}, 4},
      {"across a corner", {3, 2, 9, 7}, 2},
      {"above", {0, 4, 6, 6}, 0},
      {"below", {0, -2, 6, 0}, 0},
      {"no rows at all", {1, 2, 5, 2}, 0},
      {"inverted rows", {1, 3, 5, 1}, 0},
      {"left of it", {-2, 0, 0, 4}, 4},
      {"right of it", {6, 1, 8, 3}, 2},
      {"no columns at all", {3, 0, 3, 4}, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + rect(c.window));
    PixelBuffer source(bounds), canvas(canvasBounds);
    fillCoordinates(source);
    canvas.fill(sentinel, sentinel, sentinel, sentinel);
    Effect &fx = instance(source, canvas);
    fx.clip("Output").setImage(view(canvas, bounds));
    EXPECT_EQ(fx.render(0.0, c.window), kOfxStatOK);
    EXPECT_EQ(message(fx), "");
    const Log log = host.log();
    EXPECT_EQ(int(log.aborts.size()), c.rows);
    EXPECT_EQ(fetched(log), both);
    EXPECT_EQ(released(log), outputThenSource);
    for (int y = canvasBounds.y1; y < canvasBounds.y2; ++y)
      for (int x = canvasBounds.x1; x < canvasBounds.x2; ++x) {
        const bool drawn = inside(bounds, x, y) && inside(c.window, x, y);
        expectPixel(canvas.pixel(x, y),
                    drawn ? at(source, x, y)
                          : Rgba{sentinel, sentinel, sentinel, sentinel},
                    x, y);
      }
  }
}

}  // namespace
