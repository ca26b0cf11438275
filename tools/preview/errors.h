// errors.h - what can go wrong in a run of tovrel-preview.
//
// Each error is thrown as the sentence the user sees; main turns each type
// into its exit status (see ExitCode in options.h) and nothing else does.
// Every part of the tool throws these, so they depend on nothing of it.
#pragma once

#include <stdexcept>
#include <string>

namespace preview {

// What went wrong, one kind per exit status.
enum class Fault {
  usage,   // a bad option, pattern or setting: nothing is rendered
  input,   // a missing or unreadable input image
  output,  // an output file that could not be written
  plugin,  // the plug-in could not be loaded, refused an action, or posted
           // an error
  memory,  // a run that would not fit in memory, refused before it starts
  video,   // ffmpeg could not be started or did not make the video
};

// One type per kind, so that main catches each apart.
template <Fault>
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using UsageError = Failure<Fault::usage>;
using InputError = Failure<Fault::input>;
using OutputError = Failure<Fault::output>;
using PluginError = Failure<Fault::plugin>;
using MemoryError = Failure<Fault::memory>;
using VideoError = Failure<Fault::video>;

// A stop signal arrived (see stop.h); `what` says what was kept.
struct Interrupted : std::runtime_error {
  Interrupted(int number, const std::string &what)
      : std::runtime_error(what), signal(number) {}
  int signal;
};

}  // namespace preview
