// plugin.cpp - Tovrel Auto Zoom, an OpenFX image-effect plug-in.
//
// A filter that zooms its source smoothly from a start scale to an end scale
// across the frame range of the clip it is applied to, with no keyframes.
//
// Sections, in order:
//   shell        entry points, the plug-in record, host suites, dispatch
//   description  the effect, its two clips, its settings and page
//   instance     the per-instance record and setting access
//   timing       the frame range in use and the zoom factor at a time
//   rendering    image access, the resampler, identity, clip preferences,
//                then the resampler's kernels (portable, SSE2, AVX2)
//   edits        reactions to the user's edits and the three buttons
//
// Conventions:
//   - Times are host frames (double); scales are factors (1 = unchanged);
//     centre and motion window are percentages 0..100.
//   - Pixel coordinates are integers with y growing upward: row y1 is the
//     bottom of an image. Pixels are four floats R, G, B, A.
//   - A handler that cannot go on throws std::runtime_error with the
//     sentence the user sees; only `entry` turns errors into statuses.
//   - Host calls: 0 is success. Statuses of reads we need are checked;
//     statuses of writes and declarations are ignored.
//   - Threads: no locks and no threads of our own. Module variables are
//     written only by setHost and Load; per instance, only the two atomic
//     times change after creation.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "glibc_versions.h"
#include "openfx/core.h"
#include "openfx/names.h"
#include "openfx/suites.h"
#include "zoom.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>  // SSE2 always; AVX2 only in functions built for it
#endif

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#include <objc/message.h>
#include <objc/runtime.h>
#elif defined(_WIN32)
// The three functions of Windows that the product page calls (SHELL32 and
// ole32), declared here: windows.h would bring macros that rename words of
// this file (small, near, far, ...).
extern "C" {
__declspec(dllimport) void *__stdcall ShellExecuteW(
    void *window, const wchar_t *verb, const wchar_t *file,
    const wchar_t *parameters, const wchar_t *folder, int show);
__declspec(dllimport) long __stdcall CoInitializeEx(void *reserved,
                                                    unsigned long mode);
__declspec(dllimport) void __stdcall CoUninitialize();
}
#elif defined(__unix__)
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define TOVREL_EXPORT extern "C" __declspec(dllexport)
#else
#define TOVREL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// ---- shell: host binding, suites and dispatch -----------------------------

// The version users see (the build's version, from the build files); the
// plug-in record carries a version of the OpenFX interface of its own.
#ifndef TOVREL_VERSION_TEXT
#error "TOVREL_VERSION_TEXT, the version shown to users, must be defined"
#endif
constexpr char buildText[] = TOVREL_VERSION_TEXT;
#ifndef TOVREL_PLUGIN_ID
#error "TOVREL_PLUGIN_ID, the effect's identifier, must be defined"
#endif
constexpr char pluginIdentifier[] = TOVREL_PLUGIN_ID;
constexpr unsigned pluginVersionMajor = 0;
constexpr unsigned pluginVersionMinor = 5;
// The product page, and the same address as its button shows it.
#define TOVREL_PRODUCT_PAGE "orbwell.com/tovrel"
constexpr char productPage[] = "https://" TOVREL_PRODUCT_PAGE "/";
constexpr char productPageLabel[] = TOVREL_PRODUCT_PAGE;

OfxHost *host = nullptr;
const OfxPropertySuiteV1 *prop = nullptr;
const OfxImageEffectSuiteV1 *fx = nullptr;
const OfxParameterSuiteV1 *params = nullptr;
const OfxMessageSuiteV2 *messages = nullptr;
const OfxTimeLineSuiteV1 *timeline = nullptr;
std::string hostName;
bool resolveFrameOrigin = false;

OfxStatus entry(const char *action, const void *handle,
                OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

void setHost(OfxHost *h) {
  host = h;
}

OfxPlugin plugin = {
    kOfxImageEffectPluginApi,
    kOfxImageEffectPluginApiVersion,
    pluginIdentifier,
    pluginVersionMajor,
    pluginVersionMinor,
    setHost,
    entry,
};

// Turns a failed host read into the user-facing error.
void require(OfxStatus status, const char *message) {
  if (status != kOfxStatOK)
    throw std::runtime_error(message);
}

// String properties are read with a null pre-set; null means empty. The
// status is ignored on purpose: an unreadable string is an empty one.
std::string readString(OfxPropertySetHandle properties, const char *name) {
  char *value = nullptr;
  prop->propGetString(properties, name, 0, &value);
  return value ? std::string(value) : std::string();
}

const void *fetch(const char *suite, int version) {
  return host->fetchSuite(host->host, suite, version);
}

OfxStatus load() {
  if (!host)
    return kOfxStatErrMissingHostFeature;
  prop = static_cast<const OfxPropertySuiteV1 *>(fetch(kOfxPropertySuite, 1));
  fx = static_cast<const OfxImageEffectSuiteV1 *>(
      fetch(kOfxImageEffectSuite, 1));
  params =
      static_cast<const OfxParameterSuiteV1 *>(fetch(kOfxParameterSuite, 1));
  messages = static_cast<const OfxMessageSuiteV2 *>(fetch(kOfxMessageSuite, 2));
  timeline =
      static_cast<const OfxTimeLineSuiteV1 *>(fetch(kOfxTimeLineSuite, 1));
  if (prop) {
    hostName = readString(host->host, kOfxPropName);
    // Resolve counts its frames from another origin; spot it by name, in
    // any letter case (ASCII only, byte by byte).
    std::string lower = hostName;
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    resolveFrameOrigin = lower.find("resolve") != std::string::npos;
  }
  return prop && fx && params ? kOfxStatOK : kOfxStatErrMissingHostFeature;
}

// ---- description: the effect, its clips and its settings ------------------

OfxStatus describe(OfxImageEffectHandle descriptor) {
  OfxPropertySetHandle p = nullptr;
  fx->getPropertySet(descriptor, &p);
  prop->propSetString(p, kOfxPropLabel, 0, "Tovrel Auto Zoom");
  prop->propSetString(p, kOfxImageEffectPluginPropGrouping, 0, "Tovrel");
  prop->propSetString(p, kOfxPropPluginDescription, 0,
                      "Automatic start-to-end zoom across the host output "
                      "clip range. Timing always follows the current output "
                      "clip. No keyframes required.");
  prop->propSetString(p, kOfxImageEffectPropSupportedContexts, 0,
                      kOfxImageEffectContextFilter);
  prop->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0,
                      kOfxBitDepthFloat);
  prop->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
  prop->propSetInt(p, kOfxImageEffectPropSupportsMultiResolution, 0, 0);
  prop->propSetInt(p, kOfxImageEffectPropTemporalClipAccess, 0, 0);
  prop->propSetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
  prop->propSetString(p, kOfxImageEffectPluginRenderThreadSafety, 0,
                      kOfxImageEffectRenderInstanceSafe);
  return kOfxStatOK;
}

void defineClip(OfxImageEffectHandle descriptor, const char *name) {
  OfxPropertySetHandle p = nullptr;
  require(fx->clipDefine(descriptor, name, &p), "Cannot define clip.");
  prop->propSetString(p, kOfxImageEffectPropSupportedComponents, 0,
                      kOfxImageComponentRGBA);
  prop->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
}

// Setting names: the keys by which every section finds its settings, and
// under which hosts store the values in their projects.
constexpr char brand[] = "brand";
constexpr char zoomGroup[] = "zoom";
constexpr char startZoom[] = "startZoom";
constexpr char endZoom[] = "endZoom";
constexpr char swap[] = "swap";
constexpr char easing[] = "easing";
constexpr char framing[] = "framing";
constexpr char centerX[] = "centerX";
constexpr char centerY[] = "centerY";
constexpr char edges[] = "edges";
constexpr char timing[] = "timing";
constexpr char motionStart[] = "motionStart";
constexpr char motionEnd[] = "motionEnd";
constexpr char interpolation[] = "interpolation";
constexpr char timingNote[] = "timingNote";
constexpr char about[] = "about";
constexpr char website[] = "website";
constexpr char debug[] = "debug";
constexpr char diagnostics[] = "diagnostics";
constexpr char status[] = "status";
constexpr char page[] = "page";

// What a kind of setting declares after `define`, in this order:
//   Label   a fixed text: string mode label, the text as default,
//           evaluate on change 0
//   Group   group open
//   Number  default, min, max, the same range as display range, digits
//   Button  evaluate on change 0 (unless it keeps the host's), its hint
//   Choice  default 0, then option 0, 1, ...
//   Text    default, string mode multi-line, enabled 0, evaluate on change 0
//   Page    every setting above it, in table order, as its children
enum class Kind { Label, Group, Number, Button, Choice, Text, Page };

struct Options {
  const char *const *texts;
  int count;
};

template <std::size_t N>
constexpr Options optionsOf(const char *const (&texts)[N]) {
  return {texts, static_cast<int>(N)};
}

// One row of the catalogue. Hints of all but buttons are set once the page
// exists, in table order.
struct Setting {
  const char *name;
  Kind kind;
  const char *label;
  const char *parent;  // the enclosing group; null at the top level
  double value;        // Number: default
  double min, max;     // Number
  int digits;          // Number
  const char *text;    // Label, Text: the default
  Options options;     // Choice; its default is option 0
  bool open;           // Group
  bool evaluates;      // Button: keeps the host's evaluate on change
  const char *hint;    // null: none
};

// The rows of each kind, with what the kind leaves unused left empty.
namespace row {
constexpr Setting label(const char *name, const char *label, const char *parent,
                        const char *text) {
  return {name, Kind::Label, label, parent, 0,     0,      0,
          0,    text,        {},    false,  false, nullptr};
}
constexpr Setting group(const char *name, const char *label, const char *parent,
                        bool open) {
  return {name, Kind::Group, label, parent, 0,     0,      0,
          0,    nullptr,     {},    open,   false, nullptr};
}
constexpr Setting number(const char *name, const char *label,
                         const char *parent, double value, double min,
                         double max, const char *hint = nullptr) {
  return {name, Kind::Number, label, parent, value, min, max,
          3,    nullptr,      {},    false,  false, hint};
}
constexpr Setting button(const char *name, const char *label,
                         const char *parent, bool evaluates,
                         const char *hint = nullptr) {
  return {name, Kind::Button, label, parent, 0,         0,   0,
          0,    nullptr,      {},    false,  evaluates, hint};
}
constexpr Setting choice(const char *name, const char *label,
                         const char *parent, Options options,
                         const char *hint = nullptr) {
  return {name, Kind::Choice, label,   parent, 0,     0,   0,
          0,    nullptr,      options, false,  false, hint};
}
constexpr Setting text(const char *name, const char *label, const char *parent,
                       const char *value) {
  return {name, Kind::Text, label, parent, 0,     0,      0,
          0,    value,      {},    false,  false, nullptr};
}
constexpr Setting page(const char *name, const char *label) {
  return {name, Kind::Page, label, nullptr, 0,     0,      0,
          0,    nullptr,    {},    false,   false, nullptr};
}
}  // namespace row

constexpr const char *easingOptions[] = {"Linear", "Smooth", "Smoother",
                                         "Ease in", "Ease out"};
constexpr const char *edgeOptions[] = {"Transparent", "Extend pixels"};
constexpr const char *progressionOptions[] = {"Linear scale", "Relative scale"};

// The catalogue, in definition order; the page lists every row above it.
constexpr Setting catalogue[] = {
    row::label(brand, "TOVREL", nullptr, "Auto zoom by Orbwell"),

    row::group(zoomGroup, "Zoom", nullptr, true),
    row::number(startZoom, "From", zoomGroup, 1.0, 0.1, 10.0,
                "Scale on the first visible frame. 1.0 keeps the original "
                "framing."),
    row::number(endZoom, "To", zoomGroup, 1.1, 0.1, 10.0,
                "Scale on the last visible frame. Use Reverse direction for a "
                "zoom-out."),
    row::button(swap, "Reverse direction", zoomGroup, true),
    row::choice(easing, "Feel", zoomGroup, optionsOf(easingOptions),
                "Linear keeps a steady pace. Smooth and Smoother soften both "
                "ends."),

    row::group(framing, "Framing", nullptr, false),
    row::number(centerX, "Center X (%)", framing, 50.0, 0.0, 100.0),
    row::number(centerY, "Center Y (%)", framing, 50.0, 0.0, 100.0,
                "0% is the bottom of the frame; 100% is the top."),
    row::choice(edges, "Image edges", framing, optionsOf(edgeOptions)),

    row::group(timing, "Timing & motion", nullptr, false),
    row::number(motionStart, "Begin at (%)", timing, 0.0, 0.0, 100.0,
                "Percentage of this clip to hold before the zoom begins."),
    row::number(motionEnd, "Finish at (%)", timing, 100.0, 0.0, 100.0,
                "Percentage of this clip at which the end zoom is reached."),
    row::choice(interpolation, "Zoom progression", timing,
                optionsOf(progressionOptions),
                "Relative scale maintains a constant proportional zoom rate "
                "before easing."),
    row::label(timingNote, "CLIP RELATIVE", timing, "Follows clip length"),

    row::group(about, "Orbwell \u00b7 " TOVREL_VERSION_TEXT, nullptr, false),
    row::button(website, productPageLabel, about, false,
                "Open the Tovrel product page in your default browser."),
    row::group(debug, "Troubleshooting", about, false),
    row::button(diagnostics, "Show timing details", debug, false),
    row::text(status, "Timing details", debug,
              "Click Show timing details to inspect the host ranges."),

    row::page(page, "Tovrel"),
};

OfxPropertySetHandle define(OfxParamSetHandle set, const char *type,
                            const char *name, const char *label,
                            const char *parent) {
  OfxPropertySetHandle p = nullptr;
  require(params->paramDefine(set, type, name, &p), "Cannot define setting.");
  prop->propSetString(p, kOfxPropLabel, 0, label);
  prop->propSetInt(p, kOfxParamPropAnimates, 0, 0);
  prop->propSetInt(p, kOfxParamPropPluginMayWrite, 0, 1);
  if (parent)
    prop->propSetString(p, kOfxParamPropParent, 0, parent);
  return p;
}

const char *typeOf(Kind kind) {
  switch (kind) {
    case Kind::Label:
    case Kind::Text:
      return kOfxParamTypeString;
    case Kind::Group:
      return kOfxParamTypeGroup;
    case Kind::Number:
      return kOfxParamTypeDouble;
    case Kind::Button:
      return kOfxParamTypePushButton;
    case Kind::Choice:
      return kOfxParamTypeChoice;
    case Kind::Page:
      return kOfxParamTypePage;
  }
  return nullptr;
}

// Defines the setting of one row with its further properties; statuses of
// the property calls are ignored (a property a host refuses is absent).
void defineSetting(OfxParamSetHandle set, const Setting &s) {
  OfxPropertySetHandle p =
      define(set, typeOf(s.kind), s.name, s.label, s.parent);
  switch (s.kind) {
    case Kind::Label:
      prop->propSetString(p, kOfxParamPropStringMode, 0,
                          kOfxParamStringIsLabel);
      prop->propSetString(p, kOfxParamPropDefault, 0, s.text);
      prop->propSetInt(p, kOfxParamPropEvaluateOnChange, 0, 0);
      break;
    case Kind::Group:
      prop->propSetInt(p, kOfxParamPropGroupOpen, 0, s.open ? 1 : 0);
      break;
    case Kind::Number:
      prop->propSetDouble(p, kOfxParamPropDefault, 0, s.value);
      prop->propSetDouble(p, kOfxParamPropMin, 0, s.min);
      prop->propSetDouble(p, kOfxParamPropMax, 0, s.max);
      prop->propSetDouble(p, kOfxParamPropDisplayMin, 0, s.min);
      prop->propSetDouble(p, kOfxParamPropDisplayMax, 0, s.max);
      prop->propSetInt(p, kOfxParamPropDigits, 0, s.digits);
      break;
    case Kind::Button:
      if (!s.evaluates)
        prop->propSetInt(p, kOfxParamPropEvaluateOnChange, 0, 0);
      if (s.hint)
        prop->propSetString(p, kOfxParamPropHint, 0, s.hint);
      break;
    case Kind::Choice:
      prop->propSetInt(p, kOfxParamPropDefault, 0, 0);
      for (int i = 0; i < s.options.count; ++i)
        prop->propSetString(p, kOfxParamPropChoiceOption, i,
                            s.options.texts[i]);
      break;
    case Kind::Text:
      prop->propSetString(p, kOfxParamPropDefault, 0, s.text);
      prop->propSetString(p, kOfxParamPropStringMode, 0,
                          kOfxParamStringIsMultiLine);
      prop->propSetInt(p, kOfxParamPropEnabled, 0, 0);
      prop->propSetInt(p, kOfxParamPropEvaluateOnChange, 0, 0);
      break;
    case Kind::Page: {
      int child = 0;
      for (const Setting &earlier : catalogue) {
        if (&earlier == &s)
          break;
        prop->propSetString(p, kOfxParamPropPageChild, child++, earlier.name);
      }
      break;
    }
  }
}

void defineSettings(OfxImageEffectHandle descriptor) {
  OfxParamSetHandle set = nullptr;
  fx->getParamSet(descriptor, &set);
  for (const Setting &s : catalogue)
    defineSetting(set, s);
  // A hint whose setting the host cannot find is left out; it is cosmetic.
  for (const Setting &s : catalogue) {
    if (!s.hint || s.kind == Kind::Button)
      continue;
    OfxParamHandle handle = nullptr;
    OfxPropertySetHandle properties = nullptr;
    if (params->paramGetHandle(set, s.name, &handle, &properties) != kOfxStatOK)
      continue;
    prop->propSetString(properties, kOfxParamPropHint, 0, s.hint);
  }
}

OfxStatus describeInContext(OfxImageEffectHandle descriptor) {
  defineClip(descriptor, kOfxImageEffectSimpleSourceClipName);
  defineClip(descriptor, kOfxImageEffectOutputClipName);
  defineSettings(descriptor);
  return kOfxStatOK;
}

// ---- instance: the per-instance record ------------------------------------

// The settings read or written after creation, in the order fetched.
constexpr const char *fetchedSettings[] = {
    startZoom, endZoom, easing,      interpolation, centerX,
    centerY,   edges,   motionStart, motionEnd,     status};

class Instance;
OfxParamHandle setting(const Instance &instance, const char *name);

class Instance {
 public:
  OfxImageEffectHandle effect = nullptr;
  OfxImageClipHandle sourceClip = nullptr;
  OfxImageClipHandle outputClip = nullptr;
  OfxParamSetHandle paramSet = nullptr;
  std::map<std::string, OfxParamHandle, std::less<>> settings;
  // Written by renders and identity queries, read by the diagnostics on
  // another thread; relaxed is enough: they are shown, never relied upon.
  std::atomic<double> lastRender{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> lastIdentity{std::numeric_limits<double>::quiet_NaN()};

  // The setting's current value, asked afresh: the host owns it.
  double number(const char *name) const {
    double value = 0.0;
    require(params->paramGetValue(setting(*this, name), &value),
            "Cannot read setting.");
    return value;
  }

  int choice(const char *name) const {
    int value = 0;
    require(params->paramGetValue(setting(*this, name), &value),
            "Cannot read setting.");
    return value;
  }
};

// The setting's host handle, by exact name. Every name the plug-in reads is
// fetched at creation, so a miss is a programming error.
OfxParamHandle setting(const Instance &instance, const char *name) {
  auto found = instance.settings.find(std::string_view(name));
  if (found == instance.settings.end())
    // Thrown by hand with the text std::map::at gives (hosts and tests see
    // it), so that the message stays the same on every standard library.
    throw std::out_of_range("map::at:  key not found");
  return found->second;
}

OfxImageEffectHandle effectOf(const void *handle) {
  return static_cast<OfxImageEffectHandle>(const_cast<void *>(handle));
}

Instance &instance(OfxImageEffectHandle effect) {
  OfxPropertySetHandle p = nullptr;
  require(fx->getPropertySet(effect, &p), "Missing effect properties.");
  void *pointer = nullptr;
  require(prop->propGetPointer(p, kOfxPropInstanceData, 0, &pointer),
          "Missing instance.");
  if (!pointer)
    throw std::runtime_error("Missing instance.");
  return *static_cast<Instance *>(pointer);
}

OfxStatus createInstance(OfxImageEffectHandle effect) {
  // A second CreateInstance on a live instance would orphan its record.
  OfxPropertySetHandle props = nullptr;
  void *existing = nullptr;
  if (fx->getPropertySet(effect, &props) == kOfxStatOK &&
      prop->propGetPointer(props, kOfxPropInstanceData, 0, &existing) ==
          kOfxStatOK &&
      existing)
    throw std::runtime_error("Instance already created.");
  auto record = std::make_unique<Instance>();
  record->effect = effect;
  fx->getParamSet(effect, &record->paramSet);
  for (const char *name : fetchedSettings) {
    OfxParamHandle handle = nullptr;
    require(params->paramGetHandle(record->paramSet, name, &handle, nullptr),
            "Missing setting.");
    record->settings.emplace(name, handle);
  }
  require(fx->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName,
                            &record->sourceClip, nullptr),
          "Missing source.");
  require(fx->clipGetHandle(effect, kOfxImageEffectOutputClipName,
                            &record->outputClip, nullptr),
          "Missing output.");
  OfxPropertySetHandle p = nullptr;
  fx->getPropertySet(effect, &p);
  require(prop->propSetPointer(p, kOfxPropInstanceData, 0, record.get()),
          "Cannot store instance.");
  record.release();  // the host holds it now
  return kOfxStatOK;
}

OfxStatus destroyInstance(OfxImageEffectHandle effect) {
  Instance *record = &instance(effect);
  OfxPropertySetHandle p = nullptr;
  fx->getPropertySet(effect, &p);
  prop->propSetPointer(p, kOfxPropInstanceData, 0, nullptr);
  delete record;
  return kOfxStatOK;
}

// ---- timing: the frame range in use and the zoom factor -------------------

struct FrameRange {
  double first;
  double last;
};

bool validRange(double first, double last) {
  return std::isfinite(first) && std::isfinite(last) &&
         std::fabs(first) < 1e9 && std::fabs(last) < 1e9 && first <= last;
}

FrameRange outputRange(const Instance &instance) {
  OfxPropertySetHandle p = nullptr;
  require(fx->clipGetPropertySet(instance.outputClip, &p),
          "Cannot read output clip.");
  FrameRange range{0.0, 0.0};
  constexpr char unexposed[] =
      "Host does not expose the clip range. Automatic timing unavailable.";
  require(
      prop->propGetDouble(p, kOfxImageEffectPropFrameRange, 0, &range.first),
      unexposed);
  require(prop->propGetDouble(p, kOfxImageEffectPropFrameRange, 1, &range.last),
          unexposed);
  if (!validRange(range.first, range.last))
    throw std::runtime_error(
        "Host reports an invalid clip range. Automatic timing unavailable.");
  return range;
}

// The host's timeline bounds for this instance, when it gives usable ones.
bool timelineBounds(const Instance &instance, FrameRange &bounds) {
  bounds = {0.0, 0.0};
  return timeline && timeline->getTimeBounds &&
         timeline->getTimeBounds(instance.effect, &bounds.first,
                                 &bounds.last) == kOfxStatOK &&
         validRange(bounds.first, bounds.last);
}

FrameRange hostRange(const Instance &instance) {
  const FrameRange out = outputRange(instance);
  FrameRange bounds;
  if (!timelineBounds(instance, bounds)) {
    // Resolve must tell us its bounds: guessing would shift the zoom.
    if (resolveFrameOrigin)
      throw std::runtime_error(
          "Resolve did not provide the effect clip bounds. Automatic timing "
          "unavailable.");
    return out;
  }
  // The intersection; on a tie the output range's value wins.
  FrameRange used{bounds.first > out.first ? bounds.first : out.first,
                  bounds.last < out.last ? bounds.last : out.last};
  if (!validRange(used.first, used.last))
    throw std::runtime_error(
        "Conflicting host time ranges. Show timing details for diagnosis.");
  // Resolve numbers the clip's frames one later than its timeline bounds.
  if (resolveFrameOrigin) {
    used.first += 1.0;
    used.last += 1.0;
  }
  return used;
}

double scale(const Instance &instance, double time) {
  const double start = instance.number(startZoom);
  const double end = instance.number(endZoom);
  const FrameRange range = hostRange(instance);
  const double ms = instance.number(motionStart);
  const double me = instance.number(motionEnd);
  // Tested again here: the Resolve shift can push a valid range out.
  if (!validRange(range.first, range.last) || !std::isfinite(time) ||
      !std::isfinite(ms) || !std::isfinite(me) || !(ms >= 0.0) ||
      !(me <= 100.0) || !(ms < me))
    throw std::runtime_error(
        "Invalid timing. First <= last; motion start must be below motion "
        "end.");
  double p = 0.0;
  if (range.first != range.last) {
    const double u = (time - range.first) / (range.last - range.first);
    const double w = (me - ms) / 100.0;
    p = (u - ms / 100.0) / w;
    // NaN too: a window narrower than a hundredth of the smallest double
    // leaves w at 0, and 0 / 0 at its start.
    if (!(p >= 0.0))
      p = 0.0;
    else if (p > 1.0)
      p = 1.0;
  }
  const int curve = instance.choice(easing);
  const int progression = instance.choice(interpolation);
  return tov::zoom(start, end, p, curve, progression);
}

// ---- rendering: images, the resampler, identity, clip preferences ---------

// One host image, held for the length of a render call and always handed
// back exactly once. Pixel (x, y) lies at data + (y - y1) * rowBytes +
// (x - x1) * 16; rowBytes may be negative (rows running down in memory).
class Image {
 public:
  OfxPropertySetHandle handle = nullptr;
  unsigned char *data = nullptr;
  int bounds[4] = {0, 0, 0, 0};  // x1, y1, x2, y2
  int rowBytes = 0;
  bool unpremultiplied = false;
  bool opaque = false;

  Image(OfxImageClipHandle clip, double time) {
    require(fx->clipGetImage(clip, time, nullptr, &handle),
            "Host could not provide image.");
    try {
      validate();
    } catch (...) {
      release();
      throw;
    }
  }
  ~Image() { release(); }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  int x1() const { return bounds[0]; }
  int y1() const { return bounds[1]; }
  int x2() const { return bounds[2]; }
  int y2() const { return bounds[3]; }

 private:
  void release() {
    if (!handle)
      return;
    fx->clipReleaseImage(handle);  // nothing to do if the host refuses
    handle = nullptr;
  }

  void validate() {
    constexpr char unsupported[] = "Requires CPU float RGBA images.";
    if (readString(handle, kOfxImageEffectPropPixelDepth) != kOfxBitDepthFloat)
      throw std::runtime_error(unsupported);
    if (readString(handle, kOfxImageEffectPropComponents) !=
        kOfxImageComponentRGBA)
      throw std::runtime_error(unsupported);
    void *pixels = nullptr;
    require(prop->propGetPointer(handle, kOfxImagePropData, 0, &pixels),
            "Missing pixels.");
    data = static_cast<unsigned char *>(pixels);
    require(prop->propGetIntN(handle, kOfxImagePropBounds, 4, bounds),
            "Missing bounds.");
    require(prop->propGetInt(handle, kOfxImagePropRowBytes, 0, &rowBytes),
            "Missing stride.");
    if (!data || x2() <= x1() || y2() <= y1())
      throw std::runtime_error("Empty image.");
    const std::string alpha =
        readString(handle, kOfxImageEffectPropPreMultiplication);
    unpremultiplied = alpha == kOfxImageUnPreMultiplied;
    opaque = alpha == kOfxImageOpaque;
  }
};

// Address of pixel (x, y), in 64-bit arithmetic: y grows upward, rows are
// rowBytes apart (possibly negative), pixels 16 bytes.
inline float *pixelAt(const Image &image, std::int64_t x, std::int64_t y) {
  return reinterpret_cast<float *>(
      image.data + (y - image.y1()) * std::int64_t(image.rowBytes) +
      (x - image.x1()) * std::int64_t(16));
}

// floor() of a source coordinate as an index. Far outside the image the
// value is saturated: every such tap is outside (transparent) or clamps to
// the same edge (extend), exactly as the unsaturated index would.
inline std::int64_t indexOf(double floored) {
  constexpr double limit = 4.0e18;
  if (floored < -limit)
    return -std::int64_t(4000000000000000000);
  if (floored > limit)
    return std::int64_t(4000000000000000000);
  return static_cast<std::int64_t>(floored);
}

// The resampler works in two passes that keep the formula's arithmetic:
// h = t0 * (1 - dx) + t1 * dx along a source row, then v = h0 * (1 - dy) +
// h1 * dy between two such rows, in double, each operation rounded on its
// own. A blended source row depends only on the row and on the columns, so
// it is computed once and serves every output row that reads it; the
// per-column taps and weights are the same on every row and are computed
// once per call. The kernels come in a portable, an SSE2 and an AVX2 form;
// all use only IEEE add, multiply, divide and conversions, never a fused
// operation, so every form gives the same bits.
//
// The columns fall into runs: interior columns, whose two taps are
// neighbours inside the source; edge columns, with a tap outside (masked to
// zero for transparent edges, clamped for extended ones); and, for
// transparent edges, columns whose taps both lie outside. Those blend to +0
// in every channel on every row (zero taps times non-negative weights), so
// their output is written as zeros without blending.

// One output column: its first tap as a byte offset from the first pixel of
// a source row and the weights 1 - dx and dx of its two taps (dx, dy: the
// fractions of a source position). Inside the source the second tap is the
// pixel after the first; what a column near the edges needs besides is kept
// apart (EdgeTaps), so that the columns every row blends take 24 bytes each:
// the table of a wide frame is read from the second-level cache once per
// blended row.
struct Column {
  std::int64_t at0;
  double w0, w1;
};

// A column near the edges: its second tap's offset, which clamping can make
// equal to the first, and, for transparent edges, whether each tap lies
// inside the source (all ones) or reads as zero.
struct EdgeTaps {
  std::int64_t at1;
  std::uint32_t in0, in1;
};

// The source rows a columns kernel blends in one pass over the columns: one
// or two (row[1] null for one), each with the same columns of the source
// row needed next (ahead) to ask the memory for, since source rows are far
// apart and the hardware prefetchers stop at pages.
struct SourceRows {
  const unsigned char *row[2];
  const unsigned char *ahead[2];
  double *blended[2];  // width pixels of four doubles each
};

using ColumnsKernel = void (*)(const SourceRows &rows, const Column *columns,
                               const EdgeTaps *edgeTaps, std::size_t width);
// Blends two blended rows with weights w0 and w1 into output floats.
using RowsKernel = void (*)(const double *h0, const double *h1, double w0,
                            double w1, float *out, std::size_t width);
// Writes width pixels of zeros.
using ZerosKernel = void (*)(float *out, std::size_t width);

struct Kernels {
  ColumnsKernel interior, edge;
  RowsKernel rows;
  ZerosKernel zeros;
};

// The kernels, defined under their own banner below: the widest this
// processor runs for these two images, with streaming stores or ordinary
// ones (the choice never changes a bit), and the fence that orders
// streaming stores before the stores that follow it.
Kernels pickKernels(const Image &source, const Image &output, bool masked,
                    bool stream);
void fenceStores();

// Streaming stores are weakly ordered. The render fences them once, when it
// returns, so that the host sees every pixel by whatever means it learns
// that the render is done; a fence after every row would make each row
// wait for the previous one to reach memory.
struct FenceOnReturn {
  FenceOnReturn() = default;
  FenceOnReturn(const FenceOnReturn &) = delete;
  FenceOnReturn &operator=(const FenceOnReturn &) = delete;
  ~FenceOnReturn() { fenceStores(); }
};

// Output windows up to this size are written with ordinary stores: they
// fit the second-level cache, where the host finds them when it reads them.
// Larger ones are written with streaming stores, which do not read each
// line before writing it and leave the source in the caches.
constexpr std::uint64_t streamAbove = 2u << 20;  // bytes

// Clamps a tap index into [first, last).
inline std::int64_t clampIndex(std::int64_t i, std::int64_t first,
                               std::int64_t last) {
  return i < first ? first : (i >= last ? last - 1 : i);
}

// A run of columns [begin, end) of one kind.
struct ColumnRun {
  enum Kind { zero, edge, interior } kind;
  std::size_t begin, end;
};

// The horizontal side of the mapping, the same on every row of a call: one
// entry per output column and the runs they fall into.
struct ColumnTable {
  std::vector<Column> columns;
  std::vector<EdgeTaps> edges;  // read for the columns of edge runs only
  std::vector<ColumnRun> runs;
};

// The table for `width` output columns from columnBegin. Pixel centres sit
// at +0.5; the distance from the pivot px is divided by the factor s (a
// true division, each step rounded on its own). Taps outside are clamped in
// both modes, so every address is inside the source; for transparent edges
// the mask then zeroes them.
ColumnTable columnTable(const Image &source, int columnBegin, std::size_t width,
                        double px, double s, bool extend) {
  ColumnTable table;
  table.columns.resize(width);
  table.edges.resize(width);
  for (std::size_t k = 0; k < width; ++k) {
    const double sx =
        ((double(std::int64_t(columnBegin) + std::int64_t(k)) + 0.5) - px) / s +
        px - 0.5;
    const double floored = std::floor(sx);
    const std::int64_t i0 = indexOf(floored), i1 = i0 + 1;
    const double f = sx - floored;
    const bool inside0 = i0 >= source.x1() && i0 < source.x2();
    const bool inside1 = i1 >= source.x1() && i1 < source.x2();
    table.columns[k] =
        Column{(clampIndex(i0, source.x1(), source.x2()) - source.x1()) * 16,
               1.0 - f, f};
    table.edges[k] =
        EdgeTaps{(clampIndex(i1, source.x1(), source.x2()) - source.x1()) * 16,
                 extend || inside0 ? ~0u : 0u, extend || inside1 ? ~0u : 0u};
    const ColumnRun::Kind kind = inside0 && inside1 ? ColumnRun::interior
                                 : extend || inside0 || inside1
                                     ? ColumnRun::edge
                                     : ColumnRun::zero;
    std::vector<ColumnRun> &runs = table.runs;
    if (runs.empty() || runs.back().kind != kind)
      runs.push_back(ColumnRun{kind, k, k + 1});
    else
      runs.back().end = k + 1;
  }
  return table;
}

// Row indices that name no source row: a cache slot that holds nothing, and
// a transparent row outside the source, which blends to +0 everywhere (zero
// taps times non-negative weights), all-zero bits.
constexpr std::int64_t noRow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t outsideRow = noRow + 1;

// The vertical side of the mapping for one call: the source rows that
// output row y reads and where they lie.
struct RowMap {
  const Image &source;
  bool extend;
  double py, s;  // the pivot's row coordinate and the factor
  int rowEnd;    // the first output row past the ones rendered

  // The lower tap row i0 and the weight f of the upper one at the pixel
  // centres of output row y, which sit at +0.5 as for the columns.
  void taps(int y, std::int64_t &i0, double &f) const {
    const double sy = ((double(y) + 0.5) - py) / s + py - 0.5;
    const double floored = std::floor(sy);
    i0 = indexOf(floored);
    f = sy - floored;
  }

  // The source row tap row j reads: clamped for extended edges, outsideRow
  // beyond the bounds for transparent ones.
  std::int64_t sourceRow(std::int64_t j) const {
    if (extend)
      return clampIndex(j, source.y1(), source.y2());
    return j >= source.y1() && j < source.y2() ? j : outsideRow;
  }

  const unsigned char *address(std::int64_t row) const {
    return reinterpret_cast<const unsigned char *>(
        pixelAt(source, source.x1(), row));
  }

  // The lowest tap row above `last` that output row y or a later one reads,
  // or `last` when there is none; tap rows only move up as y does.
  std::int64_t next(int y, std::int64_t last) const {
    for (; y < rowEnd; ++y) {
      std::int64_t i0 = 0;
      double f = 0.0;
      taps(y, i0, f);
      if (i0 + 1 > last)
        return i0 > last ? i0 : i0 + 1;
    }
    return last;
  }

  // What to prefetch while tap row i is blended for output row y: the row
  // read three rows later, far enough for its lines to arrive in time.
  const unsigned char *ahead(int y, std::int64_t i) const {
    std::int64_t later = i;
    for (int n = 0; n < 3; ++n)
      later = next(y, later);
    const std::int64_t row = sourceRow(later);
    return address(row == outsideRow ? sourceRow(i) : row);
  }
};

// Two source rows blended along the columns, each slot tagged with the
// source row it holds, so that a row serves every output row that reads it.
class RowCache {
 public:
  explicit RowCache(std::size_t width)
      : width_(width), storage_(width * 8 + 8) {
    // Aligned to a cache line, so that no 32-byte access to a blended pixel
    // straddles two lines.
    double *const first =
        storage_.data() +
        (8 - reinterpret_cast<std::uintptr_t>(storage_.data()) /
                 sizeof(double) % 8) %
            8;
    slot_[0] = first;
    slot_[1] = first + width * 4;
  }

  // The slot holding source row j, claimed for it when absent without
  // evicting row `keep`; `fresh` tells that its blend is still to be made.
  double *claim(std::int64_t j, std::int64_t keep, bool &fresh) {
    fresh = false;
    for (int k = 0; k < 2; ++k)
      if (held_[k] == j)
        return slot_[k];
    const int k = held_[0] == keep ? 1 : 0;
    held_[k] = j;
    if (j == outsideRow)
      std::fill(slot_[k], slot_[k] + width_ * 4, 0.0);
    else
      fresh = true;
    return slot_[k];
  }

 private:
  std::size_t width_;
  std::vector<double> storage_;
  double *slot_[2] = {nullptr, nullptr};
  std::int64_t held_[2] = {noRow, noRow};
};

// Fills output row y from `out` on: blends the source rows it reads along
// the columns where the cache lacks them, then the two rows into the output.
void fillRow(const Kernels &kernels, const ColumnTable &table,
             const RowMap &rows, RowCache &cache, int y, float *out) {
  std::int64_t iy0 = 0;
  double dy = 0.0;
  rows.taps(y, iy0, dy);
  const std::int64_t iy1 = iy0 + 1;
  const std::int64_t j0 = rows.sourceRow(iy0), j1 = rows.sourceRow(iy1);
  const std::size_t width = table.columns.size();
  if (j0 == outsideRow && j1 == outsideRow) {
    kernels.zeros(out, width);  // both rows blend to +0
    return;
  }
  bool fresh0 = false, fresh1 = false;
  double *const h0 = cache.claim(j0, j1, fresh0);
  double *const h1 = cache.claim(j1, j0, fresh1);
  // The fresh rows, blended together in one pass over the columns.
  SourceRows fresh{{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  double *freshSlot[2] = {nullptr, nullptr};
  int count = 0;
  if (fresh0) {
    fresh.row[count] = rows.address(j0);
    fresh.ahead[count] = rows.ahead(y, iy0);
    freshSlot[count++] = h0;
  }
  if (fresh1) {
    fresh.row[count] = rows.address(j1);
    fresh.ahead[count] = rows.ahead(y, iy1);
    freshSlot[count++] = h1;
  }
  const double wy0 = 1.0 - dy;
  for (const ColumnRun &run : table.runs) {
    if (run.kind == ColumnRun::zero) {
      kernels.zeros(out + 4 * run.begin, run.end - run.begin);
      continue;
    }
    const ColumnsKernel blendColumns =
        run.kind == ColumnRun::interior ? kernels.interior : kernels.edge;
    // A block of columns at a time, so that a row just blended is still in
    // the first-level cache when the vertical blend reads it, and so that
    // the output's streaming stores come in short bursts between the
    // blends: a long burst waits for the few lines the core can have on
    // their way to memory while the blending waits behind it.
    constexpr std::size_t block = 64;
    for (std::size_t k = run.begin; k < run.end; k += block) {
      const std::size_t n = std::min(block, run.end - k);
      if (count > 0) {
        for (int r = 0; r < count; ++r)
          fresh.blended[r] = freshSlot[r] + 4 * k;
        blendColumns(fresh, table.columns.data() + k, table.edges.data() + k,
                     n);
      }
      kernels.rows(h0 + 4 * k, h1 + 4 * k, wy0, dy, out + 4 * k, n);
    }
  }
}

void render(Instance &instance, OfxPropertySetHandle inArgs) {
  // Fetch and check: the settings first, then the images (declared in this
  // order so that the output is released first).
  double time = 0.0;
  require(prop->propGetDouble(inArgs, kOfxPropTime, 0, &time),
          "Missing render time.");
  instance.lastRender.store(time, std::memory_order_relaxed);
  const double s = scale(instance, time);
  const double cx = instance.number(centerX) / 100.0;
  const double cy = instance.number(centerY) / 100.0;
  if (!(std::isfinite(cx) && std::isfinite(cy) && cx >= 0.0 && cx <= 1.0 &&
        cy >= 0.0 && cy <= 1.0))
    throw std::runtime_error("Invalid zoom center.");
  const Image source(instance.sourceClip, time);
  const Image output(instance.outputClip, time);
  const bool extend = instance.choice(edges) == 1;
  int window[4] = {0, 0, 0, 0};
  require(prop->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window),
          "Missing render window.");

  // Map: the part of the window inside the output, and the pivot on the
  // source bounds. The differences are taken in 64 bits: extreme bounds
  // overflow 32.
  const int rowBegin = std::max(window[1], output.y1());
  const int rowEnd = std::min(window[3], output.y2());
  const int columnBegin = std::max(window[0], output.x1());
  const int columnEnd = std::min(window[2], output.x2());
  if (rowBegin >= rowEnd)
    return;
  const double px = cx * double(std::int64_t(source.x2()) - source.x1()) +
                    double(source.x1());
  const double py = cy * double(std::int64_t(source.y2()) - source.y1()) +
                    double(source.y1());
  const std::size_t width =
      columnBegin < columnEnd
          ? std::size_t(std::int64_t(columnEnd) - columnBegin)
          : 0;
  const ColumnTable table =
      columnTable(source, columnBegin, width, px, s, extend);
  const RowMap rows{source, extend, py, s, rowEnd};
  const bool stream = std::uint64_t(width) *
                          std::uint64_t(std::int64_t(rowEnd) - rowBegin) * 16 >
                      streamAbove;
  const Kernels kernels = pickKernels(source, output, !extend, stream);
  RowCache cache(width);
  const FenceOnReturn fence;

  // Fill, row by row from the bottom, asking the host's abort before each.
  for (int y = rowBegin; y < rowEnd; ++y) {
    if (fx->abort(instance.effect))
      return;
    if (width == 0)
      continue;
    fillRow(kernels, table, rows, cache, y, pixelAt(output, columnBegin, y));
  }
}

OfxStatus isIdentity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                     OfxPropertySetHandle outArgs) {
  double time = 0.0;
  require(prop->propGetDouble(inArgs, kOfxPropTime, 0, &time), "Missing time.");
  Instance &record = instance(effect);
  record.lastIdentity.store(time, std::memory_order_relaxed);
  // Exactly 1, no tolerance: any other factor changes pixels.
  if (scale(record, time) != 1.0)
    return kOfxStatReplyDefault;
  prop->propSetString(outArgs, kOfxPropName, 0,
                      kOfxImageEffectSimpleSourceClipName);
  prop->propSetDouble(outArgs, kOfxPropTime, 0, time);
  return kOfxStatOK;
}

OfxStatus getClipPreferences(OfxPropertySetHandle outArgs) {
  prop->propSetString(outArgs, kOfxImageEffectPropPreMultiplication, 0,
                      kOfxImagePreMultiplied);
  prop->propSetInt(outArgs, kOfxImageEffectFrameVarying, 0, 1);
  return kOfxStatOK;
}

// ---- rendering kernels: portable, SSE2 and AVX2 ---------------------------

// Portable kernels: the formula written out, for processors other than
// x86-64, and on x86-64 for builds made with TOVREL_PORTABLE_KERNELS (so that
// the exactness tests run them there too).
struct Portable {
  // Adjacent: the second tap is the pixel after the first.
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  static void columns(const SourceRows &rows, const Column *columns,
                      const EdgeTaps *edgeTaps, std::size_t width) {
    for (int r = 0; r < 2 && rows.row[r]; ++r) {
      double *blended = rows.blended[r];
      for (std::size_t k = 0; k < width; ++k, blended += 4) {
        const Column &c = columns[k];
        float t0[4], t1[4];
        tap<Opaque, Unpremultiplied, Masked>(
            rows.row[r] + c.at0, Adjacent ? ~0u : edgeTaps[k].in0, t0);
        tap<Opaque, Unpremultiplied, Masked>(
            rows.row[r] + (Adjacent ? c.at0 + 16 : edgeTaps[k].at1),
            Adjacent ? ~0u : edgeTaps[k].in1, t1);
        for (int i = 0; i < 4; ++i)
          blended[i] = double(t0[i]) * c.w0 + double(t1[i]) * c.w1;
      }
    }
  }

  template <bool Unpremultiplied, bool Stream>
  static void rows(const double *h0, const double *h1, double w0, double w1,
                   float *out, std::size_t width) {
    for (std::size_t k = 0; k < width; ++k, h0 += 4, h1 += 4, out += 4) {
      float v[4];
      for (int i = 0; i < 4; ++i)
        v[i] = static_cast<float>(h0[i] * w0 + h1[i] * w1);
      if (Unpremultiplied) {
        const float a = v[3];
        for (int i = 0; i < 3; ++i)
          v[i] = a > 1e-8f ? v[i] / a : 0.0f;  // NaN alpha fails the test
      }
      std::memcpy(out, v, sizeof v);
    }
  }

  template <bool Stream>
  static void zeros(float *out, std::size_t width) {
    std::memset(out, 0, width * 4 * sizeof(float));
  }

 private:
  template <bool Opaque, bool Unpremultiplied, bool Masked>
  static void tap(const unsigned char *p, std::uint32_t inside, float *t) {
    if (Masked && !inside) {
      t[0] = t[1] = t[2] = t[3] = 0.0f;
      return;
    }
    std::memcpy(t, p, 4 * sizeof(float));
    if (Opaque)
      t[3] = 1.0f;
    if (Unpremultiplied)
      for (int i = 0; i < 3; ++i)
        t[i] *= t[3];
  }
};

// Loops of a few instructions per pixel are unrolled, so that counting
// and branching do not take a third of them.
#if defined(__GNUC__) || defined(__clang__)
#define TOVREL_UNROLL(n) _Pragma(TOVREL_UNROLL_TEXT(GCC unroll n))
#define TOVREL_UNROLL_TEXT(text) #text
#else
#define TOVREL_UNROLL(n)
#endif

#if defined(__SSE2__) || defined(_M_X64)
// SSE2 is part of x86-64: these kernels need no run-time check. A pixel is
// two registers of two doubles (R, G and B, A).
struct Sse2 {
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  static void columns(const SourceRows &rows, const Column *columns,
                      const EdgeTaps *edgeTaps, std::size_t width) {
    if (rows.row[1])
      columnsOf<Opaque, Unpremultiplied, Masked, Adjacent, 2>(rows, columns,
                                                              edgeTaps, width);
    else
      columnsOf<Opaque, Unpremultiplied, Masked, Adjacent, 1>(rows, columns,
                                                              edgeTaps, width);
  }

  // Streaming stores keep a frame that does not fit the caches from
  // evicting the source; they need 16-byte alignment.
  template <bool Unpremultiplied, bool Stream>
  static void rows(const double *h0, const double *h1, double w0, double w1,
                   float *out, std::size_t width) {
    if (Stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
      rowsTo<Unpremultiplied, true>(h0, h1, w0, w1, out, width);
    } else {
      rowsTo<Unpremultiplied, false>(h0, h1, w0, w1, out, width);
    }
  }

  template <bool Stream>
  static void zeros(float *out, std::size_t width) {
    const __m128 zero = _mm_setzero_ps();
    if (Stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
      for (std::size_t k = 0; k < width; ++k, out += 4)
        _mm_stream_ps(out, zero);
    } else {
      for (std::size_t k = 0; k < width; ++k, out += 4)
        _mm_storeu_ps(out, zero);
    }
  }

  // One tap as floats: alpha forced to 1 for an opaque source, colour
  // multiplied by alpha in single precision for an unpremultiplied one,
  // and all four zero when the tap lies outside (transparent edges).
  template <bool Opaque, bool Unpremultiplied, bool Masked>
  static __m128 tap(const unsigned char *p, std::uint32_t inside) {
    __m128 t = _mm_loadu_ps(reinterpret_cast<const float *>(p));
    if (Opaque)
      t = _mm_or_ps(_mm_and_ps(t, colour()), _mm_set_ps(1.0f, 0, 0, 0));
    if (Unpremultiplied)
      t = withAlphaOf(t, _mm_mul_ps(t, alpha(t)));
    if (Masked)
      t = _mm_and_ps(t, _mm_castsi128_ps(_mm_set1_epi32(int(inside))));
    return t;
  }

  // Colour divided by alpha in single precision when alpha > 1e-8, else
  // zero; an unordered compare fails for a NaN alpha. Alpha is kept.
  static __m128 unpremultiply(__m128 v) {
    const __m128 a = alpha(v);
    const __m128 keep = _mm_cmpgt_ps(a, _mm_set1_ps(1e-8f));
    return withAlphaOf(v, _mm_and_ps(_mm_div_ps(v, a), keep));
  }

 private:
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent,
            int Count>
  static void columnsOf(const SourceRows &rows, const Column *columns,
                        const EdgeTaps *edgeTaps, std::size_t width) {
    const unsigned char *const row0 = rows.row[0], *const row1 = rows.row[1];
    const unsigned char *const ahead0 = rows.ahead[0];
    const unsigned char *const ahead1 = rows.ahead[1];
    double *out0 = rows.blended[0], *out1 = rows.blended[1];
    // out1 moves only with a second row: it is null without one.
    TOVREL_UNROLL(2)
    for (std::size_t k = 0; k < width; ++k, out0 += 4) {
      const Column &c = columns[k];
      const std::int64_t at1 = Adjacent ? c.at0 + 16 : edgeTaps[k].at1;
      const std::uint32_t in0 = Adjacent ? ~0u : edgeTaps[k].in0;
      const std::uint32_t in1 = Adjacent ? ~0u : edgeTaps[k].in1;
      const __m128d w0 = _mm_set1_pd(c.w0), w1 = _mm_set1_pd(c.w1);
      _mm_prefetch(reinterpret_cast<const char *>(ahead0 + c.at0), _MM_HINT_T0);
      blend<Opaque, Unpremultiplied, Masked>(row0 + c.at0, row0 + at1, in0, in1,
                                             w0, w1, out0);
      if (Count == 2) {
        _mm_prefetch(reinterpret_cast<const char *>(ahead1 + c.at0),
                     _MM_HINT_T0);
        blend<Opaque, Unpremultiplied, Masked>(row1 + c.at0, row1 + at1, in0,
                                               in1, w0, w1, out1 + 4 * k);
      }
    }
  }

  template <bool Opaque, bool Unpremultiplied, bool Masked>
  static void blend(const unsigned char *p0, const unsigned char *p1,
                    std::uint32_t in0, std::uint32_t in1, __m128d w0,
                    __m128d w1, double *out) {
    if (!Opaque && !Unpremultiplied && !Masked) {
      // Taps used as stored: two floats at a time widened straight from
      // memory, with no shuffle to reach the upper two.
      _mm_storeu_pd(out, _mm_add_pd(_mm_mul_pd(widen(p0), w0),
                                    _mm_mul_pd(widen(p1), w1)));
      _mm_storeu_pd(out + 2, _mm_add_pd(_mm_mul_pd(widen(p0 + 8), w0),
                                        _mm_mul_pd(widen(p1 + 8), w1)));
      return;
    }
    const __m128 t0 = tap<Opaque, Unpremultiplied, Masked>(p0, in0);
    const __m128 t1 = tap<Opaque, Unpremultiplied, Masked>(p1, in1);
    _mm_storeu_pd(out, _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(t0), w0),
                                  _mm_mul_pd(_mm_cvtps_pd(t1), w1)));
    _mm_storeu_pd(out + 2, _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(high(t0)), w0),
                                      _mm_mul_pd(_mm_cvtps_pd(high(t1)), w1)));
  }

  template <bool Unpremultiplied, bool Stream>
  static void rowsTo(const double *h0, const double *h1, double w0, double w1,
                     float *out, std::size_t width) {
    const __m128d a = _mm_set1_pd(w0), b = _mm_set1_pd(w1);
    TOVREL_UNROLL(4)
    for (std::size_t k = 0; k < width; ++k, h0 += 4, h1 += 4, out += 4) {
      const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(h0), a),
                                    _mm_mul_pd(_mm_loadu_pd(h1), b));
      const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(h0 + 2), a),
                                    _mm_mul_pd(_mm_loadu_pd(h1 + 2), b));
      __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
      if (Unpremultiplied)
        v = unpremultiply(v);
      if (Stream)
        _mm_stream_ps(out, v);
      else
        _mm_storeu_ps(out, v);
    }
  }

  static __m128 high(__m128 v) { return _mm_movehl_ps(v, v); }
  // The two floats at p as doubles. Read as eight bytes of integer: the
  // floats are no double, nor aligned as one.
  static __m128d widen(const unsigned char *p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
  }
  static __m128 alpha(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
  }
  static __m128 colour() {
    return _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  }
  // R, G, B from rgb and A from v, bit for bit.
  static __m128 withAlphaOf(__m128 v, __m128 rgb) {
    return _mm_or_ps(_mm_and_ps(rgb, colour()), _mm_andnot_ps(colour(), v));
  }
};
#endif

#if TOVREL_WIDE_SIMD && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define TOVREL_AVX2_KERNELS 1
// AVX2 kernels, chosen at run time: a pixel is one register of four
// doubles. Compiled for AVX2 alone; FMA stays off so that products and sums
// round on their own, as in the other kernels.
struct Avx2 {
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  __attribute__((target("avx2"))) static void columns(const SourceRows &rows,
                                                      const Column *columns,
                                                      const EdgeTaps *edgeTaps,
                                                      std::size_t width) {
    if (rows.row[1])
      columnsOf<Opaque, Unpremultiplied, Masked, Adjacent, 2>(rows, columns,
                                                              edgeTaps, width);
    else
      columnsOf<Opaque, Unpremultiplied, Masked, Adjacent, 1>(rows, columns,
                                                              edgeTaps, width);
  }

  template <bool Unpremultiplied, bool Stream>
  __attribute__((target("avx2"))) static void rows(const double *h0,
                                                   const double *h1, double w0,
                                                   double w1, float *out,
                                                   std::size_t width) {
    if (Stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
      rowsTo<Unpremultiplied, true>(h0, h1, w0, w1, out, width);
    } else {
      rowsTo<Unpremultiplied, false>(h0, h1, w0, w1, out, width);
    }
  }

 private:
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent,
            int Count>
  __attribute__((target("avx2"))) static void columnsOf(
      const SourceRows &rows, const Column *columns, const EdgeTaps *edgeTaps,
      std::size_t width) {
    const unsigned char *const row0 = rows.row[0], *const row1 = rows.row[1];
    const unsigned char *const ahead0 = rows.ahead[0];
    const unsigned char *const ahead1 = rows.ahead[1];
    double *out0 = rows.blended[0], *out1 = rows.blended[1];
    // out1 moves only with a second row: it is null without one.
    TOVREL_UNROLL(2)
    for (std::size_t k = 0; k < width; ++k, out0 += 4) {
      const Column &c = columns[k];
      const std::int64_t at1 = Adjacent ? c.at0 + 16 : edgeTaps[k].at1;
      const std::uint32_t in0 = Adjacent ? ~0u : edgeTaps[k].in0;
      const std::uint32_t in1 = Adjacent ? ~0u : edgeTaps[k].in1;
      const __m256d w0 = _mm256_broadcast_sd(&c.w0);
      const __m256d w1 = _mm256_broadcast_sd(&c.w1);
      _mm_prefetch(reinterpret_cast<const char *>(ahead0 + c.at0), _MM_HINT_T0);
      blend<Opaque, Unpremultiplied, Masked>(row0 + c.at0, row0 + at1, in0, in1,
                                             w0, w1, out0);
      if (Count == 2) {
        _mm_prefetch(reinterpret_cast<const char *>(ahead1 + c.at0),
                     _MM_HINT_T0);
        blend<Opaque, Unpremultiplied, Masked>(row1 + c.at0, row1 + at1, in0,
                                               in1, w0, w1, out1 + 4 * k);
      }
    }
  }

  template <bool Opaque, bool Unpremultiplied, bool Masked>
  __attribute__((target("avx2"))) static void blend(
      const unsigned char *p0, const unsigned char *p1, std::uint32_t in0,
      std::uint32_t in1, __m256d w0, __m256d w1, double *out) {
    const __m128 t0 = Sse2::tap<Opaque, Unpremultiplied, Masked>(p0, in0);
    const __m128 t1 = Sse2::tap<Opaque, Unpremultiplied, Masked>(p1, in1);
    _mm256_storeu_pd(out,
                     _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(t0), w0),
                                   _mm256_mul_pd(_mm256_cvtps_pd(t1), w1)));
  }

  template <bool Unpremultiplied, bool Stream>
  __attribute__((target("avx2"))) static void rowsTo(const double *h0,
                                                     const double *h1,
                                                     double w0, double w1,
                                                     float *out,
                                                     std::size_t width) {
    const __m256d a = _mm256_set1_pd(w0), b = _mm256_set1_pd(w1);
    TOVREL_UNROLL(4)
    for (std::size_t k = 0; k < width; ++k, h0 += 4, h1 += 4, out += 4) {
      __m128 v =
          _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(h0), a),
                                        _mm256_mul_pd(_mm256_loadu_pd(h1), b)));
      if (Unpremultiplied)
        v = Sse2::unpremultiply(v);
      if (Stream)
        _mm_stream_ps(out, v);
      else
        _mm_storeu_ps(out, v);
    }
  }
};
#endif

template <class Family, bool Opaque, bool Unpremultiplied>
void pickColumns(bool masked, Kernels &kernels) {
  kernels.interior =
      &Family::template columns<Opaque, Unpremultiplied, false, true>;
  kernels.edge =
      masked ? &Family::template columns<Opaque, Unpremultiplied, true, false>
             : &Family::template columns<Opaque, Unpremultiplied, false, false>;
}

template <class Family, bool Stream>
void pickKernels(const Image &source, const Image &output, bool masked,
                 Kernels &kernels) {
  if (source.opaque) {
    if (source.unpremultiplied)
      pickColumns<Family, true, true>(masked, kernels);
    else
      pickColumns<Family, true, false>(masked, kernels);
  } else {
    if (source.unpremultiplied)
      pickColumns<Family, false, true>(masked, kernels);
    else
      pickColumns<Family, false, false>(masked, kernels);
  }
  kernels.rows = output.unpremultiplied ? &Family::template rows<true, Stream>
                                        : &Family::template rows<false, Stream>;
}

template <bool Stream>
Kernels pickKernels(const Image &source, const Image &output, bool masked) {
  Kernels kernels{};
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(TOVREL_PORTABLE_KERNELS)
  pickKernels<Sse2, Stream>(source, output, masked, kernels);
  kernels.zeros = &Sse2::zeros<Stream>;
#if defined(TOVREL_AVX2_KERNELS)
  if (__builtin_cpu_supports("avx2"))
    pickKernels<Avx2, Stream>(source, output, masked, kernels);
#endif
#else
  pickKernels<Portable, Stream>(source, output, masked, kernels);
  kernels.zeros = &Portable::zeros<Stream>;
#endif
  return kernels;
}

Kernels pickKernels(const Image &source, const Image &output, bool masked,
                    bool stream) {
  return stream ? pickKernels<true>(source, output, masked)
                : pickKernels<false>(source, output, masked);
}

void fenceStores() {
#if defined(__SSE2__) || defined(_M_X64)
  _mm_sfence();
#endif
}

// ---- edits: reactions to the user's changes -------------------------------

// Closes an open parameter edit on every path out of its scope.
class EditGuard {
 public:
  explicit EditGuard(OfxParamSetHandle set) : set_(set) {
    params->paramEditBegin(set_, "Tovrel settings");
  }
  ~EditGuard() { params->paramEditEnd(set_); }
  EditGuard(const EditGuard &) = delete;
  EditGuard &operator=(const EditGuard &) = delete;

 private:
  OfxParamSetHandle set_;
};

void reverseDirection(Instance &instance) {
  // Read both before the edit opens: a failed read changes nothing.
  const double oldStart = instance.number(startZoom);
  const double oldEnd = instance.number(endZoom);
  EditGuard edit(instance.paramSet);
  params->paramSetValue(setting(instance, startZoom), oldEnd);
  params->paramSetValue(setting(instance, endZoom), oldStart);
}

// Writes a number as printf's %.12g does; NaN of either sign as "nan".
void writeNumber(std::ostringstream &text, double value) {
  if (std::isnan(value))
    text << "nan";
  else
    text << value;
}

void writeRange(std::ostringstream &text, double first, double last) {
  writeNumber(text, first);
  text << "..";
  writeNumber(text, last);
}

void showTimingDetails(Instance &instance, OfxPropertySetHandle inArgs) {
  double time = 0.0;
  require(prop->propGetDouble(inArgs, kOfxPropTime, 0, &time),
          "Missing current time.");
  std::ostringstream text;
  // The classic locale: a host's global locale must not turn the decimal
  // point into a comma or group digits.
  text.imbue(std::locale::classic());
  text.precision(12);
  text << "Build " << buildText << " | host " << hostName << " | button time ";
  writeNumber(text, time);
  text << " | last render ";
  writeNumber(text, instance.lastRender.load(std::memory_order_relaxed));
  text << " | last identity ";
  writeNumber(text, instance.lastIdentity.load(std::memory_order_relaxed));
  try {
    const FrameRange out = outputRange(instance);
    text << " | output ";
    writeRange(text, out.first, out.last);
  } catch (const std::exception &error) {
    text << " | " << error.what();
  }
  FrameRange bounds;
  if (timelineBounds(instance, bounds)) {
    text << " | instance ";
    writeRange(text, bounds.first, bounds.last);
  } else {
    text << " | instance range unavailable";
  }
  try {
    const FrameRange used = hostRange(instance);
    text << " | used ";
    writeRange(text, used.first, used.last);
    text << " | zoom ";
    try {
      writeNumber(text, scale(instance, time));
    } catch (const std::exception &error) {
      text << " | " << error.what();
    }
  } catch (const std::exception &error) {
    text << " | " << error.what();
  }
  const std::string line = text.str();
  params->paramSetValue(setting(instance, status), line.c_str());
}

#if defined(__APPLE__)
// On the main thread: [[NSWorkspace sharedWorkspace] openURL:
// [NSURL URLWithString:@productPage]], through the Objective-C runtime so
// that this file stays C++.
void openProductPageOnMainThread(void *) {
  using Send = id (*)(id, SEL);
  using SendPointer = id (*)(id, SEL, const void *);
  using SendObject = BOOL (*)(id, SEL, id);
  id text = reinterpret_cast<SendPointer>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSString")),
      sel_registerName("stringWithUTF8String:"), productPage);
  id url = reinterpret_cast<SendPointer>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSURL")),
      sel_registerName("URLWithString:"), text);
  id workspace = reinterpret_cast<Send>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSWorkspace")),
      sel_registerName("sharedWorkspace"));
  if (workspace && url)
    reinterpret_cast<SendObject>(objc_msgSend)(
        workspace, sel_registerName("openURL:"), url);
}

void openTovrelWebsite() {
  dispatch_async_f(dispatch_get_main_queue(), nullptr,
                   openProductPageOnMainThread);
}
#elif defined(__unix__)
// Whether path names a regular file, symbolic links followed. Through the
// system call where there is one: the C library's stat binds to a newer
// library version than the module may require (x86-64's kernel record is
// the library's struct stat).
bool regularFile(const char *path) {
  struct stat file;
#if defined(SYS_stat)
  if (syscall(SYS_stat, path, &file) != 0)
    return false;
#else
  if (stat(path, &file) != 0)
    return false;
#endif
  return S_ISREG(file.st_mode);
}

// Finds xdg-open on PATH before forking: after fork only async-signal-safe
// calls are allowed in a threaded host. Only absolute folders count: an
// empty or relative entry would mean the host's current folder, which may
// hold anything (a downloaded project, say). The match must be a regular
// file we may execute; folders, devices and plain files are passed over.
bool findOnPath(const char *program, std::string &found) {
  const char *path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      candidate += '/';
      candidate += program;
      if (regularFile(candidate.c_str()) &&
          access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        return true;
      }
    }
    if (colon == std::string_view::npos)
      return false;
    rest.remove_prefix(colon + 1);
  }
}

// In the launched child, before exec: the host's signal dispositions and
// mask are its own business. Handlers are reset by exec anyway, but ignored
// signals and the blocked mask would be inherited by the browser.
void restoreDefaultSignals() {
  struct sigaction standard;
  std::memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    sigaction(signal, &standard, nullptr);  // fails harmlessly on some
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Launches xdg-open with the address as its one argument, no shell in
// between. A short-lived middle process starts it and exits at once, so the
// browser is adopted by init and never becomes a zombie of the host; we
// wait only for the middle process. The browser runs in a session of its
// own, with default signal handling, so that the host's terminal and its
// signal set-up do not reach it. Failures are silent, as a click on a link
// that does nothing would be.
void openTovrelWebsite() {
  std::string program;
  if (!findOnPath("xdg-open", program))
    return;
  char *const argv[] = {const_cast<char *>("xdg-open"),
                        const_cast<char *>(productPage), nullptr};
#if defined(TOVREL_FUZZ_LAUNCH_RECORDER)
  // The fuzzing build presses the button thousands of times a second: it
  // checks what would be launched instead of forking (the launch itself
  // has tests of its own).
  const std::string_view name = "/xdg-open";
  if (program.front() != '/' || program.size() <= name.size() ||
      program.compare(program.size() - name.size(), name.size(), name) != 0 ||
      std::strcmp(argv[0], "xdg-open") != 0 ||
      std::strcmp(argv[1], productPage) != 0 || argv[2] != nullptr)
    std::abort();
  return;
#endif
  const long openMax = sysconf(_SC_OPEN_MAX);
  // No host signal handler may run in the children before they have reset
  // the handlers: block everything across the fork. On Linux sigprocmask
  // sets the calling thread's mask only, like pthread_sigmask, and needs no
  // newer C library than the rest of the module.
  sigset_t all, previous;
  sigfillset(&all);
  if (sigprocmask(SIG_SETMASK, &all, &previous) != 0)
    return;
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t launched = fork();
    if (launched == 0) {
      restoreDefaultSignals();
      setsid();
      // The browser must not keep the host's files and sockets open.
#if defined(SYS_close_range)
      if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
        for (long fd = 3; fd < openMax && fd < 65536; ++fd)
          close(static_cast<int>(fd));
      execve(program.c_str(), argv, environ);
      _exit(127);
    }
    _exit(0);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (middle < 0)
    return;
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}
#elif defined(_WIN32)
// Asks the shell to open the address with the "open" verb, as a click on a
// link does: the address is the one argument, no command line is built, and
// the shell returns once it has handed the address to the browser. The
// shell may need COM on this thread; a host that set it up in another mode
// keeps it, and ours is taken down again. Failures are silent.
void openTovrelWebsite() {
  constexpr unsigned long apartmentThreaded = 0x2, noOle1Dde = 0x4;
  constexpr int showNormal = 1;
  wchar_t address[sizeof productPage];
  for (std::size_t i = 0; i < sizeof productPage; ++i)
    address[i] = static_cast<unsigned char>(productPage[i]);  // plain ASCII
  const long com = CoInitializeEx(nullptr, apartmentThreaded | noOle1Dde);
  ShellExecuteW(nullptr, L"open", address, nullptr, nullptr, showNormal);
  if (com >= 0)  // S_OK or S_FALSE: ours to take down
    CoUninitialize();
}
#else
void openTovrelWebsite() {}
#endif

void changed(Instance &instance, OfxPropertySetHandle inArgs) {
  if (readString(inArgs, kOfxPropChangeReason) != kOfxChangeUserEdited)
    return;
  const std::string name = readString(inArgs, kOfxPropName);
  if (name == website) {
    openTovrelWebsite();
    return;  // opening a page is no reason to clear an error
  }
  if (name == swap)
    reverseDirection(instance);
  else if (name == diagnostics)
    showTimingDetails(instance, inArgs);
  // Any user edit may have mended what failed; the next render tells.
  if (messages)
    messages->clearPersistentMessage(instance.effect);
}

// ---- dispatch --------------------------------------------------------------

OfxStatus route(const char *action, const void *handle,
                OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
  if (!action)
    return kOfxStatReplyDefault;  // no name matches no action
  const std::string_view name(action);
  if (name == kOfxActionLoad)
    return load();
  if (name == kOfxActionDescribe)
    return describe(effectOf(handle));
  if (name == kOfxImageEffectActionDescribeInContext)
    return describeInContext(effectOf(handle));
  if (name == kOfxActionCreateInstance)
    return createInstance(effectOf(handle));
  if (name == kOfxActionDestroyInstance)
    return destroyInstance(effectOf(handle));
  if (name == kOfxImageEffectActionGetClipPreferences)
    return getClipPreferences(outArgs);
  if (name == kOfxImageEffectActionIsIdentity)
    return isIdentity(effectOf(handle), inArgs, outArgs);
  if (name == kOfxImageEffectActionRender) {
    render(instance(effectOf(handle)), inArgs);
    return kOfxStatOK;
  }
  if (name == kOfxActionInstanceChanged) {
    changed(instance(effectOf(handle)), inArgs);
    return kOfxStatOK;
  }
  if (name == kOfxActionUnload)
    return kOfxStatOK;
  return kOfxStatReplyDefault;
}

// The one place where failures become statuses; nothing unwinds into the
// host.
OfxStatus entry(const char *action, const void *handle,
                OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
  try {
    return route(action, handle, inArgs, outArgs);
  } catch (const std::bad_alloc &) {
    return kOfxStatErrMemory;
  } catch (const std::exception &error) {
    // The text is an argument, never the format: it may hold a '%'.
    if (messages && handle)
      messages->setPersistentMessage(const_cast<void *>(handle),
                                     kOfxMessageError, "tovrel.error", "%s",
                                     error.what());
    return kOfxStatFailed;
  } catch (...) {
    return kOfxStatFailed;
  }
}

}  // namespace

TOVREL_EXPORT int OfxGetNumberOfPlugins(void) {
  return 1;
}

TOVREL_EXPORT OfxPlugin *OfxGetPlugin(int nth) {
  return nth == 0 ? &plugin : nullptr;
}
