// The memory the built tovrel-preview may use: the limits of the process's
// control groups as the tool reads them (from files laid out as /proc and
// the cgroup file systems lay them out), what the check counts (the
// contact sheet and the video beside the frames), and a run inside a
// control group of its own with a limit, where the machine lets a test
// make one.

#include "fixture.h"
#include "memory_limit.h"

namespace tovrel::test {
namespace {

// ---- the limit files ------------------------------------------------------

TEST(MemoryLimit, TheLowestLimitAlongTheProcesssControlGroupsWins) {
  std::string base = ::testing::TempDir() + "/memory_limit.XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  const fs::path root = base;
  const auto put = [&](const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  struct Case {
    const char *name;
    std::string cgroup;                                      // /proc/self/...
    std::string mounts;                                      // mountinfo
    std::vector<std::pair<std::string, std::string>> files;  // under root
    double bytes;                                            // 0: none
    std::string source;  // within the reported source
  };
  const std::string v2 = "30 1 0:26 / " + (root / "v2").string() +
                         " rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v1 = "31 1 0:27 / " + (root / "v1").string() +
                         " rw,nosuid - cgroup cgroup rw,memory\n";
  const std::vector<Case> cases = {
      {"v2: the group's own memory.max",
       "0::/a/b\n",
       v2,
       {{"v2/a/b/memory.max", "6000000000\n"},
        {"v2/a/b/memory.high", "max\n"},
        {"v2/a/memory.max", "max\n"}},
       6e9,
       "memory.max of its control group /a/b"},
      {"v2: a parent's lower limit holds for the group under it",
       "0::/a/b\n",
       v2,
       {{"v2/a/b/memory.max", "max\n"}, {"v2/a/memory.high", "2000000000\n"}},
       2e9,
       "memory.high of its control group /a"},
      {"v2: the mount shows the process's group as its root (a container)",
       "0::/\n",
       v2,
       {{"v2/memory.max", "3000000000\n"}},
       3e9,
       "memory.max"},
      {"v1: memory.limit_in_bytes of the memory controller's hierarchy",
       "5:cpu,cpuacct:/x\n4:memory:/x/y\n0::/\n",
       v1,
       {{"v1/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
        {"v1/x/memory.limit_in_bytes", "1500000000\n"}},
       1.5e9,
       "memory.limit_in_bytes of its control group /x"},
      {"v1 and v2 mounted together: the lower of both",
       "4:memory:/x\n0::/a\n",
       v1 + v2,
       {{"v1/x/memory.limit_in_bytes", "5000000000\n"},
        {"v2/a/memory.max", "4000000000\n"}},
       4e9,
       "memory.max"},
      {"a mount of another part of the hierarchy shows the group below it",
       "0::/a/b/c\n",
       "30 1 0:26 /a/b " + (root / "v2").string() +
           " rw - cgroup2 cgroup2 rw\n",
       {{"v2/c/memory.max", "7000000000\n"}},
       7e9,
       "memory.max"},
      {"a group outside what the mount shows is not read",
       "0::/elsewhere\n",
       "30 1 0:26 /a " + (root / "v2").string() + " rw - cgroup2 cgroup2 rw\n",
       {{"v2/memory.max", "1000000000\n"}},
       0,
       ""},
      {"a mount point with a space, as mountinfo writes it",
       "0::/\n",
       "30 1 0:26 / " + (root / "with\\040space").string() +
           " rw shared:5 - cgroup2 cgroup2 rw\n",
       {{"with space/memory.max", "8000000000\n"}},
       8e9,
       "memory.max"},
      {"no limit anywhere",
       "0::/a\n",
       v2,
       {{"v2/a/memory.max", "max\n"}, {"v2/a/memory.high", "max\n"}},
       0,
       ""},
      {"a v1 hierarchy without the memory controller is not read",
       "3:cpu:/\n0::/\n",
       "31 1 0:27 / " + (root / "v1").string() + " rw - cgroup cgroup rw,cpu\n",
       {{"v1/memory.limit_in_bytes", "1000000000\n"}},
       0,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    put(root / "cgroup", c.cgroup);
    put(root / "mountinfo", c.mounts);
    for (const auto &[file, text] : c.files)
      put(root / file, text);
    const auto limit = preview::cgroupMemoryLimit(
        (root / "cgroup").string(), (root / "mountinfo").string());
    if (c.bytes == 0) {
      EXPECT_FALSE(limit) << limit->bytes << " from " << limit->source;
      continue;
    }
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->bytes, c.bytes);
    EXPECT_NE(limit->source.find(c.source), std::string::npos) << limit->source;
  }
  fs::remove_all(root);
}

// ---- what the check counts --------------------------------------------------

// The contact sheet and the video count beside the frames: a run they
// would take beyond the limit is refused before anything is written, with
// the figures, and so is its dry run. A dry run that fits says what the
// run would use.
TEST_F(Preview, TheSheetAndTheVideoCountInTheMemoryCheck) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *part;  // the refusal names it
  };
  const std::vector<Case> cases = {
      {"a huge contact sheet of tiny frames",
       {"--frames", "100", "--size", "16x9", "--sheet-count", "100",
        "--sheet-thumb", "4096", "-o", path("out/f.####.png")},
       "for the contact sheet ("},
      {"an H.264 video of 4K frames",
       {"--frames", "2", "--size", "3840x2160", "--no-sheet", "-o",
        path("out/f.####.png"), "--video", path("out/v.mp4")},
       "for the video"},
  };
  for (const auto &c : cases) {
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dry ? ", dry run" : ""));
      std::vector<std::string> args = c.args;
      if (dry)
        args.push_back("--dry-run");
      const auto before = filesUnder(dir_);
      const Result result =
          run(args, std::nullopt, 4L << 20);  // 4 GiB of address space
      EXPECT_EQ(result.status, 6) << result.err;
      EXPECT_NE(result.err.find("out of memory: the run needs about"),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find(c.part), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("this process may use 4.3 GB"),
                std::string::npos)
          << result.err;
      EXPECT_EQ(filesUnder(dir_), before);
    }
  }
  const Result fits =
      run({"--frames", "4", "--size", "64x36", "--sheet-thumb", "100", "-o",
           path("out/f.####.png"), "--video", path("out/v.gif"), "--plot",
           path("out/p.png"), "--dry-run"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  for (const char *part :
       {"Would use about ", " for the frames (", " for the contact sheet (",
        " for the plot", " for the video", "this process may use "})
    EXPECT_NE(fits.out.find(part), std::string::npos) << part << "\n"
                                                      << fits.out;
}

// ---- a control group of its own ---------------------------------------------

// A memory control group under this process's own, with a limit, where
// the machine lets a test make one (as root, on a writable cgroup file
// system, v2 or v1 as the machine has its memory controller); removed
// again when the test ends.
class MemoryGroup {
 public:
  explicit MemoryGroup(long long bytes) {
    std::ifstream cgroup("/proc/self/cgroup");
    std::string v1, v2;
    for (std::string line; std::getline(cgroup, line);) {
      const auto a = line.find(':'), b = line.find(':', a + 1);
      if (b == std::string::npos)
        continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty())
        v2 = line.substr(b + 1);
      else if (("," + controllers + ",").find(",memory,") != std::string::npos)
        v1 = line.substr(b + 1);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line) && folder_.empty();) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;)
        f.push_back(w);
      const auto dash = std::find(f.begin(), f.end(), "-") - f.begin();
      if (f.size() < 5 || static_cast<size_t>(dash) + 3 >= f.size() ||
          f[3] != "/")
        continue;
      const std::string &type = f[static_cast<size_t>(dash) + 1];
      const std::string &super = f[static_cast<size_t>(dash) + 3];
      if (type == "cgroup" &&
          ("," + super + ",").find(",memory,") != std::string::npos &&
          !v1.empty())
        tryMake(f[4] + v1, "memory.limit_in_bytes", bytes);
      else if (type == "cgroup2" && !v2.empty())
        tryMake(f[4] + v2, "memory.max", bytes);
    }
    if (folder_.empty() && why_.empty())
      why_ = "no cgroup file system with the memory controller";
  }
  ~MemoryGroup() {
    if (!folder_.empty())
      rmdir(folder_.c_str());
  }
  bool made() const { return !folder_.empty(); }
  const std::string &why() const { return why_; }
  // The file a process id is written into to move that process in.
  std::string procs() const { return folder_ + "/cgroup.procs"; }

 private:
  void tryMake(const std::string &parent, const char *file, long long bytes) {
    char name[64];
    std::snprintf(name, sizeof name, "/tovrel-test-%d", getpid());
    const std::string folder = parent + name;
    if (mkdir(folder.c_str(), 0755) != 0) {
      why_ = "cannot make " + folder + ": " + std::strerror(errno);
      return;
    }
    std::ofstream limit(folder + "/" + file);
    limit << bytes << std::flush;
    if (!limit) {
      why_ = "cannot set " + folder + "/" + file;
      rmdir(folder.c_str());
      return;
    }
    folder_ = folder;
  }

  std::string folder_, why_;
};

// In a control group of 600 MB, a run that fits with fewer writers takes
// fewer and says so, and one that does not fit even so is refused with
// the group's figures, where the run at the machine's size would have
// been killed.
TEST_F(Preview, AControlGroupsLimitTakesFewerWritersBeforeItRefuses) {
  MemoryGroup group(600000000);
  if (!group.made())
    GTEST_SKIP() << "cannot make a memory control group: " << group.why();
  if (exec({"sh", "-c", "echo $$ > '" + group.procs() + "'"}).status != 0)
    GTEST_SKIP() << "cannot move a process into " << group.procs();
  // Four writers as on any machine; frames of 50 MB.
  const std::vector<std::string> fewer = {
      "--threads", "4",          "--size", "2500x1250", "--frames",
      "3",         "--no-sheet", "-y",     "-o",        path("out/f.####.exr")};
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected within stdout, stderr
  };
  std::vector<std::string> dry = fewer;
  dry.push_back("--dry-run");
  const std::vector<Case> cases = {
      {"a dry run", dry, 0, "instead of 4 writer threads", ""},
      {"the run", fewer, 0, "Wrote 3 frames", "instead of 4 writer threads"},
      {"frames too large for the group",
       {"--threads", "4", "--size", "4000x4000", "--frames", "2", "--no-sheet",
        "-y", "-o", path("big/f.####.exr")},
       6,
       "",
       "out of memory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "sh", "-c", "echo $$ > '" + group.procs() + "' && exec \"$0\" \"$@\"",
        TOVREL_PREVIEW};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = exec(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // The limit's source is named where it was the reason.
    EXPECT_NE((result.out + result.err).find("of its control group"),
              std::string::npos)
        << result.out << result.err;
  }
  EXPECT_FALSE(fs::exists(path("big")));
}

}  // namespace
}  // namespace tovrel::test
