// Stopping the built tovrel-preview: stop signals and a killed run with a
// stand-in ffmpeg that stalls (encoding a video or decoding a movie), and
// the temporaries left behind.

#include "fixture.h"

namespace tovrel::test {
namespace {

// Hidden files anywhere under a folder: the tool's temporaries.
std::vector<std::string> hiddenUnder(const fs::path &root) {
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string()[0] == '.')
      names.push_back(e.path().string());
  return names;
}

// A process that has ended but is not yet reaped (its parent died, and
// the machine's first process may be slow to reap) counts as gone.
bool alive(pid_t pid) {
  if (kill(pid, 0) != 0)
    return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(") ");
  return end == std::string::npos || end + 2 >= line.size() ||
         line[end + 2] != 'Z';
}

// Waits up to `seconds` for a file to appear.
bool appears(const fs::path &file, double seconds = 20) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(file);
}

pid_t pidIn(const fs::path &file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Waits up to a few seconds for a process to go.
bool ends(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

TEST_F(Preview, StopSignalsKeepFinishedFramesAndStopFfmpeg) {
  struct Case {
    const char *name;
    int signal;
    std::string ffmpeg;  // what the stand-in does after starting
    int status;
    std::string message;
  };
  // Frames of 320x180 fill the pipe at once, so a stalled ffmpeg blocks
  // the tool inside a write.
  const std::vector<Case> cases = {
      {"Ctrl-C while ffmpeg stalls", SIGINT, "exec sleep 600", 130,
       "interrupted; "},
      {"SIGTERM while ffmpeg stalls", SIGTERM, "exec sleep 600", 143,
       "stopped by SIGTERM; "},
      {"SIGHUP while ffmpeg stalls", SIGHUP, "exec sleep 600", 129,
       "stopped by SIGHUP; "},
      {"Ctrl-C after the last frame", SIGINT, "cat > /dev/null\nexec sleep 600",
       130, "interrupted; kept 4 finished frames"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    const fs::path pidFile = freshStandIn(c.ffmpeg, launch);
    const pid_t tool =
        start({"--size", "320x180", "--frames", "4", "-o",
               path("out/f.####.png"), "--video", path("out/v.mp4")},
              launch);
    ASSERT_TRUE(appears(pidFile));
    const pid_t ffmpeg = pidIn(pidFile);
    // Long enough for the tool to block in a write or in the wait; after
    // the last frame, once every frame has landed.
    if (c.ffmpeg.find("cat") != std::string::npos) {
      EXPECT_TRUE(appears(path("out/f.0003.png")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(tool, c.signal);
    const Result result = finish(tool, 30);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // A log gets the message alone, without the blank line a terminal's
    // "^C" needs.
    EXPECT_EQ(result.err.rfind("tovrel-preview: ", 0), 0u) << result.err;
    EXPECT_TRUE(ends(ffmpeg)) << "ffmpeg still runs";
    if (alive(ffmpeg))
      kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(hiddenUnder(path("out")).empty());
    EXPECT_FALSE(fs::exists(path("out/v.mp4")));
    EXPECT_FALSE(fs::exists(path("out/f.contact-sheet.png")));
    // What was kept is whole, and the message counts it.
    int kept = 0;
    for (const auto &e : fs::directory_iterator(path("out"))) {
      if (e.path().filename().string()[0] == '.')
        continue;  // failed above
      try {
        EXPECT_EQ(readPicture(e.path().string()).width, 320);
      } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
      }
      ++kept;
    }
    EXPECT_NE(result.err.find(kept == 0 ? "none was kept"
                                        : "kept " + std::to_string(kept)),
              std::string::npos)
        << result.err;
  }
}

// Stop signals the parent left blocked are the tool's to act on: a run
// started with them blocked still stops at one.
TEST_F(Preview, AStopWhileAMovieDecoderStallsEndsTheRunAndTheDecoder) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  const Result made =
      exec({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "testsrc2=size=160x90:rate=25:duration=1", "-c:v", "libx264",
            path("in.mp4")});
  ASSERT_EQ(made.status, 0) << made.err;
  // The real ffprobe, and a decoder that gives one frame (160x90 RGB),
  // then stalls.
  const Result probe = exec({"sh", "-c", "command -v ffprobe"});
  ASSERT_EQ(probe.status, 0);
  const fs::path pidFile =
      standIn(root_ / "bin", "head -c 43200 /dev/zero\nexec sleep 600");
  fs::create_symlink(probe.out.substr(0, probe.out.find('\n')),
                     root_ / "bin" / "ffprobe");
  Launch launch;
  launch.path = (root_ / "bin").string();
  const pid_t tool =
      start({"-i", path("in.mp4"), "-o", path("out/f.####.png"), "--no-sheet"},
            launch);
  ASSERT_TRUE(appears(pidFile));
  const pid_t decoder = pidIn(pidFile);
  ASSERT_TRUE(appears(path("out/f.0000.png")));
  kill(tool, SIGTERM);
  const Result result = finish(tool, 30);
  EXPECT_EQ(result.status, 143) << result.err;
  EXPECT_NE(result.err.find("kept 1 finished frame"), std::string::npos)
      << result.err;
  EXPECT_TRUE(ends(decoder)) << "the decoder still runs";
  if (alive(decoder))
    kill(decoder, SIGKILL);
}

TEST_F(Preview, StopSignalsBlockedByTheParentStillStopTheRun) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(path("out"));
    fs::remove_all(root_ / "bin");
    const fs::path pidFile = standIn(root_ / "bin", "exec sleep 600");
    Launch launch;
    launch.path = (root_ / "bin").string();
    // The mask is inherited by the child; this process blocks the signal
    // only for the moment of the spawn.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    const pid_t tool =
        start({"--size", "320x180", "--frames", "4", "-o",
               path("out/f.####.png"), "--video", path("out/v.mp4")},
              launch);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(appears(pidFile));
    const pid_t ffmpeg = pidIn(pidFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(tool, signal);
    const Result result = finish(tool, 20);
    EXPECT_EQ(result.status, 128 + signal) << result.err;
    EXPECT_TRUE(ends(ffmpeg)) << "ffmpeg still runs";
    if (alive(ffmpeg))
      kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(hiddenUnder(path("out")).empty());
  }
}

// The message names the frames that are on the disk, so a gap among them
// shows.
TEST_F(Preview, TheStopMessageListsTheFramesKeptAsTheyAre) {
  for (const char *frames : {"0,1,3", "0-2,5", "1,3,5", "0-5"}) {
    SCOPED_TRACE(frames);
    fs::remove_all(path("out"));
    fs::remove_all(root_ / "bin");
    standIn(root_ / "bin", "cat > /dev/null\nexec sleep 600");
    Launch launch;
    launch.path = (root_ / "bin").string();
    const pid_t tool =
        start({"--size", "320x180", "--frames", "6", "--frames-to-render",
               frames, "--no-sheet", "-o", path("out/f.####.png"), "--video",
               path("out/v.mp4")},
              launch);
    // Once every frame has landed, the run waits for ffmpeg.
    const std::string last =
        std::string(frames).substr(std::string(frames).find_last_of(",-") + 1);
    EXPECT_TRUE(appears(path("out/f.000" + last + ".png")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(tool, SIGTERM);
    const Result result = finish(tool, 30);
    EXPECT_EQ(result.status, 143) << result.err;
    std::set<std::string> there;
    for (const auto &e : fs::directory_iterator(path("out")))
      there.insert(e.path().filename().string());
    EXPECT_EQ(framesKept(result.err), there) << result.err;
  }
}

// A stop while the contact sheet or the plot is made leaves the earlier
// ones as they were, and the message says so.
TEST_F(Preview, AStopWhileTheSheetIsWrittenLeavesTheEarlierOne) {
  // A sheet large enough to take a while to write.
  const auto args = [&](const char *zoom) {
    return std::vector<std::string>{"--size",
                                    "160x90",
                                    "--frames",
                                    "8",
                                    "--sheet-thumb",
                                    "1600",
                                    "--sheet-count",
                                    "8",
                                    "--set",
                                    zoom,
                                    "-y",
                                    "-o",
                                    path("out/f.####.png"),
                                    "--plot",
                                    path("out/plot.png"),
                                    "--sheet",
                                    path("out/sheet.png")};
  };
  ASSERT_EQ(run(args("endZoom=2")).status, 0);
  const std::string sheet = bytesOf(path("out/sheet.png"));
  const std::string plot = bytesOf(path("out/plot.png"));
  const pid_t tool = start(args("endZoom=0.5"), Launch());
  // The sheet's temporary shows that it is being written.
  const auto writing = [&] {
    for (const auto &e : fs::directory_iterator(path("out")))
      if (e.path().filename().string().rfind(".sheet.png.", 0) == 0)
        return true;
    return false;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(tool, SIGTERM);
  const Result result = finish(tool, 30);
  EXPECT_EQ(result.status, 143) << result.err;
  EXPECT_NE(result.err.find("the contact sheet and the plot were not written"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(bytesOf(path("out/sheet.png")) == sheet);
  EXPECT_TRUE(bytesOf(path("out/plot.png")) == plot);
  EXPECT_TRUE(hiddenUnder(path("out")).empty());
}

TEST_F(Preview, AKilledRunsFfmpegDiesAndItsTemporariesGoNextTime) {
  const fs::path pidFile = standIn(root_ / "bin", "exec sleep 600");
  Launch launch;
  launch.path = (root_ / "bin").string();
  const pid_t tool =
      start({"--size", "320x180", "--frames", "4", "-o", path("out/f.####.png"),
             "--video", path("out/v.mp4")},
            launch);
  ASSERT_TRUE(appears(pidFile));
  const pid_t ffmpeg = pidIn(pidFile);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(tool, SIGKILL);
  finish(tool, 30);
  EXPECT_TRUE(ends(ffmpeg)) << "ffmpeg outlived the tool";
  if (alive(ffmpeg))
    kill(ffmpeg, SIGKILL);
  ASSERT_FALSE(hiddenUnder(path("out")).empty()) << "the video's temporary";
  // The next run that writes those names removes them.
  const Result again =
      run({"--size", "32x18", "--frames", "2", "-y", "-o",
           path("out/f.####.png"), "--video", path("out/v.mp4")});
  EXPECT_EQ(again.status, ffmpegInstalled() ? 0 : 5) << again.err;
  EXPECT_TRUE(hiddenUnder(path("out")).empty());
}

TEST_F(Preview, TemporariesOfEarlierVersionsGoOnceAnHourOld) {
  // Earlier versions named their temporaries without their process; only
  // those of that exact shape, old enough, regular and ours, of the names
  // the run writes, are removed.
  struct Leftover {
    std::string name;
    bool old, folder, removed;
  };
  const std::vector<Leftover> leftovers = {
      {".f.0001.png.partial-Ab12Cd", true, false, true},
      {".sheet.png.partial-000000", true, false, true},
      {".f.0002.png.partial-Xy34Zw", false, false, false},  // still going
      {".f.0003.png.partial-Ab12C", true, false, false},    // five characters
      {".f.0004.png.partial-Ab1_Cd", true, false, false},
      {"f.0005.png.partial-Ab12Cd", true, false, false},  // not hidden
      {"..partial-Ab12Cd", true, false, false},           // no name
      {".f.0006.png.partial-Qw56Er", true, true, false},  // a folder
      {".notes.txt", true, false, false},
      {".notes.partial-abcdef", true, false, false},  // not the run's
      {".g.0001.png.partial-Ab12Cd", true, false, false},
  };
  fs::create_directories(path("out"));
  const auto hoursAgo =
      fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto &l : leftovers) {
    const fs::path p = path("out/" + l.name);
    if (l.folder)
      fs::create_directories(p);
    else
      writeBytes(p, "part of a frame");
    if (l.old)
      fs::last_write_time(p, hoursAgo);
  }
  const Result result =
      run({"--size", "32x18", "--frames", "2", "-y", "--sheet",
           path("out/sheet.png"), "-o", path("out/f.####.png")});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const auto &l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(fs::exists(path("out/" + l.name)), !l.removed);
  }
  EXPECT_TRUE(fs::exists(path("out/f.0001.png")));
}

}  // namespace
}  // namespace tovrel::test
