// plugin_session.h - the plug-in loaded in our host with one filter instance,
// and the timing read-out taken apart: shared by the timing, identity and edits
// tests.
//
// The read-out is one line of pieces joined by " | "; field() returns the
// text of a labelled piece, g12() a number as printf's %.12g writes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "ofx_host.h"

namespace tovrel::test {

using host::Effect;
using host::Host;
using host::Options;

// One host with the bundle loaded, described, and one live instance. Only
// one Session may exist at a time: every Host shares the module.
struct Session {
  Host host;
  Effect &fx;

  explicit Session(Options options = {})
      : host(std::move(options)), fx(startIn(host)) {}

  static Effect &startIn(Host &host) {
    host.start(TOVREL_BUNDLE);
    return host.createInstance();
  }

  // Presses "Show timing details" at time and returns the status text.
  std::string readout(double time) {
    const OfxStatus status = fx.instanceChanged("diagnostics", time);
    EXPECT_EQ(status, kOfxStatOK) << "diagnostics at " << time;
    return fx.param("status").text();
  }

  // Leaves a persistent error on the effect, as an earlier failure would.
  void postError(const char *text = "Earlier failure.") {
    const auto *messages = static_cast<const OfxMessageSuiteV2 *>(
        host.fetchSuite(kOfxMessageSuite, 2));
    ASSERT_NE(messages, nullptr);
    messages->setPersistentMessage(fx.handle(), kOfxMessageError,
                                   "tovrel.error", "%s", text);
    ASSERT_TRUE(fx.persistentMessage());
  }

  // Sends IsIdentity, or Render, at time; the action must fail. Returns
  // the message it posted. The window is given so that no image is needed
  // before the timing is known.
  std::string failure(double time, bool render = false) {
    host.clearLog();
    const OfxStatus status = render ? fx.render(time, {0, 0, 1, 1})
                                    : fx.isIdentity(time, {0, 0, 1, 1}).status;
    EXPECT_EQ(status, kOfxStatFailed)
        << (render ? "render" : "identity") << " at " << time;
    for (const host::Message &message : host.log().messages)
      if (message.kind == host::MessageKind::Persistent)
        return message.text;
    return "(no message)";
  }
};

inline std::string g12(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.12g", value);
  return text;
}

// The text of the piece that starts with label and a blank, up to the next
// " | " (or the end); "(missing)" when there is no such piece.
inline std::string field(const std::string &line, const std::string &label) {
  const std::string head = " | " + label + " ";
  const std::size_t at = line.find(head);
  if (at == std::string::npos)
    return "(missing)";
  const std::size_t from = at + head.size();
  return line.substr(from, line.find(" | ", from) - from);
}

// Everything after the first " | zoom ", which may itself hold a failure.
inline std::string zoomPart(const std::string &line) {
  const std::string head = " | zoom ";
  const std::size_t at = line.find(head);
  return at == std::string::npos ? "(missing)" : line.substr(at + head.size());
}

}  // namespace tovrel::test
