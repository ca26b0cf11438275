// suite_support.h: what the suite functions of every unit share, private
// to the host library.
//
// Every suite function follows one pattern: turn the handle into its record
// and check the record's magic tag (kOfxStatErrBadHandle otherwise), ask the
// host whether a failure is injected for this call, then do the work inside
// a catch-all that turns any exception into a status. Only an injected
// std::bad_alloc leaves a suite function, on purpose.
//
// Statuses: a missing property, setting or clip is kOfxStatErrUnknown; a
// wrong type, a null out-pointer or a null name kOfxStatErrValue; an index
// outside the dimension kOfxStatErrBadIndex; a call on the wrong kind of
// effect (a descriptor where an instance is needed) kOfxStatErrBadHandle.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "host.h"
#include "openfx/suites.h"

namespace tovrel::host {

template <class F>
OfxStatus guarded(Host &host, const char *function, const char *name,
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

// Each suite's members, in declaration order, with the host's table.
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

// Each unit fills the table of the suite whose records it holds.
void fillPropertySuite(OfxPropertySuiteV1 &suite);    // properties.cpp
void fillParameterSuite(OfxParameterSuiteV1 &suite);  // settings.cpp
void fillEffectSuite(OfxImageEffectSuiteV1 &suite);   // effects.cpp
void fillMessageSuite(OfxMessageSuiteV2 &suite);      // effects.cpp
void fillTimelineSuite(OfxTimeLineSuiteV1 &suite);    // effects.cpp

// The newest live host: transient messages with a null handle go there.
// With expected, the host is set only if expected is the current one (a
// host leaving).
void setCurrentHost(Host *host, Host *expected = nullptr);
Host *currentHost();

}  // namespace tovrel::host
