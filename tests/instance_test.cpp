// instance_test.cpp - the per-instance record through our host and the
// built bundle: CreateInstance and DestroyInstance, what a failed creation
// leaves behind (nothing), the lookup from the effect handle, and setting
// values read afresh from the host on every use.
//
// A failed creation must also free the half-made record: run this test
// under valgrind --leak-check=full (or in the address-sanitizer build) to
// see that nothing leaks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plugin_session.h"

namespace {

using tovrel::host::Effect;
using tovrel::host::Failure;
using tovrel::host::Host;
using tovrel::host::Log;
using tovrel::host::MessageKind;
using tovrel::test::field;
using tovrel::test::Session;
using tovrel::test::zoomPart;

void *instanceData(Effect &fx) {
  return fx.properties().getPointer(kOfxPropInstanceData);
}

// The text of the one persistent message the last action posted, if any.
std::string posted(const Host &host) {
  std::string text = "(no message)";
  int count = 0;
  for (const auto &message : host.log().messages)
    if (message.kind == MessageKind::Persistent) {
      text = message.text;
      ++count;
    }
  return count > 1 ? "(" + std::to_string(count) + " messages)" : text;
}

TEST(Instance, CreateAttachesDestroyDetaches) {
  Session s;
  void *first = instanceData(s.fx);
  ASSERT_NE(first, nullptr);
  Effect &second = s.host.createInstance();
  EXPECT_NE(instanceData(second), nullptr);
  EXPECT_NE(instanceData(second), first) << "a record of its own";

  EXPECT_EQ(s.fx.destroy(), kOfxStatOK);
  EXPECT_EQ(instanceData(s.fx), nullptr);
  EXPECT_FALSE(s.fx.persistentMessage());
  EXPECT_EQ(s.fx.properties().dimension(kOfxPropInstanceData), 1);

  // Unattached again: every action that needs the record fails.
  struct Case {
    const char *action;
    std::function<OfxStatus()> send;
  };
  const Case cases[] = {
      {"Render",
       [&] {
         return s.fx.render(0, {0, 0, 1, 1});
       }},
      {"InstanceChanged", [&] { return s.fx.instanceChanged("swap"); }},
      {"IsIdentity",
       [&] {
         return s.fx.isIdentity(0, {0, 0, 1, 1}).status;
       }},
      {"DestroyInstance", [&] { return s.fx.destroy(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    s.host.clearLog();
    EXPECT_EQ(c.send(), kOfxStatFailed);
    EXPECT_EQ(posted(s.host), "Missing instance.");
  }
  // The other instance is untouched.
  EXPECT_EQ(second.instanceChanged("swap"), kOfxStatOK);
  EXPECT_EQ(second.destroy(), kOfxStatOK);
}

TEST(Instance, SecondCreationIsRefusedAndKeepsTheRecord) {
  Session s;
  void *first = instanceData(s.fx);
  ASSERT_NE(first, nullptr);
  s.host.clearLog();
  EXPECT_EQ(s.host.callAction(kOfxActionCreateInstance, s.fx.handle()),
            kOfxStatFailed);
  EXPECT_EQ(posted(s.host), "Instance already created.");
  EXPECT_EQ(instanceData(s.fx), first);
  EXPECT_EQ(s.fx.create(), kOfxStatFailed);
  EXPECT_TRUE(s.fx.alive()) << "the host still destroys it";
  EXPECT_EQ(instanceData(s.fx), first);
  EXPECT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
  EXPECT_EQ(s.fx.destroy(), kOfxStatOK);
  EXPECT_EQ(instanceData(s.fx), nullptr);
}

TEST(Instance, FailedCreationLeavesNothingBehind) {
  auto refuse = [](const char *function, const char *name, int nth = 0) {
    return [=](Host &host, Effect &) {
      host.fail({function, kOfxStatErrUnknown, name, nth});
    };
  };
  struct Case {
    const char *what;
    std::function<void(Host &, Effect &)> setup;
    OfxStatus reply;
    const char *message;
  };
  const Case cases[] = {
      {"no status setting",
       [](Host &, Effect &fx) { fx.params().remove("status"); }, kOfxStatFailed,
       "Missing setting."},
      {"no startZoom setting",
       [](Host &, Effect &fx) { fx.params().remove("startZoom"); },
       kOfxStatFailed, "Missing setting."},
      {"motionEnd refused", refuse("paramGetHandle", "motionEnd"),
       kOfxStatFailed, "Missing setting."},
      {"no parameter set", refuse("getParamSet", ""), kOfxStatFailed,
       "Missing setting."},
      {"no Source clip", [](Host &, Effect &fx) { fx.removeClip("Source"); },
       kOfxStatFailed, "Missing source."},
      {"no Output clip", [](Host &, Effect &fx) { fx.removeClip("Output"); },
       kOfxStatFailed, "Missing output."},
      {"Output refused", refuse("clipGetHandle", "Output"), kOfxStatFailed,
       "Missing output."},
      {"instance data refused", refuse("propSetPointer", kOfxPropInstanceData),
       kOfxStatFailed, "Cannot store instance."},
      {"effect properties refused", refuse("getPropertySet", ""),
       kOfxStatFailed, "Cannot store instance."},
      {"out of memory while filling the settings",
       [](Host &host, Effect &) {
         Failure f;
         f.function = "paramGetHandle";
         f.nth = 6;
         f.badAlloc = true;
         host.fail(f);
       },
       kOfxStatErrMemory, "(no message)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    Effect &fx = s.host.makeInstance();
    c.setup(s.host, fx);
    s.host.clearLog();
    EXPECT_EQ(fx.create(), c.reply);
    s.host.clearFailures();
    EXPECT_EQ(posted(s.host), c.message);
    EXPECT_EQ(instanceData(fx), nullptr);
    // Nothing of the failed record is found: the effect is unattached.
    s.host.clearLog();
    EXPECT_EQ(fx.destroy(), kOfxStatFailed);
    EXPECT_EQ(posted(s.host), "Missing instance.");
  }
}

TEST(Instance, DestroyWithoutInstanceDataFreesNothing) {
  Session s;
  Effect &bare = s.host.makeInstance();
  EXPECT_EQ(bare.destroy(), kOfxStatFailed);
  EXPECT_EQ(posted(s.host), "Missing instance.");
  EXPECT_EQ(instanceData(bare), nullptr);
  EXPECT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
}

// The lookup from the effect handle; a failed lookup frees nothing, so the
// record is still there once the host answers again.
TEST(Instance, LookupFailures) {
  struct Case {
    Failure failure;
    const char *message;
  };
  const Case cases[] = {
      {{"getPropertySet"}, "Missing effect properties."},
      {{"propGetPointer", kOfxStatErrUnknown, kOfxPropInstanceData},
       "Missing instance."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failure.function);
    Session s;
    void *record = instanceData(s.fx);
    const std::function<OfxStatus()> sends[] = {
        [&] { return s.fx.destroy(); },
        [&] {
          return s.fx.render(0, {0, 0, 1, 1});
        },
        [&] { return s.fx.instanceChanged("swap"); },
        [&] {
          return s.fx.isIdentity(0, {0, 0, 1, 1}).status;
        },
    };
    for (const auto &send : sends) {
      s.host.clearLog();
      s.host.fail(c.failure);
      EXPECT_EQ(send(), kOfxStatFailed);
      s.host.clearFailures();
      EXPECT_EQ(posted(s.host), c.message);
      EXPECT_EQ(instanceData(s.fx), record);
    }
    EXPECT_EQ(s.fx.destroy(), kOfxStatOK);
  }
}

// Reverse direction reads both scales through the record: each press sees
// the values of the last edit.
TEST(Instance, NumbersAreReadAfreshEveryTime) {
  Session s;
  auto &start = s.fx.param("startZoom");
  auto &end = s.fx.param("endZoom");
  start.setNumber(2.5);
  end.setNumber(4.0);
  ASSERT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
  EXPECT_EQ(start.number(), 4.0);
  EXPECT_EQ(end.number(), 2.5);
  start.setNumber(7.0);
  ASSERT_EQ(s.fx.instanceChanged("swap"), kOfxStatOK);
  EXPECT_EQ(start.number(), 2.5);
  EXPECT_EQ(end.number(), 7.0);
}

// The zoom halfway through a 1-to-4 zoom is 2.5 on the linear scale and 2
// on the relative (proportional) one; the read-out follows each edit.
TEST(Instance, ChoicesAreReadAfreshEveryTime) {
  Session s;
  s.fx.param("startZoom").setNumber(1.0);
  s.fx.param("endZoom").setNumber(4.0);
  auto &progression = s.fx.param("interpolation");
  for (int option : {0, 1, 0, 1}) {
    SCOPED_TRACE(option);
    progression.setInteger(option);
    EXPECT_EQ(zoomPart(s.readout(49.5)), option ? "2" : "2.5");
  }
}

TEST(Instance, UnreadableSettingValue) {
  struct Case {
    const char *setting;  // "" for every setting
    const char *action;
    std::function<OfxStatus(Session &)> send;
  };
  const Case cases[] = {
      {"startZoom", "InstanceChanged swap",
       [](Session &s) { return s.fx.instanceChanged("swap"); }},
      {"endZoom", "InstanceChanged swap",
       [](Session &s) { return s.fx.instanceChanged("swap"); }},
      {"easing", "IsIdentity",
       [](Session &s) {
         return s.fx.isIdentity(0, {0, 0, 1, 1}).status;
       }},
      {"interpolation", "IsIdentity",
       [](Session &s) {
         return s.fx.isIdentity(0, {0, 0, 1, 1}).status;
       }},
      {"", "Render",
       [](Session &s) {
         return s.fx.render(0, {0, 0, 1, 1});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " in " + c.action);
    Session s;
    s.host.clearLog();
    s.host.fail({"paramGetValue", kOfxStatErrUnknown, c.setting});
    EXPECT_EQ(c.send(s), kOfxStatFailed);
    s.host.clearFailures();
    EXPECT_EQ(posted(s.host), "Cannot read setting.");
    EXPECT_TRUE(s.host.log().values.empty()) << "nothing written";
  }
}

TEST(Instance, LastTimesUnsetUntilTheFirstCalls) {
  Session s;
  std::string line = s.readout(0);
  EXPECT_EQ(field(line, "last render"), "nan");
  EXPECT_EQ(field(line, "last identity"), "nan");
  s.fx.isIdentity(12, {0, 0, 1, 1});
  line = s.readout(0);
  EXPECT_EQ(field(line, "last render"), "nan");
  EXPECT_EQ(field(line, "last identity"), "12");
}

}  // namespace
