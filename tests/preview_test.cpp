// The built tovrel-preview, end to end, on small generated images: its
// frames against the plug-in rendered through our host directly, identity
// frames against the input, the contact sheet's size, the refusals of bad
// input (message, status, and no file left behind) and ffmpeg's absence.
// Then the tool's reliability: damaged, cut-short and huge inputs; a full
// disk (a small tmpfs of its own) and a file size limit, after which every
// final name holds an old or a whole new file; outputs checked before
// rendering and overwritten as ffmpeg does; stop signals and a killed run
// with a stand-in ffmpeg that stalls; the ffmpeg lookup on a hostile PATH;
// strict --set values.
//
// Inputs are OpenEXR float, and so are the frames compared with the host,
// so equality is exact. Every value of the input encodes its own pixel
// position, so a mismatch names where it came from.
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ofx_host.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace ofx = tovrel::host;

// The input picture's size: odd on purpose, and wider than high.
constexpr int kWidth = 23, kHeight = 15;

// A picture as files store it: rows from the top, four floats a pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<float> rgba;
  const float *at(int x, int yFromTop) const {
    return rgba.data() + (static_cast<size_t>(yFromTop) * width + x) * 4;
  }
};

Picture readPicture(const std::string &path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in)
    throw std::runtime_error("cannot open " + path + ": " + OIIO::geterror());
  Picture p;
  p.width = in->spec().width;
  p.height = in->spec().height;
  // Files without alpha read as opaque; grey as R = G = B.
  const int channels = std::min(in->spec().nchannels, 4);
  std::vector<float> values(static_cast<size_t>(p.width) * p.height *
                            static_cast<size_t>(channels));
  if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, values.data()))
    throw std::runtime_error("cannot read " + path);
  if (channels == 4) {
    p.rgba = std::move(values);
    return p;
  }
  for (size_t i = 0; i < values.size(); i += static_cast<size_t>(channels))
    for (int c = 0; c < 4; ++c)
      p.rgba.push_back(c == 3         ? (channels == 2 ? values[i + 1] : 1.0f)
                       : channels < 3 ? values[i]
                                      : values[i + static_cast<size_t>(c)]);
  return p;
}

// Premultiplied, with a varying alpha; red and green give the position.
Picture makeInput() {
  Picture p;
  p.width = kWidth;
  p.height = kHeight;
  p.rgba.resize(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      float *v = p.rgba.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
      const float a = 0.25f + 0.75f * static_cast<float>((x + y) % 4) / 3.0f;
      v[0] = a * static_cast<float>(x + 1) / 32.0f;
      v[1] = a * static_cast<float>(y + 1) / 16.0f;
      v[2] = a * 0.5f;
      v[3] = a;
    }
  return p;
}

void writePicture(const std::string &path, const Picture &p,
                  OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT) {
  OIIO::ImageSpec header(p.width, p.height, 4, type);
  header.alpha_channel = 3;
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, header) &&
              out->write_image(OIIO::TypeDesc::FLOAT, p.rgba.data()) &&
              out->close())
      << path;
}

// Every file under a folder, by path relative to it.
std::set<std::string> filesUnder(const fs::path &root) {
  std::set<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(root))
    names.insert(fs::relative(e.path(), root).string() +
                 (e.is_directory() ? "/" : ""));
  return names;
}

struct Result {
  int status = -1;
  std::string out, err;
};

// A scratch folder for one test, with the tool's logs kept outside it so
// that they never count as output.
class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = ::testing::TempDir() + "/preview_test.XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    root_ = base;
    dir_ = root_ / "work";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string &name) const {
    return (dir_ / name).string();
  }

  // memoryKiB: the tool runs with that much address space at most.
  Result run(std::vector<std::string> args,
             std::optional<std::string> pathVariable = std::nullopt,
             std::optional<long> memoryKiB = std::nullopt) {
    Launch launch;
    launch.path = pathVariable;
    if (memoryKiB)
      launch.memory = static_cast<rlim_t>(*memoryKiB) * 1024;
    return finish(start(std::move(args), launch));
  }

  // How the tool is started, beyond its arguments.
  struct Launch {
    std::optional<std::string> path;  // PATH; else the test's own
    std::string folder;               // working folder; else the test's
    int input = -1;                   // standard input; else the test's
    int error = -1;                   // standard error; else a file
    std::optional<rlim_t> memory;     // RLIMIT_AS
    std::optional<rlim_t> fileSize;   // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool tool = true;                 // false: a program on the PATH
  };

  // Any program, looked up on the PATH; its output is kept whole.
  Result exec(std::vector<std::string> args) {
    Launch launch;
    launch.tool = false;
    return finish(start(std::move(args), launch));
  }

  // Starts the tool; its output goes to files read by finish().
  pid_t start(std::vector<std::string> args, const Launch &launch) {
    if (launch.tool)
      args.insert(args.begin(), TOVREL_PREVIEW);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (!launch.path || std::string(*e).rfind("PATH=", 0) != 0)
        env.push_back(*e);
    if (launch.path)
      env.push_back("PATH=" + *launch.path);
    std::vector<char *> envp;
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = (root_ / "stdout").string();
    const std::string err = (root_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (launch.input >= 0)
      posix_spawn_file_actions_adddup2(&actions, launch.input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (launch.error >= 0)
      posix_spawn_file_actions_adddup2(&actions, launch.error, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!launch.folder.empty())
      posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
    // Limits and an ignored signal are inherited by the child; this
    // process keeps them only for the moment of the spawn.
    struct rlimit memory, fileSize;
    getrlimit(RLIMIT_AS, &memory);
    getrlimit(RLIMIT_FSIZE, &fileSize);
    if (launch.memory) {
      struct rlimit lower = memory;
      lower.rlim_cur = *launch.memory;
      setrlimit(RLIMIT_AS, &lower);
    }
    if (launch.fileSize) {
      struct rlimit lower = fileSize;
      lower.rlim_cur = *launch.fileSize;
      setrlimit(RLIMIT_FSIZE, &lower);
      signal(SIGXFSZ, SIG_IGN);
    }
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                    argv.data(), envp.data());
    setrlimit(RLIMIT_AS, &memory);
    setrlimit(RLIMIT_FSIZE, &fileSize);
    signal(SIGXFSZ, SIG_DFL);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << std::strerror(failed);
    return failed ? -1 : pid;
  }

  // Waits for the tool (killing it after `seconds`, so that a hang fails
  // the test instead of stopping the suite) and reads what it printed.
  Result finish(pid_t pid, double seconds = 120) {
    Result result;
    if (pid > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration<double>(seconds);
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          ADD_FAILURE() << "the tool still ran after " << seconds << " s";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const auto slurp = [](const fs::path &name) {
      std::ifstream file(name, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    };
    result.out = slurp(root_ / "stdout");
    result.err = slurp(root_ / "stderr");
    return result;
  }

  fs::path root_, dir_;
};

// ---- what the host renders directly ---------------------------------------

struct HostSetup {
  std::string hostName = "tovrel-preview";
  std::optional<std::pair<int, int>> timeline;
  int first = 0, last = 4;
  std::vector<std::pair<std::string, double>> numbers;
  std::vector<std::pair<std::string, int>> choices;
  std::optional<int> swapAt;
};

// The frames the plug-in gives through our host: an identity frame is
// the input itself, as an application would show it.
std::vector<Picture> renderDirectly(const HostSetup &setup,
                                    const Picture &input,
                                    std::vector<bool> *identities) {
  ofx::Options options;
  options.hostName = setup.hostName;
  options.frameRange = std::make_pair(static_cast<double>(setup.first),
                                      static_cast<double>(setup.last));
  ofx::Host host(options);
  host.start(TOVREL_BUNDLE);
  if (setup.timeline)
    host.setTimeBounds(setup.timeline->first, setup.timeline->second);
  ofx::Effect &fx = host.createInstance();
  for (const auto &[name, value] : setup.numbers)
    fx.param(name).setNumber(value);
  for (const auto &[name, value] : setup.choices)
    fx.param(name).setInteger(value);
  const OfxRectI bounds{0, 0, input.width, input.height};
  ofx::PixelBuffer source(bounds), output(bounds);
  for (int y = 0; y < input.height; ++y)
    for (int x = 0; x < input.width; ++x)
      std::copy_n(input.at(x, input.height - 1 - y), 4, source.pixel(x, y));
  fx.clip("Source").setImage(source.image());
  fx.clip("Output").setImage(output.image());
  std::vector<Picture> frames;
  for (int t = setup.first; t <= setup.last; ++t) {
    if (setup.swapAt == t) {
      EXPECT_EQ(fx.instanceChanged("swap", t), kOfxStatOK);
    }
    const ofx::ActionReply identity = fx.isIdentity(t);
    identities->push_back(identity.status == kOfxStatOK);
    if (identity.status == kOfxStatOK) {
      frames.push_back(input);
      continue;
    }
    EXPECT_EQ(identity.status, kOfxStatReplyDefault) << "frame " << t;
    EXPECT_EQ(fx.render(t), kOfxStatOK) << "frame " << t;
    Picture p = input;
    for (int y = 0; y < input.height; ++y)
      for (int x = 0; x < input.width; ++x)
        std::copy_n(
            output.pixel(x, y), 4,
            p.rgba.data() +
                (static_cast<size_t>(input.height - 1 - y) * input.width + x) *
                    4);
    frames.push_back(p);
  }
  return frames;
}

// Equal to the last bit; reports the first differing value only.
void expectSame(const Picture &got, const Picture &want, int frame) {
  ASSERT_EQ(got.width, want.width) << "frame " << frame;
  ASSERT_EQ(got.height, want.height) << "frame " << frame;
  for (size_t i = 0; i < want.rgba.size(); ++i)
    if (got.rgba[i] != want.rgba[i]) {
      const size_t pixel = i / 4;
      ADD_FAILURE() << "frame " << frame << ", pixel ("
                    << pixel % static_cast<size_t>(want.width) << ", "
                    << pixel / static_cast<size_t>(want.width)
                    << " from the top), channel " << i % 4 << ": "
                    << got.rgba[i] << " instead of " << want.rgba[i];
      return;
    }
}

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "out/f.####.exr" and 7 give "out/f.0007.exr".
std::string numbered(std::string pattern, int frame) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", frame);
  return pattern.replace(pattern.find("####"), 4, digits);
}

// ---- frames ----------------------------------------------------------------

TEST_F(Preview, FramesMatchWhatThePluginRendersThroughTheHost) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    HostSetup setup;
  };
  HostSetup zoomed;
  zoomed.numbers = {{"startZoom", 2.5}, {"centerY", 25}, {"centerX", 80}};
  zoomed.choices = {{"easing", 1}, {"edges", 1}};
  HostSetup resolve;
  resolve.hostName = "DaVinci Resolve";
  resolve.timeline = std::make_pair(0, 4);
  resolve.numbers = {{"endZoom", 0.5}};
  resolve.choices = {{"interpolation", 1}};
  HostSetup swapped;
  swapped.numbers = {{"endZoom", 1.4}};
  swapped.swapAt = 2;
  HostSetup later;
  later.first = 10;
  later.last = 13;
  later.numbers = {{"motionStart", 25}};
  const std::vector<Case> cases = {
      {"defaults", {}, HostSetup{}},
      {"zoomed, choices by text and index",
       {"--set", "startZoom=2.5", "--set", "centerY=25", "--set", "centerX=80",
        "--set", "easing=Smooth", "--set", "edges=1"},
       zoomed},
      {"host named like resolve, with timeline bounds",
       {"--host-name", "DaVinci Resolve", "--timeline", "0..4", "--set",
        "endZoom=0.5", "--set", "interpolation=relative scale"},
       resolve},
      {"reverse direction pressed at frame 2",
       {"--set", "endZoom=1.4", "--press", "swap@2"},
       swapped},
      {"a clip from frame 10",
       {"--range", "10..13", "--set", "motionStart=25"},
       later},
  };
  const Picture input = makeInput();
  writePicture(path("in.exr"), input);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {"--input", path("in.exr"), "--output",
                                     path("out/f.####.exr"), "--no-sheet"};
    if (c.setup.first == 0)
      args.insert(args.end(), {"--frames", std::to_string(c.setup.last + 1)});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<bool> identities;
    const auto want = renderDirectly(c.setup, input, &identities);
    for (int t = c.setup.first; t <= c.setup.last; ++t) {
      const Picture got = readPicture(path(numbered("out/f.####.exr", t)));
      expectSame(got, want[static_cast<size_t>(t - c.setup.first)], t);
    }
  }
}

TEST_F(Preview, IdentityFramesAreTheInputInEveryFormat) {
  // With both scales at 1 every frame is an identity.
  struct Case {
    const char *input, *output;
    OIIO::TypeDesc type;
  };
  const std::vector<Case> cases = {
      {"in.exr", "out/f.####.exr", OIIO::TypeDesc::FLOAT},
      {"in.png", "out/f.####.png", OIIO::TypeDesc::UINT8},
      {"in16.png", "out/f.####.png", OIIO::TypeDesc::UINT16},
      {"in.tif", "out/f.####.tif", OIIO::TypeDesc::UINT16},
  };
  // Alpha below 1 everywhere tests the premultiplication on the way in and
  // its removal on the way out of PNG, which stores straight alpha.
  const Picture premultiplied = makeInput();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove_all(path("out"));
    writePicture(path(c.input), premultiplied, c.type);
    const Picture input = readPicture(path(c.input));
    const std::string depth = c.type == OIIO::TypeDesc::UINT8    ? "8"
                              : c.type == OIIO::TypeDesc::UINT16 ? "16"
                                                                 : "32";
    const Result result =
        run({path(c.input), "-o", path(c.output), "--frames", "3", "--set",
             "endZoom=1", "--depth", depth, "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (int t = 0; t < 3; ++t)
      expectSame(readPicture(path(numbered(c.output, t))), input, t);
  }
}

TEST_F(Preview, EveryCodeValueOfAnIntegerInputReadsAsOpenImageIOReadsIt) {
  // Colour without alpha, so that the values pass unscaled; every code
  // value of the type appears, and the identity frame is written as float.
  for (const OIIO::TypeDesc &type : {OIIO::TypeDesc(OIIO::TypeDesc::UINT8),
                                     OIIO::TypeDesc(OIIO::TypeDesc::UINT16)}) {
    SCOPED_TRACE(type.c_str());
    const int width = 256, height = type == OIIO::TypeDesc::UINT8 ? 1 : 86;
    const size_t codes = type == OIIO::TypeDesc::UINT8 ? 256 : 65536;
    const size_t count = static_cast<size_t>(width) * height * 3;
    std::vector<std::uint8_t> bytes(count);
    std::vector<std::uint16_t> words(count);
    for (size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i % codes);
      words[i] = static_cast<std::uint16_t>(i % codes);
    }
    const std::string input = path("codes.png");
    OIIO::ImageSpec header(width, height, 3, type);
    auto out = OIIO::ImageOutput::create(input);
    ASSERT_TRUE(out && out->open(input, header) &&
                out->write_image(type, type == OIIO::TypeDesc::UINT8
                                           ? static_cast<void *>(bytes.data())
                                           : words.data()) &&
                out->close());
    const Picture want = readPicture(input);
    fs::remove_all(path("out"));
    const Result result =
        run({input, "-o", path("out/f.####.exr"), "--frames", "1", "--set",
             "endZoom=1", "--depth", "32", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    expectSame(readPicture(path(numbered("out/f.####.exr", 0))), want, 0);
  }
}

// ---- what the footage carries ---------------------------------------------

// An OpenEXR's windows as the file counts them: rows grow downward.
struct Windows {
  int x = 0, y = 0, width = kWidth, height = kHeight;  // data window
  int fullX = 0, fullY = 0, fullWidth = kWidth, fullHeight = kHeight;
};

// A picture of the data window's size whose values encode their position.
Picture makeData(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float *v = p.rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      v[0] = static_cast<float>(x + 1) / 64.0f;
      v[1] = static_cast<float>(y + 1) / 32.0f;
      v[2] = 0.5f;
      v[3] = 1.0f;
    }
  return p;
}

void writeWindowed(const std::string &path, const Picture &p,
                   const Windows &w) {
  OIIO::ImageSpec header(p.width, p.height, 4, OIIO::TypeDesc::FLOAT);
  header.alpha_channel = 3;
  header.x = w.x;
  header.y = w.y;
  header.full_x = w.fullX;
  header.full_y = w.fullY;
  header.full_width = w.fullWidth;
  header.full_height = w.fullHeight;
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, header) &&
              out->write_image(OIIO::TypeDesc::FLOAT, p.rgba.data()) &&
              out->close())
      << path;
}

Windows windowsOf(const std::string &path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  const OIIO::ImageSpec &s = in->spec();
  return {s.x,      s.y,      s.width,      s.height,
          s.full_x, s.full_y, s.full_width, s.full_height};
}

std::string describe(const Windows &w) {
  std::ostringstream text;
  text << "data " << w.width << "x" << w.height << "+" << w.x << "+" << w.y
       << ", display " << w.fullWidth << "x" << w.fullHeight << "+" << w.fullX
       << "+" << w.fullY;
  return text.str();
}

TEST_F(Preview, OpenExrWindowsAreKeptAndTheZoomPivotsOnTheDisplayWindow) {
  struct Case {
    const char *name;
    Windows in;
  };
  const std::vector<Case> cases = {
      {"data inside the display window", {3, 2, 8, 5, 0, 0, 23, 15}},
      {"overscan around a display window off the origin",
       {-6, 8, 27, 19, -4, 10, 23, 15}},
      {"data off to one side", {10, 0, 13, 15, 0, 0, 23, 15}},
      {"data and display windows alike", {0, 0, 23, 15, 0, 0, 23, 15}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + describe(c.in));
    fs::remove_all(path("out"));
    const Picture data = makeData(c.in.width, c.in.height);
    writeWindowed(path("in.exr"), data, c.in);

    // At a factor of 1 the frames are the input, windows and all.
    Result result = run({path("in.exr"), "-o", path("out/same.####.exr"),
                         "--frames", "2", "--set", "endZoom=1", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Windows same = windowsOf(path("out/same.0001.exr"));
    EXPECT_EQ(describe(same), describe(c.in));
    expectSame(readPicture(path("out/same.0001.exr")), data, 1);

    // Zoomed: the plug-in's source covers the display window and the data
    // window, in the display window's coordinates with y growing upward;
    // outside the data window it is transparent.
    const int dx1 = c.in.x - c.in.fullX;
    const int dy1 = c.in.fullY + c.in.fullHeight - (c.in.y + c.in.height);
    const OfxRectI bounds{std::min(0, dx1), std::min(0, dy1),
                          std::max(c.in.fullWidth, dx1 + c.in.width),
                          std::max(c.in.fullHeight, dy1 + c.in.height)};
    result = run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "1",
                  "--set", "startZoom=1.7", "--set", "endZoom=1.7", "--set",
                  "centerX=30", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;

    ofx::Options options;
    options.frameRange = std::make_pair(0.0, 0.0);
    ofx::Host host(options);
    host.start(TOVREL_BUNDLE);
    ofx::Effect &fx = host.createInstance();
    fx.param("startZoom").setNumber(1.7);
    fx.param("endZoom").setNumber(1.7);
    fx.param("centerX").setNumber(30);
    ofx::PixelBuffer source(bounds), output(bounds);
    for (int y = 0; y < c.in.height; ++y)
      for (int x = 0; x < c.in.width; ++x)
        std::copy_n(data.at(x, y), 4,
                    source.pixel(dx1 + x, dy1 + c.in.height - 1 - y));
    fx.clip("Source").setImage(source.image());
    fx.clip("Output").setImage(output.image());
    ASSERT_EQ(fx.render(0), kOfxStatOK);

    Windows want = c.in;
    want.x = c.in.fullX + bounds.x1;
    want.y = c.in.fullY + c.in.fullHeight - bounds.y2;
    want.width = bounds.x2 - bounds.x1;
    want.height = bounds.y2 - bounds.y1;
    EXPECT_EQ(describe(windowsOf(path("out/f.0000.exr"))), describe(want));
    Picture expected;
    expected.width = want.width;
    expected.height = want.height;
    for (int y = bounds.y2 - 1; y >= bounds.y1; --y)
      for (int x = bounds.x1; x < bounds.x2; ++x)
        expected.rgba.insert(expected.rgba.end(), output.pixel(x, y),
                             output.pixel(x, y) + 4);
    expectSame(readPicture(path("out/f.0000.exr")), expected, 0);

    // Formats without windows hold the display window.
    result = run({path("in.exr"), "-o", path("out/p.####.tif"), "--frames", "1",
                  "--set", "startZoom=1.7", "--set", "endZoom=1.7", "--set",
                  "centerX=30", "--depth", "32", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    Picture shown;
    shown.width = c.in.fullWidth;
    shown.height = c.in.fullHeight;
    for (int y = c.in.fullHeight - 1; y >= 0; --y)
      for (int x = 0; x < c.in.fullWidth; ++x)
        shown.rgba.insert(shown.rgba.end(), output.pixel(x, y),
                          output.pixel(x, y) + 4);
    const Picture tiff = readPicture(path("out/p.0000.tif"));
    EXPECT_EQ(describe(windowsOf(path("out/p.0000.tif"))),
              describe({0, 0, c.in.fullWidth, c.in.fullHeight, 0, 0,
                        c.in.fullWidth, c.in.fullHeight}));
    expectSame(tiff, shown, 0);
  }
}

// The header of a file as the tests compare it.
struct Header {
  std::string type;
  int channels = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};

Header headerOf(const std::string &path,
                const std::vector<std::string> &names) {
  auto in = OIIO::ImageInput::open(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  Header h;
  h.type = in->spec().format.c_str();
  h.channels = in->spec().nchannels;
  for (const auto &name : names) {
    const OIIO::ParamValue *p = in->spec().find_attribute(name);
    h.attributes.emplace_back(
        name, p ? in->spec().metadata_val(*p) : std::string("(missing)"));
  }
  return h;
}

TEST_F(Preview, AttributesChannelsAndDepthAreTheInputsUnlessAskedOtherwise) {
  struct Input {
    const char *file;
    OIIO::TypeDesc type;
    int channels;
  };
  struct Case {
    const char *name;
    Input in;
    std::vector<std::string> args;
    const char *output;
    const char *type;
    int channels;
  };
  const std::vector<std::string> shrink = {"--set", "endZoom=0.5"};
  const std::vector<std::string> shrinkExtended = {
      "--set", "endZoom=0.5", "--set", "edges=Extend pixels"};
  const std::vector<Case> cases = {
      {"half OpenEXR with alpha",
       {"half.exr", OIIO::TypeDesc::HALF, 4},
       {},
       "f.####.exr",
       "half",
       4},
      {"half OpenEXR as float when asked",
       {"half.exr", OIIO::TypeDesc::HALF, 4},
       {"--depth", "32"},
       "f.####.exr",
       "float",
       4},
      {"16-bit RGB PNG",
       {"rgb16.png", OIIO::TypeDesc::UINT16, 3},
       {},
       "f.####.png",
       "uint16",
       3},
      {"8-bit RGB PNG to OpenEXR",
       {"rgb8.png", OIIO::TypeDesc::UINT8, 3},
       {},
       "f.####.exr",
       "half",
       3},
      {"8-bit RGB PNG shrunk with transparent edges",
       {"rgb8.png", OIIO::TypeDesc::UINT8, 3},
       shrink,
       "f.####.png",
       "uint8",
       4},
      {"8-bit RGB PNG shrunk with extended edges",
       {"rgb8.png", OIIO::TypeDesc::UINT8, 3},
       shrinkExtended,
       "f.####.png",
       "uint8",
       3},
      {"grey PNG",
       {"grey.png", OIIO::TypeDesc::UINT8, 1},
       {},
       "f.####.png",
       "uint8",
       1},
      {"8-bit TIFF",
       {"rgb8.tif", OIIO::TypeDesc::UINT8, 3},
       {},
       "f.####.tif",
       "uint8",
       3},
      {"float OpenEXR to TIFF",
       {"float.exr", OIIO::TypeDesc::FLOAT, 4},
       {},
       "f.####.tif",
       "float",
       4},
      {"float OpenEXR to PNG",
       {"float.exr", OIIO::TypeDesc::FLOAT, 4},
       {},
       "f.####.png",
       "uint16",
       4},
  };
  const Picture picture = makeInput();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    const std::string exr =
        lower(c.in.file).find(".exr") != std::string::npos ? "exr" : "";
    OIIO::ImageSpec header(kWidth, kHeight, c.in.channels, c.in.type);
    header.alpha_channel = c.in.channels == 4 ? 3 : -1;
    header.attribute("PixelAspectRatio", 2.0f);
    header.attribute("Artist", "Ana Lucia");
    if (!exr.empty()) {
      const unsigned timecode[2] = {0x01020304u, 0u};
      header.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
      header.attribute("compression", "piz");
    }
    {
      auto out = OIIO::ImageOutput::create(c.in.file);
      std::vector<float> values;
      for (size_t i = 0; i < picture.rgba.size(); ++i)
        if (static_cast<int>(i % 4) < c.in.channels)
          values.push_back(picture.rgba[i]);
      ASSERT_TRUE(out && out->open(path(c.in.file), header) &&
                  out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
                  out->close());
    }
    std::vector<std::string> args = {
        path(c.in.file), "-o", path(std::string("out/") + c.output),
        "--frames",      "3",  "--no-sheet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> names = {"Artist"};
    if (lower(c.output).find(".exr") != std::string::npos ||
        lower(c.output).find(".tif") != std::string::npos)
      names.push_back("PixelAspectRatio");
    if (!exr.empty() && lower(c.output).find(".exr") != std::string::npos)
      names.insert(names.end(), {"smpte:TimeCode", "compression"});
    const Header in = headerOf(path(c.in.file), names);
    const Header got =
        headerOf(path(numbered(std::string("out/") + c.output, 2)), names);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.channels, c.channels);
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(got.attributes[i], in.attributes[i]);
  }
}

// ---- patterns and ranges ---------------------------------------------------

TEST_F(Preview, PatternsAndRangesAsOiiotoolAndFfmpegReadThem) {
  // Three sequences of one picture, numbered as different tools number them.
  const Picture picture = makeInput();
  for (int f = 7; f <= 10; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "four.%04d.exr", f);
    writePicture(path(name), picture);
    std::snprintf(name, sizeof name, "bare.%d.exr", f);
    writePicture(path(name), picture);
    std::snprintf(name, sizeof name, "three.%03d.exr", f);
    writePicture(path(name), picture);
  }
  struct Case {
    const char *name;
    std::vector<std::string> args;  // input pattern first
    const char *output;             // under out/
    std::set<std::string> written;
  };
  const std::set<std::string> four = {"o.0007.exr", "o.0008.exr", "o.0009.exr",
                                      "o.0010.exr"};
  const std::vector<Case> cases = {
      {"a lone # is four digits", {"four.#.exr"}, "o.#.exr", four},
      {"a run of # is as long as it is", {"four.####.exr"}, "o.####.exr", four},
      {"printf's %04d", {"four.%04d.exr"}, "o.%04d.exr", four},
      {"@ is one digit, more when the number needs them",
       {"bare.@.exr"},
       "o.@.exr",
       {"o.7.exr", "o.8.exr", "o.9.exr", "o.10.exr"}},
      {"printf's %d",
       {"bare.%d.exr"},
       "o.%d.exr",
       {"o.7.exr", "o.8.exr", "o.9.exr", "o.10.exr"}},
      {"@@@ and %03d",
       {"three.@@@.exr"},
       "o.%03d.exr",
       {"o.007.exr", "o.008.exr", "o.009.exr", "o.010.exr"}},
      {"a range with a dash",
       {"four.#.exr", "--range", "8-9"},
       "o.#.exr",
       {"o.0008.exr", "o.0009.exr"}},
      {"a range with two dots",
       {"four.#.exr", "--range", "8..9"},
       "o.#.exr",
       {"o.0008.exr", "o.0009.exr"}},
      {"oiiotool's range before the field",
       {"four.8-9#.exr"},
       "o.#.exr",
       {"o.0008.exr", "o.0009.exr"}},
      {"timeline bounds with a dash",
       {"four.#.exr", "--timeline", "0-20"},
       "o.#.exr",
       four},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = c.args;
    args[0] = path(args[0]);
    args.insert(args.end(), {"-o", path(std::string("out/") + c.output),
                             "--no-sheet", "--set", "endZoom=1.5"});
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(filesUnder(dir_ / "out"), c.written);
  }
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"--range", "9-8"}, "FIRST must not be after LAST"},
      {{"--range", "9"}, "expected FIRST-LAST or FIRST..LAST"},
      {{"--range", "-9"}, "expected FIRST-LAST or FIRST..LAST"},
      {{"--frames-to-render", "3,"}, "expected frames such as 20-30"},
      {{"--frames-to-render", "12"}, "frame 12 is outside the clip"},
      {{"-o", path("out/o.1-2#.exr")}, "not a range in the name"},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.args.front() + " " + r.args.back());
    std::vector<std::string> args = {path("four.#.exr"), "-o",
                                     path("out/o.#.exr")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
  const Result both =
      run({path("four.8-9#.exr"), "--range", "8-9", "-o", path("out/o.#.exr")});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("gives its frame range already"), std::string::npos)
      << both.err;
}

TEST_F(Preview, FramesToRenderKeepTheClipsTiming) {
  writePicture(path("in.exr"), makeInput());
  const std::vector<std::string> common = {
      path("in.exr"), "--frames", "10",           "--set",
      "endZoom=2.5",  "--set",    "easing=Smooth"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"-o", path("full/f.####.exr"), "--no-sheet"});
  Result result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  struct Case {
    const char *frames;
    std::vector<int> written;
  };
  const std::vector<Case> cases = {
      {"3-5", {3, 4, 5}}, {"2..3,7", {2, 3, 7}}, {"9,0,9", {0, 9}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frames);
    fs::remove_all(path("out"));
    args = common;
    args.insert(args.end(),
                {"-o", path("out/f.####.exr"), "--frames-to-render", c.frames});
    result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> want = {"contact-sheet.png"};
    for (int f : c.written)
      want.insert(fs::path(numbered("f.####.exr", f)).string());
    EXPECT_EQ(filesUnder(dir_ / "out"), want);
    for (int f : c.written)
      expectSame(readPicture(path(numbered("out/f.####.exr", f))),
                 readPicture(path(numbered("full/f.####.exr", f))), f);
    EXPECT_NE(result.out.find("Wrote " + std::to_string(c.written.size()) +
                              " frames"),
              std::string::npos)
        << result.out;
  }
}

TEST_F(Preview, TheSummaryNamesTheFilesAndIdleOptionsAreRefused) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr");
  Result result = run({in, "-o", path("out/f.#.exr"), "--frames", "3", "--set",
                       "endZoom=2", "--no-sheet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("to " + path("out/f.0000.exr") + " ... " +
                            path("out/f.0002.exr") + ";"),
            std::string::npos)
      << result.out;
  result = run({in, "-o", path("one/f.@.exr"), "--frames", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("to " + path("one/f.0.exr") + ";"),
            std::string::npos)
      << result.out;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {{"--video-width", "100"}, "--video-width is the video's width"},
      {{"--video", path("v.mp4"), "--depth", "16"},
       "--depth is for the frames, and a video alone writes none"},
      {{"-q", "--stats"}, "--stats prints figures and -q prints none"},
      {{"--describe", "--set", "endZoom=2"},
       "--set does nothing with --describe"},
      {{"--describe", in}, "does nothing with --describe"},
  };
  for (const auto &c : refusals) {
    SCOPED_TRACE(c.message);
    result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

// ---- contact sheet ---------------------------------------------------------

TEST_F(Preview, ContactSheetHasTheSizeOfItsGrid) {
  // The documented layout: min(count, 4) columns, thumbnails of the given
  // width with the frame's aspect ratio, an 18-pixel label strip under
  // each, 8 pixels between cells and around them.
  struct Case {
    int frames, thumb, count;
  };
  const std::vector<Case> cases = {{5, 16, 12}, {3, 20, 2}, {9, 12, 9}};
  writePicture(path("in.exr"), makeInput());
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, " +
                 std::to_string(c.count) + " thumbnails of " +
                 std::to_string(c.thumb));
    fs::remove_all(path("out"));
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames",
             std::to_string(c.frames), "--sheet-thumb", std::to_string(c.thumb),
             "--sheet-count", std::to_string(c.count), "--set", "endZoom=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    const int shown = std::min(c.frames, c.count);
    const int columns = std::min(shown, 4);
    const int rows = (shown + columns - 1) / columns;
    const int thumbHeight = static_cast<int>(
        std::lround(static_cast<double>(c.thumb) * kHeight / kWidth));
    const Picture sheet = readPicture(path("out/contact-sheet.png"));
    EXPECT_EQ(sheet.width, columns * c.thumb + (columns + 1) * 8);
    EXPECT_EQ(sheet.height, rows * (thumbHeight + 18) + (rows + 1) * 8);
  }
}

// ---- pictures of the move ------------------------------------------------

// A string attribute of an image file's header, empty when it has none.
std::string headerText(const std::string &file, const std::string &name) {
  auto in = OIIO::ImageInput::open(file);
  return in ? std::string(in->spec().get_string_attribute(name))
            : std::string();
}

bool near(const float *p, const float rgb[3]) {
  return std::fabs(p[0] - rgb[0]) < 0.01f && std::fabs(p[1] - rgb[1]) < 0.01f &&
         std::fabs(p[2] - rgb[2]) < 0.01f;
}

// The plug-in's own timing read-out that --press diagnostics@FRAME printed.
struct ReadOut {
  double usedFirst = 0, usedLast = 0, zoom = 0;
  std::string zoomText;
};
ReadOut readOutAt(const std::string &out, int frame) {
  const std::string head = "frame " + std::to_string(frame) + ", diagnostics: ";
  const size_t at = out.find(head);
  if (at == std::string::npos)
    throw std::runtime_error("no read-out for frame " + std::to_string(frame));
  const std::string line = out.substr(at, out.find('\n', at) - at);
  const size_t used = line.rfind(" | used ") + 8;
  const size_t zoom = line.find(" | zoom ", used);
  const std::string range = line.substr(used, zoom - used);
  ReadOut r;
  r.usedFirst = std::stod(range.substr(0, range.find("..")));
  r.usedLast = std::stod(range.substr(range.find("..") + 2));
  r.zoomText = line.substr(zoom + 8);
  r.zoom = std::stod(r.zoomText);
  return r;
}

TEST_F(Preview, ThePlotDrawsTheFactorsThePluginGives) {
  // Read back through the mapping the plot's header states: in the column
  // of each frame asked, the curve (or the frame's dot) lies at the factor
  // the plug-in's own read-out gave; dots stand at the rendered frames
  // only; the shaded columns span the motion window of the range the
  // plug-in uses; the legend names easing and progression.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    double motionStart, motionEnd;
    std::vector<int> rendered;  // empty: every frame of the clip
    std::vector<std::string> legend;
  };
  const std::vector<Case> cases = {
      {"Ease in over the middle half",
       {"--frames", "21", "--set", "endZoom=2", "--set", "easing=Ease in",
        "--set", "motionStart=25", "--set", "motionEnd=75"},
       25,
       75,
       {},
       {"easing Ease in", "Linear scale", "zoom 1 to 2"}},
      {"Smooth, relative, zooming out, frames numbered from 1001",
       {"--range", "1001-1011", "--set", "endZoom=0.5", "--set",
        "easing=Smooth", "--set", "interpolation=Relative scale"},
       0,
       100,
       {},
       {"easing Smooth", "Relative scale"}},
      {"timeline bounds narrow the range in use",
       {"--frames", "11", "--timeline", "2-8", "--set", "endZoom=3"},
       0,
       100,
       {},
       {"easing Linear"}},
      {"a Resolve host moves the range one frame later",
       {"--frames", "10", "--timeline", "0-9", "--host-name", "DaVinci Resolve",
        "--set", "endZoom=2", "--set", "motionEnd=50"},
       0,
       50,
       {},
       {"motion 0-50 %"}},
      {"a few frames rendered, Ease out",
       {"--frames", "12", "--frames-to-render", "3-5", "--set", "endZoom=1.5",
        "--set", "easing=Ease out"},
       0,
       100,
       {3, 4, 5},
       {"easing Ease out", "3 rendered frames"}},
  };
  writePicture(path("in.exr"), makeInput());
  const float curve[3] = {1.0f, 0.6f, 0.1f}, mark[3] = {1.0f, 1.0f, 1.0f};
  const float shade[3] = {0.18f, 0.26f, 0.4f}, area[3] = {0.16f, 0.16f, 0.16f};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {
        path("in.exr"), "-o",     path("out/f.####.exr"),
        "--no-sheet",   "--plot", path("out/plot.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The clip's frames, from the run's own arguments.
    int first = 0, count = 0;
    for (size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--frames")
        count = std::stoi(c.args[i + 1]);
      if (c.args[i] == "--range") {
        first = std::stoi(c.args[i + 1]);
        count = std::stoi(c.args[i + 1].substr(5)) - first + 1;
      }
    }
    const int last = first + count - 1;
    for (int f = first; f <= last; ++f)
      args.insert(args.end(), {"--press", "diagnostics@" + std::to_string(f)});
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    const std::string file = path("out/plot.png");
    const Picture plot = readPicture(file);
    std::istringstream areaText(headerText(file, "tovrel:plotArea")),
        frames(headerText(file, "tovrel:frames")),
        factors(headerText(file, "tovrel:factors"));
    int left = 0, top = 0, right = 0, bottom = 0;
    double xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
    ASSERT_TRUE(areaText >> left >> top >> right >> bottom);
    ASSERT_TRUE(frames >> xLow >> xHigh);
    ASSERT_TRUE(factors >> yLow >> yHigh);
    EXPECT_EQ(xLow, first);
    EXPECT_EQ(xHigh, last);
    const auto column = [&](double t) {
      return static_cast<int>(
          std::lround(left + (t - xLow) / (xHigh - xLow) * (right - 1 - left)));
    };
    const auto row = [&](double v) {
      return static_cast<int>(
          std::lround(top + (yHigh - v) / (yHigh - yLow) * (bottom - 1 - top)));
    };

    for (int f = first; f <= last; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const ReadOut r = readOutAt(result.out, f);
      const int x = column(f), y = row(r.zoom);
      // A steep curve covers a few rows in one column: as many as it
      // climbs over the 2-pixel pen's three columns.
      const int before = std::max(first, f - 1), after = std::min(last, f + 1);
      const double slope = std::fabs(row(readOutAt(result.out, after).zoom) -
                                     row(readOutAt(result.out, before).zoom)) /
                           std::max(1, column(after) - column(before));
      const double reach = 4 + 3 * slope;
      int drawn = 0, astray = 0, dots = 0;
      for (int yy = top; yy < bottom; ++yy) {
        const float *p = plot.at(x, yy);
        if (near(p, curve) || near(p, mark))
          ++(std::abs(yy - y) <= reach ? drawn : astray);
        if (near(p, mark))
          ++dots;
      }
      EXPECT_GT(drawn, 0) << "nothing at row " << y;
      EXPECT_EQ(astray, 0);
      const bool rendered =
          c.rendered.empty() ||
          std::count(c.rendered.begin(), c.rendered.end(), f) > 0;
      EXPECT_EQ(dots > 0, rendered);
    }

    const ReadOut r = readOutAt(result.out, first);
    const double span = r.usedLast - r.usedFirst;
    const int from =
        std::max(left, column(r.usedFirst + span * c.motionStart / 100.0));
    const int to =
        std::min(right - 1, column(r.usedFirst + span * c.motionEnd / 100.0));
    int shadedFrom = -1, shadedTo = -1;
    for (int x = left; x < right; ++x) {
      int shaded = 0, plain = 0;
      for (int yy = top; yy < bottom; ++yy) {
        shaded += near(plot.at(x, yy), shade);
        plain += near(plot.at(x, yy), area);
      }
      if (shaded > plain) {
        if (shadedFrom < 0)
          shadedFrom = x;
        shadedTo = x;
      }
    }
    EXPECT_NEAR(shadedFrom, from, 1);
    EXPECT_NEAR(shadedTo, to, 1);

    const std::string legend = headerText(file, "ImageDescription");
    for (const auto &words : c.legend)
      EXPECT_NE(legend.find(words), std::string::npos) << legend;
  }
}

TEST_F(Preview, ContactSheetLabelsNameTheFrameAndTheFactor) {
  // Each label: the frame in white on the left, the plug-in's factor in
  // amber on the right where the thumbnail is wide enough for it; the
  // sheet's description lists them with the factors the read-out gives.
  struct Case {
    int thumb;
    bool factorShown;
  };
  const std::vector<Case> cases = {{240, true}, {70, true}, {40, false}};
  writePicture(path("in.exr"), makeInput());
  const float white[3] = {0.9f, 0.9f, 0.9f}, amber[3] = {1.0f, 0.7f, 0.25f};
  for (const auto &c : cases) {
    SCOPED_TRACE("thumbnails of " + std::to_string(c.thumb));
    fs::remove_all(path("out"));
    std::vector<std::string> args = {path("in.exr"),
                                     "-o",
                                     path("out/f.####.exr"),
                                     "--range",
                                     "1001-1005",
                                     "--sheet-thumb",
                                     std::to_string(c.thumb),
                                     "--set",
                                     "endZoom=2",
                                     "--set",
                                     "easing=Smoother"};
    for (int f = 1001; f <= 1005; ++f)
      args.insert(args.end(), {"--press", "diagnostics@" + std::to_string(f)});
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string file = path("out/contact-sheet.png");
    const std::string described = headerText(file, "ImageDescription");
    const Picture sheet = readPicture(file);
    const int thumbHeight = static_cast<int>(
        std::lround(static_cast<double>(c.thumb) * kHeight / kWidth));
    for (int i = 0; i < 5; ++i) {
      const int f = 1001 + i;
      SCOPED_TRACE("frame " + std::to_string(f));
      EXPECT_NE(described.find("frame " + std::to_string(f) + " zoom " +
                               readOutAt(result.out, f).zoomText),
                std::string::npos)
          << described;
      const int left = 8 + (i % 4) * (c.thumb + 8);
      const int strip = 8 + (i / 4) * (thumbHeight + 18 + 8) + thumbHeight;
      int frameInk = 0, factorInk = 0;
      for (int y = strip; y < strip + 18; ++y)
        for (int x = left; x < left + c.thumb; ++x) {
          frameInk += near(sheet.at(x, y), white) && x < left + c.thumb / 2;
          factorInk += near(sheet.at(x, y), amber) && x >= left + c.thumb / 2;
        }
      EXPECT_GT(frameInk, 0);
      EXPECT_EQ(factorInk > 0, c.factorShown);
    }
  }
  // The factors differ where the move does: the first frame's label
  // against the last's.
  EXPECT_NE(readOutAt(run({path("in.exr"), "-o", path("out/g.####.exr"),
                           "--no-sheet", "--range", "1001-1005", "--set",
                           "endZoom=2", "--press", "diagnostics@1005"})
                          .out,
                      1005)
                .zoom,
            1.0);
}

TEST_F(Preview, ThePlotIsWrittenAndRefusedLikeEveryOutput) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr"), out = path("out/f.####.exr");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;  // in stderr, or in stdout for a success
  };
  const std::vector<Case> cases = {
      {"not a .png", {"--plot", path("out/plot.tif")}, 1, "a .png file"},
      {"the contact sheet's name",
       {"--plot", path("out/s.png"), "--sheet", path("out/s.png")},
       1,
       "would be written twice"},
      {"an existing plot without -y",
       {"--plot", path("old.png")},
       1,
       "already exists"},
      {"an existing plot with -n",
       {"--plot", path("old.png"), "-n"},
       1,
       "not overwriting"},
      {"a dry run names it",
       {"--plot", path("p.png"), "--dry-run"},
       0,
       "plot " + path("p.png")},
      {"timing the plug-in refuses, before any frame renders",
       {"--plot", path("p.png"), "--frames-to-render", "2", "--set",
        "motionStart=60", "--set", "motionEnd=40"},
       3,
       "frame 0: the plug-in's timing read-out gives no zoom factor: Invalid "
       "timing."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::remove(path("p.png"));
    std::ofstream(path("old.png")) << "an older plot";
    std::vector<std::string> args = {in, "-o", out, "--frames", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE((c.status ? result.err : result.out).find(c.message),
              std::string::npos)
        << result.err << result.out;
    EXPECT_FALSE(fs::exists(path("p.png")));
    std::ifstream old(path("old.png"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}),
              "an older plot");
  }
  // -y replaces the older plot whole, and the summary names it.
  const Result result =
      run({in, "-o", out, "--frames", "3", "--plot", path("old.png"), "-y"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("; plot " + path("old.png")), std::string::npos)
      << result.out;
  EXPECT_EQ(readPicture(path("old.png")).width, 960);
}

// ---- refusals --------------------------------------------------------------

TEST_F(Preview, BadInputIsRefusedAndLeavesNothingBehind) {
  writePicture(path("in.exr"), makeInput());
  std::ofstream(path("garbage.png")) << "this is not a picture";
  // A sequence whose third frame is damaged: two frames are done first.
  for (int f = 0; f < 4; ++f)
    writePicture(path("seq." + std::to_string(f) + ".exr"), makeInput());
  std::ofstream(path("seq.2.exr"), std::ios::trunc) << "damaged";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const std::string in = path("in.exr"), out = path("out/f.####.exr");
  const std::vector<Case> cases = {
      {"missing file", {path("none.exr"), "-o", out}, "none.exr", 2},
      {"unreadable file", {path("garbage.png"), "-o", out}, "cannot read", 2},
      {"damaged frame inside a sequence",
       {path("seq.@.exr"), "-o", out},
       "seq.2.exr",
       2},
      {"two frame-number fields",
       {path("seq.#.#.exr"), "-o", out},
       "more than one frame-number field",
       1},
      {"pattern that matches nothing",
       {path("shot.####.exr"), "-o", out},
       "no files match",
       2},
      {"output pattern without a frame number",
       {in, "-o", path("out/f.exr"), "--frames", "3"},
       "needs a # run",
       1},
      {"unknown output format",
       {in, "-o", path("out/f.####.bmp")},
       "output formats",
       1},
      {"unknown setting",
       {in, "-o", out, "--set", "zoomLevel=2"},
       "settings: startZoom, endZoom",
       1},
      {"not a setting of number or choice",
       {in, "-o", out, "--set", "status=hello"},
       "no number or choice setting 'status'",
       1},
      {"value above the declared maximum",
       {in, "-o", out, "--set", "startZoom=20"},
       "outside the range 0.1..10",
       1},
      {"value that is not a number",
       {in, "-o", out, "--set", "centerX=middle"},
       "is not a number",
       1},
      {"bad option text",
       {in, "-o", out, "--set", "easing=Bouncy"},
       "options: 0 \"Linear\", 1 \"Smooth\"",
       1},
      {"option index past the last",
       {in, "-o", out, "--set", "edges=2"},
       "options: 0 \"Transparent\", 1 \"Extend pixels\"",
       1},
      {"message posted by the plug-in",
       {in, "-o", out, "--set", "motionStart=60", "--set", "motionEnd=40"},
       "frame 0: the plug-in reported: Invalid timing",
       3},
      {"host named like resolve without timeline bounds",
       {in, "-o", out, "--host-name", "Resolve"},
       "the plug-in reported: Resolve did not provide",
       3},
      {"output over the input",
       {in, "-o", in, "--frames", "1"},
       "would overwrite the input",
       1},
      {"contact sheet named like a frame",
       {in, "-o", path("out/f.####.png"), "--sheet", path("out/f.0001.png")},
       "would be written twice",
       1},
      {"press outside the clip",
       {in, "-o", out, "--frames", "3", "--press", "swap@7"},
       "the clip runs 0..2",
       1},
      {"bundle that does not exist",
       {in, "-o", out, "--bundle", path("nowhere")},
       "--bundle: no Tovrel.ofx.bundle",
       2},
      {"bundle folder that holds none",
       {in, "-o", out, "--bundle", dir_.string()},
       "--bundle: no Tovrel.ofx.bundle",
       2},
  };
  const auto before = filesUnder(dir_);
  std::ifstream original(in, std::ios::binary);
  const std::string inputBytes((std::istreambuf_iterator<char>(original)),
                               std::istreambuf_iterator<char>());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // A short clip for a still; a sequence is as long as its files.
    const bool sequence =
        c.args.front().find_first_of("#@") != std::string::npos;
    if (!sequence &&
        std::find(args.begin(), args.end(), "--frames") == args.end())
      args.insert(args.end(), {"--frames", "2"});
    const Result result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(filesUnder(dir_), before);
  }
  std::ifstream after(in, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)),
                        std::istreambuf_iterator<char>()),
            inputBytes);
}

// ---- buttons and video -----------------------------------------------------

// A frame too large for the memory there is: its own status, and nothing
// written.
TEST_F(Preview, OutOfMemoryHasItsOwnStatusAndLeavesNothingBehind) {
  const auto before = filesUnder(dir_);
  const Result result = run(
      {"--size", "16384x16384", "-o", path("out/f.####.exr"), "--frames", "1"},
      std::nullopt, 2000000);  // a frame is 4 GiB
  EXPECT_EQ(result.status, 6) << result.err;
  EXPECT_NE(result.err.find("out of memory"), std::string::npos) << result.err;
  EXPECT_EQ(filesUnder(dir_), before);
}

TEST_F(Preview, DiagnosticsPrintsThePluginsReadOut) {
  writePicture(path("in.exr"), makeInput());
  const Result result =
      run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "5",
           "--host-name", "Compositor", "--press", "diagnostics@3"});
  ASSERT_EQ(result.status, 0) << result.err;

  // The same presses through the host: frames 0 to 2, then the button.
  ofx::Options options;
  options.hostName = "Compositor";
  options.frameRange = std::make_pair(0.0, 4.0);
  ofx::Host host(options);
  host.start(TOVREL_BUNDLE);
  ofx::Effect &fx = host.createInstance();
  const OfxRectI bounds{0, 0, kWidth, kHeight};
  ofx::PixelBuffer source(bounds), output(bounds);
  fx.clip("Source").setImage(source.image());
  fx.clip("Output").setImage(output.image());
  for (int t = 0; t < 3; ++t) {
    if (fx.isIdentity(t).status != kOfxStatOK) {
      ASSERT_EQ(fx.render(t), kOfxStatOK);
    }
  }
  ASSERT_EQ(fx.instanceChanged("diagnostics", 3), kOfxStatOK);
  const std::string readOut = fx.param("status").text();
  ASSERT_FALSE(readOut.empty());
  EXPECT_NE(result.out.find("frame 3, diagnostics: " + readOut + "\n"),
            std::string::npos)
      << result.out;
}

TEST_F(Preview, WithoutFfmpegTheFramesAreStillWritten) {
  writePicture(path("in.exr"), makeInput());
  fs::create_directories(root_ / "empty");
  const Result result = run({path("in.exr"), "-o", path("out/f.####.exr"),
                             "--frames", "2", "--video", path("out/v.mp4")},
                            (root_ / "empty").string());
  EXPECT_EQ(result.status, 5);
  EXPECT_NE(result.err.find("ffmpeg is not on the PATH"), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::exists(path("out/f.0000.exr")));
  EXPECT_TRUE(fs::exists(path("out/f.0001.exr")));
  EXPECT_TRUE(fs::exists(path("out/contact-sheet.png")));
  EXPECT_FALSE(fs::exists(path("out/v.mp4")));
  EXPECT_EQ(filesUnder(dir_ / "out").size(), 3u) << "no partial video";
}

TEST_F(Preview, FfmpegOnThePathMakesTheVideo) {
  bool found = false;
  std::stringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    found = found || access((folder + "/ffmpeg").c_str(), X_OK) == 0;
  if (!found)
    GTEST_SKIP() << "ffmpeg is not installed";
  writePicture(path("in.exr"), makeInput());
  for (const char *video : {"out/v.mp4", "out/v.mov", "out/v.gif"}) {
    SCOPED_TRACE(video);
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "3",
             "--set", "endZoom=2", "--video", path(video), "-y"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(fs::exists(path(video)));
    EXPECT_GT(fs::file_size(path(video)), 0u);
  }
}

// ---- reliability -----------------------------------------------------------

std::string bytesOf(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path &file, const std::string &bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Hidden files anywhere under a folder: the tool's temporaries.
std::vector<std::string> hiddenUnder(const fs::path &root) {
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string()[0] == '.')
      names.push_back(e.path().string());
  return names;
}

// A shell script standing in for a program.
void writeScript(const fs::path &file, const std::string &body) {
  fs::create_directories(file.parent_path());
  writeBytes(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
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

std::uint32_t crc32(const std::string &bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string bigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
          static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string &type, const std::string &data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
         bigEndian(crc32(type + data));
}

// A PNG that declares a size and holds almost no data.
std::string tinyPng(std::uint32_t width, std::uint32_t height) {
  const std::string header = bigEndian(width) + bigEndian(height) +
                             std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT",
                  std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         pngChunk("IEND", "");
}

std::string littleEndian(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>(v >> (8 * i));
  return out;
}

// An 8-bit grey TIFF laid out header first: the directory, then the strip
// table, then the pixels in strips of `rows`.
std::string headerFirstTiff(std::uint32_t width, std::uint32_t height,
                            std::uint32_t rows, bool withPixels) {
  const std::uint32_t strips = (height + rows - 1) / rows;
  const std::uint32_t entries = 10;
  const std::uint32_t table = 8 + 2 + entries * 12 + 4;
  const std::uint32_t data = table + 8 * strips;
  const auto entry = [](int tag, int type, std::uint32_t count,
                        std::uint32_t value) {
    return littleEndian(static_cast<std::uint32_t>(tag), 2) +
           littleEndian(static_cast<std::uint32_t>(type), 2) +
           littleEndian(count, 4) + littleEndian(value, type == 3 ? 2 : 4) +
           (type == 3 ? std::string(2, '\0') : std::string());
  };
  std::string t =
      std::string("II*\0", 4) + littleEndian(8, 4) + littleEndian(entries, 2);
  t += entry(256, 4, 1, width) + entry(257, 4, 1, height) +
       entry(258, 3, 1, 8) + entry(259, 3, 1, 1) + entry(262, 3, 1, 1) +
       entry(273, 4, strips, table) + entry(277, 3, 1, 1) +
       entry(278, 4, 1, rows) + entry(279, 4, strips, table + 4 * strips) +
       entry(284, 3, 1, 1) + littleEndian(0, 4);
  for (std::uint32_t s = 0, at = data; s < strips; ++s, at += rows * width)
    t += littleEndian(at, 4);
  for (std::uint32_t s = 0; s < strips; ++s)
    t += littleEndian(std::min(rows, height - s * rows) * width, 4);
  if (withPixels)
    for (std::uint32_t i = 0; i < width * height; ++i)
      t += static_cast<char>((i * 7) % 251);
  return t;
}

TEST_F(Preview, DamagedOrHugeInputIsRefusedNamingTheFile) {
  // A detailed JPEG, so that even a tenth of it is past its tables.
  {
    constexpr int w = 256, h = 192;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
      rgb[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    OIIO::ImageSpec header(w, h, 3, OIIO::TypeDesc::UINT8);
    auto out = OIIO::ImageOutput::create(path("whole.jpg"));
    ASSERT_TRUE(out && out->open(path("whole.jpg"), header) &&
                out->write_image(OIIO::TypeDesc::UINT8, rgb.data()) &&
                out->close());
  }
  const std::string jpeg = bytesOf(path("whole.jpg"));
  const std::string tiff = headerFirstTiff(64, 48, 8, true);
  struct Case {
    const char *name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cut10.jpg", jpeg.substr(0, jpeg.size() / 10), "cannot read"},
      {"cut50.jpg", jpeg.substr(0, jpeg.size() / 2), "cannot read"},
      {"cut99.jpg", jpeg.substr(0, jpeg.size() * 99 / 100), "cannot read"},
      {"cut10.tif", tiff.substr(0, tiff.size() / 10), "cannot read"},
      {"cut50.tif", tiff.substr(0, tiff.size() / 2), "cannot read"},
      {"empty12000.tif",
       headerFirstTiff(12000, 12000, 12000, false).substr(0, 256),
       "needs about"},
      {"huge.png", tinyPng(65536, 65536), "needs about"},
  };
  ASSERT_EQ(readPicture(path("whole.jpg")).width, 256) << "a sound JPEG";
  writeBytes(path("whole.tif"), tiff);
  ASSERT_EQ(readPicture(path("whole.tif")).width, 64) << "a sound TIFF";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path(c.name), c.bytes);
    Launch launch;
    // The memory allowed, the same on every machine.
    launch.memory = rlim_t{16} << 30;
    const Result result = finish(start(
        {path(c.name), "-o", path("out/f.####.png"), "--frames", "2"}, launch));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(c.name), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "nothing written";
  }
}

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
// the whole new file; nothing half written, no temporary left.
void expectWholeFiles(const fs::path &folder, const fs::path &before,
                      const fs::path &wanted) {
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
  }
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
      (e.path().filename() == "contact-sheet.png" ? sheet : frames) +=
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
    expectWholeFiles(dir_ / "disk", before, wanted);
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

// A stand-in ffmpeg that records its process id, then does `then`.
fs::path standIn(const fs::path &folder, const std::string &then) {
  writeScript(folder / "ffmpeg", "echo $$ > '" + (folder / "pid.tmp").string() +
                                     "'\nmv '" + (folder / "pid.tmp").string() +
                                     "' '" + (folder / "pid").string() + "'\n" +
                                     then);
  return folder / "pid";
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
    fs::remove_all(path("out"));
    fs::remove_all(root_ / "bin");
    const fs::path pidFile = standIn(root_ / "bin", c.ffmpeg);
    Launch launch;
    launch.path = (root_ / "bin").string();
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
    EXPECT_TRUE(ends(ffmpeg)) << "ffmpeg still runs";
    if (alive(ffmpeg))
      kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(hiddenUnder(path("out")).empty());
    EXPECT_FALSE(fs::exists(path("out/v.mp4")));
    EXPECT_FALSE(fs::exists(path("out/contact-sheet.png")));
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
  const Result again = run({"--size", "32x18", "--frames", "2", "-y",
                            "--no-sheet", "-o", path("out/g.####.png")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(hiddenUnder(path("out")).empty());
}

TEST_F(Preview, TemporariesOfEarlierVersionsGoOnceAnHourOld) {
  // Earlier versions named their temporaries without their process; only
  // those of that exact shape, old enough, regular and ours are removed.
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
  const Result result = run({"--size", "32x18", "--frames", "2", "-y",
                             "--no-sheet", "-o", path("out/g.####.png")});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const auto &l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(fs::exists(path("out/" + l.name)), !l.removed);
  }
  EXPECT_TRUE(fs::exists(path("out/g.0001.png")));
}

TEST_F(Preview, AnFfmpegThatWritesNothingMakesNoVideo) {
  standIn(root_ / "bin", "cat > /dev/null\nexit 0");
  writePicture(path("in.exr"), makeInput());
  const Result result = run({path("in.exr"), "-o", path("out/f.####.exr"),
                             "--frames", "2", "--video", path("out/v.mp4")},
                            (root_ / "bin").string());
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_NE(result.err.find("without writing a video"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(path("out/v.mp4")));
  EXPECT_TRUE(fs::exists(path("out/f.0001.exr")));
}

TEST_F(Preview, FfmpegIsNeverTakenFromTheCurrentFolder) {
  // A hostile ffmpeg in the folder the tool starts from, and one in a
  // folder named relatively.
  const fs::path here = root_ / "here";
  const std::string ran = (root_ / "ran").string();
  writeScript(here / "ffmpeg", "touch '" + ran + "'");
  writeScript(here / "bin" / "ffmpeg", "touch '" + ran + "'");
  const std::string empty = (root_ / "empty").string();
  fs::create_directories(empty);
  // Not programs: a folder and a file that may not be run.
  fs::create_directories(root_ / "odd" / "ffmpeg");
  writeBytes(root_ / "plain" / "ffmpeg", "#!/bin/sh\ntouch '" + ran + "'\n");
  fs::create_directories(root_ / "plain");
  writeBytes(root_ / "plain" / "ffmpeg", "#!/bin/sh\ntouch '" + ran + "'\n");
  const std::vector<std::string> paths = {
      ".:" + empty,
      ":" + empty,
      empty + ":",
      empty + "::" + empty,
      "bin:" + empty,
      "./bin",
      (root_ / "odd").string() + ":" + (root_ / "plain").string(),
  };
  writePicture(path("in.exr"), makeInput());
  for (const auto &p : paths) {
    SCOPED_TRACE("PATH=" + p);
    fs::remove_all(path("out"));
    Launch launch;
    launch.path = p;
    launch.folder = here.string();
    const Result result =
        finish(start({path("in.exr"), "-o", path("out/f.####.exr"), "--frames",
                      "2", "--video", path("out/v.mp4")},
                     launch));
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find("ffmpeg is not on the PATH"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(ran)) << "a stand-in ran";
    fs::remove(ran);
  }
}

TEST_F(Preview, SetTakesPlainDecimalsOnly) {
  writePicture(path("in.exr"), makeInput());
  struct Case {
    std::string setting;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"centerX=0x1p1", false}, {"centerX= 50", false},
      {"centerX=50 ", false},   {"centerX=1e-400", false},
      {"centerX=1e1", false},   {"centerX=inf", false},
      {"centerX=nan", false},   {"centerX=", false},
      {"centerX=.", false},     {"edges=-0", false},
      {"edges=+1", false},      {"edges= 1", false},
      {"edges=1 ", false},      {"edges=0x1", false},
      {"centerX=12.5", true},   {"centerX=.5", true},
      {"centerX=50.", true},    {"startZoom=+2", true},
      {"centerX=-0", true},     {"edges=1", true},
      {"edges=01", true},       {"edges=extend pixels", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("--set " + c.setting);
    fs::remove_all(path("out"));
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "2",
             "--no-sheet", "--set", c.setting});
    EXPECT_EQ(result.status, c.accepted ? 0 : 1) << result.err;
  }
  // A huge value is refused without being echoed whole.
  const Result result =
      run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "2",
           "--set", "centerX=" + std::string(100000, '7') + "x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_LT(result.err.size(), 400u) << result.err.substr(0, 400);
  EXPECT_NE(result.err.find("100001 characters"), std::string::npos)
      << result.err.substr(0, 400);
}

bool ffmpegInstalled() {
  bool found = false;
  std::stringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    found = found || (access((folder + "/ffmpeg").c_str(), X_OK) == 0 &&
                      access((folder + "/ffprobe").c_str(), X_OK) == 0);
  return found;
}

TEST_F(Preview, VideoIsTaggedBt709AndShowsWhatTheFramesShow) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  // Flat patches of saturated and plain colours: away from their edges the
  // error is the colour conversion's, not the chroma subsampling's.
  constexpr int kPatch = 16, kColumns = 4, kRows = 3;
  const unsigned char colours[kColumns * kRows][3] = {
      {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0},
      {0, 255, 255},   {255, 0, 255},   {255, 255, 255}, {16, 16, 16},
      {128, 128, 128}, {224, 172, 140}, {40, 90, 200},   {200, 60, 30}};
  const int width = kPatch * kColumns, height = kPatch * kRows;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      std::copy_n(colours[(y / kPatch) * kColumns + x / kPatch], 3,
                  &rgb[(static_cast<size_t>(y) * width + x) * 3]);
  {
    OIIO::ImageSpec header(width, height, 3, OIIO::TypeDesc::UINT8);
    auto out = OIIO::ImageOutput::create("png");
    ASSERT_TRUE(out && out->open(path("patches.png"), header) &&
                out->write_image(OIIO::TypeDesc::UINT8, rgb.data()) &&
                out->close());
  }
  struct Case {
    const char *video, *codec, *profile;
  };
  const std::vector<Case> cases = {{"v.mp4", "h264", "High"},
                                   {"v.mov", "prores", "HQ"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.video);
    fs::remove_all(path("out"));
    const std::string video = path(std::string("out/") + c.video);
    Result result =
        run({path("patches.png"), "-o", path("out/f.####.png"), "--frames", "3",
             "--set", "endZoom=1", "--no-sheet", "--video", video});
    ASSERT_EQ(result.status, 0) << result.err;
    result = exec({"ffprobe", "-v", "error", "-select_streams", "v:0",
                   "-show_entries",
                   "stream=codec_name,profile,color_space,color_primaries,"
                   "color_transfer,color_range",
                   "-of", "default=noprint_wrappers=1", video});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string &field :
         {std::string("codec_name=") + c.codec,
          std::string("profile=") + c.profile, std::string("color_space=bt709"),
          std::string("color_primaries=bt709"),
          std::string("color_transfer=bt709"), std::string("color_range=tv")})
      EXPECT_NE(result.out.find(field + "\n"), std::string::npos)
          << field << " in\n"
          << result.out;
    // Decoded with the BT.709 matrix, as players take HD video.
    result = exec({"ffmpeg", "-v", "error", "-nostdin", "-i", video, "-vf",
                   "scale=in_color_matrix=bt709:in_range=tv:flags=accurate_rnd+"
                   "full_chroma_int,format=rgb24",
                   "-f", "rawvideo", "-"});
    ASSERT_EQ(result.status, 0) << result.err;
    const size_t frameBytes = rgb.size();
    ASSERT_EQ(result.out.size(), 3 * frameBytes);
    int worst = 0, values = 0;
    double sum = 0;
    for (size_t f = 0; f < 3; ++f)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          // The centre of each patch, 4 pixels from its edges.
          if (x % kPatch < 4 || x % kPatch >= kPatch - 4 || y % kPatch < 4 ||
              y % kPatch >= kPatch - 4)
            continue;
          for (int ch = 0; ch < 3; ++ch) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 3 + ch;
            const int want = rgb[at];
            const int got =
                static_cast<unsigned char>(result.out[f * frameBytes + at]);
            worst = std::max(worst, std::abs(got - want));
            sum += std::abs(got - want);
            ++values;
          }
        }
    std::printf(
        "%s against its frames, patch centres: mean %.3f, largest %d "
        "(8-bit codes)\n",
        c.video, sum / values, worst);
    EXPECT_LE(worst, 3);
    EXPECT_LE(sum / values, 0.5);
  }
}

TEST_F(Preview, VideoRatesSizesAndAVideoAlone) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  writeWindowed(path("wide.exr"), makeData(700, 20),
                {0, 0, 700, 20, 0, 0, 700, 20});
  {
    OIIO::ImageSpec header(kWidth, kHeight, 4, OIIO::TypeDesc::HALF);
    header.alpha_channel = 3;
    const int rate[2] = {24, 1};
    header.attribute("FramesPerSecond", OIIO::TypeRational, rate);
    auto out = OIIO::ImageOutput::create("openexr");
    const Picture p = makeInput();
    ASSERT_TRUE(out && out->open(path("24fps.exr"), header) &&
                out->write_image(OIIO::TypeDesc::FLOAT, p.rgba.data()) &&
                out->close());
  }
  writePicture(path("in.exr"), makeInput());
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *video;
    std::string fields;  // what ffprobe says, in its order
    bool frames;         // full-size frames written
  };
  const std::string frames = path("out/f.####.exr");
  const std::vector<Case> cases = {
      {"rational rate",
       {path("in.exr"), "--fps", "24000/1001", "-o", frames},
       "v.mp4",
       "width=24\nheight=16\nr_frame_rate=24000/1001\n",
       true},
      {"NTSC rate by its short name",
       {path("in.exr"), "--fps", "29.97", "-o", frames},
       "v.mov",
       "width=24\nheight=16\nr_frame_rate=30000/1001\n",
       true},
      {"the input's own rate",
       {path("24fps.exr"), "-o", frames},
       "v.mp4",
       "width=24\nheight=16\nr_frame_rate=24/1\n",
       true},
      {"a video alone",
       {path("in.exr"), "--fps", "12.5"},
       "v.mp4",
       "width=24\nheight=16\nr_frame_rate=25/2\n",
       false},
      {"a GIF scaled to a sensible width",
       {path("wide.exr")},
       "v.gif",
       "width=640\nheight=18\n",
       false},
      {"a video scaled down as asked",
       {path("wide.exr"), "--video-width", "100"},
       "v.mp4",
       "width=100\nheight=2\nr_frame_rate=25/1\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = c.args;
    const std::string video = path(std::string("out/") + c.video);
    args.insert(args.end(), {"--frames", "3", "--video", video});
    Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string fields =
        std::string("stream=width,height") +
        (std::string(c.video) == "v.gif" ? "" : ",r_frame_rate");
    result = exec({"ffprobe", "-v", "error", "-select_streams", "v:0",
                   "-show_entries", fields, "-of", "default=noprint_wrappers=1",
                   video});
    EXPECT_EQ(result.out, c.fields);
    EXPECT_EQ(fs::exists(path("out/f.0000.exr")), c.frames);
    if (!c.frames) {
      EXPECT_EQ(filesUnder(dir_ / "out"),
                (std::set<std::string>{c.video, "contact-sheet.png"}));
    }
  }
  const Result bad =
      run({path("in.exr"), "--fps", "1/0", "--video", path("out/v.mp4")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("expected a frame rate"), std::string::npos);
}

// ---- conventions -----------------------------------------------------------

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

TEST_F(Preview, LinearFootageIsShownAsAViewerShowsIt) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  // Scene-linear 18 % grey, which a viewer shows as sRGB code 118.
  Picture grey;
  grey.width = 32;
  grey.height = 16;
  for (int i = 0; i < grey.width * grey.height; ++i)
    grey.rgba.insert(grey.rgba.end(), {0.18f, 0.18f, 0.18f, 1.0f});
  writePicture(path("grey.exr"), grey, OIIO::TypeDesc::HALF);
  const Result result = run(
      {path("grey.exr"), "-o", path("out/f.####.exr"), "--frames", "2", "--set",
       "endZoom=1", "--sheet-thumb", "16", "--video", path("out/v.mp4")});
  ASSERT_EQ(result.status, 0) << result.err;
  const int want = 118;
  // The frames keep the linear values.
  EXPECT_NEAR(readPicture(path("out/f.0001.exr")).at(5, 5)[1], 0.18f, 1e-3f);
  // The contact sheet's first thumbnail, and the video.
  const Picture sheet = readPicture(path("out/contact-sheet.png"));
  EXPECT_NEAR(sheet.at(8 + 8, 8 + 4)[1] * 255.0f, want, 1.0f);
  const Result decoded =
      exec({"ffmpeg", "-v", "error", "-nostdin", "-i", path("out/v.mp4"), "-vf",
            "scale=in_color_matrix=bt709:in_range=tv,format=gray", "-f",
            "rawvideo", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  ASSERT_EQ(decoded.out.size(), 2u * 32 * 16);
  EXPECT_NEAR(static_cast<unsigned char>(decoded.out[5 * 32 + 5]), want, 2);
}

}  // namespace
