// font.h - a built-in 5x7 pixel font for the labels of the contact sheet
// and the plot: the same pixels on every machine, and no font file to find.
//
// Printable ASCII only; any other byte is drawn as a box. Text is placed by
// its top-left corner counted from the top of the image, as labels are
// laid out; the Image itself keeps y growing upward.
#pragma once

#include <string>

#include "image_io.h"

namespace preview {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;  // one blank column between

// Sets pixel (x, yFromTop), counted from the top of the image, to opaque
// `rgb`; a pixel outside the image is left alone. The writer of the labels
// and of the plot.
void putPixel(Image &image, int x, int yFromTop, const float rgb[3]);

// Width in pixels of `text` at `scale`, without the blank after the last
// glyph.
int textWidth(const std::string &text, int scale);

// Draws `text` at `scale` with its top-left corner at (x, yFromTop), in
// opaque `rgb`. Pixels outside the image or outside the columns
// [clipLeft, clipRight) are left alone.
void drawText(Image &image, int x, int yFromTop, const std::string &text,
              int scale, const float rgb[3], int clipLeft = 0,
              int clipRight = 1 << 30);

}  // namespace preview
