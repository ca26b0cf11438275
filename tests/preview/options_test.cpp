// The built tovrel-preview's options in the usual conventions, and its
// progress line on a terminal.
#include <pty.h>
#include <sys/ioctl.h>

#include "fixture.h"

namespace tovrel::test {
namespace {

TEST_F(Preview, OptionsSpeakTheUsualConventions) {
  writePicture(path("in.exr"), makeInput());
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected within stdout, stderr
    bool writes;
  };
  const std::string in = path("in.exr"), out = path("out/f.####.exr");
  const std::vector<Case> cases = {
      {"--version", {"--version"}, 0, "tovrel-preview 0.", "", false},
      {"a dry run",
       {in, "-o", out, "--frames", "3", "--dry-run"},
       0,
       "Would write 3 frames to " + out,
       "",
       false},
      {"quiet", {in, "-o", out, "--frames", "3", "-q"}, 0, "", "", true},
      {"verbose",
       {in, "-o", out, "--frames", "3", "-v", "--set", "endZoom=1.5"},
       0,
       "frame 0: identity, source frame 0\nframe 1: rendered\n",
       "",
       true},
      {"-q with -v", {in, "-o", out, "-q", "-v"}, 1, "", "contradict", false},
      {"fewer threads",
       {in, "-o", out, "--frames", "3", "--threads", "1"},
       0,
       "Wrote 3 frames",
       "",
       true},
      {"--size with an input",
       {in, "-o", out, "--size", "10x10"},
       1,
       "",
       "--size is the built-in chart's size",
       false},
      {"--fps without a video",
       {in, "-o", out, "--fps", "30"},
       1,
       "",
       "--fps is the video's frame rate",
       false},
      {"a sheet option with --no-sheet",
       {in, "-o", out, "--no-sheet", "--sheet-thumb", "20"},
       1,
       "",
       "--sheet-thumb is for the contact sheet",
       false},
      {"a setting's name in another case",
       {in, "-o", out, "--frames", "3", "--set", "MOTIONSTART=10"},
       0,
       "Wrote 3 frames",
       "",
       true},
      {"a near miss",
       {in, "-o", out, "--set", "motionStrat=10"},
       1,
       "",
       "did you mean 'motionStart'?",
       false},
      {"a button given to --set",
       {in, "-o", out, "--set", "swap=1"},
       1,
       "",
       "'swap' is a button; press it with --press swap",
       false},
      {"labels and hints in --describe",
       {"--describe"},
       0,
       "  motionStart (number, default 0, 0..100)\n      \"Begin at (%)\": ",
       "",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    const Result result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    if (c.out.empty() && c.status == 0) {
      EXPECT_EQ(result.out, "") << "quiet";
      EXPECT_EQ(result.err, "") << "quiet";
    }
    EXPECT_EQ(fs::exists(path("out/f.0002.exr")), c.writes);
    if (!c.writes) {
      EXPECT_FALSE(fs::exists(path("out")));
    }
  }
}

TEST_F(Preview, TheProgressLineFitsTheTerminal) {
  for (const int columns : {120, 60, 40, 20}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    fs::remove_all(path("out"));
    int terminal = -1, device = -1;
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (openpty(&terminal, &device, nullptr, nullptr, &size) != 0)
      GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    Launch launch;
    launch.error = device;
    const pid_t tool = start({"--size", "320x180", "--frames", "40", "-o",
                              path("out/f.####.png"), "--no-sheet"},
                             launch);
    close(device);
    // Read while it runs, so that the terminal never fills.
    std::string shown;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0)
        break;  // EIO once the tool has gone
      shown.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    const Result result = finish(tool);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(shown.find(" 40/40 "), std::string::npos) << shown;
    size_t start = 0, longest = 0;
    for (size_t i = 0; i <= shown.size(); ++i)
      if (i == shown.size() || shown[i] == '\r' || shown[i] == '\n') {
        longest = std::max(longest, i - start);
        start = i + 1;
      }
    EXPECT_LT(longest, static_cast<size_t>(columns)) << shown;
  }
}

}  // namespace
}  // namespace tovrel::test
