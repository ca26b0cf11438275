// writer.cpp - the writing threads.
#include "writer.h"

#include <algorithm>

namespace preview {

FrameWriter::FrameWriter(const FileFormat &format, int threads)
    : format_(format), limit_(static_cast<size_t>(std::max(1, threads))) {
  for (int i = 0; i < std::max(1, threads); ++i)
    threads_.emplace_back([this] { work(); });
}

FrameWriter::~FrameWriter() {
  abandon();
}

void FrameWriter::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Frames not yet started are not wanted once the run has failed.
    queue_.clear();
  }
  changed_.notify_all();
  for (auto &t : threads_)
    if (t.joinable())
      t.join();
}

std::vector<int> FrameWriter::landed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return landed_;
}

void FrameWriter::rethrow() {
  if (failure_)
    std::rethrow_exception(failure_);
}

void FrameWriter::add(int number, const std::string &path, const Image &frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < limit_ || failure_; });
  rethrow();
  Job job{number, path, Image()};
  if (!spare_.empty()) {
    job.frame = std::move(spare_.back());
    spare_.pop_back();
  }
  // The copy is made with the lock released, so that the writers go on;
  // only this thread adds, so the room waited for stays free. Copying into
  // a frame written earlier reuses its pixels' memory.
  lock.unlock();
  job.frame = frame;
  lock.lock();
  rethrow();
  queue_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();
}

void FrameWriter::add(int number, const std::string &path, Image &&frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < limit_ || failure_; });
  rethrow();
  queue_.push_back({number, path, std::move(frame)});
  lock.unlock();
  changed_.notify_all();
}

Image FrameWriter::spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.empty())
    return Image();
  Image frame = std::move(spare_.back());
  spare_.pop_back();
  return frame;
}

void FrameWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock,
                [&] { return (queue_.empty() && writing_ == 0) || failure_; });
  rethrow();
}

std::chrono::steady_clock::duration FrameWriter::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

void FrameWriter::work() {
  WriteBuffers buffers;  // kept from one frame to the next
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty())
      return;  // stopping, nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++writing_;
    lock.unlock();
    changed_.notify_all();  // room in the queue
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      writeImage(job.path, job.frame, format_, &buffers);
    } catch (...) {
      failure = std::current_exception();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    lock.lock();
    --writing_;
    busy_ += spent;
    if (failure && !failure_)
      failure_ = failure;
    if (!failure)
      landed_.push_back(job.number);
    spare_.push_back(std::move(job.frame));
    changed_.notify_all();
  }
}

}  // namespace preview
