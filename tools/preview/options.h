// options.h - the command line of tovrel-preview and its exit statuses.
//
// parseOptions turns argv into an Options record and throws UsageError with
// the sentence to show for anything it cannot accept. It checks only the
// shape of each value; setting names, ranges and option texts are checked
// later against what the plug-in itself declares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors.h"

namespace preview {

// The exit statuses, as scripts see them.
enum class ExitCode : int {
  ok = 0,             // every frame (and the sheet and video) written
  usage = 1,          // bad option, pattern or setting; nothing rendered
  input = 2,          // a missing or unreadable input image
  plugin = 3,         // the bundle would not load, or the plug-in failed
  output = 4,         // an output file could not be written
  video = 5,          // ffmpeg failed; the frames were still written
  memory = 6,         // ran out of memory; finished frames kept
  hangup = 129,       // SIGHUP: the terminal went; finished frames kept
  interrupted = 130,  // Ctrl-C; finished frames kept
  terminated = 143    // SIGTERM; finished frames kept
};

// What to do with output files that exist already, as ffmpeg does.
enum class Overwrite {
  ask,     // ask on a terminal, refuse without one
  always,  // -y
  never    // -n
};

// A frame range, both ends inclusive, in whole frames.
struct FrameRange {
  int first = 0;
  int last = 0;
  int count() const { return last - first + 1; }
};

// One --set NAME=VALUE, still as text.
struct Assignment {
  std::string name;
  std::string value;
};

// One --press NAME[@TIME]: the button is pressed just before the frame at
// TIME renders (at the clip's first frame when no time is given).
struct Press {
  std::string button;
  std::optional<int> time;
};

struct Options {
  std::string input;    // image, numbered pattern, or empty for the chart
  bool sample = false;  // --sample: the chart, asked for by name
  std::string output = "out/preview/frame.####.png";
  bool outputGiven = false;
  std::string sheet;  // contact sheet; empty: next to the frames
  bool writeSheet = true;
  std::string video;   // .mp4 or .gif through ffmpeg; empty: none
  std::string plot;    // the zoom factor over the frames; empty: none
  std::string bundle;  // bundle or folder holding it; empty: search
  std::string hostName = "tovrel-preview";
  int frames = 100;  // length of a still image's clip
  bool framesGiven = false;
  std::optional<FrameRange> range;
  std::vector<int> renderOnly;  // empty: every frame of the clip
  std::optional<FrameRange> timeline;
  int chartWidth = 1920;
  int chartHeight = 1080;
  int depth = 0;  // bits per channel; 0: the format's default
  int sheetThumb = 240;
  int sheetCount = 12;
  std::string fps;           // num/den; empty: the input's own, else 25
  int videoWidth = 0;        // 0: GIFs Video::kGifWidth, others the frame's
  double videoTimeout = 60;  // seconds ffmpeg may make no progress
  bool noAudio = false;      // a movie's sound stays out of the video
  std::vector<Assignment> settings;
  std::vector<Press> presses;
  Overwrite overwrite = Overwrite::ask;
  bool stats = false;
  bool describe = false;
  bool help = false;
  bool bare = false;  // no argument at all: the usage, and nothing run
  bool version = false;
  bool quiet = false;    // errors only
  bool verbose = false;  // a line per frame
  bool dryRun = false;   // check everything, write nothing
  int threads = 0;       // worker threads; 0: as the machine has cores

  // Full-size frames are written unless a video alone was asked for.
  bool writesFrames() const { return outputGiven || video.empty(); }
};

// `text` as it may be shown on a terminal: control characters (C0, DEL and
// the C1 characters of UTF-8) written as \n, \t, \xHH or \u00HH, so that
// a file name, a setting or a host name cannot move the cursor, clear the
// screen or retitle the window. Everything else is kept as it is.
std::string printable(const std::string &text);

// Throws UsageError on the first argument it cannot accept.
Options parseOptions(int argc, const char *const *argv);

// The --help text: one line per option.
std::string helpText();

// What the bare command prints: how the tool is called, in a few lines.
std::string usageText();

// A frame rate, "25", "29.97" or "30000/1001", as "num/den" in lowest
// terms; the usual short names of the NTSC rates mean their exact ones.
std::string parseRate(const std::string &option, const std::string &text);

// Frames to render: N, FIRST-LAST or FIRST..LAST, separated by commas;
// ascending and each once.
std::vector<int> parseFrameList(const std::string &option,
                                const std::string &text);

// "FIRST..LAST" or "FIRST-LAST" with whole frames, negative ones too, as
// hosts number them ("-5..5", "-5-5", "-10--1"), and FIRST <= LAST.
FrameRange parseRange(const std::string &option, const std::string &text);

}  // namespace preview
