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
