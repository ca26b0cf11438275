// pattern.h - the names of a sequence's files: one name with a field that
// stands for the frame number.
#pragma once

#include <string>

#include "errors.h"

namespace preview {

// A file name with one frame-number field, as oiiotool and ffmpeg read
// them: '#' alone is four digits, a longer run of '#' as many digits as it
// is long, each '@' one digit, or a printf-style %d / %0Nd; the width is
// the least number of digits (frames are zero-padded to it). As in
// oiiotool, a range may stand just before a '#' or '@' field:
// "shot.1001-1100#.exr". A frame below zero is written as printf writes
// it, its sign counted in the width ("f.-005.exr" for -5 in "f.####.exr").
// Outside the field "%%", "%#" and "%@" are a literal '%', '#' and '@'. Only
// the file name is looked at: a folder's name is taken as it is.
struct Pattern {
  std::string text;  // as given
  std::string prefix, suffix;
  int width = 0;                        // zero-padding width
  bool hasField = false;                // false: a plain file name
  int rangeFirst = -1, rangeLast = -1;  // "f.1-10#.exr"; -1: none given
  std::string format(int frame) const;
};

// Throws UsageError for a second field or a malformed %-field.
Pattern parsePattern(const std::string &text);

}  // namespace preview
