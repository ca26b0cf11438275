// results.cpp - what is written from the frames: the frames themselves, the
// contact sheet, the plot and the video.
#include "results.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "budget.h"
#include "channels.h"
#include "clip.h"
#include "contact_sheet.h"
#include "controls.h"
#include "errors.h"
#include "files.h"
#include "formats.h"
#include "image_io.h"
#include "move.h"
#include "ofx_host.h"
#include "options.h"
#include "outputs.h"
#include "plot.h"
#include "progress.h"
#include "stop.h"
#include "tally.h"
#include "video.h"
#include "words.h"

namespace preview {

// Picks the times, plot and frame rate for a run, then spreads each finished frame over the
// outputs asked for. A frame goes to the writer threads and, through show, to the contact sheet
// and the video. Once the last frame is in, finish waits for the writers and the video, and only
// then lands sheet, plot and video in that order. After a failure, abandon has to come before
// kept, which words what is on the disk from the writer's landed frames and replaced_. A video
// failure does not end the run: failVideo drops the video and the rest goes on.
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
    // Above kMostDots the plot draws ticks, which need no factor of their own. makePlot makes the
    // same test for its key, so the two must change together.
    if (clip.frames.size() <= static_cast<size_t>(kMostDots))
      times.insert(times.end(), clip.frames.begin(), clip.frames.end());
  }
  // The list is neither sorted nor rid of duplicates: a sheet frame that also gets a dot is in it
  // twice.
  return times;
}

Plot makePlot(ofx::Effect &instance, const Controls &controls, const Clip &clip,
              const ZoomTrace &trace, const std::string &move) {
  Plot plot;
  plot.first = clip.range.first;
  plot.last = clip.range.last;
  plot.curve = trace.factors();
  plot.rendered = clip.frames;
  plot.legend = move;
  // Presses of "swap" at 10 and 30 add " | reversed at 10 | reversed at 30"; other buttons leave
  // the legend alone.
  for (const auto &[f, button] : controls.presses)
    if (button == "swap")
      plot.legend += " | reversed at " + std::to_string(f);
  std::string window;
  // With no time in use the window stays empty, and the key then names the shading without frame
  // numbers.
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

std::string videoRate(const Options &options, const Clip &clip) {
  if (!options.fps.empty())
    return options.fps;
  if (const FileInfo *info = clip.still.info.get()) {
    const auto p = info->attributes.find("FramesPerSecond", OIIO::TypeRational);
    if (p != info->attributes.end()) {
      const int *r = static_cast<const int *>(p->data());
      // The signs are tested first, so the division never meets a zero. It is a whole-number
      // division: 24000/1001 counts as 23 and passes, 1001/1 does not.
      if (r[0] > 0 && r[1] > 0 && r[0] / r[1] <= 1000)
        return std::to_string(r[0]) + "/" + std::to_string(r[1]);
    }
  }
  return "25";
}

namespace {

bool stopRequested() {
  return stopSignal() != 0;
}

}  // namespace

// writers_ must stay declared before writer_, which is built from it. Outputs, outcome and timing
// are held by reference and must outlive this object.
Results::Results(const Options &options, const Outputs &outputs,
                 const Clip &clip, Outcome &outcome, Timing &timing)
    : outputs_(outputs),
      outcome_(outcome),
      timing_(timing),
      writers_(writerThreads()),
      writer_(outputs.format, writers_),
      writesFrames_(options.writesFrames()),
      linear_(isLinear(clip.still.info.get())) {
  // sheetFrames gives positions in clip.frames, not frame numbers: position 5 of a clip that
  // starts at 100 without gaps is frame 105. The order must stay ascending, as show searches
  // sheetAt_ by halves.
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
      // A movie's sound goes with the frames taken from it, as long as
      // they play at the movie's rate: at another it could not keep time.
      const std::string rate = videoRate(options, clip);
      std::optional<AudioSpan> audio;
      if (clip.movie && clip.movie->audio && !options.noAudio) {
        // A rate without a slash leaves den at 1. Cross-multiplying compares exactly: 30 against
        // 30000/1001 gives 30030 and 30000, so the sound is left out.
        long num = 0, den = 1;
        const bool sameRate =
            std::sscanf(rate.c_str(), "%ld/%ld", &num, &den) >= 1 &&
            num * clip.movie->rateDen == den * clip.movie->rateNum;
        // Seconds per frame: at 25 fps, 100 frames from frame 50 take the sound from 2 s on, for 4
        // s.
        const double frame =
            static_cast<double>(clip.movie->rateDen) / clip.movie->rateNum;
        if (sameRate)
          audio = AudioSpan{clip.movie->path, clip.frames.front() * frame,
                            static_cast<double>(clip.frames.size()) * frame};
        else if (!options.quiet)
          std::fprintf(stderr,
                       "tovrel-preview: note: the video runs at %s fps and "
                       "the movie at %s, so its sound is left out\n",
                       rate.c_str(), clip.movie->rate().c_str());
      }
      // Set before the video is made, because failVideo clears it again if that throws.
      videoWanted_ = true;
      video_ = std::make_unique<Video>(
          options.video, outputs.container, clip.width, clip.height, rate,
          options.videoWidth, options.videoTimeout, audio ? &*audio : nullptr);
    } catch (const VideoError &e) {
      // Said at once, so nobody waits for a video that will not come.
      failVideo(e);
    }
  }
}

void Results::add(int f, const Image &frame, std::optional<double> zoom) {
  if (writesFrames_)
    writer_.add(f, outputs_.frames.format(f), frame);
  show(f, frame, zoom);
}

void Results::addRendered(int f, Image &rendered, std::optional<double> zoom) {
  // This must come before the move below, after which `rendered` no longer holds the picture.
  show(f, rendered, zoom);
  if (!writesFrames_)
    return;
  // The spare is taken once the frame is queued: the writer that made
  // room has just given one back, where before it a fresh frame (a page
  // fault per 4 KiB) was made whenever all writers were busy.
  const int width = rendered.width, height = rendered.height;
  // The layout is noted now because the move takes the frame away.
  const int x1 = rendered.x1, y1 = rendered.y1;
  const int frameWidth = rendered.frameWidth,
            frameHeight = rendered.frameHeight;
  const Rect data = rendered.data;
  writer_.add(f, outputs_.frames.format(f), std::move(rendered));
  Image next = writer_.spare();
  // A spare may have been a copy of a source frame, with its windows:
  // it is laid out as the frame rendered, or not used.
  if (next.width == width && next.height == height) {
    next.x1 = x1;
    next.y1 = y1;
    next.frameWidth = frameWidth;
    next.frameHeight = frameHeight;
    next.data = data;
  } else {
    // The next render then starts from an empty image instead of one of the wrong size.
    next = Image();
  }
  rendered = std::move(next);
}

void Results::show(int f, const Image &frame, std::optional<double> zoom) {
  // The sheet and the video show the frame, as a viewer does.
  const bool onSheet =
      sheet_ && std::binary_search(sheetAt_.begin(), sheetAt_.end(), f);
  const Image *shown = &frame;
  if (onSheet || video_) {
    shown = &framed(frame, framed_);
    // Linear footage is shown as a viewer shows it.
    if (linear_) {
      // Encoding works on a copy: the frame itself may still be on its way to the writers, whose
      // files must keep the linear values.
      copyPicture(*shown, display_);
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
      // This also empties video_, so later frames skip this block.
      failVideo(e);  // the frames go on
    }
    timing_.video += Clock::now() - t0;
  }
}

void Results::finish(Progress &progress, const Plot *plot) {
  writer_.finish();
  // Read only after the writers are done, so that the sum covers every frame.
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
  // Both are written in full before either lands, so a failure in the plot leaves an earlier sheet
  // in place.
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
    // The last look at the stop signal: the landings below run without another.
    throwIfStopped();
  }
  if (sheet) {
    sheet->land();
    // Noted only once land() has returned, so kept() is right even if the plot then fails. The
    // wording must match the names in kept() and wanted().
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
      // Turned into a video failure, so the frames and sheet stand and the run ends with the video
      // exit code.
      failVideo(VideoError(e.what()));
    }
  }
}

void Results::abandon() {
  writer_.abandon();
  video_.reset();
}

std::string Results::kept() const {
  // Sorted because landedRuns finds runs by comparing neighbours.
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
  // A video that failed earlier is not listed here, since failVideo has already reported it and
  // cleared videoWanted_.
  for (const char *what : {"the contact sheet", "the plot", "the video"})
    if (wanted(what) &&
        std::find(replaced_.begin(), replaced_.end(), what) == replaced_.end())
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

std::string Results::landedRuns(const std::vector<int> &landed) const {
  constexpr size_t kMostRuns = 4;
  std::string text;
  size_t runs = 0, i = 0;
  while (i < landed.size()) {
    size_t j = i + 1;
    // j stops one past the run: for 4, 5, 6, 9 it goes from 1 to 3.
    while (j < landed.size() && landed[j] == landed[j - 1] + 1)
      ++j;
    // Reached only when a fifth run exists: 1, 3, 5, 7, 9, 10 names four frames, then "and 2 more
    // up to" the last.
    if (runs == kMostRuns) {
      text += ", and " + std::to_string(landed.size() - i) + " more up to " +
              baseOf(outputs_.frames.format(landed.back()));
      break;
    }
    text += runs == 0 ? outputs_.frames.format(landed[i])
                      : ", " + baseOf(outputs_.frames.format(landed[i]));
    // Two neighbours get a comma, as dots would suggest frames between them.
    if (j - i > 1)
      text += (j - i == 2 ? ", " : " ... ") +
              baseOf(outputs_.frames.format(landed[j - 1]));
    ++runs;
    i = j;
  }
  return text;
}

bool Results::wanted(const std::string &what) const {
  // Any other name counts as the video.
  return what == "the contact sheet" ? !outputs_.sheet.empty()
         : what == "the plot"        ? !outputs_.plot.empty()
                                     : videoWanted_;
}

std::string Results::listed(const std::vector<std::string> &items) {
  std::string text;
  // Three items read "a, b and c"; a single one gets no joining word, as the first place is tested
  // before the last.
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

void Results::failVideo(const VideoError &e) {
  video_.reset();
  videoWanted_ = false;
  // A non-empty text here is what makes run return the video exit code.
  outcome_.videoProblem = e.what();
  std::fprintf(stderr, "tovrel-preview: %s\n", printable(e.what()).c_str());
}

}  // namespace preview
