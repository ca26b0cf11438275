// shell_test.cpp - the plug-in's shell through our host and the built bundle:
// the entry points and the plug-in record, Load and the host's name, the
// routing of action names, Unload, and the one error path.
//
// Load is watched through a relay: a host record of the test's own in front
// of the test host's, which passes every suite through, notes each fetch,
// each read of the host's property set and each message posted (also one
// the test host would refuse), and can make a host call throw.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bundle.h"
#include "plugin_session.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Failure;
using tovrel::host::Host;
using tovrel::host::Log;
using tovrel::host::MessageKind;
using tovrel::host::Options;
using tovrel::test::field;
using tovrel::test::Session;

struct Posted {
  const void *handle;
  std::string type, id, format, text;
};

// One relay at a time, with the Host behind it; the plug-in reaches it
// through plain C function pointers, hence the one current relay.
struct Relay {
  static Relay *current;
  std::unique_ptr<Host> owned;
  Host &host;
  OfxHost record;
  const OfxPropertySuiteV1 *realProp = nullptr;
  const OfxImageEffectSuiteV1 *realFx = nullptr;
  const OfxMessageSuiteV2 *realMessages = nullptr;
  OfxPropertySuiteV1 prop{};
  OfxImageEffectSuiteV1 fx{};
  OfxMessageSuiteV2 messages{};
  std::vector<std::pair<std::string, int>> fetched;
  std::vector<OfxPropertySetHandle> fetchedWith;
  std::vector<std::string> hostReads;  // properties read off the host set
  std::vector<Posted> posted;
  std::function<void()> clipGetHandleThrows;

  explicit Relay(Options options = {})
      : owned(std::make_unique<Host>(std::move(options))),
        host(*owned),
        record{host.ofxHost()->host, &fetchSuite} {
    current = this;
  }
  // The host's closing actions still come through the relay's tables.
  ~Relay() {
    owned.reset();
    current = nullptr;
  }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // Opens the bundle and hands the plug-in this relay instead of the host.
  void open() {
    host.open(TOVREL_BUNDLE);
    host.plugin().setHost(&record);
  }

  static const void *fetchSuite(OfxPropertySetHandle props, const char *name,
                                int version) {
    Relay &r = *current;
    r.fetched.emplace_back(name, version);
    r.fetchedWith.push_back(props);
    const void *real = r.host.fetchSuite(name, version);
    if (!real)
      return nullptr;
    const std::string suite = name;
    if (suite == kOfxPropertySuite) {
      r.realProp = static_cast<const OfxPropertySuiteV1 *>(real);
      r.prop = *r.realProp;
      r.prop.propGetString = &propGetString;
      return &r.prop;
    }
    if (suite == kOfxImageEffectSuite) {
      r.realFx = static_cast<const OfxImageEffectSuiteV1 *>(real);
      r.fx = *r.realFx;
      r.fx.clipGetHandle = &clipGetHandle;
      return &r.fx;
    }
    if (suite == kOfxMessageSuite && version == 2) {
      r.realMessages = static_cast<const OfxMessageSuiteV2 *>(real);
      r.messages = *r.realMessages;
      r.messages.setPersistentMessage = &setPersistentMessage;
      return &r.messages;
    }
    return real;
  }

  static OfxStatus propGetString(OfxPropertySetHandle set, const char *name,
                                 int index, char **value) {
    Relay &r = *current;
    if (set == r.record.host)
      r.hostReads.emplace_back(name);
    return r.realProp->propGetString(set, name, index, value);
  }

  static OfxStatus clipGetHandle(OfxImageEffectHandle effect, const char *name,
                                 OfxImageClipHandle *clip,
                                 OfxPropertySetHandle *props) {
    Relay &r = *current;
    if (r.clipGetHandleThrows)
      r.clipGetHandleThrows();
    return r.realFx->clipGetHandle(effect, name, clip, props);
  }

  static OfxStatus setPersistentMessage(void *handle, const char *type,
                                        const char *id, const char *format,
                                        ...) {
    Relay &r = *current;
    char text[1024] = "";
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    r.posted.push_back({handle, type, id, format, text});
    return r.realMessages->setPersistentMessage(handle, type, id, "%s", text);
  }
};
Relay *Relay::current = nullptr;

const std::vector<std::pair<std::string, int>> fiveSuites = {
    {kOfxPropertySuite, 1},
    {kOfxImageEffectSuite, 1},
    {kOfxParameterSuite, 1},
    {kOfxMessageSuite, 2},
    {kOfxTimeLineSuite, 1}};

std::size_t persistentMessages(const Log &log) {
  std::size_t n = 0;
  for (const auto &message : log.messages)
    n += message.kind == MessageKind::Persistent;
  return n;
}

// The read-out of a new instance on a host with timeline bounds 0..99:
// "used" is 1..100 when the host counts as Resolve, else 0..99.
std::string readoutWithBounds(Session &s) {
  s.host.setTimeBounds(0, 99);
  return s.readout(0);
}

// ---------------------------------------------------------------- entry

TEST(Entry, OnePluginAndItsRecord) {
  Host host;
  host.open(TOVREL_BUNDLE);
  EXPECT_EQ(host.numberOfPlugins(), 1);
  const OfxPlugin *plugin = host.getPlugin(0);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin, &host.plugin());
  EXPECT_EQ(host.getPlugin(0), plugin) << "the same record every time";
  for (int nth : {1, 2, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(nth);
    EXPECT_EQ(host.getPlugin(nth), nullptr);
  }
  EXPECT_STREQ(plugin->pluginApi, "OfxImageEffectPluginAPI");
  EXPECT_EQ(plugin->apiVersion, 1);
  const std::string id = plugin->pluginIdentifier;
  // The maker's host, orbwell.com, reversed; the website label agrees.
  EXPECT_EQ(id.rfind("com.orbwell.", 0), 0u) << id;
  EXPECT_EQ(id.substr(id.rfind('.') + 1), "autozoom") << id;
  EXPECT_EQ(plugin->pluginVersionMajor, 0u);
  EXPECT_EQ(plugin->pluginVersionMinor, 5u);
  EXPECT_NE(plugin->setHost, nullptr);
  EXPECT_NE(plugin->mainEntry, nullptr);
}

// ----------------------------------------------------------------- Load

TEST(Load, RepliesByTheSuitesOffered) {
  struct Case {
    std::set<std::string> withheld;
    OfxStatus reply;
  };
  const Case cases[] = {
      {{}, kOfxStatOK},
      {{kOfxMessageSuite}, kOfxStatOK},
      {{kOfxTimeLineSuite}, kOfxStatOK},
      {{kOfxMessageSuite, kOfxTimeLineSuite}, kOfxStatOK},
      {{kOfxPropertySuite}, kOfxStatErrMissingHostFeature},
      {{kOfxImageEffectSuite}, kOfxStatErrMissingHostFeature},
      {{kOfxParameterSuite}, kOfxStatErrMissingHostFeature},
      {{kOfxParameterSuite, kOfxMessageSuite, kOfxTimeLineSuite},
       kOfxStatErrMissingHostFeature},
  };
  for (const Case &c : cases) {
    std::string trace = "without";
    for (const std::string &suite : c.withheld)
      trace += " " + suite;
    SCOPED_TRACE(trace);
    Options options;
    options.withheldSuites = c.withheld;
    Relay relay(options);
    Host &host = relay.host;
    relay.open();
    EXPECT_EQ(host.load(), c.reply);
    // All five asked for, in order, through the host's property set, a
    // missing one not stopping the rest.
    EXPECT_EQ(relay.fetched, fiveSuites);
    for (OfxPropertySetHandle with : relay.fetchedWith)
      EXPECT_EQ(with, host.ofxHost()->host);
    // The name is read whenever the property suite is there.
    const bool withProp = !c.withheld.count(kOfxPropertySuite);
    EXPECT_EQ(relay.hostReads, withProp ? std::vector<std::string>{kOfxPropName}
                                        : std::vector<std::string>{});
  }
}

TEST(Load, OptionalSuitesMissingTheEffectStillWorks) {
  Options options;
  options.withheldSuites = {kOfxMessageSuite, kOfxTimeLineSuite};
  Session s(options);
  tovrel::host::PixelBuffer source({0, 0, 4, 4}), output({0, 0, 4, 4});
  s.fx.clip("Source").setImage(source.image());
  s.fx.clip("Output").setImage(output.image());
  EXPECT_EQ(s.fx.render(50), kOfxStatOK);
  EXPECT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
  EXPECT_EQ(field(s.readout(3), "instance"), "range unavailable");
  // A failure without the message suite: the reply alone.
  EXPECT_EQ(s.host.makeInstance().destroy(), kOfxStatFailed);
  EXPECT_TRUE(s.host.log().messages.empty());
}

TEST(Load, HostNames) {
  struct Case {
    const char *name;  // null: the host property set has no name
    bool resolve;
  };
  const Case cases[] = {
      {"Resolve", true},
      {"RESOLVE 19", true},
      {"resolver test", true},
      {"DaVinci Resolve Studio", true},
      {"xxresolve", true},
      {"Resolv", false},
      {"Re solve", false},
      {"Résolve", false},
      {"", false},
      {nullptr, false},
      {"Tovrel Test Host", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? std::string("\"") + c.name + "\"" : "no name");
    Options options;
    options.hostName = c.name ? c.name : "";
    options.omitHostName = !c.name;
    Session s(options);
    const std::string line = readoutWithBounds(s);
    // The name as the host spells it, case and all.
    EXPECT_EQ(field(line, "host"), c.name ? c.name : "") << line;
    EXPECT_EQ(field(line, "used"), c.resolve ? "1..100" : "0..99") << line;
  }
}

TEST(Load, AgainReplacesTheNameAndTheFlag) {
  Options options;
  options.hostName = "RESOLVE 19";
  Session s(options);
  std::string line = readoutWithBounds(s);
  EXPECT_EQ(field(line, "host"), "RESOLVE 19");
  EXPECT_EQ(field(line, "used"), "1..100");

  s.host.properties().setString(kOfxPropName, 0, "Compositor");
  EXPECT_EQ(s.host.load(), kOfxStatOK);
  line = s.readout(0);
  EXPECT_EQ(field(line, "host"), "Compositor");
  EXPECT_EQ(field(line, "used"), "0..99");

  s.host.properties().setString(kOfxPropName, 0, "resolve");
  EXPECT_EQ(s.host.load(), kOfxStatOK);
  s.host.properties().erase(kOfxPropName);
  EXPECT_EQ(s.host.load(), kOfxStatOK);
  line = s.readout(0);
  EXPECT_EQ(field(line, "host"), "");
  EXPECT_EQ(field(line, "used"), "0..99");

  // A Load without the property suite fails; the next good one mends it.
  s.host.withhold(kOfxPropertySuite);
  EXPECT_EQ(s.host.load(), kOfxStatErrMissingHostFeature);
  s.host.withhold(kOfxPropertySuite, false);
  s.host.properties().setString(kOfxPropName, 0, "Resolve");
  EXPECT_EQ(s.host.load(), kOfxStatOK);
  EXPECT_EQ(field(s.readout(0), "used"), "1..100");
}

TEST(Load, WithoutAHostRepliesFourAndTouchesNothing) {
  // Before any setHost: the module as a host finds it.
  auto module =
      std::make_unique<tovrel::host::Module>(Host::binaryPath(TOVREL_BUNDLE));
  auto getPlugin =
      reinterpret_cast<OfxPlugin *(*)(int)>(module->symbol("OfxGetPlugin"));
  ASSERT_NE(getPlugin, nullptr);
  OfxPlugin *plugin = getPlugin(0);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr),
            kOfxStatErrMissingHostFeature);

  {
    // A good Load as "Resolve", then setHost(null): Load replies 4, asks
    // the relay for nothing, and the name and the flag stay.
    Options options;
    options.hostName = "Resolve";
    Relay relay(options);
    Host &host = relay.host;
    relay.open();
    ASSERT_EQ(host.load(), kOfxStatOK);
    plugin->setHost(nullptr);
    EXPECT_EQ(plugin->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr),
              kOfxStatErrMissingHostFeature);
    EXPECT_EQ(relay.fetched.size(), fiveSuites.size());
    ASSERT_EQ(host.describe(), kOfxStatOK);
    ASSERT_EQ(host.describeInContext(), kOfxStatOK);
    Effect &fx = host.createInstance();
    host.setTimeBounds(0, 99);
    ASSERT_EQ(fx.instanceChanged("diagnostics"), kOfxStatOK);
    const std::string line = fx.param("status").text();
    EXPECT_EQ(field(line, "host"), "Resolve") << line;
    EXPECT_EQ(field(line, "used"), "1..100") << line;
  }
  module.reset();
}

// --------------------------------------------------------------- routing

TEST(Routing, UnlistedAndMiscasedNamesReplyDefault) {
  Session s;
  const char *names[] = {
      "ofxactionload",
      "OFXACTIONLOAD",
      "OfxActionload",
      "ofximageeffectactionrender",
      "OfxActionInstancechanged",
      "OfxActionLoad ",
      " OfxActionLoad",
      "OfxActionLoa",
      "OfxActionUnloadX",
      "",
      "OfxActionBeginInstanceChanged",
      "OfxActionEndInstanceChanged",
      "OfxActionPurgeCaches",
      "OfxActionSyncPrivateData",
      "OfxImageEffectActionGetRegionOfDefinition",
      "OfxImageEffectActionGetRegionsOfInterest",
      "OfxImageEffectActionGetTimeDomain",
      "OfxImageEffectActionBeginSequenceRender",
      "OfxImageEffectActionEndSequenceRender",
  };
  const void *instanceData = s.fx.properties().getPointer(kOfxPropInstanceData);
  for (const char *name : names) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    s.host.clearLog();
    tovrel::host::PropertySet in(s.host), out(s.host);
    EXPECT_EQ(s.host.callAction(name, s.fx.handle(), in.handle(), out.handle()),
              kOfxStatReplyDefault);
    const Log log = s.host.log();
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(log.values.empty());
    EXPECT_TRUE(log.fetches.empty());
    EXPECT_TRUE(out.names().empty());
  }
  EXPECT_EQ(s.fx.properties().getPointer(kOfxPropInstanceData), instanceData);
  // A host that sends no name at all gets the default reply, not a crash.
  EXPECT_EQ(s.host.callAction(nullptr, s.fx.handle()), kOfxStatReplyDefault);
}

TEST(Routing, UnloadRepliesZeroAndChangesNothing) {
  Options options;
  options.hostName = "Resolve";
  Session s(options);
  EXPECT_EQ(s.host.unload(), kOfxStatOK);
  EXPECT_EQ(s.host.unload(), kOfxStatOK);
  // The suites and the name are still there, and so is the instance.
  const std::string line = readoutWithBounds(s);
  EXPECT_EQ(field(line, "host"), "Resolve");
  EXPECT_EQ(field(line, "used"), "1..100");
  EXPECT_EQ(s.host.load(), kOfxStatOK);
  EXPECT_EQ(s.host.describeInContext(), kOfxStatOK);
  EXPECT_NO_THROW(s.host.createInstance());
}

// ------------------------------------------------------------ error path

TEST(ErrorPath, OnePersistentMessageOnTheFailingHandle) {
  Session s;
  Effect &other = s.host.makeInstance();  // never created: no instance data
  s.host.clearLog();
  EXPECT_EQ(other.destroy(), kOfxStatFailed);
  const Log log = s.host.log();
  ASSERT_EQ(log.messages.size(), 1u);
  const tovrel::host::Message &m = log.messages[0];
  EXPECT_EQ(m.kind, MessageKind::Persistent);
  EXPECT_EQ(m.handle, other.handle());
  EXPECT_EQ(m.type, "OfxMessageError");
  EXPECT_EQ(m.id, "tovrel.error");
  EXPECT_EQ(m.format, "%s");
  EXPECT_EQ(m.text, "Missing instance.");
  ASSERT_TRUE(other.persistentMessage());
  EXPECT_EQ(other.persistentMessage()->text, "Missing instance.");
  EXPECT_FALSE(s.fx.persistentMessage());

  // A host that cannot show the message: the reply stays 1.
  s.host.fail({"setPersistentMessage"});
  EXPECT_EQ(other.destroy(), kOfxStatFailed);
}

// What a host call throws reaches the reply, and a standard exception's
// text reaches the message as the argument of "%s", percent signs and all.
TEST(ErrorPath, WhatAHostCallThrows) {
  struct Case {
    const char *what;
    std::function<void()> thrower;
    OfxStatus reply;
    const char *text;  // null: no message
  };
  const Case cases[] = {
      {"runtime error with percent signs",
       [] { throw std::runtime_error("At 100% of %s: %d%% %n done"); },
       kOfxStatFailed, "At 100% of %s: %d%% %n done"},
      {"standard library error",
       [] { throw std::out_of_range("map::at:  key not found"); },
       kOfxStatFailed, "map::at:  key not found"},
      {"out of memory", [] { throw std::bad_alloc(); }, kOfxStatErrMemory,
       nullptr},
      {"no standard exception", [] { throw 42; }, kOfxStatFailed, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay;
    Host &host = relay.host;
    relay.open();
    ASSERT_EQ(host.load(), kOfxStatOK);
    ASSERT_EQ(host.describe(), kOfxStatOK);
    ASSERT_EQ(host.describeInContext(), kOfxStatOK);
    Effect &fx = host.makeInstance();
    relay.clipGetHandleThrows = c.thrower;
    EXPECT_EQ(fx.create(), c.reply);
    relay.clipGetHandleThrows = nullptr;
    EXPECT_TRUE(fx.properties().getPointer(kOfxPropInstanceData) == nullptr);
    if (!c.text) {
      EXPECT_TRUE(relay.posted.empty());
      EXPECT_FALSE(fx.persistentMessage());
      continue;
    }
    ASSERT_EQ(relay.posted.size(), 1u);
    EXPECT_EQ(relay.posted[0].handle, fx.handle());
    EXPECT_EQ(relay.posted[0].format, "%s");
    EXPECT_EQ(relay.posted[0].text, c.text);
    ASSERT_TRUE(fx.persistentMessage());
    EXPECT_EQ(fx.persistentMessage()->text, c.text);
  }
}

TEST(ErrorPath, NoMessageForANullHandle) {
  Relay relay;
  Host &host = relay.host;
  relay.open();
  ASSERT_EQ(host.load(), kOfxStatOK);
  ASSERT_EQ(host.describe(), kOfxStatOK);
  ASSERT_EQ(host.describeInContext(), kOfxStatOK);
  Effect &fx = host.createInstance();
  tovrel::host::PropertySet in(host), out(host);
  in.setDouble(kOfxPropTime, 0, 0);
  in.setString(kOfxPropName, 0, "swap");
  in.setString(kOfxPropChangeReason, 0, kOfxChangeUserEdited);
  const char *actions[] = {
      kOfxImageEffectActionDescribeInContext,
      kOfxActionCreateInstance,
      kOfxActionDestroyInstance,
      kOfxImageEffectActionRender,
      kOfxImageEffectActionIsIdentity,
      kOfxActionInstanceChanged,
  };
  for (const char *action : actions) {
    SCOPED_TRACE(action);
    EXPECT_EQ(host.callAction(action, nullptr, in.handle(), out.handle()),
              kOfxStatFailed);
  }
  EXPECT_TRUE(relay.posted.empty());
  EXPECT_TRUE(host.log().messages.empty());
  EXPECT_TRUE(fx.alive());
}

// A host call that throws std::bad_alloc, in every branch that calls the
// host: reply 8 and no message.
TEST(ErrorPath, OutOfMemoryRepliesEightWithoutMessage) {
  auto oom = [](const char *function, const char *name = "") {
    Failure f;
    f.function = function;
    f.name = name;
    f.badAlloc = true;
    return f;
  };
  struct Case {
    const char *action;
    Failure failure;
    std::function<OfxStatus(Session &)> send;
  };
  const Case cases[] = {
      {"Load", oom("propGetString", kOfxPropName),
       [](Session &s) { return s.host.load(); }},
      {"Describe", oom("propSetString"),
       [](Session &s) { return s.host.describe(); }},
      {"DescribeInContext", oom("paramDefine", "centerY"),
       [](Session &s) { return s.host.describeInContext(); }},
      {"CreateInstance", oom("paramGetHandle", "edges"),
       [](Session &s) { return s.host.makeInstance().create(); }},
      {"DestroyInstance", oom("propGetPointer"),
       [](Session &s) { return s.fx.destroy(); }},
      {"GetClipPreferences", oom("propSetInt"),
       [](Session &s) { return s.fx.clipPreferences().status; }},
      {"IsIdentity", oom("paramGetValue"),
       [](Session &s) {
         return s.fx.isIdentity(0, {0, 0, 1, 1}).status;
       }},
      {"Render", oom("getPropertySet"),
       [](Session &s) {
         return s.fx.render(0, {0, 0, 1, 1});
       }},
      {"InstanceChanged", oom("paramGetValue", "endZoom"),
       [](Session &s) { return s.fx.instanceChanged("swap"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    Session s;
    s.host.clearLog();
    s.host.fail(c.failure);
    EXPECT_EQ(c.send(s), kOfxStatErrMemory);
    s.host.clearFailures();
    EXPECT_EQ(persistentMessages(s.host.log()), 0u);
    EXPECT_FALSE(s.fx.persistentMessage());
  }
}

}  // namespace
