// identity_test.cpp - the identity query and the clip preferences through
// our host and the built bundle: a frame passes through only when its zoom
// factor is exactly 1, and the output is always premultiplied and varies
// from frame to frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plugin_session.h"

namespace {

using tovrel::test::Session;

constexpr char invalidTiming[] =
    "Invalid timing. First <= last; motion start must be below motion end.";

TEST(Identity, SourceAtTheAskedTimeOnlyForAFactorOfExactlyOne) {
  const double aboveOne = std::nextafter(1.0, 2.0);
  const double belowOne = std::nextafter(1.0, 0.0);
  struct Case {
    const char *what;
    double start, end, motionStart, motionEnd;
    int progression;
    double time;
    bool identity;
  };
  // The output range is 0..99.
  const Case cases[] = {
      {"no zoom, first frame", 1, 1, 0, 100, 0, 0, true},
      {"no zoom, mid frame", 1, 1, 0, 100, 0, 49.5, true},
      {"no zoom, last frame", 1, 1, 0, 100, 0, 99, true},
      {"no zoom, before the range", 1, 1, 0, 100, 0, -50, true},
      {"no zoom, far after the range", 1, 1, 0, 100, 0, 1e6, true},
      {"no zoom, relative", 1, 1, 0, 100, 1, 33, true},
      {"one bit above 1", aboveOne, aboveOne, 0, 100, 0, 0, false},
      {"one bit above 1, mid frame", aboveOne, aboveOne, 0, 100, 0, 50, false},
      {"one bit below 1", belowOne, belowOne, 0, 100, 0, 99, false},
      {"start 1, held before the window", 1, 2, 25, 75, 0, 10, true},
      {"start 1, window just starting", 1, 2, 25, 75, 0, 24.75, true},
      {"start 1, before the range", 1, 2, 25, 75, 0, -10, true},
      {"start 1, in the motion", 1, 2, 25, 75, 0, 30, false},
      {"start 1, done", 1, 2, 25, 75, 0, 90, false},
      {"end 1 on the last frame", 2, 1, 0, 100, 0, 99, true},
      {"end 1 after the range", 2, 1, 0, 100, 0, 500, true},
      {"end 1, one frame early", 2, 1, 0, 100, 0, 98, false},
      {"relative 2..0.5 halfway", 2, 0.5, 0, 100, 1, 49.5, true},
      {"linear 2..0.5 halfway", 2, 0.5, 0, 100, 0, 49.5, false},
  };
  Session s;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    s.fx.param("startZoom").setNumber(c.start);
    s.fx.param("endZoom").setNumber(c.end);
    s.fx.param("motionStart").setNumber(c.motionStart);
    s.fx.param("motionEnd").setNumber(c.motionEnd);
    s.fx.param("interpolation").setInteger(c.progression);
    const auto reply = s.fx.isIdentity(c.time, {0, 0, 4, 4});
    if (c.identity) {
      EXPECT_EQ(reply.status, kOfxStatOK);
      ASSERT_TRUE(reply.outArgs.has(kOfxPropName));
      EXPECT_EQ(reply.outArgs.getString(kOfxPropName), "Source");
      ASSERT_TRUE(reply.outArgs.has(kOfxPropTime));
      EXPECT_EQ(reply.outArgs.getDouble(kOfxPropTime), c.time);
    } else {
      EXPECT_EQ(reply.status, kOfxStatReplyDefault);
      EXPECT_EQ(reply.outArgs.names(), std::vector<std::string>{})
          << "nothing is written unless the frame passes through";
    }
  }
}

// The progress through the motion window, to the last bit. With start on a
// grid of 2^-52 near 1 - p and end = start + 1, the linear factor is
// start + p rounded once: exactly 1 for some frames and not for others, and
// one bit more or less in p often changes which. The progress of the
// formula: u = (time - first) / (last - first), then (u - ms / 100) divided
// by (me - ms) / 100, each a division by 100.
TEST(Identity, ProgressThroughTheWindowIsExactToTheLastBit) {
  struct Window {
    double ms, me;
  };
  std::vector<Window> windows;
  for (int ms = 0; ms < 100; ++ms)
    windows.push_back({double(ms), 100});
  for (int me = 1; me < 100; ++me)
    windows.push_back({0, double(me)});
  for (int ms = 1; ms + 37 < 100; ms += 3)
    windows.push_back({double(ms), double(ms + 37)});
  const double first = 0, last = 99;
  const double grid = std::ldexp(1.0, 52);
  Session s;
  s.fx.clip("Output").setFrameRange(first, last);
  int checked = 0, identities = 0;
  std::vector<std::string> wrong;
  for (const Window &window : windows) {
    s.fx.param("motionStart").setNumber(window.ms);
    s.fx.param("motionEnd").setNumber(window.me);
    for (double time = first; time <= last; ++time) {
      const double u = (time - first) / (last - first);
      const double w = (window.me - window.ms) / 100.0;
      const double p = (u - window.ms / 100.0) / w;
      if (!(p > 0.1 && p < 0.9))
        continue;  // the start factor must stay within 0.1..10
      for (const double start : {std::floor((1.0 - p) * grid) / grid,
                                 std::ceil((1.0 - p) * grid) / grid}) {
        const double end = start + 1.0;
        const bool identity = (end - start) * p + start == 1.0;
        s.fx.param("startZoom").setNumber(start);
        s.fx.param("endZoom").setNumber(end);
        const OfxStatus status = s.fx.isIdentity(time, {0, 0, 1, 1}).status;
        ++checked;
        identities += identity;
        if ((status == kOfxStatOK) != identity)
          wrong.push_back("window " + std::to_string(int(window.ms)) + ".." +
                          std::to_string(int(window.me)) + " time " +
                          std::to_string(int(time)) + ": " +
                          (identity ? "factor 1 not passed through"
                                    : "factor other than 1 passed through"));
      }
    }
  }
  EXPECT_EQ(wrong.size(), 0u)
      << wrong.size() << " frames of " << checked
      << ", first: " << (wrong.empty() ? "" : wrong.front());
  // Both answers occur, so the check can tell a bit of p.
  EXPECT_GT(identities, checked / 10);
  EXPECT_LT(identities, checked - checked / 10);
}

TEST(Identity, AQueryWithoutTimeLeavesTheLastIdentity) {
  Session s;
  EXPECT_EQ(tovrel::test::field(s.readout(0), "last identity"), "nan");
  ASSERT_NE(s.fx.isIdentity(7, {0, 0, 1, 1}).status, kOfxStatFailed);
  s.host.fail({"propGetDouble", kOfxStatFailed, kOfxPropTime});
  EXPECT_EQ(s.failure(8), "Missing time.");
  s.host.clearFailures();
  EXPECT_EQ(tovrel::test::field(s.readout(0), "last identity"), "7");

  // A query that has its time but fails later still records it.
  s.fx.param("motionStart").setNumber(60);
  s.fx.param("motionEnd").setNumber(40);
  EXPECT_EQ(s.failure(9.5), invalidTiming);
  EXPECT_EQ(tovrel::test::field(s.readout(0), "last identity"), "9.5");
}

TEST(ClipPreferences, PremultipliedAndFrameVaryingWhateverTheSettings) {
  struct Case {
    const char *what;
    double start, end, motionStart, motionEnd;
    const char *sourcePremultiplication;  // null leaves the clip's own
  };
  const Case cases[] = {
      {"defaults", 1, 1.1, 0, 100, nullptr},
      {"no zoom at all", 1, 1, 0, 100, nullptr},
      {"broken window", 1, 1.1, 60, 40, nullptr},
      {"bad factor", 0.01, 20, 0, 100, nullptr},
      {"unpremultiplied source", 1, 2, 0, 100, kOfxImageUnPreMultiplied},
      {"opaque source", 1, 2, 0, 100, kOfxImageOpaque},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.fx.param("startZoom").setNumber(c.start);
    s.fx.param("endZoom").setNumber(c.end);
    s.fx.param("motionStart").setNumber(c.motionStart);
    s.fx.param("motionEnd").setNumber(c.motionEnd);
    if (c.sourcePremultiplication)
      s.fx.clip("Source").properties().setString(
          kOfxImageEffectPropPreMultiplication, 0, c.sourcePremultiplication);
    const auto reply = s.fx.clipPreferences();
    EXPECT_EQ(reply.status, kOfxStatOK);
    // Only these two: the host's defaults stand for every other preference.
    EXPECT_EQ(reply.outArgs.names(),
              (std::vector<std::string>{kOfxImageEffectFrameVarying,
                                        kOfxImageEffectPropPreMultiplication}));
    EXPECT_EQ(reply.outArgs.getString(kOfxImageEffectPropPreMultiplication),
              kOfxImagePreMultiplied);
    EXPECT_EQ(reply.outArgs.getInt(kOfxImageEffectFrameVarying), 1);
  }
}

}  // namespace
