// session.cpp - the run: clip, host, settings, frames, sheet and video.
//
// The host plays an editing application: it loads the bundle, sends Load,
// Describe and DescribeInContext (filter), makes one instance on a Source
// clip, and for every frame asks IsIdentity first. An identity reply with
// the Source clip means that frame is the source frame at the time given;
// only otherwise is Render sent. Everything the user gives, every input's
// header and every output's place are checked before the first frame
// renders, so a refusal leaves nothing behind. Frames then land one by
// one; a failure or a stop signal keeps the finished ones and says so.
#include "session.h"

#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "budget.h"
#include "channels.h"
#include "clip.h"
#include "controls.h"
#include "errors.h"
#include "files.h"
#include "image_io.h"
#include "move.h"
#include "ofx_host.h"
#include "options.h"
#include "outputs.h"
#include "pattern.h"
#include "plan.h"
#include "plot.h"
#include "progress.h"
#include "render.h"
#include "results.h"
#include "stop.h"
#include "tally.h"
#include "video.h"

namespace preview {
namespace {

// "1 frame", "2 frames".
std::string counted(size_t count, const char *thing) {
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// What the summary says of a video whose frames ffmpeg takes at a size of
// their own (see Video::sentSize), or nothing.
std::string videoNote(const Options &options, const std::string &container,
                      const Clip &clip) {
  int width = 0, height = 0;
  Video::sentSize(container, clip.width, clip.height, options.videoWidth,
                  &width, &height);
  const bool column = width != clip.width, row = height != clip.height;
  if (!column && !row)
    return std::string();
  return " (" + std::to_string(width) + "x" + std::to_string(height) +
         ": its last " +
         (column && row ? "column and row repeat"
          : column      ? "column repeats"
                        : "row repeats") +
         " the picture's edge, as " + (container == "mov" ? "4:2:2" : "4:2:0") +
         " needs an even size)";
}

// The summary line, and with --stats the time of each stage.
void report(const Options &options, const Clip &clip, const Pattern &pattern,
            const FileFormat &format, const Outcome &outcome,
            const Timing &timing, const std::string &sheetPath, int writers,
            double total) {
  const int count = static_cast<int>(clip.frames.size());
  // The files themselves, first and last, so that a script need not
  // guess them from the pattern.
  std::string files = pattern.format(clip.frames.front());
  if (clip.frames.size() > 1)
    files += " ... " + pattern.format(clip.frames.back());
  if (options.writesFrames())
    std::printf("Wrote %s (%d rendered, %d identity) to %s",
                counted(count, "frame").c_str(), outcome.rendered,
                outcome.identities, printable(files).c_str());
  else
    std::printf("Rendered %s (%d rendered, %d identity)",
                counted(count, "frame").c_str(), outcome.rendered,
                outcome.identities);
  if (options.writeSheet)
    std::printf("; contact sheet %s", printable(sheetPath).c_str());
  if (!options.video.empty() && outcome.videoProblem.empty())
    std::printf(
        "; video %s%s", printable(options.video).c_str(),
        videoNote(options, Video::containerOf(options.video), clip).c_str());
  if (!options.plot.empty())
    std::printf("; plot %s", printable(options.plot).c_str());
  std::printf("; %.2f s, %.1f fps\n", total, total > 0 ? count / total : 0.0);
  if (options.stats) {
    const auto line = [&](const char *what, Clock::duration d) {
      const double s = seconds(d);
      std::printf("  %-7s %8.3f s  %8.2f ms/frame  %8.1f fps\n", what, s,
                  1000.0 * s / count, s > 0 ? count / s : 0.0);
    };
    // What was written: the frames, or a video alone.
    if (options.writesFrames())
      std::printf("%s of %dx%d, %s %d-bit:\n", counted(count, "frame").c_str(),
                  clip.width, clip.height, printable(options.output).c_str(),
                  format.depth);
    else
      std::printf("%s of %dx%d, video %s:\n", counted(count, "frame").c_str(),
                  clip.width, clip.height, printable(options.video).c_str());
    line("read", timing.read);
    line("render", timing.render);
    if (options.writesFrames()) {
      line("write", timing.write);
      std::printf(
          "  (sequence reads and %d writers run on threads of "
          "their own; their\n   times are summed over those threads "
          "and overlap the render)\n",
          writers);
    } else if (clip.sequence) {
      std::printf(
          "  (sequence reads run on threads of their own; their times "
          "are summed\n   over those threads and overlap the render)\n");
    }
    if (options.writeSheet)
      line("sheet", timing.sheet);
    if (!options.video.empty())
      line("video", timing.video);
    std::printf("  %-7s %8.3f s  %8.2f ms/frame  %8.1f fps\n", "total", total,
                1000.0 * total / count, (total > 0 ? count / total : 0.0));
  }
}

// What a run would write, said instead of writing it. Files that exist
// are refused as the run refuses them (-n, or no terminal to ask on);
// otherwise they are named.
ExitCode dryRun(const Options &options, const Outputs &outputs,
                const Clip &clip, const std::vector<std::string> &existing,
                const MemoryPlan &memory) {
  if (options.overwrite == Overwrite::never ||
      (options.overwrite == Overwrite::ask && !isatty(STDIN_FILENO)))
    confirmOverwrite(options, existing);
  std::string what;
  if (options.writesFrames())
    what = counted(clip.frames.size(), "frame") + " to " + options.output;
  if (!outputs.sheet.empty())
    what += (what.empty() ? "" : "; ") + ("contact sheet " + outputs.sheet);
  if (!options.video.empty())
    what += (what.empty() ? "" : "; ") +
            ("video of " + counted(clip.frames.size(), "frame") + " " +
             options.video + videoNote(options, outputs.container, clip));
  if (!outputs.plot.empty())
    what += (what.empty() ? "" : "; ") + ("plot " + outputs.plot);
  std::printf("Would write %s\n", printable(what).c_str());
  std::printf("Would use about %s; %s\n",
              memory.need.figures(memory.chosen).c_str(),
              printable(allowedText(memory.limit)).c_str());
  const std::string fewer = fewerWorkersNote(memory);
  if (!fewer.empty())
    std::printf("Would use %s\n", printable(fewer).c_str());
  if (!existing.empty())
    std::printf(
        "%zu of these files %s and would be overwritten%s\n", existing.size(),
        existing.size() == 1 ? "exists" : "exist",
        options.overwrite == Overwrite::always ? "" : " (the run asks first)");
  return ExitCode::ok;
}

// Throws the failure being handled again, its message followed by `note`.
[[noreturn]] void rethrowWith(const std::string &note) {
  try {
    throw;
  } catch (const Interrupted &e) {
    throw Interrupted(e.signal, stopName(e.signal) + "; " + note);
  } catch (const UsageError &e) {
    throw UsageError(e.what() + ("; " + note));
  } catch (const InputError &e) {
    throw InputError(e.what() + ("; " + note));
  } catch (const PluginError &e) {
    throw PluginError(e.what() + ("; " + note));
  } catch (const OutputError &e) {
    throw OutputError(e.what() + ("; " + note));
  }
}

}  // namespace

ExitCode run(const Options &options) {
  catchStopSignals();
  if (options.threads) {
    threadLimit = options.threads;
    OIIO::attribute("threads", options.threads);
  }
  const ofx::BundlePlaces places = ofx::bundlePlaces(
      TOVREL_BUILT_PREVIEW, TOVREL_BUILT_BUNDLE, TOVREL_OFX_DIR_FROM_BIN);
  std::string bundle;
  try {
    bundle = ofx::findBundle(options.bundle, std::getenv("OFX_PLUGIN_PATH"),
                             places.built, places.standard);
  } catch (const ofx::LoadError &e) {
    // A place the user named that holds no bundle is bad input; finding
    // none at all means the plug-in is not installed.
    if (!options.bundle.empty())
      throw InputError("--bundle: " + std::string(e.what()));
    throw PluginError(e.what());
  }
  ofx::Options hostOptions;
  hostOptions.hostName = options.hostName;
  hostOptions.logAborts = false;  // one call per row adds up over a clip
  ofx::Host host(hostOptions);
  try {
    host.start(bundle);
  } catch (const std::exception &e) {
    throw PluginError("cannot load '" + bundle + "': " + e.what());
  }
  if (options.describe) {
    describe(host, bundle);
    return ExitCode::ok;
  }
  // Everything the user gave is checked before the first frame renders.
  Outputs outputs = parseOutputs(options);
  Timing timing;
  const auto opened = Clock::now();
  Clip clip = openClip(options);
  timing.read += Clock::now() - opened;
  if (clip.movie && options.verbose)
    std::printf("'%s': %s\n", printable(options.input).c_str(),
                clip.movie->describe().c_str());
  OutputFolders folders;
  std::optional<RunLock> lock;  // goes before the folders it is in
  const std::vector<std::string> existing =
      checkOutputs(options, clip, outputs, folders, lock);
  const Controls controls = checkControls(
      host.descriptor(kOfxImageEffectContextFilter), options, clip);
  const bool readout =
      hasReadout(host.descriptor(kOfxImageEffectContextFilter));
  if (!outputs.plot.empty() && !readout)
    throw PluginError(
        "--plot: the plug-in has no timing read-out (a \"diagnostics\" "
        "button and its \"status\" text) to give its zoom factor");
  if (options.timeline)
    host.setTimeBounds(options.timeline->first, options.timeline->last);
  ofx::Effect &instance = makeInstance(host, controls, clip);
  if (readout)
    checkTiming(instance, clip);
  const MemoryPlan memory = planMemory(options, clip, outputs);
  if (clip.decoder)
    clip.decoder->readAhead(readAhead());
  if (!clip.dropped.empty() && options.writesFrames() && !options.quiet)
    std::fprintf(stderr,
                 "tovrel-preview: note: %s frames hold colour and alpha "
                 "only; the input's %s %s dropped (.exr keeps them)\n",
                 formatRow(outputs.format.kind).name,
                 printable(channelList(clip.dropped)).c_str(),
                 clip.dropped.size() == 1 ? "is" : "are");
  if (options.dryRun)
    return dryRun(options, outputs, clip, existing, memory);
  confirmOverwrite(options, existing);
  // What was agreed to holds at landing too: a file that appears meanwhile
  // at a name the run writes is not replaced.
  allowReplacing(options.overwrite == Overwrite::always, existing,
                 options.overwrite == Overwrite::never);
  const std::string fewer = fewerWorkersNote(memory);
  if (!fewer.empty() && !options.quiet)
    std::fprintf(stderr, "tovrel-preview: note: %s\n",
                 printable(fewer).c_str());
  const std::vector<int> beside = framesBeside(options, outputs, clip);
  outputs.format.alpha = keepsAlpha(instance, clip.still);
  throwIfStopped();

  Outcome outcome;
  Results results(options, outputs, clip, outcome, timing);
  ZoomTrace trace(instance,
                  traceTimes(readout, outputs, clip, results.sheetAt()),
                  !outputs.plot.empty());
  const std::string move = readout ? describeMove(instance) : "";
  Progress progress(options.quiet ? 0 : static_cast<int>(clip.frames.size()));
  const auto started = Clock::now();
  try {
    SourceFrames sources(clip, timing);
    Image rendered(clip.width, clip.height);
    int done = 0;
    for (int f = clip.range.first; f <= clip.range.last; ++f) {
      throwIfStopped();
      // Buttons are pressed in clip order, also before frames not rendered.
      pressButtons(instance, controls, f, progress);
      if (!std::binary_search(clip.frames.begin(), clip.frames.end(), f)) {
        trace.readFrame(f, clip.range.last);
        continue;
      }
      const int identities = outcome.identities;
      const Image &frame =
          produceFrame(instance, sources, clip, rendered, f, outcome, timing);
      // After the frame, so that a failing plug-in says so in its own words.
      trace.readFrame(f, clip.range.last);
      if (&frame == &rendered)
        results.addRendered(f, rendered, trace.at(f));
      else
        results.add(f, frame, trace.at(f));
      if (options.verbose) {
        progress.finish();
        std::printf("frame %d: %s\n", f,
                    outcome.identities > identities
                        ? ("identity, source frame " +
                           std::to_string(outcome.identitySource))
                              .c_str()
                        : "rendered");
      }
      progress.update(++done);
    }
    std::optional<Plot> plot;
    if (!outputs.plot.empty())
      plot = makePlot(instance, controls, clip, trace, move);
    results.finish(progress, plot ? &*plot : nullptr);
  } catch (const std::bad_alloc &) {
    throw;
  } catch (...) {
    results.abandon();
    progress.finish();
    rethrowWith(results.kept());
  }

  if (options.quiet)
    return outcome.videoProblem.empty() ? ExitCode::ok : ExitCode::video;
  report(options, clip, outputs.frames, outputs.format, outcome, timing,
         outputs.sheet, results.writers(), seconds(Clock::now() - started));
  if (!beside.empty())
    std::fprintf(stderr,
                 "tovrel-preview: note: %zu frame%s of %s not written now "
                 "(%d ... %d) %s from an earlier run, left as %s\n",
                 beside.size(), beside.size() == 1 ? "" : "s",
                 printable(options.output).c_str(), beside.front(),
                 beside.back(), beside.size() == 1 ? "is" : "are",
                 beside.size() == 1 ? "it was" : "they were");
  return outcome.videoProblem.empty() ? ExitCode::ok : ExitCode::video;
}

}  // namespace preview
