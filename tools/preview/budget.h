// budget.h - what a run may spend: how many threads it takes, and whether its
// frames fit in the memory it may use.
#pragma once

#include <cstdio>
#include <string>

#include "memory_limit.h"

namespace preview {

// --threads, 0 when not given.
extern int threadLimit;

// Frames read ahead of the one rendering, each on a thread of its own,
// and the threads writing frames: enough to keep up with the render on
// most machines, not so many that the frames waiting in memory add up;
// fewer where memory is short (see planMemory).
struct Workers {
  int readAhead = 0, writers = 1;
};

Workers defaultWorkers();

extern Workers workers;

int readAhead();

int writerThreads();

// "6.4 GB", "12.5 MB" or "2.3 kB".
std::string amount(double bytes);

// What a run holds in memory at worst, in bytes, part by part.
struct MemoryNeed {
  double frame = 0;  // one frame-sized float buffer
  // The channels beyond colour and alpha of one frame (see channels.h),
  // in every frame-sized buffer but the two the sheet and the video show.
  double extra = 0;
  bool sequence = false;  // only a sequence reads frames ahead
  double sheet = 0, plot = 0, video = 0;
  std::string sheetSize;  // "WxH", for a message

  // Frame-sized buffers alive at once: the source frame, the rendered one
  // and the frame shown on the sheet and in the video, with its display
  // encoding; each frame read ahead with the reader's own buffer; per
  // writer one frame queued and one being written, with its converted
  // copy and the file's values.
  double buffers(const Workers &w) const {
    return 4 + (sequence ? 2.0 * w.readAhead : 0) + 3.5 * w.writers;
  }
  double frames(const Workers &w) const {
    return frame * buffers(w) + extra * (buffers(w) - 2);
  }
  double total(const Workers &w) const {
    return frames(w) + sheet + plot + video;
  }

  // "14.0 GB of memory: 13.8 GB for the frames (24 buffers of 576.0 MB),
  // ..."
  std::string figures(const Workers &w) const {
    char buffers[32];
    std::snprintf(buffers, sizeof buffers, "%g buffers of ", this->buffers(w));
    std::string text = amount(total(w)) + " of memory: " + amount(frames(w)) +
                       " for the frames (" + buffers + amount(frame) +
                       (extra > 0 ? ", most with " + amount(extra) +
                                        " more for the other channels"
                                  : std::string()) +
                       ")";
    if (sheet > 0)
      text +=
          ", " + amount(sheet) + " for the contact sheet (" + sheetSize + ")";
    if (plot > 0)
      text += ", " + amount(plot) + " for the plot";
    if (video > 0)
      text += ", " + amount(video) + " for the video (ffmpeg's encoder)";
    return text;
  }
};

// The fewest workers first give up writers, then frames read ahead.
Workers fewestWorkers(const MemoryNeed &need, const MemoryLimit &limit);

std::string workersText(const Workers &w, bool sequence);

std::string allowedText(const MemoryLimit &limit);

// Refuses a frame size whose run would not fit in memory, before any
// pixel is read: a small file may declare an enormous picture.
void checkMemory(const std::string &what, int width, int height, bool sequence,
                 int extraGroups);

}  // namespace preview
