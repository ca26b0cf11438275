// progress.h - a one-line progress bar on a terminal.
//
// Drawn on stderr only when stderr is a terminal, at most ten times a
// second, and wiped when done, so logs and pipes stay clean.
#pragma once

#include <chrono>

namespace preview {

class Progress {
 public:
  explicit Progress(int total);
  // `done` frames are finished.
  void update(int done);
  // Clears the bar (if one was drawn).
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  int total_;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point start_, lastDraw_;
};

}  // namespace preview
