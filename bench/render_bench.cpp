// render_bench.cpp - the time to render one frame through the plug-in's
// Render action and with each kernel family this processor runs, called in
// process, beside two copies of the frame and OpenCV's single-threaded
// warpAffine with the same bilinear mapping.
//
// The floor is a copy with streaming stores, as the plug-in writes its
// output: glibc's memcpy uses ordinary stores up to a large threshold, so
// for HD to 8K frames it reads every output line before writing it and is
// no floor at all. memcpy stays beside it as the familiar yardstick.
//
// Cases: 256x256 (source and output fit in the second-level cache, so the
// render's arithmetic shows alone), 1920x1080, 3840x2160 and 7680x4320
// float RGBA, zoom 1.37 and 0.73 about the centre, transparent and extended
// edges. The Render action uses the family the module chooses (the widest
// this processor runs); --cap=FAMILY (portable, sse2, avx2, avx512) leaves
// out the families above it among those called in process.
//
// The machine is shared, so the contenders are interleaved: each case is
// one benchmark whose every iteration is a round that times one frame of
// each contender, in an order shuffled anew every round. A change
// of load then hits all of them alike, and the ratios are taken round by
// round before their median is reported, with the quartiles as spread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#if defined(__GNUC__) || defined(__clang__)
#include <cpuid.h>
#endif
#endif

#include "kernels.h"
#include "ofx_host.h"
#include "resample.h"

namespace {

using tov::kernels::Family;
using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::Image;

struct Size {
  int width, height;
};
constexpr Size sizes[] = {{256, 256}, {1920, 1080}, {3840, 2160}, {7680, 4320}};
constexpr double factors[] = {1.37, 0.73};
constexpr const char *edgeNames[] = {"transparent", "extend"};
int rounds = 21;              // --rounds=N
Family cap = Family::avx512;  // --cap=FAMILY
bool capped = false;

// A source frame with varied values, and an output frame of the same size.
struct Frames {
  explicit Frames(Size size)
      : width(size.width),
        height(size.height),
        source(std::size_t(width) * height * 4),
        output(source.size()) {
    for (std::size_t i = 0; i < source.size(); ++i)
      source[i] = float((i * 2654435761u) % 1000) / 1000.0f;
    for (std::size_t i = 3; i < source.size(); i += 4)
      source[i] = 1.0f;
  }
  std::size_t bytes() const { return source.size() * sizeof(float); }
  Image image(std::vector<float> &pixels) const {
    Image image;
    image.data = pixels.data();
    image.bounds = {0, 0, width, height};
    image.rowBytes = width * 16;
    return image;
  }
  tov::resampler::PixelView view(std::vector<float> &pixels) const {
    tov::resampler::PixelView view;
    view.data = reinterpret_cast<unsigned char *>(pixels.data());
    view.x2 = width;
    view.y2 = height;
    view.rowBytes = width * 16;
    return view;
  }

  int width, height;
  std::vector<float> source, output;
};

Frames &frames(Size size) {
  static std::map<int, std::unique_ptr<Frames>> all;
  std::unique_ptr<Frames> &found = all[size.width];
  if (!found)
    found = std::make_unique<Frames>(size);
  return *found;
}

// One host and instance for the whole run; aborts are not logged, and the
// log is cleared after every frame, so that it stays small.
struct Bundle {
  std::unique_ptr<Host> host;
  Effect *effect = nullptr;
};
Bundle &bundle() {
  static Bundle found;
  if (!found.host) {
    tovrel::host::Options options;
    options.logAborts = false;
    found.host = std::make_unique<Host>(options);
    found.host->start(TOVREL_BUNDLE);
    found.effect = &found.host->createInstance();
  }
  return found;
}

std::string caseName(Size size, double factor, int edges) {
  char text[64];
  std::snprintf(text, sizeof text, "%dx%d/zoom%.2f/%s", size.width, size.height,
                factor, edgeNames[edges]);
  return text;
}

// The contenders of a round, in their fixed column order: the Render
// action, the families called in process, then the yardsticks. The
// families are those this processor runs, up to the cap.
std::vector<Family> families;
enum Yardstick { stream, copy, opencv, yardsticks };
constexpr const char *yardstickNames[] = {"stream", "memcpy", "opencv"};
int contenders() {
  return 1 + int(families.size()) + yardsticks;
}
int familyColumn(std::size_t f) {
  return 1 + int(f);
}
int yardstickColumn(Yardstick y) {
  return 1 + int(families.size()) + y;
}
std::string contenderName(int c) {
  if (c == 0)
    return "render";
  if (c <= int(families.size()))
    return tov::kernels::nameOf(families[std::size_t(c - 1)]);
  return yardstickNames[c - 1 - int(families.size())];
}

// Copies bytes (a multiple of 16) with streaming stores and one fence at the
// end, as the plug-in stores its rows; ordinary stores where the target is
// not 16-byte aligned.
void streamingCopy(float *to, const float *from, std::size_t bytes) {
#if defined(__x86_64__)
  const std::size_t count = bytes / 16;
  if (reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
    for (std::size_t i = 0; i < count; ++i)
      _mm_stream_ps(to + 4 * i, _mm_loadu_ps(from + 4 * i));
    _mm_sfence();
  } else {
    std::memcpy(to, from, bytes);
  }
#else
  std::memcpy(to, from, bytes);
#endif
}

// Frames that fit the caches take a few microseconds: each timing then
// spans several frames, so that the clock's resolution and the timing's own
// cost stay small beside them.
int framesPerSample(Size size) {
  const double pixels = double(size.width) * size.height;
  return std::max(1, int(2.0e6 / pixels));
}

// Milliseconds per frame of every contender, one entry per round.
struct Samples {
  std::vector<std::vector<double>> ms;
};
std::map<std::string, Samples> &allSamples() {
  static std::map<std::string, Samples> samples;
  return samples;
}

double milliseconds(const std::function<void()> &work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void interleaved(benchmark::State &state, Size size, double factor, int edges) {
  Frames &f = frames(size);
  Bundle &b = bundle();
  Effect &effect = *b.effect;
  effect.param("startZoom").setNumber(factor);
  effect.param("endZoom").setNumber(factor);
  effect.param("centerX").setNumber(50.0);
  effect.param("centerY").setNumber(50.0);
  effect.param("edges").setInteger(edges);
  effect.clip("Source").setImage(f.image(f.source));
  effect.clip("Output").setImage(f.image(f.output));

  // The plug-in's mapping, sx = ((x + 0.5) - px) / s + px - 0.5, is affine
  // from output to source with OpenCV's pixel centres at integers.
  cv::setNumThreads(1);
  const cv::Mat source(f.height, f.width, CV_32FC4, f.source.data());
  cv::Mat output(f.height, f.width, CV_32FC4, f.output.data());
  const double px = 0.5 * f.width, py = 0.5 * f.height;
  const cv::Matx23d inverse(1.0 / factor, 0.0, (0.5 - px) / factor + px - 0.5,
                            0.0, 1.0 / factor, (0.5 - py) / factor + py - 0.5);
  const int border = edges == 1 ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;

  bool failed = false;
  std::vector<std::function<void()>> work;
  work.push_back([&] {
    failed |= effect.render(0.0) != kOfxStatOK;
    b.host->clearLog();
  });
  for (Family family : families)
    work.push_back([&f, factor, edges, px, py, family] {
      tov::resampler::resample(
          f.view(f.source), f.view(f.output), {0, 0, f.width, f.height}, factor,
          {px, py},
          edges == 1 ? tov::resampler::Edges::extend
                     : tov::resampler::Edges::transparent,
          [] { return false; }, family);
    });
  work.push_back(
      [&] { streamingCopy(f.output.data(), f.source.data(), f.bytes()); });
  work.push_back(
      [&] { std::memcpy(f.output.data(), f.source.data(), f.bytes()); });
  work.push_back([&] {
    cv::warpAffine(source, output, inverse, output.size(),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border,
                   cv::Scalar::all(0));
  });
  for (const auto &w : work)  // a round to warm up, not kept
    w();

  // A new order every round: a contender that always ran after another
  // would find the caches as that one left them.
  Samples &samples = allSamples()[caseName(size, factor, edges)];
  samples.ms.resize(work.size());
  std::mt19937 random(20241218);
  std::vector<int> order(work.size());
  std::iota(order.begin(), order.end(), 0);
  const int repeat = framesPerSample(size);
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), random);
    double total = 0.0;
    for (int c : order) {
      const double ms = milliseconds([&] {
        for (int n = 0; n < repeat; ++n)
          work[c]();
      });
      benchmark::ClobberMemory();
      samples.ms[std::size_t(c)].push_back(ms / repeat);
      total += ms;
    }
    state.SetIterationTime(total / 1000.0);
  }
  if (failed)
    state.SkipWithError("the render failed");
  state.SetItemsProcessed(state.iterations() * repeat * std::int64_t(f.width) *
                          f.height);
}

// The q-quantile (0 to 1) of values, interpolated between neighbours.
double quantile(std::vector<double> values, double q) {
  if (values.empty())
    return 0.0;
  std::sort(values.begin(), values.end());
  const double at = q * double(values.size() - 1);
  const std::size_t low = std::size_t(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - double(low));
}

// Round-by-round ratios of contender a to contender b.
std::vector<double> ratios(const Samples &s, int a, int b) {
  const std::vector<double> &x = s.ms[std::size_t(a)];
  const std::vector<double> &y = s.ms[std::size_t(b)];
  std::vector<double> r;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
    r.push_back(x[i] / y[i]);
  return r;
}

// The processor's name and family as CPUID gives them: the brand string,
// and the family and model with their extended fields added.
std::string processor() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  unsigned a = 0, b = 0, c = 0, d = 0;
  char brand[49] = {};
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000004u)
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
      const unsigned words[4] = {a, b, c, d};
      std::memcpy(brand + 16 * leaf, words, 16);
    }
  std::string name(brand);
  name.erase(0, name.find_first_not_of(' '));
  if (!__get_cpuid(1, &a, &b, &c, &d))
    return name;
  const unsigned base = (a >> 8) & 0xf;
  const unsigned family = base == 0xf ? base + ((a >> 20) & 0xff) : base;
  const unsigned model = base == 0xf || base == 6
                             ? (((a >> 16) & 0xf) << 4) | ((a >> 4) & 0xf)
                             : (a >> 4) & 0xf;
  char text[96];
  std::snprintf(text, sizeof text, " (family %u, model %u)", family, model);
  return name + text;
#else
  return "unknown (no CPUID here)";
#endif
}

// Prints one table row of ratios of each contender in `of` to `to`.
void ratioColumns(const Samples &s, const std::vector<int> &of, int to) {
  for (int c : of) {
    const std::vector<double> r = ratios(s, c, to);
    std::printf(" | %4.2f [%4.2f,%4.2f]", quantile(r, 0.5), quantile(r, 0.25),
                quantile(r, 0.75));
  }
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(file >> one >> five >> fifteen))
    return "unknown";
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--cap=", 6) == 0) {
      const std::string name = argv[i] + 6;
      const std::pair<const char *, Family> names[] = {
          {"portable", Family::portable},
          {"sse2", Family::sse2},
          {"avx2", Family::avx2},
          {"avx512", Family::avx512}};
      bool known = false;
      for (const auto &[text, family] : names)
        if (name == text) {
          cap = family;
          capped = known = true;
        }
      if (!known) {
        std::fprintf(stderr,
                     "render_bench: --cap takes portable, sse2, avx2 or "
                     "avx512, not '%s'\n",
                     name.c_str());
        return 1;
      }
    }
  }
  for (Family family : tov::kernels::builtFamilies)
    if (int(family) <= int(cap) && tov::kernels::supported(family))
      families.push_back(family);

  std::printf("Processor: %s\nKernel families run in process: ",
              processor().c_str());
  for (std::size_t f = 0; f < families.size(); ++f)
    std::printf("%s%s", f ? ", " : "", tov::kernels::nameOf(families[f]));
  std::printf(
      "; the widest: %s; cap: %s\nThe Render action: %s, the "
      "module's own choice\n\n",
      tov::kernels::nameOf(tov::kernels::widest(cap)),
      capped ? tov::kernels::nameOf(cap) : "none",
      tov::kernels::nameOf(tov::kernels::widest()));

  const std::string loadBefore = loadAverage();
  for (Size size : sizes)
    for (double factor : factors)
      for (int edges = 0; edges < 2; ++edges)
        benchmark::RegisterBenchmark(caseName(size, factor, edges).c_str(),
                                     interleaved, size, factor, edges)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(rounds);
  benchmark::RunSpecifiedBenchmarks();
  const std::string loadAfter = loadAverage();

  std::printf(
      "\nms per frame: median over rounds. Ratios: median of the round-by-"
      "round ratios [first quartile, third quartile].\nLoad average "
      "(1, 5, 15 min) before: %s, after: %s\n",
      loadBefore.c_str(), loadAfter.c_str());
  std::vector<int> renderers{0};
  for (std::size_t f = 0; f < families.size(); ++f)
    renderers.push_back(familyColumn(f));
  const int widestColumn = familyColumn(families.size() - 1);

  // The times, then each renderer against the streaming copy, then the
  // widest family against memcpy and OpenCV.
  for (int table = 0; table < 3; ++table) {
    std::printf("\n%-31s", table == 0   ? "ms per frame"
                           : table == 1 ? "ratio to the streaming copy"
                                        : "widest family to");
    if (table == 0)
      for (int c = 0; c < contenders(); ++c)
        std::printf(" %8s", contenderName(c).c_str());
    else if (table == 1)
      for (int c : renderers)
        std::printf(" | %-16s", contenderName(c).c_str());
    else
      std::printf(" | %-16s | %-16s", "memcpy", "opencv");
    std::printf("\n");
    for (Size size : sizes)  // in the order registered, small frames first
      for (double factor : factors)
        for (int edges = 0; edges < 2; ++edges) {
          const std::string name = caseName(size, factor, edges);
          const auto found = allSamples().find(name);
          if (found == allSamples().end() || found->second.ms.empty() ||
              found->second.ms[0].empty())
            continue;
          const Samples &s = found->second;
          std::printf("%-31s", name.c_str());
          if (table == 0)
            for (int c = 0; c < contenders(); ++c)
              std::printf(" %8.*f", size.width < 1000 ? 3 : 2,
                          quantile(s.ms[std::size_t(c)], 0.5));
          else if (table == 1)
            ratioColumns(s, renderers, yardstickColumn(stream));
          else
            for (Yardstick y : {copy, opencv})
              ratioColumns(s, {widestColumn}, yardstickColumn(y));
          std::printf("\n");
        }
  }
  benchmark::Shutdown();
  return 0;
}
