// render_bench.cpp - the time to render one frame through the plug-in's
// Render action, beside a plain copy of the frame (the memory floor) and
// OpenCV's single-threaded warpAffine with the same bilinear mapping.
//
// Cases: 1920x1080 and 3840x2160 float RGBA, zoom 1.37 and 0.73 about the
// centre, transparent and extended edges. The plug-in runs from both
// bundles: the one hosts load (AVX2 where the processor has it) and the
// baseline bundle without the AVX2 path. Every benchmark is repeated and
// the medians are compared in a table printed at the end.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ofx_host.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::Image;

struct Size {
  int width, height;
};
constexpr Size sizes[] = {{1920, 1080}, {3840, 2160}};
constexpr double factors[] = {1.37, 0.73};
constexpr const char *edgeNames[] = {"transparent", "extend"};
constexpr int repetitions = 7;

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

// One host and instance per bundle for the whole run.
Effect &effectFor(const std::string &bundle) {
  static std::map<std::string, std::pair<std::unique_ptr<Host>, Effect *>> all;
  auto &found = all[bundle];
  if (!found.first) {
    found.first = std::make_unique<Host>();
    found.first->start(bundle);
    found.second = &found.first->createInstance();
  }
  return *found.second;
}

std::string caseName(Size size, double factor, int edges) {
  char text[64];
  std::snprintf(text, sizeof text, "%dx%d/zoom%.2f/%s", size.width, size.height,
                factor, edgeNames[edges]);
  return text;
}

void setPixels(benchmark::State &state, const Frames &f) {
  state.SetItemsProcessed(state.iterations() * std::int64_t(f.width) *
                          f.height);
}

void plugin(benchmark::State &state, const char *bundle, Size size,
            double factor, int edges) {
  Frames &f = frames(size);
  Effect &effect = effectFor(bundle);
  effect.param("startZoom").setNumber(factor);
  effect.param("endZoom").setNumber(factor);
  effect.param("centerX").setNumber(50.0);
  effect.param("centerY").setNumber(50.0);
  effect.param("edges").setInteger(edges);
  effect.clip("Source").setImage(f.image(f.source));
  effect.clip("Output").setImage(f.image(f.output));
  for (auto _ : state) {
    if (effect.render(0.0) != kOfxStatOK) {
      state.SkipWithError("the render failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}

void copy(benchmark::State &state, Size size) {
  Frames &f = frames(size);
  for (auto _ : state) {
    std::memcpy(f.output.data(), f.source.data(), f.bytes());
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}

// The plug-in's mapping, sx = ((x + 0.5) - px) / s + px - 0.5, is affine
// from output to source with OpenCV's pixel centres at integers.
void opencv(benchmark::State &state, Size size, double factor, int edges) {
  Frames &f = frames(size);
  cv::setNumThreads(1);
  const cv::Mat source(f.height, f.width, CV_32FC4, f.source.data());
  cv::Mat output(f.height, f.width, CV_32FC4, f.output.data());
  const double px = 0.5 * f.width, py = 0.5 * f.height;
  const cv::Matx23d inverse(1.0 / factor, 0.0, (0.5 - px) / factor + px - 0.5,
                            0.0, 1.0 / factor, (0.5 - py) / factor + py - 0.5);
  const int border = edges == 1 ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
  for (auto _ : state) {
    cv::warpAffine(source, output, inverse, output.size(),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border,
                   cv::Scalar::all(0));
    benchmark::ClobberMemory();
  }
  setPixels(state, f);
}

// Keeps the median of every benchmark while the console shows them all.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] =
            run.GetAdjustedRealTime();  // in the benchmark's unit, ms
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

template <class... Args>
void add(const std::string &name, Args &&...args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.2)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (Size size : sizes) {
    const std::string frame =
        std::to_string(size.width) + "x" + std::to_string(size.height);
    add("memcpy/" + frame, copy, size);
    for (double factor : factors)
      for (int edges = 0; edges < 2; ++edges) {
        const std::string name = caseName(size, factor, edges);
        add("plugin-wide/" + name, plugin, TOVREL_BUNDLE, size, factor, edges);
        add("plugin-baseline/" + name, plugin, TOVREL_BASELINE_BUNDLE, size,
            factor, edges);
        add("opencv/" + name, opencv, size, factor, edges);
      }
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto &m = reporter.medians;
  auto median = [&](const std::string &name) {
    auto found = m.find(name);
    return found == m.end() ? 0.0 : found->second;
  };
  std::printf(
      "\nMedian of %d repetitions, ms per frame; ratios of the plug-in to "
      "memcpy and to OpenCV (single thread)\n",
      repetitions);
  std::printf("%-34s %7s %7s %7s %7s | %6s %6s | %6s %6s\n", "case", "wide",
              "base", "memcpy", "opencv", "w/cpy", "b/cpy", "w/cv", "b/cv");
  for (Size size : sizes)
    for (double factor : factors)
      for (int edges = 0; edges < 2; ++edges) {
        const std::string name = caseName(size, factor, edges);
        const double wide = median("plugin-wide/" + name);
        const double base = median("plugin-baseline/" + name);
        const double floor = median("memcpy/" + std::to_string(size.width) +
                                    "x" + std::to_string(size.height));
        const double cv = median("opencv/" + name);
        if (wide <= 0 || base <= 0 || floor <= 0 || cv <= 0)
          continue;  // filtered out on the command line
        std::printf(
            "%-34s %7.2f %7.2f %7.2f %7.2f | %6.2f %6.2f | %6.2f %6.2f\n",
            name.c_str(), wide, base, floor, cv, wide / floor, base / floor,
            wide / cv, base / cv);
      }
  benchmark::Shutdown();
  return 0;
}
