// image_io.h - pictures in memory, frame-number patterns, reading and
// writing image files with OpenImageIO, and writes that only become visible
// once the whole run has succeeded.
//
// Conventions: an Image holds 32-bit float RGBA with premultiplied alpha,
// laid out as OpenFX lays out images: row 0 is the bottom row and y grows
// upward. Image files are stored top-down, so reading and writing flip.
// Every failure throws InputError or OutputError with the sentence to show.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace preview {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;  // width * height * 4, bottom row first

  Image() = default;
  Image(int w, int h)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0.0f) {}
  // Pixel (x, y) with y growing upward from the bottom row.
  float *at(int x, int y) {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
  const float *at(int x, int y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
  size_t rowBytes() const { return static_cast<size_t>(width) * 16; }
};

// A file name with one frame-number field: a run of '#' (its length is the
// least number of digits) or a printf-style %d / %0Nd.
struct Pattern {
  std::string prefix, suffix;
  int width = 0;          // zero-padding width
  bool hasField = false;  // false: a plain file name
  std::string format(int frame) const;
};

// Throws UsageError for a second field or a malformed %-field.
Pattern parsePattern(const std::string &text);

// The frame numbers for which files matching the pattern exist, ascending.
// Throws InputError when the folder cannot be read or nothing matches.
std::vector<int> findSequence(const Pattern &pattern);

// Reads an image file as premultiplied float RGBA. Grey becomes R=G=B,
// a missing alpha becomes 1. Throws InputError with the reader's reason.
Image readImage(const std::string &path);

// Output format chosen by the file name's extension and the bit depth
// (0 = the format's default). Throws UsageError for an unknown extension
// or a depth the format cannot hold.
struct FileFormat {
  enum Kind { png, tiff, exr } kind = png;
  int depth = 8;
  bool smallest = false;  // PNG: compress hard (one file, not a sequence)
};
FileFormat outputFormat(const std::string &path, int depth);

// Writes the picture to `path` in the given format (PNG stores straight
// alpha, so it is divided out; TIFF and EXR keep it premultiplied).
void writeImage(const std::string &path, const Image &image,
                const FileFormat &format);

// Files that appear under their final names only on commit(). Each one is
// first written under a hidden temporary name in its final folder, so a
// rename puts it in place; until then, and for good if the run fails,
// nothing looks like finished output. Folders made on the way are removed
// again unless committed.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging &) = delete;
  Staging &operator=(const Staging &) = delete;
  ~Staging();

  // A new temporary file beside `finalPath` (its folder is created if
  // needed). Returns the temporary path to write to.
  std::string stage(const std::string &finalPath);
  // Renames every staged file into place, in staging order.
  void commit();
  // Removes one staged file and forgets it (a video that failed).
  void discard(const std::string &temporaryPath);

 private:
  struct Entry {
    std::string temporary, final;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> madeFolders_;
  bool committed_ = false;
};

// The device and inode of an existing file as text, empty for none: two
// names with the same identity are one file.
std::string fileIdentity(const std::string &path);

}  // namespace preview
