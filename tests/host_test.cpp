// The test host on its own: its suites called as a plug-in would call them,
// with no plug-in loaded. Property and setting semantics, images, failure
// injection, the log, and bundle loading errors.
#include "ofx_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace tovrel::host;

template <class Suite>
const Suite &suite(Host &host, const char *name, int version) {
  const void *s = host.fetchSuite(name, version);
  if (!s)
    throw std::runtime_error(std::string("no suite ") + name);
  return *static_cast<const Suite *>(s);
}

// A host with a filter descriptor that has one clip and two settings, as a
// plug-in's DescribeInContext would leave it.
struct Described {
  Host host;
  const OfxPropertySuiteV1 &prop =
      suite<OfxPropertySuiteV1>(host, kOfxPropertySuite, 1);
  const OfxImageEffectSuiteV1 &fx =
      suite<OfxImageEffectSuiteV1>(host, kOfxImageEffectSuite, 1);
  const OfxParameterSuiteV1 &params =
      suite<OfxParameterSuiteV1>(host, kOfxParameterSuite, 1);
  Effect &descriptor = host.makeDescriptor(kOfxImageEffectContextFilter);

  explicit Described(Options options = {}) : host(std::move(options)) {
    OfxPropertySetHandle p = nullptr;
    fx.clipDefine(descriptor.handle(), "Source", &p);
    OfxParamSetHandle set = nullptr;
    fx.getParamSet(descriptor.handle(), &set);
    params.paramDefine(set, kOfxParamTypeDouble, "scale", &p);
    prop.propSetDouble(p, kOfxParamPropDefault, 0, 1.5);
    params.paramDefine(set, kOfxParamTypeString, "note", &p);
    prop.propSetString(p, kOfxParamPropDefault, 0, "hello");
  }
};

TEST(HostProperties, StatusesOfTheOpenFXMeaning) {
  Host host;
  const auto &prop = suite<OfxPropertySuiteV1>(host, kOfxPropertySuite, 1);
  PropertySet set(host);
  const OfxPropertySetHandle h = set.handle();
  ASSERT_EQ(prop.propSetInt(h, "n", 2, 7), kOfxStatOK);
  ASSERT_EQ(prop.propSetString(h, "s", 0, "a"), kOfxStatOK);

  int count = -1;
  EXPECT_EQ(prop.propGetDimension(h, "n", &count), kOfxStatOK);
  EXPECT_EQ(count, 3) << "setting index 2 grows the dimension";

  int i = -1, many[4] = {};
  double d = 0;
  char *s = nullptr;
  struct Case {
    const char *what;
    OfxStatus status, expected;
  };
  const Case cases[] = {
      {"grown slot reads zero", prop.propGetInt(h, "n", 1, &i), kOfxStatOK},
      {"missing property", prop.propGetInt(h, "none", 0, &i),
       kOfxStatErrUnknown},
      {"index past the dimension", prop.propGetInt(h, "n", 3, &i),
       kOfxStatErrBadIndex},
      {"negative index", prop.propGetInt(h, "n", -1, &i), kOfxStatErrBadIndex},
      {"wrong type on get", prop.propGetDouble(h, "n", 0, &d),
       kOfxStatErrValue},
      {"wrong type on set", prop.propSetString(h, "n", 0, "x"),
       kOfxStatErrValue},
      {"null out-pointer", prop.propGetString(h, "s", 0, nullptr),
       kOfxStatErrValue},
      {"more values than there are", prop.propGetIntN(h, "n", 4, many),
       kOfxStatErrBadIndex},
      {"a setting set is no property set",
       prop.propGetString(reinterpret_cast<OfxPropertySetHandle>(
                              host.descriptor().params().handle()),
                          "s", 0, &s),
       kOfxStatErrBadHandle},
      {"null handle", prop.propGetString(nullptr, "s", 0, &s),
       kOfxStatErrBadHandle},
      {"reset of a missing property", prop.propReset(h, "none"),
       kOfxStatErrUnknown},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, c.expected);
  }
  EXPECT_EQ(i, 0);

  // The text handed out stays readable after the property is overwritten.
  ASSERT_EQ(prop.propGetString(h, "s", 0, &s), kOfxStatOK);
  ASSERT_EQ(prop.propSetString(h, "s", 0, "b"), kOfxStatOK);
  EXPECT_STREQ(s, "a");
  EXPECT_EQ(set.getString("s"), "b");
}

TEST(HostSuites, LookupWithheldSuitesHostNameAndNullMembers) {
  Options options;
  options.withheldSuites = {kOfxMessageSuite};
  options.nullFunctions = {"getTimeBounds"};
  options.omitHostName = true;
  Host host(options);
  struct Case {
    const char *name;
    int version;
    bool offered;
  };
  const Case cases[] = {
      {kOfxPropertySuite, 1, true},    {kOfxPropertySuite, 2, false},
      {kOfxImageEffectSuite, 1, true}, {kOfxParameterSuite, 1, true},
      {kOfxMessageSuite, 2, false},    {kOfxTimeLineSuite, 1, true},
      {"OfxInteractSuite", 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.version));
    // Asked the way a plug-in asks: through the OfxHost record.
    const OfxHost *record = host.ofxHost();
    EXPECT_EQ(record->fetchSuite(record->host, c.name, c.version) != nullptr,
              c.offered);
  }
  const auto &timeline = suite<OfxTimeLineSuiteV1>(host, kOfxTimeLineSuite, 1);
  EXPECT_EQ(timeline.getTimeBounds, nullptr);
  EXPECT_NE(timeline.getTime, nullptr);
  EXPECT_FALSE(host.properties().has(kOfxPropName));
  EXPECT_THROW(host.nullFunction("getTimeBound"), std::invalid_argument);

  host.withhold(kOfxMessageSuite, false);
  EXPECT_NE(host.fetchSuite(kOfxMessageSuite, 2), nullptr);
}

TEST(HostParams, DescriptorToInstanceValuesAndTheEditLog) {
  Described d;
  OfxParamSetHandle set = nullptr;
  d.fx.getParamSet(d.descriptor.handle(), &set);
  OfxPropertySetHandle p = nullptr;
  EXPECT_EQ(d.params.paramDefine(set, kOfxParamTypeDouble, "scale", &p),
            kOfxStatErrExists);
  EXPECT_EQ(d.params.paramDefine(set, "OfxParamTypeNothing", "x", &p),
            kOfxStatErrUnknown);

  Effect &instance = d.host.makeInstance();
  EXPECT_EQ(instance.params().names(),
            (std::vector<std::string>{"scale", "note"}));
  OfxParamSetHandle iset = nullptr;
  d.fx.getParamSet(instance.handle(), &iset);
  OfxParamHandle scale = nullptr, note = nullptr;
  ASSERT_EQ(d.params.paramGetHandle(iset, "scale", &scale, nullptr),
            kOfxStatOK);
  ASSERT_EQ(d.params.paramGetHandle(iset, "note", &note, &p), kOfxStatOK);
  EXPECT_EQ(d.params.paramGetHandle(iset, "Scale", &scale, nullptr),
            kOfxStatErrUnknown);

  double value = 0;
  char *text = nullptr;
  ASSERT_EQ(d.params.paramGetValue(scale, &value), kOfxStatOK);
  ASSERT_EQ(d.params.paramGetValue(note, &text), kOfxStatOK);
  EXPECT_EQ(value, 1.5) << "an instance starts at the default";
  EXPECT_STREQ(text, "hello");

  d.params.paramSetValue(scale, 2.0);
  d.params.paramEditBegin(iset, "Swap");
  d.params.paramSetValue(scale, 3.0);
  d.params.paramSetValue(note, "bye");
  d.params.paramEditEnd(iset);
  EXPECT_EQ(d.params.paramEditEnd(iset), kOfxStatFailed) << "none open";
  EXPECT_EQ(instance.param("scale").number(), 3.0);
  EXPECT_EQ(instance.param("note").text(), "bye");
  EXPECT_EQ(d.host.makeInstance().param("scale").number(), 1.5)
      << "the descriptor's default is untouched";

  const Log log = d.host.log();
  ASSERT_EQ(log.values.size(), 3u);
  EXPECT_EQ(log.values[0].number, 2.0);
  EXPECT_FALSE(log.values[0].inEdit);
  EXPECT_EQ(log.values[1].number, 3.0);
  EXPECT_TRUE(log.values[1].inEdit);
  EXPECT_EQ(log.values[1].edit, "Swap");
  EXPECT_EQ(log.values[2].text, "bye");
  ASSERT_EQ(log.edits.size(), 2u);
  EXPECT_TRUE(log.edits[0].begin);
  EXPECT_FALSE(log.edits[1].begin);
  EXPECT_EQ(log.edits[1].name, "Swap");
}

TEST(HostImages, BottomUpRowsAndReleaseOrder) {
  Described d;
  Effect &instance = d.host.makeInstance();
  PixelBuffer buffer({2, 10, 5, 14}, /*rowsDown=*/true);
  buffer.pixel(3, 11)[0] = 42.0f;
  Image image = buffer.image();
  image.omit = {kOfxImageEffectPropPreMultiplication};
  instance.clip("Source").setImage(7.0, image);

  OfxImageClipHandle clip = nullptr;
  ASSERT_EQ(d.fx.clipGetHandle(instance.handle(), "Source", &clip, nullptr),
            kOfxStatOK);
  OfxPropertySetHandle first = nullptr, second = nullptr;
  EXPECT_EQ(d.fx.clipGetImage(clip, 8.0, nullptr, &first), kOfxStatFailed)
      << "no image at that time";
  ASSERT_EQ(d.fx.clipGetImage(clip, 7.0, nullptr, &first), kOfxStatOK);
  ASSERT_EQ(d.fx.clipGetImage(clip, 7.0, nullptr, &second), kOfxStatOK);

  // Pixel (x, y) at data + (y - y1) * rowBytes + (x - x1) * 16.
  void *data = nullptr;
  int rowBytes = 0, bounds[4] = {};
  char *premultiplication = nullptr;
  ASSERT_EQ(d.prop.propGetPointer(first, kOfxImagePropData, 0, &data),
            kOfxStatOK);
  ASSERT_EQ(d.prop.propGetInt(first, kOfxImagePropRowBytes, 0, &rowBytes),
            kOfxStatOK);
  ASSERT_EQ(d.prop.propGetIntN(first, kOfxImagePropBounds, 4, bounds),
            kOfxStatOK);
  EXPECT_EQ(rowBytes, -48);
  EXPECT_EQ(bounds[1], 10);
  const auto *at = static_cast<const std::uint8_t *>(data) + 1 * rowBytes + 16;
  EXPECT_EQ(*reinterpret_cast<const float *>(at), 42.0f);
  EXPECT_EQ(d.prop.propGetString(first, kOfxImageEffectPropPreMultiplication, 0,
                                 &premultiplication),
            kOfxStatErrUnknown);

  EXPECT_EQ(d.fx.clipReleaseImage(second), kOfxStatOK);
  EXPECT_EQ(d.fx.clipReleaseImage(first), kOfxStatOK);
  EXPECT_EQ(d.fx.clipReleaseImage(first), kOfxStatErrBadHandle);
  const Log log = d.host.log();
  ASSERT_EQ(log.releases.size(), 2u);
  EXPECT_EQ(log.releases[0].image, second);
  EXPECT_EQ(log.releases[1].image, first);
  EXPECT_EQ(log.releases[1].clip, "Source");
  EXPECT_EQ(d.host.liveImages(), 0u);
}

TEST(HostFailures, NamedNthCallAndOutOfMemory) {
  Described d;
  PropertySet set(d.host);
  set.setDoubles("range", {0, 99});
  set.setDouble("other", 0, 5);
  d.host.fail({"propGetDouble", kOfxStatErrFatal, "range", 2});
  double v = 0;
  const OfxPropertySetHandle h = set.handle();
  EXPECT_EQ(d.prop.propGetDouble(h, "other", 0, &v), kOfxStatOK);
  EXPECT_EQ(d.prop.propGetDouble(h, "range", 0, &v), kOfxStatOK);
  EXPECT_EQ(d.prop.propGetDouble(h, "range", 1, &v), kOfxStatErrFatal);
  EXPECT_EQ(d.prop.propGetDouble(h, "range", 1, &v), kOfxStatOK);
  EXPECT_EQ(set.getDouble("range", 1), 99) << "the C++ side never fails";

  Failure oom;
  oom.function = "clipGetHandle";
  oom.badAlloc = true;
  d.host.fail(oom);
  Effect &instance = d.host.makeInstance();
  OfxImageClipHandle clip = nullptr;
  EXPECT_THROW(d.fx.clipGetHandle(instance.handle(), "Source", &clip, nullptr),
               std::bad_alloc);
  EXPECT_THROW(d.host.fail({"clipGetImages"}), std::invalid_argument);
  d.host.clearFailures();
  EXPECT_EQ(d.fx.clipGetHandle(instance.handle(), "Source", &clip, nullptr),
            kOfxStatOK);
}

TEST(HostMessages, PersistentMessageFormatsItsArguments) {
  Described d;
  Effect &instance = d.host.makeInstance();
  const auto &messages = suite<OfxMessageSuiteV2>(d.host, kOfxMessageSuite, 2);
  EXPECT_EQ(messages.setPersistentMessage(instance.handle(), kOfxMessageError,
                                          "tovrel.error", "%s", "50% off"),
            kOfxStatOK);
  ASSERT_TRUE(instance.persistentMessage());
  EXPECT_EQ(instance.persistentMessage()->text, "50% off");
  EXPECT_EQ(messages.clearPersistentMessage(instance.handle()), kOfxStatOK);
  EXPECT_FALSE(instance.persistentMessage());
  EXPECT_EQ(messages.clearPersistentMessage(nullptr), kOfxStatErrBadHandle);

  const Log log = d.host.log();
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].kind, MessageKind::Persistent);
  EXPECT_EQ(log.messages[0].format, "%s");
  EXPECT_EQ(log.messages[0].id, "tovrel.error");
  EXPECT_EQ(log.messages[1].kind, MessageKind::Clear);
  EXPECT_EQ(log.messages[1].handle, instance.handle());
}

TEST(HostTimeline, InstanceBoundsWinOverTheHostsAndNoneFail) {
  Described d;
  Effect &a = d.host.makeInstance();
  Effect &b = d.host.makeInstance();
  const auto &timeline =
      suite<OfxTimeLineSuiteV1>(d.host, kOfxTimeLineSuite, 1);
  double first = 0, last = 0;
  EXPECT_NE(timeline.getTimeBounds(a.handle(), &first, &last), kOfxStatOK);
  d.host.setTimeBounds(0, 99);
  b.setTimeBounds(20, 50);
  ASSERT_EQ(timeline.getTimeBounds(a.handle(), &first, &last), kOfxStatOK);
  EXPECT_EQ(last, 99);
  ASSERT_EQ(timeline.getTimeBounds(b.handle(), &first, &last), kOfxStatOK);
  EXPECT_EQ(first, 20);
  EXPECT_EQ(last, 50);
}

#if defined(_WIN32)
constexpr char arch[] = "Win64";
#elif defined(__APPLE__)
constexpr char arch[] = "MacOS";
#else
constexpr char arch[] = "Linux-x86-64";
#endif

// What a long-lived host offers a caller that keeps it across many runs:
// instances freed once dead, aborts counted afresh, replaced texts freed.
TEST(HostReuse, DisposeResetAbortsAndDropRetiredTexts) {
  Described d;
  Effect &fx = d.host.makeInstance();
  EXPECT_FALSE(fx.alive());
  fx.abortFrom(2);
  OfxImageEffectSuiteV1 effects = d.fx;
  EXPECT_EQ(effects.abort(fx.handle()), 0);
  EXPECT_EQ(effects.abort(fx.handle()), 1);
  fx.resetAborts();
  EXPECT_EQ(fx.abortCalls(), 0);
  EXPECT_EQ(effects.abort(fx.handle()), 0);  // never, as on a new instance

  // A text read by the plug-in stays valid until the host drops it.
  PropertySet &props = fx.properties();
  props.setString("Text", 0, "first");
  char *held = nullptr;
  ASSERT_EQ(d.prop.propGetString(props.handle(), "Text", 0, &held), kOfxStatOK);
  props.setString("Text", 0, "second");
  EXPECT_STREQ(held, "first");
  d.host.dropRetired();
  EXPECT_EQ(props.getString("Text"), "second");

  // Never created, so not alive: freed.
  d.host.dispose(fx);
  // Another host's instance is refused.
  Described other;
  EXPECT_THROW(other.host.dispose(d.host.makeInstance()), std::logic_error);
}

TEST(HostLoading, BundleLayoutAndLoaderErrors) {
  EXPECT_EQ(
      Host::binaryPath("/p/Tovrel.ofx.bundle/"),
      std::string("/p/Tovrel.ofx.bundle/Contents/") + arch + "/Tovrel.ofx");
#if defined(_WIN32)
  EXPECT_EQ(Host::binaryPath("C:\\p\\Tovrel.ofx.bundle\\"),
            "C:\\p\\Tovrel.ofx.bundle/Contents/Win64/Tovrel.ofx");
  EXPECT_THROW(Host::binaryPath("C:\\p\\Tovrel.ofx.bundle\\x"), LoadError);
#endif
  EXPECT_THROW(Host::binaryPath("/p/Tovrel"), LoadError);
  Host host;
  try {
    host.open("/nonexistent/Nothing.ofx.bundle");
    FAIL() << "a missing bundle loaded";
  } catch (const LoadError &e) {
    EXPECT_NE(std::string(e.what()).find("Nothing.ofx"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(host.isOpen());
}

// Where the bundle is looked for: a named one alone, then the folders of
// OFX_PLUGIN_PATH in their order, then this build's, then the standard
// folder; folders without a bundle are passed over.
TEST(HostLoading, FindsTheBundleWhereHostsLook) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::TempDir()) / "find_bundle";
  fs::remove_all(root);
  const auto bundleIn = [&](const std::string &folder) {
    const fs::path bundle = root / folder / "Tovrel.ofx.bundle";
    fs::create_directories(bundle / "Contents");
    return bundle.generic_string();
  };
  const std::string a = bundleIn("a"), b = bundleIn("b");
  const std::string built = bundleIn("built"), standard = bundleIn("std");
  fs::create_directories(root / "empty");
  const std::string dir = root.generic_string() + "/";
#if defined(_WIN32)
  const std::string sep = ";";
#else
  const std::string sep = ":";
#endif
  const std::string path = dir + "empty" + sep + dir + "b" + sep + dir + "a";
  const std::string none = dir + "none/Tovrel.ofx.bundle";
  struct Case {
    const char *name;
    std::string given;
    std::string pluginPath;
    std::string built, standard;
    std::string expected;  // empty: LoadError
  };
  const Case cases[] = {
      {"a named bundle", a, path, built, dir + "std", a},
      {"a folder holding one", dir + "b", path, built, dir + "std", b},
      {"a named place without one", dir + "empty", path, built, "", ""},
      {"plug-in path in order", "", path, built, dir + "std", b},
      {"then this build", "", dir + "empty", built, dir + "std", built},
      {"then the standard folder", "", "", none, dir + "std", standard},
      {"nowhere", "", dir + "empty", none, dir + "empty", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      EXPECT_THROW(
          findBundle(c.given, c.pluginPath.c_str(), c.built, c.standard),
          LoadError);
    } else {
      EXPECT_EQ(findBundle(c.given, c.pluginPath.c_str(), c.built, c.standard),
                c.expected);
    }
  }
  EXPECT_EQ(findBundle("", nullptr, built, ""), built);
  fs::remove_all(root);
}

// Users keep plug-ins in folders named in their own language: the bundle
// loads from a path that is not plain ASCII, spelled with either slash
// where the system has two.
TEST(HostLoading, FromAFolderNamedOutsideAscii) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() /
      fs::u8path(u8"tovrel-Pl\u00fcg-ins \u6f14\u793a \u2713");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  const fs::path bundle = folder / "Tovrel.ofx.bundle";
  fs::copy(fs::u8path(TOVREL_BUNDLE), bundle, fs::copy_options::recursive);
  std::vector<std::string> spellings = {bundle.u8string()};
#if defined(_WIN32)
  std::string forward = bundle.u8string();
  for (char &c : forward)
    if (c == '\\')
      c = '/';
  spellings.push_back(forward);
#endif
  for (const std::string &path : spellings) {
    SCOPED_TRACE(path);
    Host host;
    ASSERT_NO_THROW(host.start(path));
    EXPECT_TRUE(host.isOpen());
    EXPECT_EQ(host.numberOfPlugins(), 1);
    EXPECT_EQ(host.createInstance().param("startZoom").number(), 1.0);
  }
  fs::remove_all(folder, ignored);
}

}  // namespace
