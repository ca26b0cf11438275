// video.h - a video of the rendered frames, encoded by ffmpeg.
//
// ffmpeg runs as a child process started with an argument array: no shell
// ever sees a file name. It is looked up on the PATH by absolute folders
// only (an empty or relative entry would mean whatever folder the tool was
// started from), starts with default signal handling in a process group of
// its own (so Ctrl-C on the terminal reaches only this tool, which stops
// it), and dies with this tool. Frames go to its standard input as raw
// 8-bit RGB (premultiplied colour, i.e. over black, the frame alone), so
// ffmpeg reads no file of ours and needs no image format of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "files.h"
#include "image_io.h"

namespace preview {

// The first regular, executable file named `program` in a folder of
// `path` (a PATH value) that is absolute; empty when there is none.
std::string findOnPath(const std::string &program, const char *path);

// Starts `program` with `args` as every helper program of this tool is
// started: in a process group of its own, with default signal handling and
// an empty signal mask, killed when this tool dies. `in`, `out` and `err`
// become its standard streams; -1 is /dev/null. The child's pid, or -1
// with errno set.
pid_t startChild(const std::string &program, std::vector<std::string> args,
                 int in, int out, int err);

// Sound for the video: `duration` seconds of the first audio stream of
// the movie `path` from `start` seconds on.
struct AudioSpan {
  std::string path;
  double start = 0, duration = 0;
};

class Video {
 public:
  // Starts ffmpeg writing beside `path`; `container` is "mp4", "mov" or
  // "gif"; `rate` is
  // a frame rate as ffmpeg reads it ("25", "24000/1001"); a video wider
  // than `maxWidth` (0: GIFs kGifWidth, others any) is scaled down. An
  // ffmpeg that makes no progress for `timeout` seconds (takes no input,
  // or writes nothing once the input has ended) is stopped. Throws
  // VideoError when ffmpeg cannot be started, e.g. is not on the PATH.
  // `audio`, if given, is encoded with it (AAC in MP4, PCM in MOV).
  Video(const std::string &path, const std::string &container, int width,
        int height, const std::string &rate, int maxWidth, double timeout = 60,
        const AudioSpan *audio = nullptr);
  Video(const Video &) = delete;
  Video &operator=(const Video &) = delete;
  // Stops ffmpeg if finish() was not reached; the video does not land.
  ~Video();

  // Converts the frame to 8-bit RGB and queues it for ffmpeg, which a
  // thread of this object feeds. Throws Interrupted when a stop signal
  // arrives while ffmpeg is slow to take the frames queued, and
  // VideoError (ffmpeg stopped) when it took nothing for the timeout.
  void add(const Image &frame);
  // Closes the input and waits; throws VideoError unless ffmpeg succeeded
  // and wrote a video that holds a video stream of every frame added, as
  // ffprobe (from the PATH, when there) or OpenImageIO's movie reader
  // counts them.
  void finish();
  // Puts the finished video in place (see files.h).
  void land() { file_->land(); }

  // The size the frames go to ffmpeg at: 4:2:0 and 4:2:2 video needs even
  // sides, so a frame of an odd width or height that is not scaled gets
  // one more column or row, a copy of its edge (never black). A GIF takes
  // any size; a frame scaled down is scaled to an even width and height.
  static void sentSize(const std::string &container, int width, int height,
                       int maxWidth, int *sentWidth, int *sentHeight);
  int sentWidth() const { return sentWidth_; }
  int sentHeight() const { return sentHeight_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // "mp4", "mov" or "gif" from the file name; throws UsageError otherwise.
  static std::string containerOf(const std::string &path);
  // ffmpeg's command line: raw RGB frames on its standard input; H.264
  // (.mp4) or ProRes 422 HQ (.mov) converted and tagged as BT.709, or a
  // GIF with a palette of its own.
  static std::vector<std::string> arguments(const std::string &path,
                                            const std::string &container,
                                            int width, int height,
                                            const std::string &rate,
                                            int maxWidth,
                                            const AudioSpan *audio = nullptr);
  // The memory a video of `frames` frames takes at worst, in bytes: the
  // tool's copies of the frames queued in ffmpeg's format, and ffmpeg's
  // own, which counts against the same control group.
  static double memoryFor(const std::string &container, int width, int height,
                          int maxWidth, int frames);
  // The widest GIF made unless asked otherwise.
  static constexpr int kGifWidth = 640;

 private:
  void stopChild();
  void verify() const;
  [[noreturn]] void timedOut(const std::string &what);
  void feed();
  void drain();
  void stopFeeder();

  // Frames converted and waiting for ffmpeg at most.
  static constexpr int kBuffers = 3;

  std::unique_ptr<LandingFile> file_;
  std::string path_, container_;
  int input_ = -1;
  pid_t child_ = -1;
  int width_, height_;
  int sentWidth_ = 0, sentHeight_ = 0;
  double timeout_;
  int sent_ = 0;  // frames ffmpeg took whole
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;     // converted, for the feeder
  std::vector<std::string> spare_;     // written, to convert into again
  int made_ = 0;                       // buffers made so far
  bool closing_ = false;               // no more frames come
  std::atomic<bool> stopping_{false};  // ffmpeg is being stopped
  bool feederDone_ = false;
  std::atomic<bool> stalled_{false};  // ffmpeg took nothing for the timeout
  std::thread feeder_;
};

}  // namespace preview
