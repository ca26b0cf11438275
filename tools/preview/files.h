// files.h - files that land whole, the folders made for them, and the
// checks on every file a run will write.
//
// Every output file is written under a hidden temporary name beside its
// final name (".NAME.tovrel-PID-XXXXXX") and put in place once it is
// complete and flushed, so a final name only ever holds a whole file: the
// old one or the new one. A landing replaces a file that stands at its
// name only where the user allowed it (-y, or an answer on the terminal);
// otherwise it refuses, whenever the file appeared. While a temporary is
// written its writer holds an open-file-description lock on it, which
// the system drops when the writer dies however it dies, on this machine
// or another sharing the folder; a temporary of a name the run writes
// whose lock can be taken is left over, and the run removes it, as it
// removes one of an earlier version (".NAME.partial-XXXXXX") left
// unchanged for an hour. Every failure throws OutputError with the
// sentence to show.
#pragma once

#include <string>
#include <vector>

#include "errors.h"
#include "pattern.h"

namespace preview {

// Which final names a landing may replace: every one (`all`, for -y), or
// only `agreed` (the files that existed when the user agreed to replace
// them). Any other lands only where no file stands. `never` (-n) words
// the refusal. Set once, before any file is written.
void allowReplacing(bool all, const std::vector<std::string> &agreed,
                    bool never);

// A new file written beside `finalPath`; it takes `finalPath` only on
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
  // Flushes to the disk, closes and puts the file in place; throws
  // OutputError for a write that failed on the way or fails now, and for
  // a file at the final name that may not be replaced.
  void land();

 private:
  std::string temporary_, final_;
  int fd_ = -1;
  int lock_ = -1;  // the same open file, holding the lock until landed
  int error_ = 0;
  bool replace_ = false;
  bool taken_ = false;  // the final name was found taken
  bool landed_ = false;
};

// Why a LandingFile cannot land at `finalPath` (its temporary's name,
// which is longer, would be too long a file name or path), or empty when
// it can.
std::string landingTooLong(const std::string &finalPath);

// Held for a run's life on a hidden file beside its frames
// (".NAME%04d.EXT.tovrel-lock", one for every spelling of the pattern),
// so that a second run writing the same frames at once is refused instead
// of mixing its frames with the first's. Removed when the run ends; one
// that a killed run left is taken over.
class RunLock {
 public:
  RunLock() = default;
  // Throws OutputError when another run holds the frames of `frames`.
  explicit RunLock(const Pattern &frames);
  RunLock(const RunLock &) = delete;
  RunLock &operator=(const RunLock &) = delete;
  ~RunLock();

 private:
  std::string path_;
  int fd_ = -1;
};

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

// Removes the temporaries left over (see above) of the names a run
// writes: every frame of a pattern with a field, or the one file of one
// without. Files linked under another name too are left alone. Returns
// how many were removed.
int removeStaleTemporaries(const std::vector<Pattern> &names);

std::string folderOf(const std::string &path);
std::string baseOf(const std::string &path);

}  // namespace preview
