// outputs.h - every file a run writes: its name, format and place checked
// before the first frame renders, and what may be overwritten.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clip.h"
#include "files.h"
#include "image_io.h"
#include "options.h"
#include "pattern.h"

namespace preview {

// Every file the run writes, checked before anything is rendered.
struct Outputs {
  Pattern frames;
  FileFormat format;
  std::string sheet;      // empty: no contact sheet
  std::string container;  // of the video; empty: no video
  std::string plot;       // empty: no plot
};

// The names and formats the options give, before the clip is known.
Outputs parseOutputs(const Options &options);

// The checks that need the clip: a pattern for a clip longer than one
// frame, the contact sheet's name, and every file to be written, so that a
// run never stops half way on something it could have seen: each folder
// is made (or found writable), no target is a folder, none is an input,
// no two are one file however they are spelled. Unless the run is a dry
// one, `lock` is taken on the frames and the temporaries left over of the
// names it writes are removed. Returns the targets that exist already.
std::vector<std::string> checkOutputs(const Options &options, const Clip &clip,
                                      Outputs &outputs, OutputFolders &folders,
                                      std::optional<RunLock> &lock);

// Overwriting files that exist already follows ffmpeg: -y overwrites, -n
// never does, and otherwise the user is asked on a terminal and the run is
// refused without one.
void confirmOverwrite(const Options &options,
                      const std::vector<std::string> &existing);

// Frames of the output pattern outside the range written: an earlier,
// longer run's. Reported so that a sequence read later is not taken for
// this run's.
std::vector<int> framesBeside(const Options &options, const Outputs &outputs,
                              const Clip &clip);

}  // namespace preview
