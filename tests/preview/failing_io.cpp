// failing_io.cpp - a library preloaded into the tool (LD_PRELOAD) that
// makes one call fail with EIO, as a failing disk or a lost network file
// system makes it fail: TOVREL_FAIL_CALL names the call ("fsync", "write"
// or "close"), TOVREL_FAIL_NAME a part of the path of the files it fails
// on. Every other call, and every call on other files, goes through.
// "write" covers write and pwrite; "fsync" also fdatasync. A failing
// close still closes, as the system's does. "renameat2" fails with
// EINVAL, as on a file system that cannot rename without replacing.
// "lose" fails no call: a pwrite at a file's start reports success but
// stores zeros, as a device that loses a write without saying so.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char *call, int fd) {
  const char *which = std::getenv("TOVREL_FAIL_CALL");
  const char *part = std::getenv("TOVREL_FAIL_NAME");
  if (!which || !part || std::strcmp(which, call) != 0)
    return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0)
    return false;
  path[n] = '\0';
  return std::strstr(path, part) != nullptr;
}

template <typename Function>
Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Writes zeros in place of `size` bytes at the file's start.
template <typename Write, typename Offset>
ssize_t lose(Write real, int fd, size_t size, Offset offset) {
  void *zeros = std::calloc(size ? size : 1, 1);
  if (!zeros) {
    errno = ENOMEM;
    return -1;
  }
  const ssize_t n = real(fd, zeros, size, offset);
  std::free(zeros);
  return n;
}

// A write at an offset, failed or its first bytes lost where asked.
template <typename Write, typename Offset>
ssize_t positioned(Write real, int fd, const void *data, size_t size,
                   Offset offset) {
  if (failing("write", fd)) {
    errno = EIO;
    return -1;
  }
  if (offset == 0 && failing("lose", fd))
    return lose(real, fd, size, offset);
  return real(fd, data, size, offset);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (failing("fsync", fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (failing("fsync", fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

ssize_t write(int fd, const void *data, size_t size) {
  static const auto real =
      next<ssize_t (*)(int, const void *, size_t)>("write");
  if (failing("write", fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  return positioned(real, fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
  return positioned(real, fd, data, size, offset);
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to,
              unsigned int flags) {
  static const auto real =
      next<int (*)(int, const char *, int, const char *, unsigned int)>(
          "renameat2");
  const char *which = std::getenv("TOVREL_FAIL_CALL");
  const char *part = std::getenv("TOVREL_FAIL_NAME");
  if (which && part && std::strcmp(which, "renameat2") == 0 &&
      std::strstr(from, part)) {
    errno = EINVAL;
    return -1;
  }
  return real(fromFolder, from, toFolder, to, flags);
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  const bool fail = failing("close", fd);
  const int closed = real(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return closed;
}

}  // extern "C"
