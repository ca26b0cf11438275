// files.cpp - temporaries, landing, output folders and target checks.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "image_io.h"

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

// The process id in a temporary's name, or 0 when the name is not one of
// ours: "." NAME ".tovrel-" PID "-" six characters.
long temporaryOwner(const std::string &name) {
  if (name.size() < 2 || name[0] != '.')
    return 0;
  const auto mark = name.rfind(kMark);
  if (mark == std::string::npos || mark == 0)
    return 0;
  const size_t digits = mark + sizeof kMark - 1;
  size_t end = digits;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9')
    ++end;
  if (end == digits || end - digits > 9 || end >= name.size() ||
      name[end] != '-' || name.size() - end - 1 != 6)
    return 0;
  return std::strtol(name.substr(digits, end - digits).c_str(), nullptr, 10);
}

// Earlier versions of the tool named their temporaries "." NAME ".partial-"
// and six characters, without the process that made them; they wrote every
// frame first and renamed the lot at the end, so one left unchanged for an
// hour belongs to no run that is still going.
constexpr char kEarlierMark[] = ".partial-";
constexpr time_t kEarlierStaleAfter = 60 * 60;  // seconds

bool earlierTemporary(const std::string &name) {
  const size_t mark = name.rfind(kEarlierMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos ||
      mark < 2 || name.size() - mark - (sizeof kEarlierMark - 1) != 6)
    return false;
  for (size_t i = mark + sizeof kEarlierMark - 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i])))
      return false;
  return true;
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

LandingFile::LandingFile(const std::string &finalPath) : final_(finalPath) {
  std::string name = folderOf(finalPath) + "/." + baseOf(finalPath) + kMark +
                     std::to_string(getpid()) + "-XXXXXX";
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0)
    throw OutputError("cannot write in '" + folderOf(finalPath) +
                      "': " + describe(errno));
  temporary_ = name;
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
  if (!error_ && std::rename(temporary_.c_str(), final_.c_str()) != 0)
    error_ = errno;
  if (error_)
    throw OutputError("cannot write '" + final_ + "': " + describe(error_));
  landed_ = true;
}

LandingFile::~LandingFile() {
  if (fd_ >= 0)
    close(fd_);
  if (!landed_ && !temporary_.empty())
    unlink(temporary_.c_str());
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
    if (mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      throw OutputError("cannot create folder '" + *it +
                        "': " + describe(errno));
    made_.push_back(*it);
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

int removeStaleTemporaries(const std::string &file) {
  const std::string folder = folderOf(file);
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    return 0;
  int removed = 0;
  const time_t now = time(nullptr);
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const bool earlier = earlierTemporary(name);
    if (!earlier) {
      const long owner = temporaryOwner(name);
      if (owner <= 0 || owner == getpid())
        continue;
      // Only a run that no longer exists leaves its temporaries for good.
      if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
        continue;
    }
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid())
      continue;
    if (earlier && now - info.st_mtime < kEarlierStaleAfter)
      continue;
    if (unlink(path.c_str()) == 0)
      ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace preview
