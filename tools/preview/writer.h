// writer.h - frames written on threads of their own.
//
// Compressing a detailed HD frame to PNG takes many times longer than
// rendering it, and frames do not depend on each other, so a few threads
// write while the host goes on rendering. At most a few frames wait in
// memory; add() blocks while the queue is full. Each frame lands under its
// name as soon as it is written (see files.h). The frames' memory and each
// thread's conversion buffers are reused from frame to frame: allocating
// them afresh costs a page fault per 4 KiB, on every frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_io.h"

namespace preview {

class FrameWriter {
 public:
  FrameWriter(const FileFormat &format, int threads);
  FrameWriter(const FrameWriter &) = delete;
  FrameWriter &operator=(const FrameWriter &) = delete;
  // Waits for the threads; a failure not yet reported is dropped.
  ~FrameWriter();

  // Queues a copy of frame `number` for `path`. Throws the first failure
  // of an earlier write, if any.
  void add(int number, const std::string &path, const Image &frame);
  // The same, taking the frame's pixels without a copy.
  void add(int number, const std::string &path, Image &&frame);
  // A frame written earlier, its memory to reuse; empty when none is free.
  Image spare();
  // Waits until everything queued is written; throws the first failure.
  void finish();
  // Drops the frames not yet started and waits for the ones being written.
  void abandon();
  // The numbers of the frames that landed.
  std::vector<int> landed() const;
  // Time spent writing, summed over the threads.
  std::chrono::steady_clock::duration busy() const;

 private:
  struct Job {
    int number;
    std::string path;
    Image frame;
  };
  void work();
  void rethrow();  // with the lock held

  FileFormat format_;
  size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<Image> spare_;  // frames written, their memory to reuse
  int writing_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<int> landed_;
  std::chrono::steady_clock::duration busy_{};
  std::vector<std::thread> threads_;
};

}  // namespace preview
