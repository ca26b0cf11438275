// memory_limit.h - how much memory this process may use: the machine's,
// or less where a resource limit or the process's own control group says
// so.
//
// A process in a container is killed when its control group runs out,
// whatever the machine has, so the limit is read from the group the
// process is in (as /proc/self/cgroup names it, found under the mounts
// /proc/self/mountinfo lists) and from every group above it that the
// mount shows: cgroup v2's memory.max and memory.high, cgroup v1's
// memory.limit_in_bytes. The lowest of all wins.
#pragma once

#include <optional>
#include <string>

namespace preview {

struct MemoryLimit {
  double bytes = 0;
  std::string source;  // where it comes from, for a message
};

// The lowest control-group limit of the process whose cgroup and
// mountinfo files are given (normally /proc/self/...); none when no group
// has one or the files cannot be read.
std::optional<MemoryLimit> cgroupMemoryLimit(const std::string &cgroupFile,
                                             const std::string &mountInfoFile);

// The least of the machine's memory, RLIMIT_AS, RLIMIT_DATA and the
// control groups' limits, as they were at the first call.
MemoryLimit memoryLimit();

}  // namespace preview
