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
  if (w <= 0 || h <= 0 || channels <= 0 || w > 65536 || h > 65536)
    throw InputError("cannot read '" + path + "': unsupported image size");
  std::vector<float> file(static_cast<size_t>(w) * h * channels);
  if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, file.data())) {
    std::string why = in->geterror();
    throw InputError("cannot read '" + path +
                     "': " + (why.empty() ? "damaged image" : why));
  }
  const int alpha = header.alpha_channel;
  const bool straight =
      alpha >= 0 && header.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  Image image(w, h);
  for (int row = 0; row < h; ++row) {
    // File row 0 is the top; our row 0 is the bottom.
    const float *src = file.data() + static_cast<size_t>(row) * w * channels;
    float *dst = image.at(0, h - 1 - row);
    for (int x = 0; x < w; ++x, src += channels, dst += 4) {
      const bool grey = channels < 3;
      const float a = alpha >= 0 ? src[alpha] : 1.0f;
      const float scale = straight ? a : 1.0f;
      dst[0] = src[0] * scale;
      dst[1] = (grey ? src[0] : src[1]) * scale;
      dst[2] = (grey ? src[0] : src[2]) * scale;
      dst[3] = a;
    }
  }
  return image;
}

// ---- writing ---------------------------------------------------------------

FileFormat outputFormat(const std::string &path, int depth) {
  const std::string ext = lowerExtension(path);
  FileFormat format;
  if (ext == ".png") {
    format.kind = FileFormat::png;
    format.depth = depth ? depth : 8;
    if (format.depth == 32)
      throw UsageError("PNG holds 8 or 16 bits; use .exr or .tif for float");
  } else if (ext == ".tif" || ext == ".tiff") {
    format.kind = FileFormat::tiff;
    format.depth = depth ? depth : 16;
  } else if (ext == ".exr") {
    format.kind = FileFormat::exr;
    format.depth = depth ? depth : 32;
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
  const int w = image.width, h = image.height;
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;
  if (format.depth == 16)
    type = format.kind == FileFormat::exr ? OIIO::TypeDesc::HALF
                                          : OIIO::TypeDesc::UINT16;
  else if (format.depth == 32)
    type = OIIO::TypeDesc::FLOAT;
  OIIO::ImageSpec header(w, h, 4, type);
  header.alpha_channel = 3;
  std::vector<float> file(image.pixels.size());
  const bool straight = format.kind == FileFormat::png;
  if (straight)
    header.attribute("oiio:UnassociatedAlpha", 1);  // we divide it out
  if (format.kind == FileFormat::exr)
    header.attribute("compression", "zip");
  if (format.kind == FileFormat::png)
    header.attribute("png:compressionLevel",
                     format.smallest ? 9 : kPngCompression);
  for (int row = 0; row < h; ++row) {
    const float *src = image.at(0, h - 1 - row);
    float *dst = file.data() + static_cast<size_t>(row) * w * 4;
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
      const float a = src[3];
      const float inverse = straight && a > 0.0f ? 1.0f / a : 1.0f;
      for (int c = 0; c < 3; ++c)
        dst[c] = straight && a <= 0.0f ? 0.0f : src[c] * inverse;
      dst[3] = a;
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
