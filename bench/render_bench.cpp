// render_bench.cpp - the time to render one frame through the plug-in's
// Render action, beside two copies of the frame and OpenCV's single-threaded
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
// edges. The plug-in runs from both bundles: the one hosts load (AVX2 where
// the processor has it) and the baseline bundle without the AVX2 path.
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
#endif

#include "ofx_host.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::Image;

struct Size {
  int width, height;
};
constexpr Size sizes[] = {{256, 256}, {1920, 1080}, {3840, 2160}, {7680, 4320}};
constexpr double factors[] = {1.37, 0.73};
constexpr const char *edgeNames[] = {"transparent", "extend"};
int rounds = 21;  // --rounds=N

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

// One host and instance per bundle for the whole run; aborts are not
// logged, and the log is cleared after every frame, so that it stays small.
struct Bundle {
  std::unique_ptr<Host> host;
  Effect *effect = nullptr;
};
Bundle &bundleFor(const std::string &path) {
  static std::map<std::string, Bundle> all;
  Bundle &found = all[path];
  if (!found.host) {
    tovrel::host::Options options;
    options.logAborts = false;
    found.host = std::make_unique<Host>(options);
    found.host->start(path);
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

// The contenders of a round, in their fixed column order.
enum { wide, baseline, stream, copy, opencv, contenders };
constexpr const char *contenderNames[] = {"wide", "base", "stream", "memcpy",
                                          "opencv"};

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
  std::vector<double> ms[contenders];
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
  Bundle *bundles[2] = {&bundleFor(TOVREL_BUNDLE),
                        &bundleFor(TOVREL_BASELINE_BUNDLE)};
  for (Bundle *b : bundles) {
    Effect &effect = *b->effect;
    effect.param("startZoom").setNumber(factor);
    effect.param("endZoom").setNumber(factor);
    effect.param("centerX").setNumber(50.0);
    effect.param("centerY").setNumber(50.0);
    effect.param("edges").setInteger(edges);
    effect.clip("Source").setImage(f.image(f.source));
    effect.clip("Output").setImage(f.image(f.output));
  }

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
  const std::function<void()> work[contenders] = {
      [&] {
        failed |= bundles[0]->effect->render(0.0) != kOfxStatOK;
        bundles[0]->host->clearLog();
      },
      [&] {
        failed |= bundles[1]->effect->render(0.0) != kOfxStatOK;
        bundles[1]->host->clearLog();
      },
      [&] { streamingCopy(f.output.data(), f.source.data(), f.bytes()); },
      [&] { std::memcpy(f.output.data(), f.source.data(), f.bytes()); },
      [&] {
        cv::warpAffine(source, output, inverse, output.size(),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border,
                       cv::Scalar::all(0));
      },
  };
  for (const auto &w : work)  // a round to warm up, not kept
    w();

  // A new order every round: a contender that always ran after another
  // would find the caches as that one left them.
  Samples &samples = allSamples()[caseName(size, factor, edges)];
  std::mt19937 random(20241218);
  int order[contenders];
  std::iota(order, order + contenders, 0);
  const int repeat = framesPerSample(size);
  for (auto _ : state) {
    std::shuffle(order, order + contenders, random);
    double total = 0.0;
    for (int c : order) {
      const double ms = milliseconds([&] {
        for (int n = 0; n < repeat; ++n)
          work[c]();
      });
      benchmark::ClobberMemory();
      samples.ms[c].push_back(ms / repeat);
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
  std::vector<double> r;
  for (std::size_t i = 0; i < s.ms[a].size() && i < s.ms[b].size(); ++i)
    r.push_back(s.ms[a][i] / s.ms[b][i]);
  return r;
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
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(argv[i] + 9));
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
  constexpr int pairs[][2] = {{wide, stream}, {baseline, stream},
                              {wide, copy},   {baseline, copy},
                              {wide, opencv}, {baseline, opencv}};
  std::printf("%-31s", "case");
  for (int c = 0; c < contenders; ++c)
    std::printf(" %6s", contenderNames[c]);
  for (std::size_t p = 0; p < std::size(pairs); ++p) {
    const std::string ratio = std::string(contenderNames[pairs[p][0]]) + "/" +
                              contenderNames[pairs[p][1]];
    std::printf("%s %-16s", p % 2 == 0 ? " |" : "", ratio.c_str());
  }
  std::printf("\n");
  for (Size size : sizes)  // in the order registered, small frames first
    for (double factor : factors)
      for (int edges = 0; edges < 2; ++edges) {
        const std::string name = caseName(size, factor, edges);
        const auto found = allSamples().find(name);
        if (found == allSamples().end() || found->second.ms[0].empty())
          continue;
        const Samples &s = found->second;
        std::printf("%-31s", name.c_str());
        for (int c = 0; c < contenders; ++c)
          std::printf(" %6.*f", size.width < 1000 ? 3 : 2,
                      quantile(s.ms[c], 0.5));
        for (std::size_t p = 0; p < std::size(pairs); ++p) {
          const std::vector<double> r = ratios(s, pairs[p][0], pairs[p][1]);
          std::printf("%s %4.2f [%4.2f,%4.2f]", p % 2 == 0 ? " |" : "",
                      quantile(r, 0.5), quantile(r, 0.25), quantile(r, 0.75));
        }
        std::printf("\n");
      }
  benchmark::Shutdown();
  return 0;
}
