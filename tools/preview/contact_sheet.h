// contact_sheet.h - one picture with labelled thumbnails across the clip.
//
// Layout, in pixels: `columns` = min(count, 4) cells per row; each cell is
// the thumbnail (thumbWidth wide, its height keeping the frame's aspect
// ratio, at least 1) above a label strip of kLabelHeight; cells are kGap
// apart and kGap from the sheet's edges. So the sheet is
//   columns * thumbWidth + (columns + 1) * kGap  wide and
//   rows * (thumbHeight + kLabelHeight) + (rows + 1) * kGap  high.
// Thumbnails are shown over a grey checkerboard, so transparent edges show.
#pragma once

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
  ContactSheet(int frameWidth, int frameHeight, int thumbWidth, int count);
  // Adds the next thumbnail, made from the frame by area averaging.
  void add(const Image &frame, int frameNumber);
  // The finished sheet, opaque, y growing upward like every Image.
  const Image &image() const { return sheet_; }
  int thumbHeight() const { return thumbHeight_; }

 private:
  int thumbWidth_, thumbHeight_, columns_, added_ = 0;
  Image sheet_;
};

// Draws decimal digits and '-' with a built-in 3x5 font at the given
// scale; (x, y) is the top-left corner counted from the top.
void drawNumber(Image &image, int x, int y, int number, int scale,
                const float rgb[3]);

}  // namespace preview
