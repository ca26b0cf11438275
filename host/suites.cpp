// The five OpenFX suites the host offers, as plain C-callable functions.
//
// Every function follows one pattern: turn the handle into its record and
// check the record's magic tag (kOfxStatErrBadHandle otherwise), ask the
// host whether a failure is injected for this call, then do the work inside
// a catch-all that turns any exception into a status. Only an injected
// std::bad_alloc leaves a suite function, on purpose.
//
// Statuses: a missing property, setting or clip is kOfxStatErrUnknown; a
// wrong type, a null out-pointer or a null name kOfxStatErrValue; an index
// outside the dimension kOfxStatErrBadIndex; a call on the wrong kind of
// effect (a descriptor where an instance is needed) kOfxStatErrBadHandle.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "host_suites.h"
#include "ofx_host.h"

namespace tovrel::host {

namespace {

// The record behind a handle, or null when its tag is not T's.
template <class T>
T *as(const void *handle) {
  if (!handle)
    return nullptr;
  auto *record = static_cast<detail::Record *>(const_cast<void *>(handle));
  if (record->magic != T::kMagic)
    return nullptr;
  return static_cast<T *>(record);
}

// Image handles handed out and not yet released, across all hosts, so that
// a handle released already is refused before its freed record is read.
std::mutex liveImageMutex;
std::set<const void *> liveImageHandles;

bool isLiveImage(const void *handle) {
  std::lock_guard<std::mutex> lock(liveImageMutex);
  return liveImageHandles.count(handle) != 0;
}

void markImage(const void *handle, bool live) {
  std::lock_guard<std::mutex> lock(liveImageMutex);
  if (live)
    liveImageHandles.insert(handle);
  else
    liveImageHandles.erase(handle);
}

// The newest live host: transient messages with a null handle go there.
std::atomic<Host *> currentHost{nullptr};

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

}  // namespace

// Each suite member, in declaration order.
#define TOVREL_PROPERTY_SUITE(X)     \
  X(propertySuite_, propSetPointer)  \
  X(propertySuite_, propSetString)   \
  X(propertySuite_, propSetDouble)   \
  X(propertySuite_, propSetInt)      \
  X(propertySuite_, propSetPointerN) \
  X(propertySuite_, propSetStringN)  \
  X(propertySuite_, propSetDoubleN)  \
  X(propertySuite_, propSetIntN)     \
  X(propertySuite_, propGetPointer)  \
  X(propertySuite_, propGetString)   \
  X(propertySuite_, propGetDouble)   \
  X(propertySuite_, propGetInt)      \
  X(propertySuite_, propGetPointerN) \
  X(propertySuite_, propGetStringN)  \
  X(propertySuite_, propGetDoubleN)  \
  X(propertySuite_, propGetIntN)     \
  X(propertySuite_, propReset)       \
  X(propertySuite_, propGetDimension)
#define TOVREL_EFFECT_SUITE(X)               \
  X(effectSuite_, getPropertySet)            \
  X(effectSuite_, getParamSet)               \
  X(effectSuite_, clipDefine)                \
  X(effectSuite_, clipGetHandle)             \
  X(effectSuite_, clipGetPropertySet)        \
  X(effectSuite_, clipGetImage)              \
  X(effectSuite_, clipReleaseImage)          \
  X(effectSuite_, clipGetRegionOfDefinition) \
  X(effectSuite_, abort)                     \
  X(effectSuite_, imageMemoryAlloc)          \
  X(effectSuite_, imageMemoryFree)           \
  X(effectSuite_, imageMemoryLock)           \
  X(effectSuite_, imageMemoryUnlock)
#define TOVREL_PARAMETER_SUITE(X)            \
  X(parameterSuite_, paramDefine)            \
  X(parameterSuite_, paramGetHandle)         \
  X(parameterSuite_, paramSetGetPropertySet) \
  X(parameterSuite_, paramGetPropertySet)    \
  X(parameterSuite_, paramGetValue)          \
  X(parameterSuite_, paramGetValueAtTime)    \
  X(parameterSuite_, paramGetDerivative)     \
  X(parameterSuite_, paramGetIntegral)       \
  X(parameterSuite_, paramSetValue)          \
  X(parameterSuite_, paramSetValueAtTime)    \
  X(parameterSuite_, paramGetNumKeys)        \
  X(parameterSuite_, paramGetKeyTime)        \
  X(parameterSuite_, paramGetKeyIndex)       \
  X(parameterSuite_, paramDeleteKey)         \
  X(parameterSuite_, paramDeleteAllKeys)     \
  X(parameterSuite_, paramCopy)              \
  X(parameterSuite_, paramEditBegin)         \
  X(parameterSuite_, paramEditEnd)
#define TOVREL_MESSAGE_SUITE(X)          \
  X(messageSuite_, message)              \
  X(messageSuite_, setPersistentMessage) \
  X(messageSuite_, clearPersistentMessage)
#define TOVREL_TIMELINE_SUITE(X) \
  X(timelineSuite_, getTime)     \
  X(timelineSuite_, gotoTime)    \
  X(timelineSuite_, getTimeBounds)
#define TOVREL_ALL_SUITES(X) \
  TOVREL_PROPERTY_SUITE(X)   \
  TOVREL_EFFECT_SUITE(X)     \
  TOVREL_PARAMETER_SUITE(X) TOVREL_MESSAGE_SUITE(X) TOVREL_TIMELINE_SUITE(X)

struct Suites {
  // ------------------------------------------------------------- the pattern

  template <class F>
  static OfxStatus guarded(Host &host, const char *function, const char *name,
                           F &&body) {
    // May throw std::bad_alloc: the one exception let through on purpose.
    const OfxStatus injected = host.injected(function, name);
    if (injected != kOfxStatOK)
      return injected;
    try {
      return body();
    } catch (const std::bad_alloc &) {
      return kOfxStatErrMemory;
    } catch (...) {
      return kOfxStatErrUnknown;
    }
  }

  template <class F>
  static OfxStatus onSet(const char *function, OfxPropertySetHandle handle,
                         const char *property, F &&body) {
    PropertySet *set = as<PropertySet>(handle);
    if (!set)
      return kOfxStatErrBadHandle;
    return guarded(*set->owner, function, property, [&] {
      if (!property)
        return kOfxStatErrValue;
      std::lock_guard<std::mutex> lock(set->mutex_);
      return body(*set);
    });
  }

  // ---------------------------------------------------------- property suite

  using Property = PropertySet::Property;

  // Writes count values starting at index 0, or one value at index.
  template <class T, class Put>
  static OfxStatus put(const char *function, OfxPropertySetHandle handle,
                       const char *property, int first, int count,
                       PropType type, const T *values, Put &&assign) {
    return onSet(function, handle, property, [&](PropertySet &set) {
      if (first < 0 || count < 0)
        return kOfxStatErrBadIndex;
      if (count > 0 && !values)
        return kOfxStatErrValue;
      Property *p = nullptr;
      const OfxStatus status =
          set.slot(property, first + count, type, true, &p);
      if (status != kOfxStatOK)
        return status;
      for (int i = 0; i < count; ++i)
        if (!assign(set, *p, first + i, values[i]))
          return kOfxStatErrValue;
      return kOfxStatOK;
    });
  }

  template <class T, class Get>
  static OfxStatus get(const char *function, OfxPropertySetHandle handle,
                       const char *property, int first, int count,
                       PropType type, T *out, Get &&read) {
    return onSet(function, handle, property, [&](PropertySet &set) {
      if (!out)
        return kOfxStatErrValue;
      if (first < 0 || count < 0)
        return kOfxStatErrBadIndex;
      const Property *p = nullptr;
      const OfxStatus status = set.find(property, first + count, type, &p);
      if (status != kOfxStatOK)
        return status;
      for (int i = 0; i < count; ++i)
        out[i] = read(*p, first + i);
      return kOfxStatOK;
    });
  }

  static bool putString(PropertySet &set, Property &p, int i, const char *v) {
    if (!v)
      return false;
    // The old text may still be in the plug-in's hands.
    set.retired_.push_back(p.strings[i]);
    p.strings[i] = std::make_shared<const std::string>(v);
    return true;
  }
  static bool putInt(PropertySet &, Property &p, int i, int v) {
    p.ints[i] = v;
    return true;
  }
  static bool putDouble(PropertySet &, Property &p, int i, double v) {
    p.doubles[i] = v;
    return true;
  }
  static bool putPointer(PropertySet &, Property &p, int i, void *v) {
    p.pointers[i] = v;
    return true;
  }
  static char *readString(const Property &p, int i) {
    return const_cast<char *>(p.strings[i]->c_str());
  }
  static int readInt(const Property &p, int i) { return p.ints[i]; }
  static double readDouble(const Property &p, int i) { return p.doubles[i]; }
  static void *readPointer(const Property &p, int i) { return p.pointers[i]; }

  static OfxStatus propSetPointer(OfxPropertySetHandle h, const char *name,
                                  int index, void *value) {
    return put("propSetPointer", h, name, index, 1, PropType::Pointer, &value,
               putPointer);
  }
  static OfxStatus propSetString(OfxPropertySetHandle h, const char *name,
                                 int index, const char *value) {
    return put("propSetString", h, name, index, 1, PropType::String, &value,
               putString);
  }
  static OfxStatus propSetDouble(OfxPropertySetHandle h, const char *name,
                                 int index, double value) {
    return put("propSetDouble", h, name, index, 1, PropType::Double, &value,
               putDouble);
  }
  static OfxStatus propSetInt(OfxPropertySetHandle h, const char *name,
                              int index, int value) {
    return put("propSetInt", h, name, index, 1, PropType::Int, &value, putInt);
  }
  static OfxStatus propSetPointerN(OfxPropertySetHandle h, const char *name,
                                   int count, void *const *value) {
    return put("propSetPointerN", h, name, 0, count, PropType::Pointer, value,
               putPointer);
  }
  static OfxStatus propSetStringN(OfxPropertySetHandle h, const char *name,
                                  int count, const char *const *value) {
    return put("propSetStringN", h, name, 0, count, PropType::String, value,
               putString);
  }
  static OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char *name,
                                  int count, const double *value) {
    return put("propSetDoubleN", h, name, 0, count, PropType::Double, value,
               putDouble);
  }
  static OfxStatus propSetIntN(OfxPropertySetHandle h, const char *name,
                               int count, const int *value) {
    return put("propSetIntN", h, name, 0, count, PropType::Int, value, putInt);
  }
  static OfxStatus propGetPointer(OfxPropertySetHandle h, const char *name,
                                  int index, void **value) {
    return get("propGetPointer", h, name, index, 1, PropType::Pointer, value,
               readPointer);
  }
  static OfxStatus propGetString(OfxPropertySetHandle h, const char *name,
                                 int index, char **value) {
    return get("propGetString", h, name, index, 1, PropType::String, value,
               readString);
  }
  static OfxStatus propGetDouble(OfxPropertySetHandle h, const char *name,
                                 int index, double *value) {
    return get("propGetDouble", h, name, index, 1, PropType::Double, value,
               readDouble);
  }
  static OfxStatus propGetInt(OfxPropertySetHandle h, const char *name,
                              int index, int *value) {
    return get("propGetInt", h, name, index, 1, PropType::Int, value, readInt);
  }
  static OfxStatus propGetPointerN(OfxPropertySetHandle h, const char *name,
                                   int count, void **value) {
    return get("propGetPointerN", h, name, 0, count, PropType::Pointer, value,
               readPointer);
  }
  static OfxStatus propGetStringN(OfxPropertySetHandle h, const char *name,
                                  int count, char **value) {
    return get("propGetStringN", h, name, 0, count, PropType::String, value,
               readString);
  }
  static OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char *name,
                                  int count, double *value) {
    return get("propGetDoubleN", h, name, 0, count, PropType::Double, value,
               readDouble);
  }
  static OfxStatus propGetIntN(OfxPropertySetHandle h, const char *name,
                               int count, int *value) {
    return get("propGetIntN", h, name, 0, count, PropType::Int, value, readInt);
  }
  // Without declared defaults, a reset empties the values and keeps the
  // dimension.
  static OfxStatus propReset(OfxPropertySetHandle h, const char *name) {
    return onSet("propReset", h, name, [&](PropertySet &set) {
      auto it = set.props_.find(name);
      if (it == set.props_.end())
        return kOfxStatErrUnknown;
      Property &p = it->second;
      const int n = p.size();
      for (auto &text : p.strings)
        set.retired_.push_back(text);
      p.strings.clear();
      p.ints.clear();
      p.doubles.clear();
      p.pointers.clear();
      p.resize(n);
      return kOfxStatOK;
    });
  }
  static OfxStatus propGetDimension(OfxPropertySetHandle h, const char *name,
                                    int *count) {
    return onSet("propGetDimension", h, name, [&](PropertySet &set) {
      if (!count)
        return kOfxStatErrValue;
      auto it = set.props_.find(name);
      if (it == set.props_.end())
        return kOfxStatErrUnknown;
      *count = it->second.size();
      return kOfxStatOK;
    });
  }

  // ------------------------------------------------------ image effect suite

  static OfxStatus getPropertySet(OfxImageEffectHandle h,
                                  OfxPropertySetHandle *out) {
    Effect *fx = as<Effect>(h);
    if (!fx)
      return kOfxStatErrBadHandle;
    return guarded(*fx->owner, "getPropertySet", nullptr, [&] {
      if (!out)
        return kOfxStatErrValue;
      *out = fx->props_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle *out) {
    Effect *fx = as<Effect>(h);
    if (!fx)
      return kOfxStatErrBadHandle;
    return guarded(*fx->owner, "getParamSet", nullptr, [&] {
      if (!out)
        return kOfxStatErrValue;
      *out = fx->params_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus clipDefine(OfxImageEffectHandle h, const char *name,
                              OfxPropertySetHandle *props) {
    Effect *fx = as<Effect>(h);
    if (!fx || fx->instance_)
      return kOfxStatErrBadHandle;
    return guarded(*fx->owner, "clipDefine", name, [&] {
      if (!name)
        return kOfxStatErrValue;
      std::lock_guard<std::mutex> lock(fx->mutex_);
      for (const auto &clip : fx->clips_)
        if (clip->name_ == name)
          return kOfxStatErrExists;
      fx->clips_.push_back(std::make_unique<Clip>(*fx->owner, *fx, name));
      if (props)
        *props = fx->clips_.back()->props_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus clipGetHandle(OfxImageEffectHandle h, const char *name,
                                 OfxImageClipHandle *clip,
                                 OfxPropertySetHandle *props) {
    Effect *fx = as<Effect>(h);
    if (!fx || !fx->instance_)
      return kOfxStatErrBadHandle;
    return guarded(*fx->owner, "clipGetHandle", name, [&] {
      if (!name || !clip)
        return kOfxStatErrValue;
      Clip *found = fx->findClip(name);
      if (!found)
        return kOfxStatErrUnknown;
      *clip = found->handle();
      if (props)
        *props = found->props_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus clipGetPropertySet(OfxImageClipHandle h,
                                      OfxPropertySetHandle *out) {
    Clip *clip = as<Clip>(h);
    if (!clip)
      return kOfxStatErrBadHandle;
    return guarded(*clip->owner, "clipGetPropertySet", clip->name_.c_str(),
                   [&] {
                     if (!out)
                       return kOfxStatErrValue;
                     *out = clip->props_.handle();
                     return kOfxStatOK;
                   });
  }
  // The region is not looked at: the whole supplied image is answered.
  static OfxStatus clipGetImage(OfxImageClipHandle h, OfxTime time,
                                const OfxRectD *, OfxPropertySetHandle *out) {
    Clip *clip = as<Clip>(h);
    if (!clip)
      return kOfxStatErrBadHandle;
    Host &host = *clip->owner;
    return guarded(host, "clipGetImage", clip->name_.c_str(), [&] {
      if (!out)
        return kOfxStatErrValue;
      const std::optional<Image> image = clip->imageAt(time);
      if (!image)
        return kOfxStatFailed;
      auto set = std::make_unique<PropertySet>(host);
      set->setString(kOfxPropType, 0, kOfxTypeImage);
      set->setString(kOfxImageEffectPropPixelDepth, 0, image->pixelDepth);
      set->setString(kOfxImageEffectPropComponents, 0, image->components);
      set->setString(kOfxImageEffectPropPreMultiplication, 0,
                     image->premultiplication);
      set->setPointer(kOfxImagePropData, 0, image->data);
      const OfxRectI &b = image->bounds;
      set->setInts(kOfxImagePropBounds, {b.x1, b.y1, b.x2, b.y2});
      set->setInt(kOfxImagePropRowBytes, 0, image->rowBytes);
      set->setDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
      for (const std::string &name : image->omit)
        set->erase(name);
      PropertySet *key = set.get();
      OfxPropertySetHandle handle = set->handle();
      const OfxImageEffectHandle effect = clip->effect_.handle();
      std::lock_guard<std::mutex> lock(host.mutex_);
      host.log_.fetches.push_back({effect, clip->name_, time, handle});
      host.images_[key] = {std::move(set), &clip->effect_, clip->name_, time};
      markImage(handle, true);
      *out = handle;
      return kOfxStatOK;
    });
  }
  static OfxStatus clipReleaseImage(OfxPropertySetHandle h) {
    // Look the image up before touching it: a second release of the same
    // handle must be refused, not read freed memory.
    Host *host = nullptr;
    std::string clip;
    {
      if (!isLiveImage(h))
        return kOfxStatErrBadHandle;
      PropertySet *set = as<PropertySet>(h);
      if (!set)
        return kOfxStatErrBadHandle;
      host = set->owner;
      std::lock_guard<std::mutex> lock(host->mutex_);
      auto it = host->images_.find(set);
      if (it == host->images_.end())
        return kOfxStatErrBadHandle;
      clip = it->second.clip;
    }
    return guarded(*host, "clipReleaseImage", clip.c_str(), [&] {
      std::unique_ptr<PropertySet> doomed;
      std::lock_guard<std::mutex> lock(host->mutex_);
      auto it = host->images_.find(as<PropertySet>(h));
      if (it == host->images_.end())
        return kOfxStatErrBadHandle;
      Host::LiveImage &image = it->second;
      host->log_.releases.push_back(
          {image.effect->handle(), image.clip, image.time, h});
      doomed = std::move(image.set);
      host->images_.erase(it);
      markImage(h, false);
      return kOfxStatOK;
    });
  }
  static OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime time,
                                             OfxRectD *bounds) {
    Clip *clip = as<Clip>(h);
    if (!clip)
      return kOfxStatErrBadHandle;
    return guarded(
        *clip->owner, "clipGetRegionOfDefinition", clip->name_.c_str(), [&] {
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
  static int abort(OfxImageEffectHandle h) {
    Effect *fx = as<Effect>(h);
    if (!fx)
      return kOfxStatErrBadHandle;  // non-zero: stop
    Host &host = *fx->owner;
    return guarded(host, "abort", nullptr, [&] {
      int call = 0, answer = 0;
      {
        std::lock_guard<std::mutex> lock(fx->mutex_);
        call = ++fx->abortCalls_;
        answer = fx->abortFrom_ > 0 && call >= fx->abortFrom_ ? 1 : 0;
      }
      if (host.options_.logAborts) {
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.log_.aborts.push_back({h, call, answer});
      }
      return answer;
    });
  }
  // Image memory is not offered: the plug-in renders into host images.
  static OfxStatus imageMemoryAlloc(OfxImageEffectHandle, size_t,
                                    OfxImageMemoryHandle *) {
    return kOfxStatErrUnsupported;
  }
  static OfxStatus imageMemoryFree(OfxImageMemoryHandle) {
    return kOfxStatErrUnsupported;
  }
  static OfxStatus imageMemoryLock(OfxImageMemoryHandle, void **) {
    return kOfxStatErrUnsupported;
  }
  static OfxStatus imageMemoryUnlock(OfxImageMemoryHandle) {
    return kOfxStatErrUnsupported;
  }

  // --------------------------------------------------------- parameter suite

  static bool knownType(const char *type) {
    static const char *const types[] = {
        kOfxParamTypeInteger, kOfxParamTypeDouble,    kOfxParamTypeBoolean,
        kOfxParamTypeChoice,  kOfxParamTypeString,    kOfxParamTypeGroup,
        kOfxParamTypePage,    kOfxParamTypePushButton};
    for (const char *known : types)
      if (std::strcmp(type, known) == 0)
        return true;
    return false;
  }

  static OfxStatus paramDefine(OfxParamSetHandle h, const char *type,
                               const char *name, OfxPropertySetHandle *props) {
    ParamSet *set = as<ParamSet>(h);
    if (!set || set->effect_.instance_)
      return kOfxStatErrBadHandle;
    return guarded(*set->owner, "paramDefine", name, [&] {
      if (!type || !name)
        return kOfxStatErrValue;
      if (!knownType(type))
        return kOfxStatErrUnknown;
      if (set->find(name))
        return kOfxStatErrExists;
      Param &param = set->add(name, type);
      if (props)
        *props = param.props_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus paramGetHandle(OfxParamSetHandle h, const char *name,
                                  OfxParamHandle *param,
                                  OfxPropertySetHandle *props) {
    ParamSet *set = as<ParamSet>(h);
    if (!set)
      return kOfxStatErrBadHandle;
    return guarded(*set->owner, "paramGetHandle", name, [&] {
      if (!name || !param)
        return kOfxStatErrValue;
      Param *found = set->find(name);
      if (!found)
        return kOfxStatErrUnknown;
      *param = found->handle();
      if (props)
        *props = found->props_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus paramSetGetPropertySet(OfxParamSetHandle h,
                                          OfxPropertySetHandle *out) {
    ParamSet *set = as<ParamSet>(h);
    if (!set)
      return kOfxStatErrBadHandle;
    return guarded(*set->owner, "paramSetGetPropertySet", nullptr, [&] {
      if (!out)
        return kOfxStatErrValue;
      *out = set->props_.handle();
      return kOfxStatOK;
    });
  }
  static OfxStatus paramGetPropertySet(OfxParamHandle h,
                                       OfxPropertySetHandle *out) {
    Param *param = as<Param>(h);
    if (!param)
      return kOfxStatErrBadHandle;
    return guarded(*param->owner, "paramGetPropertySet", param->name_.c_str(),
                   [&] {
                     if (!out)
                       return kOfxStatErrValue;
                     *out = param->props_.handle();
                     return kOfxStatOK;
                   });
  }

  // Reads the value into the out-pointer the type calls for.
  static OfxStatus readValue(Param &param, va_list args) {
    switch (param.kind_) {
      case Param::Kind::Number: {
        double *out = va_arg(args, double *);
        if (!out)
          return kOfxStatErrValue;
        *out = param.number();
        return kOfxStatOK;
      }
      case Param::Kind::Integer: {
        int *out = va_arg(args, int *);
        if (!out)
          return kOfxStatErrValue;
        *out = param.integer();
        return kOfxStatOK;
      }
      case Param::Kind::Text: {
        char **out = va_arg(args, char **);
        if (!out)
          return kOfxStatErrValue;
        std::lock_guard<std::mutex> lock(param.mutex_);
        if (!param.hasValue_)
          param.startFromDefault();
        *out = const_cast<char *>(param.text_->c_str());
        return kOfxStatOK;
      }
      case Param::Kind::None:
        break;
    }
    return kOfxStatErrUnsupported;  // groups, pages and buttons
  }

  static OfxStatus paramGetValue(OfxParamHandle h, ...) {
    Param *param = as<Param>(h);
    if (!param)
      return kOfxStatErrBadHandle;
    va_list args;
    va_start(args, h);
    const OfxStatus status =
        guarded(*param->owner, "paramGetValue", param->name_.c_str(),
                [&] { return readValue(*param, args); });
    va_end(args);
    return status;
  }
  // No setting animates here, so every time has the one value.
  static OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
    Param *param = as<Param>(h);
    if (!param)
      return kOfxStatErrBadHandle;
    va_list args;
    va_start(args, time);
    const OfxStatus status =
        guarded(*param->owner, "paramGetValueAtTime", param->name_.c_str(),
                [&] { return readValue(*param, args); });
    va_end(args);
    return status;
  }
  static OfxStatus paramGetDerivative(OfxParamHandle, OfxTime, ...) {
    return kOfxStatErrUnsupported;
  }
  static OfxStatus paramGetIntegral(OfxParamHandle, OfxTime, OfxTime, ...) {
    return kOfxStatErrUnsupported;
  }

  static OfxStatus paramSetValue(OfxParamHandle h, ...) {
    Param *param = as<Param>(h);
    if (!param || !param->set_.effect_.instance_)
      return kOfxStatErrBadHandle;
    va_list args;
    va_start(args, h);
    Host &host = *param->owner;
    const OfxStatus status =
        guarded(host, "paramSetValue", param->name_.c_str(), [&] {
          ValueSet entry;
          entry.effect = param->set_.effect_.handle();
          entry.param = param->name_;
          entry.type = param->type_;
          switch (param->kind_) {
            case Param::Kind::Number:
              entry.number = va_arg(args, double);
              param->setNumber(entry.number);
              break;
            case Param::Kind::Integer: {
              const int v = va_arg(args, int);
              entry.number = v;
              param->setInteger(v);
              break;
            }
            case Param::Kind::Text: {
              const char *v = va_arg(args, const char *);
              if (!v)
                return kOfxStatErrValue;
              entry.text = v;
              param->setText(entry.text);
              break;
            }
            case Param::Kind::None:
              return kOfxStatErrUnsupported;
          }
          {
            std::lock_guard<std::mutex> lock(param->set_.mutex_);
            entry.inEdit = !param->set_.edits_.empty();
            if (entry.inEdit)
              entry.edit = param->set_.edits_.back();
          }
          std::lock_guard<std::mutex> lock(host.mutex_);
          host.log_.values.push_back(std::move(entry));
          return kOfxStatOK;
        });
    va_end(args);
    return status;
  }
  static OfxStatus paramSetValueAtTime(OfxParamHandle, OfxTime, ...) {
    return kOfxStatErrUnsupported;
  }
  static OfxStatus paramGetNumKeys(OfxParamHandle h, unsigned int *keys) {
    Param *param = as<Param>(h);
    if (!param)
      return kOfxStatErrBadHandle;
    return guarded(*param->owner, "paramGetNumKeys", param->name_.c_str(), [&] {
      if (!keys)
        return kOfxStatErrValue;
      *keys = 0;  // nothing animates
      return kOfxStatOK;
    });
  }
  static OfxStatus paramGetKeyTime(OfxParamHandle, unsigned int, OfxTime *) {
    return kOfxStatErrBadIndex;  // there are no keys
  }
  static OfxStatus paramGetKeyIndex(OfxParamHandle, OfxTime, int, int *) {
    return kOfxStatFailed;  // there are no keys
  }
  static OfxStatus paramDeleteKey(OfxParamHandle, OfxTime) {
    return kOfxStatErrBadIndex;
  }
  static OfxStatus paramDeleteAllKeys(OfxParamHandle h) {
    return as<Param>(h) ? kOfxStatOK : kOfxStatErrBadHandle;
  }
  static OfxStatus paramCopy(OfxParamHandle, OfxParamHandle, OfxTime,
                             const OfxRangeD *) {
    return kOfxStatErrUnsupported;
  }
  static OfxStatus paramEditBegin(OfxParamSetHandle h, const char *name) {
    ParamSet *set = as<ParamSet>(h);
    if (!set)
      return kOfxStatErrBadHandle;
    Host &host = *set->owner;
    return guarded(host, "paramEditBegin", name, [&] {
      if (!name)
        return kOfxStatErrValue;
      {
        std::lock_guard<std::mutex> lock(set->mutex_);
        set->edits_.push_back(name);
      }
      std::lock_guard<std::mutex> lock(host.mutex_);
      host.log_.edits.push_back({h, name, true});
      return kOfxStatOK;
    });
  }
  static OfxStatus paramEditEnd(OfxParamSetHandle h) {
    ParamSet *set = as<ParamSet>(h);
    if (!set)
      return kOfxStatErrBadHandle;
    Host &host = *set->owner;
    return guarded(host, "paramEditEnd", nullptr, [&] {
      std::string name;
      {
        std::lock_guard<std::mutex> lock(set->mutex_);
        if (set->edits_.empty())
          return kOfxStatFailed;  // no edit is open
        name = set->edits_.back();
        set->edits_.pop_back();
      }
      std::lock_guard<std::mutex> lock(host.mutex_);
      host.log_.edits.push_back({h, name, false});
      return kOfxStatOK;
    });
  }

  // ----------------------------------------------------------- message suite

  static Host *current();

  static OfxStatus post(Host &host, MessageKind kind, Effect *fx,
                        const void *handle, const char *type, const char *id,
                        const char *fmt, va_list args) {
    if (!fmt)
      return kOfxStatErrValue;
    Message m{kind,         handle, type ? type : "",
              id ? id : "", fmt,    format(fmt, args)};
    if (fx) {
      std::lock_guard<std::mutex> lock(fx->mutex_);
      fx->message_ = std::make_unique<Message>(m);
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.log_.messages.push_back(std::move(m));
    return kOfxStatOK;
  }

  // The handle may be null: the message then belongs to no effect.
  static OfxStatus message(void *handle, const char *type, const char *id,
                           const char *fmt, ...) {
    Host *host = handle ? nullptr : current();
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
  static OfxStatus setPersistentMessage(void *handle, const char *type,
                                        const char *id, const char *fmt, ...) {
    Effect *fx = as<Effect>(handle);
    if (!fx)
      return kOfxStatErrBadHandle;
    va_list args;
    va_start(args, fmt);
    const OfxStatus status =
        guarded(*fx->owner, "setPersistentMessage", id, [&] {
          return post(*fx->owner, MessageKind::Persistent, fx, handle, type, id,
                      fmt, args);
        });
    va_end(args);
    return status;
  }
  static OfxStatus clearPersistentMessage(void *handle) {
    Effect *fx = as<Effect>(handle);
    if (!fx)
      return kOfxStatErrBadHandle;
    Host &host = *fx->owner;
    return guarded(host, "clearPersistentMessage", nullptr, [&] {
      {
        std::lock_guard<std::mutex> lock(fx->mutex_);
        fx->message_.reset();
      }
      std::lock_guard<std::mutex> lock(host.mutex_);
      host.log_.messages.push_back(
          {MessageKind::Clear, handle, "", "", "", ""});
      return kOfxStatOK;
    });
  }

  // ---------------------------------------------------------- timeline suite

  static OfxStatus getTime(void *handle, double *time) {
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
  static OfxStatus gotoTime(void *handle, double time) {
    Effect *fx = as<Effect>(handle);
    if (!fx)
      return kOfxStatErrBadHandle;
    return guarded(*fx->owner, "gotoTime", nullptr, [&] {
      std::lock_guard<std::mutex> lock(fx->mutex_);
      fx->time_ = time;
      return kOfxStatOK;
    });
  }
  static OfxStatus getTimeBounds(void *handle, double *first, double *last) {
    Effect *fx = as<Effect>(handle);
    if (!fx)
      return kOfxStatErrBadHandle;
    Host &host = *fx->owner;
    return guarded(host, "getTimeBounds", nullptr, [&] {
      if (!first || !last)
        return kOfxStatErrValue;
      std::optional<std::pair<double, double>> bounds;
      {
        std::lock_guard<std::mutex> lock(fx->mutex_);
        bounds = fx->timeBounds_;
      }
      if (!bounds)
        bounds = host.timeBounds();
      if (!bounds)
        return kOfxStatFailed;  // this host knows no bounds
      *first = bounds->first;
      *last = bounds->second;
      return kOfxStatOK;
    });
  }

  // ------------------------------------------------------------ fetchSuite

  static const void *fetchSuite(OfxPropertySetHandle h, const char *name,
                                int version) {
    PropertySet *set = as<PropertySet>(h);
    if (!set || !name)
      return nullptr;
    try {
      return set->owner->fetchSuite(name, version);
    } catch (...) {
      return nullptr;
    }
  }

  static void install(Host &host) {
#define TOVREL_INSTALL(table, member) host.table.member = &Suites::member;
    TOVREL_ALL_SUITES(TOVREL_INSTALL)
#undef TOVREL_INSTALL
    host.ofxHost_.host = host.props_->handle();
    host.ofxHost_.fetchSuite = &Suites::fetchSuite;
  }

  static bool nullify(Host &host, const std::string &function) {
#define TOVREL_NULL(table, member) \
  if (function == #member) {       \
    host.table.member = nullptr;   \
    return true;                   \
  }
    TOVREL_ALL_SUITES(TOVREL_NULL)
#undef TOVREL_NULL
    return false;
  }
};

Host *Suites::current() {
  return currentHost.load();
}

void setCurrentHost(Host *host, Host *expected) {
  if (expected)
    currentHost.compare_exchange_strong(expected, host);
  else
    currentHost.store(host);
}

void installSuites(Host &host) {
  Suites::install(host);
}

bool nullSuiteFunction(Host &host, const std::string &function) {
  return Suites::nullify(host, function);
}

const std::vector<std::string> &suiteFunctionNames() {
#define TOVREL_NAME(table, member) #member,
  static const std::vector<std::string> names{TOVREL_ALL_SUITES(TOVREL_NAME)};
#undef TOVREL_NAME
  return names;
}

}  // namespace tovrel::host
