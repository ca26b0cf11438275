// files.cpp - temporaries, landing, output folders and target checks.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace preview {
namespace {

constexpr char kMark[] = ".tovrel-";

// Read once before any thread starts: umask() can only be read by setting
// it, which would race with files made on other threads.
mode_t readUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}
const mode_t kUmask = readUmask();

std::string describe(int error) {
  return std::strerror(error);
}

// The final name a temporary of ours stands for, empty when `name` is not
// one: "." NAME ".tovrel-" PID "-" six characters.
std::string temporaryOf(const std::string &name) {
  if (name.size() < 2 || name[0] != '.')
    return std::string();
  const auto mark = name.rfind(kMark);
  if (mark == std::string::npos || mark < 2)
    return std::string();
  const size_t digits = mark + sizeof kMark - 1;
  size_t end = digits;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9')
    ++end;
  if (end == digits || end - digits > 9 || end >= name.size() ||
      name[end] != '-' || name.size() - end - 1 != 6)
    return std::string();
  return name.substr(1, mark - 1);
}

// Earlier versions of the tool named their temporaries "." NAME ".partial-"
// and six characters, without the process that made them; they wrote every
// frame first and renamed the lot at the end, so one left unchanged for an
// hour belongs to no run that is still going.
constexpr char kEarlierMark[] = ".partial-";
constexpr time_t kEarlierStaleAfter = 60 * 60;  // seconds

// The final name an earlier version's temporary stands for, or empty.
std::string earlierTemporaryOf(const std::string &name) {
  const size_t mark = name.rfind(kEarlierMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos ||
      mark < 2 || name.size() - mark - (sizeof kEarlierMark - 1) != 6)
    return std::string();
  for (size_t i = mark + sizeof kEarlierMark - 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i])))
      return std::string();
  return name.substr(1, mark - 1);
}

// A write lock on the whole of the open file behind `fd`, owned by that
// open file (not by the process): it conflicts with every other open of
// the file, in this process too, lasts while any descriptor of it stays
// open, and is dropped by the system when the last goes, however its
// process ends. 0, or the errno value.
int lockWhole(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 0 : errno;
}

// Whether another open file holds the lock (as opposed to a file system
// that keeps no locks, where nobody can hold one).
bool heldElsewhere(int error) {
  return error == EAGAIN || error == EACCES;
}

// Whether `fd` is still the file at `path`: a sweep (or a run ending) may
// have removed the name between its making and its locking.
bool stillAt(int fd, const std::string &path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
         lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// What landings may replace; see allowReplacing.
struct Replacing {
  bool all = false;
  bool never = false;
  std::set<std::string> agreed;  // targetKey()s
} replacing;

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 28)
#define TOVREL_HAS_RENAMEAT2 1
#endif
#endif

// rename() that fails with EEXIST rather than replace a file.
int renameNoReplace(const char *from, const char *to) {
#if defined(TOVREL_HAS_RENAMEAT2)
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#elif defined(SYS_renameat2)
  return static_cast<int>(
      syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// placeWithoutReplacing's answer for a file system that can neither
// rename without replacing nor link.
constexpr int kCannotRefuse = -1;

// Puts `from` at `to` unless a file stands there; 0, kCannotRefuse or the
// errno value (EEXIST for a file in the way).
int placeWithoutReplacing(const std::string &from, const std::string &to) {
  if (renameNoReplace(from.c_str(), to.c_str()) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // File systems that cannot rename so (NFS among them) still refuse a
  // link to a name that is taken. Once linked, the file is in place; a
  // temporary name that stays after all is a second link, which no sweep
  // touches, and costs no space.
  if (link(from.c_str(), to.c_str()) != 0)
    return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS
               ? kCannotRefuse
               : errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::string folderOf(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- landing ---------------------------------------------------------------

bool writeAll(int fd, const void *data, size_t size, long long offset) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n =
        offset < 0 ? write(fd, bytes, size) : pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0)
      offset += n;
  }
  return true;
}

std::string landingTooLong(const std::string &finalPath) {
  // The temporary's name: "." NAME ".tovrel-" PID "-XXXXXX".
  const size_t added =
      1 + (sizeof kMark - 1) + std::to_string(getpid()).size() + 7;
  const size_t name = baseOf(finalPath).size();
  if (name + added > NAME_MAX)
    return "its file name is " + std::to_string(name) +
           " characters long, and the longest a file name can be here is " +
           std::to_string(NAME_MAX - added);
  if (finalPath.size() + added >= PATH_MAX)
    return "its path is " + std::to_string(finalPath.size()) +
           " characters long, and the longest a path can be here is " +
           std::to_string(PATH_MAX - 1 - added);
  return std::string();
}

void allowReplacing(bool all, const std::vector<std::string> &agreed,
                    bool never) {
  replacing.all = all;
  replacing.never = never;
  replacing.agreed.clear();
  for (const auto &path : agreed)
    replacing.agreed.insert(targetKey(path));
}

LandingFile::LandingFile(const std::string &finalPath)
    : final_(finalPath),
      replace_(replacing.all || replacing.agreed.count(targetKey(finalPath))) {
  // A sweep may take a temporary between its making and its locking, and
  // remove it; a new one is made then.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folderOf(finalPath) + "/." + baseOf(finalPath) + kMark +
                       std::to_string(getpid()) + "-XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      throw OutputError("cannot write in '" + folderOf(finalPath) +
                        "': " + describe(errno));
    const int locked = lockWhole(fd);
    if ((locked == 0 || !heldElsewhere(locked)) && stillAt(fd, name)) {
      // Where the file system keeps no locks the temporary goes unlocked,
      // and no sweep can take it either.
      fd_ = fd;
      temporary_ = name;
      // The lock stays with this second descriptor while the first is
      // closed to learn whether the writes reached the file.
      lock_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (lock_ < 0)
        fail(errno);
      return;
    }
    close(fd);
  }
  throw OutputError("cannot write in '" + folderOf(finalPath) +
                    "': its temporary files keep being removed");
}

void LandingFile::fail(int error) {
  if (!error_)
    error_ = error ? error : EIO;
}

void LandingFile::land() {
  // mkstemp makes the file owner-only; finished output gets the usual
  // permissions that the umask allows.
  if (!error_ && fchmod(fd_, 0666 & ~kUmask) != 0)
    error_ = errno;
  // Written data is only known to be on the disk once flushed; a full
  // disk or a failing device may only say so here.
  if (!error_ && fsync(fd_) != 0)
    error_ = errno;
  const int closed = close(fd_);
  fd_ = -1;
  if (!error_ && closed != 0)
    error_ = errno;
  if (!error_) {
    if (replace_) {
      if (std::rename(temporary_.c_str(), final_.c_str()) != 0)
        error_ = errno;
    } else {
      error_ = placeWithoutReplacing(temporary_, final_);
      taken_ = error_ == EEXIST;
    }
  }
  if (taken_)
    throw OutputError("'" + final_ + "' appeared while the run was writing" +
                      (replacing.never ? "; not overwriting it (-n)"
                                       : "; not overwriting it (give -y to "
                                         "overwrite)"));
  if (error_ == kCannotRefuse)
    throw OutputError("cannot write '" + final_ +
                      "' without the risk of replacing a file that appears "
                      "meanwhile: its file system can neither rename without "
                      "replacing nor link (give -y to replace)");
  if (error_)
    throw OutputError("cannot write '" + final_ + "': " + describe(error_));
  landed_ = true;
  close(lock_);
  lock_ = -1;
}

LandingFile::~LandingFile() {
  if (fd_ >= 0)
    close(fd_);
  // Removed while still locked, so that no sweep meets it half gone.
  if (!landed_ && !temporary_.empty())
    unlink(temporary_.c_str());
  if (lock_ >= 0)
    close(lock_);
}

// ---- the run's lock --------------------------------------------------------

RunLock::RunLock(const Pattern &frames) {
  // One name for every spelling of the same frames: "f.####.png",
  // "f.%04d.png" and "f.@@@@.png" are one sequence.
  const std::string field =
      frames.hasField ? "%0" + std::to_string(std::max(frames.width, 1)) + "d"
                      : std::string();
  const std::string path = folderOf(frames.prefix) + "/." +
                           baseOf(frames.prefix) + field + frames.suffix +
                           ".tovrel-lock";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd =
        open(path.c_str(),
             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
             0666 & ~kUmask);
    if (fd < 0) {
      // Another user's lock, or a file system that is read-only: this
      // run cannot tell, and its landings still refuse what they may not
      // replace.
      if (errno == EACCES || errno == EPERM || errno == EROFS)
        return;
      throw OutputError("cannot open the run's lock '" + path +
                        "': " + describe(errno));
    }
    const int locked = lockWhole(fd);
    if (heldElsewhere(locked)) {
      close(fd);
      throw OutputError("another run is writing '" + frames.text +
                        "' now; wait for it to end, or choose another "
                        "--output");
    }
    // A run that ended removed the file between its opening and its
    // locking here: the lock is taken again on the file at the name.
    if (stillAt(fd, path)) {
      if (locked != 0) {
        close(fd);  // a file system without locks: nothing to hold
        return;
      }
      path_ = path;
      fd_ = fd;
      return;
    }
    close(fd);
  }
  throw OutputError("cannot lock the frames '" + frames.text + "'");
}

RunLock::~RunLock() {
  if (fd_ < 0)
    return;
  // Removed while held: a run that opened it meanwhile finds it gone once
  // it has the lock, and takes a new one.
  unlink(path_.c_str());
  close(fd_);
}

// ---- folders ---------------------------------------------------------------

void OutputFolders::prepare(const std::string &file) {
  std::vector<std::string> missing;
  std::string folder = folderOf(file);
  struct stat info;
  while (stat(folder.c_str(), &info) != 0) {
    const std::string parent = folderOf(folder);
    if (errno != ENOENT || parent == folder)
      throw OutputError("cannot write in '" + folder + "': " + describe(errno));
    missing.push_back(folder);
    folder = parent;
  }
  if (!S_ISDIR(info.st_mode))
    throw OutputError("'" + folder + "' is not a folder");
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0777) == 0)
      made_.push_back(*it);
    else if (errno != EEXIST)  // made by another run meanwhile: its own
      throw OutputError("cannot create folder '" + *it +
                        "': " + describe(errno));
  }
  const std::string own = folderOf(file);
  if (access(own.c_str(), W_OK | X_OK) != 0)
    throw OutputError("cannot write in '" + own + "': " + describe(errno));
}

OutputFolders::~OutputFolders() {
  // Newest first, so children go before their parents; a folder that
  // holds anything stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    rmdir(it->c_str());
}

// ---- targets ---------------------------------------------------------------

TargetState targetState(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return TargetState::missing;
  if (S_ISDIR(info.st_mode))
    return TargetState::folder;
  // A link to a folder is a folder for the rename that would replace it.
  if (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode))
    return TargetState::folder;
  return TargetState::file;
}

std::string targetKey(const std::string &path) {
  struct stat info;
  if (stat(folderOf(path).c_str(), &info) != 0)
    return "?" + path;
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" +
         baseOf(path);
}

std::string fileIdentity(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return std::string();
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

namespace {

// Whether `name` (in the folder of `pattern`) is one the pattern writes.
bool writes(const Pattern &pattern, const std::string &name) {
  const std::string head = baseOf(pattern.prefix);
  if (!pattern.hasField)
    return name == head;
  if (name.size() <= head.size() + pattern.suffix.size() ||
      name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(),
                   pattern.suffix) != 0)
    return false;
  const std::string digits = name.substr(
      head.size(), name.size() - head.size() - pattern.suffix.size());
  char *end = nullptr;
  errno = 0;
  const long frame = std::strtol(digits.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || frame < -999999999 || frame > 999999999)
    return false;
  return pattern.format(static_cast<int>(frame)) ==
         pattern.prefix + digits + pattern.suffix;
}

// Removes the temporary `path` when it is left over: a regular file of
// this user's, linked nowhere else, whose lock nobody holds.
bool removeIfLeftOver(const std::string &path, bool earlier, time_t now) {
  struct stat named;
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != geteuid() || named.st_nlink != 1)
    return false;
  // Earlier versions held no lock: only age tells that their run is over.
  if (earlier && now - named.st_mtime < kEarlierStaleAfter)
    return false;
  const int fd = open(
      path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat opened;
  const int locked = lockWhole(fd);
  // A live run holds its temporary's lock; where the file system keeps
  // no locks only an earlier version's temporary can be known stale.
  const bool free = locked == 0 || (earlier && !heldElsewhere(locked));
  bool removed = false;
  if (free && fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino && opened.st_nlink == 1 &&
      stillAt(fd, path))
    removed = unlink(path.c_str()) == 0;
  close(fd);
  return removed;
}

}  // namespace

int removeStaleTemporaries(const std::vector<Pattern> &names) {
  std::set<std::string> folders;
  for (const auto &p : names)
    folders.insert(folderOf(p.prefix));
  int removed = 0;
  const time_t now = time(nullptr);
  for (const auto &folder : folders) {
    DIR *dir = opendir(folder.c_str());
    if (!dir)
      continue;
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      std::string final = temporaryOf(name);
      const bool earlier = final.empty();
      if (earlier)
        final = earlierTemporaryOf(name);
      if (final.empty())
        continue;
      bool ours = false;
      for (const auto &p : names)
        ours = ours || (folderOf(p.prefix) == folder && writes(p, final));
      if (ours && removeIfLeftOver(folder + "/" + name, earlier, now))
        ++removed;
    }
    closedir(dir);
  }
  return removed;
}

}  // namespace preview
