// clip.h - the Source clip: the chart, one still or a sequence, with every
// input's header read before the first frame renders, and its frames read ahead
// while the host renders.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_io.h"
#include "movie.h"
#include "options.h"
#include "pattern.h"
#include "tally.h"

namespace preview {

// Where the Source frames come from: the chart, one still, a sequence or
// a movie.
struct Clip {
  FrameRange range;         // drives the timing
  std::vector<int> frames;  // the frames to render, ascending, in range
  int width = 0, height = 0;
  std::optional<Pattern> sequence;  // set for a sequence
  Image still;                      // the chart or the still image
  std::vector<std::string> inputFiles;
  double frameBytes = 0;                 // the largest frame's float buffer
  std::optional<MovieInfo> movie;        // set for a movie
  std::shared_ptr<MovieReader> decoder;  // the movie's frames
  // Whether the channels beyond colour and alpha are carried, and the
  // largest frame's buffers for them; the names of those the output
  // format drops.
  bool extraChannels = false;
  double extraBytes = 0;
  std::vector<std::string> dropped;

  std::string fileOf(int frame) const { return sequence->format(frame); }
};

// Every input's header is read first, so that a run does not stop half
// way on a file it could have refused at the start.
Clip openClip(const Options &options);

// The Source frames in clip order. Frames of a sequence are read when
// needed, and the next few are read on threads of their own while the
// host renders (decoding a detailed HD PNG takes several times as long as
// rendering it); a still is read once.
class SourceFrames {
 public:
  // Reads still running are waited for, their results dropped.
  SourceFrames(Clip &clip, Timing &timing);

  const Image &at(int f);

 private:
  // A frame read, with the reader's arrays, both kept for the next read:
  // a fresh frame costs a page fault per 4 KiB of it.
  struct Slot {
    Image image;
    ReadBuffers buffers;
    Clock::duration took{};
  };
  Slot spare();
  // A frame of another size than the first is refused before its pixels
  // are read.
  // `extra`: with the channels beyond colour and alpha.
  static Slot readInto(std::string file, ImageHeader size, Slot slot,
                       bool extra);

  Clip &clip_;
  Timing &timing_;
  ImageHeader size_;
  std::optional<int> loaded_;
  ReadBuffers buffers_;  // those clip_.still was read with
  std::vector<Slot> spare_;
  std::map<int, std::future<Slot>> ahead_;
};

}  // namespace preview
