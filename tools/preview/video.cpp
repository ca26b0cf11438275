// video.cpp - the ffmpeg child process.
#include "video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "options.h"

extern char **environ;

namespace preview {

std::string Video::containerOf(const std::string &path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "mp4" && ext != "gif")
    throw UsageError("--video: '" + path + "' must end in .mp4 or .gif");
  return ext;
}

Video::Video(const std::string &path, const std::string &container, int width,
             int height, double fps)
    : width_(width), height_(height) {
  char rate[32], size[32];
  std::snprintf(rate, sizeof rate, "%.17g", fps);
  std::snprintf(size, sizeof size, "%dx%d", width, height);
  // H.264 in 4:2:0 needs even sizes; pad by at most one pixel. A GIF gets
  // a palette made from the clip itself.
  const char *filter = container == "mp4"
                           ? "pad=ceil(iw/2)*2:ceil(ih/2)*2"
                           : "split[a][b];[a]palettegen[p];[b][p]paletteuse";
  // "file:" keeps ffmpeg from reading a protocol or a pattern into the name.
  const std::string target = "file:" + path;
  std::vector<std::string> args = {
      "ffmpeg",   "-hide_banner", "-loglevel", "error", "-y",  "-f",
      "rawvideo", "-pix_fmt",     "rgb24",     "-s",    size,  "-framerate",
      rate,       "-i",           "pipe:0",    "-vf",   filter};
  if (container == "mp4")
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p",
                             "-movflags", "+faststart"});
  args.insert(args.end(), {"-f", container, target});
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw VideoError(std::string("cannot start ffmpeg: ") +
                     std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  const int error =
      posix_spawnp(&child_, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (error != 0) {
    close(fds[1]);
    child_ = -1;
    throw VideoError(error == ENOENT
                         ? "ffmpeg is not on the PATH, so no video was made "
                           "(install ffmpeg for --video)"
                         : std::string("cannot start ffmpeg: ") +
                               std::strerror(error));
  }
  input_ = fds[1];
  // A dead ffmpeg must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
}

void Video::add(const Image &frame) {
  if (input_ < 0)
    return;
  bytes_.resize(static_cast<size_t>(width_) * height_ * 3);
  char *out = bytes_.data();
  for (int row = 0; row < height_; ++row) {
    // Top row first, as video expects.
    const float *p = frame.at(0, height_ - 1 - row);
    for (int x = 0; x < width_; ++x, p += 4)
      for (int c = 0; c < 3; ++c) {
        const float v = std::clamp(p[c], 0.0f, 1.0f);
        *out++ = static_cast<char>(std::lround(v * 255.0f));
      }
  }
  size_t written = 0;
  while (written < bytes_.size()) {
    const ssize_t n =
        write(input_, bytes_.data() + written, bytes_.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      close(input_);
      input_ = -1;
      return;  // finish() reports ffmpeg's failure
    }
    written += static_cast<size_t>(n);
  }
}

void Video::finish() {
  if (input_ >= 0)
    close(input_);
  input_ = -1;
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw VideoError(
        "ffmpeg failed (status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
        "), so no video was made");
}

Video::~Video() {
  if (child_ < 0)
    return;
  if (input_ >= 0)
    close(input_);
  kill(child_, SIGTERM);
  int status = 0;
  waitpid(child_, &status, 0);
}

}  // namespace preview
