// movie.h - a movie file (MP4, MOV, MKV, WebM, AVI) read as a sequence of
// frames, decoded by ffmpeg.
//
// ffprobe gives the stream's facts (size, frame count, rate, timecode,
// colour tags) and an ffmpeg child decodes the frames in order into a
// pipe as raw RGB, 8-bit for 8-bit sources and 16-bit for deeper ones,
// with the YUV matrix and range given explicitly, so that the conversion
// does not depend on ffmpeg's guess. Both are looked for and started as
// the video's ffmpeg is (see video.h). The frames of the stream are
// numbered 0 to N-1.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_io.h"

namespace preview {

// Whether `path` is a movie: its extension names a movie container and
// its first bytes are one (ISO media, Matroska/WebM or AVI), so that a PNG
// named .mov is read as the PNG it is.
bool isMovie(const std::string &path);

struct MovieInfo {
  std::string path;
  int stream = 0;  // the video stream's index in the file
  std::string codec, pixelFormat;
  int width = 0, height = 0;
  int frames = 0;
  int rateNum = 25, rateDen = 1;
  std::string timecode;  // "01:00:00:00" (";" before the frames: drop
                         // frame); empty: none
  int bits = 8;          // per sample as stored
  bool alpha = false;
  bool rgb = false;           // stored as RGB: no matrix
  std::string matrix;         // ffmpeg's name: "bt709", "bt601", ...
  bool matrixTagged = false;  // else chosen by the picture's size
  bool fullRange = false;
  bool rangeTagged = false;
  bool audio = false;  // holds an audio stream

  std::string rate() const {
    return std::to_string(rateNum) + "/" + std::to_string(rateDen);
  }
  bool deep() const { return bits > 8; }
  // "h264 1920x1080, 48 frames at 24000/1001 fps, ..., YUV to RGB with
  // BT.709, limited range (as tagged)".
  std::string describe() const;
  // The attributes its frame `frame` carries: the frame rate and its
  // timecode, counted on from the start's.
  std::shared_ptr<const FileInfo> fileInfo(int frame = 0) const;
};

// ffprobe's account of the movie. Throws InputError when ffmpeg or
// ffprobe is not on the PATH (with the install hint), or the file holds
// no video stream ffprobe can read.
MovieInfo probeMovie(const std::string &path);

// ffmpeg's command line that writes the stream's frames to its standard
// output, top row first, as rgb24/rgb48le (rgba/rgba64le with alpha).
std::vector<std::string> decodeArguments(const MovieInfo &movie);

// The frames in order, decoded on a thread of its own up to `ahead`
// frames ahead of the one asked for; frames not in `wanted` (ascending)
// are skipped without being converted.
class MovieReader {
 public:
  MovieReader(MovieInfo movie, std::vector<int> wanted, int ahead);
  MovieReader(const MovieReader &) = delete;
  MovieReader &operator=(const MovieReader &) = delete;
  // Stops ffmpeg and the thread.
  ~MovieReader();

  // At most `frames` frames (at least one) decoded and waiting.
  void readAhead(int frames);

  // Frame `f` of the stream as premultiplied float RGBA. A frame behind
  // the last one given starts the decoding again from the start. Throws
  // InputError when the stream ends before `f` (a file cut short or
  // damaged) and Interrupted on a stop signal.
  Image frame(int f);

 private:
  void start();
  void stop();
  void decode();

  MovieInfo movie_;
  std::vector<int> wanted_;
  size_t ahead_;
  pid_t child_ = -1;
  int output_ = -1;  // ffmpeg's standard output
  int errors_ = -1;  // ffmpeg's standard error, a file of its own
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<int, Image>> ready_;
  int decoded_ = 0;  // frames read from the pipe so far
  int next_ = 0;     // frames below this were given out or skipped
  bool ended_ = false, quit_ = false;
};

}  // namespace preview
