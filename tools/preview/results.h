// results.h - what is written from the frames: the frames themselves, the
// contact sheet, the plot and the video.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clip.h"
#include "contact_sheet.h"
#include "controls.h"
#include "errors.h"
#include "image_io.h"
#include "move.h"
#include "ofx_host.h"
#include "options.h"
#include "outputs.h"
#include "plot.h"
#include "progress.h"
#include "tally.h"
#include "video.h"
#include "writer.h"

namespace preview {

namespace ofx = tovrel::host;

// The times at which the plug-in is asked for its factor: the sheet's
// frames, for their labels; for the plot, one time per column of its area
// and every rendered frame that gets a dot. None when the plug-in has no
// timing read-out: the labels then name the frame alone.
std::vector<double> traceTimes(bool readout, const Outputs &outputs,
                               const Clip &clip,
                               const std::vector<int> &sheetAt);

// The plot of what the plug-in did; `move` names the settings as they
// were when the clip began.
Plot makePlot(ofx::Effect &instance, const Controls &controls, const Clip &clip,
              const ZoomTrace &trace, const std::string &move);

// The video's frame rate: the one asked for, else the footage's own, else
// 25 frames a second.
std::string videoRate(const Options &options, const Clip &clip);

// Everything written from the frames: the frames themselves on writer
// threads, each landing as soon as it is written, then the contact sheet
// and the video, which land only when every frame has.
class Results {
 public:
  Results(const Options &options, const Outputs &outputs, const Clip &clip,
          Outcome &outcome, Timing &timing);

  int writers() const { return writers_; }
  // The frames shown on the contact sheet, ascending.
  const std::vector<int> &sheetAt() const { return sheetAt_; }

  // `zoom`: the plug-in's factor at frame f, for the sheet's label. The
  // writers get a copy of the frame.
  void add(int f, const Image &frame, std::optional<double> zoom);

  // The frame just rendered, handed to the writers without a copy;
  // `rendered` gets a frame written earlier to render into next, or an
  // empty one.
  void addRendered(int f, Image &rendered, std::optional<double> zoom);

  // Waits for the frames and for ffmpeg, writes the sheet and the plot (if
  // given), then lands them and the video together: a stop signal or a
  // failure before that leaves the earlier ones in place.
  void finish(Progress &progress, const Plot *plot);

  // After a failure: frames being written are finished (they land), the
  // rest are dropped, and ffmpeg is stopped.
  void abandon();

  // What is on the disk after abandon(), for the message: the frames that
  // landed, in runs of consecutive numbers, and which of the sheet, the
  // plot and the video were written and which were not (an earlier one
  // then stays).
  std::string kept() const;

 private:
  void show(int f, const Image &frame, std::optional<double> zoom);

  // "f.0000 ... f.0010, f.0013": consecutive numbers as one run; after a
  // few runs, how many more frames.
  std::string landedRuns(const std::vector<int> &landed) const;

  bool wanted(const std::string &what) const;

  static std::string listed(const std::vector<std::string> &items);

  void failVideo(const VideoError &e);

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

}  // namespace preview
