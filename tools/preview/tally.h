// tally.h - what a run counts and times as it goes: the frames rendered and
// those the plug-in took as they were, and the time of each stage.
#pragma once

#include <chrono>
#include <string>

namespace preview {

using Clock = std::chrono::steady_clock;

struct Timing {
  Clock::duration read{}, render{}, write{}, sheet{}, video{};
};

// What the loop did; a video problem is reported but keeps the frames.
struct Outcome {
  int rendered = 0, identities = 0;
  int identitySource = 0;  // of the last identity frame
  std::string videoProblem;
};

}  // namespace preview
