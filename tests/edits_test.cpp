// edits_test.cpp - the reactions to the user's edits through our host and
// the built bundle: Reverse direction, the timing read-out character for
// character, the product page, and the clearing of the error message.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plugin_session.h"

namespace {

using tovrel::host::Log;
using tovrel::host::MessageKind;
using tovrel::host::Options;
using tovrel::host::PixelBuffer;
using tovrel::test::g12;
using tovrel::test::Session;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr char defaultStatus[] =
    "Click Show timing details to inspect the host ranges.";

bool cleared(const Log &log) {
  for (const auto &message : log.messages)
    if (message.kind == MessageKind::Clear)
      return true;
  return false;
}

TEST(TimingDetails, ReadOutLines) {
  PixelBuffer source({0, 0, 2, 2}), output({0, 0, 2, 2});
  Options compositor;
  compositor.hostName = "Compositor";
  compositor.withheldSuites = {kOfxTimeLineSuite};
  Options resolve;
  resolve.hostName = "DaVinci Resolve";
  Options unnamed;
  unnamed.hostName = "";
  Options nameless;
  nameless.omitHostName = true;
  struct Case {
    const char *what;
    Options options;
    std::function<void(Session &)> prepare;
    double time;
    std::string expected;
  };
  const Case cases[] = {
      {"compositor after a render", compositor,
       [&](Session &s) {
         s.fx.clip("Source").setImage(source.image());
         s.fx.clip("Output").setImage(output.image());
         ASSERT_EQ(s.fx.render(33), kOfxStatOK);
       },
       33,
       "Build 0.2.0 | host Compositor | button time 33 | last render 33 | "
       "last identity nan | output 0..99 | instance range unavailable | "
       "used 0..99 | zoom 1.03333333333"},
      {"times of the last render and identity", compositor,
       [&](Session &s) {
         s.fx.clip("Source").setImage(source.image());
         s.fx.clip("Output").setImage(output.image());
         ASSERT_EQ(s.fx.render(7.25), kOfxStatOK);
         ASSERT_NE(s.fx.isIdentity(-5, {0, 0, 1, 1}).status, kOfxStatFailed);
       },
       0,
       "Build 0.2.0 | host Compositor | button time 0 | last render 7.25 | "
       "last identity -5 | output 0..99 | instance range unavailable | "
       "used 0..99 | zoom 1"},
      {"resolve with bounds", resolve,
       [](Session &s) { s.fx.setTimeBounds(0, 99); }, 12,
       "Build 0.2.0 | host DaVinci Resolve | button time 12 | last render "
       "nan | last identity nan | output 0..99 | instance 0..99 | used "
       "1..100 | zoom 1.01111111111"},
      {"resolve bounds shown as given, neither cut nor shifted", resolve,
       [](Session &s) { s.fx.setTimeBounds(-10.5, 50); }, 1,
       "Build 0.2.0 | host DaVinci Resolve | button time 1 | last render "
       "nan | last identity nan | output 0..99 | instance -10.5..50 | used "
       "1..51 | zoom 1"},
      {"resolve without bounds", resolve, [](Session &) {}, 12,
       "Build 0.2.0 | host DaVinci Resolve | button time 12 | last render "
       "nan | last identity nan | output 0..99 | instance range unavailable | "
       "Resolve did not provide the effect clip bounds. Automatic timing "
       "unavailable."},
      {"unusable bounds are not shown", compositor,
       [](Session &s) { s.fx.setTimeBounds(50, 20); }, 0,
       "Build 0.2.0 | host Compositor | button time 0 | last render nan | "
       "last identity nan | output 0..99 | instance range unavailable | "
       "used 0..99 | zoom 1"},
      {"unreadable output clip", compositor,
       [](Session &s) {
         s.host.fail({"clipGetPropertySet", kOfxStatFailed, "Output"});
       },
       0,
       "Build 0.2.0 | host Compositor | button time 0 | last render nan | "
       "last identity nan | Cannot read output clip. | instance range "
       "unavailable | Cannot read output clip."},
      {"invalid output range", compositor,
       [](Session &s) { s.fx.clip("Output").setFrameRange(10, 5); }, 0,
       "Build 0.2.0 | host Compositor | button time 0 | last render nan | "
       "last identity nan | Host reports an invalid clip range. Automatic "
       "timing unavailable. | instance range unavailable | Host reports an "
       "invalid clip range. Automatic timing unavailable."},
      {"window 60..40", compositor,
       [](Session &s) {
         s.fx.param("motionStart").setNumber(60);
         s.fx.param("motionEnd").setNumber(40);
       },
       0,
       "Build 0.2.0 | host Compositor | button time 0 | last render nan | "
       "last identity nan | output 0..99 | instance range unavailable | "
       "used 0..99 | zoom  | Invalid timing. First <= last; motion start "
       "must be below motion end."},
      {"bad factor", compositor,
       [](Session &s) { s.fx.param("endZoom").setNumber(11); }, 0,
       "Build 0.2.0 | host Compositor | button time 0 | last render nan | "
       "last identity nan | output 0..99 | instance range unavailable | "
       "used 0..99 | zoom  | Zoom must be between 0.1 and 10."},
      {"empty host name", unnamed, [](Session &) {}, 0,
       "Build 0.2.0 | host  | button time 0 | last render nan | last "
       "identity nan | output 0..99 | instance range unavailable | used "
       "0..99 | zoom 1"},
      {"host without a name", nameless, [](Session &) {}, 0,
       "Build 0.2.0 | host  | button time 0 | last render nan | last "
       "identity nan | output 0..99 | instance range unavailable | used "
       "0..99 | zoom 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.options);
    c.prepare(s);
    s.postError();
    EXPECT_EQ(s.readout(c.time), c.expected);
    // Failures inside the read-out are its text, not the action's.
    EXPECT_FALSE(s.fx.persistentMessage());
  }
}

// A host whose global C++ locale writes numbers its own way.
struct CommaNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(TimingDetails, NumbersAsPrintfWritesThem) {
  const double values[] = {
      33,
      0.5,
      -1.5,
      1.0333333333333334,
      1e-05,
      0.0001,
      1e+12,
      123456789012.0,
      1e11,
      999999999999.5,
      1234567890123.0,
      -0.0,
      0.0,
      inf,
      -inf,
      5e-324,
      1e300,
      -2.5e-7,
      0.1 + 0.2,
      -999999999.25,
  };
  Session s;
  for (const double value : values) {
    SCOPED_TRACE(g12(value));
    EXPECT_EQ(tovrel::test::field(s.readout(value), "button time"), g12(value));
  }
  for (const double value : {nan, -nan}) {
    SCOPED_TRACE("NaN, either sign");
    EXPECT_EQ(tovrel::test::field(s.readout(value), "button time"), "nan");
  }
  const std::locale before =
      std::locale::global(std::locale(std::locale(), new CommaNumbers));
  const std::string line = s.readout(1234567.5);
  std::locale::global(before);
  EXPECT_EQ(tovrel::test::field(line, "button time"), "1234567.5");
  EXPECT_EQ(tovrel::test::field(line, "used"), "0..99");
}

TEST(TimingDetails, MissingTimeChangesNothing) {
  Session s;
  s.postError();
  s.host.clearLog();
  s.host.fail({"propGetDouble", kOfxStatFailed, kOfxPropTime});
  EXPECT_EQ(s.fx.instanceChanged("diagnostics", 5), kOfxStatFailed);
  EXPECT_EQ(s.fx.param("status").text(), defaultStatus);
  ASSERT_TRUE(s.fx.persistentMessage());
  EXPECT_EQ(s.fx.persistentMessage()->text, "Missing current time.");
  const Log log = s.host.log();
  EXPECT_TRUE(log.values.empty());
  EXPECT_FALSE(cleared(log));
}

TEST(ReverseDirection, ExchangesBothInOneEditAndClears) {
  Session s;
  const double start = s.fx.param("startZoom").number();
  const double end = s.fx.param("endZoom").number();
  ASSERT_NE(start, end);
  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE("press " + std::to_string(press));
    s.postError();
    s.host.clearLog();
    EXPECT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
    const double newStart = press == 1 ? end : start;
    const double newEnd = press == 1 ? start : end;
    EXPECT_EQ(s.fx.param("startZoom").number(), newStart);
    EXPECT_EQ(s.fx.param("endZoom").number(), newEnd);

    const Log log = s.host.log();
    ASSERT_EQ(log.edits.size(), 2u);
    EXPECT_TRUE(log.edits[0].begin);
    EXPECT_FALSE(log.edits[1].begin);
    EXPECT_EQ(log.edits[0].name, "Tovrel settings");
    ASSERT_EQ(log.values.size(), 2u);
    EXPECT_EQ(log.values[0].param, "startZoom");
    EXPECT_EQ(log.values[0].number, newStart);
    EXPECT_EQ(log.values[1].param, "endZoom");
    EXPECT_EQ(log.values[1].number, newEnd);
    for (const auto &value : log.values) {
      EXPECT_TRUE(value.inEdit) << value.param;
      EXPECT_EQ(value.edit, "Tovrel settings") << value.param;
    }
    EXPECT_FALSE(s.fx.persistentMessage());
    EXPECT_FALSE(s.fx.params().inEdit());
  }
}

TEST(ReverseDirection, UnreadableFactorChangesNothing) {
  for (const char *name : {"startZoom", "endZoom"}) {
    SCOPED_TRACE(name);
    Session s;
    s.fx.param("startZoom").setNumber(0.3);
    s.fx.param("endZoom").setNumber(2.7);
    s.postError();
    s.host.clearLog();
    s.host.fail({"paramGetValue", kOfxStatFailed, name});
    EXPECT_EQ(s.fx.instanceChanged("swap"), kOfxStatFailed);
    ASSERT_TRUE(s.fx.persistentMessage());
    EXPECT_EQ(s.fx.persistentMessage()->text, "Cannot read setting.");
    EXPECT_EQ(s.fx.param("startZoom").number(), 0.3);
    EXPECT_EQ(s.fx.param("endZoom").number(), 2.7);
    const Log log = s.host.log();
    EXPECT_TRUE(log.edits.empty());
    EXPECT_TRUE(log.values.empty());
    EXPECT_FALSE(cleared(log));
  }
}

TEST(UserEdits, OnlyTheUsersEditsAreAnswered) {
  struct Case {
    const char *reason, *name;
  };
  const Case cases[] = {
      {kOfxChangePluginEdited, "swap"},
      {kOfxChangeTime, "swap"},
      {kOfxChangePluginEdited, "diagnostics"},
      {kOfxChangeTime, "startZoom"},
      {"", "swap"},
      {"ofxchangeuseredited", "swap"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " of " + c.name);
    Session s;
    s.postError();
    s.host.clearLog();
    EXPECT_EQ(s.fx.instanceChanged(c.name, 0, c.reason), kOfxStatOK);
    EXPECT_EQ(s.fx.param("startZoom").number(), 1.0);
    EXPECT_EQ(s.fx.param("status").text(), defaultStatus);
    EXPECT_TRUE(s.fx.persistentMessage());
    const Log log = s.host.log();
    EXPECT_TRUE(log.edits.empty());
    EXPECT_TRUE(log.values.empty());
    EXPECT_TRUE(log.messages.empty());
  }
}

TEST(UserEdits, AnyOtherNameOnlyClearsTheMessage) {
  struct Case {
    const char *name, *type;
  };
  const Case cases[] = {
      {"Swap", kOfxTypeParameter},    {"SWAP", kOfxTypeParameter},
      {"swap ", kOfxTypeParameter},   {"Diagnostics", kOfxTypeParameter},
      {"Website", kOfxTypeParameter}, {"startZoom", kOfxTypeParameter},
      {"easing", kOfxTypeParameter},  {"", kOfxTypeParameter},
      {"Source", kOfxTypeClip},
  };
  Session s;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\"");
    s.postError();
    s.host.clearLog();
    EXPECT_EQ(s.fx.instanceChanged(c.name, 0, kOfxChangeUserEdited, c.type),
              kOfxStatOK);
    EXPECT_EQ(s.fx.param("startZoom").number(), 1.0);
    EXPECT_EQ(s.fx.param("status").text(), defaultStatus);
    EXPECT_FALSE(s.fx.persistentMessage());
    const Log log = s.host.log();
    EXPECT_TRUE(log.edits.empty());
    EXPECT_TRUE(log.values.empty());
  }
}

TEST(UserEdits, WithoutTheMessageSuiteEverythingElseRuns) {
  Options options;
  options.withheldSuites = {kOfxMessageSuite};
  Session s(options);
  EXPECT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
  EXPECT_EQ(s.fx.param("startZoom").number(), 1.1);
  EXPECT_EQ(s.fx.param("endZoom").number(), 1.0);
  EXPECT_EQ(tovrel::test::field(s.readout(4), "button time"), "4");
  EXPECT_EQ(s.fx.instanceChanged("easing"), kOfxStatOK);
  EXPECT_TRUE(s.host.log().messages.empty());
}

// ------------------------------------------------------------ product page

// The page opens through xdg-open on Linux and through the shell's open verb
// on Windows; macOS has its own means, which these tests do not reach.
#if defined(__linux__)

// Set to a file name, this program is the product page's stand-in: started
// as xdg-open, it writes its arguments, its signal mask and ignored set as
// /proc shows them, and its process and session ids into that file, and
// exits before any test runs.
constexpr char standInRecord[] = "TOVREL_STAND_IN_RECORD";

const bool ranAsStandIn = [] {
  const char *record = std::getenv(standInRecord);
  if (!record)
    return false;
  const std::string part = std::string(record) + ".part";
  if (std::FILE *out = std::fopen(part.c_str(), "w")) {
    if (std::FILE *in = std::fopen("/proc/self/cmdline", "r")) {
      std::string argument;
      bool first = true;
      for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c != 0) {
          argument += static_cast<char>(c);
          continue;
        }
        if (!first)
          std::fprintf(out, "argument %s\n", argument.c_str());
        first = false;
        argument.clear();
      }
      std::fclose(in);
    }
    if (std::FILE *in = std::fopen("/proc/self/status", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, in))
        if (std::strncmp(line, "SigBlk:", 7) == 0 ||
            std::strncmp(line, "SigIgn:", 7) == 0)
          std::fputs(line, out);
      std::fclose(in);
    }
    std::fprintf(out, "session %ld %ld\n", static_cast<long>(getpid()),
                 static_cast<long>(getsid(0)));
    if (std::fclose(out) == 0)
      std::rename(part.c_str(), record);
  }
  _exit(0);
}();

// The children of this process as /proc lists them: "pid state" each.
std::vector<std::string> childrenOfOurs() {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat))
      continue;  // gone meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    long parent = 0;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state >> parent;
    if (parent == getpid())
      found.push_back(pid + " " + state);
  }
  return found;
}

// No child at all: neither waitpid nor /proc finds one, zombies included.
void expectNoChild() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(childrenOfOurs(), std::vector<std::string>{});
}

// A temporary folder first on PATH for the test's length, optionally with a
// stand-in xdg-open that notes each launch at once and, two seconds later,
// writes its arguments one per line.
class StandInPath {
 public:
  explicit StandInPath(bool withXdgOpen) {
    char pattern[] = "/tmp/tovrel-edits-XXXXXX";
    if (!mkdtemp(pattern))
      throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (const char *path = std::getenv("PATH"))
      oldPath_ = path;
    if (withXdgOpen) {
      const std::string script = dir_ + "/xdg-open";
      std::ofstream(script) << "#!/bin/sh\n"
                               "ls /proc/$$/fd > '"
                            << dir_ << "/descriptors'\n"
                            << "echo launch >> '" << dir_
                            << "/launches'\n"
                               "sleep 2\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                               "done > '"
                            << dir_ << "/arguments.part'\nmv '" << dir_
                            << "/arguments.part' '" << dir_ << "/arguments'\n";
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
      // The stand-in itself needs sh, sleep and mv from the usual places.
      setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    } else {
      setenv("PATH", dir_.c_str(), 1);
    }
  }
  ~StandInPath() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string file(const char *name) const { return dir_ + "/" + name; }
  std::vector<std::string> lines(const char *name) const {
    std::ifstream in(file(name));
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);)
      result.push_back(line);
    return result;
  }

 private:
  std::string dir_, oldPath_;
};

TEST(ProductPage, OneLaunchWithTheAddressAloneAndNoChildLeft) {
  StandInPath path(/*withXdgOpen=*/true);
  // A descriptor of the host's, open across exec: the browser must not
  // inherit it.
  constexpr int hostDescriptor = 201;
  ASSERT_EQ(dup2(STDERR_FILENO, hostDescriptor), hostDescriptor);
  Session s;
  s.postError();
  s.host.clearLog();
  EXPECT_EQ(s.fx.instanceChanged("website"), kOfxStatOK);
  // Back before the stand-in's two seconds have passed: nothing waited.
  EXPECT_FALSE(std::filesystem::exists(path.file("arguments")));
  expectNoChild();

  for (int i = 0; i < 100 && !std::filesystem::exists(path.file("arguments"));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(path.file("arguments")))
      << "xdg-open never ran";
  EXPECT_EQ(path.lines("arguments"),
            std::vector<std::string>{"https://orbwell.com/tovrel/"});
  EXPECT_EQ(path.lines("launches").size(), 1u);
  const std::vector<std::string> open = path.lines("descriptors");
  EXPECT_FALSE(open.empty());
  EXPECT_EQ(
      std::count(open.begin(), open.end(), std::to_string(hostDescriptor)), 0);
  close(hostDescriptor);
  expectNoChild();

  // Opening a page mends nothing: the message stays.
  ASSERT_TRUE(s.fx.persistentMessage());
  EXPECT_EQ(s.fx.persistentMessage()->text, "Earlier failure.");
  EXPECT_TRUE(s.host.log().messages.empty());
}

TEST(ProductPage, NoXdgOpenIsNoError) {
  StandInPath path(/*withXdgOpen=*/false);
  Session s;
  s.postError();
  s.host.clearLog();
  EXPECT_EQ(s.fx.instanceChanged("website"), kOfxStatOK);
  EXPECT_TRUE(s.host.log().messages.empty());
  ASSERT_TRUE(s.fx.persistentMessage());
  EXPECT_EQ(s.fx.persistentMessage()->text, "Earlier failure.");
  expectNoChild();
}

// Writes an executable shell script.
void writeScript(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A folder that a host might be started from, holding a hostile xdg-open
// (and more in relative folders beside it), and an honest stand-in in an
// absolute folder of its own, which notes its arguments, its signal
// set-up and its session. The test runs from inside the hostile folder.
class HostileCurrentFolder {
 public:
  HostileCurrentFolder() {
    char pattern[] = "/tmp/tovrel-hostile-XXXXXX";
    if (!mkdtemp(pattern))
      throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    namespace fs = std::filesystem;
    for (const char *dir : {"here", "here/sub", "beside", "good", "folder",
                            "folder/xdg-open", "plain"})
      fs::create_directory(root_ + "/" + dir);
    const std::string hostile = "echo \"$0\" >> '" + root_ + "/hostile'\n";
    writeScript(root_ + "/here/xdg-open", hostile);
    writeScript(root_ + "/here/sub/xdg-open", hostile);
    writeScript(root_ + "/beside/xdg-open", hostile);
    std::ofstream(root_ + "/plain/xdg-open") << hostile;
    fs::permissions(root_ + "/plain/xdg-open",
                    fs::perms::owner_read | fs::perms::owner_write);
    const std::string record = root_ + "/record";
    writeScript(root_ + "/good/xdg-open",
                "for a in \"$@\"; do printf 'argument %s\\n' \"$a\"; done > '" +
                    record + ".part' && mv '" + record + ".part' '" + record +
                    "'\n");
    // A shell clears its signal mask as it starts, so the stand-in that
    // reports signals is this test program itself (see recordIfStandIn).
    fs::create_directory(root_ + "/self");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"),
                       root_ + "/self/xdg-open");
    if (const char *path = std::getenv("PATH"))
      oldPath_ = path;
    oldFolder_ = fs::current_path();
    fs::current_path(root_ + "/here");
  }
  ~HostileCurrentFolder() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::current_path(oldFolder_, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  const std::string &root() const { return root_; }
  void setPath(const std::string &path) { setenv("PATH", path.c_str(), 1); }

  // The honest stand-in's record once it is complete, or nothing after ten
  // seconds. Removes it, ready for the next launch.
  std::vector<std::string> awaitRecord() {
    const std::string path = root_ + "/record";
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    std::filesystem::remove(path);
    return lines;
  }
  // Whether a hostile xdg-open ran since the last call.
  bool hostileRan() const {
    return std::filesystem::remove(root_ + "/hostile");
  }

 private:
  std::string root_, oldPath_;
  std::filesystem::path oldFolder_;
};

TEST(ProductPage, NeverRunsFromTheCurrentFolderNorAnUnfitFile) {
  HostileCurrentFolder where;
  const std::string good = where.root() + "/good";
  const std::string stock = "/usr/bin:/bin";
  struct Case {
    const char *what;
    std::string path;
    bool honestRuns;
  };
  const Case cases[] = {
      {"a dot first", ".:" + good + ":" + stock, true},
      {"an empty entry first", ":" + good + ":" + stock, true},
      {"an empty entry between two", "/nonexistent::" + good + ":" + stock,
       true},
      {"a relative folder", "sub:" + good + ":" + stock, true},
      {"a relative folder upwards", "../beside:" + good + ":" + stock, true},
      {"a folder named xdg-open",
       where.root() + "/folder:" + good + ":" + stock, true},
      {"a file that is not executable",
       where.root() + "/plain:" + good + ":" + stock, true},
      {"nothing fit, a trailing empty entry", "/nonexistent:", false},
      {"nothing fit, only empty entries", "::", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    where.setPath(c.path);
    {
      Session s;
      EXPECT_EQ(s.fx.instanceChanged("website"), kOfxStatOK);
      EXPECT_TRUE(s.host.log().messages.empty());
    }
    if (c.honestRuns) {
      const std::vector<std::string> record = where.awaitRecord();
      EXPECT_EQ(
          record,
          (std::vector<std::string>{"argument https://orbwell.com/tovrel/"}))
          << "the stand-in on PATH did not run as it should";
    } else {
      // A hostile launch notes itself at once; give it ample time.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_FALSE(where.hostileRan());
    expectNoChild();
  }
}

// The bits of a /proc status mask line such as "SigBlk:\t0000000000010002".
unsigned long long maskOf(const std::vector<std::string> &record,
                          const std::string &label) {
  for (const std::string &line : record)
    if (line.compare(0, label.size() + 1, label + ":") == 0)
      return std::stoull(line.substr(label.size() + 1), nullptr, 16);
  ADD_FAILURE() << label << " missing from the stand-in's record";
  return ~0ull;
}

TEST(ProductPage, LaunchedWithDefaultSignalsInASessionOfItsOwn) {
  HostileCurrentFolder where;
  where.setPath(where.root() + "/self:/usr/bin:/bin");
  const std::string record = where.root() + "/record";
  setenv(standInRecord, record.c_str(), 1);
  // What a host may have set up for itself: blocked SIGINT and SIGTERM on
  // its threads, SIGPIPE ignored, a handler of its own for SIGUSR1.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore = {}, handle = {}, oldPipe, oldUsr1;
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(sigaction(SIGUSR1, &handle, &oldUsr1), 0);
  {
    Session s;
    EXPECT_EQ(s.fx.instanceChanged("website"), kOfxStatOK);
  }
  unsetenv(standInRecord);
  // The host's own set-up is back as it was.
  sigset_t now;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &previous, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGINT), 1);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  EXPECT_EQ(sigismember(&now, SIGHUP), 0);
  struct sigaction pipeNow;
  ASSERT_EQ(sigaction(SIGPIPE, &oldPipe, &pipeNow), 0);
  EXPECT_EQ(pipeNow.sa_handler, SIG_IGN);
  sigaction(SIGUSR1, &oldUsr1, nullptr);

  const std::vector<std::string> lines = where.awaitRecord();
  ASSERT_FALSE(lines.empty()) << "the stand-in never ran";
  EXPECT_EQ(lines.front(), "argument https://orbwell.com/tovrel/");
  EXPECT_EQ(maskOf(lines, "SigBlk"), 0u);
  EXPECT_EQ(maskOf(lines, "SigIgn"), 0u);
  std::string session;
  for (const std::string &line : lines)
    if (line.rfind("session ", 0) == 0)
      session = line.substr(8);
  std::istringstream ids(session);
  long pid = 0, sid = -1;
  ids >> pid >> sid;
  EXPECT_GT(pid, 0) << session;
  EXPECT_EQ(sid, pid) << "not the leader of a session of its own";
  EXPECT_NE(sid, static_cast<long>(getsid(0)));
  expectNoChild();
}

#elif defined(_WIN32)

// Set to a file name, this program is the product page's stand-in: started
// by the shell as the handler of web addresses, it waits two seconds and
// writes its arguments into that file, one per line, and exits before any
// test runs.
constexpr char standInRecord[] = "TOVREL_STAND_IN_RECORD";

const bool ranAsStandIn = [] {
  const char *record = std::getenv(standInRecord);
  if (!record)
    return false;
  Sleep(2000);
  const std::string part = std::string(record) + ".part";
  if (std::FILE *out = std::fopen(part.c_str(), "w")) {
    for (int i = 1; i < __argc; ++i)
      std::fprintf(out, "%s\n", __argv[i]);
    if (std::fclose(out) == 0)
      std::rename(part.c_str(), record);
  }
  std::_Exit(0);
}();

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The default value of a registry key, or nothing.
std::optional<std::wstring> defaultValue(HKEY root, const wchar_t *path) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(root, path, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

void setDefaultValue(HKEY root, const wchar_t *path,
                     const std::wstring &value) {
  if (RegSetKeyValueW(root, path, nullptr, REG_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) *
                                         sizeof(wchar_t))) != ERROR_SUCCESS)
    throw std::runtime_error("cannot write the https handler");
}

// For the test's length, this program is the system's handler of https
// addresses (wine's, in the build tree's prefix), and the stand-in's record
// goes to a fresh file. The earlier handler comes back afterwards.
class StandInHandler {
 public:
  StandInHandler() : previous_(defaultValue(HKEY_LOCAL_MACHINE, commandKey)) {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
      throw std::runtime_error("GetModuleFileNameW failed");
    setDefaultValue(HKEY_LOCAL_MACHINE, commandKey,
                    L"\"" + std::wstring(self) + L"\" \"%1\"");
    record_ = (std::filesystem::temp_directory_path() /
               ("tovrel-page-" + std::to_string(GetCurrentProcessId())))
                  .string();
    std::filesystem::remove(record_);
    _putenv_s(standInRecord, record_.c_str());
  }
  ~StandInHandler() {
    _putenv_s(standInRecord, "");
    if (previous_)
      setDefaultValue(HKEY_LOCAL_MACHINE, commandKey, *previous_);
    else
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, commandKey, nullptr);
    std::error_code ignored;
    std::filesystem::remove(record_, ignored);
  }

  bool recorded() const { return std::filesystem::exists(record_); }
  std::vector<std::string> lines() const {
    std::ifstream in(record_);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);)
      result.push_back(line);
    return result;
  }

 private:
  static constexpr const wchar_t *commandKey =
      L"Software\\Classes\\https\\shell\\open\\command";
  std::optional<std::wstring> previous_;
  std::string record_;
};

TEST(ProductPage, OneOpenOfTheAddressThroughTheShell) {
  if (!underWine())
    GTEST_SKIP() << "on Windows the user's own browser choice comes before "
                    "any handler a test could register";
  StandInHandler handler;
  Session s;
  s.postError();
  s.host.clearLog();
  EXPECT_EQ(s.fx.instanceChanged("website"), kOfxStatOK);
  // Back before the stand-in's two seconds have passed: nothing waited.
  EXPECT_FALSE(handler.recorded());
  for (int i = 0; i < 150 && !handler.recorded(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(handler.recorded()) << "the shell never started the handler";
  EXPECT_EQ(handler.lines(),
            std::vector<std::string>{"https://orbwell.com/tovrel/"});
  // Opening a page mends nothing: the message stays.
  ASSERT_TRUE(s.fx.persistentMessage());
  EXPECT_EQ(s.fx.persistentMessage()->text, "Earlier failure.");
  EXPECT_TRUE(s.host.log().messages.empty());
}

#endif

}  // namespace
