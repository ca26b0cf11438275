// image_io.h - pictures in memory, frame-number patterns, reading and
// writing image files with OpenImageIO.
//
// Conventions: an Image holds 32-bit float RGBA with premultiplied alpha,
// laid out as OpenFX lays out images: row 0 is the bottom row and y grows
// upward. Image files are stored top-down, so reading and writing flip.
// Every failure throws InputError or OutputError with the sentence to show.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "formats.h"
#include "frame_memory.h"
#include "pattern.h"

namespace preview {

// A rectangle of pixels x1 <= x < x2, y1 <= y < y2, y growing upward.
struct Rect {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  bool operator==(const Rect &o) const {
    return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
  }
  bool operator!=(const Rect &o) const { return !(*this == o); }
};

// What an image file says beyond its pixels, kept so that the output can
// carry it: where its frame (the display window) lies as the file counts,
// how it stores its channels, and its attributes (pixel aspect ratio,
// timecode, camera, colour space ...).
struct FileInfo {
  int frameX = 0, frameY = 0;  // the display window's top-left corner
  int colours = 3;             // 1 grey or 3 colour channels
  bool alpha = false;
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;  // as stored
  std::string formatName;                       // "openexr", "png", ...
  std::string compression;                      // as the file names it
  OIIO::ParamValueList attributes;
  // The channels beyond colour and alpha, when read (see channels.h).
  std::vector<std::string> extraNames;
  std::vector<OIIO::TypeDesc> extraTypes;  // as stored
};

// A picture in the coordinates of its frame: the frame is the picture the
// user sees (an OpenEXR display window), frameWidth x frameHeight with
// (0, 0) at its bottom-left corner. The pixels cover `bounds()`, which may
// reach beyond the frame (overscan) or not cover all of it; `data` is the
// part of the bounds that holds what the file stored (its data window),
// the rest is transparent.
struct Image {
  int width = 0;
  int height = 0;
  // width * height * 4, bottom row first
  std::vector<float, FrameAllocator<float>> pixels;
  int x1 = 0, y1 = 0;  // the bounds' bottom-left corner in the frame
  int frameWidth = 0, frameHeight = 0;
  Rect data;
  std::shared_ptr<const FileInfo> info;  // null: not read from a file
  // The channels beyond colour and alpha, four to a group, each laid out
  // as `pixels` (see channels.h); none unless asked for.
  std::vector<std::vector<float>> extra;

  Image() = default;
  Image(int w, int h)
      : width(w),
        height(h),
        pixels(static_cast<size_t>(w) * h * 4, 0.0f),
        frameWidth(w),
        frameHeight(h),
        data{0, 0, w, h} {}
  // Pixel (x, y) of the buffer, y growing upward from its bottom row.
  float *at(int x, int y) {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
  const float *at(int x, int y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
  size_t rowBytes() const { return static_cast<size_t>(width) * 16; }
  Rect bounds() const { return {x1, y1, x1 + width, y1 + height}; }
  Rect frame() const { return {0, 0, frameWidth, frameHeight}; }
};

// The frame of `image` alone, frameWidth x frameHeight from (0, 0):
// pixels outside the bounds are transparent. Returns the image itself when
// its bounds are its frame.
const Image &framed(const Image &image, Image &scratch);

// Whether the file's values are scene-linear (OpenEXR unless it says
// otherwise), so that a display needs them encoded first.
bool isLinear(const FileInfo *info);

// Encodes the colour channels with the sRGB curve, as an image viewer
// shows linear values; alpha stays.
void encodeForDisplay(Image &image);

// The frame numbers for which files matching the pattern exist, ascending.
// Throws InputError when the folder cannot be read or nothing matches.
std::vector<int> findSequence(const Pattern &pattern);

// What an image file's header says, read without its pixels: the size of
// its frame (the display window), of the buffer that holds it and the part
// of the data window the zoom can show, and its channels. Throws
// InputError for a file that cannot be opened as an image or whose windows
// are out of bounds; a file cut short or damaged past its header (see
// structure.h) has the sentence that refuses it in `damage`, for the
// caller to throw once it has refused the file's size, if at all.
struct ImageHeader {
  int width = 0, height = 0;              // the frame
  int boundsWidth = 0, boundsHeight = 0;  // the pixels held in memory
  int channels = 0;
  std::string windows{};  // "display window WxH+X+Y, data window ...", or ""
  std::string damage{};   // the refusal of a cut-short file, or ""
  std::vector<std::string> extraNames{};  // beyond colour and alpha
};
ImageHeader readHeader(const std::string &path);

// Reads an image file as premultiplied float RGBA. Grey becomes R=G=B,
// a missing alpha becomes 1. The image's frame is the file's display
// window and its bounds hold the frame and the data window in its place
// (y flipped, as OpenFX counts), but for data so far outside the frame
// that no zoom of the plug-in shows it: `data` is the part held. Throws
// InputError with the reader's reason, also for a file the decoder finds cut
// short or damaged, and before any pixel is read when the frame is not
// `expected`'s (if given). With `extraChannels`, the channels beyond colour
// and alpha are read too (see channels.h).
Image readImage(const std::string &path, const ImageHeader *expected = nullptr,
                bool extraChannels = false);

// The arrays readImage() reads a file's values into, kept by a thread that
// reads one frame after another (see WriteBuffers).
struct ReadBuffers {
  struct Values {
    enum Kind { bytes8, words16, floats32 } kind = bytes8;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> words;
    std::vector<float> floats;
  };
  Values colours, alpha;  // alpha: read apart, after the fifth channel
};

// The same into `image`, whose pixels' memory is reused when it holds
// enough (a frame of a sequence read before), and with `buffers`' arrays.
// On failure `image` holds no picture to use.
void readImage(const std::string &path, const ImageHeader *expected,
               Image &image, ReadBuffers &buffers, bool extraChannels = false);

// Output format chosen by the file name's extension (see formats.h) and
// the bit depth (0: the input's depth as far as the format holds it, else
// the format's default). Throws UsageError for an unknown extension or a
// depth the format cannot hold.
struct FileFormat {
  Format kind = Format::png;
  int depth = 8;
  bool alpha = true;      // write an alpha channel
  bool grey = false;      // one colour channel
  bool smallest = false;  // compress hard (one file, not a sequence)
};
FileFormat outputFormat(const std::string &path, int depth,
                        const FileInfo *input = nullptr);

// The arrays writeImage() fills with a file's values, kept by a thread that
// writes one frame after another so that a sequence does not allocate
// and fault in a frame-sized array per frame.
struct WriteBuffers {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> words;
  std::vector<float> floats;
};

// Writes the picture to `path` in the given format (PNG stores straight
// alpha, so it is divided out; TIFF and EXR keep it premultiplied), with
// the attributes of the file it came from. OpenEXR keeps the windows: the
// data window is the image's `data` and the display window its frame;
// other formats hold the frame alone.
// The file lands whole (see files.h): every byte written, the flush and
// the close are checked, and on failure `path` is left as it was.
// `buffers`, if given, are reused for the file's values.
void writeImage(const std::string &path, const Image &image,
                const FileFormat &format, WriteBuffers *buffers = nullptr);

class LandingFile;

// As writeImage, for a file that lands later, together with others: the
// picture is written and checked, and lands on the returned file's land().
// It is written in bands of rows, and when `stopRequested` says so between
// them, the writing ends and nothing is returned, `path` left as it was.
std::unique_ptr<LandingFile> writeImageToLand(const std::string &path,
                                              const Image &image,
                                              const FileFormat &format,
                                              bool (*stopRequested)());

}  // namespace preview
