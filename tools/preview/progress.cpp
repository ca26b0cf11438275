// progress.cpp - the terminal progress bar.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  char left[32] = "--:--";
  if (fps > 0) {
    const long remaining = static_cast<long>((total_ - done) / fps + 0.5);
    std::snprintf(left, sizeof left, "%ld:%02ld", remaining / 60,
                  remaining % 60);
  }
  char count[32], rate[32], remaining[48];
  std::snprintf(count, sizeof count, "%d/%d", done, total_);
  std::snprintf(rate, sizeof rate, "%.1f fps", fps);
  std::snprintf(remaining, sizeof remaining, "%s left", left);
  // The line never reaches the terminal's last column, which would wrap it
  // and scroll: the bar gives way first, then the figures go whole, the
  // last first, so that none is ever cut in half.
  const size_t room = columns() - 1;
  std::string figures;
  for (const char *field : {count, rate, remaining}) {
    const std::string more = figures + (figures.empty() ? " " : "  ") + field;
    if (more.size() > room)
      break;
    figures = more;
  }
  const size_t spare =
      room > figures.size() + 2 ? room - figures.size() - 2 : 0;
  const int width = static_cast<int>(std::min<size_t>(30, spare));
  std::string line;
  if (width >= 5) {
    const int filled =
        static_cast<int>(static_cast<long>(done) * width / total_);
    line = "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '.') + "]";
  }
  line += figures;
  // What a longer line drawn before left behind is blanked, within the
  // terminal's width now.
  const size_t blank = std::min(drawnWidth_, room);
  if (line.size() < blank)
    line.append(blank - line.size(), ' ');
  drawnWidth_ = line.size();
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

size_t Progress::columns() const {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    return size.ws_col;
  return 80;
}

void Progress::finish() {
  if (!drawn_)
    return;
  // Blank the line so the summary that follows starts clean.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawnWidth_), "");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace preview
