// The built tovrel-preview's options in the usual conventions, and its
// progress line on a terminal.
#include <pty.h>
#include <sys/ioctl.h>

#include <regex>

#include "fixture.h"

namespace tovrel::test {
namespace {

// Each row of the table is one launch of the tool on the same input picture. A refused option must
// give status 1, its own message and no output folder, so a refusal that comes after the folder
// was made fails here too.
TEST_F(Preview, OptionsSpeakTheUsualConventions) {
  writePicture(path("in.exr"), makeInput());
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // An empty string is found in every text, so an empty `out` or `err` asks nothing of that
    // stream. The one exception is an empty `out` with status 0, which the loop takes to mean a
    // silent run.
    std::string out, err;  // expected within stdout, stderr
    // Judged by frame 2 alone. Frames count from 0, so a row that sets this must render at least
    // three, as `--frames 3` does with f.0000 to f.0002.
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
    // Frames left by the row before would make this one look as if it had written, and without -y
    // the tool refuses to replace existing files.
    fs::remove_all(path("out"));
    const Result result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // Of the rows above only the -q one gets here: the other successes expect some output, and the
    // refusals have status 1.
    if (c.out.empty() && c.status == 0) {
      EXPECT_EQ(result.out, "") << "quiet";
      EXPECT_EQ(result.err, "") << "quiet";
    }
    EXPECT_EQ(fs::exists(path("out/f.0002.exr")), c.writes);
    // Stronger than the frame check: not even an empty output folder may be left by a dry run or a
    // refusal.
    if (!c.writes) {
      EXPECT_FALSE(fs::exists(path("out")));
    }
  }
}

TEST_F(Preview, AnEmptyValueIsRefusedNamingTheOption) {
  // A script's unset variable: never the option's default.
  struct Case {
    std::vector<std::string> args;
    // The long name is expected even where the short one was typed, so `-s ""` must be reported as
    // --set. A bare empty word has no option to name and is reported as the input.
    std::string named;  // in the message
  };
  const std::vector<Case> cases = {
      {{"-i", ""}, "--input"},
      {{"--input="}, "--input"},
      {{""}, "input"},
      {{"-o", ""}, "--output"},
      {{"--depth", ""}, "--depth"},
      {{"--frames", ""}, "--frames"},
      {{"--range", ""}, "--range"},
      {{"--frames-to-render", ""}, "--frames-to-render"},
      {{"--timeline", ""}, "--timeline"},
      {{"--host-name", ""}, "--host-name"},
      {{"--host-name="}, "--host-name"},
      {{"-s", ""}, "--set"},
      {{"--set", "endZoom="}, "--set endZoom"},
      {{"--press", ""}, "--press"},
      {{"--sheet", ""}, "--sheet"},
      {{"--sheet-thumb", ""}, "--sheet-thumb"},
      {{"--sheet-count", ""}, "--sheet-count"},
      {{"--plot", ""}, "--plot"},
      {{"--plot="}, "--plot"},
      {{"--video", ""}, "--video"},
      {{"--bundle", ""}, "--bundle"},
      {{"--threads", ""}, "--threads"},
      {{"--fps", ""}, "--fps"},
      {{"--video-width", ""}, "--video-width"},
      {{"--size", ""}, "--size"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.named);
    // A chart small and short enough that a run that goes ahead is quick.
    std::vector<std::string> args = c.args;
    // For the --size and --frames rows this gives the option a second time, and for the input rows
    // it adds a --size that does not go with an input. The message must still speak of the empty
    // value, since the checks below look for the word "empty".
    args.insert(args.end(), {"--size", "32x18", "--frames", "2"});
    Launch launch;
    // Most rows give no output, and the tool's default one is relative to the folder it runs in.
    // Running it in dir_ puts a wrongly started render where filesUnder can see it.
    launch.folder = dir_.string();
    const Result result = finish(start(args, launch));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("empty"), std::string::npos) << result.err;
    EXPECT_EQ(filesUnder(dir_), std::set<std::string>());
    // Whatever a failing row left is cleared, so that it does not fail the rows after it as well.
    // The folder is made again because the next launch runs in it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(Preview, TheBareCommandPrintsItsUsageAndTheSampleIsAskedFor) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;                // within stderr
    // The whole listing is compared, folders included with their trailing slash, so one file too
    // many fails as surely as a missing one.
    std::set<std::string> written;  // in the folder it ran in
  };
  const std::vector<Case> cases = {
      {"no argument", {}, 1, "usage: tovrel-preview", {}},
      {"the sample",
       {"--sample", "--size", "32x18", "--frames", "2", "--no-sheet"},
       0,
       "",
       {"out/", "out/preview/", "out/preview/frame.0000.png",
        "out/preview/frame.0001.png"}},
      {"the sample and an input",
       {"--sample", "in.exr"},
       1,
       "--sample renders the built-in chart, and 'in.exr' is an input too",
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Launch launch;
    launch.folder = dir_.string();
    const Result result = finish(start(c.args, launch));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(filesUnder(dir_), c.written);
    // The bare command's usage counts as an error: it goes to stderr, leaves stdout empty for a
    // pipe, and has to mention --sample as the way to get the built-in chart.
    if (c.args.empty()) {
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("--sample"), std::string::npos) << result.err;
    }
  }
}

TEST_F(Preview, TheHelpFitsEightyColumns) {
  const Result result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Exit status:"), std::string::npos);
  std::istringstream lines(result.out);
  // getline drops the line feed, so a line may hold 80 characters besides it. The size is in
  // bytes, so a character of several bytes would count more than once.
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(Preview, AnOptionGivenTwiceIsRefusedNamingIt) {
  writePicture(path("a.exr"), makeInput());
  writePicture(path("b.exr"), makeInput());
  const std::string a = path("a.exr"), b = path("b.exr");
  const std::string out = path("out/f.####.exr");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;  // within stderr
  };
  // The rows for -o and --frames hold the option only once; the loop appends the second. The last
  // row is the counterpart: --set and --press may be repeated, and the run must succeed.
  const std::vector<Case> cases = {
      {"-i twice", {"-i", a, "-i", b}, 1, "the input is given twice"},
      {"a word, then -i", {a, "--input", b}, 1, "the input is given twice"},
      {"a second word",
       {"-i", a, b},
       1,
       "unexpected argument '" + b + "' (one input is given with -i)"},
      {"two words",
       {a, b},
       1,
       "unexpected argument '" + b + "' (one input is given with -i)"},
      {"-o twice",
       {a, "-o", path("x/f.####.exr")},
       1,
       "-o (--output) is given twice"},
      {"--frames twice", {a, "--frames", "4"}, 1, "--frames is given twice"},
      {"a flag twice",
       {a, "--no-sheet", "--no-sheet"},
       1,
       "--no-sheet is given twice"},
      {"a flag by both its names",
       {a, "-y", "--overwrite"},
       1,
       "--overwrite is given twice"},
      {"--set and --press add up",
       {a, "--set", "endZoom=2", "--set", "startZoom=1.5", "--press",
        "diagnostics@0", "--press", "diagnostics@1"},
       0,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = c.args;
    // Comes after the row's own arguments, so in the -o row the first pattern points into x and
    // the second into out. Neither folder may appear, which shows that neither the first nor the
    // last value quietly won.
    args.insert(args.end(), {"-o", out, "--frames", "2"});
    const Result result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(fs::exists(path("out")), c.status == 0);
    EXPECT_FALSE(fs::exists(path("x")));
  }
}

TEST_F(Preview, OverwritingAndNeverOverwritingAreRefusedTogether) {
  writePicture(path("in.exr"), makeInput());
  // Both orders are tried so that the later option cannot simply override the earlier one, and the
  // long spellings must clash just as the short ones do.
  for (const auto &pair : std::vector<std::pair<std::string, std::string>>{
           {"-n", "-y"},
           {"-y", "-n"},
           {"--no-overwrite", "--overwrite"},
           {"--overwrite", "-n"}}) {
    SCOPED_TRACE(pair.first + " " + pair.second);
    fs::remove_all(path("out"));
    const Result result = run({path("in.exr"), "-o", path("out/f.####.exr"),
                               "--frames", "2", pair.first, pair.second});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("-y"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("-n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("contradict"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("out")));
  }
}

// No byte below 32 but the line ends, and no C1 control.
void expectNoControls(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then a byte such as 0xc2 would be negative and pass for one
    // below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f ||
                 (c == 0xc2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9f))
        << "byte " << static_cast<int>(c) << " at " << i << " of " << text;
  }
}

TEST_F(Preview, ControlCharactersAreEscapedWhenEchoed) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string shown;  // in stdout or stderr
  };
  // The expected texts hold a real backslash: the tool must print the four characters \x1b, not
  // the byte. The file name with \xc2\x9b is split into two literals because a hex escape takes in
  // every hex digit after it, and would swallow the 31.
  const std::vector<Case> cases = {
      {"a setting's name",
       {in, "--set", "end\x1b[2JZoom=2", "-o", path("out/f.#.exr")},
       1,
       "end\\x1b[2JZoom"},
      {"a setting's value",
       {in, "--set", "easing=Smooth\r\x1b]0;owned\x07", "-o",
        path("out/f.#.exr")},
       1,
       "Smooth\\x0d\\x1b]0;owned\\x07"},
      {"a missing input's name",
       {path("no\nsuch\x7f.exr"), "-o", path("out/f.#.exr")},
       2,
       "no\\nsuch\\x7f.exr"},
      {"an output's name in the summary",
       {in, "--frames", "1", "--no-sheet", "-o",
        path("out/f\xc2\x9b"
             "31m\t.exr")},
       0,
       "f\\u009b31m\\t.exr"},
      {"the host's name in the read-out",
       {in, "--frames", "1", "--no-sheet", "-o", path("out/f.exr"),
        "--host-name", "evil\x1b[8m", "--press", "diagnostics"},
       0,
       "host evil\\x1b[8m |"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    const Result result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE((result.out + result.err).find(c.shown), std::string::npos)
        << result.out << result.err;
    // A line feed is allowed here, so a raw one echoed from a file name would pass. The row with
    // "no\nsuch" catches that through its `shown` text, which wants the escaped form.
    expectNoControls(result.out);
    expectNoControls(result.err);
  }
}

TEST_F(Preview, TheDryRunRefusesWhatTheRunRefuses) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr"), out = path("out/f.####.exr");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  };
  // The timing rows also meet the existing frame without -y, yet the message must still name the
  // timing.
  const std::vector<Case> cases = {
      {"a motion window that ends before it starts",
       {"--set", "motionStart=60", "--set", "motionEnd=40"},
       "Invalid timing."},
      {"a motion window of no length",
       {"--set", "motionStart=40", "--set", "motionEnd=40"},
       "Invalid timing."},
      {"an existing frame with -n", {"-n"}, "not overwriting (-n)"},
      {"an existing frame without a terminal", {}, "give -y to overwrite"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    // One old frame in the middle of the range 0 to 2. filesUnder compares names only, so the
    // content is checked separately below.
    writeBytes(path("out/f.0001.exr"), "old");
    const auto before = filesUnder(dir_);
    // The real run goes first and the dry run follows in the same folder. That works because a
    // refused run must leave everything as it was.
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(dry ? "--dry-run" : "the run");
      std::vector<std::string> args = {in, "-o", out, "--frames", "3"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (dry)
        args.push_back("--dry-run");
      // No terminal to ask on, wherever the suite runs.
      Launch launch;
      launch.input = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const Result result = finish(start(args, launch));
      close(launch.input);
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      EXPECT_EQ(filesUnder(dir_), before);
      EXPECT_EQ(bytesOf(path("out/f.0001.exr")), "old");
    }
  }
  // What the run would do without refusing, the dry run says.
  const Result result =
      run({in, "-o", out, "--frames", "3", "-y", "--dry-run"});
  // The folder still holds the last row's single old frame, hence "1 of these files" out of three.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("1 of these files exists and would be overwritten"),
            std::string::npos)
      << result.out;
}

TEST_F(Preview, TheProgressLineFitsTheTerminal) {
  for (const int columns : {120, 60, 40, 20}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    fs::remove_all(path("out"));
    int terminal = -1, device = -1;
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    // The skip returns from the whole test, so the remaining widths are not tried either.
    if (openpty(&terminal, &device, nullptr, nullptr, &size) != 0)
      GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    Launch launch;
    launch.error = device;
    const pid_t tool = start({"--size", "320x180", "--frames", "40", "-o",
                              path("out/f.####.png"), "--no-sheet"},
                             launch);
    // The test's own copy of the device must be closed before reading. While it stays open the
    // terminal has a user left, and the loop below would wait forever after the tool has ended.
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
    // Only after the loop: waiting for the tool with its output unread could block both sides.
    const Result result = finish(tool);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(shown.find(" 40/40 "), std::string::npos) << shown;
    size_t start = 0, longest = 0;
    // Runs one past the end so that a last piece without a line end is measured too. For
    // "\rab\rabcd" the pieces are 0, 2 and 4 long, and `longest` ends at 4.
    for (size_t i = 0; i <= shown.size(); ++i)
      if (i == shown.size() || shown[i] == '\r' || shown[i] == '\n') {
        longest = std::max(longest, i - start);
        start = i + 1;
      }
    // Strictly less: on 40 columns a line may take 39, which keeps the last column free.
    EXPECT_LT(longest, static_cast<size_t>(columns)) << shown;
  }
}

TEST_F(Preview, ANarrowProgressLineShowsWholeFiguresOnly) {
  // Each figure whole or not at all: a bar, "7/40", "12.5 fps", "0:03 left".
  const std::regex field(
      R"(\[[#.]+\]|[0-9]+/[0-9]+|[0-9]+\.[0-9] fps|([0-9]+:[0-9]{2}|--:--) left)");
  for (const int columns : {12, 16, 24}) {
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
    std::string shown;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0)
        break;
      shown.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    EXPECT_EQ(finish(tool).status, 0);
    // The summary goes to stdout; all the terminal shows is the bar.
    EXPECT_NE(shown.find(" 40/40"), std::string::npos) << shown;
    // Split at '\r' only. A line feed would stay inside a piece and match no field, so the test
    // also fails if the bar is ever ended with one.
    std::stringstream drawn(shown);
    for (std::string line; std::getline(drawn, line, '\r');) {
      EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
      // The bar, then figures two spaces apart; blanks pad the line.
      std::string rest = line;
      // For a line of blanks find_last_not_of gives npos, and npos + 1 is 0, so all of it is
      // erased. It then yields no parts and passes, as a line that only wipes the old one should.
      rest.erase(rest.find_last_not_of(' ') + 1);
      rest.erase(0, rest.find_first_not_of(' '));
      std::vector<std::string> parts;
      // The bar is taken off first because a single space may follow it: "[##..] 7/40" split at
      // double spaces would be one part and match nothing.
      if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // Without a closing bracket, close + 1 wraps to 0 and an empty part is stored. The pattern
        // refuses it, so a bar cut short fails.
        parts.push_back(rest.substr(0, close + 1));
        rest = close == std::string::npos ? "" : rest.substr(close + 1);
        rest.erase(0, rest.find_first_not_of(' '));
      }
      // "7/40  12.5 fps" gives "7/40" with the gap at 4, then goes on at 6 and takes the rest.
      // Single spaces do not split, which keeps "0:03 left" in one part.
      for (size_t at = 0; !rest.empty() && at != std::string::npos;) {
        const size_t gap = rest.find("  ", at);
        parts.push_back(rest.substr(at, gap - at));
        at = gap == std::string::npos ? gap : gap + 2;
      }
      for (const auto &part : parts) {
        // regex_match wants the whole part to fit, so a figure cut to "12.5 fp" fails where a
        // search could accept a piece of it.
        EXPECT_TRUE(std::regex_match(part, field))
            << "'" << part << "' in '" << line << "'";
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::test
