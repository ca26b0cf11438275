// effects.h: clips (OfxImageClipHandle) and effects (OfxImageEffectHandle),
// descriptors and instances, with the actions a test sends to an instance.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "openfx/names.h"
#include "pixels.h"
#include "properties.h"
#include "settings.h"

namespace tovrel::host {

class Clip : public detail::Record {
 public:
  static constexpr std::uint32_t kMagic = 0x434c4950;  // "CLIP"
  Clip(Host &host, Effect &effect, std::string name);

  OfxImageClipHandle handle();
  const std::string &name() const { return name_; }
  Effect &effect() { return effect_; }
  PropertySet &properties() { return props_; }

  // "OfxImageEffectPropFrameRange", both ends inclusive.
  void setFrameRange(double first, double last);
  // The image answered at any time that has no image of its own.
  void setImage(const Image &image);
  void setImage(double time, const Image &image);
  void clearImages();
  std::optional<Image> imageAt(double time) const;
  // A new property set of the image at that time, as clipGetImage hands
  // out; null when there is none. Each image given is described once, and
  // the sets handed out share that description until they change.
  std::unique_ptr<PropertySet> imageSet(double time);

 private:
  Effect &effect_;
  std::string name_;
  PropertySet props_;
  mutable std::mutex mutex_;
  std::optional<Image> anyTime_;
  std::map<double, Image> byTime_;
  std::unique_ptr<PropertySet> anyTimeSet_;
  std::map<double, std::unique_ptr<PropertySet>> byTimeSets_;
};

// The reply of an action together with its out-arguments.
struct ActionReply {
  OfxStatus status;
  PropertySet outArgs;
};

// A message the plug-in posted, or the clearing of a persistent one.
enum class MessageKind { Transient, Persistent, Clear };
struct Message {
  MessageKind kind;
  const void *handle;
  std::string type, id;
  std::string format;  // as the plug-in passed it
  std::string text;    // formatted with the arguments
};

// An effect descriptor or instance (OfxImageEffectHandle). Instances are
// made by Host::makeInstance from a context descriptor and stay valid until
// the Host is destroyed, also after DestroyInstance.
class Effect : public detail::Record {
 public:
  static constexpr std::uint32_t kMagic = 0x45464354;  // "EFCT"
  Effect(Host &host, bool instance, std::string context);

  OfxImageEffectHandle handle();
  bool isInstance() const { return instance_; }
  const std::string &context() const { return context_; }  // "" in general
  PropertySet &properties() { return props_; }
  ParamSet &params() { return params_; }
  Param &param(const std::string &name) { return params_.param(name); }

  Clip *findClip(const std::string &name);
  Clip &clip(const std::string &name);  // throws std::out_of_range
  std::vector<Clip *> clips();          // definition order
  std::vector<std::string> clipNames() const;
  void removeClip(const std::string &name);
  // A new clip at the end; null when the effect has one of that name.
  Clip *defineClip(const std::string &name);

  // The persistent message now shown on this effect, if any.
  std::optional<Message> persistentMessage() const;
  void showMessage(const Message &message);
  void clearMessage();

  // Timeline suite answers for this effect; these win over the host's.
  void setTimeBounds(double first, double last);
  void clearTimeBounds();
  std::optional<std::pair<double, double>> timeBounds() const;
  double time() const;
  void setTime(double time);  // as gotoTime does

  // abort answers non-zero from the n-th call on (counting from 1), or
  // never with 0 (the default).
  void abortFrom(int nthCall);
  int abortCalls() const;
  // One call of abort: its number (from 1) and the answer.
  std::pair<int, int> countAbort();
  // abort as on a new instance: never, and counting from 1 again.
  void resetAborts();

  // Instance actions, with the arguments an application passes. Each
  // returns the plug-in's reply; the instance's life is tracked so that
  // ~Host can destroy what a test left alive.
  OfxStatus create();   // CreateInstance
  OfxStatus destroy();  // DestroyInstance
  bool alive() const;   // CreateInstance succeeded, no DestroyInstance yet
  // Render at time over window, render scale 1, field none.
  OfxStatus render(double time, OfxRectI window);
  // Render the whole bounds of the Output clip's image at that time;
  // std::logic_error when the test gave the Output clip no image.
  OfxStatus render(double time);
  ActionReply isIdentity(double time, OfxRectI window);
  ActionReply isIdentity(double time);
  OfxStatus instanceChanged(const std::string &name, double time = 0,
                            const std::string &reason = kOfxChangeUserEdited,
                            const std::string &type = kOfxTypeParameter);
  ActionReply clipPreferences();

 private:
  void requireInstance(const char *what) const;
  OfxRectI outputBounds(double time) const;

  bool instance_;
  std::string context_;
  PropertySet props_;
  ParamSet params_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Clip>> clips_;
  std::unique_ptr<Message> message_;
  std::optional<std::pair<double, double>> timeBounds_;
  double time_ = 0;
  int abortFrom_ = 0;
  int abortCalls_ = 0;
  bool alive_ = false;
};

}  // namespace tovrel::host
