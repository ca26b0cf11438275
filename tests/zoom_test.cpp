// The zoom curve on its own: easing shapes, the two progressions, the exact
// end values and the factor range check.
#include "zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int easings = tov::optionCount(tov::easingOptions);
constexpr int progressions = tov::optionCount(tov::progressionOptions);

TEST(ZoomCurve, EasingsAtAQuarterOfTheWay) {
  struct Case {
    int easing;
    double expected;
  };
  // From 1 to 2 at progress 0.25; every value here is exact in binary.
  using tov::Easing;
  const Case cases[] = {{int(Easing::linear), 1.25},
                        {int(Easing::smooth), 1.15625},
                        {int(Easing::smoother), 1.103515625},
                        {int(Easing::easeIn), 1.015625},
                        {int(Easing::easeOut), 1.578125},
                        {easings, 1.25},  // the first index past the options
                        {easings + 2, 1.25},
                        {-1, 1.25}};
  for (const Case &c : cases) {
    SCOPED_TRACE("easing " + std::to_string(c.easing));
    EXPECT_EQ(tov::zoom(1.0, 2.0, 0.25, c.easing, 0), c.expected);
  }
}

TEST(ZoomCurve, EndsAreTheSettingValuesThemselves) {
  // 1.1 is not exact in binary: any arithmetic on it would show.
  for (int easing = 0; easing < easings; ++easing) {
    for (int progression = 0; progression < progressions; ++progression) {
      SCOPED_TRACE("easing " + std::to_string(easing) + " progression " +
                   std::to_string(progression));
      EXPECT_EQ(tov::zoom(0.3, 1.1, 0.0, easing, progression), 0.3);
      EXPECT_EQ(tov::zoom(0.3, 1.1, 1.0, easing, progression), 1.1);
    }
  }
}

TEST(ZoomCurve, LinearAndRelativeProgression) {
  constexpr int linear = int(tov::Progression::linear);
  constexpr int relative = int(tov::Progression::relative);
  EXPECT_EQ(tov::zoom(1.0, 4.0, 0.5, 0, linear), 2.5);
  EXPECT_DOUBLE_EQ(tov::zoom(1.0, 4.0, 0.5, 0, relative), 2.0);
  // Halfway between 2 and 0.5 at a constant rate is exactly 1, which the
  // identity query relies on.
  EXPECT_EQ(tov::zoom(2.0, 0.5, 0.5, 0, relative), 1.0);
  // Any progression index but linear's counts as relative.
  EXPECT_EQ(tov::zoom(2.0, 0.5, 0.5, 0, progressions + 1), 1.0);
  // The defaults halfway: 1 to 1.1.
  EXPECT_DOUBLE_EQ(tov::zoom(1.0, 1.1, 0.5, 0, linear), 1.05);
}

TEST(ZoomCurve, FactorRange) {
  EXPECT_EQ(tov::zoom(0.1, 10.0, 0.0, 0, 0), 0.1);
  EXPECT_EQ(tov::zoom(0.1, 10.0, 1.0, 0, 0), 10.0);
  struct Case {
    double start, end;
  };
  const Case bad[] = {{0.09, 1.0}, {1.0, 10.5}, {nan, 1.0}, {1.0, nan},
                      {inf, 1.0},  {1.0, -inf}, {0.0, 1.0}, {-1.0, 1.0}};
  for (const Case &c : bad) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    // Checked first, even where the result would be the start value.
    try {
      tov::zoom(c.start, c.end, 0.0, 0, 0);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "Zoom must be between 0.1 and 10.");
    }
  }
}

// Relative scale to the last bit: exp(log(end / start) * e + log(start)),
// each operation rounded on its own. Other ways of writing it, such as
// start * pow(end / start, e), differ in the last bits of many factors, so
// only a comparison bit for bit tells them apart.
TEST(ZoomCurve, RelativeProgressionIsTheFormulaToTheLastBit) {
  const double starts[] = {0.1, 0.3, 0.75, 1.0, 1.1, 2.0, 3.7, 10.0};
  const double ends[] = {0.1, 0.45, 1.0, 1.3, 2.5, 6.1, 10.0};
  int compared = 0, differing = 0;
  for (const double start : starts)
    for (const double end : ends)
      for (int step = 1; step < 64; ++step) {
        const double c = step / 64.0 + 1e-3;  // 1e-3 leaves no power of two
        for (int easing = 0; easing < easings; ++easing) {
          const double e = tov::ease(c, easing);
          if (e == 0.0 || e == 1.0)
            continue;
          const double expected =
              std::exp(std::log(end / start) * e + std::log(start));
          const double got = tov::zoom(start, end, c, easing, 1);
          ++compared;
          if (got != expected && ++differing <= 5)
            ADD_FAILURE() << "from " << start << " to " << end << " at " << c
                          << " easing " << easing << ": " << got
                          << " instead of " << expected;
        }
      }
  EXPECT_EQ(differing, 0) << "of " << compared;
  EXPECT_GT(compared, 10000);
}

}  // namespace
