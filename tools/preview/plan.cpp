// plan.cpp - the memory a run needs for its clip and everything it writes, and
// the workers it takes so that it fits.
#include "plan.h"

#include <string>

#include "budget.h"
#include "clip.h"
#include "contact_sheet.h"
#include "errors.h"
#include "memory_limit.h"
#include "options.h"
#include "outputs.h"
#include "plot.h"
#include "video.h"

namespace preview {

MemoryPlan planMemory(const Options &options, const Clip &clip,
                      const Outputs &outputs) {
  MemoryPlan plan;
  MemoryNeed &need = plan.need;
  need.frame = clip.frameBytes;
  need.extra = clip.extraBytes;
  // A movie's frames are decoded ahead as a sequence's are read ahead.
  need.sequence = clip.sequence.has_value() || clip.movie.has_value();
  const int frames = static_cast<int>(clip.frames.size());
  if (!outputs.sheet.empty()) {
    const int count =
        static_cast<int>(sheetFrames(0, frames - 1, options.sheetCount).size());
    const auto [w, h] = ContactSheet::sizeFor(clip.width, clip.height,
                                              options.sheetThumb, count);
    // In floats; the file's values are made a band of rows at a time.
    need.sheet = 16.0 * static_cast<double>(w) * static_cast<double>(h);
    need.sheetSize = std::to_string(w) + "x" + std::to_string(h);
  }
  if (!outputs.plot.empty())
    need.plot = 16.0 * kPlotWidth * kPlotHeight;
  if (!outputs.container.empty())
    need.video = Video::memoryFor(outputs.container, clip.width, clip.height,
                                  options.videoWidth, frames);
  plan.limit = memoryLimit();
  plan.usual = defaultWorkers();
  plan.chosen = fewestWorkers(need, plan.limit);
  if (need.total(plan.chosen) > plan.limit.bytes)
    throw MemoryError("out of memory: the run needs about " +
                      need.figures(plan.chosen) + ", even with " +
                      workersText(plan.chosen, need.sequence) + "; " +
                      allowedText(plan.limit));
  workers = plan.chosen;
  return plan;
}

std::string fewerWorkersNote(const MemoryPlan &plan) {
  const Workers &c = plan.chosen, &u = plan.usual;
  if (c.writers == u.writers && c.readAhead == u.readAhead)
    return "";
  std::string text = workersText(c, plan.need.sequence) + " instead of " +
                     workersText(u, plan.need.sequence);
  return text + ", so that the run's " + amount(plan.need.total(c)) +
         " fit: " + allowedText(plan.limit);
}

}  // namespace preview
