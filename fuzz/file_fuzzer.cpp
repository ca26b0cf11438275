// file_fuzzer.cpp - a libFuzzer target that feeds the preview's reading path
// with damaged image files.
//
// One input is one file. It is written to a file of this process's own
// folder, named by its first bytes (.png, .jpg, .tif, .exr: the formats the
// preview reads; any other input is refused), and read as the preview reads
// a still: the header, the memory check, the pixels into a frame. A refusal
// (InputError) is the expected answer to a damaged file; a signal, a
// sanitizer report, an allocation beyond -malloc_limit_mb, any other
// exception, or a frame that disagrees with its header is a finding.
//
// The memory check allows what a run of the preview may use on a machine of
// 24 MiB: a frame of 16 bytes a pixel, 24 frames at once (the frame read
// ahead, queued and being written, as the preview counts them), so a header
// may declare at most 65,536 pixels in its bounds (256x256). The machine's
// own allowance would let a 100-byte file ask for gigabytes, and a finding
// would replay only on a machine of that size. What the decoders allocate
// beyond that for a file so small is what fuzz/run.sh's -malloc_limit_mb
// catches.
//
// Feedback: OpenImageIO and its libraries carry no coverage hooks, so the
// coverage libFuzzer sees is the preview's own. The outcome of each input
// (the reader's message, or what was read) also counts, as one of 256
// marks: an input that makes a decoder say something new is kept.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "channels.h"
#include "image_io.h"

namespace {

// The run's memory as the preview counts it: frames of 16 bytes a pixel,
// 24 alive at once with the default threads.
constexpr double kAllowedBytes = 24.0 * 1024 * 1024;
constexpr double kFramesAtOnce = 24;

const bool tracing = std::getenv("TOVREL_FUZZ_TRACE") != nullptr;
std::string folder;

[[noreturn]] void finding(const std::string &what) {
  std::fprintf(stderr, "file_fuzzer: %s\n", what.c_str());
  std::abort();
}

// The name a user would give the file, by its signature.
const char *extensionOf(const std::uint8_t *data, std::size_t size) {
  const auto starts = [&](const char *magic, std::size_t n) {
    return size >= n && std::memcmp(data, magic, n) == 0;
  };
  if (starts("\x89PNG", 4))
    return ".png";
  if (starts("\xff\xd8\xff", 3))
    return ".jpg";
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) ||
      starts("MM\0+", 4))
    return ".tif";
  if (starts("\x76\x2f\x31\x01", 4))
    return ".exr";
  return nullptr;
}

// One function per mark, each with a coverage counter of its own.
template <std::size_t N>
__attribute__((noinline)) void mark() {
  asm volatile("" : : "r"(N));
}
template <std::size_t... N>
constexpr std::array<void (*)(), sizeof...(N)> marks(
    std::index_sequence<N...>) {
  return {mark<N>...};
}
constexpr auto kMarks = marks(std::make_index_sequence<256>());

// Marks the outcome by its words: the file's name and any numbers left
// out, so that one decoder message is one mark.
void markOutcome(const std::string &text, const std::string &path) {
  std::uint32_t hash = 2166136261u;
  const std::size_t at = text.find(path);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (at != std::string::npos && i == at) {
      i += path.size() - 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9')
      continue;
    hash = (hash ^ c) * 16777619u;
  }
  kMarks[(hash ^ (hash >> 8) ^ (hash >> 16) ^ (hash >> 24)) & 255]();
}

void writeFile(const std::string &path, const std::uint8_t *data,
               std::size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size ||
      std::fclose(file) != 0)
    finding("cannot write the input to '" + path + "'");
}

void removeFolder() {
  for (const char *ext : {".png", ".jpg", ".tif", ".exr"})
    unlink((folder + "/input" + ext).c_str());
  rmdir(folder.c_str());
}

// The still's reading path of the preview: header, memory, pixels.
void readStill(const std::string &path) {
  const preview::ImageHeader header = preview::readHeader(path);
  // With the channels beyond colour and alpha, as an OpenEXR output reads
  // them, each group of four a frame more.
  const int groups = preview::channelGroups(header.extraNames.size());
  const double frame =
      16.0 * header.boundsWidth * header.boundsHeight * (1 + groups);
  if (frame * kFramesAtOnce > kAllowedBytes)
    throw preview::InputError("'" + path + "' is too large for the run");
  const preview::Image image = preview::readImage(path, &header, true);
  if (image.extra.size() != static_cast<std::size_t>(groups))
    finding("the image holds " + std::to_string(image.extra.size()) +
            " groups of channels for " +
            std::to_string(header.extraNames.size()) + " channels");
  for (const auto &group : image.extra)
    if (group.size() != image.pixels.size())
      finding("a group of channels is not the picture's size");
  const std::size_t pixels =
      static_cast<std::size_t>(image.width) * image.height;
  if (image.width != header.boundsWidth ||
      image.height != header.boundsHeight || image.frameWidth != header.width ||
      image.frameHeight != header.height)
    finding("the image read is not the size its header gave");
  if (image.pixels.size() != pixels * 4)
    finding("the image holds " + std::to_string(image.pixels.size()) +
            " floats for " + std::to_string(pixels) + " pixels");
  const preview::Rect bounds = image.bounds();
  const preview::Rect &data = image.data;
  // Empty where the data window lies beyond all the zoom can show.
  const bool held = data.width() > 0 || data.height() > 0;
  if (held &&
      (data.x1 < bounds.x1 || data.y1 < bounds.y1 || data.x2 > bounds.x2 ||
       data.y2 > bounds.y2 || data.width() <= 0 || data.height() <= 0))
    finding("the data window lies outside the image's bounds");
  if (!image.info)
    finding("the image keeps no description of its file");
  // The frame the sheet and the video show.
  preview::Image scratch;
  const preview::Image &shown = preview::framed(image, scratch);
  if (shown.width != image.frameWidth || shown.height != image.frameHeight)
    finding("the frame shown is not the image's frame");
  const std::string outcome =
      image.info->formatName + " " + image.info->type.c_str() + " " +
      image.info->compression + (image.info->alpha ? " alpha" : "") +
      (image.info->colours == 1 ? " grey" : " colour") +
      (shown.pixels.data() != image.pixels.data() ? " windows" : "");
  markOutcome(outcome, path);
  if (tracing)
    std::fprintf(stderr, "file_fuzzer: read %dx%d (bounds %dx%d): %s\n",
                 image.frameWidth, image.frameHeight, image.width, image.height,
                 outcome.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string made = base + "/tovrel-file-fuzzer-XXXXXX";
  if (!mkdtemp(made.data()))
    finding("cannot make a folder in '" + base + "'");
  folder = made;
  std::atexit(removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const char *ext = extensionOf(data, size);
  if (!ext)
    return -1;  // not a format the preview reads; kept out of the corpus
  const std::string path = folder + "/input" + ext;
  writeFile(path, data, size);
  try {
    readStill(path);
  } catch (const preview::InputError &e) {
    // A refusal must say which file it is about.
    const std::string why = e.what();
    if (why.find(path) == std::string::npos)
      finding("a refusal that does not name the file: " + why);
    markOutcome(why, path);
    if (tracing)
      std::fprintf(stderr, "file_fuzzer: refused: %s\n", why.c_str());
  } catch (const std::exception &e) {
    finding(std::string("the reading path threw: ") + e.what());
  }
  return 0;
}
