// chart.h - the built-in sample picture: a generated test chart with fine
// detail, so that the quality of a zoom can be judged without any file.
#pragma once

#include "image_io.h"

namespace preview {

// An opaque chart of the given size (at least 1 x 1).
Image makeChart(int width, int height);

}  // namespace preview
