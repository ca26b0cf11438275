// zoom.h - the Tovrel zoom curve and the effect's choices, host-independent.
//
// The choices (easing, progression, edge mode) are enumerations whose
// values are the option indices hosts store, each with its option texts in
// index order: the effect declares those texts, and the tests and the
// documentation take theirs from here.
//
// tov::zoom turns a linear progress through the motion into a zoom factor.
//   start, end   scale factors (1 leaves the picture unchanged), each finite
//                and within [0.1, 10], bounds included;
//   progress     linear progress, normally in [0, 1]; it is neither tested
//                nor clamped here (the caller clamps);
//   easing       an Easing index; any other value is Linear;
//   progression  0 moves the factor linearly, anything else at a constant
//                proportional rate (Progression::relative).
// Throws std::runtime_error("Zoom must be between 0.1 and 10.") when a factor
// is out of range, before anything else is computed.
//
// Every operation is rounded on its own, in the order written: build with
// -ffp-contract=off so that no compiler fuses a multiply and an add.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace tov {

// The number of options of a choice, from its texts.
template <std::size_t N>
constexpr int optionCount(const char *const (&)[N]) {
  return static_cast<int>(N);
}

enum class Easing { linear, smooth, smoother, easeIn, easeOut };
inline constexpr const char *easingOptions[] = {"Linear", "Smooth", "Smoother",
                                                "Ease in", "Ease out"};
static_assert(optionCount(easingOptions) == int(Easing::easeOut) + 1,
              "an option text for every easing");

enum class Progression { linear, relative };
inline constexpr const char *progressionOptions[] = {"Linear scale",
                                                     "Relative scale"};
static_assert(optionCount(progressionOptions) == int(Progression::relative) + 1,
              "an option text for every progression");

enum class Edges { transparent, extend };
inline constexpr const char *edgeOptions[] = {"Transparent", "Extend pixels"};
static_assert(optionCount(edgeOptions) == int(Edges::extend) + 1,
              "an option text for every edge mode");

/// True when f is a usable zoom factor: finite and within [0.1, 10].
inline bool validFactor(double f) {
  return std::isfinite(f) && f >= 0.1 && f <= 10.0;
}

/// The linear progress through the motion window at `time`, clamped to
/// [0, 1]: the window runs from motionStart to motionEnd percent of the
/// frame range first..last. The caller has checked the range (first <= last)
/// and the window (0 <= motionStart < motionEnd <= 100); a range of one
/// frame gives 0.
inline double progress(double time, double first, double last,
                       double motionStart, double motionEnd) {
  if (first == last)
    return 0.0;
  const double u = (time - first) / (last - first);
  const double w = (motionEnd - motionStart) / 100.0;
  const double p = (u - motionStart / 100.0) / w;
  // NaN too: a window narrower than a hundredth of the smallest double
  // leaves w at 0, and 0 / 0 at its start.
  if (!(p >= 0.0))
    return 0.0;
  return p > 1.0 ? 1.0 : p;
}

/// The eased progress for a linear progress c.
inline double ease(double c, int easing) {
  switch (static_cast<Easing>(easing)) {
    case Easing::smooth:  // cubic smoothstep
      return (3.0 - (c + c)) * (c * c);
    case Easing::smoother:  // quintic smootherstep
      return ((6.0 * c - 15.0) * c + 10.0) * ((c * c) * c);
    case Easing::easeIn:
      return (c * c) * c;
    case Easing::easeOut:
      return 1.0 - std::pow(1.0 - c, 3.0);
    case Easing::linear:
      break;
  }
  return c;  // Linear, also for unknown indices
}

/// The zoom factor at linear progress `progress` from `start` to `end`.
/// Frames whose eased progress is exactly 0 or 1 get `start` or `end`
/// themselves, unrounded, so a factor of exactly 1 stays exactly 1.
inline double zoom(double start, double end, double progress, int easing,
                   int progression) {
  if (!validFactor(start) || !validFactor(end))
    throw std::runtime_error("Zoom must be between 0.1 and 10.");
  const double e = ease(progress, easing);
  if (e == 0.0)
    return start;
  if (e == 1.0)
    return end;
  if (progression != int(Progression::linear))
    return std::exp(std::log(end / start) * e + std::log(start));
  return (end - start) * e + start;
}

}  // namespace tov
