// progress.cpp - the terminal progress bar.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace preview {

Progress::Progress(int total)
    : total_(total),
      enabled_(isatty(STDERR_FILENO) != 0),
      start_(Clock::now()),
      lastDraw_(start_) {}

void Progress::update(int done) {
  if (!enabled_ || total_ <= 0)
    return;
  const auto now = Clock::now();
  if (done < total_ && drawn_ &&
      now - lastDraw_ < std::chrono::milliseconds(100))
    return;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double fps = seconds > 0 ? done / seconds : 0.0;
  const int width = 30;
  const int filled = static_cast<int>(static_cast<long>(done) * width / total_);
  const std::string bar = std::string(static_cast<size_t>(filled), '#') +
                          std::string(static_cast<size_t>(width - filled), '.');
  char left[32] = "--:--";
  if (fps > 0) {
    const long remaining = static_cast<long>((total_ - done) / fps + 0.5);
    std::snprintf(left, sizeof left, "%ld:%02ld", remaining / 60,
                  remaining % 60);
  }
  std::fprintf(stderr, "\r[%s] %d/%d  %.1f fps  %s left ", bar.c_str(), done,
               total_, fps, left);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish() {
  if (!drawn_)
    return;
  // Blank the line so the summary that follows starts clean.
  std::fprintf(stderr, "\r%79s\r", "");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace preview
