// How the built tovrel-preview's files land beside other runs and other
// files: a file that appears at a frame's name during a run is replaced
// only with -y; two runs writing one pattern at once never mix their
// frames; and the temporaries of a live run stay, whatever its process
// number means here, while the sweep of left-over temporaries takes only
// those of the names the run writes.
#include <sys/file.h>

#include "fixture.h"

namespace tovrel::test {
namespace {

// Waits up to `seconds` for a file to appear.
bool appears(const fs::path &file, double seconds = 30) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return fs::exists(file);
}

// The hidden files in a folder: temporaries, or a run's lock.
std::vector<std::string> hiddenIn(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(folder))
    if (e.path().filename().string()[0] == '.')
      names.push_back(e.path().filename().string());
  return names;
}

// A process number that no process here has, high enough that nothing
// takes it meanwhile.
pid_t deadPid() {
  long most = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> most;
  for (pid_t p = static_cast<pid_t>(most - 100); p > 300; --p)
    if (kill(p, 0) != 0 && errno == ESRCH)
      return p;
  return 0;
}

TEST_F(Preview, AFileThatAppearsDuringTheRunIsReplacedOnlyWithY) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
    bool noRenameWithoutReplacing;  // as on NFS: frames land by a link
  };
  const std::vector<Case> cases = {
      {"-n", {"-n"}, 4, "; not overwriting it (-n)", false},
      {"no terminal",
       {},
       4,
       "; not overwriting it (give -y to overwrite)",
       false},
      {"-y", {"-y"}, 0, "", false},
      {"-n, landing by a link", {"-n"}, 4, "; not overwriting it (-n)", true},
  };
  const int noTerminal = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(noTerminal, 0);
  const std::string mine = path("out/f.0090.png");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {"--size",
                                     "320x180",
                                     "--frames",
                                     "100",
                                     "--no-sheet",
                                     "-o",
                                     path("out/f.####.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Launch launch;
    launch.input = noTerminal;
    if (c.noRenameWithoutReplacing)
      launch.env = {std::string("LD_PRELOAD=") + TOVREL_FAILING_IO,
                    "TOVREL_FAIL_CALL=renameat2", "TOVREL_FAIL_NAME=/.f."};
    const pid_t tool = start(args, launch);
    // Once the run is under way it is held still while the user's file
    // appears at a frame far ahead of it.
    ASSERT_TRUE(appears(path("out/f.0005.png")));
    kill(tool, SIGSTOP);
    const bool ahead = !fs::exists(mine);
    writeBytes(mine, "mine");
    kill(tool, SIGCONT);
    const Result result = finish(tool);
    ASSERT_TRUE(ahead) << "the run reached frame 90 before it was held";
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(readPicture(mine).width, 320) << "replaced with -y";
      continue;
    }
    EXPECT_TRUE(bytesOf(mine) == "mine") << "the file that appeared";
    EXPECT_NE(result.err.find("'" + mine +
                              "' appeared while the run was "
                              "writing" +
                              c.message),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("kept "), std::string::npos) << result.err;
    // What landed stays, whole; nothing unfinished does.
    EXPECT_TRUE(hiddenIn(path("out")).empty());
    EXPECT_TRUE(fs::exists(path("out/f.0005.png")));
    for (const auto &e : fs::directory_iterator(path("out")))
      if (e.path() != mine) {
        SCOPED_TRACE(e.path().string());
        try {
          EXPECT_EQ(readPicture(e.path().string()).width, 320);
        } catch (const std::exception &error) {
          ADD_FAILURE() << error.what();
        }
      }
  }
  close(noTerminal);
}

TEST_F(Preview, TwoRunsOfOnePatternAtOnceNeverMixTheirFrames) {
  // The two spell the pattern differently and make frames of different
  // widths, so that each frame tells which run wrote it.
  const std::string second = (root_ / "second.err").string();
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    fs::remove_all(path("out"));
    const int error =
        open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(error, 0);
    Launch launch;
    launch.error = error;
    const pid_t a = start({"--size", "64x36", "--frames", "30", "--no-sheet",
                           "-n", "-o", path("out/f.####.png")},
                          Launch());
    const pid_t b = start({"--size", "48x27", "--frames", "30", "--no-sheet",
                           "-n", "-o", path("out/f.%04d.png")},
                          launch);
    close(error);
    Result first = finish(a), other = finish(b);
    other.err = bytesOf(second);
    EXPECT_EQ((first.status == 0) + (other.status == 0), 1)
        << first.err << other.err;
    const int width = first.status == 0 ? 64 : 48;
    const Result &refused = first.status == 0 ? other : first;
    // Refused while the other writes, or after it, for the files it made.
    EXPECT_TRUE(
        (refused.status == 4 &&
         refused.err.find("another run is writing") != std::string::npos) ||
        (refused.status == 1 &&
         refused.err.find("not overwriting (-n)") != std::string::npos))
        << refused.status << ": " << refused.err;
    int frames = 0;
    for (const auto &e : fs::directory_iterator(path("out"))) {
      SCOPED_TRACE(e.path().string());
      EXPECT_NE(e.path().filename().string()[0], '.');
      try {
        EXPECT_EQ(readPicture(e.path().string()).width, width);
      } catch (const std::exception &failure) {
        ADD_FAILURE() << failure.what();
      }
      ++frames;
    }
    EXPECT_EQ(frames, 30);
  }
}

TEST_F(Preview, TheSweepRemovesOnlyLeftOverTemporariesOfTheRunsNames) {
  // The run writes f.####.png, sheet.png and plot.png. A temporary is left
  // over when nobody holds its lock, whatever process its name gives.
  const std::string dead = std::to_string(deadPid());
  const std::string own = std::to_string(getpid());
  struct Leftover {
    std::string name;
    bool locked, linked, removed;
  };
  const std::vector<Leftover> leftovers = {
      {".f.0001.png.tovrel-" + dead + "-abcdef", false, false, true},
      {".f.12345.png.tovrel-" + dead + "-abcdef", false, false, true},
      {".sheet.png.tovrel-" + dead + "-Ab12Cd", false, false, true},
      {".plot.png.tovrel-" + dead + "-Ab12Cd", false, false, true},
      // A live process's number on a file nobody writes.
      {".f.0004.png.tovrel-" + own + "-abcdef", false, false, true},
      // A run's, in another PID namespace or on another machine.
      {".f.0002.png.tovrel-" + dead + "-abcdef", true, false, false},
      {".f.0003.png.tovrel-" + dead + "-abcdef", false, true, false},
      {".notes.txt.tovrel-99999-abcdef", false, false, false},
      {".notes.txt.tovrel-" + dead + "-abcdef", false, false, false},
      {".g.0001.png.tovrel-" + dead + "-abcdef", false, false, false},
      {".f.1.png.tovrel-" + dead + "-abcdef", false, false, false},
      {".f.0005.png.tovrel-" + dead + "-abcde", false, false, false},
  };
  fs::create_directories(path("out"));
  std::vector<int> locks;
  for (const auto &l : leftovers) {
    const fs::path p = path("out/" + l.name);
    writeBytes(p, "part of a frame");
    if (l.linked)
      fs::create_hard_link(p, path("out/kept-" + l.name.substr(1)));
    if (l.locked) {
      const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole = {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0) << std::strerror(errno);
      locks.push_back(fd);
    }
  }
  const Result result =
      run({"--size", "32x18", "--frames", "2", "-y", "--sheet",
           path("out/sheet.png"), "--plot", path("out/plot.png"), "-o",
           path("out/f.####.png")});
  for (int fd : locks)
    close(fd);
  EXPECT_EQ(result.status, 0) << result.err;
  for (const auto &l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(fs::exists(path("out/" + l.name)), !l.removed);
  }
  EXPECT_TRUE(fs::exists(path("out/f.0001.png")));
}

TEST_F(Preview, ALiveRunInAnotherPidNamespaceKeepsItsTemporaries) {
  // A run in a container sharing the folder: its process number, here,
  // is nobody's. Short runs beside it sweep the folder again and again.
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  const Result probe = exec({"unshare", "-p", "-f", "--mount-proc", "true"});
  if (probe.status != 0)
    GTEST_SKIP() << "unshare is not permitted here: " << probe.err;
  const pid_t dead = deadPid();
  ASSERT_GT(dead, 0);
  // Inside, the next process gets the number `dead`.
  const std::string script =
      "echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid || exit 99; shift; "
      "\"$@\"; exit $?";
  const std::string innerErr = (root_ / "inner.err").string();
  const int error =
      open(innerErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(error, 0);
  Launch launch;
  launch.tool = false;
  launch.error = error;
  const pid_t inner = start({"unshare",
                             "-p",
                             "-f",
                             "--mount-proc",
                             "sh",
                             "-c",
                             script,
                             "sh",
                             std::to_string(dead),
                             TOVREL_PREVIEW,
                             "--size",
                             "320x180",
                             "--frames",
                             "150",
                             "--no-sheet",
                             "-y",
                             "-q",
                             "-o",
                             path("out/a.####.png"),
                             "--video",
                             path("out/v.mp4")},
                            launch);
  close(error);
  ASSERT_GT(inner, 0);
  // The short runs start once the inner run writes (its video's temporary
  // is there from the start), and go on until it ends.
  int status = 0;
  bool ended = false;
  const auto ends = [&] {
    ended = ended || waitpid(inner, &status, WNOHANG) == inner;
    return ended;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ends() && !fs::exists(path("out/a.0000.png")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int beside = 0;
  for (; !ends() && beside < 300; ++beside) {
    const Result shortRun =
        run({"--size", "32x18", "--frames", "2", "--no-sheet", "-y", "-q", "-o",
             path("out/b.####.png"), "--video", path("out/v.mp4")});
    EXPECT_EQ(shortRun.status, 0) << shortRun.err;
  }
  if (!ended) {
    kill(inner, SIGKILL);
    waitpid(inner, &status, 0);
    FAIL() << "the inner run did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99)
    GTEST_SKIP() << "cannot choose process numbers in the new namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << bytesOf(innerErr);
  EXPECT_GT(beside, 0) << "no short run ran beside the inner one";
  EXPECT_TRUE(fs::exists(path("out/a.0149.png")));
  EXPECT_TRUE(hiddenIn(path("out")).empty());
}

}  // namespace
}  // namespace tovrel::test
