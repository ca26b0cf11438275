// move.h - the zoom factor as the plug-in itself gives it, for the labels
// of the contact sheet and for the plot.
//
// Nothing of the timing is computed here. The factor is asked from the
// plug-in through its timing read-out (the "diagnostics" button, "Show
// timing details"), which writes the frame range in use and the factor at
// the time of the press into its "status" text; so what the sheet and the
// plot show is what the plug-in renders, whatever host range, timeline
// bounds or settings are in force.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ofx_host.h"

namespace preview {

// What one read-out says: the frame range in use and the factor.
struct Readout {
  double usedFirst = 0, usedLast = 0;
  double zoom = 0;
};

// Reads " | used FIRST..LAST | zoom FACTOR" from a read-out. nullopt when
// either is missing, as when the plug-in wrote its error message there;
// `problem`, if given, then gets the read-out's text from that point.
std::optional<Readout> parseReadout(const std::string &text,
                                    std::string *problem = nullptr);

// Whether the plug-in declares the read-out: the button and its text.
bool hasReadout(tovrel::host::Effect &descriptor);

// The factors at chosen times of the clip, asked while the clip renders,
// so that each is the one in force at its frame (a Reverse direction press
// changes them half way).
class ZoomTrace {
 public:
  // `required`: a read-out without a factor is an error (PluginError),
  // else that time is left without a factor.
  ZoomTrace(tovrel::host::Effect &instance, std::vector<double> times,
            bool required);
  // Asks for every chosen time from `frame` up to the next frame, or that
  // time alone at the clip's last frame.
  void readFrame(int frame, int lastFrame);
  // The factor at a chosen time already asked, if the plug-in gave one.
  std::optional<double> at(double time) const;
  const std::map<double, double> &factors() const { return factors_; }
  // The frame range in use, as the first read-out with a factor named it.
  std::optional<std::pair<double, double>> used() const { return used_; }

 private:
  tovrel::host::Effect &instance_;
  std::vector<double> times_;  // ascending, each once
  size_t next_ = 0;
  bool required_;
  std::map<double, double> factors_;
  std::optional<std::pair<double, double>> used_;
};

// The move's settings as the plug-in names them, for a legend: "easing
// Smooth | Linear scale | zoom 1 to 1.1 | motion 0-100 %"; a setting the
// plug-in lacks is left out.
std::string describeMove(tovrel::host::Effect &instance);

// The motion window in frames: the part of the range in use between the
// motion start and end percentages; nullopt for a plug-in without them.
std::optional<std::pair<double, double>> motionWindow(
    tovrel::host::Effect &instance, std::pair<double, double> used);

}  // namespace preview
