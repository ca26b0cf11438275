// frame_set.cpp - a fixed set of frames rendered through our host, to hold
// the builds of different systems to the same pictures.
//
//   frame_set write FILE       renders the set and stores it in FILE
//   frame_set check REFERENCE  renders the set and compares it with the
//                              frames another build stored
//
// The set covers every easing and progression, both edge modes, odd sizes,
// offset bounds, an off-centre pivot, a motion window, frames whose zoom
// factor is exactly 1, and larger frames of per-pixel noise, on which a
// difference in the last bit of a factor shows in the pixels. Each frame is
// stored with its factor as this process computes it with the plug-in's
// curve (zoom.h), so that the check sees on which frames the two systems'
// mathematics libraries (log, exp, pow) disagree in the last bit.
//
// The check prints, per differing case and in total, how many frames and
// floats differ and by how many units in the last place (ULP) at most, and
// on how many frames the factors differ. It fails when the sets do not
// match case for case, when the identity replies differ, when a factor
// differs on a frame whose curve calls no function of the mathematics
// library, or when a frame differs by more than 1 ULP or differs although
// its factor is the same on both systems (everything else is the same
// arithmetic).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ofx_host.h"
#include "zoom.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::PixelBuffer;

constexpr int easings = tov::optionCount(tov::easingOptions);
constexpr int progressions = tov::optionCount(tov::progressionOptions);
constexpr int edgeModes = tov::optionCount(tov::edgeOptions);
constexpr int easeOut = int(tov::Easing::easeOut);  // the easing that calls pow
constexpr int relative = int(tov::Progression::relative);  // exp and log
constexpr double firstFrame = 0, lastFrame = 99;           // every clip's range

enum class Fill { pattern, noise };

struct Case {
  std::string name;
  OfxRectI source, output;
  double startZoom, endZoom;
  int easing, progression, edges;
  double centerX, centerY, motionStart, motionEnd;
  double time;
  Fill fill = Fill::pattern;
};

struct Rendered {
  std::string name;
  bool identity = false;
  bool usesMathLibrary = false;
  double factor = 0;  // as this system's mathematics library gives it
  std::vector<float> pixels;
};

std::string describe(int easing, int progression) {
  return std::string(tov::easingOptions[easing]) + ", " +
         tov::progressionOptions[progression];
}

std::vector<Case> cases() {
  std::vector<Case> all;
  const OfxRectI oddSource{-7, 5, 30, 28};  // 37 x 23 from (-7, 5)
  const OfxRectI oddOutput{-3, 1, 34, 24};
  const OfxRectI wideSource{13, -9, 270, 134};  // 257 x 143
  const double times[] = {0, 7, 33, 50, 71, 99};
  for (int easing = 0; easing < easings; ++easing)
    for (int progression = 0; progression < progressions; ++progression)
      for (int edges = 0; edges < edgeModes; ++edges)
        for (double time : times) {
          std::ostringstream name;
          name << describe(easing, progression) << ", "
               << tov::edgeOptions[edges] << ", frame " << time;
          all.push_back({name.str(), oddSource, oddOutput, 0.45, 2.7, easing,
                         progression, edges, 50, 50, 0, 100, time});
        }
  // A larger odd frame, off-centre, with a motion window.
  for (int easing = 0; easing < easings; ++easing)
    for (int progression = 0; progression < progressions; ++progression)
      for (double time : {3.0, 41.0, 64.0, 88.0}) {
        std::ostringstream name;
        name << "257x143 off-centre, " << describe(easing, progression)
             << ", frame " << time;
        all.push_back({name.str(), wideSource, wideSource, 1.8, 0.62, easing,
                       progression, easing % 2, 23, 71, 12, 87, time});
      }
  // Factor exactly 1: both ends 1, and the first frame of a zoom from 1.
  for (int progression = 0; progression < progressions; ++progression)
    for (int edges = 0; edges < edgeModes; ++edges) {
      const std::string how =
          std::string(tov::progressionOptions[progression]) + ", " +
          tov::edgeOptions[edges];
      all.push_back({"factor 1 throughout, " + how + ", frame 40", oddSource,
                     oddOutput, 1, 1, 2, progression, edges, 50, 50, 0, 100,
                     40});
      all.push_back({"zoom from 1, " + how + ", frame 0", oddSource, oddOutput,
                     1, 3, easeOut, progression, edges, 50, 50, 0, 100, 0});
    }
  // Noise: every float of the source independent, so that a blend's last
  // bit depends on the weights' last bits. A wide strip zoomed in about its
  // left edge reads far from the pivot, where a factor's last bit moves the
  // taps' weights most; a frame zoomed about its centre. Most of these
  // times give factors that differ in the last bit between glibc's pow and
  // mingw-w64's, the others show that equal factors give equal pixels.
  const OfxRectI strip{-4096, 0, 4096, 48};
  const OfxRectI frame{0, 0, 1024, 540};
  const auto noise = [&all](const std::string &what, const OfxRectI &bounds,
                            double start, double end, int easing,
                            int progression, int edges, double centerX,
                            double time) {
    std::ostringstream name;
    name << "noise " << what << ", " << describe(easing, progression)
         << ", frame " << time;
    all.push_back({name.str(), bounds, bounds, start, end, easing, progression,
                   edges, centerX, 50, 0, 100, time, Fill::noise});
  };
  for (int progression = 0; progression < progressions; ++progression) {
    for (double time : {11.0, 14.0, 26.0, 37.0, 66.0})
      noise("8192x48 from its left edge", strip, 1.3, 3.1, easeOut, progression,
            0, 0, time);
    for (double time : {11.0, 28.0, 58.0})
      noise("1024x540", frame, 0.7, 2.3, easeOut, progression, 1, 50, time);
  }
  for (double time : {20.0, 50.0})
    noise("8192x48 from its left edge", strip, 1.3, 3.1,
          int(tov::Easing::smooth), relative, 0, 0, time);
  return all;
}

// Every channel of every pixel its own value, premultiplied, with alphas
// from 0 to 1, by integer arithmetic only (the same source everywhere).
void fillNoise(PixelBuffer &source) {
  const OfxRectI b = source.bounds();
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / 16777216.0f;
  };
  for (int y = b.y1; y < b.y2; ++y)
    for (int x = b.x1; x < b.x2; ++x) {
      float *p = source.pixel(x, y);
      const float a = next();
      for (int c = 0; c < 3; ++c)
        p[c] = next() * a;
      p[3] = a;
    }
}

// Values that name their pixel, with alphas from 0 to 1 (exact zeros among
// them), made by integer arithmetic only so that every system fills the
// same source.
void fillSource(PixelBuffer &source) {
  const OfxRectI b = source.bounds();
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int y = b.y1; y < b.y2; ++y)
    for (int x = b.x1; x < b.x2; ++x) {
      float *p = source.pixel(x, y);
      const float a = (x + y) % 7 == 0 ? 0.0f : next();
      p[0] = (static_cast<float>(x - b.x1) + next()) * a;
      p[1] = (static_cast<float>(y - b.y1) + next()) * a;
      p[2] = next() * a;
      p[3] = a;
    }
}

std::vector<Rendered> renderAll(const std::string &bundle) {
  tovrel::host::Options options;
  options.frameRange = std::make_pair(firstFrame, lastFrame);
  Host host(options);
  host.start(bundle);
  std::vector<Rendered> all;
  for (const Case &c : cases()) {
    PixelBuffer source(c.source);
    if (c.fill == Fill::noise)
      fillNoise(source);
    else
      fillSource(source);
    PixelBuffer output(c.output);
    output.fill(-1, -1, -1, -1);
    Effect &fx = host.createInstance();
    fx.param("startZoom").setNumber(c.startZoom);
    fx.param("endZoom").setNumber(c.endZoom);
    fx.param("easing").setInteger(c.easing);
    fx.param("interpolation").setInteger(c.progression);
    fx.param("edges").setInteger(c.edges);
    fx.param("centerX").setNumber(c.centerX);
    fx.param("centerY").setNumber(c.centerY);
    fx.param("motionStart").setNumber(c.motionStart);
    fx.param("motionEnd").setNumber(c.motionEnd);
    fx.clip("Source").setImage(source.image());
    fx.clip("Output").setImage(output.image());
    Rendered r;
    r.name = c.name;
    r.identity = fx.isIdentity(c.time).status == kOfxStatOK;
    r.usesMathLibrary = c.easing == easeOut || c.progression == relative;
    r.factor = tov::zoom(c.startZoom, c.endZoom,
                         tov::progress(c.time, firstFrame, lastFrame,
                                       c.motionStart, c.motionEnd),
                         c.easing, c.progression);
    if (fx.render(c.time) != kOfxStatOK)
      throw std::runtime_error("render failed: " + c.name);
    fx.destroy();
    for (int y = c.output.y1; y < c.output.y2; ++y)
      for (int x = c.output.x1; x < c.output.x2; ++x) {
        const float *p = output.pixel(x, y);
        r.pixels.insert(r.pixels.end(), p, p + 4);
      }
    all.push_back(std::move(r));
  }
  return all;
}

template <class T>
void put(std::ostream &out, const T &value) {
  out.write(reinterpret_cast<const char *>(&value), sizeof value);
}
template <class T>
T get(std::istream &in) {
  T value{};
  if (!in.read(reinterpret_cast<char *>(&value), sizeof value))
    throw std::runtime_error("the reference file is truncated");
  return value;
}

constexpr std::uint32_t magic = 0x32465654;  // "TVF2"

void write(const std::string &path, const std::vector<Rendered> &all) {
  std::ofstream out(path, std::ios::binary);
  put(out, magic);
  put(out, static_cast<std::uint32_t>(all.size()));
  for (const Rendered &r : all) {
    put(out, static_cast<std::uint32_t>(r.name.size()));
    out.write(r.name.data(), static_cast<std::streamsize>(r.name.size()));
    put(out, static_cast<std::uint8_t>(r.identity));
    put(out, r.factor);
    put(out, static_cast<std::uint64_t>(r.pixels.size()));
    out.write(reinterpret_cast<const char *>(r.pixels.data()),
              static_cast<std::streamsize>(r.pixels.size() * sizeof(float)));
  }
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

std::vector<Rendered> read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  if (get<std::uint32_t>(in) != magic)
    throw std::runtime_error(path + " holds no frame set");
  std::vector<Rendered> all(get<std::uint32_t>(in));
  for (Rendered &r : all) {
    r.name.resize(get<std::uint32_t>(in));
    in.read(r.name.data(), static_cast<std::streamsize>(r.name.size()));
    r.identity = get<std::uint8_t>(in) != 0;
    r.factor = get<double>(in);
    const auto count = get<std::uint64_t>(in);
    if (count > (std::uint64_t{1} << 28))
      throw std::runtime_error(path + ": implausible frame size");
    r.pixels.resize(count);
    if (!in.read(reinterpret_cast<char *>(r.pixels.data()),
                 static_cast<std::streamsize>(count * sizeof(float))))
      throw std::runtime_error("the reference file is truncated");
  }
  return all;
}

// Distance in units in the last place: floats mapped onto a line of
// integers on which neighbours differ by 1 (both zeros meet at 0).
std::uint64_t ulps(float a, float b) {
  const auto line = [](float f) {
    std::int32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits < 0 ? -static_cast<std::int64_t>(bits & 0x7fffffff)
                    : static_cast<std::int64_t>(bits);
  };
  const std::int64_t d = line(a) - line(b);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

int check(const std::string &referencePath, const std::vector<Rendered> &now) {
  const std::vector<Rendered> reference = read(referencePath);
  if (reference.size() != now.size()) {
    std::cout << "FAIL: the reference holds " << reference.size()
              << " frames, this build renders " << now.size() << "\n";
    return 1;
  }
  bool failed = false;
  std::size_t framesDiffering = 0, floatsDiffering = 0, floats = 0;
  std::size_t factorsDiffering = 0;
  std::uint64_t maxUlp = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const Rendered &a = reference[i], &b = now[i];
    if (a.name != b.name || a.pixels.size() != b.pixels.size()) {
      std::cout << "FAIL: frame " << i << " is '" << a.name << "' there and '"
                << b.name << "' here\n";
      return 1;
    }
    floats += a.pixels.size();
    if (a.identity != b.identity) {
      std::cout << "FAIL: " << a.name << ": identity "
                << (a.identity ? "there" : "here") << " only\n";
      failed = true;
    }
    const bool factorDiffers = !sameBits(a.factor, b.factor);
    if (factorDiffers) {
      ++factorsDiffering;
      if (!b.usesMathLibrary) {
        std::cout << "FAIL: " << a.name << ": the factor differs ("
                  << std::setprecision(17) << a.factor << " there, " << b.factor
                  << " here) with no library function\n";
        failed = true;
      }
    }
    std::size_t differing = 0;
    std::uint64_t most = 0;
    for (std::size_t k = 0; k < a.pixels.size(); ++k)
      if (std::memcmp(&a.pixels[k], &b.pixels[k], sizeof(float)) != 0) {
        ++differing;
        const bool nan = std::isnan(a.pixels[k]) || std::isnan(b.pixels[k]);
        most =
            std::max(most, nan ? UINT64_MAX : ulps(a.pixels[k], b.pixels[k]));
      }
    if (differing == 0)
      continue;
    ++framesDiffering;
    floatsDiffering += differing;
    maxUlp = std::max(maxUlp, most);
    // A factor's last bit moves a blend's weights by as little: one unit in
    // the last place of a float at most.
    const bool allowed = factorDiffers && !a.identity && most <= 1;
    std::cout << (allowed ? "differs: " : "FAIL: ") << a.name << ": "
              << differing << " of " << a.pixels.size() << " floats, at most "
              << most << " ULP"
              << (factorDiffers ? "" : ", with the same factor") << "\n";
    failed = failed || !allowed;
  }
  std::cout << "frames " << now.size() << ", differing " << framesDiffering
            << "; factors differing " << factorsDiffering << "; floats "
            << floats << ", differing " << floatsDiffering
            << "; largest difference " << maxUlp << " ULP\n";
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "write" && mode != "check") {
    std::cerr << "usage: frame_set write FILE | frame_set check REFERENCE\n";
    return 2;
  }
  try {
    const std::vector<Rendered> rendered = renderAll(TOVREL_BUNDLE);
    if (mode == "write") {
      write(argv[2], rendered);
      std::cout << "wrote " << rendered.size() << " frames to " << argv[2]
                << "\n";
      return 0;
    }
    return check(argv[2], rendered);
  } catch (const std::exception &error) {
    std::cerr << "frame_set: " << error.what() << "\n";
    return 2;
  }
}
