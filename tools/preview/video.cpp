// video.cpp - the ffmpeg child process.
#include "video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "errors.h"
#include "rgb24.h"
#include "stop.h"

extern char **environ;

namespace preview {

using Clock = std::chrono::steady_clock;

std::string findOnPath(const std::string &program, const char *path) {
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/')
      continue;
    const std::string candidate = folder + "/" + program;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

pid_t startChild(const std::string &program, std::vector<std::string> args,
                 int in, int out, int err) {
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);  // this tool died before the line above
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
      signal(s, SIG_DFL);
    const int streams[] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
      const int from = streams[fd] >= 0 ? streams[fd] : devNull;
      if (from >= 0 && from != fd && dup2(from, fd) < 0)
        _exit(127);
    }
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  const int error = errno;
  if (devNull >= 0)
    close(devNull);
  errno = error;
  return child;
}

std::string Video::containerOf(const std::string &path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "mp4" && ext != "mov" && ext != "gif")
    throw UsageError("--video: '" + path + "' must end in .mp4, .mov or .gif");
  return ext;
}

namespace {

// The widest the video is scaled down to, or 0 for its own width. Video in
// 4:2:0 or 4:2:2 is scaled to an even width.
int scaledWidth(const std::string &container, int width, int maxWidth) {
  const bool gif = container == "gif";
  int limit = maxWidth > 0 ? maxWidth : gif ? Video::kGifWidth : 0;
  if (!gif)
    limit -= limit % 2;
  return limit > 0 && limit < width ? limit : 0;
}

}  // namespace

void Video::sentSize(const std::string &container, int width, int height,
                     int maxWidth, int *sentWidth, int *sentHeight) {
  const bool even =
      container != "gif" && scaledWidth(container, width, maxWidth) == 0;
  *sentWidth = even ? width + width % 2 : width;
  *sentHeight = even ? height + height % 2 : height;
}

std::vector<std::string> Video::arguments(const std::string &path,
                                          const std::string &container,
                                          int width, int height,
                                          const std::string &rate, int maxWidth,
                                          const AudioSpan *audio) {
  int sentWidth = 0, sentHeight = 0;
  sentSize(container, width, height, maxWidth, &sentWidth, &sentHeight);
  char size[32];
  std::snprintf(size, sizeof size, "%dx%d", sentWidth, sentHeight);
  const bool gif = container == "gif";
  // Scaled down only, never up, keeping the aspect ratio.
  const int limit = scaledWidth(container, width, maxWidth);
  std::string filter;
  if (limit > 0)
    filter = "scale=" + std::to_string(limit) + (gif ? ":-1" : ":-2") +
             ":flags=lanczos,";
  if (gif) {
    // A palette made from the clip itself.
    filter += "split[a][b];[a]palettegen[p];[b][p]paletteuse";
  } else {
    // The frames are converted with the BT.709 matrix to limited range,
    // and tagged so, as players take HD video to be.
    const char *pixels = container == "mov" ? "yuv422p10le" : "yuv420p";
    filter +=
        "scale=out_color_matrix=bt709:out_range=tv:"
        "flags=accurate_rnd+full_chroma_int,format=";
    filter += pixels;
  }
  // "file:" keeps ffmpeg from reading a protocol or a pattern into the name.
  const std::string target = "file:" + path;
  std::vector<std::string> args = {
      "ffmpeg",     "-hide_banner", "-loglevel", "error",  "-nostdin", "-y",
      "-f",         "rawvideo",     "-pix_fmt",  "rgb24",  "-s",       size,
      "-framerate", rate,           "-i",        "pipe:0", "-vf",      filter};
  if (audio && !gif) {
    // Seeking on the input and encoding again cuts the sound at the
    // frame's time, where copying would cut it at a packet's.
    char start[32], length[32];
    std::snprintf(start, sizeof start, "%.6f", audio->start);
    std::snprintf(length, sizeof length, "%.6f", audio->duration);
    const std::vector<std::string> sound = {
        "-ss",   start,  "-t",
        length,  "-i",   "file:" + audio->path,
        "-map",  "0:v",  "-map",
        "1:a:0", "-c:a", container == "mp4" ? "aac" : "pcm_s24le"};
    args.insert(args.end() - 2, sound.begin(), sound.end());
    if (container == "mp4")
      args.insert(args.end(), {"-b:a", "256k"});
  }
  if (container == "mp4")
    args.insert(args.end(), {"-c:v", "libx264", "-crf", "16", "-pix_fmt",
                             "yuv420p", "-movflags", "+faststart"});
  if (container == "mov")
    // ProRes 422 HQ, as editing applications ingest it; its frame headers
    // carry the colour tags through a bitstream filter.
    args.insert(args.end(),
                {"-c:v", "prores_ks", "-profile:v", "3", "-vendor", "apl0",
                 "-pix_fmt", "yuv422p10le", "-bsf:v",
                 "prores_metadata=color_primaries=bt709:color_trc=bt709:"
                 "colorspace=bt709"});
  if (!gif)
    args.insert(args.end(),
                {"-colorspace", "bt709", "-color_primaries", "bt709",
                 "-color_trc", "bt709", "-color_range", "tv"});
  args.insert(args.end(), {"-f", container, target});
  return args;
}

double Video::memoryFor(const std::string &container, int width, int height,
                        int maxWidth, int frames) {
  const bool gif = container == "gif";
  const int limit = maxWidth > 0 ? maxWidth : gif ? kGifWidth : 0;
  const double in = 3.0 * width * height;
  const double out =
      limit > 0 && limit < width ? in * limit / width * limit / width : in;
  // Measured peaks of ffmpeg on 60 to 100 frames at 1920x1080 and
  // 3840x2160 on 15 cores, rounded up: about 64 MB of its own and a few
  // input frames, then libx264's lookahead and frame threads (140 frames
  // of the encoded size), ProRes (24), or every frame of a GIF, which
  // waits for the palette made from the whole clip.
  const double encoder = container == "mp4"   ? 140 * out
                         : container == "mov" ? 24 * out
                                              : (frames + 8.0) * out;
  return kBuffers * in + 64e6 + 4 * in + encoder;
}

Video::Video(const std::string &path, const std::string &container, int width,
             int height, const std::string &rate, int maxWidth, double timeout,
             const AudioSpan *audio)
    : path_(path),
      container_(container),
      width_(width),
      height_(height),
      timeout_(timeout) {
  sentSize(container, width, height, maxWidth, &sentWidth_, &sentHeight_);
  const std::string program = findOnPath("ffmpeg", std::getenv("PATH"));
  if (program.empty())
    throw VideoError(
        "ffmpeg is not on the PATH, so no video was made "
        "(install ffmpeg for --video)");
  file_ = std::make_unique<LandingFile>(path);
  std::vector<std::string> args = arguments(
      file_->temporary(), container, width, height, rate, maxWidth, audio);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw VideoError(std::string("cannot start ffmpeg: ") +
                     std::strerror(errno));
  child_ = startChild(program, std::move(args), fds[0], -1, STDERR_FILENO);
  const int error = errno;
  close(fds[0]);
  if (child_ < 0) {
    close(fds[1]);
    throw VideoError(std::string("cannot start ffmpeg: ") +
                     std::strerror(error));
  }
  input_ = fds[1];
  fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  // A dead ffmpeg must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
  feeder_ = std::thread(&Video::feed, this);
}

void Video::add(const Image &frame) {
  std::string bytes;
  {
    // A free buffer: at most kBuffers frames wait for ffmpeg, so that a
    // slow encoder holds the run back instead of filling memory.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (feederDone_) {
        lock.unlock();
        if (stalled_)
          timedOut("took no input");
        return;  // finish() reports ffmpeg's failure
      }
      if (!spare_.empty() || made_ < kBuffers)
        break;
      lock.unlock();
      throwIfStopped();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++made_;
    }
  }
  const size_t rowBytes = static_cast<size_t>(sentWidth_) * 3;
  bytes.resize(rowBytes * static_cast<size_t>(sentHeight_));
  auto *out = reinterpret_cast<std::uint8_t *>(bytes.data());
  for (int y = 0; y < height_; ++y, out += rowBytes) {
    // Top row first, as video expects.
    rgb24Row(frame.at(0, height_ - 1 - y), static_cast<size_t>(width_), out);
    // The column that makes the width even repeats the right edge.
    for (int x = width_; x < sentWidth_; ++x)
      std::memcpy(out + x * 3, out + (x - 1) * 3, 3);
  }
  // And the row that makes the height even, the bottom edge.
  for (int y = height_; y < sentHeight_; ++y, out += rowBytes)
    std::memcpy(out, out - rowBytes, rowBytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(bytes));
  }
  changed_.notify_all();
}

// On a thread of its own, so that rendering goes on while ffmpeg takes a
// frame. The pipe does not block: a stalled ffmpeg is waited for a tenth
// of a second at a time, so that a stop is seen whenever it comes.
void Video::feed() {
  for (;;) {
    std::string bytes;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty() || stopping_)
        break;
      bytes = std::move(queued_.front());
      queued_.pop_front();
    }
    size_t written = 0;
    bool failed = false;
    auto progress = Clock::now();
    while (written < bytes.size() && !failed && !stopping_) {
      const ssize_t n =
          write(input_, bytes.data() + written, bytes.size() - written);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The run stops ffmpeg when it took nothing for the timeout.
        if (Clock::now() - progress > std::chrono::duration<double>(timeout_))
          stalled_ = failed = true;
        pollfd ready = {input_, POLLOUT, 0};
        poll(&ready, 1, 100);
        continue;
      }
      if (n <= 0) {
        failed = true;
      } else {
        written += static_cast<size_t>(n);
        progress = Clock::now();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (written == bytes.size())
      ++sent_;
    spare_.push_back(std::move(bytes));
    changed_.notify_all();
    if (failed || stopping_)
      break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  feederDone_ = true;
  queued_.clear();
  changed_.notify_all();
}

// Lets the feeder write what is queued and end; a stop signal meanwhile
// throws, and the destructor then stops ffmpeg.
void Video::drain() {
  if (!feeder_.joinable())
    return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    while (!feederDone_) {
      lock.unlock();
      throwIfStopped();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  feeder_.join();
  if (stalled_)
    timedOut("took no input");
}

// Ends the feeder at once, whatever it was writing.
void Video::stopFeeder() {
  if (!feeder_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    closing_ = true;
  }
  changed_.notify_all();
  feeder_.join();
}

void Video::timedOut(const std::string &what) {
  stopChild();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", timeout_);
  throw VideoError("ffmpeg " + what + " for " + seconds +
                   " s (--video-timeout), so it was stopped and no video "
                   "was made");
}

void Video::finish() {
  drain();
  if (input_ >= 0)
    close(input_);
  input_ = -1;
  int status = 0;
  // Checked a tenth of a second at a time, so that a stop signal ends a
  // stalled ffmpeg (the destructor stops it); it makes progress while the
  // video grows.
  auto progress = Clock::now();
  off_t size = 0;
  for (;;) {
    throwIfStopped();
    const pid_t done = waitpid(child_, &status, WNOHANG);
    if (done == child_ || (done < 0 && errno != EINTR))
      break;
    struct stat info;
    if (fstat(file_->descriptor(), &info) == 0 && info.st_size != size) {
      size = info.st_size;
      progress = Clock::now();
    }
    if (Clock::now() - progress > std::chrono::duration<double>(timeout_))
      timedOut("wrote nothing after the last frame");
    poll(nullptr, 0, 100);
  }
  child_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw VideoError(
        "ffmpeg failed (status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
        "), so no video was made");
  struct stat info;
  if (fstat(file_->descriptor(), &info) != 0 || info.st_size == 0)
    throw VideoError("ffmpeg ended without writing a video");
  verify();
}

namespace {

// What `args[0]` from the PATH prints on its standard output, and whether
// it exited 0; its error output goes to `errors`. It is stopped after
// `timeout` seconds (and at a stop signal).
bool capture(const std::string &program, const std::vector<std::string> &args,
             double timeout, std::string &output, std::string &errors) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  const pid_t child = startChild(program, args, -1, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    close(out[0]);
    close(err[0]);
    return false;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration<double>(std::max(timeout, 1.0));
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool stopped = false;
  while (open > 0) {
    if (stopSignal() || Clock::now() > deadline) {
      stopped = true;
      break;
    }
    if (poll(fds, 2, 100) <= 0)
      continue;
    for (pollfd &p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string &into = p.fd == out[0] ? output : errors;
        if (into.size() < 65536)
          into.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0)
      close(p.fd);
  if (stopped)
    kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  throwIfStopped();
  return !stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string firstLineOf(const std::string &text) {
  const auto start = text.find_first_not_of(" \n");
  if (start == std::string::npos)
    return "";
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

void Video::verify() const {
  const std::string target = file_->temporary();
  const std::string name = "'" + path_ + "'";
  long frames = -1;
  std::string why;
  const std::string ffprobe = findOnPath("ffprobe", std::getenv("PATH"));
  if (!ffprobe.empty()) {
    // Packets are counted without decoding them: one a frame.
    std::string output, errors;
    const bool ok =
        capture(ffprobe,
                {"ffprobe", "-v", "error", "-select_streams", "v:0",
                 "-count_packets", "-show_entries", "stream=nb_read_packets",
                 "-of", "csv=p=0", "file:" + target},
                timeout_, output, errors);
    const std::string count = firstLineOf(output);
    if (ok && !count.empty() &&
        count.find_first_not_of("0123456789") == std::string::npos &&
        count.size() < 10)
      frames = std::stol(count);
    else
      why = firstLineOf(errors).empty() ? "ffprobe finds no video stream in it"
                                        : "ffprobe: " + firstLineOf(errors);
  } else {
    // OpenImageIO reads a movie as one subimage a frame, a GIF by its own
    // reader. Its movie reader opens only names that end in a movie's
    // extension, which the temporary's does not: it is given a link of
    // that name in a folder of its own, gone again at once.
    std::string folder = (std::getenv("TMPDIR") && *std::getenv("TMPDIR")
                              ? std::string(std::getenv("TMPDIR"))
                              : std::string("/tmp")) +
                         "/tovrel-video-XXXXXX";
    std::string link;
    char *whole = realpath(target.c_str(), nullptr);
    if (whole && mkdtemp(folder.data())) {
      link = folder + "/video." + container_;
      if (symlink(whole, link.c_str()) != 0)
        link.clear();
    } else {
      folder.clear();
    }
    std::free(whole);
    auto in = OIIO::ImageInput::create(container_ == "gif" ? "gif" : "ffmpeg");
    OIIO::ImageSpec spec;
    if (in && !link.empty() && in->open(link, spec)) {
      frames = 1;
      while (frames <= sent_ && in->seek_subimage(static_cast<int>(frames), 0))
        ++frames;
      in->close();
    } else {
      why = "OpenImageIO cannot read it as a video";
    }
    // The reader's own words are not wanted beyond this.
    if (in)
      in->geterror();
    OIIO::geterror();
    if (!link.empty())
      unlink(link.c_str());
    if (!folder.empty())
      rmdir(folder.c_str());
  }
  if (frames < 0)
    throw VideoError("ffmpeg wrote " + name + " but it holds no video (" + why +
                     "), so no video was made");
  if (frames != sent_)
    throw VideoError(
        "ffmpeg wrote " + name + " with " + std::to_string(frames) +
        (frames == 1 ? " frame" : " frames") + " of the " +
        std::to_string(sent_) + " it was given, so no video " + "was made");
}

void Video::stopChild() {
  stopFeeder();
  if (child_ < 0)
    return;
  if (input_ >= 0)
    close(input_);
  input_ = -1;
  // The video is not wanted any more, and a stalled ffmpeg may not act on
  // a polite signal.
  kill(child_, SIGKILL);
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

Video::~Video() {
  stopChild();
}

}  // namespace preview
