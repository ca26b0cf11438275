// progress.h - a one-line progress bar on a terminal.
//
// Drawn on stderr only when stderr is a terminal, at most ten times a
// second, within the terminal's width (a narrow one gets a shorter bar, or
// none, then fewer figures, each whole or not at all), and wiped when
// done, so logs and pipes stay clean.
#pragma once

#include <chrono>
#include <cstddef>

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
  // The terminal's width now (it may be resized during a run).
  size_t columns() const;

  int total_;
  bool enabled_;
  size_t drawnWidth_ = 0;
  bool drawn_ = false;
  Clock::time_point start_, lastDraw_;
};

}  // namespace preview
