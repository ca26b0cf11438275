// controls.h - the plug-in's settings and buttons as the command line gives
// them, checked against what the plug-in declares.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clip.h"
#include "ofx_host.h"
#include "options.h"
#include "words.h"

namespace preview {

namespace ofx = tovrel::host;

// A value checked against the declaration: a number, or an option index.
struct Setting {
  std::string name;
  bool choice = false;
  double number = 0;
  int index = 0;
};

void apply(ofx::Effect &instance, const Setting &s);

void describe(ofx::Host &host, const std::string &bundle);

// The settings and button presses, checked against the declaration.
struct Controls {
  std::vector<Setting> settings;
  std::multimap<int, std::string> presses;  // frame -> button
};

Controls checkControls(ofx::Effect &descriptor, const Options &options,
                       const Clip &clip);

}  // namespace preview
