// memory_limit.cpp - the limits of the machine, the process and its
// control groups.
#include "memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace preview {
namespace {

// mountinfo writes a space, a tab, a newline and a backslash in a path as
// three octal digits.
std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        text.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(
          std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct CgroupMount {
  bool v2 = false;
  std::string root, point;  // the group the mount shows, and where
};

std::vector<CgroupMount> cgroupMounts(const std::string &mountInfoFile) {
  std::vector<CgroupMount> mounts;
  std::ifstream in(mountInfoFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;)
      f.push_back(word);
    // id parent device root point options [optional...] - type source super
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-")
      ++dash;
    if (dash + 2 >= f.size())
      continue;
    const std::string &type = f[dash + 1];
    const std::string super = dash + 3 < f.size() ? f[dash + 3] : "";
    CgroupMount m;
    if (type == "cgroup2") {
      m.v2 = true;
    } else if (type == "cgroup") {
      std::istringstream options(super);
      bool memory = false;
      for (std::string o; std::getline(options, o, ',');)
        memory = memory || o == "memory";
      if (!memory)
        continue;
    } else {
      continue;
    }
    m.root = unescape(f[3]);
    m.point = unescape(f[4]);
    mounts.push_back(m);
  }
  return mounts;
}

// A limit file's value: a number of bytes, or none for "max" or a value
// that cannot be read.
std::optional<double> limitIn(const std::string &file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const double value = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE || value <= 0)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<MemoryLimit> cgroupMemoryLimit(const std::string &cgroupFile,
                                             const std::string &mountInfoFile) {
  // The process's group in the v2 hierarchy ("0::PATH") and in the v1
  // hierarchy that has the memory controller ("N:...,memory,...:PATH").
  std::optional<std::string> v2, v1;
  {
    std::ifstream in(cgroupFile);
    std::string line;
    while (std::getline(in, line)) {
      const auto first = line.find(':');
      const auto second =
          first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos)
        continue;
      const std::string controllers =
          line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (line.compare(0, first, "0") == 0 && controllers.empty()) {
        v2 = path;
        continue;
      }
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');)
        if (name == "memory")
          v1 = path;
    }
  }
  std::optional<MemoryLimit> lowest;
  for (const CgroupMount &m : cgroupMounts(mountInfoFile)) {
    const std::optional<std::string> &group = m.v2 ? v2 : v1;
    if (!group)
      continue;
    // The mount shows the hierarchy from its root down; a group outside
    // it cannot be seen there.
    std::string below;
    if (m.root == "/")
      below = *group;
    else if (group->compare(0, m.root.size(), m.root) == 0 &&
             (group->size() == m.root.size() || (*group)[m.root.size()] == '/'))
      below = group->substr(m.root.size());
    else
      continue;
    while (!below.empty() && below.back() == '/')
      below.pop_back();
    // From the process's group up to the mount's root: a parent's limit
    // holds for every group under it.
    for (;;) {
      const std::string folder = m.point + below;
      for (const char *name :
           m.v2 ? std::vector<const char *>{"memory.max", "memory.high"}
                : std::vector<const char *>{"memory.limit_in_bytes"}) {
        const std::optional<double> value = limitIn(folder + "/" + name);
        if (value && (!lowest || *value < lowest->bytes))
          lowest = MemoryLimit{*value, std::string("the ") + name +
                                           " of its control group " +
                                           (below.empty() ? "/" : below)};
      }
      if (below.empty())
        break;
      below.erase(below.rfind('/'));
    }
  }
  return lowest;
}

namespace {

MemoryLimit readMemoryLimit() {
  MemoryLimit limit{static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<double>(sysconf(_SC_PAGESIZE)),
                    "this machine's memory"};
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r;
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
        static_cast<double>(r.rlim_cur) < limit.bytes)
      limit = {static_cast<double>(r.rlim_cur),
               resource == RLIMIT_AS ? "its address-space limit (ulimit -v)"
                                     : "its data-size limit (ulimit -d)"};
  }
  const auto group =
      cgroupMemoryLimit("/proc/self/cgroup", "/proc/self/mountinfo");
  if (group && group->bytes < limit.bytes)
    limit = *group;
  return limit;
}

}  // namespace

MemoryLimit memoryLimit() {
  // Read once: a sequence checks every file against it.
  static const MemoryLimit limit = readMemoryLimit();
  return limit;
}

}  // namespace preview
