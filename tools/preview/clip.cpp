// clip.cpp - the Source clip: the chart, one still or a sequence, with every
// input's header read before the first frame renders, and its frames read ahead
// while the host renders.
#include "clip.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "budget.h"
#include "channels.h"
#include "chart.h"
#include "errors.h"
#include "image_io.h"
#include "movie.h"
#include "options.h"
#include "pattern.h"
#include "tally.h"

namespace preview {
namespace {

// A file named in a refusal of its size, with its windows where they
// differ, so that the size held is the user's to see.
std::string fileAndWindows(const std::string &file, const ImageHeader &header) {
  return "'" + file + "'" +
         (header.windows.empty() ? "" : " (" + header.windows + ")");
}

bool existsAsFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// A name taken as it is, without a frame-number field.
Pattern literalName(const std::string &path) {
  Pattern pattern;
  pattern.text = path;
  pattern.prefix = path;
  return pattern;
}

}  // namespace

Clip openClip(const Options &options) {
  Clip clip;
  if (options.range && options.framesGiven &&
      options.range->count() != options.frames)
    throw UsageError("--frames " + std::to_string(options.frames) +
                     " and --range " + std::to_string(options.range->first) +
                     ".." + std::to_string(options.range->last) +
                     " disagree; give one of them");
  const FrameRange stillRange =
      options.range ? *options.range : FrameRange{0, options.frames - 1};
  // Only frames of a format that holds them carry the other channels.
  clip.extraChannels =
      options.writesFrames() &&
      formatRow(outputFormat(options.output, options.depth).kind).namedChannels;
  const auto groups = [&](const ImageHeader &header) {
    if (!clip.extraChannels)
      clip.dropped = header.extraNames;
    return clip.extraChannels ? channelGroups(header.extraNames.size()) : 0;
  };
  if (options.input.empty()) {
    // Not bad input but a size too large for this machine.
    try {
      checkMemory("the chart (--size)", options.chartWidth, options.chartHeight,
                  false, 0);
    } catch (const InputError &e) {
      throw MemoryError(std::string("out of memory: ") + e.what());
    }
    clip.still = makeChart(options.chartWidth, options.chartHeight);
    clip.range = stillRange;
    clip.frameBytes = 16.0 * options.chartWidth * options.chartHeight;
  } else {
    // A file of that name is that file, whatever its name holds
    // ("icon@2x.png", "50%.png"); only a name that is no file is a
    // pattern.
    const bool isFile = existsAsFile(options.input);
    const Pattern pattern =
        isFile ? literalName(options.input) : parsePattern(options.input);
    if (isFile && isMovie(options.input)) {
      if (options.framesGiven)
        throw UsageError(
            "--frames is for a still image; a movie is as long as its "
            "frames (use --range to pick frames)");
      clip.movie = probeMovie(options.input);
      const MovieInfo &movie = *clip.movie;
      checkMemory("'" + options.input + "'", movie.width, movie.height, true,
                  0);
      clip.frameBytes = 16.0 * movie.width * movie.height;
      clip.range =
          options.range ? *options.range : FrameRange{0, movie.frames - 1};
      if (clip.range.first < 0 || clip.range.last >= movie.frames)
        throw InputError("--range " + std::to_string(clip.range.first) + ".." +
                         std::to_string(clip.range.last) +
                         " is outside the movie '" + options.input +
                         "', whose frames are 0.." +
                         std::to_string(movie.frames - 1));
      clip.inputFiles.push_back(options.input);
      clip.still.frameWidth = movie.width;
      clip.still.frameHeight = movie.height;
    } else if (!pattern.hasField) {
      const std::string &file = pattern.prefix;
      const ImageHeader header = readHeader(file);
      checkMemory(fileAndWindows(file, header), header.boundsWidth,
                  header.boundsHeight, false, groups(header));
      if (!header.damage.empty())
        throw InputError(header.damage);
      clip.frameBytes = 16.0 * header.boundsWidth * header.boundsHeight;
      clip.extraBytes = clip.frameBytes * groups(header);
      clip.still = readImage(file, &header, clip.extraChannels);
      clip.range = stillRange;
      clip.inputFiles.push_back(file);
    } else {
      if (options.framesGiven)
        throw UsageError(
            "--frames is for a still image; a sequence is as "
            "long as its files (use --range to pick frames)");
      if (pattern.rangeFirst >= 0 && options.range)
        throw UsageError("'" + options.input +
                         "' gives its frame range already; give it there "
                         "or with --range, not both");
      const std::vector<int> found = findSequence(pattern);
      clip.sequence = pattern;
      clip.range = options.range ? *options.range
                   : pattern.rangeFirst >= 0
                       ? FrameRange{pattern.rangeFirst, pattern.rangeLast}
                       : FrameRange{found.front(), found.back()};
      for (int f = clip.range.first; f <= clip.range.last; ++f) {
        if (!std::binary_search(found.begin(), found.end(), f))
          throw InputError("frame " + std::to_string(f) +
                           " of the sequence is missing: '" +
                           pattern.format(f) + "'");
        clip.inputFiles.push_back(pattern.format(f));
      }
      // The first frame fixes the clip's size; the others must match.
      const ImageHeader first = readHeader(clip.inputFiles.front());
      for (const auto &file : clip.inputFiles) {
        const ImageHeader header = readHeader(file);
        checkMemory(fileAndWindows(file, header), header.boundsWidth,
                    header.boundsHeight, true, groups(header));
        if (!header.damage.empty())
          throw InputError(header.damage);
        clip.frameBytes = std::max(
            clip.frameBytes, 16.0 * header.boundsWidth * header.boundsHeight);
        clip.extraBytes =
            std::max(clip.extraBytes, 16.0 * header.boundsWidth *
                                          header.boundsHeight * groups(header));
        if (header.width != first.width || header.height != first.height)
          throw InputError("'" + file + "' is " + std::to_string(header.width) +
                           "x" + std::to_string(header.height) +
                           "; the sequence's first frame is " +
                           std::to_string(first.width) + "x" +
                           std::to_string(first.height));
      }
      clip.still =
          readImage(clip.inputFiles.front(), &first, clip.extraChannels);
      groups(first);  // the first frame's channels are the ones named
    }
  }
  // A subset to render leaves the clip's range, and so the timing, alone.
  for (int f = clip.range.first; f <= clip.range.last; ++f)
    if (options.renderOnly.empty() ||
        std::binary_search(options.renderOnly.begin(), options.renderOnly.end(),
                           f))
      clip.frames.push_back(f);
  for (int f : options.renderOnly)
    if (f < clip.range.first || f > clip.range.last)
      throw UsageError("--frames-to-render: frame " + std::to_string(f) +
                       " is outside the clip, which runs " +
                       std::to_string(clip.range.first) + ".." +
                       std::to_string(clip.range.last));
  if (clip.movie) {
    // Decoded in order from the first frame to render, as a sequence's
    // first frame is read here.
    clip.decoder =
        std::make_shared<MovieReader>(*clip.movie, clip.frames, readAhead());
    clip.still = clip.decoder->frame(clip.frames.front());
  }
  // The clip's size is its frame's: what the user sees.
  clip.width = clip.still.frameWidth;
  clip.height = clip.still.frameHeight;
  return clip;
}

SourceFrames::SourceFrames(Clip &clip, Timing &timing)
    : clip_(clip), timing_(timing), size_{clip.width, clip.height, 0, 0, 4} {
  if (clip.sequence)
    loaded_ = clip.range.first;  // read by openClip already
  if (clip.movie)
    loaded_ = clip.frames.front();
}

const Image &SourceFrames::at(int f) {
  if (clip_.decoder) {
    // The decoder reads ahead on a thread of its own.
    if (loaded_ != f) {
      const auto t0 = Clock::now();
      clip_.still = clip_.decoder->frame(f);
      timing_.read += Clock::now() - t0;
      loaded_ = f;
    }
    return clip_.still;
  }
  if (!clip_.sequence)
    return clip_.still;
  if (loaded_ != f) {
    const auto found = ahead_.find(f);
    Slot read = found != ahead_.end() ? found->second.get()
                                      : readInto(clip_.fileOf(f), size_,
                                                 spare(), clip_.extraChannels);
    // The frame shown so far is done with: its memory reads a later one.
    spare_.push_back({std::move(clip_.still), std::move(buffers_), {}});
    clip_.still = std::move(read.image);
    buffers_ = std::move(read.buffers);
    timing_.read += read.took;
    loaded_ = f;
  }
  // Frames behind are not needed any more (a failed read among them
  // does not matter); the ones ahead are started.
  const auto behind = ahead_.upper_bound(f);
  for (auto p = ahead_.begin(); p != behind; ++p) {
    if (!p->second.valid())
      continue;  // taken above
    try {
      spare_.push_back(p->second.get());
    } catch (...) {
    }
  }
  ahead_.erase(ahead_.begin(), behind);
  auto next = std::upper_bound(clip_.frames.begin(), clip_.frames.end(), f);
  for (int n = 0; n < readAhead() && next != clip_.frames.end(); ++n, ++next)
    if (!ahead_.count(*next))
      ahead_.emplace(
          *next, std::async(std::launch::async, readInto, clip_.fileOf(*next),
                            size_, spare(), clip_.extraChannels));
  return clip_.still;
}

SourceFrames::Slot SourceFrames::spare() {
  if (spare_.empty())
    return Slot();
  Slot slot = std::move(spare_.back());
  spare_.pop_back();
  return slot;
}

SourceFrames::Slot SourceFrames::readInto(std::string file, ImageHeader size,
                                          Slot slot, bool extra) {
  const auto t0 = Clock::now();
  readImage(file, &size, slot.image, slot.buffers, extra);
  slot.took = Clock::now() - t0;
  return slot;
}

}  // namespace preview
