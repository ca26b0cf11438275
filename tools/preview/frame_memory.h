// frame_memory.h - memory for frame-sized pixel arrays.
//
// A frame of HD float pixels is 33 MB: in 4 KiB pages, 8,100 page faults
// the first time it is touched. Arrays of 2 MiB or more are therefore laid
// on 2 MiB boundaries and offered to the kernel for huge pages, which
// fault in once per 2 MiB where the system allows it (transparent huge
// pages "always" or "madvise"); elsewhere they are ordinary memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace preview {

template <typename T>
struct FrameAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  FrameAllocator() = default;
  template <typename U>
  FrameAllocator(const FrameAllocator<U> &) {}

  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T) - kHuge)
      throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge)
      return static_cast<T *>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void *p = std::aligned_alloc(kHuge, rounded);
    if (!p)
      throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: failing is harmless
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t n) {
    if (n * sizeof(T) < kHuge)
      ::operator delete(p);
    else
      std::free(p);
  }
  template <typename U>
  bool operator==(const FrameAllocator<U> &) const {
    return true;
  }
  template <typename U>
  bool operator!=(const FrameAllocator<U> &) const {
    return false;
  }
};

}  // namespace preview
