// image_io.cpp - reading, writing and staging image files (OpenImageIO).
#include "image_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "options.h"

namespace preview {
namespace {

// zlib level for PNG frames. Measured on the HD chart: level 6 (zlib's
// default) takes 1.8 times as long as level 1 for a file 6 % smaller.
constexpr int kPngCompression = 1;

// The longest side of a picture or of its windows, in pixels.
constexpr std::int64_t kMaxSide = 65536;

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

std::string folderOf(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lowerExtension(const std::string &path) {
  const std::string base = baseOf(path);
  const auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Creates `folder` and its missing parents; records the ones it made.
void makeFolders(const std::string &folder, std::vector<std::string> &made) {
  struct stat info;
  if (folder.empty() || stat(folder.c_str(), &info) == 0) {
    if (!folder.empty() && !S_ISDIR(info.st_mode))
      throw OutputError("'" + folder + "' is not a folder");
    return;
  }
  makeFolders(folderOf(folder), made);
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    throw OutputError("cannot create folder '" + folder +
                      "': " + std::strerror(errno));
  made.push_back(folder);
}

}  // namespace

// ---- patterns --------------------------------------------------------------

std::string Pattern::format(int frame) const {
  if (!hasField)
    return prefix;
  std::string digits = std::to_string(frame);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return prefix + digits + suffix;
}

Pattern parsePattern(const std::string &text) {
  Pattern pattern;
  // The field is looked for in the file name only: a '#' or '%' in a folder
  // name is part of that name.
  const auto slash = text.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string folder = text.substr(0, nameStart);
  const std::string name = text.substr(nameStart);
  size_t begin = std::string::npos, end = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    size_t fieldEnd = i;
    int width = 0;
    if (name[i] == '#') {
      while (fieldEnd < name.size() && name[fieldEnd] == '#')
        ++fieldEnd;
      width = static_cast<int>(fieldEnd - i);
    } else if (name[i] == '%') {
      size_t j = i + 1;
      if (j < name.size() && name[j] == '%') {
        // "%%" is a literal percent sign, as in printf.
        i = j;
        continue;
      }
      while (j < name.size() &&
             std::isdigit(static_cast<unsigned char>(name[j])))
        ++j;
      if (j >= name.size() || name[j] != 'd' || j - i > 4)
        throw UsageError("bad pattern '" + text +
                         "': a %-field must be %d or %0Nd");
      width = j > i + 1 ? std::atoi(name.substr(i + 1, j - i - 1).c_str()) : 0;
      fieldEnd = j + 1;
    } else {
      continue;
    }
    if (begin != std::string::npos)
      throw UsageError("bad pattern '" + text +
                       "': more than one frame-number field");
    begin = i;
    end = fieldEnd;
    pattern.width = width;
    i = fieldEnd - 1;
  }
  auto unescape = [](std::string s) {
    for (size_t p = s.find("%%"); p != std::string::npos; p = s.find("%%", p))
      s.erase(p++, 1);
    return s;
  };
  if (begin == std::string::npos) {
    pattern.prefix = text;
    return pattern;
  }
  pattern.hasField = true;
  pattern.prefix = folder + unescape(name.substr(0, begin));
  pattern.suffix = unescape(name.substr(end));
  if (pattern.suffix.find('/') != std::string::npos)
    throw UsageError("bad pattern '" + text + "'");
  return pattern;
}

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
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(),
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
    throw InputError(
        "no files match the pattern '" + pattern.prefix +
        std::string(static_cast<size_t>(std::max(1, pattern.width)), '#') +
        pattern.suffix + "'");
  std::sort(frames.begin(), frames.end());
  return frames;
}

// ---- reading ---------------------------------------------------------------

Image readImage(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    throw InputError("cannot read '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(info.st_mode))
    throw InputError("cannot read '" + path + "': not a file");
  // Ask for the alpha as stored: OpenImageIO would otherwise premultiply
  // 8-bit data in 8 bits, which rounds. We premultiply in float below.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    std::string why = OIIO::geterror();
    throw InputError("cannot read '" + path +
                     "': " + (why.empty() ? "unknown image format" : why));
  }
  const OIIO::ImageSpec &header = in->spec();
  const int w = header.width, h = header.height, channels = header.nchannels;
  if (w <= 0 || h <= 0 || channels <= 0 || w > kMaxSide || h > kMaxSide)
    throw InputError("cannot read '" + path + "': unsupported image size");
  // The frame is the display window; a file without one has its data
  // window as its frame.
  const bool windowed = header.full_width > 0 && header.full_height > 0;
  const std::int64_t fw = windowed ? header.full_width : w;
  const std::int64_t fh = windowed ? header.full_height : h;
  const std::int64_t fx = windowed ? header.full_x : header.x;
  const std::int64_t fy = windowed ? header.full_y : header.y;
  // The data window in the frame's coordinates, y growing upward.
  const std::int64_t dx1 = header.x - fx;
  const std::int64_t dy1 = fy + fh - (std::int64_t(header.y) + h);
  const std::int64_t dx2 = dx1 + w, dy2 = dy1 + h;
  const std::int64_t bx1 = std::min<std::int64_t>(0, dx1);
  const std::int64_t by1 = std::min<std::int64_t>(0, dy1);
  const std::int64_t bx2 = std::max(fw, dx2), by2 = std::max(fh, dy2);
  if (fw > kMaxSide || fh > kMaxSide || bx2 - bx1 > kMaxSide ||
      by2 - by1 > kMaxSide || std::abs(dx1) > kMaxSide ||
      std::abs(dy1) > kMaxSide)
    throw InputError("cannot read '" + path +
                     "': unsupported display or data window");
  std::vector<float> file(static_cast<size_t>(w) * h * channels);
  if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, file.data())) {
    std::string why = in->geterror();
    throw InputError("cannot read '" + path +
                     "': " + (why.empty() ? "damaged image" : why));
  }
  const int alpha = header.alpha_channel;
  const bool straight =
      alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  Image image(static_cast<int>(bx2 - bx1), static_cast<int>(by2 - by1));
  image.x1 = static_cast<int>(bx1);
  image.y1 = static_cast<int>(by1);
  image.frameWidth = static_cast<int>(fw);
  image.frameHeight = static_cast<int>(fh);
  image.data = {static_cast<int>(dx1), static_cast<int>(dy1),
                static_cast<int>(dx2), static_cast<int>(dy2)};
  const bool grey = channels < 3;
  for (int row = 0; row < h; ++row) {
    // File row 0 is the top of the data window; our rows count upward.
    const float *src = file.data() + static_cast<size_t>(row) * w * channels;
    float *dst =
        image.at(image.data.x1 - image.x1, image.data.y2 - 1 - row - image.y1);
    for (int x = 0; x < w; ++x, src += channels, dst += 4) {
      const float a = alpha >= 0 ? src[alpha] : 1.0f;
      const float scale = straight ? a : 1.0f;
      dst[0] = src[0] * scale;
      dst[1] = (grey ? src[0] : src[1]) * scale;
      dst[2] = (grey ? src[0] : src[2]) * scale;
      dst[3] = a;
    }
  }
  auto kept = std::make_shared<FileInfo>();
  kept->frameX = static_cast<int>(fx);
  kept->frameY = static_cast<int>(fy);
  kept->colours = grey ? 1 : 3;
  kept->alpha = alpha >= 0;
  kept->type = header.format;
  kept->formatName = in->format_name();
  kept->compression = header.get_string_attribute("compression");
  for (const OIIO::ParamValue &p : header.extra_attribs)
    if (keptAttribute(p.name().string()))
      kept->attributes.push_back(p);
  image.info = std::move(kept);
  return image;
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

// ---- writing ---------------------------------------------------------------

FileFormat outputFormat(const std::string &path, int depth,
                        const FileInfo *input) {
  const std::string ext = lowerExtension(path);
  // The input's depth in bits, 0 for none: half is 16, any other float 32.
  int stored = 0;
  if (input) {
    const OIIO::TypeDesc t = input->type;
    stored = t == OIIO::TypeDesc::HALF                                   ? 16
             : t.is_floating_point()                                     ? 32
             : t.size() <= 1                                             ? 8
             : t == OIIO::TypeDesc::UINT16 || t == OIIO::TypeDesc::INT16 ? 16
                                                                         : 32;
  }
  FileFormat format;
  if (input) {
    format.alpha = input->alpha;
    format.grey = input->colours == 1;
  }
  if (ext == ".png") {
    format.kind = FileFormat::png;
    format.depth = depth ? depth : stored > 8 ? 16 : 8;
    if (format.depth == 32)
      throw UsageError("PNG holds 8 or 16 bits; use .exr or .tif for float");
  } else if (ext == ".tif" || ext == ".tiff") {
    format.kind = FileFormat::tiff;
    format.depth = depth                                                 ? depth
                   : stored == 8                                         ? 8
                   : stored == 16 && input->type != OIIO::TypeDesc::HALF ? 16
                   : stored                                              ? 32
                                                                         : 16;
  } else if (ext == ".exr") {
    format.kind = FileFormat::exr;
    // Integer input becomes half, as OpenEXR holds no 8 or 16-bit integer.
    format.depth = depth                                             ? depth
                   : !stored                                         ? 32
                   : input->type.is_floating_point() && stored == 32 ? 32
                                                                     : 16;
    if (format.depth == 8)
      throw UsageError("OpenEXR holds 16-bit half or 32-bit float");
  } else {
    throw UsageError("cannot write '" + path +
                     "': output formats are .png, .tif, .tiff and .exr");
  }
  return format;
}

// Rounds to the nearest code value, clamped; done here rather than by
// OpenImageIO, whose threaded conversion costs more than it saves on
// frames of this size.
template <typename T>
std::vector<T> quantize(const std::vector<float> &values) {
  constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
  std::vector<T> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = std::clamp(values[i], 0.0f, 1.0f) * top + 0.5f;
    out[i] = static_cast<T>(v);
  }
  return out;
}

void writeImage(const std::string &path, const Image &image,
                const FileFormat &format) {
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;
  if (format.depth == 16)
    type = format.kind == FileFormat::exr ? OIIO::TypeDesc::HALF
                                          : OIIO::TypeDesc::UINT16;
  else if (format.depth == 32)
    type = OIIO::TypeDesc::FLOAT;
  // OpenEXR stores the data window in its place in the display window;
  // the other formats store the frame.
  const bool windows = format.kind == FileFormat::exr;
  const Rect region = windows ? image.data : image.frame();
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
  const bool straight = format.kind == FileFormat::png && format.alpha;
  if (straight)
    header.attribute("oiio:UnassociatedAlpha", 1);  // we divide it out
  if (format.kind == FileFormat::exr) {
    // The input's own compression when it was OpenEXR too.
    const bool same =
        info && info->formatName == "openexr" && !info->compression.empty();
    header.attribute("compression", same ? info->compression : "zip");
  }
  if (format.kind == FileFormat::png)
    header.attribute("png:compressionLevel",
                     format.smallest ? 9 : kPngCompression);
  std::vector<float> file(static_cast<size_t>(w) * h * channels);
  for (int row = 0; row < h; ++row) {
    // File row 0 is the top of the region.
    const int y = region.y2 - 1 - row - image.y1;
    float *dst = file.data() + static_cast<size_t>(row) * w * channels;
    for (int x = region.x1 - image.x1; x < region.x2 - image.x1;
         ++x, dst += channels) {
      static const float none[4] = {0, 0, 0, 0};
      const bool inside =
          x >= 0 && x < image.width && y >= 0 && y < image.height;
      const float *src = inside ? image.at(x, y) : none;
      const float a = src[3];
      const float inverse = straight && a > 0.0f ? 1.0f / a : 1.0f;
      for (int c = 0; c < colours; ++c)
        dst[c] = straight && a <= 0.0f ? 0.0f : src[c] * inverse;
      if (format.alpha)
        dst[colours] = a;
    }
  }
  // The writer is chosen by the format, not by the (temporary) file name.
  static const char *const names[] = {"png", "tiff", "openexr"};
  auto out = OIIO::ImageOutput::create(names[format.kind]);
  if (!out)
    throw OutputError("cannot write '" + path + "': " + OIIO::geterror());
  bool ok = out->open(path, header);
  if (ok && type == OIIO::TypeDesc::UINT8)
    ok = out->write_image(type, quantize<std::uint8_t>(file).data());
  else if (ok && type == OIIO::TypeDesc::UINT16)
    ok = out->write_image(type, quantize<std::uint16_t>(file).data());
  else if (ok)
    ok = out->write_image(OIIO::TypeDesc::FLOAT, file.data());
  if (!ok || !out->close())
    throw OutputError("cannot write '" + path + "': " + out->geterror());
}

// ---- staging ---------------------------------------------------------------

std::string Staging::stage(const std::string &finalPath) {
  if (finalPath.find('/') != std::string::npos)
    makeFolders(folderOf(finalPath), madeFolders_);
  std::string temp =
      folderOf(finalPath) + "/." + baseOf(finalPath) + ".partial-XXXXXX";
  std::vector<char> buffer(temp.begin(), temp.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0)
    throw OutputError("cannot write in '" + folderOf(finalPath) +
                      "': " + std::strerror(errno));
  close(fd);
  temp = buffer.data();
  entries_.push_back({temp, finalPath});
  return temp;
}

void Staging::commit() {
  for (const auto &entry : entries_) {
    // mkstemp makes the file owner-only; finished output gets the usual
    // permissions that the umask allows.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(entry.temporary.c_str(), 0666 & ~mask);
    if (std::rename(entry.temporary.c_str(), entry.final.c_str()) != 0)
      throw OutputError("cannot rename into '" + entry.final +
                        "': " + std::strerror(errno));
  }
  committed_ = true;
}

void Staging::discard(const std::string &temporaryPath) {
  unlink(temporaryPath.c_str());
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry &e) {
                                  return e.temporary == temporaryPath;
                                }),
                 entries_.end());
}

Staging::~Staging() {
  if (committed_)
    return;
  for (const auto &entry : entries_)
    unlink(entry.temporary.c_str());
  // Newest first, so children go before their parents.
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it)
    rmdir(it->c_str());
}

std::string fileIdentity(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return std::string();
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace preview
