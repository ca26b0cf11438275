// The built tovrel-preview, end to end, on small generated images: its
// frames against the plug-in rendered through our host directly, identity
// frames against the input, the contact sheet's size, the refusals of bad
// input (message, status, and no file left behind) and ffmpeg's absence.
//
// Inputs are OpenEXR float, and so are the frames compared with the host,
// so equality is exact. Every value of the input encodes its own pixel
// position, so a mismatch names where it came from.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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
  p.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
  if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, p.rgba.data()))
    throw std::runtime_error("cannot read " + path);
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
    args.insert(args.begin(), TOVREL_PREVIEW);
    if (memoryKiB)
      args.insert(args.begin(), {"/bin/sh", "-c",
                                 "ulimit -v " + std::to_string(*memoryKiB) +
                                     " && exec \"$0\" \"$@\""});
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (!pathVariable || std::string(*e).rfind("PATH=", 0) != 0)
        env.push_back(*e);
    if (pathVariable)
      env.push_back("PATH=" + *pathVariable);
    std::vector<char *> envp;
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = (root_ / "stdout").string();
    const std::string err = (root_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Result result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                    envp.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto slurp = [](const std::string &name) {
      std::ifstream file(name);
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    };
    result.out = slurp(out);
    result.err = slurp(err);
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
       {path("seq.#.exr"), "-o", out},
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
       "no Tovrel.ofx.bundle",
       3},
  };
  const auto before = filesUnder(dir_);
  std::ifstream original(in, std::ios::binary);
  const std::string inputBytes((std::istreambuf_iterator<char>(original)),
                               std::istreambuf_iterator<char>());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // A short clip for a still; a sequence is as long as its files.
    const bool sequence = c.args.front().find('#') != std::string::npos;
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
  for (const char *video : {"out/v.mp4", "out/v.gif"}) {
    SCOPED_TRACE(video);
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "3",
             "--set", "endZoom=2", "--video", path(video), "-y"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(fs::exists(path(video)));
    EXPECT_GT(fs::file_size(path(video)), 0u);
  }
}

}  // namespace
