// plan.h - the memory a run needs for its clip and everything it writes, and
// the workers it takes so that it fits.
#pragma once

#include <string>

#include "budget.h"
#include "clip.h"
#include "memory_limit.h"
#include "options.h"
#include "outputs.h"

namespace preview {

// The memory the run needs and the workers chosen for it: fewer writers,
// then fewer frames read ahead, where the usual number would not fit.
struct MemoryPlan {
  MemoryNeed need;
  MemoryLimit limit;
  Workers chosen, usual;
};

// Throws MemoryError with the figures when even the fewest workers would
// not fit; a picture too large on its own was refused by openClip.
MemoryPlan planMemory(const Options &options, const Clip &clip,
                      const Outputs &outputs);

// "1 writer thread instead of 4, so that ..." when the plan took fewer
// workers than usual; empty otherwise.
std::string fewerWorkersNote(const MemoryPlan &plan);

}  // namespace preview
