// structure.cpp - a file's header and tables against its length.
#include "structure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "errors.h"

namespace preview {
namespace {

// A file read by offset; a read past its end reads nothing.
class File {
 public:
  explicit File(const std::string &path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd_ < 0 || fstat(fd_, &info) != 0)
      fail(std::strerror(errno));
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~File() {
    if (fd_ >= 0)
      close(fd_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  std::uint64_t size() const { return size_; }

  // From here on a fault is in what the decoder reads only after the
  // header (see checkStructure).
  void headerRead() const { headerRead_ = true; }
  bool pastHeader() const { return headerRead_; }

  // Whether [at, at + count) lies inside the file.
  bool holds(std::uint64_t at, std::uint64_t count) const {
    return at <= size_ && count <= size_ - at;
  }

  // `count` bytes at `at`, or fewer where the file ends.
  std::string read(std::uint64_t at, size_t count) const {
    std::string bytes;
    if (at >= size_)
      return bytes;
    bytes.resize(
        static_cast<size_t>(std::min<std::uint64_t>(count, size_ - at)));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = pread(fd_, &bytes[done], bytes.size() - done,
                              static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        fail(std::strerror(errno));
      if (n == 0)
        break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }

  [[noreturn]] void fail(const std::string &why) const {
    throw InputError("cannot read '" + path_ + "': " + why);
  }
  // What the file's tables promise and the file does not hold.
  [[noreturn]] void cut(const std::string &what) const {
    fail("the file is damaged or cut short: " + what + ", and the file has " +
         std::to_string(size_) + " bytes");
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable bool headerRead_ = false;
};

// Unsigned numbers stored little- or big-endian.
std::uint64_t number(const std::string &bytes, size_t at, int count,
                     bool little) {
  std::uint64_t v = 0;
  for (int i = 0; i < count; ++i) {
    const size_t k = little ? at + static_cast<size_t>(count - 1 - i) : at + i;
    v = (v << 8) | static_cast<unsigned char>(bytes[k]);
  }
  return v;
}

std::string lowerExtensionOf(const std::string &path) {
  const auto slash = path.rfind('/');
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The format a file name says, "" where it says none this tool knows:
// other names are left to the decoders, which know many more.
std::string namedFormat(const std::string &path) {
  static const struct {
    const char *format;
    std::vector<const char *> extensions;
  } names[] = {
      {"png", {"png"}},
      {"jpeg", {"jpg", "jpeg", "jpe", "jfif", "jif"}},
      {"tiff", {"tif", "tiff", "tx"}},
      {"openexr", {"exr", "sxr", "mxr"}},
      {"movie",
       {"mov", "mp4", "m4v", "avi", "mkv", "webm", "mxf", "mpg", "mpeg"}},
      {"other",
       {"gif", "bmp", "dpx", "cin", "hdr", "jp2", "j2k", "webp", "tga", "psd",
        "ico", "ppm", "pgm", "pnm", "heic", "avif"}},
  };
  const std::string ext = lowerExtensionOf(path);
  for (const auto &n : names)
    for (const char *e : n.extensions)
      if (ext == e)
        return n.format;
  return "";
}

std::string formatOf(const std::string &head) {
  if (head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
    return "png";
  if (head.compare(0, 3, "\xff\xd8\xff") == 0)
    return "jpeg";
  if (head.compare(0, 4, std::string("II*\0", 4)) == 0 ||
      head.compare(0, 4, std::string("MM\0*", 4)) == 0 ||
      head.compare(0, 4, std::string("II+\0", 4)) == 0 ||
      head.compare(0, 4, std::string("MM\0+", 4)) == 0)
    return "tiff";
  if (head.compare(0, 4, "\x76\x2f\x31\x01") == 0)
    return "openexr";
  return "";
}

std::string shownName(const std::string &format) {
  return format == "png"    ? "a PNG"
         : format == "jpeg" ? "a JPEG"
         : format == "tiff" ? "a TIFF"
                            : "an OpenEXR";
}

// ---- PNG: every chunk inside the file, up to IEND -------------------------

void checkPng(const File &file, bool checksums) {
  std::uint64_t at = 8;
  bool first = true;
  for (;;) {
    const std::string head = file.read(at, 8);
    if (head.size() < 8)
      file.cut("it ends at byte " + std::to_string(file.size()) +
               " before its end chunk (IEND)");
    const std::uint64_t length = number(head, 0, 4, false);
    const std::string type = head.substr(4, 4);
    if (!std::all_of(type.begin(), type.end(), [](char c) {
          return std::isalpha(static_cast<unsigned char>(c));
        }))
      file.fail("damaged: no PNG chunk at byte " + std::to_string(at));
    if (first && (type != "IHDR" || length != 13))
      file.fail("damaged: its first chunk is not a PNG header (IHDR)");
    // The decoder reads every chunk before the first IDAT when it opens
    // the file, and allocates what each declares.
    if (type == "IDAT")
      file.headerRead();
    // A length above 2^31 - 1 is not PNG; one beyond the file is a cut or
    // a header that would make the decoder allocate what is not there.
    if (!file.holds(at + 8, length + 4))
      file.cut("its " + type + " chunk at byte " + std::to_string(at) +
               " declares " + std::to_string(length) + " bytes");
    if (first) {
      const std::string h = file.read(at + 8, 13);
      const std::uint64_t w = number(h, 0, 4, false);
      const std::uint64_t ht = number(h, 4, 4, false);
      const int depth = static_cast<unsigned char>(h[8]);
      const int colour = static_cast<unsigned char>(h[9]);
      const bool depthOk =
          colour == 0 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8 ||
                         depth == 16)
          : colour == 3 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8)
          : colour == 2 || colour == 4 || colour == 6
              ? (depth == 8 || depth == 16)
              : false;
      if (w == 0 || ht == 0 || w > 0x7fffffff || ht > 0x7fffffff || !depthOk ||
          h[10] != 0 || h[11] != 0 || static_cast<unsigned char>(h[12]) > 1)
        file.fail("damaged: its PNG header (IHDR) is invalid");
    }
    // The decoder's own check of a critical chunk prints a line of its own
    // and fails; ancillary chunks it checks quietly.
    if (checksums && std::isupper(static_cast<unsigned char>(type[0]))) {
      uLong crc = crc32(0L, Z_NULL, 0);
      crc = crc32(crc, reinterpret_cast<const Bytef *>(type.data()), 4);
      for (std::uint64_t done = 0; done < length;) {
        const size_t step = static_cast<size_t>(
            std::min<std::uint64_t>(length - done, std::uint64_t{1} << 20));
        const std::string part = file.read(at + 8 + done, step);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(part.data()),
                    static_cast<uInt>(part.size()));
        done += step;
      }
      if (crc != number(file.read(at + 8 + length, 4), 0, 4, false))
        file.fail("damaged: the checksum of its " + type + " chunk at byte " +
                  std::to_string(at) + " does not match its data");
    }
    if (type == "IEND")
      return;
    first = false;
    at += 12 + length;
  }
}

// ---- JPEG: the segments before the scan, and an end marker ----------------

void checkJpeg(const File &file) {
  file.headerRead();  // the decoder checks its header's segments itself
  std::uint64_t at = 2;
  for (;;) {
    const std::string m = file.read(at, 2);
    if (m.size() < 2)
      file.cut("it ends at byte " + std::to_string(file.size()) +
               " before its image data");
    if (static_cast<unsigned char>(m[0]) != 0xff)
      file.fail("damaged: no JPEG marker at byte " + std::to_string(at));
    const int marker = static_cast<unsigned char>(m[1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xd8)
      file.fail("damaged: it ends before its image data");
    const std::string l = file.read(at + 2, 2);
    const std::uint64_t length = l.size() == 2 ? number(l, 0, 2, false) : 0;
    if (length < 2 || !file.holds(at + 2, length))
      file.cut("its segment at byte " + std::to_string(at) + " declares " +
               std::to_string(length) + " bytes");
    at += 2 + length;
    if (marker == 0xda)
      break;
  }
  // Inside the coded data a 0xff byte is always followed by 0 or a restart
  // marker, so FF D9 is the end marker. It ends the file but for padding;
  // the tail is looked at first and the rest only when it holds none.
  const auto hasEnd = [&](std::uint64_t from, std::uint64_t to) {
    constexpr size_t kStep = 1 << 20;
    for (std::uint64_t p = from; p < to; p += kStep - 1) {
      const std::string part = file.read(p, kStep);
      for (size_t i = 0; i + 1 < part.size(); ++i)
        if (static_cast<unsigned char>(part[i]) == 0xff &&
            static_cast<unsigned char>(part[i + 1]) == 0xd9)
          return true;
      if (part.size() < kStep)
        break;
    }
    return false;
  };
  const std::uint64_t tail =
      std::max(at, file.size() - std::min<std::uint64_t>(file.size(), 4096));
  if (!hasEnd(tail, file.size()) && !hasEnd(at, tail + 1))
    file.cut("it ends at byte " + std::to_string(file.size()) +
             " without its end marker");
}

// ---- TIFF: the first directory's strips or tiles inside the file ----------

void checkTiff(const File &file) {
  file.headerRead();  // the decoder checks its directories itself
  const std::string head = file.read(0, 16);
  const bool little = head[0] == 'I';
  const bool big = number(head, 2, 2, little) == 43;
  if (head.size() < (big ? 16u : 8u))
    file.cut("its TIFF header is incomplete");
  const std::uint64_t directory =
      big ? number(head, 8, 8, little) : number(head, 4, 4, little);
  const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
  const int inPlace = big ? 8 : 4;
  const std::string countText = file.read(directory, countBytes);
  if (countText.size() < static_cast<size_t>(countBytes))
    file.cut("its directory at byte " + std::to_string(directory) +
             " lies beyond the end");
  const std::uint64_t entries = number(countText, 0, countBytes, little);
  if (!file.holds(directory + countBytes,
                  entries * static_cast<std::uint64_t>(entryBytes)))
    file.cut("its directory at byte " + std::to_string(directory) +
             " declares " + std::to_string(entries) + " entries");
  const std::string table =
      file.read(directory + countBytes,
                static_cast<size_t>(entries) * static_cast<size_t>(entryBytes));
  // The values of a tag that lists one number per strip or tile.
  const auto values = [&](int wanted, std::vector<std::uint64_t> &out) {
    for (std::uint64_t e = 0; e < entries; ++e) {
      const size_t at = static_cast<size_t>(e) * entryBytes;
      if (static_cast<int>(number(table, at, 2, little)) != wanted)
        continue;
      const int type = static_cast<int>(number(table, at + 2, 2, little));
      const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
      if (size == 0)
        return false;
      const int countSize = big ? 8 : 4;
      const std::uint64_t count = number(table, at + 4, countSize, little);
      if (count > file.size() / static_cast<std::uint64_t>(size))
        file.cut("its tag " + std::to_string(wanted) + " declares " +
                 std::to_string(count) + " values");
      const std::uint64_t bytes = count * static_cast<std::uint64_t>(size);
      std::string data;
      if (bytes <= static_cast<std::uint64_t>(inPlace)) {
        data = table.substr(at + 4 + countSize, static_cast<size_t>(bytes));
      } else {
        const std::uint64_t where =
            number(table, at + 4 + countSize, inPlace, little);
        if (!file.holds(where, bytes))
          file.cut("its table of tag " + std::to_string(wanted) + " at byte " +
                   std::to_string(where) + " needs " + std::to_string(bytes) +
                   " bytes");
        data = file.read(where, static_cast<size_t>(bytes));
      }
      out.resize(static_cast<size_t>(count));
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = number(data, i * static_cast<size_t>(size), size, little);
      return true;
    }
    return false;
  };
  // OpenImageIO stages a strip read in as many rows as RowsPerStrip names,
  // even where that is far more than the picture has (one strip for the
  // whole picture, 2^32 - 1, it takes as the picture's height): a header of
  // a few bytes could make it ask for gigabytes.
  std::vector<std::uint64_t> one;
  const auto tag = [&](int wanted, std::uint64_t otherwise) {
    return values(wanted, one) && !one.empty() ? one[0] : otherwise;
  };
  const std::uint64_t width = tag(256, 0), height = tag(257, 0);
  const std::uint64_t rowsPerStrip = tag(278, 0xffffffffu);
  if (height > 0 && rowsPerStrip > height && rowsPerStrip < 0xffffffffu) {
    const std::uint64_t rowBytes =
        width * tag(277, 1) * ((tag(258, 1) + 7) / 8);
    constexpr std::uint64_t kMostStaging = std::uint64_t(64) << 20;
    if (rowBytes > 0 && rowsPerStrip > kMostStaging / rowBytes)
      file.fail(
          "its strips of " + std::to_string(rowsPerStrip) +
          " rows, for a picture of " + std::to_string(height) +
          " rows, would take the decoder " +
          std::to_string((rowsPerStrip * rowBytes + (1u << 20) - 1) >> 20) +
          " MiB; write it with strips no taller than the picture");
  }
  for (const auto &[offsetsTag, countsTag, what] :
       {std::tuple{273, 279, "strip"}, std::tuple{324, 325, "tile"}}) {
    std::vector<std::uint64_t> offsets, counts;
    if (!values(offsetsTag, offsets) || !values(countsTag, counts) ||
        offsets.size() != counts.size())
      continue;  // the decoder says what is wrong with such a table
    for (size_t i = 0; i < offsets.size(); ++i)
      if (counts[i] > 0 && !file.holds(offsets[i], counts[i]))
        file.cut(std::string("its ") + what + " " + std::to_string(i + 1) +
                 " of " + std::to_string(offsets.size()) + " lies at bytes " +
                 std::to_string(offsets[i]) + ".." +
                 std::to_string(offsets[i] + counts[i]));
  }
}

// ---- OpenEXR: the headers, and every part's chunks inside the file --------

// An OpenEXR tile may be this large a side even on a smaller picture.
constexpr std::int64_t kLeastTile = 256;

struct ExrPart {
  std::int64_t x1 = 0, y1 = 0, x2 = -1, y2 = -1;  // data window, inclusive
  int compression = 0;
  bool tiled = false, deep = false;
  std::uint32_t tileWidth = 0, tileHeight = 0;
  int levelMode = 0, roundUp = 0;
  std::int64_t chunkCount = -1;
};

// The number of chunks a part's offset table lists, -1 when unknown.
std::int64_t chunksOf(const ExrPart &p) {
  if (p.chunkCount >= 0)
    return p.chunkCount;
  const std::int64_t w = p.x2 - p.x1 + 1, h = p.y2 - p.y1 + 1;
  if (w <= 0 || h <= 0)
    return -1;
  if (!p.tiled) {
    static const int lines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    if (p.compression < 0 || p.compression > 9)
      return -1;
    return (h + lines[p.compression] - 1) / lines[p.compression];
  }
  if (p.tileWidth == 0 || p.tileHeight == 0 || p.levelMode > 2)
    return -1;
  const auto levels = [&](std::int64_t size) {
    int n = 1;
    for (std::int64_t s = size; s > 1; ++n)
      s = p.roundUp ? (s + 1) / 2 : s / 2;
    return n;
  };
  const auto sizeAt = [&](std::int64_t size, int level) {
    std::int64_t s = size;
    for (int l = 0; l < level; ++l)
      s = std::max<std::int64_t>(1, p.roundUp ? (s + 1) / 2 : s / 2);
    return s;
  };
  const auto tiles = [&](std::int64_t lw, std::int64_t lh) {
    return ((lw + p.tileWidth - 1) / p.tileWidth) *
           ((lh + p.tileHeight - 1) / p.tileHeight);
  };
  std::int64_t count = 0;
  if (p.levelMode == 0) {
    count = tiles(w, h);
  } else if (p.levelMode == 1) {
    const int n = levels(std::max(w, h));
    for (int l = 0; l < n; ++l)
      count += tiles(sizeAt(w, l), sizeAt(h, l));
  } else {
    const int nx = levels(w), ny = levels(h);
    for (int ly = 0; ly < ny; ++ly)
      for (int lx = 0; lx < nx; ++lx)
        count += tiles(sizeAt(w, lx), sizeAt(h, ly));
  }
  return count;
}

// OpenEXR sizes what it allocates for a header by the header's own
// numbers before it reads the bytes they describe: a string attribute
// declaring 2 GB, or a data window 8 million pixels wide (line buffers for
// every block), is allocated in full even in a file of a hundred bytes.
// And it reads each attribute by its type, not by its declared size, so a
// size that disagrees with the type makes it read the rest of the header
// from the wrong place. So every attribute must hold exactly what its type
// reads, within the file, and a window the preview cannot hold, a tile
// larger than the picture or a deep image is refused before a decoder
// opens the file; then each part's chunks must lie inside the file.
void checkExr(const File &file) {
  std::string bytes;
  // Makes bytes [0, end) available; false past the end of the file.
  const auto have = [&](std::int64_t end) {
    if (end < 0 || static_cast<std::uint64_t>(end) > file.size())
      return false;
    if (end <= static_cast<std::int64_t>(bytes.size()))
      return true;
    const size_t old = bytes.size();
    const std::uint64_t want = std::min<std::uint64_t>(
        file.size(), std::max<std::uint64_t>(static_cast<std::uint64_t>(end),
                                             2 * old + 4096));
    bytes += file.read(old, static_cast<size_t>(want - old));
    return end <= static_cast<std::int64_t>(bytes.size());
  };
  const auto refuse = [&](const std::string &why, bool damaged = true) {
    file.fail(why + (damaged ? " (the file is damaged or cut short)" : ""));
  };
  const auto int32At = [&](std::int64_t at) {
    return static_cast<std::int32_t>(
        number(bytes, static_cast<size_t>(at), 4, true));
  };
  const auto byteAt = [&](std::int64_t at) {
    return static_cast<unsigned char>(bytes[static_cast<size_t>(at)]);
  };
  // A name of at most 255 characters, and its terminating zero, at `at`.
  const auto name = [&](std::int64_t &at) {
    std::string text;
    while (have(at + 1) && byteAt(at) != 0 && text.size() < 256)
      text += static_cast<char>(byteAt(at++));
    if (!have(at + 1) || text.size() > 255)
      refuse("an OpenEXR header name runs past its end");
    ++at;
    return text;
  };
  if (!have(8))
    file.cut("its OpenEXR header is incomplete");
  // What OpenEXR reads of each type it knows that has a fixed size.
  static const std::pair<const char *, int> fixed[] = {{"box2i", 16},
                                                       {"box2f", 16},
                                                       {"chromaticities", 32},
                                                       {"compression", 1},
                                                       {"deepImageState", 1},
                                                       {"double", 8},
                                                       {"envmap", 1},
                                                       {"float", 4},
                                                       {"int", 4},
                                                       {"keycode", 28},
                                                       {"lineOrder", 1},
                                                       {"m33f", 36},
                                                       {"m33d", 72},
                                                       {"m44f", 64},
                                                       {"m44d", 128},
                                                       {"rational", 8},
                                                       {"tiledesc", 9},
                                                       {"timecode", 8},
                                                       {"v2i", 8},
                                                       {"v2f", 8},
                                                       {"v2d", 16},
                                                       {"v3i", 12},
                                                       {"v3f", 12},
                                                       {"v3d", 24}};
  const std::uint32_t flags = static_cast<std::uint32_t>(int32At(4));
  const bool multipart = (flags & 0x1000) != 0;
  std::vector<ExrPart> parts;
  std::int64_t at = 8;
  // Each part's header is a list of attributes ended by an empty name; a
  // multi-part file ends its list of headers with an empty header.
  for (int index = 0;; ++index) {
    if (!have(at + 1))
      refuse("the OpenEXR header has no end");
    if (multipart && index > 0 && byteAt(at) == 0)
      break;
    ExrPart part;
    part.tiled = !multipart && (flags & 0x200);
    std::int64_t dataWidth = 0, dataHeight = 0, tileWidth = 0, tileHeight = 0;
    while (have(at + 1) && byteAt(at) != 0) {
      const std::string attribute = name(at);
      const std::string type = name(at);
      if (!have(at + 4))
        refuse("the OpenEXR header has no end");
      const std::int32_t size = int32At(at);
      at += 4;
      const std::int64_t end = at + size;
      if (size < 0 || !have(end))
        refuse("OpenEXR attribute '" + attribute + "' declares " +
               std::to_string(size) + " bytes, more than the file holds");
      const auto bad = [&]() {
        refuse("OpenEXR attribute '" + attribute + "' (" + type +
               ") does not hold what its type reads");
      };
      for (const auto &[known, bytesRead] : fixed)
        if (type == known && size != bytesRead)
          bad();
      if (type == "chlist") {
        // Channels of a name and 16 bytes each, until an empty name.
        std::int64_t c = at;
        while (c < end && byteAt(c) != 0) {
          const std::string channel = name(c);
          // OpenImageIO stops the process on a type it does not know.
          const std::int32_t pixelType = have(c + 4) ? int32At(c) : 0;
          if (pixelType < 0 || pixelType > 2)
            refuse("OpenEXR channel '" + channel + "' has pixel type " +
                   std::to_string(pixelType) + ", which OpenEXR does not know");
          c += 16;
        }
        if (c + 1 != end)
          bad();
      } else if (type == "stringvector") {
        for (std::int64_t s = at; s < end;) {
          const std::int32_t length = s + 4 <= end ? int32At(s) : -1;
          if (length < 0 || s + 4 + length > end)
            bad();
          s += 4 + length;
        }
      } else if (type == "floatvector") {
        if (size % 4 != 0)
          bad();
      } else if (type == "preview") {
        // Width and height, then 4 bytes a pixel: the product is taken
        // only once it is known to fit.
        const std::int64_t pw = size >= 8 ? int32At(at) : -1;
        const std::int64_t ph = size >= 8 ? int32At(at + 4) : -1;
        if (pw < 0 || ph < 0 || (pw > 0 && ph > (size - 8) / 4 / pw) ||
            8 + 4 * pw * ph != size)
          bad();
      } else if (type == "tiledesc") {
        tileWidth = int32At(at);
        tileHeight = int32At(at + 4);
        if (tileWidth < 1 || tileHeight < 1)
          bad();
        if (attribute == "tiles") {
          part.tileWidth = static_cast<std::uint32_t>(tileWidth);
          part.tileHeight = static_cast<std::uint32_t>(tileHeight);
          part.levelMode = byteAt(at + 8) & 0xf;
          part.roundUp = byteAt(at + 8) >> 4;
        }
      } else if (type == "box2i" &&
                 (attribute == "dataWindow" || attribute == "displayWindow")) {
        const std::int64_t w = std::int64_t(int32At(at + 8)) - int32At(at) + 1;
        const std::int64_t h =
            std::int64_t(int32At(at + 12)) - int32At(at + 4) + 1;
        if (w < 1 || h < 1)
          bad();
        if (attribute == "dataWindow") {
          dataWidth = w;
          dataHeight = h;
          part.x1 = int32At(at), part.y1 = int32At(at + 4);
          part.x2 = int32At(at + 8), part.y2 = int32At(at + 12);
        }
        if (w > kMaxSide || h > kMaxSide)
          refuse(std::string("its ") +
                     (attribute == "dataWindow" ? "data" : "display") +
                     " window is " + std::to_string(w) + "x" +
                     std::to_string(h) + "; the most is " +
                     std::to_string(kMaxSide) + " pixels a side",
                 false);
      } else if (type == "int" && attribute == "chunkCount") {
        // One offset of 8 bytes a chunk follows the headers.
        if (int32At(at) < 0 || std::int64_t(int32At(at)) * 8 >
                                   static_cast<std::int64_t>(file.size()))
          bad();
        part.chunkCount = int32At(at);
      } else if (type == "compression" && attribute == "compression") {
        part.compression = byteAt(at);
      } else if (type == "string" && attribute == "type") {
        const std::string v =
            bytes.substr(static_cast<size_t>(at), static_cast<size_t>(size));
        part.tiled = v == "tiledimage" || v == "deeptile";
        part.deep = v.rfind("deep", 0) == 0;
      }
      at = end;
    }
    // OpenEXR allocates whole tiles: one larger than the picture (and than
    // the least tile worth having) holds nothing but that allocation.
    if (tileWidth > std::max<std::int64_t>(dataWidth, kLeastTile) ||
        tileHeight > std::max<std::int64_t>(dataHeight, kLeastTile))
      refuse("its tiles are " + std::to_string(tileWidth) + "x" +
                 std::to_string(tileHeight) + ", larger than its " +
                 std::to_string(dataWidth) + "x" + std::to_string(dataHeight) +
                 " data window",
             false);
    if (!have(at + 1))
      refuse("the OpenEXR header has no end");
    ++at;  // the empty name that ends this header
    parts.push_back(part);
    if (!multipart)
      break;
  }
  if (flags & 0x800)
    file.fail("deep images are not supported");
  for (const ExrPart &p : parts)
    if (p.deep)
      file.fail("deep images are not supported");
  file.headerRead();
  // Each part's offset table, then the chunks, in that order.
  std::vector<std::int64_t> counts;
  std::uint64_t tables = 0;
  for (const ExrPart &p : parts) {
    const std::int64_t n = chunksOf(p);
    if (n < 0)
      return;  // a layout the decoder judges
    if (static_cast<std::uint64_t>(n) > file.size() / 8)
      file.cut("its header promises " + std::to_string(n) + " chunks");
    counts.push_back(n);
    tables += static_cast<std::uint64_t>(n) * 8;
  }
  const std::uint64_t dataStart = at + tables;
  if (!file.holds(at, tables))
    file.cut("its table of chunks at byte " + std::to_string(at) + " needs " +
             std::to_string(tables) + " bytes");
  const std::string offsets = file.read(at, static_cast<size_t>(tables));
  std::uint64_t last = 0;
  size_t lastPart = 0, i = 0;
  for (size_t part = 0; part < counts.size(); ++part)
    for (std::int64_t c = 0; c < counts[part]; ++c, ++i) {
      const std::uint64_t offset = number(offsets, i * 8, 8, true);
      if (offset < dataStart || offset >= file.size())
        file.cut("its chunk " + std::to_string(c + 1) + " of " +
                 std::to_string(counts[part]) + " lies at byte " +
                 std::to_string(offset));
      if (offset > last) {
        last = offset;
        lastPart = part;
      }
    }
  if (i == 0)
    return;
  // The chunk that lies last ends where its own header says.
  const size_t lead = (multipart ? 4 : 0) + (parts[lastPart].tiled ? 16 : 4);
  const std::string chunk = file.read(last, lead + 4);
  if (chunk.size() < lead + 4)
    file.cut("its last chunk at byte " + std::to_string(last) +
             " is incomplete");
  const std::uint64_t length = number(chunk, lead, 4, true);
  if (!file.holds(last + lead + 4, length))
    file.cut("its last chunk at byte " + std::to_string(last) + " declares " +
             std::to_string(length) + " bytes");
}

}  // namespace

std::string checkStructure(const std::string &path, bool checksums) {
  const File file(path);
  const std::string format = formatOf(file.read(0, 8));
  if (format.empty())
    return "";
  const std::string named = namedFormat(path);
  if (!named.empty() && named != format)
    file.fail("it holds " + shownName(format) +
              " image, not what its name says");
  try {
    if (format == "png")
      checkPng(file, checksums);
    else if (format == "jpeg")
      checkJpeg(file);
    else if (format == "tiff")
      checkTiff(file);
    else
      checkExr(file);
  } catch (const InputError &e) {
    if (!file.pastHeader())
      throw;
    return e.what();
  }
  return "";
}

}  // namespace preview
