// contact_sheet.h - one picture with labelled thumbnails across the clip.
//
// Layout, in pixels: `columns` = min(count, 4) cells per row; each cell is
// the thumbnail (thumbWidth wide, its height keeping the frame's aspect
// ratio, at least 1) above a label strip of kLabelHeight; cells are kGap
// apart and kGap from the sheet's edges. So the sheet is
//   columns * thumbWidth + (columns + 1) * kGap  wide and
//   rows * (thumbHeight + kLabelHeight) + (rows + 1) * kGap  high.
// Thumbnails are shown over a grey checkerboard, so transparent edges show.
// The label strip names the frame on the left and, when it is known, the
// zoom factor the plug-in gave that frame on the right ("x1.050"), in the
// built-in font at twice its size, or at its own size where the thumbnail
// is too narrow for that; the factor is left out where even that does not
// fit.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_io.h"

namespace preview {

constexpr int kGap = 8;
constexpr int kLabelHeight = 18;

// Which frames of the clip [first, last] go on the sheet: `count` of them
// (fewer if the clip is shorter), spread evenly, first and last included.
std::vector<int> sheetFrames(int first, int last, int count);

class ContactSheet {
 public:
  // Throws Interrupted when a stop signal arrives while the sheet is laid
  // out (a large one takes a while).
  ContactSheet(int frameWidth, int frameHeight, int thumbWidth, int count);
  // The sheet's width and height for these arguments, in pixels, counted
  // wide enough for any of them.
  static std::pair<long long, long long> sizeFor(int frameWidth,
                                                 int frameHeight,
                                                 int thumbWidth, int count);
  // Adds the next thumbnail, made from the frame by area averaging, with
  // its label; throws Interrupted as the constructor does.
  void add(const Image &frame, int frameNumber, std::optional<double> zoom);
  // The finished sheet, opaque, y growing upward like every Image; its
  // description lists the labels ("frame 0 zoom 1, frame 9 zoom 1.1").
  const Image &image() const { return sheet_; }
  int thumbHeight() const { return thumbHeight_; }

 private:
  int thumbWidth_, thumbHeight_, columns_, added_ = 0;
  Image sheet_;
  std::string description_;
};

// A zoom factor as labels show it: "x1.050".
std::string factorLabel(double zoom);

}  // namespace preview
