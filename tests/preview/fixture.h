// fixture.h - the built tovrel-preview, end to end, on small generated
// images: the scratch folder each test runs the tool in, how the tool is
// started and waited for, the input written and pictures read back, and
// the frames the plug-in gives through our host directly. Shared by the
// preview's test files, one a concern, in this folder.
//
// Inputs are OpenEXR float, and so are the frames compared with the host,
// so equality is exact. Every value of the input encodes its own pixel
// position, so a mismatch names where it came from.
//
// A new preview test goes in the file of its concern here (or a new file
// for a new concern, registered in tests/CMakeLists.txt); a helper that
// more than one of those files uses goes in this header, as an inline
// function.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

namespace tovrel::test {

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

inline Picture readPicture(const std::string &path) {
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
inline Picture makeInput() {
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

inline void writePicture(const std::string &path, const Picture &p,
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
inline std::set<std::string> filesUnder(const fs::path &root) {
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
    std::vector<std::string> env;     // NAME=VALUE added to the test's own
  };

  // A stand-in ffmpeg (see standIn) doing `then`, alone in a fresh folder
  // that `launch` puts on the PATH, and no out/ yet; returns where its
  // process id appears.
  fs::path freshStandIn(const std::string &then, Launch &launch);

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
    env.insert(env.end(), launch.env.begin(), launch.env.end());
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
inline std::vector<Picture> renderDirectly(const HostSetup &setup,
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

// Each value `close` to the wanted one; reports the first that is not.
template <typename Close>
void expectEach(const Picture &got, const Picture &want, int frame,
                Close close) {
  ASSERT_EQ(got.width, want.width) << "frame " << frame;
  ASSERT_EQ(got.height, want.height) << "frame " << frame;
  for (size_t i = 0; i < want.rgba.size(); ++i)
    if (!close(got.rgba[i], want.rgba[i])) {
      const size_t pixel = i / 4;
      ADD_FAILURE() << "frame " << frame << ", pixel ("
                    << pixel % static_cast<size_t>(want.width) << ", "
                    << pixel / static_cast<size_t>(want.width)
                    << " from the top), channel " << i % 4 << ": "
                    << got.rgba[i] << " instead of " << want.rgba[i];
      return;
    }
}

// Equal to the last bit; reports the first differing value only.
inline void expectSame(const Picture &got, const Picture &want, int frame) {
  expectEach(got, want, frame, [](float g, float w) { return g == w; });
}

// "out/f.####.exr" and 7 give "out/f.0007.exr".
inline std::string numbered(std::string pattern, int frame) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", frame);
  return pattern.replace(pattern.find("####"), 4, digits);
}

// An OpenEXR's windows as the file counts them: rows grow downward.
struct Windows {
  int x = 0, y = 0, width = kWidth, height = kHeight;  // data window
  int fullX = 0, fullY = 0, fullWidth = kWidth, fullHeight = kHeight;
};

// A picture of the data window's size whose values encode their position.
inline Picture makeData(int width, int height) {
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

inline void writeWindowed(const std::string &path, const Picture &p,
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

inline std::string bytesOf(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path &file, const std::string &bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A shell script standing in for a program.
inline void writeScript(const fs::path &file, const std::string &body) {
  fs::create_directories(file.parent_path());
  writeBytes(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// A stand-in ffmpeg that records its process id, then does `then`.
inline fs::path standIn(const fs::path &folder, const std::string &then) {
  writeScript(folder / "ffmpeg", "echo $$ > '" + (folder / "pid.tmp").string() +
                                     "'\nmv '" + (folder / "pid.tmp").string() +
                                     "' '" + (folder / "pid").string() + "'\n" +
                                     then);
  return folder / "pid";
}

inline fs::path Preview::freshStandIn(const std::string &then, Launch &launch) {
  fs::remove_all(path("out"));
  fs::remove_all(root_ / "bin");
  launch.path = (root_ / "bin").string();
  return standIn(root_ / "bin", then);
}

// The frames a failure's message says were kept, by file name ("kept 4
// finished frames (/d/f.0000.png ... f.0002.png, f.0005.png)"), the runs
// spelled out; empty when it names none.
inline std::set<std::string> framesKept(const std::string &message) {
  std::set<std::string> names;
  const auto kept = message.find(" finished frame");
  const auto open = message.find('(', kept);
  const auto close = message.find(')', open);
  if (kept == std::string::npos || open == std::string::npos ||
      close == std::string::npos)
    return names;
  const std::string list = message.substr(open + 1, close - open - 1);
  // "f.0012.png" gives the digits' place: [begin, end).
  const auto digits = [](const std::string &name) {
    const auto end = name.rfind('.');
    const auto begin = name.find_last_not_of("0123456789", end - 1) + 1;
    return std::make_pair(begin, end);
  };
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(", ", at), list.size());
    const std::string item = list.substr(at, end - at);
    at = end + 2;
    const auto dots = item.find(" ... ");
    const std::string first =
        fs::path(item.substr(0, dots)).filename().string();
    if (dots == std::string::npos) {
      names.insert(first);
      continue;
    }
    const std::string last = item.substr(dots + 5);
    const auto [b, e] = digits(first);
    const auto [lb, le] = digits(last);
    const int from = std::stoi(first.substr(b, e - b));
    const int to = std::stoi(last.substr(lb, le - lb));
    for (int f = from; f <= to; ++f) {
      char number[16];
      std::snprintf(number, sizeof number, "%0*d", static_cast<int>(e - b), f);
      names.insert(first.substr(0, b) + number + first.substr(e));
    }
  }
  return names;
}

inline bool ffmpegInstalled() {
  bool found = false;
  std::stringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    found = found || (access((folder + "/ffmpeg").c_str(), X_OK) == 0 &&
                      access((folder + "/ffprobe").c_str(), X_OK) == 0);
  return found;
}

}  // namespace tovrel::test
