// outputs.cpp - every file a run writes: its name, format and place checked
// before the first frame renders, and what may be overwritten.
#include "outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clip.h"
#include "errors.h"
#include "files.h"
#include "formats.h"
#include "image_io.h"
#include "options.h"
#include "pattern.h"
#include "stop.h"
#include "video.h"
#include "words.h"

namespace preview {

// Works from the command line alone, so the format set here is provisional: checkOutputs works it
// out again once the clip's image is known. The pattern it parses is the one checkOutputs,
// defaultSheet and framesBeside build on.
Outputs parseOutputs(const Options &options) {
  Outputs outputs;
  // A folder is where frames go, not what they are called.
  struct stat info;
  // A trailing slash marks a folder even when nothing of that name exists yet. stat is tried only
  // after that, and its result is tested before info is read, because a failed call leaves info
  // unset.
  if (options.outputGiven &&
      (options.output.back() == '/' ||
       (stat(options.output.c_str(), &info) == 0 && S_ISDIR(info.st_mode))))
    throw UsageError("--output '" + options.output +
                     "' is a folder; give a file name or pattern, such as '" +
                     options.output +
                     (options.output.back() == '/' ? "" : "/") + "f.####.png'");
  outputs.frames = parsePattern(options.output);
  // A negative rangeFirst means that the name carries no range of its own.
  if (outputs.frames.rangeFirst >= 0)
    throw UsageError("bad pattern '" + options.output +
                     "': the frames written are the clip's (or "
                     "--frames-to-render), not a range in the name");
  outputs.format = outputFormat(options.output, options.depth);
  return outputs;
}

namespace {

// The contact sheet's name when none is given: beside what it belongs to
// and named after it, so that the outputs of several runs of one move sit
// side by side in a folder: "f.contact-sheet.png" beside "f.####.png" or
// "f.png", and beside a video alone "v.mp4.contact-sheet.png", whose
// container is in the name, as an MP4, a MOV and a GIF of one move
// differ only there.
std::string defaultSheet(const Options &options, const Pattern &frames) {
  std::string folder, stem;
  if (options.writesFrames()) {
    // Cutting the base name's length off the end of the prefix leaves the folder with its slash,
    // or nothing for a bare name.
    folder = frames.prefix.substr(
        0, frames.prefix.size() - baseOf(frames.prefix).size());
    stem = baseOf(frames.prefix);
    // Without a frame field the prefix still holds the extension, so it is cut here. With a field
    // it does not, and cutting at the last dot would lose part of the name: "shot.v2_" would
    // shrink to "shot". The dot > 0 test keeps a name like ".png" from becoming empty.
    if (!frames.hasField) {
      const auto dot = stem.rfind('.');
      if (dot != std::string::npos && dot > 0)
        stem.erase(dot);
    }
    // "f." or "f_" before the frame number.
    while (!stem.empty() &&
           std::string("._- ").find(stem.back()) != std::string::npos)
      stem.pop_back();
  } else {
    folder = options.video.substr(
        0, options.video.size() - baseOf(options.video).size());
    stem = baseOf(options.video);
  }
  // The stem is empty for a pattern such as "####.png"; the separating dot is then left out too,
  // so that the sheet does not become a hidden file.
  return folder + (stem.empty() ? "" : stem + ".") + "contact-sheet.png";
}

}  // namespace

// Completes what parseOutputs began and returns the outputs that exist already, for
// confirmOverwrite to settle. The lock goes into the caller's optional so that it outlives this
// call.
std::vector<std::string> checkOutputs(const Options &options, const Clip &clip,
                                      Outputs &outputs, OutputFolders &folders,
                                      std::optional<RunLock> &lock) {
  // The input's depth and channels unless --depth says otherwise.
  outputs.format =
      outputFormat(options.output, options.depth, clip.still.info.get());
  // A clip of one frame may have a plain name; with more, each frame would land on the same file.
  if (options.writesFrames() && !outputs.frames.hasField &&
      clip.frames.size() > 1)
    throw UsageError("bad pattern '" + options.output +
                     "': needs a # run or %04d for the frame number");
  if (options.writeSheet) {
    std::string sheet = options.sheet;
    if (sheet.empty())
      sheet = defaultSheet(options, outputs.frames);
    if (outputFormat(sheet, 0).kind != Format::png)
      throw UsageError("--sheet: the contact sheet is a .png file");
    outputs.sheet = sheet;
  }
  if (!options.video.empty())
    outputs.container = Video::containerOf(options.video);
  if (!options.plot.empty()) {
    if (outputFormat(options.plot, 0).kind != Format::png)
      throw UsageError("--plot: the plot is a .png file");
    outputs.plot = options.plot;
  }

  // Frames go in first and in clip order. The test for a frame further down relies on this, as
  // does the message in confirmOverwrite, which names the first existing file.
  std::vector<std::string> files;
  if (options.writesFrames())
    for (int f : clip.frames)
      files.push_back(outputs.frames.format(f));
  if (!outputs.sheet.empty())
    files.push_back(outputs.sheet);
  if (!options.video.empty())
    files.push_back(options.video);
  if (!outputs.plot.empty())
    files.push_back(outputs.plot);
  // A name too long to land is a mistake in the command line, said
  // before anything is written.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string why = landingTooLong(files[i]);
    if (why.empty())
      continue;
    // An index below the frame count is a frame, whose name came from the pattern, so the message
    // quotes the pattern instead of one numbered file.
    const bool frame = options.writesFrames() && i < clip.frames.size();
    throw UsageError(frame
                         ? "bad pattern '" + shown(options.output) + "': " + why
                         : "'" + shown(files[i]) + "': " + why);
  }
  // Each folder is prepared once, however many files go into it, and in a dry run as well.
  std::set<std::string> checked;
  for (const auto &out : files)
    if (checked.insert(folderOf(out)).second)
      folders.prepare(out);
  // A dry run takes no lock and removes no temporaries. Otherwise the lock on the frame pattern is
  // taken before leftovers are cleared.
  if (!options.dryRun) {
    std::vector<Pattern> names;
    if (options.writesFrames()) {
      lock.emplace(outputs.frames);
      names.push_back(outputs.frames);
    }
    for (const std::string &one : {outputs.sheet, options.video, outputs.plot})
      if (!one.empty()) {
        // A single file is passed as a pattern without a frame field, its whole name being the
        // prefix.
        Pattern file;
        file.text = file.prefix = one;
        names.push_back(file);
      }
    removeStaleTemporaries(names);
  }
  // Keyed by identity instead of spelling, so an output that reaches an input by another path is
  // still caught. If two inputs share an identity, the first name is kept for the message.
  std::map<std::string, std::string> inputs;  // file identity -> name
  for (const auto &in : clip.inputFiles)
    inputs.emplace(fileIdentity(in), in);
  std::set<std::string> keys;
  std::vector<std::string> existing;
  for (const auto &out : files) {
    const std::string identity = fileIdentity(out);
    // An empty identity is no match, even if an input's is empty as well.
    if (!identity.empty() && inputs.count(identity))
      throw UsageError(
          "'" + out + "' would overwrite the input '" + inputs[identity] +
          "'; choose another --output, --sheet, --video or --plot");
    if (!keys.insert(targetKey(out)).second)
      throw UsageError("'" + out +
                       "' would be written twice; give the frames, the "
                       "contact sheet, the video and the plot names of "
                       "their own");
    const TargetState state = targetState(out);
    if (state == TargetState::folder)
      throw OutputError("'" + out +
                        "' is a folder; choose another --output, --sheet, "
                        "--video or --plot");
    if (state == TargetState::file)
      existing.push_back(out);
  }
  return existing;
}

// Returning means the run may go on; every refusal is a UsageError.
void confirmOverwrite(const Options &options,
                      const std::vector<std::string> &existing) {
  if (existing.empty() || options.overwrite == Overwrite::always)
    return;
  // With three existing files this reads "'a.png' and 2 more files already exist", with two "and 1
  // more file".
  const std::string which =
      "'" + existing.front() + "'" +
      (existing.size() > 1
           ? " and " + std::to_string(existing.size() - 1) + " more " +
                 (existing.size() > 2 ? "files" : "file")
           : std::string()) +
      (existing.size() > 1 ? " already exist" : " already exists");
  if (options.overwrite == Overwrite::ask && isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "tovrel-preview: %s. Overwrite? [y/N] ",
                 printable(which).c_str());
    std::fflush(stderr);
    std::string answer;
    char c = 0;
    // Reading single bytes takes nothing past the newline. End of input or a failed read also ends
    // the loop, and an empty answer counts as no.
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
      answer += c;
    // A signal can end the read early; checking for a stop first keeps that from being reported as
    // a refusal to overwrite.
    throwIfStopped();
    if (answer == "y" || answer == "Y" || answer == "yes")
      return;
    throw UsageError("not overwriting " +
                     which.substr(0, which.find(" already")));
  }
  throw UsageError(which + (options.overwrite == Overwrite::never
                                ? "; not overwriting (-n)"
                                : "; give -y to overwrite, or choose another "
                                  "--output, --sheet, --video or --plot"));
}

// Finds frames on disk that match the output pattern but lie outside this clip: with 1 to 100
// present and a clip of 1 to 50, it returns 51 to 100.
std::vector<int> framesBeside(const Options &options, const Outputs &outputs,
                              const Clip &clip) {
  if (!options.writesFrames() || !outputs.frames.hasField)
    return {};
  std::vector<int> found;
  try {
    found = findSequence(outputs.frames);
  } catch (const InputError &) {
    // A failed search counts as nothing found and does not end the run.
    return {};
  }
  // The binary search needs clip.frames in ascending order.
  std::vector<int> outside;
  for (int f : found)
    if (!std::binary_search(clip.frames.begin(), clip.frames.end(), f))
      outside.push_back(f);
  return outside;
}

}  // namespace preview
