// video.h - a video of the rendered frames, encoded by ffmpeg.
//
// ffmpeg runs as a child process started with posix_spawnp and an argument
// array: no shell ever sees a file name. Frames go to its standard input as
// raw 8-bit RGB (premultiplied colour, i.e. over black), so ffmpeg reads no
// file of ours and needs no image format of its own.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "image_io.h"

namespace preview {

struct VideoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Video {
 public:
  // Starts ffmpeg writing to `path`; `container` is "mp4" or "gif" (the
  // path may be a temporary name without that extension). Throws
  // VideoError when ffmpeg cannot be started, e.g. is not on the PATH.
  Video(const std::string &path, const std::string &container, int width,
        int height, double fps);
  Video(const Video &) = delete;
  Video &operator=(const Video &) = delete;
  // Stops ffmpeg if finish() was not reached.
  ~Video();

  void add(const Image &frame);
  // Closes the input and waits; throws VideoError unless ffmpeg succeeded.
  void finish();

  // "mp4" or "gif" from the file name; throws UsageError otherwise.
  static std::string containerOf(const std::string &path);

 private:
  int input_ = -1;
  pid_t child_ = -1;
  int width_, height_;
  std::string bytes_;
};

}  // namespace preview
