// describe_test.cpp - what the effect declares through our host and the
// built bundle: the effect's properties, its two clips, the twenty settings
// and the page with every property, and the declarations a refusing host
// leaves behind.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ofx_host.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Failure;
using tovrel::host::Host;
using tovrel::host::MessageKind;
using tovrel::host::Param;
using tovrel::host::PropertySet;
using tovrel::host::PropType;

// A property's expected type and values, index 0 up.
struct Value {
  PropType type;
  std::vector<std::string> strings = {};
  std::vector<int> ints = {};
  std::vector<double> doubles = {};
};
Value S(std::vector<std::string> v) {
  return {PropType::String, v};
}
Value I(int v) {
  return {PropType::Int, {}, {v}};
}
Value D(double v) {
  return {PropType::Double, {}, {}, {v}};
}

struct Prop {
  std::string name;
  Value value;
};

void expectProperties(const PropertySet &set, const std::vector<Prop> &props) {
  for (const Prop &p : props) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(set.has(p.name));
    ASSERT_EQ(set.type(p.name), p.value.type);
    switch (p.value.type) {
      case PropType::String:
        EXPECT_EQ(set.getStrings(p.name), p.value.strings);
        break;
      case PropType::Int:
        EXPECT_EQ(set.getInts(p.name), p.value.ints);
        break;
      case PropType::Double:
        EXPECT_EQ(set.getDoubles(p.name), p.value.doubles);
        break;
      case PropType::Pointer:
        ADD_FAILURE() << "no pointer property expected";
    }
  }
}

std::set<std::string> namesOf(const std::vector<Prop> &props) {
  std::set<std::string> names;
  for (const Prop &p : props)
    names.insert(p.name);
  return names;
}

std::set<std::string> namesOf(const PropertySet &set) {
  const std::vector<std::string> names = set.names();
  return {names.begin(), names.end()};
}

// The host with the bundle loaded and Load sent, nothing described yet.
void loadIn(Host &host) {
  host.open(TOVREL_BUNDLE);
  ASSERT_EQ(host.load(), kOfxStatOK);
}

const std::vector<Prop> effectProperties = {
    {kOfxPropLabel, S({"Tovrel Auto Zoom"})},
    {kOfxImageEffectPluginPropGrouping, S({"Tovrel"})},
    {kOfxPropPluginDescription,
     S({"Automatic start-to-end zoom across the host output clip range. "
        "Timing always follows the current output clip. No keyframes "
        "required."})},
    {kOfxImageEffectPropSupportedContexts, S({kOfxImageEffectContextFilter})},
    {kOfxImageEffectPropSupportedPixelDepths, S({kOfxBitDepthFloat})},
    {kOfxImageEffectPropSupportsTiles, I(0)},
    {kOfxImageEffectPropSupportsMultiResolution, I(0)},
    {kOfxImageEffectPropTemporalClipAccess, I(0)},
    {kOfxImageEffectPluginPropHostFrameThreading, I(0)},
    {kOfxImageEffectPluginRenderThreadSafety,
     S({kOfxImageEffectRenderInstanceSafe})},
};

const std::vector<Prop> clipProperties = {
    {kOfxImageEffectPropSupportedComponents, S({kOfxImageComponentRGBA})},
    {kOfxImageEffectPropSupportsTiles, I(0)},
};

// What the test host puts on every clip and setting of its own accord.
const std::set<std::string> hostClipProperties = {kOfxPropType, kOfxPropName};
const std::set<std::string> hostParamProperties = {kOfxPropType, kOfxPropName,
                                                   kOfxParamPropType};

struct Setting {
  const char *name;
  const char *type;
  const char *label;
  const char *parent;  // null at the top level
  std::vector<Prop> further;
};

std::vector<Prop> number(double value, double min, double max,
                         const char *hint = nullptr) {
  std::vector<Prop> props = {
      {kOfxParamPropDefault, D(value)},  {kOfxParamPropMin, D(min)},
      {kOfxParamPropMax, D(max)},        {kOfxParamPropDisplayMin, D(min)},
      {kOfxParamPropDisplayMax, D(max)}, {kOfxParamPropDigits, I(3)},
  };
  if (hint)
    props.push_back({kOfxParamPropHint, S({hint})});
  return props;
}

std::vector<Prop> choice(std::vector<std::string> options,
                         const char *hint = nullptr) {
  std::vector<Prop> props = {{kOfxParamPropDefault, I(0)},
                             {kOfxParamPropChoiceOption, S(options)}};
  if (hint)
    props.push_back({kOfxParamPropHint, S({hint})});
  return props;
}

std::vector<Prop> group(int open) {
  return {{kOfxParamPropGroupOpen, I(open)}};
}

constexpr char middleDot[] = "\xC2\xB7";  // U+00B7 in UTF-8
constexpr char websiteLabel[] = "orbwell.com/tovrel";
constexpr char startHint[] =
    "Scale on the first visible frame. 1.0 keeps the original framing.";
constexpr char endHint[] =
    "Scale on the last visible frame. Use Reverse direction for a zoom-out.";
constexpr char easingHint[] =
    "Linear keeps a steady pace. Smooth and Smoother soften both ends.";
constexpr char centerYHint[] =
    "0% is the bottom of the frame; 100% is the top.";
constexpr char motionStartHint[] =
    "Percentage of this clip to hold before the zoom begins.";
constexpr char motionEndHint[] =
    "Percentage of this clip at which the end zoom is reached.";
constexpr char interpolationHint[] =
    "Relative scale maintains a constant proportional zoom rate before "
    "easing.";

const std::vector<Setting> catalogue = {
    {"brand",
     kOfxParamTypeString,
     "TOVREL",
     nullptr,
     {{kOfxParamPropStringMode, S({kOfxParamStringIsLabel})},
      {kOfxParamPropDefault, S({"Auto zoom by Orbwell"})},
      {kOfxParamPropEvaluateOnChange, I(0)}}},
    {"zoom", kOfxParamTypeGroup, "Zoom", nullptr, group(1)},
    {"startZoom", kOfxParamTypeDouble, "From", "zoom",
     number(1.0, 0.1, 10.0, startHint)},
    {"endZoom", kOfxParamTypeDouble, "To", "zoom",
     number(1.1, 0.1, 10.0, endHint)},
    {"swap", kOfxParamTypePushButton, "Reverse direction", "zoom", {}},
    {"easing", kOfxParamTypeChoice, "Feel", "zoom",
     choice({"Linear", "Smooth", "Smoother", "Ease in", "Ease out"},
            easingHint)},
    {"framing", kOfxParamTypeGroup, "Framing", nullptr, group(0)},
    {"centerX", kOfxParamTypeDouble, "Center X (%)", "framing",
     number(50.0, 0.0, 100.0)},
    {"centerY", kOfxParamTypeDouble, "Center Y (%)", "framing",
     number(50.0, 0.0, 100.0, centerYHint)},
    {"edges", kOfxParamTypeChoice, "Image edges", "framing",
     choice({"Transparent", "Extend pixels"})},
    {"timing", kOfxParamTypeGroup, "Timing & motion", nullptr, group(0)},
    {"motionStart", kOfxParamTypeDouble, "Begin at (%)", "timing",
     number(0.0, 0.0, 100.0, motionStartHint)},
    {"motionEnd", kOfxParamTypeDouble, "Finish at (%)", "timing",
     number(100.0, 0.0, 100.0, motionEndHint)},
    {"interpolation", kOfxParamTypeChoice, "Zoom progression", "timing",
     choice({"Linear scale", "Relative scale"}, interpolationHint)},
    {"timingNote",
     kOfxParamTypeString,
     "CLIP RELATIVE",
     "timing",
     {{kOfxParamPropStringMode, S({kOfxParamStringIsLabel})},
      {kOfxParamPropDefault, S({"Follows clip length"})},
      {kOfxParamPropEvaluateOnChange, I(0)}}},
    {"about", kOfxParamTypeGroup, "Orbwell \xC2\xB7 0.2.0", nullptr, group(0)},
    {"website",
     kOfxParamTypePushButton,
     websiteLabel,
     "about",
     {{kOfxParamPropEvaluateOnChange, I(0)},
      {kOfxParamPropHint,
       S({"Open the Tovrel product page in your default browser."})}}},
    {"debug", kOfxParamTypeGroup, "Troubleshooting", "about", group(0)},
    {"diagnostics",
     kOfxParamTypePushButton,
     "Show timing details",
     "debug",
     {{kOfxParamPropEvaluateOnChange, I(0)}}},
    {"status",
     kOfxParamTypeString,
     "Timing details",
     "debug",
     {{kOfxParamPropDefault,
       S({"Click Show timing details to inspect the host ranges."})},
      {kOfxParamPropStringMode, S({kOfxParamStringIsMultiLine})},
      {kOfxParamPropEnabled, I(0)},
      {kOfxParamPropEvaluateOnChange, I(0)}}},
    {"page",
     kOfxParamTypePage,
     "Tovrel",
     nullptr,
     {{kOfxParamPropPageChild,
       S({"brand",  "zoom",        "startZoom", "endZoom",       "swap",
          "easing", "framing",     "centerX",   "centerY",       "edges",
          "timing", "motionStart", "motionEnd", "interpolation", "timingNote",
          "about",  "website",     "debug",     "diagnostics",   "status"})}}},
};

std::vector<std::string> catalogueNames(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(catalogue[i].name);
  return names;
}

// Every property that define sets, then the setting's own ones.
std::vector<Prop> everyProperty(const Setting &setting) {
  std::vector<Prop> props = {{kOfxPropLabel, S({setting.label})},
                             {kOfxParamPropAnimates, I(0)},
                             {kOfxParamPropPluginMayWrite, I(1)}};
  if (setting.parent)
    props.push_back({kOfxParamPropParent, S({setting.parent})});
  props.insert(props.end(), setting.further.begin(), setting.further.end());
  return props;
}

void expectSetting(Effect &descriptor, const Setting &setting) {
  SCOPED_TRACE(setting.name);
  Param *param = descriptor.params().find(setting.name);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->type(), setting.type);
  const std::vector<Prop> expected = everyProperty(setting);
  expectProperties(param->properties(), expected);
  std::set<std::string> names = namesOf(expected);
  names.insert(hostParamProperties.begin(), hostParamProperties.end());
  EXPECT_EQ(namesOf(param->properties()), names) << "nothing else is set";
}

void expectClips(Effect &descriptor, const std::vector<std::string> &names) {
  EXPECT_EQ(descriptor.clipNames(), names);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const PropertySet &props = descriptor.clip(name).properties();
    expectProperties(props, clipProperties);
    std::set<std::string> all = namesOf(clipProperties);
    all.insert(hostClipProperties.begin(), hostClipProperties.end());
    EXPECT_EQ(namesOf(props), all) << "no optional flag, nothing else";
  }
}

// Every clip and setting with every property and value, as text.
std::string dump(Effect &descriptor) {
  std::ostringstream text;
  text.precision(17);
  auto write = [&](const PropertySet &set) {
    for (const std::string &name : set.names()) {
      text << "  " << name << ":";
      switch (*set.type(name)) {
        case PropType::String:
          for (const std::string &v : set.getStrings(name))
            text << " \"" << v << "\"";
          break;
        case PropType::Int:
          for (int v : set.getInts(name))
            text << " " << v;
          break;
        case PropType::Double:
          for (double v : set.getDoubles(name))
            text << " " << v;
          break;
        case PropType::Pointer:
          text << " (pointer)";
      }
      text << "\n";
    }
  };
  for (tovrel::host::Clip *clip : descriptor.clips()) {
    text << "clip " << clip->name() << "\n";
    write(clip->properties());
  }
  for (Param *param : descriptor.params().params()) {
    text << "setting " << param->name() << " " << param->type() << "\n";
    write(param->properties());
  }
  return text.str();
}

// ------------------------------------------------------------- Describe

TEST(Describe, TheEffectsTenProperties) {
  Host host;
  loadIn(host);
  const std::set<std::string> before = namesOf(host.descriptor().properties());
  ASSERT_EQ(host.describe(), kOfxStatOK);
  const PropertySet &props = host.descriptor().properties();
  expectProperties(props, effectProperties);
  std::set<std::string> added;
  for (const std::string &name : namesOf(props))
    if (!before.count(name))
      added.insert(name);
  EXPECT_EQ(added, namesOf(effectProperties)) << "those ten and no other";
  EXPECT_TRUE(host.descriptor().clipNames().empty());
  EXPECT_TRUE(host.descriptor().params().names().empty());
}

TEST(Describe, RepliesZeroWhenTheHostRefusesEveryProperty) {
  const std::vector<std::string> refused[] = {
      {"propSetString", "propSetInt", "propSetDouble", "propSetPointer"},
      {"getPropertySet", "propSetString", "propSetInt", "propSetDouble",
       "propSetPointer"},
  };
  for (const std::vector<std::string> &functions : refused) {
    SCOPED_TRACE(functions.front());
    Host host;
    loadIn(host);
    const std::set<std::string> before =
        namesOf(host.descriptor().properties());
    for (const std::string &function : functions)
      host.fail({function});
    EXPECT_EQ(host.describe(), kOfxStatOK);
    EXPECT_EQ(namesOf(host.descriptor().properties()), before);
    EXPECT_FALSE(host.descriptor().persistentMessage());
  }
}

// ---------------------------------------------------- DescribeInContext

TEST(DescribeInContext, TwoClipsTwentySettingsAndThePage) {
  Host host;
  host.start(TOVREL_BUNDLE);
  Effect &descriptor = host.descriptor(kOfxImageEffectContextFilter);
  expectClips(descriptor, {"Source", "Output"});
  EXPECT_EQ(descriptor.params().names(), catalogueNames(catalogue.size()));
  for (const Setting &setting : catalogue)
    expectSetting(descriptor, setting);

  // Spelled out once more, byte by byte, as a host's parser meets them.
  const PropertySet &about = descriptor.param("about").properties();
  EXPECT_EQ(about.getString(kOfxPropLabel),
            std::string("Orbwell ") + middleDot + " 0.2.0");
  EXPECT_EQ(about.getString(kOfxPropLabel).substr(7, 4), " \xC2\xB7 ");
  EXPECT_FALSE(
      descriptor.param("swap").properties().has(kOfxParamPropEvaluateOnChange));
  for (const char *name : {"centerX", "edges"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(descriptor.param(name).properties().has(kOfxParamPropHint));
  }
  EXPECT_FALSE(descriptor.persistentMessage());
}

TEST(DescribeInContext, AnyContextGetsTheSameClipsAndSettings) {
  Host host;
  host.start(TOVREL_BUNDLE);
  const std::string filter =
      dump(host.descriptor(kOfxImageEffectContextFilter));
  for (const char *context :
       {kOfxImageEffectContextGeneral, kOfxImageEffectContextGenerator,
        "OfxImageEffectContextPaint", ""}) {
    SCOPED_TRACE(std::string("\"") + context + "\"");
    ASSERT_EQ(host.describeInContext(context), kOfxStatOK);
    EXPECT_EQ(dump(host.descriptor(context)), filter);
  }
}

TEST(DescribeInContext, RefusedClip) {
  struct Case {
    const char *clip;
    std::vector<std::string> declared;
  };
  const Case cases[] = {{"Source", {}}, {"Output", {"Source"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clip);
    Host host;
    loadIn(host);
    ASSERT_EQ(host.describe(), kOfxStatOK);
    host.fail({"clipDefine", kOfxStatErrUnknown, c.clip});
    EXPECT_EQ(host.describeInContext(), kOfxStatFailed);
    Effect &descriptor = host.descriptor(kOfxImageEffectContextFilter);
    expectClips(descriptor, c.declared);
    EXPECT_TRUE(descriptor.params().names().empty()) << "no setting declared";
    const auto message = descriptor.persistentMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, kOfxMessageError);
    EXPECT_EQ(message->id, "tovrel.error");
    EXPECT_EQ(message->text, "Cannot define clip.");
  }
}

TEST(DescribeInContext, RefusedEighthSettingStopsTheCatalogue) {
  Host host;
  loadIn(host);
  ASSERT_EQ(host.describe(), kOfxStatOK);
  host.fail({"paramDefine", kOfxStatErrUnknown, "", 8});
  EXPECT_EQ(host.describeInContext(), kOfxStatFailed);
  Effect &descriptor = host.descriptor(kOfxImageEffectContextFilter);
  expectClips(descriptor, {"Source", "Output"});
  ASSERT_EQ(descriptor.params().names(), catalogueNames(7));
  // The seven declared in full, before hints and page existed.
  for (std::size_t i = 0; i < 7; ++i) {
    Setting setting = catalogue[i];
    std::vector<Prop> further;
    for (const Prop &p : setting.further)
      if (p.name != kOfxParamPropHint)
        further.push_back(p);
    setting.further = further;
    expectSetting(descriptor, setting);
  }
  const auto message = descriptor.persistentMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "Cannot define setting.");
  std::size_t posted = 0;
  for (const auto &m : host.log().messages)
    posted += m.kind == MessageKind::Persistent;
  EXPECT_EQ(posted, 1u);
}

TEST(DescribeInContext, HintOfASettingTheHostCannotFind) {
  Host host;
  loadIn(host);
  ASSERT_EQ(host.describe(), kOfxStatOK);
  host.fail({"paramGetHandle", kOfxStatErrUnknown, "easing"});
  EXPECT_EQ(host.describeInContext(), kOfxStatOK);
  Effect &descriptor = host.descriptor(kOfxImageEffectContextFilter);
  EXPECT_EQ(descriptor.params().names(), catalogueNames(catalogue.size()));
  for (const Setting &setting : catalogue) {
    if (std::string(setting.name) != "easing") {
      expectSetting(descriptor, setting);
      continue;
    }
    Setting unhinted = setting;
    ASSERT_EQ(unhinted.further.back().name, kOfxParamPropHint);
    unhinted.further.pop_back();
    expectSetting(descriptor, unhinted);
  }
  EXPECT_FALSE(descriptor.persistentMessage());
}

}  // namespace
