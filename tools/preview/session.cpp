// session.cpp - the run: clip, host, settings, frames, sheet and video.
//
// The host plays an editing application: it loads the bundle, sends Load,
// Describe and DescribeInContext (filter), makes one instance on a Source
// clip, and for every frame asks IsIdentity first. An identity reply with
// the Source clip means that frame is the source frame at the time given;
// only otherwise is Render sent. Everything the user gives, every input's
// header and every output's place are checked before the first frame
// renders, so a refusal leaves nothing behind. Frames then land one by
// one; a failure or a stop signal keeps the finished ones and says so.
#include "session.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "chart.h"
#include "contact_sheet.h"
#include "files.h"
#include "image_io.h"
#include "memory_limit.h"
#include "move.h"
#include "ofx_host.h"
#include "plot.h"
#include "progress.h"
#include "stop.h"
#include "video.h"
#include "writer.h"

namespace preview {
namespace {

namespace ofx = tovrel::host;
using Clock = std::chrono::steady_clock;

// %g with enough digits to give the value back exactly.
std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  // Prefer the short spelling when it is exact (0.1 rather than
  // 0.10000000000000001).
  char shorter[40];
  std::snprintf(shorter, sizeof shorter, "%g", value);
  return std::strtod(shorter, nullptr) == value ? shorter : text;
}

// "1 frame", "2 frames".
std::string counted(size_t count, const char *thing) {
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// ---- memory ----------------------------------------------------------------

// --threads, 0 when not given.
int threadLimit = 0;

// Frames read ahead of the one rendering, each on a thread of its own,
// and the threads writing frames: enough to keep up with the render on
// most machines, not so many that the frames waiting in memory add up;
// fewer where memory is short (see planMemory).
struct Workers {
  int readAhead = 0, writers = 1;
};

Workers defaultWorkers() {
  const unsigned cores = threadLimit ? static_cast<unsigned>(threadLimit)
                                     : std::thread::hardware_concurrency();
  return {threadLimit ? std::clamp(threadLimit - 1, 0, 3) : 3,
          static_cast<int>(std::clamp(cores, 1u, 4u))};
}

Workers workers = defaultWorkers();

int readAhead() {
  return workers.readAhead;
}

int writerThreads() {
  return workers.writers;
}

// "6.4 GB", "12.5 MB" or "2.3 kB".
std::string amount(double bytes) {
  char text[32];
  if (bytes >= 1e9)
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  else if (bytes >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  return text;
}

// What a run holds in memory at worst, in bytes, part by part.
struct MemoryNeed {
  double frame = 0;       // one frame-sized float buffer
  bool sequence = false;  // only a sequence reads frames ahead
  double sheet = 0, plot = 0, video = 0;
  std::string sheetSize;  // "WxH", for a message

  // Frame-sized buffers alive at once: the source frame, the rendered one
  // and the frame shown on the sheet and in the video, with its display
  // encoding; each frame read ahead with the reader's own buffer; per
  // writer one frame queued and one being written, with its converted
  // copy and the file's values.
  double buffers(const Workers &w) const {
    return 4 + (sequence ? 2.0 * w.readAhead : 0) + 3.5 * w.writers;
  }
  double frames(const Workers &w) const { return frame * buffers(w); }
  double total(const Workers &w) const {
    return frames(w) + sheet + plot + video;
  }

  // "14.0 GB of memory: 13.8 GB for the frames (24 buffers of 576.0 MB),
  // ..."
  std::string figures(const Workers &w) const {
    char buffers[32];
    std::snprintf(buffers, sizeof buffers, "%g buffers of ", this->buffers(w));
    std::string text = amount(total(w)) + " of memory: " + amount(frames(w)) +
                       " for the frames (" + buffers + amount(frame) + ")";
    if (sheet > 0)
      text +=
          ", " + amount(sheet) + " for the contact sheet (" + sheetSize + ")";
    if (plot > 0)
      text += ", " + amount(plot) + " for the plot";
    if (video > 0)
      text += ", " + amount(video) + " for the video (ffmpeg's encoder)";
    return text;
  }
};

// The fewest workers first give up writers, then frames read ahead.
Workers fewestWorkers(const MemoryNeed &need, const MemoryLimit &limit) {
  Workers w = defaultWorkers();
  while (need.total(w) > limit.bytes && w.writers > 1)
    --w.writers;
  while (need.total(w) > limit.bytes && need.sequence && w.readAhead > 0)
    --w.readAhead;
  return w;
}

std::string workersText(const Workers &w, bool sequence) {
  std::string text = std::to_string(w.writers) +
                     (w.writers == 1 ? " writer thread" : " writer threads");
  if (sequence)
    text += w.readAhead == 0
                ? " and no frame read ahead"
                : " and " + std::to_string(w.readAhead) +
                      (w.readAhead == 1 ? " frame" : " frames") + " read ahead";
  return text;
}

std::string allowedText(const MemoryLimit &limit) {
  return "this process may use " + amount(limit.bytes) + " (" + limit.source +
         ")";
}

// Refuses a frame size whose run would not fit in memory, before any
// pixel is read: a small file may declare an enormous picture.
void checkMemory(const std::string &what, int width, int height,
                 bool sequence) {
  MemoryNeed need;
  need.frame = 16.0 * width * height;
  need.sequence = sequence;
  const MemoryLimit limit = memoryLimit();
  const Workers w = fewestWorkers(need, limit);
  if (need.total(w) > limit.bytes)
    throw InputError(
        what + " is " + std::to_string(width) + "x" + std::to_string(height) +
        ": a run at that size needs about " + need.figures(w) + ", even with " +
        workersText(w, sequence) + "; " + allowedText(limit));
}

// A file named in a refusal of its size, with its windows where they
// differ, so that the size held is the user's to see.
std::string fileAndWindows(const std::string &file, const ImageHeader &header) {
  return "'" + file + "'" +
         (header.windows.empty() ? "" : " (" + header.windows + ")");
}

// ---- the clip --------------------------------------------------------------

// Where the Source frames come from: the chart, one still, or a sequence.
struct Clip {
  FrameRange range;         // drives the timing
  std::vector<int> frames;  // the frames to render, ascending, in range
  int width = 0, height = 0;
  std::optional<Pattern> sequence;  // set for a sequence
  Image still;                      // the chart or the still image
  std::vector<std::string> inputFiles;
  double frameBytes = 0;  // the largest frame's float buffer

  std::string fileOf(int frame) const { return sequence->format(frame); }
};

bool existsAsFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// A name taken as it is, without a frame-number field.
Pattern literalName(const std::string &path) {
  Pattern pattern;
  pattern.text = path;
  pattern.prefix = path;
  return pattern;
}

// Every input's header is read first, so that a run does not stop half
// way on a file it could have refused at the start.
Clip openClip(const Options &options) {
  Clip clip;
  if (options.range && options.framesGiven &&
      options.range->count() != options.frames)
    throw UsageError("--frames " + std::to_string(options.frames) +
                     " and --range " + std::to_string(options.range->first) +
                     ".." + std::to_string(options.range->last) +
                     " disagree; give one of them");
  const FrameRange stillRange =
      options.range ? *options.range : FrameRange{0, options.frames - 1};
  if (options.input.empty()) {
    // Not bad input but a size too large for this machine.
    try {
      checkMemory("the chart (--size)", options.chartWidth, options.chartHeight,
                  false);
    } catch (const InputError &e) {
      throw MemoryError(std::string("out of memory: ") + e.what());
    }
    clip.still = makeChart(options.chartWidth, options.chartHeight);
    clip.range = stillRange;
    clip.frameBytes = 16.0 * options.chartWidth * options.chartHeight;
  } else {
    // A file of that name is that file, whatever its name holds
    // ("icon@2x.png", "50%.png"); only a name that is no file is a
    // pattern.
    const Pattern pattern = existsAsFile(options.input)
                                ? literalName(options.input)
                                : parsePattern(options.input);
    if (!pattern.hasField) {
      const std::string &file = pattern.prefix;
      const ImageHeader header = readHeader(file);
      checkMemory(fileAndWindows(file, header), header.boundsWidth,
                  header.boundsHeight, false);
      if (!header.damage.empty())
        throw InputError(header.damage);
      clip.frameBytes = 16.0 * header.boundsWidth * header.boundsHeight;
      clip.still = readImage(file, &header);
      clip.range = stillRange;
      clip.inputFiles.push_back(file);
    } else {
      if (options.framesGiven)
        throw UsageError(
            "--frames is for a still image; a sequence is as "
            "long as its files (use --range to pick frames)");
      if (pattern.rangeFirst >= 0 && options.range)
        throw UsageError("'" + options.input +
                         "' gives its frame range already; give it there "
                         "or with --range, not both");
      const std::vector<int> found = findSequence(pattern);
      clip.sequence = pattern;
      clip.range = options.range ? *options.range
                   : pattern.rangeFirst >= 0
                       ? FrameRange{pattern.rangeFirst, pattern.rangeLast}
                       : FrameRange{found.front(), found.back()};
      for (int f = clip.range.first; f <= clip.range.last; ++f) {
        if (!std::binary_search(found.begin(), found.end(), f))
          throw InputError("frame " + std::to_string(f) +
                           " of the sequence is missing: '" +
                           pattern.format(f) + "'");
        clip.inputFiles.push_back(pattern.format(f));
      }
      // The first frame fixes the clip's size; the others must match.
      const ImageHeader first = readHeader(clip.inputFiles.front());
      for (const auto &file : clip.inputFiles) {
        const ImageHeader header = readHeader(file);
        checkMemory(fileAndWindows(file, header), header.boundsWidth,
                    header.boundsHeight, true);
        if (!header.damage.empty())
          throw InputError(header.damage);
        clip.frameBytes = std::max(
            clip.frameBytes, 16.0 * header.boundsWidth * header.boundsHeight);
        if (header.width != first.width || header.height != first.height)
          throw InputError("'" + file + "' is " + std::to_string(header.width) +
                           "x" + std::to_string(header.height) +
                           "; the sequence's first frame is " +
                           std::to_string(first.width) + "x" +
                           std::to_string(first.height));
      }
      clip.still = readImage(clip.inputFiles.front(), &first);
    }
  }
  // A subset to render leaves the clip's range, and so the timing, alone.
  for (int f = clip.range.first; f <= clip.range.last; ++f)
    if (options.renderOnly.empty() ||
        std::binary_search(options.renderOnly.begin(), options.renderOnly.end(),
                           f))
      clip.frames.push_back(f);
  for (int f : options.renderOnly)
    if (f < clip.range.first || f > clip.range.last)
      throw UsageError("--frames-to-render: frame " + std::to_string(f) +
                       " is outside the clip, which runs " +
                       std::to_string(clip.range.first) + ".." +
                       std::to_string(clip.range.last));
  // The clip's size is its frame's: what the user sees.
  clip.width = clip.still.frameWidth;
  clip.height = clip.still.frameHeight;
  return clip;
}

// ---- settings --------------------------------------------------------------

bool isNumber(const ofx::Param &p) {
  return p.type() == kOfxParamTypeDouble || p.type() == kOfxParamTypeInteger;
}

// The settings --set may change, as the plug-in declared them.
std::vector<ofx::Param *> settable(ofx::Effect &descriptor) {
  std::vector<ofx::Param *> result;
  for (ofx::Param *p : descriptor.params().params())
    if (isNumber(*p) || p->type() == kOfxParamTypeChoice)
      result.push_back(p);
  return result;
}

std::string join(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A value from the command line as it appears in a message: cut short,
// so that a huge value does not flood the terminal.
std::string shown(const std::string &text) {
  constexpr size_t kMost = 40;
  if (text.size() <= kMost)
    return text;
  return text.substr(0, kMost) + "... (" + std::to_string(text.size()) +
         " characters)";
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits only, at least one: an option index.
bool plainIndex(const std::string &text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// A plain decimal number: an optional sign, digits with an optional
// fraction. No exponent, hexadecimal, infinity or space, which strtod would
// take, and which no setting needs.
bool plainDecimal(const std::string &text) {
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i)
    ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && isDigit(text[i]); ++i)
      ++digits;
  return digits > 0 && i == text.size();
}

// A value checked against the declaration: a number, or an option index.
struct Setting {
  std::string name;
  bool choice = false;
  double number = 0;
  int index = 0;
};

// The edits (insert, delete, replace a letter) from one name to another,
// in any case.
size_t editDistance(const std::string &a, const std::string &b) {
  const std::string x = lower(a), y = lower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The setting --set names: by its exact name, else in any case; a button
// or an unknown name is refused with what the user may have meant.
ofx::Param &findSetting(ofx::Effect &descriptor, const std::string &name) {
  const auto candidates = settable(descriptor);
  for (int pass = 0; pass < 2; ++pass)
    for (ofx::Param *p : candidates)
      if (pass == 0 ? p->name() == name : lower(p->name()) == lower(name))
        return *p;
  for (ofx::Param *p : descriptor.params().params())
    if (lower(p->name()) == lower(name) && p->type() == kOfxParamTypePushButton)
      throw UsageError("--set: '" + p->name() +
                       "' is a button; press it with --press " + p->name() +
                       "[@FRAME]");
  std::vector<std::string> names;
  const ofx::Param *nearest = nullptr;
  size_t best = 0;
  for (ofx::Param *p : candidates) {
    names.push_back(p->name());
    const size_t d = editDistance(p->name(), name);
    if (!nearest || d < best) {
      nearest = p;
      best = d;
    }
  }
  // A near miss is a slip of a few letters, not another word.
  const bool near = nearest && name.size() < 100 &&
                    best <= std::max<size_t>(2, nearest->name().size() / 3);
  throw UsageError(
      "--set: the plug-in has no number or choice setting '" + shown(name) +
      "'" +
      (near ? "; did you mean '" + nearest->name() + "'?" : std::string()) +
      "; settings: " + join(names));
}

Setting checkSetting(ofx::Effect &descriptor, const Assignment &a) {
  ofx::Param *param = &findSetting(descriptor, a.name);
  Setting setting;
  setting.name = param->name();
  ofx::PropertySet &props = param->properties();
  if (param->type() == kOfxParamTypeChoice) {
    const auto options = props.has(kOfxParamPropChoiceOption)
                             ? props.getStrings(kOfxParamPropChoiceOption)
                             : std::vector<std::string>();
    setting.choice = true;
    // The exact text first, then the text in any case, then an index.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < options.size(); ++i)
        if (pass == 0 ? options[i] == a.value
                      : lower(options[i]) == lower(a.value)) {
          setting.index = static_cast<int>(i);
          return setting;
        }
    if (plainIndex(a.value) && a.value.size() < 10) {
      const long index = std::strtol(a.value.c_str(), nullptr, 10);
      if (index < static_cast<long>(options.size())) {
        setting.index = static_cast<int>(index);
        return setting;
      }
    }
    std::vector<std::string> listed;
    for (size_t i = 0; i < options.size(); ++i)
      listed.push_back(std::to_string(i) + " \"" + options[i] + "\"");
    throw UsageError("--set " + a.name + ": no option '" + shown(a.value) +
                     "'; options: " + join(listed));
  }
  const bool integer = param->type() == kOfxParamTypeInteger;
  errno = 0;
  const double value =
      plainDecimal(a.value) ? std::strtod(a.value.c_str(), nullptr) : 0;
  if (!plainDecimal(a.value) || errno == ERANGE || !std::isfinite(value) ||
      (integer && value != std::floor(value)))
    throw UsageError("--set " + a.name + ": '" + shown(a.value) + "' is not " +
                     (integer ? "a whole number" : "a number") +
                     (errno == ERANGE ? " in the range a double holds"
                                      : " (plain decimals only, such as 2.5)"));
  const auto bound = [&](const char *name, double fallback) {
    return props.has(name) && props.type(name) == ofx::PropType::Double
               ? props.getDouble(name)
           : props.has(name) && props.type(name) == ofx::PropType::Int
               ? props.getInt(name)
               : fallback;
  };
  const double low = bound(kOfxParamPropMin, -HUGE_VAL);
  const double high = bound(kOfxParamPropMax, HUGE_VAL);
  if (value < low || value > high)
    throw UsageError("--set " + a.name + ": " + shown(a.value) +
                     " is outside the range " + number(low) + ".." +
                     number(high));
  setting.number = value;
  return setting;
}

void apply(ofx::Effect &instance, const Setting &s) {
  ofx::Param &param = instance.param(s.name);
  if (s.choice)
    param.setInteger(s.index);
  else if (param.type() == kOfxParamTypeInteger)
    param.setInteger(static_cast<int>(s.number));
  else
    param.setNumber(s.number);
}

void describe(ofx::Host &host, const std::string &bundle) {
  const OfxPlugin &plugin = host.plugin();
  std::printf("bundle: %s\n", bundle.c_str());
  ofx::Effect &descriptor = host.descriptor(kOfxImageEffectContextFilter);
  std::printf("%s %u.%u\n", plugin.pluginIdentifier, plugin.pluginVersionMajor,
              plugin.pluginVersionMinor);
  ofx::PropertySet &effect = host.descriptor().properties();
  if (effect.has(kOfxPropLabel))
    std::printf("label: %s\n", effect.getString(kOfxPropLabel).c_str());
  std::printf("settings for --set:\n");
  for (ofx::Param *p : settable(descriptor)) {
    ofx::PropertySet &props = p->properties();
    std::string line = "  " + p->name();
    if (p->type() == kOfxParamTypeChoice) {
      const auto options = props.getStrings(kOfxParamPropChoiceOption);
      line += " (choice, default " +
              options.at(static_cast<size_t>(p->integer())) + "): ";
      std::vector<std::string> listed;
      for (size_t i = 0; i < options.size(); ++i)
        listed.push_back(std::to_string(i) + " \"" + options[i] + "\"");
      line += join(listed);
    } else {
      line += " (number, default " + number(p->number());
      if (props.has(kOfxParamPropMin) && props.has(kOfxParamPropMax))
        line += ", " + number(props.getDouble(kOfxParamPropMin)) + ".." +
                number(props.getDouble(kOfxParamPropMax));
      line += ")";
    }
    std::printf("%s\n", line.c_str());
    // As the host shows it, so that a name can be found from its label.
    if (props.has(kOfxPropLabel))
      std::printf("      \"%s\"%s%s\n", props.getString(kOfxPropLabel).c_str(),
                  props.has(kOfxParamPropHint) ? ": " : "",
                  props.has(kOfxParamPropHint)
                      ? props.getString(kOfxParamPropHint).c_str()
                      : "");
  }
  std::printf("buttons for --press:");
  for (const char *button : {"swap", "diagnostics"})
    if (ofx::Param *p = descriptor.params().find(button))
      if (p->type() == kOfxParamTypePushButton)
        std::printf(" %s", button);
  std::printf("\n");
}

// ---- the plug-in's replies -------------------------------------------------

// Throws the plug-in's own message for a failed action.
void check(ofx::Effect &instance, OfxStatus status, const char *action,
           int frame) {
  if (status == kOfxStatOK)
    return;
  const auto message = instance.persistentMessage();
  std::string text = "frame " + std::to_string(frame) + ": ";
  if (message && !message->text.empty())
    text += "the plug-in reported: " + message->text;
  else
    text += std::string("the plug-in failed ") + action + " (status " +
            std::to_string(status) + ") without a message";
  throw PluginError(text);
}

ofx::Image hostImage(const Image &image) {
  ofx::Image view;
  view.data = const_cast<float *>(image.pixels.data());
  const Rect b = image.bounds();
  view.bounds = {b.x1, b.y1, b.x2, b.y2};
  view.rowBytes = static_cast<int>(image.rowBytes());
  return view;
}

struct Timing {
  Clock::duration read{}, render{}, write{}, sheet{}, video{};
};

// What the loop did; a video problem is reported but keeps the frames.
struct Outcome {
  int rendered = 0, identities = 0;
  int identitySource = 0;  // of the last identity frame
  std::string videoProblem;
};

// What the summary says of a video whose frames ffmpeg takes at a size of
// their own (see Video::sentSize), or nothing.
std::string videoNote(const Options &options, const std::string &container,
                      const Clip &clip) {
  int width = 0, height = 0;
  Video::sentSize(container, clip.width, clip.height, options.videoWidth,
                  &width, &height);
  const bool column = width != clip.width, row = height != clip.height;
  if (!column && !row)
    return std::string();
  return " (" + std::to_string(width) + "x" + std::to_string(height) +
         ": its last " +
         (column && row ? "column and row repeat"
          : column      ? "column repeats"
                        : "row repeats") +
         " the picture's edge, as " + (container == "mov" ? "4:2:2" : "4:2:0") +
         " needs an even size)";
}

// The summary line, and with --stats the time of each stage.
void report(const Options &options, const Clip &clip, const Pattern &pattern,
            const FileFormat &format, const Outcome &outcome,
            const Timing &timing, const std::string &sheetPath, int writers,
            double total) {
  const int count = static_cast<int>(clip.frames.size());
  // The files themselves, first and last, so that a script need not
  // guess them from the pattern.
  std::string files = pattern.format(clip.frames.front());
  if (clip.frames.size() > 1)
    files += " ... " + pattern.format(clip.frames.back());
  if (options.writesFrames())
    std::printf("Wrote %s (%d rendered, %d identity) to %s",
                counted(count, "frame").c_str(), outcome.rendered,
                outcome.identities, printable(files).c_str());
  else
    std::printf("Rendered %s (%d rendered, %d identity)",
                counted(count, "frame").c_str(), outcome.rendered,
                outcome.identities);
  if (options.writeSheet)
    std::printf("; contact sheet %s", printable(sheetPath).c_str());
  if (!options.video.empty() && outcome.videoProblem.empty())
    std::printf(
        "; video %s%s", printable(options.video).c_str(),
        videoNote(options, Video::containerOf(options.video), clip).c_str());
  if (!options.plot.empty())
    std::printf("; plot %s", printable(options.plot).c_str());
  std::printf("; %.2f s, %.1f fps\n", total, total > 0 ? count / total : 0.0);
  if (options.stats) {
    const auto line = [&](const char *what, Clock::duration d) {
      const double s = seconds(d);
      std::printf("  %-7s %8.3f s  %8.2f ms/frame  %8.1f fps\n", what, s,
                  1000.0 * s / count, s > 0 ? count / s : 0.0);
    };
    // What was written: the frames, or a video alone.
    if (options.writesFrames())
      std::printf("%s of %dx%d, %s %d-bit:\n", counted(count, "frame").c_str(),
                  clip.width, clip.height, printable(options.output).c_str(),
                  format.depth);
    else
      std::printf("%s of %dx%d, video %s:\n", counted(count, "frame").c_str(),
                  clip.width, clip.height, printable(options.video).c_str());
    line("read", timing.read);
    line("render", timing.render);
    if (options.writesFrames()) {
      line("write", timing.write);
      std::printf(
          "  (sequence reads and %d writers run on threads of "
          "their own; their\n   times are summed over those threads "
          "and overlap the render)\n",
          writers);
    } else if (clip.sequence) {
      std::printf(
          "  (sequence reads run on threads of their own; their times "
          "are summed\n   over those threads and overlap the render)\n");
    }
    if (options.writeSheet)
      line("sheet", timing.sheet);
    if (!options.video.empty())
      line("video", timing.video);
    std::printf("  %-7s %8.3f s  %8.2f ms/frame  %8.1f fps\n", "total", total,
                1000.0 * total / count, (total > 0 ? count / total : 0.0));
  }
}

}  // namespace

// ---- bundle ----------------------------------------------------------------

// ---- the run's steps -------------------------------------------------------

namespace {

// Every file the run writes, checked before anything is rendered.
struct Outputs {
  Pattern frames;
  FileFormat format;
  std::string sheet;      // empty: no contact sheet
  std::string container;  // of the video; empty: no video
  std::string plot;       // empty: no plot
};

// The names and formats the options give, before the clip is known.
Outputs parseOutputs(const Options &options) {
  Outputs outputs;
  // A folder is where frames go, not what they are called.
  struct stat info;
  if (options.outputGiven &&
      (options.output.back() == '/' ||
       (stat(options.output.c_str(), &info) == 0 && S_ISDIR(info.st_mode))))
    throw UsageError("--output '" + options.output +
                     "' is a folder; give a file name or pattern, such as '" +
                     options.output +
                     (options.output.back() == '/' ? "" : "/") + "f.####.png'");
  outputs.frames = parsePattern(options.output);
  if (outputs.frames.rangeFirst >= 0)
    throw UsageError("bad pattern '" + options.output +
                     "': the frames written are the clip's (or "
                     "--frames-to-render), not a range in the name");
  outputs.format = outputFormat(options.output, options.depth);
  return outputs;
}

// The contact sheet's name when none is given: beside what it belongs to
// and named after it, so that the outputs of several runs of one move sit
// side by side in a folder: "f.contact-sheet.png" beside "f.####.png" or
// "f.png", and beside a video alone "v.mp4.contact-sheet.png", whose
// container is in the name, as an MP4, a MOV and a GIF of one move
// differ only there.
std::string defaultSheet(const Options &options, const Pattern &frames) {
  std::string folder, stem;
  if (options.writesFrames()) {
    folder = frames.prefix.substr(
        0, frames.prefix.size() - baseOf(frames.prefix).size());
    stem = baseOf(frames.prefix);
    if (!frames.hasField) {
      const auto dot = stem.rfind('.');
      if (dot != std::string::npos && dot > 0)
        stem.erase(dot);
    }
    // "f." or "f_" before the frame number.
    while (!stem.empty() &&
           std::string("._- ").find(stem.back()) != std::string::npos)
      stem.pop_back();
  } else {
    folder = options.video.substr(
        0, options.video.size() - baseOf(options.video).size());
    stem = baseOf(options.video);
  }
  return folder + (stem.empty() ? "" : stem + ".") + "contact-sheet.png";
}

// The checks that need the clip: a pattern for a clip longer than one
// frame, the contact sheet's name, and every file to be written, so that a
// run never stops half way on something it could have seen: each folder
// is made (or found writable), no target is a folder, none is an input,
// no two are one file however they are spelled. Unless the run is a dry
// one, `lock` is taken on the frames and the temporaries left over of the
// names it writes are removed. Returns the targets that exist already.
std::vector<std::string> checkOutputs(const Options &options, const Clip &clip,
                                      Outputs &outputs, OutputFolders &folders,
                                      std::optional<RunLock> &lock) {
  // The input's depth and channels unless --depth says otherwise.
  outputs.format =
      outputFormat(options.output, options.depth, clip.still.info.get());
  if (options.writesFrames() && !outputs.frames.hasField &&
      clip.frames.size() > 1)
    throw UsageError("bad pattern '" + options.output +
                     "': needs a # run or %04d for the frame number");
  if (options.writeSheet) {
    std::string sheet = options.sheet;
    if (sheet.empty())
      sheet = defaultSheet(options, outputs.frames);
    if (outputFormat(sheet, 0).kind != Format::png)
      throw UsageError("--sheet: the contact sheet is a .png file");
    outputs.sheet = sheet;
  }
  if (!options.video.empty())
    outputs.container = Video::containerOf(options.video);
  if (!options.plot.empty()) {
    if (outputFormat(options.plot, 0).kind != Format::png)
      throw UsageError("--plot: the plot is a .png file");
    outputs.plot = options.plot;
  }

  std::vector<std::string> files;
  if (options.writesFrames())
    for (int f : clip.frames)
      files.push_back(outputs.frames.format(f));
  if (!outputs.sheet.empty())
    files.push_back(outputs.sheet);
  if (!options.video.empty())
    files.push_back(options.video);
  if (!outputs.plot.empty())
    files.push_back(outputs.plot);
  // A name too long to land is a mistake in the command line, said
  // before anything is written.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string why = landingTooLong(files[i]);
    if (why.empty())
      continue;
    const bool frame = options.writesFrames() && i < clip.frames.size();
    throw UsageError(frame
                         ? "bad pattern '" + shown(options.output) + "': " + why
                         : "'" + shown(files[i]) + "': " + why);
  }
  std::set<std::string> checked;
  for (const auto &out : files)
    if (checked.insert(folderOf(out)).second)
      folders.prepare(out);
  if (!options.dryRun) {
    std::vector<Pattern> names;
    if (options.writesFrames()) {
      lock.emplace(outputs.frames);
      names.push_back(outputs.frames);
    }
    for (const std::string &one : {outputs.sheet, options.video, outputs.plot})
      if (!one.empty()) {
        Pattern file;
        file.text = file.prefix = one;
        names.push_back(file);
      }
    removeStaleTemporaries(names);
  }
  std::map<std::string, std::string> inputs;  // file identity -> name
  for (const auto &in : clip.inputFiles)
    inputs.emplace(fileIdentity(in), in);
  std::set<std::string> keys;
  std::vector<std::string> existing;
  for (const auto &out : files) {
    const std::string identity = fileIdentity(out);
    if (!identity.empty() && inputs.count(identity))
      throw UsageError(
          "'" + out + "' would overwrite the input '" + inputs[identity] +
          "'; choose another --output, --sheet, --video or --plot");
    if (!keys.insert(targetKey(out)).second)
      throw UsageError("'" + out +
                       "' would be written twice; give the frames, the "
                       "contact sheet, the video and the plot names of "
                       "their own");
    const TargetState state = targetState(out);
    if (state == TargetState::folder)
      throw OutputError("'" + out +
                        "' is a folder; choose another --output, --sheet, "
                        "--video or --plot");
    if (state == TargetState::file)
      existing.push_back(out);
  }
  return existing;
}

// The memory the run needs and the workers chosen for it: fewer writers,
// then fewer frames read ahead, where the usual number would not fit.
struct MemoryPlan {
  MemoryNeed need;
  MemoryLimit limit;
  Workers chosen, usual;
};

// Throws MemoryError with the figures when even the fewest workers would
// not fit; a picture too large on its own was refused by openClip.
MemoryPlan planMemory(const Options &options, const Clip &clip,
                      const Outputs &outputs) {
  MemoryPlan plan;
  MemoryNeed &need = plan.need;
  need.frame = clip.frameBytes;
  need.sequence = clip.sequence.has_value();
  const int frames = static_cast<int>(clip.frames.size());
  if (!outputs.sheet.empty()) {
    const int count =
        static_cast<int>(sheetFrames(0, frames - 1, options.sheetCount).size());
    const auto [w, h] = ContactSheet::sizeFor(clip.width, clip.height,
                                              options.sheetThumb, count);
    // In floats; the file's values are made a band of rows at a time.
    need.sheet = 16.0 * static_cast<double>(w) * static_cast<double>(h);
    need.sheetSize = std::to_string(w) + "x" + std::to_string(h);
  }
  if (!outputs.plot.empty())
    need.plot = 16.0 * kPlotWidth * kPlotHeight;
  if (!outputs.container.empty())
    need.video = Video::memoryFor(outputs.container, clip.width, clip.height,
                                  options.videoWidth, frames);
  plan.limit = memoryLimit();
  plan.usual = defaultWorkers();
  plan.chosen = fewestWorkers(need, plan.limit);
  if (need.total(plan.chosen) > plan.limit.bytes)
    throw MemoryError("out of memory: the run needs about " +
                      need.figures(plan.chosen) + ", even with " +
                      workersText(plan.chosen, need.sequence) + "; " +
                      allowedText(plan.limit));
  workers = plan.chosen;
  return plan;
}

// "1 writer thread instead of 4, so that ..." when the plan took fewer
// workers than usual; empty otherwise.
std::string fewerWorkersNote(const MemoryPlan &plan) {
  const Workers &c = plan.chosen, &u = plan.usual;
  if (c.writers == u.writers && c.readAhead == u.readAhead)
    return "";
  std::string text = workersText(c, plan.need.sequence) + " instead of " +
                     workersText(u, plan.need.sequence);
  return text + ", so that the run's " + amount(plan.need.total(c)) +
         " fit: " + allowedText(plan.limit);
}

// Overwriting files that exist already follows ffmpeg: -y overwrites, -n
// never does, and otherwise the user is asked on a terminal and the run is
// refused without one.
void confirmOverwrite(const Options &options,
                      const std::vector<std::string> &existing) {
  if (existing.empty() || options.overwrite == Overwrite::always)
    return;
  const std::string which =
      "'" + existing.front() + "'" +
      (existing.size() > 1
           ? " and " + std::to_string(existing.size() - 1) + " more " +
                 (existing.size() > 2 ? "files" : "file")
           : std::string()) +
      (existing.size() > 1 ? " already exist" : " already exists");
  if (options.overwrite == Overwrite::ask && isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "tovrel-preview: %s. Overwrite? [y/N] ",
                 printable(which).c_str());
    std::fflush(stderr);
    std::string answer;
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
      answer += c;
    throwIfStopped();
    if (answer == "y" || answer == "Y" || answer == "yes")
      return;
    throw UsageError("not overwriting " +
                     which.substr(0, which.find(" already")));
  }
  throw UsageError(which + (options.overwrite == Overwrite::never
                                ? "; not overwriting (-n)"
                                : "; give -y to overwrite, or choose another "
                                  "--output, --sheet, --video or --plot"));
}

// Frames of the output pattern outside the range written: an earlier,
// longer run's. Reported so that a sequence read later is not taken for
// this run's.
std::vector<int> framesBeside(const Options &options, const Outputs &outputs,
                              const Clip &clip) {
  if (!options.writesFrames() || !outputs.frames.hasField)
    return {};
  std::vector<int> found;
  try {
    found = findSequence(outputs.frames);
  } catch (const InputError &) {
    return {};
  }
  std::vector<int> outside;
  for (int f : found)
    if (!std::binary_search(clip.frames.begin(), clip.frames.end(), f))
      outside.push_back(f);
  return outside;
}

// Whether the frames need an alpha channel: when the input has one, or
// when the effect can show something transparent, which it does where the
// picture shrinks with transparent edges or the data does not cover the
// frame.
bool keepsAlpha(ofx::Effect &instance, const Image &first) {
  if (first.info && first.info->alpha)
    return true;
  const Rect d = first.data;
  const bool covered = d.x1 <= 0 && d.y1 <= 0 && d.x2 >= first.frameWidth &&
                       d.y2 >= first.frameHeight;
  const bool transparentEdges = instance.param("edges").integer() != 1;
  const double least = std::min(instance.param("startZoom").number(),
                                instance.param("endZoom").number());
  return !covered || (transparentEdges && least < 1.0);
}

// The settings and button presses, checked against the declaration.
struct Controls {
  std::vector<Setting> settings;
  std::multimap<int, std::string> presses;  // frame -> button
};

Controls checkControls(ofx::Effect &descriptor, const Options &options,
                       const Clip &clip) {
  Controls controls;
  for (const auto &a : options.settings)
    controls.settings.push_back(checkSetting(descriptor, a));
  for (const auto &p : options.presses) {
    const int at = p.time ? *p.time : clip.range.first;
    if (at < clip.range.first || at > clip.range.last)
      throw UsageError("--press " + p.button + "@" + std::to_string(at) +
                       ": the clip runs " + std::to_string(clip.range.first) +
                       ".." + std::to_string(clip.range.last));
    if (!descriptor.params().find(p.button))
      throw UsageError("--press: the plug-in has no button '" + p.button + "'");
    controls.presses.emplace(at, p.button);
  }
  return controls;
}

// One instance on the clip, with the settings given.
ofx::Effect &makeInstance(ofx::Host &host, const Controls &controls,
                          const Clip &clip) {
  ofx::Effect *made = nullptr;
  try {
    made = &host.createInstance(kOfxImageEffectContextFilter);
  } catch (const std::exception &e) {
    throw PluginError(std::string("the plug-in refused an instance: ") +
                      e.what());
  }
  for (const auto &s : controls.settings)
    apply(*made, s);
  // Both clips run over the clip's own frames, not the host's default.
  for (const char *name :
       {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName})
    made->clip(name).setFrameRange(clip.range.first, clip.range.last);
  return *made;
}

// The plug-in's own verdict on the timing, asked through its read-out at
// the clip's first and last frames before anything renders: settings it
// cannot time (a motion window that ends before it starts) are refused
// in its words, as a bad setting is, and the dry run refuses them too.
void checkTiming(ofx::Effect &instance, const Clip &clip) {
  for (const int f : {clip.range.first, clip.range.last}) {
    check(instance, instance.instanceChanged("diagnostics", f),
          "its timing read-out", f);
    std::string problem;
    if (!parseReadout(instance.param("status").text(), &problem))
      throw UsageError("the plug-in cannot time these settings (frame " +
                       std::to_string(f) + "): " + problem);
  }
}

// The times at which the plug-in is asked for its factor: the sheet's
// frames, for their labels; for the plot, one time per column of its area
// and every rendered frame that gets a dot. None when the plug-in has no
// timing read-out: the labels then name the frame alone.
std::vector<double> traceTimes(bool readout, const Outputs &outputs,
                               const Clip &clip,
                               const std::vector<int> &sheetAt) {
  std::vector<double> times;
  if (!readout)
    return times;
  times.assign(sheetAt.begin(), sheetAt.end());
  if (!outputs.plot.empty()) {
    for (double t : plotTimes(clip.range.first, clip.range.last))
      times.push_back(t);
    if (clip.frames.size() <= static_cast<size_t>(kMostDots))
      times.insert(times.end(), clip.frames.begin(), clip.frames.end());
  }
  return times;
}

// The plot of what the plug-in did; `move` names the settings as they
// were when the clip began.
Plot makePlot(ofx::Effect &instance, const Controls &controls, const Clip &clip,
              const ZoomTrace &trace, const std::string &move) {
  Plot plot;
  plot.first = clip.range.first;
  plot.last = clip.range.last;
  plot.curve = trace.factors();
  plot.rendered = clip.frames;
  plot.legend = move;
  for (const auto &[f, button] : controls.presses)
    if (button == "swap")
      plot.legend += " | reversed at " + std::to_string(f);
  std::string window;
  if (trace.used())
    plot.window = motionWindow(instance, *trace.used());
  if (plot.window) {
    window = ", frames " + number(plot.window->first) + ".." +
             number(plot.window->second);
  }
  const size_t count = clip.frames.size();
  plot.key = "shaded: motion window" + window + " | " +
             (count <= static_cast<size_t>(kMostDots) ? "dots" : "ticks") +
             ": " + std::to_string(count) + " rendered frame" +
             (count == 1 ? "" : "s");
  return plot;
}

// The Source frames in clip order. Frames of a sequence are read when
// needed, and the next few are read on threads of their own while the
// host renders (decoding a detailed HD PNG takes several times as long as
// rendering it); a still is read once.
class SourceFrames {
 public:
  // Reads still running are waited for, their results dropped.
  SourceFrames(Clip &clip, Timing &timing)
      : clip_(clip), timing_(timing), size_{clip.width, clip.height, 0, 0, 4} {
    if (clip.sequence)
      loaded_ = clip.range.first;  // read by openClip already
  }

  const Image &at(int f) {
    if (!clip_.sequence)
      return clip_.still;
    if (loaded_ != f) {
      const auto found = ahead_.find(f);
      Timed read = found != ahead_.end() ? found->second.get()
                                         : readTimed(clip_.fileOf(f), size_);
      clip_.still = std::move(read.first);
      timing_.read += read.second;
      loaded_ = f;
    }
    // Frames behind are not needed any more (a failed read among them
    // does not matter); the ones ahead are started.
    ahead_.erase(ahead_.begin(), ahead_.upper_bound(f));
    auto next = std::upper_bound(clip_.frames.begin(), clip_.frames.end(), f);
    for (int n = 0; n < readAhead() && next != clip_.frames.end(); ++n, ++next)
      if (!ahead_.count(*next))
        ahead_.emplace(*next, std::async(std::launch::async, readTimed,
                                         clip_.fileOf(*next), size_));
    return clip_.still;
  }

 private:
  using Timed = std::pair<Image, Clock::duration>;
  // A frame of another size than the first is refused before its pixels
  // are read.
  static Timed readTimed(std::string file, ImageHeader size) {
    const auto t0 = Clock::now();
    Image image = readImage(file, &size);
    return Timed(std::move(image), Clock::now() - t0);
  }

  Clip &clip_;
  Timing &timing_;
  ImageHeader size_;
  std::optional<int> loaded_;
  std::map<int, std::future<Timed>> ahead_;
};

// Presses the buttons due just before frame `f` renders; the timing
// read-out gets a line of its own.
void pressButtons(ofx::Effect &instance, const Controls &controls, int f,
                  Progress &progress) {
  for (auto [p, end] = controls.presses.equal_range(f); p != end; ++p) {
    check(instance, instance.instanceChanged(p->second, f), "a button", f);
    if (p->second == "diagnostics") {
      progress.finish();
      std::printf("frame %d, %s: %s\n", f, p->second.c_str(),
                  printable(instance.param("status").text()).c_str());
    }
  }
}

// Frame `f` as the host shows it: the source frame the plug-in names when
// it answers identity, else what it renders into `rendered`.
const Image &produceFrame(ofx::Effect &instance, SourceFrames &sources,
                          const Clip &clip, Image &rendered, int f,
                          Outcome &outcome, Timing &timing) {
  ofx::Clip &source = instance.clip("Source");
  const Image &input = sources.at(f);
  // The output covers what the source covers, as a host's default region
  // of definition for a filter, and carries the source frame's attributes.
  if (rendered.bounds() != input.bounds()) {
    rendered = Image(input.width, input.height);
    rendered.x1 = input.x1;
    rendered.y1 = input.y1;
    rendered.frameWidth = input.frameWidth;
    rendered.frameHeight = input.frameHeight;
    rendered.data = rendered.bounds();
  }
  rendered.info = input.info;
  source.clearImages();
  source.setImage(f, hostImage(input));
  instance.clip("Output").setImage(hostImage(rendered));
  const auto t0 = Clock::now();
  ofx::ActionReply identity = instance.isIdentity(f);
  if (identity.status == kOfxStatOK) {
    // The output is the named clip's frame at the time given.
    const std::string name = identity.outArgs.has(kOfxPropName)
                                 ? identity.outArgs.getString(kOfxPropName)
                                 : "";
    const double t = identity.outArgs.has(kOfxPropTime)
                         ? identity.outArgs.getDouble(kOfxPropTime)
                         : f;
    if (name != "Source")
      throw PluginError("frame " + std::to_string(f) +
                        ": identity names the clip '" + name +
                        "'; only Source exists");
    if (t != std::floor(t) || t < clip.range.first || t > clip.range.last)
      throw PluginError("frame " + std::to_string(f) +
                        ": identity asks for source time " + number(t) +
                        ", outside the clip");
    timing.render += Clock::now() - t0;
    ++outcome.identities;
    outcome.identitySource = static_cast<int>(t);
    return sources.at(static_cast<int>(t));
  }
  if (identity.status != kOfxStatReplyDefault)
    check(instance, identity.status, "the identity query", f);
  check(instance, instance.render(f), "to render", f);
  timing.render += Clock::now() - t0;
  ++outcome.rendered;
  return rendered;
}

// The video's frame rate: the one asked for, else the footage's own, else
// 25 frames a second.
std::string videoRate(const Options &options, const Clip &clip) {
  if (!options.fps.empty())
    return options.fps;
  if (const FileInfo *info = clip.still.info.get()) {
    const auto p = info->attributes.find("FramesPerSecond", OIIO::TypeRational);
    if (p != info->attributes.end()) {
      const int *r = static_cast<const int *>(p->data());
      if (r[0] > 0 && r[1] > 0 && r[0] / r[1] <= 1000)
        return std::to_string(r[0]) + "/" + std::to_string(r[1]);
    }
  }
  return "25";
}

bool stopRequested() {
  return stopSignal() != 0;
}

// Everything written from the frames: the frames themselves on writer
// threads, each landing as soon as it is written, then the contact sheet
// and the video, which land only when every frame has.
class Results {
 public:
  Results(const Options &options, const Outputs &outputs, const Clip &clip,
          Outcome &outcome, Timing &timing)
      : outputs_(outputs),
        outcome_(outcome),
        timing_(timing),
        writers_(writerThreads()),
        writer_(outputs.format, writers_),
        writesFrames_(options.writesFrames()),
        linear_(isLinear(clip.still.info.get())) {
    if (!outputs.sheet.empty()) {
      // Spread over the frames rendered.
      for (int i : sheetFrames(0, static_cast<int>(clip.frames.size()) - 1,
                               options.sheetCount))
        sheetAt_.push_back(clip.frames[static_cast<size_t>(i)]);
      sheet_.emplace(clip.width, clip.height, options.sheetThumb,
                     static_cast<int>(sheetAt_.size()));
    }
    if (!outputs.container.empty()) {
      try {
        videoWanted_ = true;
        video_ = std::make_unique<Video>(
            options.video, outputs.container, clip.width, clip.height,
            videoRate(options, clip), options.videoWidth, options.videoTimeout);
      } catch (const VideoError &e) {
        // Said at once, so nobody waits for a video that will not come.
        failVideo(e);
      }
    }
  }

  int writers() const { return writers_; }
  // The frames shown on the contact sheet, ascending.
  const std::vector<int> &sheetAt() const { return sheetAt_; }

  // `zoom`: the plug-in's factor at frame f, for the sheet's label. The
  // writers get a copy of the frame.
  void add(int f, const Image &frame, std::optional<double> zoom) {
    if (writesFrames_)
      writer_.add(f, outputs_.frames.format(f), frame);
    show(f, frame, zoom);
  }

  // The frame just rendered, handed to the writers without a copy;
  // `rendered` gets a frame written earlier to render into next, or an
  // empty one.
  void addRendered(int f, Image &rendered, std::optional<double> zoom) {
    show(f, rendered, zoom);
    if (!writesFrames_)
      return;
    // A spare may have been a copy of a source frame, with its windows:
    // it is laid out as the frame rendered, or not used.
    Image next = writer_.spare();
    if (next.width == rendered.width && next.height == rendered.height) {
      next.x1 = rendered.x1;
      next.y1 = rendered.y1;
      next.frameWidth = rendered.frameWidth;
      next.frameHeight = rendered.frameHeight;
      next.data = rendered.data;
    } else {
      next = Image();
    }
    writer_.add(f, outputs_.frames.format(f), std::move(rendered));
    rendered = std::move(next);
  }

 private:
  void show(int f, const Image &frame, std::optional<double> zoom) {
    // The sheet and the video show the frame, as a viewer does.
    const bool onSheet =
        sheet_ && std::binary_search(sheetAt_.begin(), sheetAt_.end(), f);
    const Image *shown = &frame;
    if (onSheet || video_) {
      shown = &framed(frame, framed_);
      // Linear footage is shown as a viewer shows it.
      if (linear_) {
        display_ = *shown;
        encodeForDisplay(display_);
        shown = &display_;
      }
    }
    if (onSheet) {
      const auto t0 = Clock::now();
      sheet_->add(*shown, f, zoom);
      timing_.sheet += Clock::now() - t0;
    }
    if (video_) {
      const auto t0 = Clock::now();
      try {
        video_->add(*shown);
      } catch (const VideoError &e) {
        failVideo(e);  // the frames go on
      }
      timing_.video += Clock::now() - t0;
    }
  }

 public:
  // Waits for the frames and for ffmpeg, writes the sheet and the plot (if
  // given), then lands them and the video together: a stop signal or a
  // failure before that leaves the earlier ones in place.
  void finish(Progress &progress, const Plot *plot) {
    writer_.finish();
    timing_.write = writer_.busy();
    progress.finish();
    if (video_) {
      const auto t0 = Clock::now();
      try {
        video_->finish();
      } catch (const VideoError &e) {
        failVideo(e);
      }
      timing_.video += Clock::now() - t0;
    }
    throwIfStopped();
    std::unique_ptr<LandingFile> sheet, plotFile;
    if (sheet_) {
      const auto t0 = Clock::now();
      sheet =
          writeImageToLand(outputs_.sheet, sheet_->image(),
                           {Format::png, 8, false, false, true}, stopRequested);
      timing_.sheet += Clock::now() - t0;
    }
    throwIfStopped();
    if (plot) {
      plotFile =
          writeImageToLand(outputs_.plot, drawPlot(*plot),
                           {Format::png, 8, false, false, true}, stopRequested);
      throwIfStopped();
    }
    if (sheet) {
      sheet->land();
      replaced_.push_back("the contact sheet");
    }
    if (plotFile) {
      plotFile->land();
      replaced_.push_back("the plot");
    }
    if (video_) {
      try {
        video_->land();
        replaced_.push_back("the video");
      } catch (const OutputError &e) {
        failVideo(VideoError(e.what()));
      }
    }
  }

  // After a failure: frames being written are finished (they land), the
  // rest are dropped, and ffmpeg is stopped.
  void abandon() {
    writer_.abandon();
    video_.reset();
  }

  // What is on the disk after abandon(), for the message: the frames that
  // landed, in runs of consecutive numbers, and which of the sheet, the
  // plot and the video were written and which were not (an earlier one
  // then stays).
  std::string kept() const {
    std::vector<int> landed = writer_.landed();
    std::sort(landed.begin(), landed.end());
    std::string text;
    if (landed.empty()) {
      text = "no frame was finished, so none was kept";
    } else {
      text = "kept " + std::to_string(landed.size()) +
             (landed.size() == 1 ? " finished frame (" : " finished frames (") +
             landedRuns(landed) + "); no unfinished file was left";
    }
    std::vector<std::string> left;
    for (const char *what : {"the contact sheet", "the plot", "the video"})
      if (wanted(what) && std::find(replaced_.begin(), replaced_.end(), what) ==
                              replaced_.end())
        left.push_back(what);
    if (!replaced_.empty())
      text += "; " + listed(replaced_) +
              (replaced_.size() == 1 ? " was" : " were") +
              " written (over any earlier one)";
    if (!left.empty())
      text += "; " + listed(left) + " " +
              (left.size() == 1 ? "was not written (an earlier one stays "
                                  "as it was)"
                                : "were not written (earlier ones stay as "
                                  "they were)");
    return text;
  }

 private:
  // "f.0000 ... f.0010, f.0013": consecutive numbers as one run; after a
  // few runs, how many more frames.
  std::string landedRuns(const std::vector<int> &landed) const {
    constexpr size_t kMostRuns = 4;
    std::string text;
    size_t runs = 0, i = 0;
    while (i < landed.size()) {
      size_t j = i + 1;
      while (j < landed.size() && landed[j] == landed[j - 1] + 1)
        ++j;
      if (runs == kMostRuns) {
        text += ", and " + std::to_string(landed.size() - i) + " more up to " +
                baseOf(outputs_.frames.format(landed.back()));
        break;
      }
      text += runs == 0 ? outputs_.frames.format(landed[i])
                        : ", " + baseOf(outputs_.frames.format(landed[i]));
      if (j - i > 1)
        text += (j - i == 2 ? ", " : " ... ") +
                baseOf(outputs_.frames.format(landed[j - 1]));
      ++runs;
      i = j;
    }
    return text;
  }

  bool wanted(const std::string &what) const {
    return what == "the contact sheet" ? !outputs_.sheet.empty()
           : what == "the plot"        ? !outputs_.plot.empty()
                                       : videoWanted_;
  }

  static std::string listed(const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
      text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
  }

  void failVideo(const VideoError &e) {
    video_.reset();
    videoWanted_ = false;
    outcome_.videoProblem = e.what();
    std::fprintf(stderr, "tovrel-preview: %s\n", printable(e.what()).c_str());
  }

  const Outputs &outputs_;
  Outcome &outcome_;
  Timing &timing_;
  int writers_;
  FrameWriter writer_;
  std::vector<int> sheetAt_;
  std::optional<ContactSheet> sheet_;
  std::unique_ptr<Video> video_;
  bool videoWanted_ = false;           // a video is on its way
  std::vector<std::string> replaced_;  // outputs landed after the frames
  Image framed_, display_;
  bool writesFrames_;
  bool linear_;
};

// What a run would write, said instead of writing it. Files that exist
// are refused as the run refuses them (-n, or no terminal to ask on);
// otherwise they are named.
ExitCode dryRun(const Options &options, const Outputs &outputs,
                const Clip &clip, const std::vector<std::string> &existing,
                const MemoryPlan &memory) {
  if (options.overwrite == Overwrite::never ||
      (options.overwrite == Overwrite::ask && !isatty(STDIN_FILENO)))
    confirmOverwrite(options, existing);
  std::string what;
  if (options.writesFrames())
    what = counted(clip.frames.size(), "frame") + " to " + options.output;
  if (!outputs.sheet.empty())
    what += (what.empty() ? "" : "; ") + ("contact sheet " + outputs.sheet);
  if (!options.video.empty())
    what += (what.empty() ? "" : "; ") +
            ("video of " + counted(clip.frames.size(), "frame") + " " +
             options.video + videoNote(options, outputs.container, clip));
  if (!outputs.plot.empty())
    what += (what.empty() ? "" : "; ") + ("plot " + outputs.plot);
  std::printf("Would write %s\n", printable(what).c_str());
  std::printf("Would use about %s; %s\n",
              memory.need.figures(memory.chosen).c_str(),
              printable(allowedText(memory.limit)).c_str());
  const std::string fewer = fewerWorkersNote(memory);
  if (!fewer.empty())
    std::printf("Would use %s\n", printable(fewer).c_str());
  if (!existing.empty())
    std::printf(
        "%zu of these files %s and would be overwritten%s\n", existing.size(),
        existing.size() == 1 ? "exists" : "exist",
        options.overwrite == Overwrite::always ? "" : " (the run asks first)");
  return ExitCode::ok;
}

// Throws the failure being handled again, its message followed by `note`.
[[noreturn]] void rethrowWith(const std::string &note) {
  try {
    throw;
  } catch (const Interrupted &e) {
    throw Interrupted(e.signal, stopName(e.signal) + "; " + note);
  } catch (const UsageError &e) {
    throw UsageError(e.what() + ("; " + note));
  } catch (const InputError &e) {
    throw InputError(e.what() + ("; " + note));
  } catch (const PluginError &e) {
    throw PluginError(e.what() + ("; " + note));
  } catch (const OutputError &e) {
    throw OutputError(e.what() + ("; " + note));
  }
}

}  // namespace

// ---- the run ---------------------------------------------------------------

ExitCode run(const Options &options) {
  catchStopSignals();
  if (options.threads) {
    threadLimit = options.threads;
    OIIO::attribute("threads", options.threads);
  }
  const ofx::BundlePlaces places = ofx::bundlePlaces(
      TOVREL_BUILT_PREVIEW, TOVREL_BUILT_BUNDLE, TOVREL_OFX_DIR_FROM_BIN);
  std::string bundle;
  try {
    bundle = ofx::findBundle(options.bundle, std::getenv("OFX_PLUGIN_PATH"),
                             places.built, places.standard);
  } catch (const ofx::LoadError &e) {
    // A place the user named that holds no bundle is bad input; finding
    // none at all means the plug-in is not installed.
    if (!options.bundle.empty())
      throw InputError("--bundle: " + std::string(e.what()));
    throw PluginError(e.what());
  }
  ofx::Options hostOptions;
  hostOptions.hostName = options.hostName;
  hostOptions.logAborts = false;  // one call per row adds up over a clip
  ofx::Host host(hostOptions);
  try {
    host.start(bundle);
  } catch (const std::exception &e) {
    throw PluginError("cannot load '" + bundle + "': " + e.what());
  }
  if (options.describe) {
    describe(host, bundle);
    return ExitCode::ok;
  }
  // Everything the user gave is checked before the first frame renders.
  Outputs outputs = parseOutputs(options);
  Timing timing;
  const auto opened = Clock::now();
  Clip clip = openClip(options);
  timing.read += Clock::now() - opened;
  OutputFolders folders;
  std::optional<RunLock> lock;  // goes before the folders it is in
  const std::vector<std::string> existing =
      checkOutputs(options, clip, outputs, folders, lock);
  const Controls controls = checkControls(
      host.descriptor(kOfxImageEffectContextFilter), options, clip);
  const bool readout =
      hasReadout(host.descriptor(kOfxImageEffectContextFilter));
  if (!outputs.plot.empty() && !readout)
    throw PluginError(
        "--plot: the plug-in has no timing read-out (a \"diagnostics\" "
        "button and its \"status\" text) to give its zoom factor");
  if (options.timeline)
    host.setTimeBounds(options.timeline->first, options.timeline->last);
  ofx::Effect &instance = makeInstance(host, controls, clip);
  if (readout)
    checkTiming(instance, clip);
  const MemoryPlan memory = planMemory(options, clip, outputs);
  if (options.dryRun)
    return dryRun(options, outputs, clip, existing, memory);
  confirmOverwrite(options, existing);
  // What was agreed to holds at landing too: a file that appears meanwhile
  // at a name the run writes is not replaced.
  allowReplacing(options.overwrite == Overwrite::always, existing,
                 options.overwrite == Overwrite::never);
  const std::string fewer = fewerWorkersNote(memory);
  if (!fewer.empty() && !options.quiet)
    std::fprintf(stderr, "tovrel-preview: note: %s\n",
                 printable(fewer).c_str());
  const std::vector<int> beside = framesBeside(options, outputs, clip);
  outputs.format.alpha = keepsAlpha(instance, clip.still);
  throwIfStopped();

  Outcome outcome;
  Results results(options, outputs, clip, outcome, timing);
  ZoomTrace trace(instance,
                  traceTimes(readout, outputs, clip, results.sheetAt()),
                  !outputs.plot.empty());
  const std::string move = readout ? describeMove(instance) : "";
  Progress progress(options.quiet ? 0 : static_cast<int>(clip.frames.size()));
  const auto started = Clock::now();
  try {
    SourceFrames sources(clip, timing);
    Image rendered(clip.width, clip.height);
    int done = 0;
    for (int f = clip.range.first; f <= clip.range.last; ++f) {
      throwIfStopped();
      // Buttons are pressed in clip order, also before frames not rendered.
      pressButtons(instance, controls, f, progress);
      if (!std::binary_search(clip.frames.begin(), clip.frames.end(), f)) {
        trace.readFrame(f, clip.range.last);
        continue;
      }
      const int identities = outcome.identities;
      const Image &frame =
          produceFrame(instance, sources, clip, rendered, f, outcome, timing);
      // After the frame, so that a failing plug-in says so in its own words.
      trace.readFrame(f, clip.range.last);
      if (&frame == &rendered)
        results.addRendered(f, rendered, trace.at(f));
      else
        results.add(f, frame, trace.at(f));
      if (options.verbose) {
        progress.finish();
        std::printf("frame %d: %s\n", f,
                    outcome.identities > identities
                        ? ("identity, source frame " +
                           std::to_string(outcome.identitySource))
                              .c_str()
                        : "rendered");
      }
      progress.update(++done);
    }
    std::optional<Plot> plot;
    if (!outputs.plot.empty())
      plot = makePlot(instance, controls, clip, trace, move);
    results.finish(progress, plot ? &*plot : nullptr);
  } catch (const std::bad_alloc &) {
    throw;
  } catch (...) {
    results.abandon();
    progress.finish();
    rethrowWith(results.kept());
  }

  if (options.quiet)
    return outcome.videoProblem.empty() ? ExitCode::ok : ExitCode::video;
  report(options, clip, outputs.frames, outputs.format, outcome, timing,
         outputs.sheet, results.writers(), seconds(Clock::now() - started));
  if (!beside.empty())
    std::fprintf(stderr,
                 "tovrel-preview: note: %zu frame%s of %s not written now "
                 "(%d ... %d) %s from an earlier run, left as %s\n",
                 beside.size(), beside.size() == 1 ? "" : "s",
                 printable(options.output).c_str(), beside.front(),
                 beside.back(), beside.size() == 1 ? "is" : "are",
                 beside.size() == 1 ? "it was" : "they were");
  return outcome.videoProblem.empty() ? ExitCode::ok : ExitCode::video;
}

}  // namespace preview
