// budget.cpp - what a run may spend: how many threads it takes, and whether its
// frames fit in the memory it may use.
#include "budget.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "errors.h"
#include "memory_limit.h"

namespace preview {

// 0 means no limit. This is a constant initialiser, so the value is in place before workers below
// is computed from it.
int threadLimit = 0;

// A limit of 1 gives no read-ahead and one writer, 2 gives one and two, and 8 gives the maximum of
// three and four. hardware_concurrency() may return 0 when the count is unknown; the clamp turns
// that into one writer.
Workers defaultWorkers() {
  const unsigned cores = threadLimit ? static_cast<unsigned>(threadLimit)
                                     : std::thread::hardware_concurrency();
  return {threadLimit ? std::clamp(threadLimit - 1, 0, 3) : 3,
          static_cast<int>(std::clamp(cores, 1u, 4u))};
}

Workers workers = defaultWorkers();

int readAhead() {
  return workers.readAhead;
}

int writerThreads() {
  return workers.writers;
}

// Decimal units with one digit: 33177600 gives "33.2 MB", and 500 bytes give "0.5 kB".
std::string amount(double bytes) {
  char text[32];
  if (bytes >= 1e9)
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  else if (bytes >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  return text;
}

// Gives up writers first, down to one, then read-ahead, and stops as soon as the need fits. The
// result may still exceed the limit, so the caller has to test it again.
Workers fewestWorkers(const MemoryNeed &need, const MemoryLimit &limit) {
  Workers w = defaultWorkers();
  while (need.total(w) > limit.bytes && w.writers > 1)
    --w.writers;
  // Only a sequence reads ahead, so for a single image lowering this would gain nothing.
  while (need.total(w) > limit.bytes && need.sequence && w.readAhead > 0)
    --w.readAhead;
  return w;
}

std::string workersText(const Workers &w, bool sequence) {
  std::string text = std::to_string(w.writers) +
                     (w.writers == 1 ? " writer thread" : " writer threads");
  if (sequence)
    text += w.readAhead == 0
                ? " and no frame read ahead"
                : " and " + std::to_string(w.readAhead) +
                      (w.readAhead == 1 ? " frame" : " frames") + " read ahead";
  return text;
}

std::string allowedText(const MemoryLimit &limit) {
  return "this process may use " + amount(limit.bytes) + " (" + limit.source +
         ")";
}

void checkMemory(const std::string &what, int width, int height, bool sequence,
                 int extraGroups) {
  MemoryNeed need;
  // Sixteen bytes a pixel. Starting with a double keeps the product from overflowing int:
  // 1920x1080 gives 33177600.
  need.frame = 16.0 * width * height;
  need.extra = need.frame * extraGroups;
  need.sequence = sequence;
  const MemoryLimit limit = memoryLimit();
  const Workers w = fewestWorkers(need, limit);
  // Throws only if the smallest set of workers is still too much.
  if (need.total(w) > limit.bytes)
    throw InputError(
        what + " is " + std::to_string(width) + "x" + std::to_string(height) +
        ": a run at that size needs about " + need.figures(w) + ", even with " +
        workersText(w, sequence) + "; " + allowedText(limit));
}

}  // namespace preview
