// results.cpp - what is written from the frames: the frames themselves, the
// contact sheet, the plot and the video.
#include "results.h"

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

#include "clip.h"
#include "controls.h"
#include "image_io.h"
#include "move.h"
#include "ofx_host.h"
#include "options.h"
#include "outputs.h"
#include "plot.h"
#include "stop.h"
#include "words.h"

namespace preview {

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

}  // namespace preview
