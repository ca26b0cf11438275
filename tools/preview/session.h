// session.h - one run of tovrel-preview: load the plug-in through our
// OpenFX host, make the clip, render every frame, write the results.
#pragma once

#include <stdexcept>
#include <string>

#include "options.h"

namespace preview {

// The plug-in could not be loaded, refused an action, or posted an error.
struct PluginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A run that would not fit in memory, refused before it starts.
struct MemoryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Renders as the options say. Throws UsageError, InputError, OutputError,
// PluginError, MemoryError or Interrupted (see stop.h); returns ExitCode::video
// when only the video could not be made. Frames land one by one: after a
// failure, the message says which finished frames were kept.
ExitCode run(const Options &options);

}  // namespace preview
