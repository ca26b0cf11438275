// image_io.cpp - reading, writing and staging image files (OpenImageIO).
#include "image_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "channels.h"
#include "errors.h"
#include "files.h"
#include "structure.h"

namespace preview {
namespace {

// Attributes that describe the footage and go on to the output. The ones
// that describe how one file was stored (its compression, strips, the
// reader's own notes, another format's private fields) do not.
bool keptAttribute(const std::string &name) {
  if (name == "oiio:ColorSpace")
    return true;
  static const char *const dropped[] = {
      "oiio:", "openexr:",    "png:",        "tiff:",
      "jpeg:", "compression", "planarconfig"};
  for (const char *prefix : dropped)
    if (name.rfind(prefix, 0) == 0)
      return false;
  return true;
}

std::string lowerExtension(const std::string &path) {
  const std::string base = baseOf(path);
  const auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

// ---- sequences --------------------------------------------------------------

std::vector<int> findSequence(const Pattern &pattern) {
  const std::string folder = folderOf(pattern.prefix);
  const std::string head = baseOf(pattern.prefix);
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    throw InputError("cannot read folder '" + folder +
                     "': " + std::strerror(errno));
  std::vector<int> frames;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= head.size() + pattern.suffix.size() ||
        name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(),
                     pattern.suffix) != 0)
      continue;
    const std::string digits = name.substr(
        head.size(), name.size() - head.size() - pattern.suffix.size());
    // A frame below zero is written with its sign, as printf writes it.
    const size_t sign = !digits.empty() && digits[0] == '-' ? 1 : 0;
    if (digits.size() <= sign || digits.size() - sign > 9 ||
        !std::all_of(digits.begin() + static_cast<long>(sign), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int frame = std::atoi(digits.c_str());
    // Only the spelling this pattern would produce counts, so that
    // "f.1.png" and "f.0001.png" are never taken as the same frame.
    if (pattern.format(frame) == pattern.prefix + digits + pattern.suffix)
      frames.push_back(frame);
  }
  closedir(dir);
  if (frames.empty())
    throw InputError("no files match the pattern '" + pattern.text + "'");
  std::sort(frames.begin(), frames.end());
  return frames;
}

// ---- reading ---------------------------------------------------------------

namespace {

// The first line of a reader's message: libtiff repeats itself per strip.
std::string firstLine(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

// OpenImageIO decodes a TIFF's strips on its thread pool, and there a
// strip cut short by the end of the file is inflated all the same: a
// crash, not an error. One thread per file costs little, as sequence
// frames are read on threads of their own.
void containDecoders() {
  static const bool once = [] {
    OIIO::attribute("tiff:multithread", 0);
    return true;
  }();
  (void)once;
}

// An image opened for reading, its header checked. The file's structure
// is checked first (see structure.h; `checksums` for the whole file): a
// fault there that the decoder meets only past the header goes to
// `damage` where one is given, else it is thrown at once.
std::unique_ptr<OIIO::ImageInput> openInput(const std::string &path,
                                            bool checksums,
                                            std::string *damage) {
  containDecoders();
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    throw InputError("cannot read '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(info.st_mode))
    throw InputError("cannot read '" + path + "': not a file");
  const std::string found = checkStructure(path, checksums);
  if (!found.empty() && !damage)
    throw InputError(found);
  if (damage)
    *damage = found;
  // Ask for the alpha as stored: OpenImageIO would otherwise premultiply
  // 8-bit data in 8 bits, which rounds. We premultiply in float below.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in && !found.empty())
    throw InputError(found);
  if (!in) {
    std::string why = firstLine(OIIO::geterror());
    throw InputError("cannot read '" + path +
                     "': " + (why.empty() ? "unknown image format" : why));
  }
  const OIIO::ImageSpec &header = in->spec();
  if (header.deep)
    throw InputError("cannot read '" + path +
                     "': deep images are not supported");
  if (header.width <= 0 || header.height <= 0 || header.nchannels <= 0 ||
      header.width > kMaxSide || header.height > kMaxSide)
    throw InputError("cannot read '" + path + "': unsupported image size " +
                     std::to_string(header.width) + "x" +
                     std::to_string(header.height) + " (at most " +
                     std::to_string(kMaxSide) + " pixels a side)");
  return in;
}

// At the plug-in's smallest scale, 0.1, the frame shows the source up to
// nine times its own width (height) beyond its edges; a pixel more on
// each side for the bilinear filter. Data beyond that never shows.
constexpr std::int64_t kReach = 9, kFilterMargin = 1;

// Where a file's windows lie: the frame is the display window (a file
// without one has its data window as its frame); the data window, the
// part of it held (what the zoom can show, empty when none) and the bounds
// that hold the frame and that part are in the frame's coordinates, y
// growing upward.
struct Layout {
  std::int64_t fw, fh, fx, fy;
  std::int64_t dx1, dy1, dx2, dy2;
  std::int64_t hx1, hy1, hx2, hy2;
  std::int64_t bx1, by1, bx2, by2;
  std::string windows;  // both windows as the file counts them, or ""
};

Layout layoutOf(const OIIO::ImageSpec &header, const std::string &path) {
  const int w = header.width, h = header.height;
  const bool windowed = header.full_width > 0 && header.full_height > 0;
  Layout l;
  l.fw = windowed ? header.full_width : w;
  l.fh = windowed ? header.full_height : h;
  l.fx = windowed ? header.full_x : header.x;
  l.fy = windowed ? header.full_y : header.y;
  l.dx1 = std::int64_t(header.x) - l.fx;
  l.dy1 = l.fy + l.fh - (std::int64_t(header.y) + h);
  l.dx2 = l.dx1 + w;
  l.dy2 = l.dy1 + h;
  const auto box = [](std::int64_t bw, std::int64_t bh, std::int64_t x,
                      std::int64_t y) {
    return std::to_string(bw) + "x" + std::to_string(bh) + (x < 0 ? "" : "+") +
           std::to_string(x) + (y < 0 ? "" : "+") + std::to_string(y);
  };
  if (l.dx1 != 0 || l.dy1 != 0 || l.dx2 != l.fw || l.dy2 != l.fh)
    l.windows = "display window " + box(l.fw, l.fh, l.fx, l.fy) +
                ", data window " + box(w, h, header.x, header.y);
  if (l.fw > kMaxSide || l.fh > kMaxSide)
    throw InputError("cannot read '" + path + "': unsupported image size " +
                     std::to_string(l.fw) + "x" + std::to_string(l.fh) +
                     " (at most " + std::to_string(kMaxSide) +
                     " pixels a side; " + l.windows + ")");
  const std::int64_t mx = kReach * l.fw + kFilterMargin;
  const std::int64_t my = kReach * l.fh + kFilterMargin;
  l.hx1 = std::max(l.dx1, -mx);
  l.hy1 = std::max(l.dy1, -my);
  l.hx2 = std::min(l.dx2, l.fw + mx);
  l.hy2 = std::min(l.dy2, l.fh + my);
  if (l.hx1 >= l.hx2 || l.hy1 >= l.hy2)
    l.hx1 = l.hy1 = l.hx2 = l.hy2 = 0;
  l.bx1 = std::min<std::int64_t>(0, l.hx1);
  l.by1 = std::min<std::int64_t>(0, l.hy1);
  l.bx2 = std::max(l.fw, l.hx2);
  l.by2 = std::max(l.fh, l.hy2);
  if (l.bx2 - l.bx1 > kMaxSide || l.by2 - l.by1 > kMaxSide)
    throw InputError("cannot read '" + path + "': its " + l.windows + " need " +
                     std::to_string(l.bx2 - l.bx1) + "x" +
                     std::to_string(l.by2 - l.by1) + " pixels (at most " +
                     std::to_string(kMaxSide) + " a side)");
  return l;
}

// Every code value of an integer type as float, converted by OpenImageIO
// itself, so that a table look-up gives what reading as float would.
template <typename T>
const std::vector<float> &codeValues() {
  static const std::vector<float> table = [] {
    std::vector<T> codes(size_t{std::numeric_limits<T>::max()} + 1);
    for (size_t i = 0; i < codes.size(); ++i)
      codes[i] = static_cast<T>(i);
    std::vector<float> values(codes.size());
    OIIO::convert_pixel_values(OIIO::BaseTypeFromC<T>::value, codes.data(),
                               OIIO::TypeDesc::FLOAT, values.data(),
                               static_cast<int>(codes.size()));
    return values;
  }();
  return table;
}

// Channel values as a file holds them (ReadBuffers::Values): the codes of
// an 8 or 16-bit file, else float. Codes become float by a table look-up
// where they are used: OpenImageIO's own conversion to float takes a third
// of the time of decoding a PNG frame, and a float copy of the file is four
// times its codes' size.
using Channels = ReadBuffers::Values;

// Reads channels [begin, end) of the file's rows [first, last) (counted
// from the top of its data window; for a tiled file on its tiles' rows or
// the window's end), all of them in one read where that is the whole
// window. A decoder that meets missing or damaged data may still
// answer success and only leave a message (JPEG and TIFF do), so the
// message counts as the failure.
void readChannels(OIIO::ImageInput &in, const std::string &path, int begin,
                  int end, int first, int last, Channels &values) {
  const OIIO::ImageSpec &header = in.spec();
  const size_t count = static_cast<size_t>(header.width) * (last - first) *
                       static_cast<size_t>(end - begin);
  const bool oneType = header.channelformats.empty();
  const bool whole = first == 0 && last == header.height;
  // OpenImageIO reads no scanlines of a tiled file (it divides by zero).
  const auto read = [&](OIIO::TypeDesc type, void *data) {
    if (whole)
      return in.read_image(0, 0, begin, end, type, data);
    if (header.tile_width > 0)
      return in.read_tiles(0, 0, header.x, header.x + header.width,
                           header.y + first, header.y + last, header.z,
                           header.z + std::max(1, header.depth), begin, end,
                           type, data);
    return in.read_scanlines(0, 0, header.y + first, header.y + last, header.z,
                             begin, end, type, data);
  };
  bool ok = false;
  if (oneType && header.format == OIIO::TypeDesc::UINT8) {
    values.kind = Channels::bytes8;
    values.bytes.resize(count);
    // Asked for as stored (UNKNOWN), which is read straight into our
    // array; naming the type makes OpenImageIO read a fresh copy of the
    // whole image first.
    ok = read(OIIO::TypeDesc::UNKNOWN, values.bytes.data());
  } else if (oneType && header.format == OIIO::TypeDesc::UINT16) {
    values.kind = Channels::words16;
    values.words.resize(count);
    ok = read(OIIO::TypeDesc::UNKNOWN, values.words.data());
  } else {
    values.kind = Channels::floats32;
    values.floats.resize(count);
    ok = read(OIIO::TypeDesc::FLOAT, values.floats.data());
  }
  const std::string why = firstLine(in.geterror());
  if (!ok || !why.empty())
    throw InputError("cannot read '" + path +
                     "': " + (why.empty() ? "damaged image" : why) +
                     " (the file is damaged or cut short)");
}

// Calls `use` with the values read, as a pointer to their type, and the
// table that turns them into float (none for float).
template <typename Use>
void withValues(const Channels &values, Use use) {
  if (values.kind == Channels::bytes8)
    use(values.bytes.data(), codeValues<std::uint8_t>().data());
  else if (values.kind == Channels::words16)
    use(values.words.data(), codeValues<std::uint16_t>().data());
  else
    use(values.floats.data(), static_cast<const float *>(nullptr));
}

// Makes the pixels outside the data window transparent.
void clearOutsideData(Image &image) {
  const Rect inside = {image.data.x1 - image.x1, image.data.y1 - image.y1,
                       image.data.x2 - image.x1, image.data.y2 - image.y1};
  const size_t row = static_cast<size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    float *p = image.at(0, y);
    if (y < inside.y1 || y >= inside.y2 || inside.x1 >= inside.x2) {
      std::fill_n(p, row, 0.0f);
      continue;
    }
    std::fill_n(p, static_cast<size_t>(inside.x1) * 4, 0.0f);
    std::fill(p + static_cast<size_t>(inside.x2) * 4, p + row, 0.0f);
  }
}

}  // namespace

ImageHeader readHeader(const std::string &path) {
  std::string damage;
  const auto in = openInput(path, false, &damage);
  const Layout l = layoutOf(in->spec(), path);
  ImageHeader result{static_cast<int>(l.fw),
                     static_cast<int>(l.fh),
                     static_cast<int>(l.bx2 - l.bx1),
                     static_cast<int>(l.by2 - l.by1),
                     in->spec().nchannels,
                     l.windows,
                     damage};
  for (int c : extraChannelsOf(in->spec()))
    result.extraNames.push_back(in->spec().channel_name(c));
  return result;
}

Image readImage(const std::string &path, const ImageHeader *expected,
                bool extraChannels) {
  Image image;
  ReadBuffers buffers;
  readImage(path, expected, image, buffers, extraChannels);
  return image;
}

void readImage(const std::string &path, const ImageHeader *expected,
               Image &image, ReadBuffers &buffers, bool extraChannels) {
  const auto in = openInput(path, true, nullptr);
  const OIIO::ImageSpec &header = in->spec();
  const int w = header.width, channels = header.nchannels;
  const Layout l = layoutOf(header, path);
  if (expected && (l.fw != expected->width || l.fh != expected->height))
    throw InputError("'" + path + "' is " + std::to_string(l.fw) + "x" +
                     std::to_string(l.fh) + "; the sequence's first frame is " +
                     std::to_string(expected->width) + "x" +
                     std::to_string(expected->height));
  // The picture's channels, never more than four; the others only when
  // asked for, so that a file with many channels otherwise costs no more
  // memory than a picture.
  const bool grey = channels < 3;
  const int colours = grey ? 1 : 3;
  const int alpha = header.alpha_channel < channels ? header.alpha_channel : -1;
  const bool alphaApart = alpha >= 4;
  const int stride =
      alpha >= 0 && !alphaApart ? std::max(colours, alpha + 1) : colours;
  const bool straight =
      alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  // The pixels of a frame read before are reused: fresh memory costs a
  // page fault per 4 KiB. Only what lies outside the held window is
  // cleared; the rest is written below.
  image.width = static_cast<int>(l.bx2 - l.bx1);
  image.height = static_cast<int>(l.by2 - l.by1);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
  image.x1 = static_cast<int>(l.bx1);
  image.y1 = static_cast<int>(l.by1);
  image.frameWidth = static_cast<int>(l.fw);
  image.frameHeight = static_cast<int>(l.fh);
  image.data = {static_cast<int>(l.hx1), static_cast<int>(l.hy1),
                static_cast<int>(l.hx2), static_cast<int>(l.hy2)};
  clearOutsideData(image);
  // The file's rows and columns that are held, counted from the top left
  // of its data window. Rows are read in bands no larger than the image
  // where the data window is much wider than what is held.
  const int firstRow = static_cast<int>(l.dy2 - l.hy2);
  const int lastRow = static_cast<int>(l.dy2 - l.hy1);
  const int firstColumn = static_cast<int>(l.hx1 - l.dx1);
  const int columns = image.data.width();
  // A tiled file is read by whole rows of tiles.
  const int tileRows =
      header.tile_width > 0 ? std::max(1, header.tile_height) : 1;
  int band = static_cast<int>(std::clamp<std::int64_t>(
      std::int64_t(image.width) * image.height / w, 1, header.height));
  band = (band + tileRows - 1) / tileRows * tileRows;
  for (int top = firstRow - firstRow % tileRows; columns > 0 && top < lastRow;
       top += band) {
    const int bottom = std::min(header.height, top + band);
    const Channels &file = buffers.colours;
    const Channels &alphas = buffers.alpha;
    readChannels(*in, path, 0, stride, top, bottom, buffers.colours);
    if (alphaApart)
      readChannels(*in, path, alpha, alpha + 1, top, bottom, buffers.alpha);
    withValues(file, [&](const auto *values, const float *table) {
      using Value =
          std::remove_const_t<std::remove_pointer_t<decltype(values)>>;
      const auto real = [table](Value v) -> float {
        if constexpr (std::is_same_v<Value, float>) {
          (void)table;  // float needs no table
          return v;
        } else {
          return table[v];
        }
      };
      // An alpha channel read apart has the colours' type: the type read
      // depends on the file's header alone.
      const Value *separate = nullptr;
      if (alphaApart)
        withValues(alphas, [&](const auto *apart, const float *) {
          if constexpr (std::is_same_v<decltype(apart), const Value *>)
            separate = apart;
        });
      for (int row = std::max(top, firstRow); row < std::min(bottom, lastRow);
           ++row) {
        // File row 0 is the top of the data window; our rows count upward.
        const size_t start = static_cast<size_t>(row - top) * w +
                             static_cast<size_t>(firstColumn);
        const Value *src = values + start * stride;
        const Value *apart = separate ? separate + start : nullptr;
        float *dst = image.at(image.data.x1 - image.x1,
                              static_cast<int>(l.dy2) - 1 - row - image.y1);
        for (int x = 0; x < columns; ++x, src += stride, dst += 4) {
          const float a = apart                       ? real(apart[x])
                          : alpha >= 0 && !alphaApart ? real(src[alpha])
                                                      : 1.0f;
          const float scale = straight ? a : 1.0f;
          const float r = real(src[0]);
          dst[0] = r * scale;
          dst[1] = (grey ? r : real(src[1])) * scale;
          dst[2] = (grey ? r : real(src[2])) * scale;
          dst[3] = a;
        }
      }
    });
  }
  auto kept = std::make_shared<FileInfo>();
  kept->frameX = static_cast<int>(l.fx);
  kept->frameY = static_cast<int>(l.fy);
  kept->colours = colours;
  kept->alpha = alpha >= 0;
  // The picture's own type, where the other channels may hold another.
  kept->type =
      header.channelformats.empty() ? header.format : header.channelformats[0];
  kept->formatName = in->format_name();
  kept->compression = header.get_string_attribute("compression");
  for (const OIIO::ParamValue &p : header.extra_attribs)
    if (keptAttribute(p.name().string()))
      kept->attributes.push_back(p);
  if (extraChannels)
    readExtraChannels(*in, path, firstRow, lastRow, firstColumn, image, *kept);
  else
    image.extra.clear();
  image.info = std::move(kept);
}

const Image &framed(const Image &image, Image &scratch) {
  if (image.bounds() == image.frame())
    return image;
  if (scratch.width != image.frameWidth || scratch.height != image.frameHeight)
    scratch = Image(image.frameWidth, image.frameHeight);
  scratch.info = image.info;
  for (int y = 0; y < scratch.height; ++y) {
    float *row = scratch.at(0, y);
    std::fill(row, row + static_cast<size_t>(scratch.width) * 4, 0.0f);
    const int sy = y - image.y1;
    if (sy < 0 || sy >= image.height)
      continue;
    const int from = std::max(0, image.x1);
    const int to = std::min(scratch.width, image.x1 + image.width);
    if (from < to)
      std::copy_n(image.at(from - image.x1, sy),
                  static_cast<size_t>(to - from) * 4, row + from * 4);
  }
  return scratch;
}

bool isLinear(const FileInfo *info) {
  if (!info)
    return false;
  std::string space;
  for (const OIIO::ParamValue &p : info->attributes)
    if (p.name() == "oiio:ColorSpace" && p.type() == OIIO::TypeDesc::STRING)
      space = p.get_string();
  for (char &c : space)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return space.rfind("lin", 0) == 0 || space == "scene_linear";
}

void encodeForDisplay(Image &image) {
  for (size_t i = 0; i < image.pixels.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) {
      const float v = std::clamp(image.pixels[i + c], 0.0f, 1.0f);
      image.pixels[i + c] = v <= 0.0031308f
                                ? 12.92f * v
                                : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    }
}

// ---- writing ---------------------------------------------------------------

FileFormat outputFormat(const std::string &path, int depth,
                        const FileInfo *input) {
  const FormatRow *row = formatWithExtension(lowerExtension(path));
  if (!row)
    throw UsageError("cannot write '" + path + "': output formats are " +
                     extensionList(false));
  Samples samples = Samples::none;
  if (input) {
    const OIIO::TypeDesc t = input->type;
    samples = t == OIIO::TypeDesc::HALF ? Samples::half
              : t.is_floating_point()   ? Samples::float32
              : t.size() <= 1           ? Samples::int8
              : t == OIIO::TypeDesc::UINT16 || t == OIIO::TypeDesc::INT16
                  ? Samples::int16
                  : Samples::int32;
  }
  FileFormat format;
  format.kind = row->format;
  if (input) {
    format.alpha = input->alpha;
    format.grey = input->colours == 1;
  }
  format.depth = depth ? depth : row->keeps[static_cast<size_t>(samples)];
  if (std::find(row->depths.begin(), row->depths.end(), format.depth) ==
      row->depths.end())
    throw UsageError(row->refusal ? row->refusal
                                  : std::string(row->name) + " holds " +
                                        depthList(*row) + " bits");
  return format;
}

namespace {

// A value as the file stores it: float as it is, integers rounded to the
// nearest code value and clamped, NaN as 0. Done here rather than by
// OpenImageIO, whose threaded conversion costs more than it saves on
// frames of this size.
template <typename T>
T stored(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
    const float unit = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return static_cast<T>(unit * top + 0.5f);
  }
}

// `count` pixels of a row as the file stores them: straight alpha for
// `kStraight` (colour divided by alpha, none where alpha is 0),
// premultiplied otherwise. The layout is fixed at compile time, so that
// the loop has no branch on it.
template <typename T, int kColours, bool kAlpha, bool kStraight>
void storeRow(const float *src, T *dst, int count) {
  constexpr int channels = kColours + (kAlpha ? 1 : 0);
  for (int x = 0; x < count; ++x, src += 4, dst += channels) {
    const float a = src[3];
    if constexpr (kStraight) {
      const float inverse = a > 0.0f ? 1.0f / a : 1.0f;
      for (int c = 0; c < kColours; ++c)
        dst[c] = stored<T>(a <= 0.0f ? 0.0f : src[c] * inverse);
    } else {
      for (int c = 0; c < kColours; ++c)
        dst[c] = stored<T>(src[c]);
    }
    if constexpr (kAlpha)
      dst[kColours] = stored<T>(a);
  }
}

template <typename T>
using RowStore = void (*)(const float *, T *, int);

template <typename T, int kColours>
RowStore<T> rowStore(bool alpha, bool straight) {
  if (!alpha)
    return storeRow<T, kColours, false, false>;
  return straight ? storeRow<T, kColours, true, true>
                  : storeRow<T, kColours, true, false>;
}

// The region's values in file order (top row first), as the file stores
// them; transparent (all zero) outside the image's bounds. One pass from
// the frame to the file's type, into a buffer kept from frame to frame.
template <typename T>
const T *fileValues(const Image &image, const Rect &region, int colours,
                    bool alpha, bool straight, std::vector<T> &values) {
  const int w = region.width(), h = region.height();
  const int channels = colours + (alpha ? 1 : 0);
  values.resize(static_cast<size_t>(w) * h * channels);
  const RowStore<T> store = colours == 1 ? rowStore<T, 1>(alpha, straight)
                                         : rowStore<T, 3>(alpha, straight);
  // The columns of the region inside the image's bounds, in the image's
  // coordinates.
  const int left = region.x1 - image.x1;
  const int from = std::clamp(0, left, left + w);
  const int to = std::clamp(image.width, left, left + w);
  for (int row = 0; row < h; ++row) {
    // File row 0 is the top of the region.
    const int y = region.y2 - 1 - row - image.y1;
    T *dst = values.data() + static_cast<size_t>(row) * w * channels;
    if (y < 0 || y >= image.height || from >= to) {
      std::fill_n(dst, static_cast<size_t>(w) * channels, T(0));
      continue;
    }
    std::fill_n(dst, static_cast<size_t>(from - left) * channels, T(0));
    store(image.at(from, y), dst + static_cast<size_t>(from - left) * channels,
          to - from);
    std::fill_n(dst + static_cast<size_t>(to - left) * channels,
                static_cast<size_t>(left + w - to) * channels, T(0));
  }
  return values.data();
}

}  // namespace

namespace {

std::uint32_t bigEndian(const unsigned char *bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Whether an ICC profile is whole and of the frame's colour model (grey
// for grey frames, RGB for colour), as PNG needs it: libpng refuses the
// whole file for any other. Its stated length, signature, classes and tag
// table are checked as libpng checks them.
bool ofOwnModel(const OIIO::ParamValue &p, const FileFormat &format) {
  const size_t size = p.type().size();
  const auto *icc = static_cast<const unsigned char *>(p.data());
  if (p.type().basetype != OIIO::TypeDesc::UINT8 || size < 132 ||
      bigEndian(icc) != size || std::memcmp(icc + 36, "acsp", 4) != 0 ||
      bigEndian(icc + 64) >= 0xffff)
    return false;
  const auto is = [&](size_t at, const char *text) {
    return std::memcmp(icc + at, text, 4) == 0;
  };
  if (is(12, "abst") || is(12, "link") || is(12, "nmcl") ||
      !(is(20, "XYZ ") || is(20, "Lab ")) ||
      !is(16, format.grey ? "GRAY" : "RGB "))
    return false;
  const std::uint32_t tags = bigEndian(icc + 128);
  if (tags > (size - 132) / 12)
    return false;
  for (std::uint32_t t = 0; t < tags; ++t) {
    const unsigned char *tag = icc + 132 + 12 * size_t{t};
    const std::uint64_t offset = bigEndian(tag + 4),
                        length = bigEndian(tag + 8);
    if (offset + length > size)
      return false;
  }
  return true;
}

bool holds(const FormatRow &row, const OIIO::ParamValue &p,
           const FileFormat &format) {
  const std::string name = p.name().string();
  for (const char *prefix : row.notHeld)
    if (prefix && name.rfind(prefix, 0) == 0)
      return false;
  if (name != "ICCProfile")
    return true;
  switch (row.icc) {
    case IccProfile::dropped:
      return false;
    case IccProfile::ownModel:
      return ofOwnModel(p, format);
    case IccProfile::kept:
      break;
  }
  return true;
}

// Opens the file just written as a reader would and checks that it is the
// picture meant: its header, and its last rows where the format reads them
// without decoding the rest (a TIFF strip, an OpenEXR chunk). A writer
// can answer success for a file nothing can open; such a file must not
// land. Empty when it reads back, else the reason.
std::string readBack(const std::string &file, const FormatRow &row,
                     const OIIO::ImageSpec &written) {
  auto in = OIIO::ImageInput::create(row.writer);
  if (!in)
    return firstLine(OIIO::geterror());
  OIIO::ImageSpec opened;
  if (!in->open(file, opened)) {
    const std::string why = firstLine(in->geterror());
    OIIO::geterror();  // the library keeps a copy per thread
    return why.empty() ? "it does not open" : why;
  }
  const OIIO::ImageSpec &got = in->spec();
  const auto size = [](const OIIO::ImageSpec &s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "+" +
           std::to_string(s.x) + "+" + std::to_string(s.y) + ", " +
           std::to_string(s.nchannels) + " channels of " + s.format.c_str();
  };
  // Channels of several types are compared by name and type: a reader
  // names one type for them all, and may list them in another order.
  const auto named = [](const OIIO::ImageSpec &s) {
    std::vector<std::string> list;
    for (int c = 0; c < s.nchannels; ++c)
      list.push_back(std::string(s.channel_name(c)) + " " +
                     s.channelformat(c).c_str());
    std::sort(list.begin(), list.end());
    return list;
  };
  const bool types = written.channelformats.empty()
                         ? got.format == written.format
                         : named(got) == named(written);
  if (got.width != written.width || got.height != written.height ||
      got.x != written.x || got.y != written.y ||
      got.nchannels != written.nchannels || !types)
    return "it reads as " + size(got) + ", not " + size(written);
  if (row.windows &&
      (got.full_x != written.full_x || got.full_y != written.full_y ||
       got.full_width != written.full_width ||
       got.full_height != written.full_height))
    return "its display window is not the one written";
  if (row.readBack != ReadBack::header) {
    // A TIFF reader decodes every strip before a row it is asked for alone
    // (19 ms for an HD frame, 92 ms in float), but the last strip whole in
    // 1 to 2 ms; an OpenEXR row costs its chunk alone.
    const int strip =
        std::clamp(row.readBack == ReadBack::lastStrip
                       ? got.get_int_attribute("tiff:RowsPerStrip", got.height)
                       : 1,
                   1, got.height);
    const int first = (got.height - 1) / strip * strip;
    std::vector<float> last(static_cast<size_t>(got.width) * got.nchannels *
                            static_cast<size_t>(got.height - first));
    if (!in->read_scanlines(0, 0, got.y + first, got.y + got.height, 0, 0,
                            got.nchannels, OIIO::TypeDesc::FLOAT,
                            last.data())) {
      const std::string why = firstLine(in->geterror());
      return why.empty() ? "its last rows do not read" : why;
    }
  }
  return "";
}

// Where OpenImageIO writes a file: straight to the landing file's
// descriptor, keeping the first failure. OpenImageIO's PNG writer neither
// checks its writes nor fails its close, so a full disk would otherwise
// pass unseen.
class FileSink final : public OIIO::Filesystem::IOProxy {
 public:
  explicit FileSink(LandingFile &file)
      : IOProxy(file.temporary(), Write), file_(file) {}
  const char *proxytype() const override { return "tovrel-landing"; }
  bool failed() const { return failed_; }

  size_t write(const void *data, size_t size) override {
    const size_t n = pwrite(data, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pwrite(const void *data, size_t size, int64_t offset) override {
    if (failed_)
      return 0;
    if (!writeAll(file_.descriptor(), data, size, offset)) {
      failed_ = true;
      file_.fail(errno);
      return 0;
    }
    end_ = std::max(end_, offset + static_cast<int64_t>(size));
    return size;
  }
  size_t read(void *data, size_t size) override {
    const size_t n = pread(data, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pread(void *data, size_t size, int64_t offset) override {
    const ssize_t n = ::pread(file_.descriptor(), data, size, offset);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t size() const override { return static_cast<size_t>(end_); }

 private:
  LandingFile &file_;
  bool failed_ = false;
  int64_t end_ = 0;
};

}  // namespace

namespace {

// What writing a picture into a landing file's temporary gave.
struct Written {
  bool ok = false;
  bool sinkFailed = false;  // a write of our own failed
  std::string why;          // the library's message
  bool stopped = false;     // ended at a stop request
};

// Writes the picture into `landing`'s temporary; with `stopRequested` it
// is written in bands, and a request between them ends the writing
// (`stopped` then says so).
Written writeInto(LandingFile &landing, const std::string &path,
                  const Image &image, const FileFormat &format,
                  WriteBuffers *buffers, bool (*stopRequested)()) {
  const FormatRow &row = formatRow(format.kind);
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;
  if (format.depth == 16)
    type = row.halfFloat ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT16;
  else if (format.depth == 32)
    type = OIIO::TypeDesc::FLOAT;
  // A format with windows stores the data window in its place in the
  // display window (the frame where none of the data was held: there is
  // no empty data window); the others store the frame.
  const bool windows = row.windows;
  const bool held = image.data.width() > 0 && image.data.height() > 0;
  const Rect region = windows && held ? image.data : image.frame();
  const int w = region.width(), h = region.height();
  const int colours = format.grey ? 1 : 3;
  const int channels = colours + (format.alpha ? 1 : 0);
  OIIO::ImageSpec header(w, h, channels, type);
  if (format.grey)
    header.channelnames = format.alpha ? std::vector<std::string>{"Y", "A"}
                                       : std::vector<std::string>{"Y"};
  header.alpha_channel = format.alpha ? colours : -1;
  const FileInfo *info = image.info.get();
  if (info)
    for (const OIIO::ParamValue &p : info->attributes)
      if (holds(row, p, format))
        header.attribute(p.name(), p.type(), p.data());
  const int frameX = info ? info->frameX : 0, frameY = info ? info->frameY : 0;
  if (windows) {
    header.x = frameX + region.x1;
    header.y = frameY + image.frameHeight - region.y2;
    header.full_x = frameX;
    header.full_y = frameY;
    header.full_width = image.frameWidth;
    header.full_height = image.frameHeight;
  }
  const bool straight = row.straightAlpha && format.alpha;
  if (straight)
    header.attribute("oiio:UnassociatedAlpha", 1);  // we divide it out
  const auto &hints =
      format.smallest && row.smallest[0].name ? row.smallest : row.compression;
  for (const WriterHint &hint : hints)
    if (hint.text)
      header.attribute(hint.name, hint.text);
    else if (hint.name)
      header.attribute(hint.name, hint.number);
  if (row.ownCompression && info && info->formatName == row.writer &&
      !info->compression.empty())
    header.attribute("compression", info->compression);
  WriteBuffers own;
  WriteBuffers &scratch = buffers ? *buffers : own;
  // With the channels beyond colour and alpha, every channel in its own
  // type.
  const bool extra = writesExtraChannels(row, image);
  if (extra)
    addExtraChannels(header, image);
  // The file's values of a part of the region: all of it, or a band.
  const auto valuesOf = [&](const Rect &part) {
    return extra ? extraValues(header, image, part,
                               fileValues(image, part, colours, format.alpha,
                                          straight, scratch.floats),
                               channels, scratch.bytes)
           : type == OIIO::TypeDesc::UINT8
               ? static_cast<const void *>(fileValues(image, part, colours,
                                                      format.alpha, straight,
                                                      scratch.bytes))
           : type == OIIO::TypeDesc::UINT16
               ? static_cast<const void *>(fileValues(image, part, colours,
                                                      format.alpha, straight,
                                                      scratch.words))
               : static_cast<const void *>(fileValues(image, part, colours,
                                                      format.alpha, straight,
                                                      scratch.floats));
  };
  // The writer is chosen by the format, not by the (temporary) file name.
  auto out = OIIO::ImageOutput::create(row.writer);
  if (!out)
    throw OutputError("cannot write '" + path + "': " + OIIO::geterror());
  FileSink sink(landing);
  bool ok = out->set_ioproxy(&sink) && out->open(landing.temporary(), header);
  const OIIO::TypeDesc given = extra ? OIIO::TypeDesc::UNKNOWN
                               : type == OIIO::TypeDesc::HALF
                                   ? OIIO::TypeDesc::FLOAT
                                   : type;
  bool stopped = false;
  if (ok && !stopRequested) {
    ok = out->write_image(given, valuesOf(region));
  } else if (ok) {
    // Converted and written in bands of about 4 MB: a large contact sheet
    // takes seconds, and a stop request is served between bands.
    const size_t rowBytes =
        static_cast<size_t>(w) *
        (extra ? header.pixel_bytes(true) : channels * given.size());
    const int band = static_cast<int>(
        std::clamp<size_t>((size_t{4} << 20) / std::max<size_t>(rowBytes, 1), 1,
                           static_cast<size_t>(std::max(h, 1))));
    for (int y = 0; ok && y < h; y += band) {
      if (stopRequested()) {
        stopped = true;
        break;
      }
      // File rows [y, end) from the top of the region.
      const int end = std::min(h, y + band);
      const Rect part{region.x1, region.y2 - end, region.x2, region.y2 - y};
      ok = out->write_scanlines(header.y + y, header.y + end, 0, given,
                                valuesOf(part));
    }
  }
  ok = out->close() && ok;
  Written written{ok, sink.failed(), out->geterror(), stopped};
  if (stopped)
    return written;
  // A failed write of our own says more than the library's message.
  if (!ok && !sink.failed())
    landing.fail(EIO);
  if (ok && !sink.failed()) {
    std::string unread = readBack(landing.temporary(), row, header);
    // The reader may name the file: by the name the user knows.
    const std::string &temporary = landing.temporary();
    for (auto at = unread.find(temporary); at != std::string::npos;
         at = unread.find(temporary, at + path.size()))
      unread.replace(at, temporary.size(), path);
    if (!unread.empty())
      throw OutputError("cannot write '" + path +
                        "': the file written does not read back (" + unread +
                        ")");
  }
  return written;
}

// Lands the file; a failure is named by our own write's error, else the
// library's message.
void landWritten(LandingFile &landing, const std::string &path,
                 const Written &written) {
  try {
    landing.land();
  } catch (const OutputError &) {
    if (written.sinkFailed || written.why.empty())
      throw;
    throw OutputError("cannot write '" + path + "': " + firstLine(written.why));
  }
}

}  // namespace

void writeImage(const std::string &path, const Image &image,
                const FileFormat &format, WriteBuffers *buffers) {
  LandingFile landing(path);
  landWritten(landing, path,
              writeInto(landing, path, image, format, buffers, nullptr));
}

std::unique_ptr<LandingFile> writeImageToLand(const std::string &path,
                                              const Image &image,
                                              const FileFormat &format,
                                              bool (*stopRequested)()) {
  auto landing = std::make_unique<LandingFile>(path);
  const Written written =
      writeInto(*landing, path, image, format, nullptr, stopRequested);
  if (written.stopped)
    return nullptr;  // the temporary goes with `landing`
  if (!written.ok) {
    landWritten(*landing, path, written);  // throws the failure
    throw OutputError("cannot write '" + path + "'");
  }
  return landing;
}

}  // namespace preview
