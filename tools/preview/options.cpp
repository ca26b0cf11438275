// options.cpp - command-line parsing for tovrel-preview.
//
// One table lists every option with its value name and help line, so the
// help text and the parser cannot drift apart.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <set>
#include <sstream>
#include <utility>

#include "formats.h"

namespace preview {
namespace {

struct OptionEntry {
  const char *name;   // long name, without the dashes
  char shortName;     // 0: none
  const char *value;  // value name; null for a flag
  std::string help;
  std::function<void(Options &, const std::string &)> apply;
};

// The furthest frame number either way: hosts number frames from below
// zero too.
constexpr int kFurthestFrame = 100000000;

// Whole-string integer parse; anything else is a usage error.
int parseInt(const std::string &option, const std::string &text, int low,
             int high) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low ||
      value > high) {
    std::ostringstream message;
    message << "--" << option << ": expected a whole number from " << low
            << " to " << high << ", got '" << text << "'";
    throw UsageError(message.str());
  }
  return static_cast<int>(value);
}

// --depth's help: the depths of every output format, and each one's for
// the chart.
std::string depthHelp() {
  std::string held, chart;
  for (const FormatRow &row : kFormats) {
    const std::string name = std::string(held.empty() ? "" : ", ") + row.name;
    held += name + " " + depthList(row);
    chart += name + " " +
             std::to_string(row.keeps[static_cast<size_t>(Samples::none)]);
  }
  return "bits per channel: " + held +
         " (default: the input's as far as the format holds it; for the "
         "chart " +
         chart + ")";
}

const std::vector<OptionEntry> &optionTable() {
  static const std::vector<OptionEntry> table = {
      {"input", 'i', "FILE",
       "image (PNG, JPEG, TIFF, OpenEXR) or numbered sequence such as "
       "shot.####.exr, shot.#.exr (four digits), shot.@.exr (one), "
       "shot.%04d.exr or shot.1001-1100#.exr; a file of that name is read "
       "as it is; without one, the built-in test chart",
       [](Options &o, const std::string &v) { o.input = v; }},
      {"sample", 0, nullptr,
       "render the built-in test chart (zone plate, spokes, checkers, corner "
       "markers; see --size) with the defaults into "
       "out/preview/frame.####.png",
       [](Options &o, const std::string &) { o.sample = true; }},
      {"output", 'o', "PATTERN",
       "frames to write, with a frame-number field as in --input; %#, %@ "
       "and %% are a literal #, @ and %; format by extension: " +
           extensionList(true) + " (default out/preview/frame.####.png)",
       [](Options &o, const std::string &v) {
         o.output = v;
         o.outputGiven = true;
       }},
      {"depth", 0, "BITS", depthHelp(),
       [](Options &o, const std::string &v) {
         o.depth = parseInt("depth", v, 8, 32);
         if (!someFormatHolds(o.depth))
           throw UsageError("--depth: expected " + everyDepth() + ", got '" +
                            v + "'");
       }},
      {"frames", 0, "N",
       "length of the clip made from a still image or the chart (default "
       "100)",
       [](Options &o, const std::string &v) {
         o.frames = parseInt("frames", v, 1, 1000000);
         o.framesGiven = true;
       }},
      {"range", 0, "FIRST-LAST",
       "the clip's frame range, e.g. 1001-1100 or -5..5 (default "
       "0..frames-1, or a sequence's own numbers)",
       [](Options &o, const std::string &v) {
         o.range = parseRange("range", v);
       }},
      {"frames-to-render", 0, "FRAMES",
       "render and write only these frames of the clip, e.g. 20-30 or "
       "1,5,10..12; the clip's range, which drives the timing, stays",
       [](Options &o, const std::string &v) {
         o.renderOnly = parseFrameList("frames-to-render", v);
       }},
      {"timeline", 0, "FIRST-LAST",
       "timeline bounds the host reports (default: none)",
       [](Options &o, const std::string &v) {
         o.timeline = parseRange("timeline", v);
       }},
      {"host-name", 0, "TEXT",
       "the name the host gives itself, e.g. \"DaVinci Resolve\" (default "
       "tovrel-preview)",
       [](Options &o, const std::string &v) { o.hostName = v; }},
      {"set", 's', "NAME=VALUE",
       "set a number or choice setting; a choice by option text or index; "
       "repeatable",
       [](Options &o, const std::string &v) {
         const auto equals = v.find('=');
         if (equals == std::string::npos || equals == 0)
           throw UsageError("--set: expected NAME=VALUE, got '" + v + "'");
         if (equals + 1 == v.size())
           throw UsageError("--set " + v.substr(0, equals) +
                            ": the value is empty; expected NAME=VALUE");
         o.settings.push_back({v.substr(0, equals), v.substr(equals + 1)});
       }},
      {"press", 0, "BUTTON[@FRAME]",
       "press swap or diagnostics just before FRAME renders (default: the "
       "first frame); diagnostics prints the timing read-out; repeatable",
       [](Options &o, const std::string &v) {
         Press press;
         const auto at = v.find('@');
         press.button = v.substr(0, at);
         if (at != std::string::npos)
           press.time = parseInt("press", v.substr(at + 1), -kFurthestFrame,
                                 kFurthestFrame);
         if (press.button != "swap" && press.button != "diagnostics")
           throw UsageError("--press: unknown button '" + press.button +
                            "'; buttons: swap, diagnostics");
         o.presses.push_back(press);
       }},
      {"sheet", 0, "FILE.png",
       "contact sheet (default: named after the frames and beside them, "
       "f.contact-sheet.png for f.####.png, or after a video alone, "
       "v.mp4.contact-sheet.png)",
       [](Options &o, const std::string &v) { o.sheet = v; }},
      {"no-sheet", 0, nullptr, "do not write a contact sheet",
       [](Options &o, const std::string &) { o.writeSheet = false; }},
      {"sheet-thumb", 0, "PIXELS",
       "thumbnail width in the contact sheet (default 240)",
       [](Options &o, const std::string &v) {
         o.sheetThumb = parseInt("sheet-thumb", v, 8, 4096);
       }},
      {"sheet-count", 0, "N",
       "thumbnails in the contact sheet, spread over the clip (default 12)",
       [](Options &o, const std::string &v) {
         o.sheetCount = parseInt("sheet-count", v, 1, 1000);
       }},
      {"plot", 0, "FILE.png",
       "draw the zoom factor the plug-in gives over the clip's frames: the "
       "motion window shaded, the rendered frames marked, the easing and "
       "progression named",
       [](Options &o, const std::string &v) { o.plot = v; }},
      {"video", 0, "FILE.mp4|.mov|.gif",
       "encode a video with ffmpeg from the PATH: H.264 (.mp4) or ProRes "
       "422 HQ (.mov) tagged BT.709, or a GIF; without --output, the video "
       "alone (no full-size frames)",
       [](Options &o, const std::string &v) { o.video = v; }},
      {"fps", 0, "RATE",
       "frame rate of the video: 25, 29.97 or 30000/1001 (default: the "
       "input's own, else 25)",
       [](Options &o, const std::string &v) { o.fps = parseRate("fps", v); }},
      {"video-width", 0, "PIXELS",
       "scale the video down to at most this width (default: GIF 640, "
       "others the frame's)",
       [](Options &o, const std::string &v) {
         o.videoWidth = parseInt("video-width", v, 16, 16384);
       }},
      {"video-timeout", 0, "SECONDS",
       "stop ffmpeg and fail the video when it takes no frame, or writes "
       "nothing after the last, for this long (default 60)",
       [](Options &o, const std::string &v) {
         errno = 0;
         char *end = nullptr;
         const double seconds = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || errno == ERANGE ||
             !(seconds > 0 && seconds <= 86400) ||
             v.find_first_not_of("0123456789.") != std::string::npos)
           throw UsageError(
               "--video-timeout: expected seconds, more than 0 and at "
               "most 86400, such as 60 or 2.5, got '" +
               v + "'");
         o.videoTimeout = seconds;
       }},
      {"no-audio", 0, nullptr,
       "leave a movie input's sound out of the video (default: the same "
       "span of it, AAC in .mp4, PCM in .mov)",
       [](Options &o, const std::string &) { o.noAudio = true; }},
      {"size", 0, "WxH", "size of the built-in test chart (default 1920x1080)",
       [](Options &o, const std::string &v) {
         const auto x = v.find('x');
         if (x == std::string::npos)
           throw UsageError("--size: expected WxH, got '" + v + "'");
         o.chartWidth = parseInt("size", v.substr(0, x), 1, 16384);
         o.chartHeight = parseInt("size", v.substr(x + 1), 1, 16384);
       }},
      {"bundle", 0, "PATH",
       "Tovrel.ofx.bundle or a folder holding it (default: the first in "
       "OFX_PLUGIN_PATH, else this build's)",
       [](Options &o, const std::string &v) { o.bundle = v; }},
      {"overwrite", 'y', nullptr,
       "overwrite output files that exist already (default: ask on a "
       "terminal, refuse without one)",
       [](Options &o, const std::string &) {
         if (o.overwrite == Overwrite::never)
           throw UsageError("-y and -n contradict each other");
         o.overwrite = Overwrite::always;
       }},
      {"no-overwrite", 'n', nullptr,
       "never overwrite an output file; refuse the run when one exists",
       [](Options &o, const std::string &) {
         if (o.overwrite == Overwrite::always)
           throw UsageError("-y and -n contradict each other");
         o.overwrite = Overwrite::never;
       }},
      {"describe", 0, nullptr,
       "print what the plug-in declares (settings, ranges, options) and exit",
       [](Options &o, const std::string &) { o.describe = true; }},
      {"stats", 0, nullptr,
       "print the time spent reading, rendering and writing",
       [](Options &o, const std::string &) { o.stats = true; }},
      {"dry-run", 0, nullptr,
       "check the input, the settings and every output, say what would be "
       "written, and write nothing",
       [](Options &o, const std::string &) { o.dryRun = true; }},
      {"threads", 0, "N",
       "worker threads for reading, writing and OpenImageIO (default: as "
       "many as the machine has cores)",
       [](Options &o, const std::string &v) {
         o.threads = parseInt("threads", v, 1, 1024);
       }},
      {"quiet", 'q', nullptr, "no progress bar, summary or notes; errors only",
       [](Options &o, const std::string &) {
         if (o.verbose)
           throw UsageError("-q and -v contradict each other");
         o.quiet = true;
       }},
      {"verbose", 'v', nullptr,
       "a line per frame: rendered, or the source frame it is (identity)",
       [](Options &o, const std::string &) {
         if (o.quiet)
           throw UsageError("-q and -v contradict each other");
         o.verbose = true;
       }},
      {"version", 0, nullptr, "print the version and exit",
       [](Options &o, const std::string &) { o.version = true; }},
      {"help", 'h', nullptr, "show this help",
       [](Options &o, const std::string &) { o.help = true; }},
  };
  return table;
}

const OptionEntry *findOption(const std::string &arg) {
  for (const auto &entry : optionTable()) {
    if (arg == std::string("--") + entry.name)
      return &entry;
    if (entry.shortName && arg.size() == 2 && arg[0] == '-' &&
        arg[1] == entry.shortName)
      return &entry;
  }
  return nullptr;
}

}  // namespace

std::string parseRate(const std::string &option, const std::string &text) {
  const auto bad = [&] {
    return UsageError("--" + option +
                      ": expected a frame rate such as 25, 29.97 or "
                      "30000/1001, got '" +
                      text + "'");
  };
  const auto digits = [](const std::string &t) {
    return !t.empty() && t.size() <= 9 &&
           std::all_of(t.begin(), t.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto slash = text.find('/');
  long num = 0, den = 1;
  if (slash != std::string::npos) {
    const std::string a = text.substr(0, slash), b = text.substr(slash + 1);
    if (!digits(a) || !digits(b))
      throw bad();
    num = std::atol(a.c_str());
    den = std::atol(b.c_str());
  } else {
    // The NTSC rates by their usual short names.
    static const std::pair<const char *, const char *> ntsc[] = {
        {"23.976", "24000/1001"}, {"23.98", "24000/1001"},
        {"29.97", "30000/1001"},  {"47.952", "48000/1001"},
        {"59.94", "60000/1001"},  {"119.88", "120000/1001"}};
    for (const auto &[name, rate] : ntsc)
      if (text == name)
        return rate;
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part =
        dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if (!digits(whole) || (dot != std::string::npos && !digits(part)) ||
        part.size() > 6)
      throw bad();
    num = std::atol((whole + part).c_str());
    for (size_t i = 0; i < part.size(); ++i)
      den *= 10;
  }
  if (num <= 0 || den <= 0 || num / den > 1000)
    throw bad();
  const long g = std::gcd(num, den);
  return std::to_string(num / g) + "/" + std::to_string(den / g);
}

FrameRange parseRange(const std::string &option, const std::string &text) {
  // FIRST..LAST or FIRST-LAST, as oiiotool and ffmpeg users write them; a
  // dash that starts the text is FIRST's sign.
  const auto dots = text.find("..");
  const auto dash = text.find('-', 1);
  const size_t split = dots != std::string::npos ? dots : dash;
  const size_t skip = dots != std::string::npos ? 2 : 1;
  if (split == std::string::npos || split == 0)
    throw UsageError("--" + option +
                     ": expected FIRST-LAST or FIRST..LAST, "
                     "got '" +
                     text + "'");
  FrameRange range;
  range.first =
      parseInt(option, text.substr(0, split), -kFurthestFrame, kFurthestFrame);
  range.last = parseInt(option, text.substr(split + skip), -kFurthestFrame,
                        kFurthestFrame);
  if (range.first > range.last)
    throw UsageError("--" + option + ": FIRST must not be after LAST in '" +
                     text + "'");
  return range;
}

std::vector<int> parseFrameList(const std::string &option,
                                const std::string &text) {
  std::vector<int> frames;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    if (!item.empty() &&
        item.find_first_not_of("0123456789", item[0] == '-' ? 1 : 0) ==
            std::string::npos) {
      frames.push_back(parseInt(option, item, -kFurthestFrame, kFurthestFrame));
      continue;
    }
    const FrameRange r = parseRange(option, item);
    if (r.count() > 1000000)
      throw UsageError("--" + option + ": '" + item + "' is too long a range");
    for (int f = r.first; f <= r.last; ++f)
      frames.push_back(f);
  }
  if (frames.empty() || text.back() == ',')
    throw UsageError("--" + option +
                     ": expected frames such as 20-30 or "
                     "1,5,10..12, got '" +
                     text + "'");
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

std::string printable(const std::string &text) {
  std::string shown;
  shown.reserve(text.size());
  char escape[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown += escape;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080..U+009F, which some terminals obey as controls.
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      shown += escape;
      ++i;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

Options parseOptions(int argc, const char *const *argv) {
  Options options;
  // As oiiotool and ffmpeg do, the bare command shows how it is called
  // rather than write a clip into whatever folder it was started in.
  if (argc <= 1) {
    options.bare = true;
    return options;
  }
  std::set<std::string> given;  // long names
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // --name=value is the same as --name value.
    const auto equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      inlineValue = true;
    }
    const OptionEntry *entry = findOption(arg);
    if (!entry) {
      // A lone argument that is not an option is the input.
      if (arg.empty() && !inlineValue)
        throw UsageError("the input's name is empty; expected FILE");
      if (arg[0] != '-' && !inlineValue) {
        // -n once gave the clip's length; "-n 50" must not read a file
        // named 50.
        if (i > 1 && std::string(argv[i - 1]) == "-n" &&
            arg.find_first_not_of("0123456789") == std::string::npos)
          throw UsageError(
              "-n means never overwrite; the length of the "
              "clip is --frames " +
              arg);
        // A second word would otherwise replace the first without a word.
        if (given.count("input"))
          throw UsageError("unexpected argument '" + arg +
                           "' (one input is given with -i)");
        options.input = arg;
        given.insert("input");
        continue;
      }
      throw UsageError("unknown option '" + arg + "' (see --help)");
    }
    if (entry->value && !inlineValue) {
      if (i + 1 >= argc)
        throw UsageError(arg + " needs a value: " + entry->value);
      value = argv[++i];
    } else if (!entry->value && inlineValue) {
      throw UsageError(arg + " takes no value");
    }
    // An unset variable in a script gives an empty value: that is a
    // mistake to report, never the option's default.
    if (entry->value && value.empty())
      throw UsageError(
          arg +
          (arg.size() == 2 ? std::string(" (--") + entry->name + ")" : "") +
          " has an empty value; expected " + entry->value);
    // The second of two would win silently; only --set and --press add up.
    const std::string name = entry->name;
    if (given.count(name) && name != "set" && name != "press")
      throw UsageError(
          name == "input"
              ? "the input is given twice ('" + options.input + "' and '" +
                    value + "'); give one input"
              : arg +
                    (arg.size() == 2 ? std::string(" (--") + name + ")" : "") +
                    " is given twice; give it once");
    entry->apply(options, value);
    given.insert(entry->name);
  }
  // An option that would be ignored is refused, with the reason.
  const auto refuse = [&](const char *option, const char *why) {
    if (given.count(option))
      throw UsageError(std::string("--") + option + " " + why);
  };
  if (!options.input.empty())
    refuse("size", "is the built-in chart's size; an input has its own");
  if (options.sample && !options.input.empty())
    throw UsageError("--sample renders the built-in chart, and '" +
                     options.input + "' is an input too; give one of them");
  if (options.video.empty())
    refuse("fps", "is the video's frame rate; give --video too");
  if (!options.writeSheet)
    for (const char *sheet : {"sheet", "sheet-thumb", "sheet-count"})
      refuse(sheet, "is for the contact sheet, which --no-sheet turns off");
  if (options.video.empty())
    refuse("video-width", "is the video's width; give --video too");
  if (options.video.empty())
    refuse("video-timeout", "is for ffmpeg's video; give --video too");
  if (options.video.empty())
    refuse("no-audio", "is for the video's sound; give --video too");
  if (!options.writesFrames())
    refuse("depth",
           "is for the frames, and a video alone writes none; give "
           "--output too");
  if (options.quiet)
    refuse("stats", "prints figures and -q prints none; give one of them");
  if (options.describe) {
    // Only what chooses the bundle and the host matters to --describe.
    for (const std::string &name : given)
      if (name != "describe" && name != "bundle" && name != "host-name")
        throw UsageError("--" + name +
                         " does nothing with --describe, which prints what "
                         "the plug-in declares and renders nothing");
    if (!options.input.empty())
      throw UsageError("'" + options.input +
                       "' does nothing with --describe, which renders "
                       "nothing");
  }
  return options;
}

std::string helpText() {
  constexpr size_t indent = 30, width = 80;
  std::ostringstream text;
  text << "usage: tovrel-preview [options] [-i] INPUT\n"
          "       tovrel-preview --sample [options]\n"
          "Renders Tovrel Auto Zoom over every frame of a clip through an "
          "OpenFX host,\nthen writes the frames and a contact sheet (and, when "
          "asked, a video and a plot\nof the zoom factor).\n\n";
  for (const auto &entry : optionTable()) {
    std::string left = "  ";
    left +=
        entry.shortName ? std::string("-") + entry.shortName + ", " : "    ";
    left += std::string("--") + entry.name;
    if (entry.value)
      left += std::string(" ") + entry.value;
    // The help wraps at word boundaries into a column of its own.
    std::istringstream words(entry.help);
    std::string line = left, word;
    if (line.size() + 1 >= indent) {
      text << line << "\n";
      line.clear();
    }
    line.resize(indent, ' ');
    bool empty = true;
    while (words >> word) {
      if (!empty && line.size() + 1 + word.size() > width) {
        text << line << "\n";
        line = std::string(indent, ' ');
        empty = true;
      }
      line += (empty ? "" : " ") + word;
      empty = false;
    }
    text << line << "\n";
  }
  text << "\nExit status: 0 done, 1 bad usage, 2 bad input, 3 plug-in "
          "error, 4 write error,\n5 no video (the frames were written), "
          "6 out of memory, 129, 130, 143 stopped\nby SIGHUP, Ctrl-C or "
          "SIGTERM (finished frames kept).\n";
  return text.str();
}

std::string usageText() {
  return "usage: tovrel-preview [options] [-i] INPUT   render a clip of INPUT\n"
         "       tovrel-preview --sample [options]    render the built-in "
         "test chart\n"
         "       tovrel-preview --describe            list the plug-in's "
         "settings\n"
         "Renders Tovrel Auto Zoom over every frame of a clip through an "
         "OpenFX host.\n"
         "Every option: tovrel-preview --help\n";
}

}  // namespace preview
