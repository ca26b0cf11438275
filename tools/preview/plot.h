// plot.h - the zoom factor drawn over the clip's frames, so that a user
// choosing between easings sees the move.
//
// A picture of kPlotWidth x kPlotHeight pixels: two legend lines at the top
// (the easing and progression by the plug-in's own names, the factors and
// the motion window), then the plot area with the factor upward and the
// clip's frames across. In it the motion window is shaded, the curve runs
// through the factors the plug-in gave, and each rendered frame has a dot
// on the curve (with more than kMostDots of them, a tick along the bottom
// of the area instead). Frame numbers run under the area, factor values
// beside it.
//
// Mapping, pixels counted from the top-left corner: the area covers
// columns [left, right) and rows [top, bottom); column `left` is the time
// xLow and column right - 1 the time xHigh, linearly between; row `top` is
// the factor yHigh and row bottom - 1 yLow. The picture's description
// attributes give them, so a script can read values off the plot:
// "tovrel:plotArea" = "left top right bottom", "tovrel:frames" = "xLow
// xHigh", "tovrel:factors" = "yLow yHigh"; "ImageDescription" is the
// legend.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_io.h"

namespace preview {

constexpr int kPlotWidth = 960, kPlotHeight = 540;
constexpr int kMostDots = 200;

struct Plot {
  int first = 0, last = 0;         // the clip's frames
  std::map<double, double> curve;  // time -> factor, as the plug-in gave it
  std::vector<int> rendered;       // ascending
  std::optional<std::pair<double, double>> window;  // motion, in frames
  std::string legend, key;                          // the two legend lines
};

// The times the curve needs: one for each column of the plot area, the
// clip's first and last frame among them.
std::vector<double> plotTimes(int first, int last);

// The picture, opaque, y growing upward like every Image. Throws
// Interrupted when a stop signal arrives meanwhile.
Image drawPlot(const Plot &plot);

}  // namespace preview
