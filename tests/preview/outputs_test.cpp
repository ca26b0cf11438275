// The built tovrel-preview's outputs: a full disk (a small tmpfs of its
// own) and a file size limit, after which every final name holds an old
// or a whole new file; outputs checked before rendering and overwritten as
// ffmpeg does.
#include <pty.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "fixture.h"

namespace tovrel::test {
namespace {

// A tmpfs of its own, unmounted when the test ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path &where, const std::string &size) : where_(where) {
    fs::create_directories(where);
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              ("size=" + size).c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_)
      umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string &why() const { return why_; }
  // Fills the disk until `left` bytes are free.
  void leave(std::uintmax_t left) {
    struct statvfs info;
    ASSERT_EQ(statvfs(where_.c_str(), &info), 0);
    const std::uintmax_t free =
        static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
    ASSERT_GT(free, left);
    writeBytes(where_ / "filler", std::string(free - left, 'x'));
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

// Every file under its final name is either what stood there before or
// the whole new file; nothing half written, no temporary left. Returns
// the names that hold a new file.
std::set<std::string> expectWholeFiles(const fs::path &folder,
                                       const fs::path &before,
                                       const fs::path &wanted) {
  std::set<std::string> landed;
  for (const auto &e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name == "filler")
      continue;
    SCOPED_TRACE(name);
    EXPECT_NE(name[0], '.') << "a temporary was left";
    const std::string got = bytesOf(e.path());
    const bool old = fs::exists(before / name) && got == bytesOf(before / name);
    bool whole = false;
    if (!old && fs::exists(wanted / name)) {
      // The same pixels as the whole new file (TIFF writes a time stamp).
      const Picture want = readPicture((wanted / name).string());
      try {
        whole = readPicture(e.path().string()).rgba == want.rgba;
      } catch (const std::exception &) {
      }
    }
    EXPECT_TRUE(old || whole) << got.size() << " bytes, neither the "
                              << "old file nor the whole new one";
    if (whole)
      landed.insert(name);
  }
  return landed;
}

TEST_F(Preview, AFullDiskFailsTheRunAndBreaksNoFile) {
  struct Case {
    const char *name;
    const char *pattern;
    bool sheet;
    double room;  // free space, in new frames
  };
  const std::vector<Case> cases = {
      {"PNG frames", "f.####.png", false, 2.5},
      {"TIFF frames", "f.####.tif", false, 2.5},
      {"OpenEXR frames", "f.####.exr", false, 2.5},
      {"PNG frames, then the contact sheet", "f.####.png", true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = [&](const fs::path &folder, const char *zoom) {
      std::vector<std::string> a = {
          "--size", "160x90", "--frames",
          "6",      "--set",  zoom,
          "-y",     "-o",     (folder / c.pattern).string()};
      if (!c.sheet)
        a.push_back("--no-sheet");
      return a;
    };
    // The old frames are small, so that landing a new frame frees less
    // than it takes and the disk fills part way.
    const fs::path before = dir_ / "before", wanted = dir_ / "wanted";
    fs::remove_all(before);
    fs::remove_all(wanted);
    std::vector<std::string> small = args(before, "endZoom=2");
    small[1] = "16x9";
    ASSERT_EQ(run(small).status, 0);
    ASSERT_EQ(run(args(wanted, "endZoom=0.5")).status, 0);
    // Room on the disk in whole pages, as tmpfs counts it: for `room`
    // frames, or for every frame and half the sheet.
    const auto pages = [](std::uintmax_t bytes) {
      return (bytes + 4095) / 4096 * 4096;
    };
    std::uintmax_t frames = 0, sheet = 0;
    for (const auto &e : fs::directory_iterator(wanted))
      (e.path().filename() == "f.contact-sheet.png" ? sheet : frames) +=
          pages(fs::file_size(e.path()));

    SmallDisk disk(dir_ / "disk", "4m");
    if (!disk.mounted())
      GTEST_SKIP() << "cannot mount a small tmpfs as a full disk (needs "
                      "root with CAP_SYS_ADMIN): "
                   << disk.why();
    std::uintmax_t old = 0;
    for (const auto &e : fs::directory_iterator(before)) {
      fs::copy_file(e.path(), dir_ / "disk" / e.path().filename());
      old += pages(fs::file_size(e.path()));
    }
    disk.leave(c.sheet ? frames - old + sheet / 2
                       : static_cast<std::uintmax_t>(
                             c.room * static_cast<double>(frames) / 6));
    const Result result = run(args(dir_ / "disk", "endZoom=0.5"));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos)
        << result.err;
    // The message lists the new frames there are, however they fell.
    std::set<std::string> landed =
        expectWholeFiles(dir_ / "disk", before, wanted);
    for (auto name = landed.begin(); name != landed.end();)
      name = name->find("contact-sheet") != std::string::npos
                 ? landed.erase(name)
                 : std::next(name);
    EXPECT_EQ(framesKept(result.err), landed) << result.err;
  }
}

TEST_F(Preview, AFileSizeLimitFailsTheRunAndBreaksNoFile) {
  // Every write past 4 KiB fails: no frame fits, none may land.
  writePicture(path("in.exr"), makeInput());
  for (const char *pattern : {"f.####.png", "f.####.tif", "f.####.exr"}) {
    SCOPED_TRACE(pattern);
    fs::remove_all(path("out"));
    Launch launch;
    launch.fileSize = 4096;
    const Result result =
        finish(start({"--size", "160x90", "--frames", "3", "-o",
                      (dir_ / "out" / pattern).string()},
                     launch));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("File too large"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("none was kept"), std::string::npos)
        << result.err;
    EXPECT_TRUE(!fs::exists(path("out")) || fs::is_empty(path("out")))
        << "a file was left";
  }
}

TEST_F(Preview, AFailingWriteFlushOrCloseFailsTheRunAndBreaksNoFile) {
  // One frame's file fails as a failing device makes it fail: at a write,
  // at the flush to the disk, or at the close. The frames around it land.
  writePicture(path("in.exr"), makeInput());
  const auto frames = [&](const std::string &folder, const char *zoom,
                          const Launch &launch) {
    return finish(start(
        {path("in.exr"), "--frames", "5", "--no-sheet", "-y", "--set",
         std::string("endZoom=") + zoom, "-o", path(folder + "/f.####.png")},
        launch));
  };
  ASSERT_EQ(frames("before", "2", Launch()).status, 0);
  ASSERT_EQ(frames("wanted", "3", Launch()).status, 0);
  for (const char *call : {"fsync", "write", "close"}) {
    SCOPED_TRACE(call);
    fs::remove_all(path("out"));
    fs::copy(path("before"), path("out"));
    Launch launch;
    launch.env = {std::string("LD_PRELOAD=") + TOVREL_FAILING_IO,
                  std::string("TOVREL_FAIL_CALL=") + call,
                  "TOVREL_FAIL_NAME=/.f.0002.png.tovrel-"};
    const Result result = frames("out", "3", launch);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("cannot write '" + path("out/f.0002.png") +
                              "': Input/output error"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(bytesOf(path("out/f.0002.png")) ==
                bytesOf(path("before/f.0002.png")))
        << "the failed frame replaced the old one";
    expectWholeFiles(path("out"), path("before"), path("wanted"));
  }
}

TEST_F(Preview, OutputsAreCheckedBeforeAnythingRenders) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr");
  // Five frames of an earlier run, and one of a longer one.
  const auto earlier = [&] {
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    for (int f = 0; f < 6; ++f)
      writeBytes(path("out/f." + std::to_string(10000 + f).substr(1) + ".png"),
                 "old");
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
    bool overwritten;
  };
  const std::string out = path("out/f.####.png");
  const std::vector<Case> cases = {
      {"existing frames, no terminal", {}, 1, "give -y to overwrite", false},
      {"existing frames, -n", {"-n"}, 1, "not overwriting (-n)", false},
      {"existing frames, -y", {"-y"}, 0, "1 frame of", true},
      {"-y and -n", {"-y", "-n"}, 1, "contradict", false},
      {"a frame's name is a folder",
       {"-y", "--no-sheet"},
       4,
       "f.0003.png' is a folder",
       false},
      {"the sheet spelled as a frame through a ./",
       {"-y", "--sheet", path("out/./f.0003.png")},
       1,
       "would be written twice",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    earlier();
    if (c.status == 4) {
      fs::remove(path("out/f.0003.png"));
      fs::create_directories(path("out/f.0003.png"));
    }
    const auto before = filesUnder(dir_);
    std::vector<std::string> args = {in, "-o", out, "--frames", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(bytesOf(path("out/f.0000.png")) != "old", c.overwritten);
    if (!c.overwritten) {
      EXPECT_EQ(filesUnder(dir_), before);
      EXPECT_EQ(bytesOf(path("out/f.0004.png")), "old");
    }
    EXPECT_EQ(bytesOf(path("out/f.0005.png")), "old") << "outside the range";
  }

  // On a terminal the user is asked.
  for (const char *answer : {"y\n", "n\n"}) {
    SCOPED_TRACE(answer);
    earlier();
    int terminal = -1, device = -1;
    if (openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0)
      GTEST_SKIP() << "no pseudo-terminal to answer on: "
                   << std::strerror(errno);
    ASSERT_EQ(write(terminal, answer, 2), 2);
    Launch launch;
    launch.input = device;
    const Result result =
        finish(start({in, "-o", out, "--frames", "5"}, launch));
    close(device);
    close(terminal);
    EXPECT_NE(result.err.find("Overwrite? [y/N]"), std::string::npos)
        << result.err;
    const bool yes = answer[0] == 'y';
    EXPECT_EQ(result.status, yes ? 0 : 1) << result.err;
    EXPECT_EQ(bytesOf(path("out/f.0000.png")) != "old", yes);
  }
}

TEST_F(Preview, AFolderGivenAsTheOutputIsRefusedAsAFolder) {
  writePicture(path("in.exr"), makeInput());
  fs::create_directories(path("out1"));
  for (const std::string &output :
       {path("out1"), path("out1/"), path("new/")}) {
    SCOPED_TRACE(output);
    const auto before = filesUnder(dir_);
    const Result result = run({path("in.exr"), "--frames", "2", "-o", output});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("is a folder; give a file name or pattern"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(filesUnder(dir_), before);
  }
}

TEST_F(Preview, ANameTooLongToLandIsRefusedBeforeAnything) {
  writePicture(path("in.exr"), makeInput());
  // A frame lands under a longer, hidden name first, so a name near the
  // file system's limit cannot land either.
  std::string deep;
  for (int i = 0; i < 21; ++i)
    deep += std::string(200, 'd') + "/";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"300 #",
       {"-o", path("out/" + std::string(300, '#') + ".exr")},
       "bad pattern"},
      {"a frame's name just within the limit",
       {"-o", path("out/" + std::string(240, 'f') + ".####.exr")},
       "bad pattern"},
      {"a path longer than a path can be",
       {"-o", path("out/" + deep + "f.####.exr")},
       "its path is"},
      {"the contact sheet",
       {"-o", path("out/f.####.exr"), "--sheet",
        path("out/" + std::string(250, 's') + ".png")},
       "its file name is"},
      {"the plot",
       {"-o", path("out/f.####.exr"), "--plot",
        path("out/" + std::string(250, 'p') + ".png")},
       "its file name is"},
  };
  const auto before = filesUnder(dir_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {path("in.exr"), "--frames", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(filesUnder(dir_), before);
  }
}

}  // namespace
}  // namespace tovrel::test
