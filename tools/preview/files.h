// files.h - files that land whole, the folders made for them, and the
// checks on every file a run will write.
//
// Every output file is written under a hidden temporary name beside its
// final name (".NAME.tovrel-PID-XXXXXX") and renamed into place once it is
// complete and flushed, so a final name only ever holds a whole file: the
// old one or the new one. A temporary whose process has died (killed, or
// the machine stopped) is removed by the next run that writes into its
// folder, and so is one of an earlier version (".NAME.partial-XXXXXX")
// left unchanged for an hour. Every failure throws OutputError with the
// sentence to show.
#pragma once

#include <string>
#include <vector>

namespace preview {

// A new file written beside `finalPath`; it replaces `finalPath` only on
// land(). Until then, and for good if land() is never reached, the
// temporary is removed when this object goes.
class LandingFile {
 public:
  explicit LandingFile(const std::string &finalPath);
  LandingFile(const LandingFile &) = delete;
  LandingFile &operator=(const LandingFile &) = delete;
  ~LandingFile();

  const std::string &temporary() const { return temporary_; }
  const std::string & final() const { return final_; }
  int descriptor() const { return fd_; }
  // Remembers a failed write (an errno value); land() reports it.
  void fail(int error);
  // Flushes to the disk, closes and renames into place; throws OutputError
  // for a write that failed on the way or fails now.
  void land();

 private:
  std::string temporary_, final_;
  int fd_ = -1;
  int error_ = 0;
  bool landed_ = false;
};

// Why a LandingFile cannot land at `finalPath` (its temporary's name,
// which is longer, would be too long a file name or path), or empty when
// it can.
std::string landingTooLong(const std::string &finalPath);

// Writes all of `size` bytes at `offset`, retrying short writes; false
// with errno set on failure.
bool writeAll(int fd, const void *data, size_t size, long long offset);

// The folders a run writes into: made when missing, together with their
// missing parents, and removed again when the run leaves them empty.
class OutputFolders {
 public:
  OutputFolders() = default;
  OutputFolders(const OutputFolders &) = delete;
  OutputFolders &operator=(const OutputFolders &) = delete;
  ~OutputFolders();
  // Makes the folder of `file`; throws OutputError when a part of the way
  // is not a folder or the folder cannot be written in.
  void prepare(const std::string &file);

 private:
  std::vector<std::string> made_;
};

// What stands at a target's name today.
enum class TargetState { missing, file, folder };
TargetState targetState(const std::string &path);

// A text equal for two names of one file, whether or not it exists yet:
// the identity of its folder (which must exist) and its name.
std::string targetKey(const std::string &path);

// The device and inode of an existing file as text, empty for none: two
// names with the same identity are one file.
std::string fileIdentity(const std::string &path);

// Removes the temporaries of runs that died, in the folder of `file`;
// returns how many.
int removeStaleTemporaries(const std::string &file);

std::string folderOf(const std::string &path);
std::string baseOf(const std::string &path);

}  // namespace preview
