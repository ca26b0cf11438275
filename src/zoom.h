// zoom.h - the Tovrel zoom curve, host-independent.
//
// tov::zoom turns a linear progress through the motion into a zoom factor.
//   start, end   scale factors (1 leaves the picture unchanged), each finite
//                and within [0.1, 10], bounds included;
//   progress     linear progress, normally in [0, 1]; it is neither tested
//                nor clamped here (the caller clamps);
//   easing       0 Linear, 1 Smooth, 2 Smoother, 3 Ease in, 4 Ease out; any
//                other value is Linear;
//   progression  0 moves the factor linearly, anything else at a constant
//                proportional rate ("Relative scale").
// Throws std::runtime_error("Zoom must be between 0.1 and 10.") when a factor
// is out of range, before anything else is computed.
//
// Every operation is rounded on its own, in the order written: build with
// -ffp-contract=off so that no compiler fuses a multiply and an add.
#pragma once

#include <cmath>
#include <stdexcept>

namespace tov {

/// True when f is a usable zoom factor: finite and within [0.1, 10].
inline bool validFactor(double f) {
  return std::isfinite(f) && f >= 0.1 && f <= 10.0;
}

/// The eased progress for a linear progress c.
inline double ease(double c, int easing) {
  switch (easing) {
    case 1:  // Smooth: cubic smoothstep
      return (3.0 - (c + c)) * (c * c);
    case 2:  // Smoother: quintic smootherstep
      return ((6.0 * c - 15.0) * c + 10.0) * ((c * c) * c);
    case 3:  // Ease in
      return (c * c) * c;
    case 4:  // Ease out
      return 1.0 - std::pow(1.0 - c, 3.0);
    default:  // Linear, also for unknown indices
      return c;
  }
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
  if (progression != 0)
    return std::exp(std::log(end / start) * e + std::log(start));
  return (end - start) * e + start;
}

}  // namespace tov
