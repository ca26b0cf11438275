// hostile_host_fuzzer.cpp - a libFuzzer target that turns its input into a
// hostile OpenFX host for the plug-in.
//
// One input is one session: a host (name, withheld optional suites, frame
// range) loads the plug-in, then the input's bytes pick actions one after
// another - instances created and destroyed, settings set to any double or
// integer (NaN, infinities, out of range), images with any bounds up to the
// 32-bit limits, strides of either sign, odd depth, component and alpha
// strings, renders, identity queries, button presses and other edits with
// any reason, clip preferences, unknown actions, frame ranges, timeline
// bounds, failing suite calls and aborts.
//
// Images are allocated to exactly the bytes their bounds and stride
// describe (rows of at most 64 real pixels, 1,024 pixels and 96 KiB in all,
// anywhere in the 32-bit plane), so AddressSanitizer sees any access
// outside them. Beyond the sanitizers, a
// session traps when the plug-in replies a status it never uses, keeps an
// image it fetched, or writes a byte of the output outside the window.
//
// Reading the input: bytes are taken front to back, and past the end every
// byte reads as 0, which always picks the ordinary, valid choice; a short
// input therefore still makes a whole, valid session.
//
// Speed: a started host is kept per bundle and host configuration, with a
// pool of live instances, so that most inputs go straight to their actions;
// each session still binds its host and sends Load first. The first byte
// asks, now and then, for a host of its own, built, loaded and described
// from scratch, so that those paths stay covered; an instance that lacks a
// setting or a clip is always made anew. Hosts an input left in an unusual
// state (an action on the descriptor, an image the host kept) are dropped.
//
// What a host never does is left out: actions after a failed Load, actions
// on an instance after its DestroyInstance, exceptions thrown through the C
// suites, suites with null members (other than getTimeBounds, which the
// plug-in tests for), and a render of one instance on two threads.
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ofx_host.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Failure;
using tovrel::host::Host;
using tovrel::host::Image;
using tovrel::host::Options;

// The harness's own loops over every byte of an image check the plug-in;
// they are no code under test, and tracing their comparisons would cost more
// than the plug-in's whole render.
#define TOVREL_UNTRACED __attribute__((no_sanitize("coverage"), noinline))

[[noreturn]] void finding(const std::string &what) {
  std::fprintf(stderr, "hostile_host_fuzzer: %s\n", what.c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size)
      : at_(data), end_(data + size) {}
  bool done() const { return at_ >= end_; }
  std::uint8_t byte() { return at_ < end_ ? *at_++ : 0; }
  // n bytes as byte() would give them one by one.
  void bytes(unsigned char *to, std::size_t n) {
    const std::size_t left = std::min(n, std::size_t(end_ - at_));
    if (left)
      std::memcpy(to, at_, left);
    std::memset(to + left, 0, n - left);
    at_ += left;
  }
  template <class T>
  T raw() {
    unsigned char bytes[sizeof(T)];
    for (unsigned char &b : bytes)
      b = byte();
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  std::string text(std::size_t longest) {
    std::string s(byte() % (longest + 1), '\0');
    for (char &c : s)
      c = char(byte());
    return s;
  }
  // One of the texts, or (for the selector past them) bytes of the input.
  std::string pick(std::initializer_list<const char *> texts) {
    std::string s;
    pick(s, texts);
    return s;
  }
  // The same into a string kept, so that its room is used again.
  void pick(std::string &into, std::initializer_list<const char *> texts) {
    const std::size_t n = byte() % (texts.size() + 1);
    if (n < texts.size()) {
      into.assign(texts.begin()[n]);
      return;
    }
    into.resize(byte() % 25);
    for (char &c : into)
      c = char(byte());
  }

  // A double: `usual` for 0, otherwise the values that break arithmetic or
  // a value across [low, high].
  double number(double usual, double low, double high) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    switch (const std::uint8_t s = byte(); s) {
      case 0:
        return usual;
      case 1:
        return std::numeric_limits<double>::quiet_NaN();
      case 2:
        return inf;
      case 3:
        return -inf;
      case 4:
        return -0.0;
      case 5:
        return std::numeric_limits<double>::max();
      case 6:
        return -std::numeric_limits<double>::max();
      case 7:
        return std::numeric_limits<double>::denorm_min();
      case 8:
        return 1e9;
      case 9:
        return std::nextafter(1e9, 0.0);
      case 10:
        return raw<double>();
      case 11:
        return std::nextafter(low, -inf);
      case 12:
        return std::nextafter(high, inf);
      case 13:
        return low;
      case 14:
        return high;
      default:
        return low + (high - low) * double(byte()) / 255.0;
    }
  }

  int integer(int usual) {
    switch (const std::uint8_t s = byte(); s % 8) {
      case 0:
        return usual;
      case 1:
        return std::numeric_limits<int>::min();
      case 2:
        return std::numeric_limits<int>::max();
      case 3:
        return raw<int>();
      default:
        return int(s / 8) - 8;  // -8 .. 23
    }
  }

  // A pixel coordinate, near the origin or near the ends of the range.
  int coordinate(int usual) {
    constexpr int top = std::numeric_limits<int>::max();
    constexpr int bottom = std::numeric_limits<int>::min();
    switch (byte() % 8) {
      case 0:
        return usual;
      case 1:
        return bottom + byte();
      case 2:
        return top - byte();
      case 3:
        return raw<int>();
      case 4:
        return 2'000'000'000 + byte();
      case 5:
        return -2'100'000'000 + byte();
      default:
        return int(std::int8_t(byte()));
    }
  }

 private:
  const std::uint8_t *at_;
  const std::uint8_t *end_;
};

// Pixel memory of exactly the bytes an image's bounds and stride describe,
// with nothing addressable around it.
class Pixels {
 public:
  static constexpr int kMostPixels = 1024;
  static constexpr std::int64_t kMostBytes = 96 * 1024;

  Image image;

  explicit Pixels(Input &in) {
    const int width = sizeOf(in);
    int height = sizeOf(in);
    // Rows of up to 64 pixels, but no more than kMostPixels in all: a
    // taller image than that renders the same code again.
    if (width > 0 && height > kMostPixels / width)
      height = kMostPixels / width;
    const int x1 = fit(in.coordinate(0), width);
    const int y1 = fit(in.coordinate(0), height);
    image.bounds = {x1, y1, x1 + width, y1 + height};
    const int tight = 16 * std::max(width, 0);
    switch (in.byte() % 8) {
      case 0:
        image.rowBytes = tight;
        break;
      case 1:
        image.rowBytes = -tight;
        break;
      case 2:
        image.rowBytes = tight + 4 * in.byte();
        break;
      case 3:
        image.rowBytes = -(tight + 4 * in.byte());
        break;
      case 4:
        image.rowBytes = 0;
        break;  // every row the same memory
      case 5:
        image.rowBytes = 4 * (in.byte() % 32);
        break;  // rows overlap
      case 6:
        image.rowBytes = in.raw<std::int16_t>();
        break;
      default:
        image.rowBytes = -4 * (in.byte() % 32);
        break;
    }
    in.pick(image.pixelDepth,
            {kOfxBitDepthFloat, kOfxBitDepthByte, kOfxBitDepthShort,
             kOfxBitDepthHalf, "", "OfxBitDepthFloat "});
    in.pick(image.components, {kOfxImageComponentRGBA, kOfxImageComponentRGB,
                               kOfxImageComponentAlpha, ""});
    in.pick(image.premultiplication,
            {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied, kOfxImageOpaque,
             ""});
    const std::uint8_t omit = in.byte();
    const char *const names[] = {kOfxImagePropData,
                                 kOfxImagePropBounds,
                                 kOfxImagePropRowBytes,
                                 kOfxImageEffectPropPixelDepth,
                                 kOfxImageEffectPropComponents,
                                 kOfxImageEffectPropPreMultiplication};
    for (int i = 0; i < 6; ++i)
      if (omit & (1 << i))
        image.omit.insert(names[i]);

    // A stride far beyond the row keeps its value; the rows are fewer, so
    // that the memory stays within kMostBytes.
    const std::int64_t stride = std::abs(std::int64_t(image.rowBytes));
    if (width > 0 && height > 1 && stride * (height - 1) + tight > kMostBytes) {
      height = int(1 + (kMostBytes - tight) / stride);
      image.bounds.y2 = y1 + height;
    }
    // Rows at data + r * rowBytes for r in [0, height), 16 * width bytes
    // each: the lowest and the highest row bound the memory.
    if (width > 0 && height > 0) {
      const std::int64_t last = std::int64_t(height - 1) * image.rowBytes;
      const std::int64_t low = std::min<std::int64_t>(0, last);
      bytes_ = std::size_t(std::max<std::int64_t>(0, last) - low + tight);
      // An address 8 bytes off 16-byte alignment now and then, with the 8
      // bytes before it unaddressable.
      misaligned_ = in.byte() % 4 == 1 ? 8 : 0;
      storage_ =
          static_cast<unsigned char *>(std::malloc(misaligned_ + bytes_));
      if (!storage_)
        finding("out of memory for an image");
      if (misaligned_)
        ASAN_POISON_MEMORY_REGION(storage_, misaligned_);
      fill(in);
      if (in.byte() % 16 != 1)
        image.data = storage_ + misaligned_ - low;
    } else {
      // No pixels at all: one byte, so that any read of a pixel overflows.
      bytes_ = 1;
      storage_ = static_cast<unsigned char *>(std::malloc(1));
      if (!storage_)
        finding("out of memory for one byte");
      *storage_ = 0;
      image.data = storage_;
    }
    overlapping_ = std::abs(std::int64_t(image.rowBytes)) < tight;
  }
  ~Pixels() {
    if (misaligned_)
      ASAN_UNPOISON_MEMORY_REGION(storage_, misaligned_);
    std::free(storage_);
  }
  Pixels(const Pixels &) = delete;
  Pixels &operator=(const Pixels &) = delete;

  // The bytes as they are now, into a buffer kept from render to render.
  void snapshot(std::vector<unsigned char> &into) const {
    into.assign(base(), base() + bytes_);
  }

  // Traps when a byte changed that no pixel of the window owns.
  TOVREL_UNTRACED void checkOutside(const std::vector<unsigned char> &before,
                                    const OfxRectI &window) const {
    if (!image.data || overlapping_ || before.size() != bytes_)
      return;
    // The window's pixels of each row are one run of bytes; rows do not
    // overlap here, so the runs are apart, and every byte between them
    // must be as it was.
    const OfxRectI &b = image.bounds;
    const auto *data = static_cast<const unsigned char *>(image.data);
    const std::int64_t x1 = std::max(b.x1, window.x1);
    const std::int64_t x2 = std::min(b.x2, window.x2);
    std::vector<std::size_t> runs;  // where each row's run begins
    for (std::int64_t y = std::max(b.y1, window.y1);
         x1 < x2 && y < std::min(b.y2, window.y2); ++y)
      runs.push_back(std::size_t(data - base() + (y - b.y1) * image.rowBytes +
                                 (x1 - b.x1) * 16));
    std::sort(runs.begin(), runs.end());
    const std::size_t run = x1 < x2 ? std::size_t(x2 - x1) * 16 : 0;
    std::size_t from = 0;
    const auto unchanged = [&](std::size_t to) {
      if (to > from &&
          std::memcmp(base() + from, before.data() + from, to - from) != 0)
        for (std::size_t i = from; i < to; ++i)
          if (base()[i] != before[i])
            finding("render wrote byte " + std::to_string(i) +
                    " outside its window");
    };
    for (const std::size_t at : runs) {
      unchanged(at);
      from = at + run;
    }
    unchanged(bytes_);
  }

 private:
  // The origin moved just enough that origin + size stays an int.
  static int fit(int origin, int size) {
    constexpr int top = std::numeric_limits<int>::max();
    constexpr int bottom = std::numeric_limits<int>::min();
    if (size > 0 && origin > top - size)
      return top - size;
    if (size < 0 && origin < bottom - size)
      return bottom - size;
    return origin;
  }
  static int sizeOf(Input &in) {
    const std::uint8_t s = in.byte();
    if (s == 0)
      return 8;
    if (s >= 0xf0)
      return -int(s & 0x0f);  // empty or reversed bounds
    return 1 + s % 64;
  }
  const unsigned char *base() const { return storage_ + misaligned_; }

  TOVREL_UNTRACED void fill(Input &in) {
    unsigned char *p = storage_ + misaligned_;
    const std::uint8_t how = in.byte() % 4;
    float special = 0.0f;
    if (how == 1)
      special = std::numeric_limits<float>::quiet_NaN();
    else if (how == 2)
      special = in.raw<float>();
    if (how == 0) {
      // The value at byte i is (i % 97) / 8 - 2: one period of 97 floats,
      // copied over the whole image.
      static const auto period = [] {
        std::array<float, 97> values{};
        for (std::size_t k = 0; k < values.size(); ++k)
          values[k] = float(4 * k % 97) / 8.0f - 2.0f;
        return values;
      }();
      for (std::size_t i = 0; i + 4 <= bytes_; i += sizeof period)
        std::memcpy(p + i, period.data(),
                    std::min(sizeof period, bytes_ / 4 * 4 - i));
    } else if (how != 3) {
      std::fill_n(reinterpret_cast<float *>(p), bytes_ / 4, special);
    } else {
      in.bytes(p, bytes_);
    }
  }

  unsigned char *storage_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t misaligned_ = 0;
  bool overlapping_ = false;
};

// A setting whose value an input may set, as the plug-in declares it: a
// number's default is the usual value and its range the one tried across.
struct Knob {
  std::string name;
  double value = 0, low = 0, high = 0;
};

// Every setting that holds a value (numbers, choices and texts other than
// fixed labels), in the order the filter context's descriptor that the host
// holds lists them.
std::vector<Knob> knobsOf(Effect &descriptor) {
  std::vector<Knob> knobs;
  for (tovrel::host::Param *param : descriptor.params().params()) {
    const std::string &type = param->type();
    tovrel::host::PropertySet &p = param->properties();
    if (type == kOfxParamTypeString && p.has(kOfxParamPropStringMode) &&
        p.getString(kOfxParamPropStringMode) == kOfxParamStringIsLabel)
      continue;
    if (type != kOfxParamTypeDouble && type != kOfxParamTypeChoice &&
        type != kOfxParamTypeString)
      continue;
    Knob knob{param->name()};
    if (type == kOfxParamTypeDouble) {
      knob.value = p.getDouble(kOfxParamPropDefault);
      knob.low = p.getDouble(kOfxParamPropMin);
      knob.high = p.getDouble(kOfxParamPropMax);
    }
    knobs.push_back(knob);
  }
  if (knobs.empty())
    finding("the plug-in declares no setting that holds a value");
  return knobs;
}

// TOVREL_FUZZ_TRACE=1 prints every reply, to see what an input does.
const bool tracing = std::getenv("TOVREL_FUZZ_TRACE") != nullptr;

void checkStatus(OfxStatus status, const char *action) {
  if (tracing)
    std::fprintf(stderr, "%s: %d\n", action, status);
  if (status != kOfxStatOK && status != kOfxStatFailed &&
      status != kOfxStatErrMissingHostFeature && status != kOfxStatErrMemory &&
      status != kOfxStatReplyDefault)
    finding(std::string(action) + " replied " + std::to_string(status));
}

// One instance and the images its clips hold.
struct Slot {
  Effect *effect = nullptr;
  bool destroyed = false;
  bool mutilated = false;  // made without a setting or a clip
  std::unique_ptr<Pixels> source, output;
};

const char *bundles[] = {TOVREL_BUNDLE};

// A started host kept across inputs, and its live instances at rest.
struct Kept {
  std::unique_ptr<Host> host;
  std::vector<Effect *> idle;
  std::vector<Knob> knobs;  // as its descriptor declares them
};

// What sets two hosts apart for the plug-in: the bundle and the suites.
// The host's name is set on the kept host by each input, before Load.
struct HostKey {
  int bundle;
  int flags;
  bool operator<(const HostKey &o) const {
    return std::tie(bundle, flags) < std::tie(o.bundle, o.flags);
  }
};

constexpr std::size_t keptHosts = 16;     // all there are
constexpr std::size_t idleInstances = 4;  // per kept host
// Never destroyed: at exit no host may send actions to a module bound to
// another one that is gone.
std::map<HostKey, Kept> &kept = *new std::map<HostKey, Kept>;

// A kept host that is no longer wanted: it destroys its live instances
// and sends Unload as it goes.
// The module is bound to it first: the host it was bound to last may be
// gone.
void drop(std::map<HostKey, Kept>::iterator at) {
  if (at == kept.end())
    return;
  Host &host = *at->second.host;
  host.clearFailures();
  host.rebind();
  checkStatus(host.load(), "Load");
  kept.erase(at);
}

// Leaks. libFuzzer's own check (off in fuzz/run.sh: -detect_leaks=0) runs
// an input again whenever it allocated more than it freed, as every input
// that fills a pool does, and then scans the whole heap. Instead, every
// kLeakCheckEvery inputs and at exit, every kept host is dropped, so that
// nothing of any input stays alive, and LeakSanitizer looks for memory
// that nothing points to. A leak stops the run with the inputs since the
// last check written out, in order.
constexpr std::size_t kLeakCheckEvery = 8192;
std::string &artifactPrefix = *new std::string;
// The inputs since the last check, end to end, and where each one ends.
std::vector<std::uint8_t> &recent = *new std::vector<std::uint8_t>;
std::vector<std::size_t> &recentEnds = *new std::vector<std::size_t>;

void dropAll() {
  while (!kept.empty())
    drop(kept.begin());
}

void checkLeaks() {
  dropAll();
  if (!__lsan_do_recoverable_leak_check()) {
    recent.clear();
    recentEnds.clear();
    return;
  }
  const std::string stem =
      artifactPrefix + "leak-" + std::to_string(getpid()) + "-";
  std::size_t from = 0;
  for (std::size_t i = 0; i < recentEnds.size(); ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05zu", i);
    if (FILE *file = std::fopen((stem + number).c_str(), "wb")) {
      std::fwrite(recent.data() + from, 1, recentEnds[i] - from, file);
      std::fclose(file);
    }
    from = recentEnds[i];
  }
  finding("memory leaked (LeakSanitizer's report above) by one of the " +
          std::to_string(recentEnds.size()) +
          " inputs since the last check, written to " + stem +
          "*; they replay in that order with hostile_host_fuzzer " + stem +
          "*");
}

class Session {
 public:
  Session(Input &in, int bundleIndex, bool fresh) : in_(in) {
    const char *bundle = bundles[bundleIndex];
    Options options;
    options.logAborts = false;
    const std::string name = in.pick({"Tovrel Fuzz Host", "DaVinci Resolve", "",
                                      "RESOLVE 19", "Resolv", "resolver test"});
    options.hostName = name;
    const std::uint8_t flags = in.byte();
    options.omitHostName = flags & 1;
    if (flags & 2)
      options.withheldSuites.insert(kOfxMessageSuite);
    if (flags & 4)
      options.withheldSuites.insert(kOfxTimeLineSuite);
    if (flags & 8)
      options.nullFunctions.insert("getTimeBounds");
    // The clips' frame range is set on each instance, so that kept
    // instances get this input's.
    if (flags & 16)
      range_.reset();
    else if (flags & 32)
      range_ =
          std::make_pair(in.number(0.0, -1e9, 1e9), in.number(99.0, -1e9, 1e9));
    if (flags & 64) {
      // A host without a required suite: Load must say so, and then the
      // host sends nothing more.
      const char *const required[] = {kOfxParameterSuite, kOfxImageEffectSuite,
                                      kOfxPropertySuite};
      options.withheldSuites.insert(required[in.byte() % 3]);
      own_ = std::make_unique<Host>(options);
      host_ = own_.get();
      host_->open(bundle);
      const OfxStatus status = host_->load();
      if (status != kOfxStatErrMissingHostFeature)
        finding("Load without a required suite replied " +
                std::to_string(status));
      return;
    }
    if (fresh) {
      own_ = std::make_unique<Host>(options);
      own_->start(bundle);
      host_ = own_.get();
      ownKnobs_ = knobsOf(host_->descriptor(kOfxImageEffectContextFilter));
      knobs_ = &ownKnobs_;
      ready_ = true;
      return;
    }
    key_ = HostKey{bundleIndex, flags & 15};
    auto found = kept.find(*key_);
    if (found == kept.end()) {
      if (kept.size() >= keptHosts)
        drop(kept.begin());
      Kept started;
      started.host = std::make_unique<Host>(options);
      started.host->start(bundle);
      started.knobs =
          knobsOf(started.host->descriptor(kOfxImageEffectContextFilter));
      found = kept.emplace(*key_, std::move(started)).first;
    }
    keep_ = &found->second;
    host_ = keep_->host.get();
    knobs_ = &keep_->knobs;
    // As the host was left: no failures, bounds, log or name of an earlier
    // input; then bound to the module again and loaded.
    host_->clearFailures();
    host_->clearTimeBounds();
    host_->clearLog();
    if (options.omitHostName)
      host_->properties().erase(kOfxPropName);
    else if (!host_->properties().has(kOfxPropName) ||
             host_->properties().getString(kOfxPropName) != name)
      host_->properties().setString(kOfxPropName, 0, name);
    host_->rebind();
    checkStatus(host_->load(), "Load");
    ready_ = true;
  }

  ~Session() {
    if (own_) {
      // The host destroys what is left alive while the images still exist.
      own_.reset();
      return;
    }
    if (!keep_)
      return;
    host_->clearFailures();
    if (dirty_ || host_->liveImages() != 0) {
      drop(kept.find(*key_));
      return;
    }
    // Nothing of this input stays (so that it frees what it allocated,
    // and leak checks have nothing to look at): the log, replaced texts;
    // live instances go back to rest as new ones, the others are freed.
    host_->clearLog();
    host_->clearTimeBounds();
    for (Slot &s : slots_) {
      for (tovrel::host::Clip *clip : s.effect->clips())
        clip->clearImages();
      if (s.effect->alive() && !s.mutilated &&
          keep_->idle.size() < idleInstances) {
        reset(*s.effect);
        keep_->idle.push_back(s.effect);
        continue;
      }
      if (s.effect->alive())
        s.effect->destroy();
      if (!s.effect->alive())
        host_->dispose(*s.effect);
    }
    host_->dropRetired();
  }

  void run() {
    if (!ready_)
      return;
    create();
    for (int step = 0; step < 64 && !(step > 0 && in_.done()); ++step) {
      try {
        act();
      } catch (const std::logic_error &) {
        // The test's side of the host refusing a request this input made
        // up (a property of another type, a setting of another kind): not
        // the plug-in's doing; the session goes on.
      }
    }
  }

 private:
  Slot *slot() {
    if (slots_.empty())
      return nullptr;
    Slot &s = slots_[in_.byte() % slots_.size()];
    return s.destroyed ? nullptr : &s;
  }

  void create() {
    if (slots_.size() >= 4)
      return;
    // A host whose instance lacks a setting or a clip.
    const std::uint8_t missing = in_.byte();
    const bool lacksSetting =
        missing >= 0xf0 && std::size_t(missing - 0xf0) < knobs_->size();
    const bool lacksClip = missing == 0xea || missing == 0xeb;
    Effect *effect = nullptr;
    const bool rested =
        !lacksSetting && !lacksClip && keep_ && !keep_->idle.empty();
    if (rested) {
      effect = keep_->idle.back();
      keep_->idle.pop_back();
    } else {
      effect = &host_->makeInstance();
    }
    slots_.emplace_back();
    Slot &s = slots_.back();
    s.effect = effect;
    s.mutilated = lacksSetting || lacksClip;
    if (lacksSetting)
      effect->params().remove((*knobs_)[missing - 0xf0].name);
    else if (lacksClip)
      effect->removeClip(missing == 0xea ? "Source" : "Output");
    for (tovrel::host::Clip *clip : effect->clips()) {
      if (range_)
        clip->setFrameRange(range_->first, range_->second);
      else
        clip->properties().erase(kOfxImageEffectPropFrameRange);
    }
    if (effect->findClip("Source"))
      setImage(s, true);
    if (effect->findClip("Output"))
      setImage(s, false);
    if (!rested)
      checkStatus(effect->create(), "CreateInstance");
    checkImages("CreateInstance");
  }

  // A kept instance as a new one would be, as far as the host holds it:
  // every setting at its default, no bounds, aborts or message of its own.
  static void reset(Effect &effect) {
    for (tovrel::host::Param *param : effect.params().params())
      param->resetToDefault();
    effect.clearTimeBounds();
    effect.resetAborts();
    effect.clearMessage();
    effect.setTime(0);
  }

  void setImage(Slot &s, bool source) {
    auto pixels = std::make_unique<Pixels>(in_);
    s.effect->clip(source ? "Source" : "Output").setImage(pixels->image);
    (source ? s.source : s.output) = std::move(pixels);
  }

  OfxRectI window(const Slot &s) {
    const OfxRectI usual =
        s.output ? s.output->image.bounds : OfxRectI{0, 0, 8, 8};
    if (in_.byte() % 4 != 1)
      return usual;
    return {in_.coordinate(usual.x1), in_.coordinate(usual.y1),
            in_.coordinate(usual.x2), in_.coordinate(usual.y2)};
  }

  // Every image the plug-in fetched is back, unless a failure was injected
  // (a refused release leaves the image with the host, also after the
  // failures are cleared).
  void checkImages(const char *action) {
    if (!failing_ && host_->liveImages() > refused_)
      finding(std::string(action) + " kept an image");
  }

  void act() {
    switch (in_.byte() % 16) {
      case 0:
        create();
        break;
      case 1:
        if (Slot *s = slot()) {
          checkStatus(s->effect->destroy(), "DestroyInstance");
          s->destroyed = true;  // a host never calls it again
        }
        break;
      case 2:
        if (Slot *s = slot())
          set(*s);
        break;
      case 3:
      case 4:
        if (Slot *s = slot()) {
          const bool source = in_.byte() % 2 == 1;
          if (s->effect->findClip(source ? "Source" : "Output"))
            setImage(*s, source);
        }
        break;
      case 5:
      case 6:
        if (Slot *s = slot())
          render(*s);
        break;
      case 7:
        if (Slot *s = slot()) {
          const double time = in_.number(12.0, -10.0, 110.0);
          checkStatus(s->effect->isIdentity(time, window(*s)).status,
                      "IsIdentity");
          checkImages("IsIdentity");
        }
        break;
      case 8:
        if (Slot *s = slot())
          changed(*s);
        break;
      case 9:
        if (Slot *s = slot())
          checkStatus(s->effect->clipPreferences().status,
                      "GetClipPreferences");
        break;
      case 10:
        other();
        break;
      case 11:
        if (Slot *s = slot())
          frameRange(*s);
        break;
      case 12:
        timeBounds();
        break;
      case 13:
        inject();
        break;
      case 14:
        reload();
        break;
      default:
        if (Slot *s = slot())
          s->effect->abortFrom(in_.byte() % 6);
        break;
    }
  }

  void set(Slot &s) {
    const Knob &knob = (*knobs_)[in_.byte() % knobs_->size()];
    tovrel::host::Param *param = s.effect->params().find(knob.name);
    if (!param)
      return;
    if (param->type() == kOfxParamTypeDouble) {
      param->setNumber(in_.number(knob.value, knob.low, knob.high));
    } else if (param->type() == kOfxParamTypeString) {
      param->setText(in_.text(40));
    } else {
      param->setInteger(in_.integer(1));
    }
  }

  void render(Slot &s) {
    const double time = in_.number(12.0, -10.0, 110.0);
    const OfxRectI w = window(s);
    static std::vector<unsigned char> &before = *new std::vector<unsigned char>;
    if (s.output)
      s.output->snapshot(before);
    checkStatus(s.effect->render(time, w), "Render");
    checkImages("Render");
    if (s.output)
      s.output->checkOutside(before, w);
  }

  void changed(Slot &s) {
    const std::string name =
        in_.pick({"diagnostics", "swap", "website", "startZoom", "", "Swap",
                  "edges", "Source"});
    const std::string reason = in_.pick(
        {kOfxChangeUserEdited, kOfxChangePluginEdited, kOfxChangeTime, ""});
    const std::string type = in_.byte() % 2 ? kOfxTypeClip : kOfxTypeParameter;
    const double time = in_.number(33.0, -10.0, 110.0);
    checkStatus(s.effect->instanceChanged(name, time, reason, type),
                "InstanceChanged");
    checkImages("InstanceChanged");
  }

  // Actions sent as they are, with arguments that may be missing or
  // empty: names the plug-in does not know, names in another letter case,
  // and known ones on a descriptor or on no handle at all.
  void other() {
    const std::string action = in_.pick(
        {"OfxActionBeginInstanceChanged",
         "OfxImageEffectActionGetRegionOfDefinition", "ofxactionload",
         "OfxImageEffectActionRender", "OfxImageEffectActionIsIdentity",
         "OfxActionInstanceChanged", "OfxImageEffectActionGetClipPreferences",
         "OfxActionDescribe", "OfxImageEffectActionBeginSequenceRender",
         "OfxImageEffectActionDescribeInContext", ""});
    const void *handle = nullptr;
    Slot *instance = nullptr;
    switch (in_.byte() % 3) {
      case 0:
        if ((instance = slot()))
          handle = instance->effect->handle();
        break;
      case 1:
        handle = host_->descriptor().handle();
        dirty_ = true;  // the descriptor may now differ from a new host's
        break;
      default:
        break;
    }
    tovrel::host::PropertySet in(*host_), out(*host_);
    const std::uint8_t args = in_.byte();
    // CreateInstance on an instance goes through the host, which then
    // knows the instance is alive and destroys it in the end.
    if (instance && action == kOfxActionCreateInstance) {
      // The plug-in learns that an instance is live only from its instance
      // data: a host that refuses to show it while sending CreateInstance
      // again makes the plug-in store a second record over the first.
      if (failing_ && instance->effect->alive())
        return;
      checkStatus(instance->effect->create(), "CreateInstance");
      checkImages("CreateInstance");
      return;
    }
    if (args & 4) {
      in.setDouble(kOfxPropTime, 0, in_.number(5.0, -10.0, 110.0));
      in.setInts(kOfxImageEffectPropRenderWindow, {0, 0, 8, 8});
    }
    checkStatus(host_->callAction(action.c_str(), handle,
                                  args & 1 ? nullptr : in.handle(),
                                  args & 2 ? nullptr : out.handle()),
                "an action sent as it is");
    checkImages("an action sent as it is");
  }

  void frameRange(Slot &s) {
    tovrel::host::Clip &clip = *s.effect->clips().back();
    switch (in_.byte() % 4) {
      case 0:
        clip.setFrameRange(in_.number(0.0, -1e9, 1e9),
                           in_.number(99.0, -1e9, 1e9));
        break;
      case 1:
        clip.properties().erase(kOfxImageEffectPropFrameRange);
        break;
      case 2:
        clip.properties().setDoubles(kOfxImageEffectPropFrameRange,
                                     {in_.number(0.0, -1e9, 1e9)});
        break;
      default:
        clip.properties().erase(kOfxImageEffectPropFrameRange);
        clip.properties().setString(kOfxImageEffectPropFrameRange, 0, "0..99");
        break;
    }
  }

  void timeBounds() {
    const double first = in_.number(0.0, -1e9, 1e9);
    const double last = in_.number(99.0, -1e9, 1e9);
    switch (in_.byte() % 4) {
      case 0:
        host_->setTimeBounds(first, last);
        break;
      case 1:
        host_->clearTimeBounds();
        break;
      case 2:
        if (Slot *s = slot())
          s->effect->setTimeBounds(first, last);
        break;
      default:
        if (Slot *s = slot())
          s->effect->clearTimeBounds();
        break;
    }
  }

  // A suite call that fails with a status; a C host cannot throw, so no
  // injected exception.
  void inject() {
    if (in_.byte() % 4 == 0) {
      host_->clearFailures();
      failing_ = false;
      refused_ = host_->liveImages();
      return;
    }
    const std::vector<std::string> &names = Host::functionNames();
    Failure rule;
    rule.function = names[in_.raw<std::uint16_t>() % names.size()];
    const OfxStatus statuses[] = {kOfxStatFailed, kOfxStatErrMemory,
                                  kOfxStatErrBadHandle, kOfxStatReplyDefault};
    rule.status = statuses[in_.byte() % 4];
    rule.name = in_.pick({"", kOfxImagePropBounds, kOfxPropTime, "Source",
                          "Output", "centerX", "edges", "status",
                          kOfxPropInstanceData, kOfxImageEffectPropFrameRange});
    rule.nth = in_.byte() % 4;
    host_->fail(rule);
    failing_ = true;
  }

  // A second Load, perhaps under another name and after an Unload.
  void reload() {
    if (in_.byte() % 2)
      host_->properties().setString(
          kOfxPropName, 0,
          in_.pick({"DaVinci Resolve", "Natron", "", "ReSoLvE"}));
    if (in_.byte() % 3 == 1)
      checkStatus(host_->unload(), "Unload");
    const OfxStatus status = host_->load();
    checkStatus(status, "Load");
  }

  Input &in_;
  std::unique_ptr<Host> own_;  // a host of this input's own
  Kept *keep_ = nullptr;       // or a kept one
  std::optional<HostKey> key_;
  Host *host_ = nullptr;
  const std::vector<Knob> *knobs_ = nullptr;  // the host's, or ownKnobs_
  std::vector<Knob> ownKnobs_;
  std::optional<std::pair<double, double>> range_ = std::make_pair(0.0, 99.0);
  bool ready_ = false;
  bool failing_ = false;
  bool dirty_ = false;
  std::size_t refused_ = 0;  // images left with the host by refused releases
  // Declared after the host would be wrong: the host must go first, while
  // the images it hands out still exist. ~Session resets it explicitly.
  std::vector<Slot> slots_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  const std::string flag = "-artifact_prefix=";
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], flag.c_str(), flag.size()) == 0)
      artifactPrefix = (*argv)[i] + flag.size();
  // Keep the module loaded for good: coverage counters of a module that
  // is unloaded would vanish under the fuzzer, and module load is slow.
  for (const char *bundle : bundles)
    if (!dlopen(Host::binaryPath(bundle).c_str(),
                RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
      finding(std::string("cannot load ") + bundle + ": " + dlerror());
  // Before LeakSanitizer's own check at exit, which comes after this.
  std::atexit(checkLeaks);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  recent.insert(recent.end(), data, data + size);
  recentEnds.push_back(recent.size());
  Input in(data, size);
  // 7 in bits 1 to 3 asks for a host of its own; bit 0 is unused.
  const std::uint8_t first = in.byte();
  try {
    Session session(in, 0, ((first >> 1) & 7) == 7);
    session.run();
  } catch (const tovrel::host::LoadError &error) {
    finding(std::string("load: ") + error.what());
  } catch (const std::logic_error &) {
    // The test's side of the host refusing a request this input made up
    // (an index past a property, a setting of another kind): not the
    // plug-in's doing.
  } catch (const std::runtime_error &error) {
    // start() when the plug-in refuses Load, Describe or DescribeInContext:
    // only injected failures or a withheld suite may cause that, and
    // neither is sent before start() here.
    finding(std::string("start: ") + error.what());
  }
  if (recentEnds.size() >= kLeakCheckEvery)
    checkLeaks();
  return 0;
}
