// render.cpp - the instance the host makes, and each frame as the host gets it:
// the source frame the plug-in names, or its render.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "channels.h"
#include "clip.h"
#include "controls.h"
#include "errors.h"
#include "image_io.h"
#include "move.h"
#include "ofx_host.h"
#include "options.h"
#include "progress.h"
#include "tally.h"
#include "words.h"

namespace preview {
namespace {

// Throws the plug-in's own message for a failed action.
void check(ofx::Effect &instance, OfxStatus status, const char *action,
           int frame) {
  if (status == kOfxStatOK)
    return;
  const auto message = instance.persistentMessage();
  std::string text = "frame " + std::to_string(frame) + ": ";
  if (message && !message->text.empty())
    text += "the plug-in reported: " + message->text;
  else
    text += std::string("the plug-in failed ") + action + " (status " +
            std::to_string(status) + ") without a message";
  throw PluginError(text);
}

ofx::Image hostImage(const Image &image) {
  ofx::Image view;
  view.data = const_cast<float *>(image.pixels.data());
  const Rect b = image.bounds();
  view.bounds = {b.x1, b.y1, b.x2, b.y2};
  view.rowBytes = static_cast<int>(image.rowBytes());
  return view;
}

}  // namespace

bool keepsAlpha(ofx::Effect &instance, const Image &first) {
  if (first.info && first.info->alpha)
    return true;
  const Rect d = first.data;
  const bool covered = d.x1 <= 0 && d.y1 <= 0 && d.x2 >= first.frameWidth &&
                       d.y2 >= first.frameHeight;
  const bool transparentEdges = instance.param("edges").integer() != 1;
  const double least = std::min(instance.param("startZoom").number(),
                                instance.param("endZoom").number());
  return !covered || (transparentEdges && least < 1.0);
}

ofx::Effect &makeInstance(ofx::Host &host, const Controls &controls,
                          const Clip &clip) {
  ofx::Effect *made = nullptr;
  try {
    made = &host.createInstance(kOfxImageEffectContextFilter);
  } catch (const std::exception &e) {
    throw PluginError(std::string("the plug-in refused an instance: ") +
                      e.what());
  }
  for (const auto &s : controls.settings)
    apply(*made, s);
  // Both clips run over the clip's own frames, not the host's default.
  for (const char *name :
       {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName})
    made->clip(name).setFrameRange(clip.range.first, clip.range.last);
  return *made;
}

void checkTiming(ofx::Effect &instance, const Clip &clip) {
  for (const int f : {clip.range.first, clip.range.last}) {
    check(instance, instance.instanceChanged("diagnostics", f),
          "its timing read-out", f);
    std::string problem;
    if (!parseReadout(instance.param("status").text(), &problem))
      throw UsageError("the plug-in cannot time these settings (frame " +
                       std::to_string(f) + "): " + problem);
  }
}

void pressButtons(ofx::Effect &instance, const Controls &controls, int f,
                  Progress &progress) {
  for (auto [p, end] = controls.presses.equal_range(f); p != end; ++p) {
    check(instance, instance.instanceChanged(p->second, f), "a button", f);
    if (p->second == "diagnostics") {
      progress.finish();
      std::printf("frame %d, %s: %s\n", f, p->second.c_str(),
                  printable(instance.param("status").text()).c_str());
    }
  }
}

namespace {

// The channels beyond colour and alpha, zoomed as the picture of frame
// `f` was: each group of four through the plug-in at the same time and
// settings, source and output marked premultiplied, so that every channel,
// the fourth included, is blended as it is (opaque would make the fourth
// 1, unpremultiplied would divide by it).
void renderExtraChannels(ofx::Effect &instance, const Image &input,
                         Image &rendered, int f) {
  ofx::Clip &source = instance.clip("Source");
  for (size_t g = 0; g < input.extra.size(); ++g) {
    ofx::Image from = hostImage(input);
    from.data = const_cast<float *>(input.extra[g].data());
    from.premultiplication = kOfxImagePreMultiplied;
    ofx::Image to = hostImage(rendered);
    to.data = rendered.extra[g].data();
    to.premultiplication = kOfxImagePreMultiplied;
    source.clearImages();
    source.setImage(f, from);
    instance.clip("Output").setImage(to);
    check(instance, instance.render(f), "to render", f);
  }
}

}  // namespace

const Image &produceFrame(ofx::Effect &instance, SourceFrames &sources,
                          const Clip &clip, Image &rendered, int f,
                          Outcome &outcome, Timing &timing) {
  ofx::Clip &source = instance.clip("Source");
  const Image &input = sources.at(f);
  // The output covers what the source covers, as a host's default region
  // of definition for a filter, and carries the source frame's attributes.
  if (rendered.bounds() != input.bounds()) {
    rendered = Image(input.width, input.height);
    rendered.x1 = input.x1;
    rendered.y1 = input.y1;
    rendered.frameWidth = input.frameWidth;
    rendered.frameHeight = input.frameHeight;
    rendered.data = rendered.bounds();
  }
  rendered.info = input.info;
  shapeExtraChannels(rendered, input);
  source.clearImages();
  source.setImage(f, hostImage(input));
  instance.clip("Output").setImage(hostImage(rendered));
  const auto t0 = Clock::now();
  ofx::ActionReply identity = instance.isIdentity(f);
  if (identity.status == kOfxStatOK) {
    // The output is the named clip's frame at the time given.
    const std::string name = identity.outArgs.has(kOfxPropName)
                                 ? identity.outArgs.getString(kOfxPropName)
                                 : "";
    const double t = identity.outArgs.has(kOfxPropTime)
                         ? identity.outArgs.getDouble(kOfxPropTime)
                         : f;
    if (name != "Source")
      throw PluginError("frame " + std::to_string(f) +
                        ": identity names the clip '" + name +
                        "'; only Source exists");
    if (t != std::floor(t) || t < clip.range.first || t > clip.range.last)
      throw PluginError("frame " + std::to_string(f) +
                        ": identity asks for source time " + number(t) +
                        ", outside the clip");
    timing.render += Clock::now() - t0;
    ++outcome.identities;
    outcome.identitySource = static_cast<int>(t);
    return sources.at(static_cast<int>(t));
  }
  if (identity.status != kOfxStatReplyDefault)
    check(instance, identity.status, "the identity query", f);
  check(instance, instance.render(f), "to render", f);
  renderExtraChannels(instance, input, rendered, f);
  timing.render += Clock::now() - t0;
  ++outcome.rendered;
  return rendered;
}

}  // namespace preview
