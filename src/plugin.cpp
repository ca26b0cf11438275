// plugin.cpp - Tovrel Auto Zoom, an OpenFX image-effect plug-in.
//
// A filter that zooms its source smoothly from a start scale to an end scale
// across the frame range of the clip it is applied to, with no keyframes.
//
// Sections, in order:
//   shell        entry points, the plug-in record, host suites
//   description  the effect, its two clips, its settings and page
//   instance     the per-instance record and setting access
//   timing       the frame range in use and the zoom factor at a time
//   rendering    image access, the render's glue to the resampler
//                (resample.h, with its kernel families in kernels.h),
//                identity, clip preferences
//   edits        reactions to the user's edits and the three buttons (the
//                product page opens through launch.h)
//   dispatch     actions routed to their handlers, failures to statuses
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
#include "launch.h"
#include "openfx/core.h"
#include "openfx/names.h"
#include "openfx/suites.h"
#include "readout.h"
#include "resample.h"
#include "zoom.h"

#if defined(_WIN32)
#define TOVREL_EXPORT extern "C" __declspec(dllexport)
#else
#define TOVREL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// ---- shell: the plug-in record, host binding and suites -------------------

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
namespace setting {
constexpr char brand[] = "brand";
constexpr char zoom[] = "zoom";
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
}  // namespace setting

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

// The catalogue, in definition order; the page lists every row above it.
constexpr Setting catalogue[] = {
    row::label(setting::brand, "TOVREL", nullptr, "Auto zoom by Orbwell"),

    row::group(setting::zoom, "Zoom", nullptr, true),
    row::number(setting::startZoom, "From", setting::zoom, 1.0, 0.1, 10.0,
                "Scale on the first visible frame. 1.0 keeps the original "
                "framing."),
    row::number(setting::endZoom, "To", setting::zoom, 1.1, 0.1, 10.0,
                "Scale on the last visible frame. Use Reverse direction for a "
                "zoom-out."),
    row::button(setting::swap, "Reverse direction", setting::zoom, true),
    row::choice(setting::easing, "Feel", setting::zoom,
                optionsOf(tov::easingOptions),
                "Linear keeps a steady pace. Smooth and Smoother soften both "
                "ends."),

    row::group(setting::framing, "Framing", nullptr, false),
    row::number(setting::centerX, "Center X (%)", setting::framing, 50.0, 0.0,
                100.0),
    row::number(setting::centerY, "Center Y (%)", setting::framing, 50.0, 0.0,
                100.0, "0% is the bottom of the frame; 100% is the top."),
    row::choice(setting::edges, "Image edges", setting::framing,
                optionsOf(tov::edgeOptions)),

    row::group(setting::timing, "Timing & motion", nullptr, false),
    row::number(setting::motionStart, "Begin at (%)", setting::timing, 0.0, 0.0,
                100.0,
                "Percentage of this clip to hold before the zoom begins."),
    row::number(setting::motionEnd, "Finish at (%)", setting::timing, 100.0,
                0.0, 100.0,
                "Percentage of this clip at which the end zoom is reached."),
    row::choice(setting::interpolation, "Zoom progression", setting::timing,
                optionsOf(tov::progressionOptions),
                "Relative scale maintains a constant proportional zoom rate "
                "before easing."),
    row::label(setting::timingNote, "CLIP RELATIVE", setting::timing,
               "Follows clip length"),

    row::group(setting::about, "Orbwell \u00b7 " TOVREL_VERSION_TEXT, nullptr,
               false),
    row::button(setting::website, productPageLabel, setting::about, false,
                "Open the Tovrel product page in your default browser."),
    row::group(setting::debug, "Troubleshooting", setting::about, false),
    row::button(setting::diagnostics, "Show timing details", setting::debug,
                false),
    row::text(setting::status, "Timing details", setting::debug,
              "Click Show timing details to inspect the host ranges."),

    row::page(setting::page, "Tovrel"),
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
    setting::startZoom,     setting::endZoom,     setting::easing,
    setting::interpolation, setting::centerX,     setting::centerY,
    setting::edges,         setting::motionStart, setting::motionEnd,
    setting::status};

// Whether CreateInstance fetches the setting of this name (one of the
// names above, compared by address).
constexpr bool fetched(const char *name) {
  for (const char *f : fetchedSettings)
    if (f == name)
      return true;
  return false;
}

class Instance;
template <const char *name>
OfxParamHandle handleOf(const Instance &instance);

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
  template <const char *name>
  double number() const {
    double value = 0.0;
    require(params->paramGetValue(handleOf<name>(*this), &value),
            "Cannot read setting.");
    return value;
  }

  template <const char *name>
  int choice() const {
    int value = 0;
    require(params->paramGetValue(handleOf<name>(*this), &value),
            "Cannot read setting.");
    return value;
  }
};

// The setting's host handle. Only a fetched setting can be asked for, which
// the compiler checks, so every lookup finds its handle.
template <const char *name>
OfxParamHandle handleOf(const Instance &instance) {
  static_assert(fetched(name),
                "a setting read or written after creation must be in "
                "fetchedSettings");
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

Instance &instanceOf(OfxImageEffectHandle effect) {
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
  auto instance = std::make_unique<Instance>();
  instance->effect = effect;
  fx->getParamSet(effect, &instance->paramSet);
  for (const char *name : fetchedSettings) {
    OfxParamHandle handle = nullptr;
    require(params->paramGetHandle(instance->paramSet, name, &handle, nullptr),
            "Missing setting.");
    instance->settings.emplace(name, handle);
  }
  require(fx->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName,
                            &instance->sourceClip, nullptr),
          "Missing source.");
  require(fx->clipGetHandle(effect, kOfxImageEffectOutputClipName,
                            &instance->outputClip, nullptr),
          "Missing output.");
  OfxPropertySetHandle p = nullptr;
  fx->getPropertySet(effect, &p);
  require(prop->propSetPointer(p, kOfxPropInstanceData, 0, instance.get()),
          "Cannot store instance.");
  instance.release();  // the host holds it now
  return kOfxStatOK;
}

OfxStatus destroyInstance(OfxImageEffectHandle effect) {
  Instance *instance = &instanceOf(effect);
  OfxPropertySetHandle p = nullptr;
  fx->getPropertySet(effect, &p);
  prop->propSetPointer(p, kOfxPropInstanceData, 0, nullptr);
  delete instance;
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
  const double start = instance.number<setting::startZoom>();
  const double end = instance.number<setting::endZoom>();
  const FrameRange range = hostRange(instance);
  const double ms = instance.number<setting::motionStart>();
  const double me = instance.number<setting::motionEnd>();
  // Tested again here: the Resolve shift can push a valid range out.
  if (!validRange(range.first, range.last) || !std::isfinite(time) ||
      !std::isfinite(ms) || !std::isfinite(me) || !(ms >= 0.0) ||
      !(me <= 100.0) || !(ms < me))
    throw std::runtime_error(
        "Invalid timing. First <= last; motion start must be below motion "
        "end.");
  const double p = tov::progress(time, range.first, range.last, ms, me);
  const int curve = instance.choice<setting::easing>();
  const int progression = instance.choice<setting::interpolation>();
  return tov::zoom(start, end, p, curve, progression);
}

// ---- rendering: images, the resampler's glue, identity, preferences ------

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

  tov::resampler::PixelView view() const {
    return {data, x1(), y1(), x2(), y2(), rowBytes, unpremultiplied, opaque};
  }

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

// The module's widest kernel family: a build may cap it (the portable
// kernels only, or no AVX2); within the cap the processor decides.
#ifndef TOVREL_WIDE_SIMD
#define TOVREL_WIDE_SIMD 1
#endif
tov::kernels::Family kernelCap() {
#if defined(TOVREL_FUZZ_EVERY_FAMILY)
  // The fuzzing build renders with each family in turn, so that hostile
  // input reaches every kernel.
  static std::atomic<unsigned> next{0};
  return tov::kernels::Family(next.fetch_add(1, std::memory_order_relaxed) %
                              (unsigned(tov::kernels::Family::avx512) + 1));
#elif defined(TOVREL_PORTABLE_KERNELS)
  return tov::kernels::Family::portable;
#elif !TOVREL_WIDE_SIMD
  return tov::kernels::Family::sse2;
#else
  return tov::kernels::Family::avx512;
#endif
}

void render(Instance &instance, OfxPropertySetHandle inArgs) {
  // Fetch and check: the settings first, then the images (declared in this
  // order so that the output is released first).
  double time = 0.0;
  require(prop->propGetDouble(inArgs, kOfxPropTime, 0, &time),
          "Missing render time.");
  instance.lastRender.store(time, std::memory_order_relaxed);
  const double s = scale(instance, time);
  const double cx = instance.number<setting::centerX>() / 100.0;
  const double cy = instance.number<setting::centerY>() / 100.0;
  if (!(std::isfinite(cx) && std::isfinite(cy) && cx >= 0.0 && cx <= 1.0 &&
        cy >= 0.0 && cy <= 1.0))
    throw std::runtime_error("Invalid zoom center.");
  const Image source(instance.sourceClip, time);
  const Image output(instance.outputClip, time);
  const bool extend =
      instance.choice<setting::edges>() == int(tov::Edges::extend);
  int window[4] = {0, 0, 0, 0};
  require(prop->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window),
          "Missing render window.");

  // The pivot on the source bounds. The differences are taken in 64 bits:
  // extreme bounds overflow 32.
  const double px = cx * double(std::int64_t(source.x2()) - source.x1()) +
                    double(source.x1());
  const double py = cy * double(std::int64_t(source.y2()) - source.y1()) +
                    double(source.y1());
  tov::resampler::resample(
      source.view(), output.view(),
      {window[0], window[1], window[2], window[3]}, s, {px, py},
      extend ? tov::resampler::Edges::extend
             : tov::resampler::Edges::transparent,
      [&] { return fx->abort(instance.effect) != 0; }, kernelCap());
}

OfxStatus isIdentity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                     OfxPropertySetHandle outArgs) {
  double time = 0.0;
  require(prop->propGetDouble(inArgs, kOfxPropTime, 0, &time), "Missing time.");
  Instance &instance = instanceOf(effect);
  instance.lastIdentity.store(time, std::memory_order_relaxed);
  // Exactly 1, no tolerance: any other factor changes pixels.
  if (scale(instance, time) != 1.0)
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
  const double oldStart = instance.number<setting::startZoom>();
  const double oldEnd = instance.number<setting::endZoom>();
  EditGuard edit(instance.paramSet);
  params->paramSetValue(handleOf<setting::startZoom>(instance), oldEnd);
  params->paramSetValue(handleOf<setting::endZoom>(instance), oldStart);
}

// Writes a number as printf's %.12g does; NaN of either sign as "nan".
void writeNumber(std::ostringstream &text, double value) {
  if (std::isnan(value))
    text << tov::readout::notANumber;
  else
    text << value;
}

void writeRange(std::ostringstream &text, double first, double last) {
  writeNumber(text, first);
  text << tov::readout::through;
  writeNumber(text, last);
}

// The timing read-out, in the format readout.h describes.
void showTimingDetails(Instance &instance, OfxPropertySetHandle inArgs) {
  namespace line = tov::readout;
  double time = 0.0;
  require(prop->propGetDouble(inArgs, kOfxPropTime, 0, &time),
          "Missing current time.");
  std::ostringstream text;
  // The classic locale: a host's global locale must not turn the decimal
  // point into a comma or group digits.
  text.imbue(std::locale::classic());
  text.precision(line::digits);
  text << line::build << buildText << line::host << hostName
       << line::buttonTime;
  writeNumber(text, time);
  text << line::lastRender;
  writeNumber(text, instance.lastRender.load(std::memory_order_relaxed));
  text << line::lastIdentity;
  writeNumber(text, instance.lastIdentity.load(std::memory_order_relaxed));
  try {
    const FrameRange out = outputRange(instance);
    text << line::output;
    writeRange(text, out.first, out.last);
  } catch (const std::exception &error) {
    text << line::separator << error.what();
  }
  FrameRange bounds;
  if (timelineBounds(instance, bounds)) {
    text << line::instance;
    writeRange(text, bounds.first, bounds.last);
  } else {
    text << line::noInstanceRange;
  }
  try {
    const FrameRange used = hostRange(instance);
    text << line::used;
    writeRange(text, used.first, used.last);
    text << line::zoom;
    try {
      writeNumber(text, scale(instance, time));
    } catch (const std::exception &error) {
      text << line::separator << error.what();
    }
  } catch (const std::exception &error) {
    text << line::separator << error.what();
  }
  params->paramSetValue(handleOf<setting::status>(instance),
                        text.str().c_str());
}

void changed(Instance &instance, OfxPropertySetHandle inArgs) {
  if (readString(inArgs, kOfxPropChangeReason) != kOfxChangeUserEdited)
    return;
  const std::string name = readString(inArgs, kOfxPropName);
  if (name == setting::website) {
    tov::launch::openInBrowser(productPage);
    return;  // opening a page is no reason to clear an error
  }
  if (name == setting::swap)
    reverseDirection(instance);
  else if (name == setting::diagnostics)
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
    render(instanceOf(effectOf(handle)), inArgs);
    return kOfxStatOK;
  }
  if (name == kOfxActionInstanceChanged) {
    changed(instanceOf(effectOf(handle)), inArgs);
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
