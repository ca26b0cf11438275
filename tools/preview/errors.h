// errors.h - what can go wrong in a run of tovrel-preview.
//
// Each error is thrown as the sentence the user sees; main turns each type
// into its exit status (see ExitCode in options.h) and nothing else does.
// Every part of the tool throws these, so they depend on nothing of it.
#pragma once

#include <stdexcept>
#include <string>

namespace preview {

// A bad option, pattern or setting: nothing is rendered.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing or unreadable input image.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An output file that could not be written.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The plug-in could not be loaded, refused an action, or posted an error.
struct PluginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A run that would not fit in memory, refused before it starts.
struct MemoryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ffmpeg could not be started or did not make the video.
struct VideoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A stop signal arrived (see stop.h); `what` says what was kept.
struct Interrupted : std::runtime_error {
  Interrupted(int number, const std::string &what)
      : std::runtime_error(what), signal(number) {}
  int signal;
};

}  // namespace preview
