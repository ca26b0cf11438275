// formats.h - the image formats the preview writes, a row each.
//
// Whatever differs from one output format to another is a column of this
// table: the names that choose it, the depths it holds and the one it
// keeps an input at, how it stores alpha and windows, how it compresses,
// which of an input's attributes it holds, how much of a file is read
// back, and the words the help gives it. The writer, the choice by file
// name and the help read the table; a format is added with a row here and
// a writer OpenImageIO has.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace preview {

// The formats, in the table's order.
enum class Format { png, tiff, exr };

// The kind of samples an input holds: each format keeps them at a depth
// of its own. `none` is no input (the built-in chart), `float32` any float
// but half, `int32` any integer wider than 16 bits.
enum class Samples { none, int8, int16, half, float32, int32 };
constexpr size_t kSampleKinds = 6;

// A setting for OpenImageIO's writer: a number, or text where `text` is
// given.
struct WriterHint {
  const char *name = nullptr;
  int number = 0;
  const char *text = nullptr;
};

// What becomes of an input's ICC profile.
enum class IccProfile {
  dropped,   // the format has no place for one
  ownModel,  // held when whole and of the frame's colour model (grey, RGB)
  kept
};

// How much of a file just written is read again before it lands: its
// header always, and its last rows where they read without decoding the
// rest of the file.
enum class ReadBack {
  header,     // a row costs the whole file
  lastStrip,  // the strip that holds the last row
  lastRow     // the last row, which costs its chunk alone
};

struct FormatRow {
  Format format;
  const char *name;                        // in the help
  const char *writer;                      // OpenImageIO's name for it
  std::array<const char *, 2> extensions;  // lower case, the usual first
  std::array<int, 3> depths;  // bits it holds, ascending; 0: no more
  bool halfFloat;             // its 16 bits are half floats, not integers
  // The depth an input's samples are kept at, by Samples.
  std::array<int, kSampleKinds> keeps;
  const char *refusal;  // for a depth it does not hold
  bool straightAlpha;   // stores colour divided by alpha, not premultiplied
  bool windows;         // holds the data window apart from the frame
  std::array<WriterHint, 2> compression;  // on every file
  // On a single file compressed hard (the contact sheet, the plot) in place
  // of `compression`; none given: `compression`.
  std::array<WriterHint, 2> smallest;
  bool ownCompression;  // an input in this format keeps its compression
  // An input's attributes it cannot hold, by name prefix.
  std::array<const char *, 3> notHeld;
  IccProfile icc;
  ReadBack readBack;
  // Holds channels beyond colour and alpha by name (a depth, render
  // passes), each in its own type.
  bool namedChannels;
};

// PNG: zlib level 1; measured on the HD chart, level 6 (zlib's default)
// takes 1.8 times as long for a file 6 % smaller. The row filter "up"
// alone (libpng's PNG_FILTER_UP): by default libpng tries all five on
// every row and keeps the one it guesses compresses best; on zoomed HD
// frames at level 1 that costs half as much time again as the
// compression itself, for files 1 to 2 % smaller.
//
// TIFF: zip at zlib's level 1, lossless all the same; measured on zoomed
// HD frames at 16 bits, OpenImageIO's default (zip at level 6) takes 1.5
// times as long to write a frame for files 2.4 % smaller.
// OpenImageIO adds an Exif block (the Exif and GPS attributes, and
// the colour-space tag it makes of an sRGB colour space) by reading back
// the directory it has just written, which it cannot do through the
// checked writes (see writeImage): the main directory is lost and the
// file cannot be opened. TIFF frames therefore carry no Exif block and no
// colour space.
//
// OpenEXR: zip at zlib's level 1, lossless all the same; measured on
// zoomed HD frames, OpenEXR's default level takes 1.3 to 1.5 times as
// long for files 5 to 8 % smaller. It holds no 8 or 16-bit integers, so
// integer input becomes half, and no ICC profile.
inline constexpr std::array<FormatRow, 3> kFormats = {{
    {Format::png,
     "PNG",
     "png",
     {".png"},
     {8, 16},
     false,                   // 16-bit integers
     {8, 8, 16, 16, 16, 16},  // none int8 int16 half float32 int32
     "PNG holds 8 or 16 bits; use .exr or .tif for float",
     true,   // straight alpha
     false,  // the frame alone
     {{{"png:compressionLevel", 1}, {"png:filter", 0x20}}},
     {{{"png:compressionLevel", 9}}},
     false,  // always the compression above
     {},
     IccProfile::ownModel,
     ReadBack::header,
     false},  // colour and alpha only
    {Format::tiff,
     "TIFF",
     "tiff",
     {".tif", ".tiff"},
     {8, 16, 32},
     false,                    // 16-bit integers
     {16, 8, 16, 32, 32, 32},  // none int8 int16 half float32 int32
     nullptr,
     false,  // premultiplied
     false,  // the frame alone
     // Strips compressed on OpenImageIO's threads, which reading turns off
     // for the whole process (see image_io.cpp): 16-bit HD frames take
     // about twice as long without.
     {{{"compression", 0, "zip:1"}, {"tiff:multithread", 1}}},
     {},
     false,  // always the compression above
     {"Exif:", "GPS:", "oiio:ColorSpace"},
     IccProfile::kept,
     ReadBack::lastStrip,
     false},  // colour and alpha only
    {Format::exr,
     "EXR",
     "openexr",
     {".exr"},
     {16, 32},
     true,                      // 16-bit half floats
     {32, 16, 16, 16, 32, 16},  // none int8 int16 half float32 int32
     "OpenEXR holds 16-bit half or 32-bit float",
     false,  // premultiplied
     true,   // the data window in the display window
     {{{"compression", 0, "zip:1"}}},
     {},
     true,  // an OpenEXR input keeps its own
     {},
     IccProfile::dropped,
     ReadBack::lastRow,
     true},  // every channel, by name
}};

constexpr const FormatRow &formatRow(Format format) {
  return kFormats[static_cast<size_t>(format)];
}
static_assert(formatRow(Format::png).format == Format::png &&
                  formatRow(Format::tiff).format == Format::tiff &&
                  formatRow(Format::exr).format == Format::exr,
              "the rows stand in Format's order");

constexpr bool holdsDepth(const FormatRow &row, int bits) {
  for (int held : row.depths)
    if (held && held == bits)
      return true;
  return false;
}

// Whether a row keeps every kind of input at a depth it holds.
constexpr bool keepsWhatItHolds(const FormatRow &row) {
  for (int bits : row.keeps)
    if (!holdsDepth(row, bits))
      return false;
  return true;
}
static_assert(keepsWhatItHolds(kFormats[0]) && keepsWhatItHolds(kFormats[1]) &&
                  keepsWhatItHolds(kFormats[2]),
              "each format keeps an input at a depth it holds");

// Whether some format holds `bits` per channel.
constexpr bool someFormatHolds(int bits) {
  for (const FormatRow &row : kFormats)
    if (holdsDepth(row, bits))
      return true;
  return false;
}

// The row with this extension (lower case, with its dot); null for none.
const FormatRow *formatWithExtension(const std::string &extension);

// The extensions of every format, as a list in words (".png, .tif, .tiff
// and .exr"), or only each one's usual one.
std::string extensionList(bool usualOnly);

// The depths a format holds, in words ("8, 16 or 32 float").
std::string depthList(const FormatRow &row);

// Every depth that some format holds, in words ("8, 16 or 32").
std::string everyDepth();

}  // namespace preview
