// stress_test.cpp - many instances at once, as a busy host drives them.
//
// Eight instances each render a clip of frames on a thread of their own
// while another thread presses "Show timing details" on all of them and two
// more create, render and destroy further instances. Every frame must equal,
// byte for byte, the same frame rendered alone before the threads start.
// Built with ThreadSanitizer this is the race check; under valgrind the
// lifecycle test below is the leak check.
//
// One instance is only ever rendered by one thread at a time: the effect
// declares instance-safe rendering, and hosts keep to that.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ofx_host.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Host;
using tovrel::host::Options;
using tovrel::host::PixelBuffer;

constexpr OfxRectI frameBounds{0, 0, 64, 48};
constexpr int frames = 40;
constexpr int renderers = 8;
constexpr int creators = 2;
constexpr int createdEach = 12;

Options clipOptions() {
  Options options;
  options.frameRange = std::make_pair(0.0, double(frames - 1));
  options.logAborts = false;  // thousands of rows; nothing here reads them
  return options;
}

// The settings of instance n: each instance zooms its own way.
struct Look {
  double start, end, centerX, centerY;
  int edges, easing, progression;
};

Look lookOf(int n) {
  return Look{
      1.0 + 0.25 * n, 0.35 + 0.4 * (n % 5), 12.5 * n, 100.0 - 9.0 * n, n % 2,
      n % 5,          (n / 2) % 2};
}

void apply(Effect &effect, const Look &look) {
  effect.param("startZoom").setNumber(look.start);
  effect.param("endZoom").setNumber(look.end);
  effect.param("centerX").setNumber(look.centerX);
  effect.param("centerY").setNumber(look.centerY);
  effect.param("edges").setInteger(look.edges);
  effect.param("easing").setInteger(look.easing);
  effect.param("interpolation").setInteger(look.progression);
}

// A source whose values name their pixel and the instance.
std::unique_ptr<PixelBuffer> sourceOf(int n) {
  auto buffer = std::make_unique<PixelBuffer>(frameBounds, n % 3 == 0, n % 4);
  for (int y = frameBounds.y1; y < frameBounds.y2; ++y)
    for (int x = frameBounds.x1; x < frameBounds.x2; ++x) {
      float *p = buffer->pixel(x, y);
      p[0] = float(x) + 0.125f * float(n);
      p[1] = float(y);
      p[2] = float(n);
      p[3] = float((x + y + n) % 4) / 3.0f;
    }
  return buffer;
}

// An output frame filled with a value no render writes, so that pixels
// left alone compare as well.
std::unique_ptr<PixelBuffer> blankFrame(int n) {
  auto buffer = std::make_unique<PixelBuffer>(frameBounds, n % 2 == 1);
  buffer->fill(-7.0f, -7.0f, -7.0f, -7.0f);
  return buffer;
}

// Two frames of the same bounds, pixel for pixel, bit for bit.
bool sameBytes(const PixelBuffer &a, const PixelBuffer &b) {
  const OfxRectI r = a.bounds();
  for (int y = r.y1; y < r.y2; ++y)
    if (std::memcmp(a.pixel(r.x1, y), b.pixel(r.x1, y),
                    sizeof(float) * 4 * std::size_t(a.width())))
      return false;
  return true;
}

// The first failure seen on any thread, and how many there were.
class Failures {
 public:
  void add(const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_++ == 0)
      first_ = what;
  }
  void expectNone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(count_, 0) << "first: " << first_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

// One instance with its source and one output frame per time; the Output
// clip gets an image per time, so that no clip changes while threads run.
struct Rendered {
  Effect *effect = nullptr;
  std::unique_ptr<PixelBuffer> source;
  std::vector<std::unique_ptr<PixelBuffer>> outputs;

  Rendered(Host &host, int n) : effect(&host.createInstance()) {
    apply(*effect, lookOf(n));
    source = sourceOf(n);
    effect->clip("Source").setImage(source->image());
    for (int f = 0; f < frames; ++f) {
      outputs.push_back(blankFrame(n + f));
      effect->clip("Output").setImage(double(f), outputs.back()->image());
    }
  }

  // Renders every frame and checks it against the reference; also asks
  // whether each frame is an identity, which must not change the answer.
  void renderAll(const Rendered &reference, const std::vector<OfxStatus> &ids,
                 Failures &failures) {
    for (int f = 0; f < frames; ++f) {
      const std::string where = "frame " + std::to_string(f);
      if (effect->isIdentity(double(f)).status != ids[std::size_t(f)])
        failures.add(where + ": another identity reply");
      if (effect->render(double(f)) != kOfxStatOK)
        failures.add(where + ": render refused");
      else if (!sameBytes(*outputs[std::size_t(f)],
                          *reference.outputs[std::size_t(f)]))
        failures.add(where + ": differs from the frame rendered alone");
    }
  }
};

TEST(Stress, ConcurrentRendersEqualRendersAlone) {
  Host host(clipOptions());
  host.start(TOVREL_BUNDLE);

  // References first, one thread, one instance at a time.
  std::vector<std::unique_ptr<Rendered>> references, workers;
  std::vector<std::vector<OfxStatus>> identities(renderers);
  for (int n = 0; n < renderers; ++n) {
    SCOPED_TRACE("reference instance " + std::to_string(n));
    references.push_back(std::make_unique<Rendered>(host, n));
    for (int f = 0; f < frames; ++f) {
      identities[std::size_t(n)].push_back(
          references.back()->effect->isIdentity(double(f)).status);
      ASSERT_EQ(references.back()->effect->render(double(f)), kOfxStatOK);
    }
    workers.push_back(std::make_unique<Rendered>(host, n));
  }

  Failures failures;
  std::atomic<int> running{renderers};
  std::vector<std::thread> threads;
  for (int n = 0; n < renderers; ++n)
    threads.emplace_back([&, n] {
      workers[std::size_t(n)]->renderAll(*references[std::size_t(n)],
                                         identities[std::size_t(n)], failures);
      --running;
    });

  // Presses the diagnostics button on every instance until the renders end;
  // each press reads the times the render threads are writing.
  threads.emplace_back([&] {
    const std::string used = " | used 0.." + std::to_string(frames - 1);
    do {
      for (auto &worker : workers) {
        if (worker->effect->instanceChanged("diagnostics", 3.0) != kOfxStatOK)
          failures.add("diagnostics refused");
        else if (worker->effect->param("status").text().find(used) ==
                 std::string::npos)
          failures.add("read-out without the range in use: " +
                       worker->effect->param("status").text());
      }
    } while (running.load() > 0);
  });

  // Further instances come and go meanwhile, each rendering one frame with
  // the look of instance 0.
  for (int c = 0; c < creators; ++c)
    threads.emplace_back([&, c] {
      for (int k = 0; k < createdEach; ++k) {
        const int f = (c * createdEach + k) % frames;
        const std::string where =
            "created instance, frame " + std::to_string(f);
        Effect &effect = host.createInstance();
        apply(effect, lookOf(0));
        effect.clip("Source").setImage(references[0]->source->image());
        const std::unique_ptr<PixelBuffer> out = blankFrame(f);
        effect.clip("Output").setImage(out->image());
        if (effect.render(double(f)) != kOfxStatOK)
          failures.add(where + ": render refused");
        else if (!sameBytes(*out, *references[0]->outputs[std::size_t(f)]))
          failures.add(where + ": differs from the frame rendered alone");
        if (effect.destroy() != kOfxStatOK)
          failures.add(where + ": DestroyInstance refused");
      }
    });

  for (std::thread &thread : threads)
    thread.join();
  failures.expectNone();
  EXPECT_EQ(host.liveImages(), 0u) << "every fetched image is released";
}

// Instances created, used and destroyed one after another, and hosts that
// load and unload the module: the frame stays the same throughout, and under
// valgrind or LeakSanitizer nothing may be left behind.
TEST(Stress, LifecycleLeavesNothingBehind) {
  const OfxRectI small{-3, 2, 13, 14};
  PixelBuffer source(small);
  for (int y = small.y1; y < small.y2; ++y)
    for (int x = small.x1; x < small.x2; ++x) {
      float *p = source.pixel(x, y);
      p[0] = float(x), p[1] = float(y), p[2] = 0.5f, p[3] = 1.0f;
    }
  std::unique_ptr<PixelBuffer> first;
  for (int round = 0; round < 3; ++round) {
    Host host(clipOptions());
    host.start(TOVREL_BUNDLE);
    for (int n = 0; n < 60; ++n) {
      SCOPED_TRACE("round " + std::to_string(round) + ", instance " +
                   std::to_string(n));
      Effect &effect = host.createInstance();
      apply(effect, lookOf(3));
      effect.clip("Source").setImage(source.image());
      auto out = std::make_unique<PixelBuffer>(small, n % 2 == 0);
      effect.clip("Output").setImage(out->image());
      ASSERT_EQ(effect.render(7.0), kOfxStatOK);
      effect.isIdentity(7.0);
      ASSERT_EQ(effect.instanceChanged("diagnostics", 7.0), kOfxStatOK);
      ASSERT_EQ(effect.instanceChanged("swap", 7.0), kOfxStatOK);
      if (!first) {
        first = std::move(out);
      } else {
        EXPECT_TRUE(sameBytes(*first, *out)) << "differs from the first";
      }
      // A host may leave some instances for its own shutdown to destroy.
      if (n % 5 != 0) {
        ASSERT_EQ(effect.destroy(), kOfxStatOK);
      }
    }
    EXPECT_EQ(host.liveImages(), 0u);
  }
}

}  // namespace
