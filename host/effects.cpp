// Clips and effects, the actions a test sends to an instance, and the suites
// the plug-in calls on them: image effect, message and timeline.
#include "effects.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "host.h"
#include "suite_support.h"

namespace tovrel::host {

// ------------------------------------------------------------------- Clip

Clip::Clip(Host &host, Effect &effect, std::string name)
    : Record(kMagic, host),
      effect_(effect),
      name_(std::move(name)),
      props_(host) {
  props_.setString(kOfxPropType, 0, kOfxTypeClip);
  props_.setString(kOfxPropName, 0, name_);
}

OfxImageClipHandle Clip::handle() {
  return detail::handleOf<OfxImageClipHandle>(this);
}

void Clip::setFrameRange(double first, double last) {
  props_.setDoubles(kOfxImageEffectPropFrameRange, {first, last});
}

void Clip::setImage(const Image &image) {
  std::lock_guard<std::mutex> lock(mutex_);
  anyTime_ = image;
  anyTimeSet_.reset();
}

void Clip::setImage(double time, const Image &image) {
  std::lock_guard<std::mutex> lock(mutex_);
  byTime_[time] = image;
  byTimeSets_.erase(time);
}

void Clip::clearImages() {
  std::lock_guard<std::mutex> lock(mutex_);
  anyTime_.reset();
  byTime_.clear();
  anyTimeSet_.reset();
  byTimeSets_.clear();
}

namespace {
// The image's properties as a host hands them out, less the omitted ones.
std::unique_ptr<PropertySet> describeImage(Host &host, const Image &image) {
  auto set = std::make_unique<PropertySet>(host);
  set->setString(kOfxPropType, 0, kOfxTypeImage);
  set->setString(kOfxImageEffectPropPixelDepth, 0, image.pixelDepth);
  set->setString(kOfxImageEffectPropComponents, 0, image.components);
  set->setString(kOfxImageEffectPropPreMultiplication, 0,
                 image.premultiplication);
  set->setPointer(kOfxImagePropData, 0, image.data);
  const OfxRectI &b = image.bounds;
  set->setInts(kOfxImagePropBounds, {b.x1, b.y1, b.x2, b.y2});
  set->setInt(kOfxImagePropRowBytes, 0, image.rowBytes);
  set->setDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  for (const std::string &name : image.omit)
    set->erase(name);
  return set;
}
}  // namespace

std::unique_ptr<PropertySet> Clip::imageSet(double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Image *image = nullptr;
  std::unique_ptr<PropertySet> *described = nullptr;
  if (auto it = byTime_.find(time); it != byTime_.end()) {
    image = &it->second;
    described = &byTimeSets_[it->first];
  } else if (anyTime_) {
    image = &*anyTime_;
    described = &anyTimeSet_;
  } else {
    return nullptr;
  }
  if (!*described)
    *described = describeImage(*owner, *image);
  return std::make_unique<PropertySet>(**described);
}

std::optional<Image> Clip::imageAt(double time) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byTime_.find(time);
  if (it != byTime_.end())
    return it->second;
  return anyTime_;
}

// ----------------------------------------------------------------- Effect

Effect::Effect(Host &host, bool instance, std::string context)
    : Record(kMagic, host),
      instance_(instance),
      context_(std::move(context)),
      props_(host),
      params_(host, *this) {
  props_.setString(
      kOfxPropType, 0,
      instance ? kOfxTypeImageEffectInstance : kOfxTypeImageEffect);
  if (!context_.empty())
    props_.setString(kOfxImageEffectPropContext, 0, context_);
}

OfxImageEffectHandle Effect::handle() {
  return detail::handleOf<OfxImageEffectHandle>(this);
}

Clip *Effect::findClip(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &clip : clips_)
    if (clip->name() == name)
      return clip.get();
  return nullptr;
}

Clip &Effect::clip(const std::string &name) {
  Clip *clip = findClip(name);
  if (!clip)
    throw std::out_of_range("no clip " + name);
  return *clip;
}

std::vector<Clip *> Effect::clips() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Clip *> result;
  result.reserve(clips_.size());
  for (const auto &clip : clips_)
    result.push_back(clip.get());
  return result;
}

std::vector<std::string> Effect::clipNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto &clip : clips_)
    result.push_back(clip->name());
  return result;
}

void Effect::removeClip(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(clips_.begin(), clips_.end(),
                         [&](const auto &c) { return c->name() == name; });
  if (it == clips_.end())
    throw std::out_of_range("no clip " + name);
  clips_.erase(it);
}

Clip *Effect::defineClip(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &clip : clips_)
    if (clip->name() == name)
      return nullptr;
  clips_.push_back(std::make_unique<Clip>(*owner, *this, name));
  return clips_.back().get();
}

std::optional<Message> Effect::persistentMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!message_)
    return std::nullopt;
  return *message_;
}

void Effect::showMessage(const Message &message) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_ = std::make_unique<Message>(message);
}

void Effect::clearMessage() {
  std::lock_guard<std::mutex> lock(mutex_);
  message_.reset();
}

void Effect::setTimeBounds(double first, double last) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBounds_ = std::make_pair(first, last);
}

void Effect::clearTimeBounds() {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBounds_.reset();
}

std::optional<std::pair<double, double>> Effect::timeBounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeBounds_;
}

double Effect::time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return time_;
}

void Effect::setTime(double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  time_ = time;
}

void Effect::abortFrom(int nthCall) {
  if (nthCall < 0)
    throw std::invalid_argument("abortFrom: negative call number");
  std::lock_guard<std::mutex> lock(mutex_);
  abortFrom_ = nthCall;
}

int Effect::abortCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abortCalls_;
}

void Effect::resetAborts() {
  std::lock_guard<std::mutex> lock(mutex_);
  abortFrom_ = 0;
  abortCalls_ = 0;
}

std::pair<int, int> Effect::countAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int call = ++abortCalls_;
  return {call, abortFrom_ > 0 && call >= abortFrom_ ? 1 : 0};
}

// ------------------------------------------------------- instance actions

void Effect::requireInstance(const char *what) const {
  if (!instance_)
    throw std::logic_error(std::string(what) + " needs an effect instance");
}

bool Effect::alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

OfxStatus Effect::create() {
  requireInstance("CreateInstance");
  const OfxStatus status =
      owner->callAction(kOfxActionCreateInstance, handle());
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == kOfxStatOK)  // a refusal leaves a live instance alive
    alive_ = true;
  return status;
}

OfxStatus Effect::destroy() {
  requireInstance("DestroyInstance");
  const OfxStatus status =
      owner->callAction(kOfxActionDestroyInstance, handle());
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == kOfxStatOK)
    alive_ = false;
  return status;
}

namespace {
// The in-arguments of Render and IsIdentity.
void frameArgs(PropertySet &in, double time, OfxRectI window) {
  in.setDouble(kOfxPropTime, 0, time);
  in.setString(kOfxImageEffectPropFieldToRender, 0, kOfxImageFieldNone);
  in.setInts(kOfxImageEffectPropRenderWindow,
             {window.x1, window.y1, window.x2, window.y2});
  in.setDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
}
}  // namespace

OfxRectI Effect::outputBounds(double time) const {
  Clip *output =
      const_cast<Effect *>(this)->findClip(kOfxImageEffectOutputClipName);
  const std::optional<Image> image =
      output ? output->imageAt(time) : std::nullopt;
  if (!image)
    throw std::logic_error("no Output image at time " + std::to_string(time) +
                           " to take the render window from");
  return image->bounds;
}

OfxStatus Effect::render(double time, OfxRectI window) {
  requireInstance("Render");
  PropertySet in(*owner);
  frameArgs(in, time, window);
  return owner->callAction(kOfxImageEffectActionRender, handle(), in.handle());
}

OfxStatus Effect::render(double time) {
  return render(time, outputBounds(time));
}

ActionReply Effect::isIdentity(double time, OfxRectI window) {
  requireInstance("IsIdentity");
  PropertySet in(*owner), out(*owner);
  frameArgs(in, time, window);
  const OfxStatus status = owner->callAction(
      kOfxImageEffectActionIsIdentity, handle(), in.handle(), out.handle());
  return ActionReply{status, out};
}

ActionReply Effect::isIdentity(double time) {
  return isIdentity(time, outputBounds(time));
}

OfxStatus Effect::instanceChanged(const std::string &name, double time,
                                  const std::string &reason,
                                  const std::string &type) {
  requireInstance("InstanceChanged");
  PropertySet in(*owner);
  in.setString(kOfxPropType, 0, type);
  in.setString(kOfxPropName, 0, name);
  in.setString(kOfxPropChangeReason, 0, reason);
  in.setDouble(kOfxPropTime, 0, time);
  in.setDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  return owner->callAction(kOfxActionInstanceChanged, handle(), in.handle());
}

ActionReply Effect::clipPreferences() {
  requireInstance("GetClipPreferences");
  PropertySet out(*owner);
  const OfxStatus status = owner->callAction(
      kOfxImageEffectActionGetClipPreferences, handle(), nullptr, out.handle());
  return ActionReply{status, out};
}

namespace {

using detail::as;

// ----------------------------------------------------- image effect suite

OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle *out) {
  Effect *fx = as<Effect>(h);
  if (!fx)
    return kOfxStatErrBadHandle;
  return guarded(*fx->owner, "getPropertySet", nullptr, [&] {
    if (!out)
      return kOfxStatErrValue;
    *out = fx->properties().handle();
    return kOfxStatOK;
  });
}

OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle *out) {
  Effect *fx = as<Effect>(h);
  if (!fx)
    return kOfxStatErrBadHandle;
  return guarded(*fx->owner, "getParamSet", nullptr, [&] {
    if (!out)
      return kOfxStatErrValue;
    *out = fx->params().handle();
    return kOfxStatOK;
  });
}

OfxStatus clipDefine(OfxImageEffectHandle h, const char *name,
                     OfxPropertySetHandle *props) {
  Effect *fx = as<Effect>(h);
  if (!fx || fx->isInstance())
    return kOfxStatErrBadHandle;
  return guarded(*fx->owner, "clipDefine", name, [&] {
    if (!name)
      return kOfxStatErrValue;
    Clip *clip = fx->defineClip(name);
    if (!clip)
      return kOfxStatErrExists;
    if (props)
      *props = clip->properties().handle();
    return kOfxStatOK;
  });
}

OfxStatus clipGetHandle(OfxImageEffectHandle h, const char *name,
                        OfxImageClipHandle *clip, OfxPropertySetHandle *props) {
  Effect *fx = as<Effect>(h);
  if (!fx || !fx->isInstance())
    return kOfxStatErrBadHandle;
  return guarded(*fx->owner, "clipGetHandle", name, [&] {
    if (!name || !clip)
      return kOfxStatErrValue;
    Clip *found = fx->findClip(name);
    if (!found)
      return kOfxStatErrUnknown;
    *clip = found->handle();
    if (props)
      *props = found->properties().handle();
    return kOfxStatOK;
  });
}

OfxStatus clipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle *out) {
  Clip *clip = as<Clip>(h);
  if (!clip)
    return kOfxStatErrBadHandle;
  return guarded(*clip->owner, "clipGetPropertySet", clip->name().c_str(), [&] {
    if (!out)
      return kOfxStatErrValue;
    *out = clip->properties().handle();
    return kOfxStatOK;
  });
}

// The region is not looked at: the whole supplied image is answered.
OfxStatus clipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD *,
                       OfxPropertySetHandle *out) {
  Clip *clip = as<Clip>(h);
  if (!clip)
    return kOfxStatErrBadHandle;
  Host &host = *clip->owner;
  return guarded(host, "clipGetImage", clip->name().c_str(), [&] {
    if (!out)
      return kOfxStatErrValue;
    std::unique_ptr<PropertySet> set = clip->imageSet(time);
    if (!set)
      return kOfxStatFailed;
    *out = host.keepImage(std::move(set), clip->effect(), clip->name(), time);
    return kOfxStatOK;
  });
}

OfxStatus clipReleaseImage(OfxPropertySetHandle h) {
  // Look the image up before touching it: a second release of the same
  // handle must be refused, not read freed memory.
  if (!Host::isLiveImage(h))
    return kOfxStatErrBadHandle;
  PropertySet *set = as<PropertySet>(h);
  if (!set)
    return kOfxStatErrBadHandle;
  Host &host = *set->owner;
  const std::optional<std::string> clip = host.imageClip(h);
  if (!clip)
    return kOfxStatErrBadHandle;
  return guarded(host, "clipReleaseImage", clip->c_str(), [&] {
    return host.releaseImage(h) ? kOfxStatOK : kOfxStatErrBadHandle;
  });
}

OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime time,
                                    OfxRectD *bounds) {
  Clip *clip = as<Clip>(h);
  if (!clip)
    return kOfxStatErrBadHandle;
  return guarded(
      *clip->owner, "clipGetRegionOfDefinition", clip->name().c_str(), [&] {
        if (!bounds)
          return kOfxStatErrValue;
        const std::optional<Image> image = clip->imageAt(time);
        if (!image)
          return kOfxStatFailed;
        const OfxRectI &b = image->bounds;
        *bounds = {double(b.x1), double(b.y1), double(b.x2), double(b.y2)};
        return kOfxStatOK;
      });
}

int abort(OfxImageEffectHandle h) {
  Effect *fx = as<Effect>(h);
  if (!fx)
    return kOfxStatErrBadHandle;  // non-zero: stop
  Host &host = *fx->owner;
  return guarded(host, "abort", nullptr, [&] {
    const auto [call, answer] = fx->countAbort();
    host.record(AbortCall{h, call, answer});
    return answer;
  });
}

// Image memory is not offered: the plug-in renders into host images.
OfxStatus imageMemoryAlloc(OfxImageEffectHandle, size_t,
                           OfxImageMemoryHandle *) {
  return kOfxStatErrUnsupported;
}
OfxStatus imageMemoryFree(OfxImageMemoryHandle) {
  return kOfxStatErrUnsupported;
}
OfxStatus imageMemoryLock(OfxImageMemoryHandle, void **) {
  return kOfxStatErrUnsupported;
}
OfxStatus imageMemoryUnlock(OfxImageMemoryHandle) {
  return kOfxStatErrUnsupported;
}

// ---------------------------------------------------------- message suite

// printf-style formatting of a message's arguments.
std::string format(const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0)
    return std::string();
  std::vector<char> text(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), fmt, args);
  return std::string(text.data(), static_cast<std::size_t>(n));
}

OfxStatus post(Host &host, MessageKind kind, Effect *fx, const void *handle,
               const char *type, const char *id, const char *fmt,
               va_list args) {
  if (!fmt)
    return kOfxStatErrValue;
  Message m{kind,         handle, type ? type : "",
            id ? id : "", fmt,    format(fmt, args)};
  if (fx)
    fx->showMessage(m);
  host.record(std::move(m));
  return kOfxStatOK;
}

// The handle may be null: the message then belongs to no effect.
OfxStatus message(void *handle, const char *type, const char *id,
                  const char *fmt, ...) {
  Host *host = handle ? nullptr : currentHost();
  if (handle) {
    Effect *fx = as<Effect>(handle);
    host = fx ? fx->owner : nullptr;
  }
  if (!host)
    return kOfxStatErrBadHandle;
  va_list args;
  va_start(args, fmt);
  const OfxStatus status = guarded(*host, "message", id, [&] {
    return post(*host, MessageKind::Transient, nullptr, handle, type, id, fmt,
                args);
  });
  va_end(args);
  return status;
}

OfxStatus setPersistentMessage(void *handle, const char *type, const char *id,
                               const char *fmt, ...) {
  Effect *fx = as<Effect>(handle);
  if (!fx)
    return kOfxStatErrBadHandle;
  va_list args;
  va_start(args, fmt);
  const OfxStatus status = guarded(*fx->owner, "setPersistentMessage", id, [&] {
    return post(*fx->owner, MessageKind::Persistent, fx, handle, type, id, fmt,
                args);
  });
  va_end(args);
  return status;
}

OfxStatus clearPersistentMessage(void *handle) {
  Effect *fx = as<Effect>(handle);
  if (!fx)
    return kOfxStatErrBadHandle;
  Host &host = *fx->owner;
  return guarded(host, "clearPersistentMessage", nullptr, [&] {
    fx->clearMessage();
    host.record(Message{MessageKind::Clear, handle, "", "", "", ""});
    return kOfxStatOK;
  });
}

// --------------------------------------------------------- timeline suite

OfxStatus getTime(void *handle, double *time) {
  Effect *fx = as<Effect>(handle);
  if (!fx)
    return kOfxStatErrBadHandle;
  return guarded(*fx->owner, "getTime", nullptr, [&] {
    if (!time)
      return kOfxStatErrValue;
    *time = fx->time();
    return kOfxStatOK;
  });
}

OfxStatus gotoTime(void *handle, double time) {
  Effect *fx = as<Effect>(handle);
  if (!fx)
    return kOfxStatErrBadHandle;
  return guarded(*fx->owner, "gotoTime", nullptr, [&] {
    fx->setTime(time);
    return kOfxStatOK;
  });
}

OfxStatus getTimeBounds(void *handle, double *first, double *last) {
  Effect *fx = as<Effect>(handle);
  if (!fx)
    return kOfxStatErrBadHandle;
  Host &host = *fx->owner;
  return guarded(host, "getTimeBounds", nullptr, [&] {
    if (!first || !last)
      return kOfxStatErrValue;
    std::optional<std::pair<double, double>> bounds = fx->timeBounds();
    if (!bounds)
      bounds = host.timeBounds();
    if (!bounds)
      return kOfxStatFailed;  // this host knows no bounds
    *first = bounds->first;
    *last = bounds->second;
    return kOfxStatOK;
  });
}

}  // namespace

#define TOVREL_FILL(table, member) suite.member = &member;
void fillEffectSuite(OfxImageEffectSuiteV1 &suite) {
  TOVREL_EFFECT_SUITE(TOVREL_FILL)
}
void fillMessageSuite(OfxMessageSuiteV2 &suite) {
  TOVREL_MESSAGE_SUITE(TOVREL_FILL)
}
void fillTimelineSuite(OfxTimeLineSuiteV1 &suite) {
  TOVREL_TIMELINE_SUITE(TOVREL_FILL)
}
#undef TOVREL_FILL

}  // namespace tovrel::host
