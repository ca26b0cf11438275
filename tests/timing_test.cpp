// timing_test.cpp - the frame range in use and the zoom factor, through our
// host and the built bundle, as a host sees them: the factor in the timing
// read-out (12 digits) and, where it must be exactly 1, in the identity
// reply; refusals in the persistent message of IsIdentity and Render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "plugin_session.h"

namespace {

using tovrel::host::Failure;
using tovrel::host::Options;
using tovrel::test::g12;
using tovrel::test::Session;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double denormMin = std::numeric_limits<double>::denorm_min();

constexpr char invalidTiming[] =
    "Invalid timing. First <= last; motion start must be below motion end.";
constexpr char badFactor[] = "Zoom must be between 0.1 and 10.";
constexpr char noBounds[] =
    "Resolve did not provide the effect clip bounds. Automatic timing "
    "unavailable.";
constexpr char conflict[] =
    "Conflicting host time ranges. Show timing details for diagnosis.";
constexpr char invalidRange[] =
    "Host reports an invalid clip range. Automatic timing unavailable.";
constexpr char unexposed[] =
    "Host does not expose the clip range. Automatic timing unavailable.";
constexpr char unreadableOutput[] = "Cannot read output clip.";

// The settings the schedule reads; the defaults unless a case says.
struct Settings {
  double start = 1.0, end = 1.1;
  double motionStart = 0.0, motionEnd = 100.0;
  int easing = 0, progression = 0;
};

void apply(Session &s, const Settings &v) {
  s.fx.param("startZoom").setNumber(v.start);
  s.fx.param("endZoom").setNumber(v.end);
  s.fx.param("motionStart").setNumber(v.motionStart);
  s.fx.param("motionEnd").setNumber(v.motionEnd);
  s.fx.param("easing").setInteger(v.easing);
  s.fx.param("interpolation").setInteger(v.progression);
}

Settings zoom(double start, double end, int easing = 0, int progression = 0) {
  Settings v;
  v.start = start;
  v.end = end;
  v.easing = easing;
  v.progression = progression;
  return v;
}

Settings window(double from, double to, double start = 1.0, double end = 1.1) {
  Settings v = zoom(start, end);
  v.motionStart = from;
  v.motionEnd = to;
  return v;
}

TEST(ZoomSchedule, FactorsAsTheHostSeesThem) {
  struct Case {
    const char *what;
    double first, last;
    Settings settings;
    double time;
    double expected;
  };
  const Settings defaults;
  const Case cases[] = {
      {"defaults halfway", 0, 100, defaults, 50, 1.05},
      {"last frame is the end value", 0, 99, defaults, 99, 1.1},
      {"last frame is the end value exactly", 0, 99, zoom(0.5, 1), 99, 1},
      {"before the range: the start value", 0, 100, defaults, -20, 1},
      {"after the range: the end value", 0, 100, defaults, 250, 1.1},
      {"after the range, exactly", 0, 100, zoom(0.5, 1), 250, 1},
      {"window 25..75, held before", 0, 100, window(25, 75, 1, 2), 10, 1},
      {"window 25..75, halfway", 0, 100, window(25, 75, 1, 2), 50, 1.5},
      {"window 25..75, done", 0, 100, window(25, 75, 1, 2), 90, 2},
      {"window 0..100 at its start", 0, 100, window(0, 100, 1, 2), 0, 1},
      {"window too narrow for its hundredth, at its start", 0, 100,
       window(0, denormMin, 1, 2), 0, 1},
      {"window too narrow for its hundredth, after it", 0, 100,
       window(0, denormMin, 1, 2), 50, 2},
      {"linear easing at 0.25", 0, 100, zoom(1, 2, 0), 25, 1.25},
      {"smooth at 0.25", 0, 100, zoom(1, 2, 1), 25, 1.15625},
      {"smoother at 0.25", 0, 100, zoom(1, 2, 2), 25, 1.103515625},
      {"ease in at 0.25", 0, 100, zoom(1, 2, 3), 25, 1.015625},
      {"ease out at 0.25", 0, 100, zoom(1, 2, 4), 25, 1.578125},
      {"unknown easing 7 is linear", 0, 100, zoom(1, 2, 7), 25, 1.25},
      {"unknown easing -1 is linear", 0, 100, zoom(1, 2, -1), 25, 1.25},
      {"ease out at the first frame", 0, 100, zoom(1, 2, 4), 0, 1},
      {"ease out at the last frame", 0, 100, zoom(2, 1, 4), 100, 1},
      {"smoother at the last frame", 0, 100, zoom(2, 1, 2), 100, 1},
      {"linear progression 1..4", 0, 100, zoom(1, 4, 0, 0), 50, 2.5},
      {"relative progression 1..4", 0, 100, zoom(1, 4, 0, 1), 50, 2},
      {"relative 2..0.5 halfway is 1", 0, 100, zoom(2, 0.5, 0, 1), 50, 1},
      {"linear 2..0.5 halfway", 0, 100, zoom(2, 0.5, 0, 0), 50, 1.25},
      {"one-frame range, inside", 5, 5, zoom(1, 2), 5, 1},
      {"one-frame range, before", 5, 5, zoom(1, 2), -100, 1},
      {"one-frame range, after", 5, 5, zoom(1.3, 2), 1000, 1.3},
      {"factor 0.1 accepted", 0, 100, zoom(0.1, 10), 0, 0.1},
      {"factor 10 accepted", 0, 100, zoom(0.1, 10), 100, 10},
      {"factors 0.1..10 halfway", 0, 100, zoom(0.1, 10), 50, 5.05},
  };
  Session s;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    s.fx.clip("Output").setFrameRange(c.first, c.last);
    apply(s, c.settings);
    const std::string line = s.readout(c.time);
    EXPECT_EQ(tovrel::test::zoomPart(line), g12(c.expected)) << line;
    // Only a factor of exactly 1 passes the frame through.
    const auto reply = s.fx.isIdentity(c.time, {0, 0, 1, 1});
    EXPECT_EQ(reply.status,
              c.expected == 1.0 ? kOfxStatOK : kOfxStatReplyDefault);
  }
}

TEST(ZoomSchedule, RefusedTimesWindowsAndFactors) {
  struct Case {
    const char *what;
    Settings settings;
    double time;
    const char *message;
  };
  Settings nanStart;
  nanStart.start = nan;
  Settings infEnd;
  infEnd.end = inf;
  const Case cases[] = {
      {"empty window 40..40", window(40, 40), 50, invalidTiming},
      {"reversed window 60..40", window(60, 40), 50, invalidTiming},
      {"window from below 0", window(-1, 100), 50, invalidTiming},
      {"window past 100", window(0, 100.5), 50, invalidTiming},
      {"window start NaN", window(nan, 100), 50, invalidTiming},
      {"window end infinite", window(0, inf), 50, invalidTiming},
      {"time NaN", Settings(), nan, invalidTiming},
      {"time infinite", Settings(), inf, invalidTiming},
      {"time minus infinity", Settings(), -inf, invalidTiming},
      {"start 0.09", zoom(0.09, 1.1), 50, badFactor},
      {"end 10.5", zoom(1, 10.5), 50, badFactor},
      {"start NaN", nanStart, 50, badFactor},
      {"end infinite", infEnd, 50, badFactor},
      // Checked even where the factor would be the start value itself.
      {"end 10.5 before the motion", zoom(1, 10.5), -5, badFactor},
      // The timing is judged before the factors.
      {"bad window and bad start", window(60, 40, 0.09, 1), 50, invalidTiming},
      {"bad time and bad end", zoom(1, 10.5), nan, invalidTiming},
  };
  Session s;
  s.fx.clip("Output").setFrameRange(0, 100);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    apply(s, c.settings);
    EXPECT_EQ(s.failure(c.time), c.message);
    EXPECT_EQ(s.failure(c.time, /*render=*/true), c.message);
    const std::string line = s.readout(c.time);
    EXPECT_EQ(tovrel::test::zoomPart(line), std::string(" | ") + c.message)
        << line;
  }
}

TEST(ZoomSchedule, BrokenRangeBeforeBadFactorAndUnreadableStartFirst) {
  struct Case {
    const char *what;
    Settings settings;
    double first, last;
    bool conflictingBounds;
    const char *unreadable;  // the setting the host cannot give, if any
    const char *message;
  };
  const Settings badStart = zoom(0.09, 1.1);
  const Settings badBoth = window(60, 40, 0.09, 10.5);
  const Case cases[] = {
      {"invalid clip range, bad start", badStart, 10, 5, false, nullptr,
       invalidRange},
      {"disjoint bounds, bad start", badStart, 0, 99, true, nullptr, conflict},
      {"unreadable start, broken range and window", badBoth, 10, 5, false,
       "startZoom", "Cannot read setting."},
      {"unreadable start, disjoint bounds", badBoth, 0, 99, true, "startZoom",
       "Cannot read setting."},
      // The motion window is read after the range: the range's fault wins.
      {"unreadable motion start, invalid clip range", Settings(), 10, 5, false,
       "motionStart", invalidRange},
      {"unreadable motion end, disjoint bounds", Settings(), 0, 99, true,
       "motionEnd", conflict},
      {"unreadable motion end, good range", Settings(), 0, 99, false,
       "motionEnd", "Cannot read setting."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.fx.clip("Output").setFrameRange(c.first, c.last);
    if (c.conflictingBounds)
      s.fx.setTimeBounds(200, 300);
    apply(s, c.settings);
    if (c.unreadable)
      s.host.fail({"paramGetValue", kOfxStatFailed, c.unreadable});
    EXPECT_EQ(s.failure(10), c.message);
    EXPECT_EQ(s.failure(10, /*render=*/true), c.message);
  }
}

// How the host makes its timeline bounds unusable, or the output unreadable.
enum class Quirk {
  none,
  noTimelineSuite,
  nullGetTimeBounds,
  failingGetTimeBounds,
  outputUnreadable,
};

TEST(ClipRange, RangeInUseOnEveryKindOfHost) {
  constexpr char plain[] = "Compositor";
  constexpr char resolve[] = "DaVinci Resolve";
  using Range = std::vector<double>;  // the output's frame range values
  using Bounds = std::pair<double, double>;
  const Bounds none{nan, nan};  // marks a host that knows no bounds
  struct Case {
    const char *what;
    const char *hostName;
    Range output;
    Bounds bounds;
    Quirk quirk;
    std::string used;  // empty when the message is expected
    std::string message;
  };
  const Case cases[] = {
      {"one-frame output range", plain, {0, 0}, none, Quirk::none, "0..0", ""},
      {"no timeline suite",
       plain,
       {0, 99},
       none,
       Quirk::noTimelineSuite,
       "0..99",
       ""},
      {"no timeline suite on Resolve",
       resolve,
       {0, 99},
       none,
       Quirk::noTimelineSuite,
       "",
       noBounds},
      {"bounds inside the output",
       plain,
       {0, 99},
       {20, 50},
       Quirk::none,
       "20..50",
       ""},
      {"bounds inside the output on Resolve",
       resolve,
       {0, 99},
       {20, 50},
       Quirk::none,
       "21..51",
       ""},
      {"bounds over the output",
       plain,
       {10, 60},
       {0, 99},
       Quirk::none,
       "10..60",
       ""},
      {"same bounds", plain, {0, 99}, {0, 99}, Quirk::none, "0..99", ""},
      {"same bounds on Resolve, past the output",
       resolve,
       {0, 99},
       {0, 99},
       Quirk::none,
       "1..100",
       ""},
      {"fractional ends kept",
       plain,
       {0.5, 99.25},
       {-3, 40.75},
       Quirk::none,
       "0.5..40.75",
       ""},
      // On a tie the output's value stands, down to the sign of a zero.
      {"tie at zero", plain, {0, 99}, {-0.0, 50}, Quirk::none, "0..50", ""},
      {"touching ranges", plain, {0, 10}, {10, 20}, Quirk::none, "10..10", ""},
      {"touching ranges on Resolve",
       resolve,
       {0, 10},
       {10, 20},
       Quirk::none,
       "11..11",
       ""},
      {"disjoint ranges",
       plain,
       {0, 99},
       {200, 300},
       Quirk::none,
       "",
       conflict},
      {"disjoint ranges on Resolve",
       resolve,
       {0, 99},
       {200, 300},
       Quirk::none,
       "",
       conflict},
      {"disjoint, bounds before",
       plain,
       {0, 99},
       {-50, -1},
       Quirk::none,
       "",
       conflict},
      {"reversed bounds", plain, {0, 99}, {50, 20}, Quirk::none, "0..99", ""},
      {"reversed bounds on Resolve",
       resolve,
       {0, 99},
       {50, 20},
       Quirk::none,
       "",
       noBounds},
      {"bounds with NaN", plain, {0, 99}, {nan, 50}, Quirk::none, "0..99", ""},
      {"bounds with NaN on Resolve",
       resolve,
       {0, 99},
       {nan, 50},
       Quirk::none,
       "",
       noBounds},
      {"bounds to infinity",
       plain,
       {0, 99},
       {0, inf},
       Quirk::none,
       "0..99",
       ""},
      {"bounds to infinity on Resolve",
       resolve,
       {0, 99},
       {-inf, 50},
       Quirk::none,
       "",
       noBounds},
      {"bounds reaching 1e9",
       plain,
       {0, 99},
       {0, 1e9},
       Quirk::none,
       "0..99",
       ""},
      {"host knows no bounds", plain, {0, 99}, none, Quirk::none, "0..99", ""},
      {"host knows no bounds, Resolve",
       resolve,
       {0, 99},
       none,
       Quirk::none,
       "",
       noBounds},
      {"getTimeBounds fails",
       plain,
       {0, 99},
       {20, 50},
       Quirk::failingGetTimeBounds,
       "0..99",
       ""},
      {"getTimeBounds fails on Resolve",
       resolve,
       {0, 99},
       {20, 50},
       Quirk::failingGetTimeBounds,
       "",
       noBounds},
      {"getTimeBounds is null",
       plain,
       {0, 99},
       {20, 50},
       Quirk::nullGetTimeBounds,
       "0..99",
       ""},
      {"getTimeBounds is null on Resolve",
       resolve,
       {0, 99},
       {20, 50},
       Quirk::nullGetTimeBounds,
       "",
       noBounds},
      {"timeline withheld despite bounds",
       plain,
       {0, 99},
       {20, 50},
       Quirk::noTimelineSuite,
       "0..99",
       ""},
      {"output unreadable",
       plain,
       {0, 99},
       {20, 50},
       Quirk::outputUnreadable,
       "",
       unreadableOutput},
      {"output read before the Resolve refusal",
       resolve,
       {0, 99},
       none,
       Quirk::outputUnreadable,
       "",
       unreadableOutput},
      {"output invalid before the Resolve refusal",
       resolve,
       {10, 5},
       none,
       Quirk::none,
       "",
       invalidRange},
      {"output reversed", plain, {10, 5}, none, Quirk::none, "", invalidRange},
      {"output with NaN", plain, {nan, 5}, none, Quirk::none, "", invalidRange},
      {"output to infinity",
       plain,
       {0, inf},
       none,
       Quirk::none,
       "",
       invalidRange},
      {"output from minus infinity",
       plain,
       {-inf, 0},
       none,
       Quirk::none,
       "",
       invalidRange},
      {"output reaching 1e9",
       plain,
       {0, 1e9},
       none,
       Quirk::none,
       "",
       invalidRange},
      {"output from -1e9",
       plain,
       {-1e9, 0},
       none,
       Quirk::none,
       "",
       invalidRange},
      {"output to 999999999",
       plain,
       {0, 999999999},
       none,
       Quirk::none,
       "0..999999999",
       ""},
      {"output from -999999999",
       plain,
       {-999999999, 0},
       none,
       Quirk::none,
       "-999999999..0",
       ""},
      {"no frame range", plain, {}, none, Quirk::none, "", unexposed},
      // Timeline bounds do not stand in for the clip's range.
      {"no frame range, though bounds are given",
       plain,
       {},
       {20, 50},
       Quirk::none,
       "",
       unexposed},
      {"frame range of one value",
       plain,
       {0},
       none,
       Quirk::none,
       "",
       unexposed},
      // The shift is tested again with the time: it can push a range out.
      {"Resolve shift to 999999999",
       resolve,
       {0, 999999998},
       {0, 999999998},
       Quirk::none,
       "1..999999999",
       ""},
      {"Resolve shift to 1e9",
       resolve,
       {0, 999999999},
       {0, 999999999},
       Quirk::none,
       "",
       invalidTiming},
      // "Named like resolve": in any letter case, anywhere in the name.
      {"host named resolve",
       "resolve",
       {0, 99},
       {20, 50},
       Quirk::none,
       "21..51",
       ""},
      {"host named in capitals",
       "MY RESOLVE HOST",
       {0, 99},
       {20, 50},
       Quirk::none,
       "21..51",
       ""},
      {"host named nearly so",
       "Resolv",
       {0, 99},
       {20, 50},
       Quirk::none,
       "20..50",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Options options;
    options.hostName = c.hostName;
    if (c.quirk == Quirk::noTimelineSuite)
      options.withheldSuites = {kOfxTimeLineSuite};
    if (c.quirk == Quirk::nullGetTimeBounds)
      options.nullFunctions = {"getTimeBounds"};
    Session s(options);
    tovrel::host::Clip &output = s.fx.clip("Output");
    if (c.output.empty())
      output.properties().erase(kOfxImageEffectPropFrameRange);
    else
      output.properties().setDoubles(kOfxImageEffectPropFrameRange, c.output);
    if (!std::isnan(c.bounds.first) || !std::isnan(c.bounds.second))
      s.fx.setTimeBounds(c.bounds.first, c.bounds.second);
    if (c.quirk == Quirk::failingGetTimeBounds)
      s.host.fail({"getTimeBounds"});
    if (c.quirk == Quirk::outputUnreadable)
      s.host.fail({"clipGetPropertySet", kOfxStatFailed, "Output"});

    const std::string line = s.readout(10);
    if (c.message.empty()) {
      EXPECT_EQ(tovrel::test::field(line, "used"), c.used) << line;
      EXPECT_NE(s.fx.isIdentity(10, {0, 0, 1, 1}).status, kOfxStatFailed);
    } else {
      const std::string tail = " | " + c.message;
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())),
                tail)
          << line;
      EXPECT_EQ(s.failure(10), c.message);
    }
  }
}

}  // namespace
