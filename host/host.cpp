// The host: its suite tables and fetchSuite, loading, the actions sent to
// the module and descriptors, instances, failure injection and the call log.
#include "host.h"

#include <algorithm>
#include <new>

#include "suite_support.h"

namespace tovrel::host {

namespace {

using detail::as;

// The newest live host, for messages without a handle.
std::atomic<Host *> current{nullptr};

// Image handles handed out and not yet released, across all hosts.
std::mutex liveImageMutex;
// Keyed by the raw handle address and guarded by liveImageMutex, not by a host's own mutex, since
// the set is shared by the hosts.
std::set<const void *> liveImageHandles;

// keepImage and releaseImage call this while holding their host's mutex_, so the lock order is
// host first, then liveImageMutex. Code that took them the other way round could deadlock.
void markImage(const void *handle, bool live) {
  std::lock_guard<std::mutex> lock(liveImageMutex);
  if (live)
    liveImageHandles.insert(handle);
  else
    liveImageHandles.erase(handle);
}

// The plug-in calls this through the OfxHost struct. The C signature carries no Host, so the host
// is found as the owner of the property set whose handle the struct holds. A handle that is not
// recognised or a null name answers null.
const void *fetchSuiteOf(OfxPropertySetHandle h, const char *name,
                         int version) {
  PropertySet *set = as<PropertySet>(h);
  if (!set || !name)
    return nullptr;
  // Building the std::string and taking the lock can throw, and no exception may travel into the
  // plug-in across the C call.
  try {
    return set->owner->fetchSuite(name, version);
  } catch (...) {
    return nullptr;
  }
}

// Builds the text for the exceptions of start and createInstance. A failed Load with a persistent
// message "no licence" gives "OfxActionLoad replied kOfxStatFailed: no licence"; without a message
// the text ends after the status.
std::string refusal(const char *action, OfxStatus status, const Effect &fx) {
  std::string text = std::string(action) + " replied " + statusName(status);
  if (const std::optional<Message> m = fx.persistentMessage())
    text += ": " + m->text;
  return text;
}

}  // namespace

// With expected given, the pointer changes only if it still holds that host. If A and then B are
// made, destroying A compares A with the stored B and leaves B in place.
void setCurrentHost(Host *host, Host *expected) {
  if (expected)
    current.compare_exchange_strong(expected, host);
  else
    current.store(host);
}

Host *currentHost() {
  return current.load();
}

std::string statusName(OfxStatus status) {
  // Indexed by the status value, so the order must follow the numbering from kOfxStatOK, 0, to
  // kOfxStatReplyDefault, 14.
  static const char *const names[] = {"kOfxStatOK",
                                      "kOfxStatFailed",
                                      "kOfxStatErrFatal",
                                      "kOfxStatErrUnknown",
                                      "kOfxStatErrMissingHostFeature",
                                      "kOfxStatErrUnsupported",
                                      "kOfxStatErrExists",
                                      "kOfxStatErrFormat",
                                      "kOfxStatErrMemory",
                                      "kOfxStatErrBadHandle",
                                      "kOfxStatErrBadIndex",
                                      "kOfxStatErrValue",
                                      "kOfxStatReplyYes",
                                      "kOfxStatReplyNo",
                                      "kOfxStatReplyDefault"};
  // The range check guards the array index; a value outside it, such as 15 or -1, comes back as
  // its decimal digits.
  if (status >= 0 && status <= kOfxStatReplyDefault)
    return names[status];
  return std::to_string(status);
}

// ------------------------------------------------------------ the suites

Host::Host(Options options)
    : options_(std::move(options)),
      props_(std::make_unique<PropertySet>(*this)) {
  props_->setString(kOfxPropType, 0, kOfxTypeImageEffectHost);
  if (!options_.omitHostName)
    props_->setString(kOfxPropName, 0, options_.hostName);
  fillPropertySuite(propertySuite_);
  fillEffectSuite(effectSuite_);
  fillParameterSuite(parameterSuite_);
  fillMessageSuite(messageSuite_);
  fillTimelineSuite(timelineSuite_);
  // open passes the address of this struct to the plug-in, so the struct and the property set
  // behind its handle must outlive the module.
  ofxHost_.host = props_->handle();
  ofxHost_.fetchSuite = &fetchSuiteOf;
  // Must follow the fill calls, which would otherwise put the removed functions back. An unknown
  // name throws out of the constructor.
  for (const std::string &function : options_.nullFunctions)
    nullFunction(function);
  // The general descriptor has an empty context; describe fills it and makeDescriptor copies its
  // properties.
  descriptor_ = std::make_unique<Effect>(*this, false, "");
  setCurrentHost(this);
}

Host::~Host() {
  // Tidy up as an application closing would, without injected failures,
  // so that the plug-in frees what it holds.
  clearFailures();
  // Nothing may escape a destructor. An exception here skips the remaining actions, but the module
  // is still released below.
  try {
    if (bundle_.plugin) {
      // The live instances are gathered under the lock and destroyed after it is let go: the
      // plug-in calls back into the suites during DestroyInstance, and suite work that locks
      // mutex_ would deadlock.
      std::vector<Effect *> live;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &fx : instances_)
          if (fx->alive())
            live.push_back(fx.get());
      }
      for (Effect *fx : live)
        fx->destroy();
      // Unload comes after the instances are gone, and only when Load replied kOfxStatOK and no
      // Unload has been sent since.
      if (loaded_)
        unload();
    }
  } catch (...) {
  }
  // Module-wide state of the plug-in would otherwise outlive the host.
  bundle_.module.reset();
  setCurrentHost(nullptr, this);
}

// A withheld suite is refused before name and version are looked at. The answer points at this
// host's own table, so it is good only while the host lives.
const void *Host::fetchSuite(const std::string &name, int version) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.withheldSuites.count(name))
      return nullptr;
  }
  if (name == kOfxPropertySuite && version == 1)
    return &propertySuite_;
  if (name == kOfxImageEffectSuite && version == 1)
    return &effectSuite_;
  if (name == kOfxParameterSuite && version == 1)
    return &parameterSuite_;
  // Version 2 begins with version 1's one member.
  if (name == kOfxMessageSuite && (version == 1 || version == 2))
    return &messageSuite_;
  if (name == kOfxTimeLineSuite && version == 1)
    return &timelineSuite_;
  return nullptr;
}

void Host::withhold(const std::string &suite, bool withheld) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (withheld)
    options_.withheldSuites.insert(suite);
  else
    options_.withheldSuites.erase(suite);
}

// Clears the pointer in the table itself, so a plug-in that fetched the suite earlier sees the
// null as well. The macro compares the name with each suite member in turn and returns at the
// first match; reaching the end means the name is unknown.
void Host::nullFunction(const std::string &function) {
#define TOVREL_NULL(table, member) \
  if (function == #member) {       \
    table.member = nullptr;        \
    return;                        \
  }
  TOVREL_ALL_SUITES(TOVREL_NULL)
#undef TOVREL_NULL
  throw std::invalid_argument("no suite has a function " + function);
}

const std::vector<std::string> &Host::functionNames() {
#define TOVREL_NAME(table, member) #member,
  // Built from the same macro list as nullFunction, so fail and nullFunction accept the same
  // names.
  static const std::vector<std::string> names{TOVREL_ALL_SUITES(TOVREL_NAME)};
#undef TOVREL_NAME
  return names;
}

// ---------------------------------------------------------------- loading

std::string Host::binaryPath(const std::string &bundle) {
  return tovrel::host::binaryPath(bundle);
}

// One host holds one module. The plug-in gets its host pointer here, before any action is sent,
// because actions reach the suites through it.
void Host::open(const std::string &bundle) {
  if (bundle_.module)
    throw LoadError("a module is already open in this host");
  bundle_ = loadBundle(bundle);
  bundle_.plugin->setHost(&ofxHost_);
}

// Repeats only the setHost step of open; no action is sent and loaded_ stays as it was.
void Host::rebind() {
  if (!bundle_.plugin)
    throw std::logic_error("no module is open");
  bundle_.plugin->setHost(&ofxHost_);
}

int Host::numberOfPlugins() const {
  if (!bundle_.numberOfPlugins)
    throw std::logic_error("no module is open");
  return bundle_.numberOfPlugins();
}

const OfxPlugin *Host::getPlugin(int nth) {
  if (!bundle_.getPlugin)
    throw std::logic_error("no module is open");
  return bundle_.getPlugin(nth);
}

const OfxPlugin &Host::plugin() const {
  if (!bundle_.plugin)
    throw std::logic_error("no module is open");
  return *bundle_.plugin;
}

// ---------------------------------------------------------------- actions

OfxStatus Host::callAction(const char *action, const void *handle,
                           OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
  if (!bundle_.plugin)
    throw std::logic_error("no module is open");
  // Called without holding mutex_, since the plug-in calls suite functions that take it before
  // mainEntry returns.
  return bundle_.plugin->mainEntry(action, handle, inArgs, outArgs);
}

OfxStatus Host::load() {
  const OfxStatus status = callAction(kOfxActionLoad, nullptr);
  // Only kOfxStatOK counts as loaded; after any other reply, ~Host sends no Unload.
  loaded_ = status == kOfxStatOK;
  return status;
}

OfxStatus Host::unload() {
  const OfxStatus status = callAction(kOfxActionUnload, nullptr);
  // Cleared whatever the reply, so that ~Host does not send Unload a second time.
  loaded_ = false;
  return status;
}

// Must come before describeInContext, whose new descriptor starts as a copy of the properties set
// here.
OfxStatus Host::describe() {
  return callAction(kOfxActionDescribe, descriptor_->handle());
}

Effect &Host::makeDescriptor(const std::string &context) {
  auto fx = std::make_unique<Effect>(*this, false, context);
  fx->properties().copyFrom(descriptor_->properties());
  fx->properties().setString(kOfxImageEffectPropContext, 0, context);
  // An older descriptor of the same context stays alive (a test may still
  // hold it) but is no longer the one instances are made from.
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] makes an empty slot for a context seen for the first time, so only a filled one is
  // moved to oldDescriptors_.
  auto &slot = contexts_[context];
  if (slot)
    oldDescriptors_.push_back(std::move(slot));
  slot = std::move(fx);
  return *slot;
}

// The descriptor is in place before the action is sent and stays there even when the plug-in
// refuses, so start can still read its persistent message. The argument set lives on the stack and
// is valid for this call only.
OfxStatus Host::describeInContext(const std::string &context) {
  Effect &fx = makeDescriptor(context);
  PropertySet in(*this);
  in.setString(kOfxImageEffectPropContext, 0, context);
  return callAction(kOfxImageEffectActionDescribeInContext, fx.handle(),
                    in.handle());
}

// Runs open, Load, Describe and DescribeInContext in that order and throws at the first reply
// other than kOfxStatOK. What was done up to then is kept, and ~Host tidies it up.
void Host::start(const std::string &bundle) {
  open(bundle);
  OfxStatus status = load();
  if (status != kOfxStatOK)
    throw std::runtime_error(refusal(kOfxActionLoad, status, *descriptor_));
  status = describe();
  if (status != kOfxStatOK)
    throw std::runtime_error(refusal(kOfxActionDescribe, status, *descriptor_));
  status = describeInContext();
  if (status != kOfxStatOK)
    throw std::runtime_error(refusal(kOfxImageEffectActionDescribeInContext,
                                     status,
                                     descriptor(kOfxImageEffectContextFilter)));
}

// The reference outlives the lock because descriptors are held by pointer and a replaced one is
// kept in oldDescriptors_.
Effect &Host::descriptor(const std::string &context) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(context);
  if (it == contexts_.end())
    throw std::out_of_range("no descriptor for context " + context +
                            "; send DescribeInContext first");
  return *it->second;
}

// Builds the instance from the context descriptor without telling the plug-in; create sends
// CreateInstance.
Effect &Host::makeInstance(const std::string &context) {
  Effect &from = descriptor(context);
  auto fx = std::make_unique<Effect>(*this, true, context);
  PropertySet &props = fx->properties();
  props.copyFrom(from.properties());
  // These follow copyFrom because the copy brings the descriptor's type, context and instance
  // data, which must not carry over.
  props.setString(kOfxPropType, 0, kOfxTypeImageEffectInstance);
  props.setString(kOfxImageEffectPropContext, 0, context);
  props.setPointer(kOfxPropInstanceData, 0, nullptr);
  for (Clip *source : from.clips()) {
    // defineClip answers null for a duplicate name, but the source's clips went through the same
    // check and the new effect starts empty.
    Clip &clip = *fx->defineClip(source->name());
    PropertySet &clipProps = clip.properties();
    clipProps.copyFrom(source->properties());
    // Set after the copy so they win over the descriptor's values: each clip is connected and
    // holds premultiplied float RGBA.
    clipProps.setString(kOfxImageEffectPropPixelDepth, 0, kOfxBitDepthFloat);
    clipProps.setString(kOfxImageEffectPropComponents, 0,
                        kOfxImageComponentRGBA);
    clipProps.setString(kOfxImageEffectPropPreMultiplication, 0,
                        kOfxImagePreMultiplied);
    clipProps.setInt(kOfxImageClipPropConnected, 0, 1);
    if (options_.frameRange)
      clip.setFrameRange(options_.frameRange->first,
                         options_.frameRange->second);
  }
  for (Param *source : from.params().params())
    fx->params().addCopy(*source);
  fx->params().properties().copyFrom(from.params().properties());
  std::lock_guard<std::mutex> lock(mutex_);
  instances_.push_back(std::move(fx));
  return *instances_.back();
}

// When the plug-in refuses, this throws but the instance stays in instances_, not alive, until the
// host is destroyed.
Effect &Host::createInstance(const std::string &context) {
  Effect &fx = makeInstance(context);
  const OfxStatus status = fx.create();
  if (status != kOfxStatOK)
    throw std::runtime_error(refusal(kOfxActionCreateInstance, status, fx));
  return fx;
}

void Host::dispose(Effect &instance) {
  if (instance.alive())
    throw std::logic_error("DestroyInstance first: the instance is alive");
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the effect is freed.
  std::unique_ptr<Effect> doomed;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(instances_.begin(), instances_.end(),
                         [&](const auto &fx) { return fx.get() == &instance; });
  if (it == instances_.end())
    throw std::logic_error("not an instance of this host");
  doomed = std::move(*it);
  instances_.erase(it);
}

void Host::setTimeBounds(double first, double last) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBounds_ = std::make_pair(first, last);
}

void Host::clearTimeBounds() {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBounds_.reset();
}

std::optional<std::pair<double, double>> Host::timeBounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeBounds_;
}

// ------------------------------------------------------ failure injection

void Host::fail(const Failure &rule) {
  // A misspelt function would give a rule that cannot fire, so it is refused here.
  const auto &names = functionNames();
  if (std::find(names.begin(), names.end(), rule.function) == names.end())
    throw std::invalid_argument("no suite has a function " + rule.function);
  // With badAlloc set the status is ignored, so kOfxStatOK is accepted there.
  if (rule.status == kOfxStatOK && !rule.badAlloc)
    throw std::invalid_argument("a failure of " + rule.function +
                                " needs a status other than kOfxStatOK");
  if (rule.nth < 0)
    throw std::invalid_argument("a failure's call number cannot be negative");
  std::lock_guard<std::mutex> lock(mutex_);
  // Each rule counts from zero when added, so earlier calls do not count towards nth.
  rules_.push_back({rule, 0});
  anyRules_ = true;
}

void Host::clearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  anyRules_ = false;
}

// Suite functions ask this before their real work. A rule with nth 2 lets the first matching call
// pass, fires on the second and lets the third pass; nth 0 fires on each matching call. kOfxStatOK
// means carry on.
OfxStatus Host::injected(const char *function, const char *name) {
  if (!anyRules_)
    return kOfxStatOK;
  OfxStatus status = kOfxStatOK;
  bool badAlloc = false;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Rule &rule : rules_) {
      const Failure &f = rule.failure;
      if (f.function != function)
        continue;
      // A rule without a name matches any call of the function; one with a name needs the call to
      // give the same name.
      if (!f.name.empty() && (!name || f.name != name))
        continue;
      // Every matching rule counts the call, also when another one fires.
      ++rule.calls;
      // The first rule to fire, in the order added, decides the outcome; later ones only count.
      if (status != kOfxStatOK || badAlloc)
        continue;
      if (f.nth == 0 || rule.calls == f.nth) {
        badAlloc = f.badAlloc;
        status = f.badAlloc ? kOfxStatOK : f.status;
      }
    }
  } catch (...) {
    return kOfxStatOK;  // the real work will meet the same trouble
  }
  // Thrown outside the try block, whose catch would swallow it, and after the lock is released.
  if (badAlloc)
    throw std::bad_alloc();
  return status;
}

// --------------------------------------------------------------- the log

void Host::record(AbortCall entry) {
  if (!options_.logAborts)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  log_.aborts.push_back(entry);
}
void Host::record(EditBlock entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.edits.push_back(std::move(entry));
}
void Host::record(ValueSet entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.values.push_back(std::move(entry));
}
void Host::record(Message entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.messages.push_back(std::move(entry));
}

void Host::dropRetired() {
  // The flag is cleared before the sweep, so one set again meanwhile is kept for the next call.
  // When it was not set, nothing is walked.
  if (!retiredTexts_.exchange(false))
    return;
  const auto effect = [](Effect &fx) {
    fx.properties().dropRetired();
    fx.params().properties().dropRetired();
    for (Param *param : fx.params().params())
      param->dropRetired();
    for (Clip *clip : fx.clips())
      clip->properties().dropRetired();
  };
  props_->dropRetired();
  // Pointers are gathered under the lock and the sweep runs after it is released. Replaced
  // descriptors are included because a test may still hold them.
  std::vector<Effect *> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.push_back(descriptor_.get());
    for (const auto &entry : contexts_)
      all.push_back(entry.second.get());
    for (const auto &fx : oldDescriptors_)
      all.push_back(fx.get());
    for (const auto &fx : instances_)
      all.push_back(fx.get());
  }
  for (Effect *fx : all)
    effect(*fx);
}

// Returns a copy, so the caller can read it while later calls add to the log.
Log Host::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void Host::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = Log{};
}

// ------------------------------------------------------------- the images

OfxPropertySetHandle Host::keepImage(std::unique_ptr<PropertySet> image,
                                     Effect &effect, const std::string &clip,
                                     double time) {
  // The key and the handle are read before the set is moved into the map, which leaves image null.
  PropertySet *key = image.get();
  const OfxPropertySetHandle handle = image->handle();
  std::lock_guard<std::mutex> lock(mutex_);
  log_.fetches.push_back({effect.handle(), clip, time, handle});
  images_[key] = {std::move(image), &effect, clip, time};
  markImage(handle, true);
  return handle;
}

// Answers false when this host has no such image on loan, and then logs nothing.
bool Host::releaseImage(OfxPropertySetHandle image) {
  std::unique_ptr<PropertySet> doomed;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = images_.find(as<PropertySet>(image));
  if (it == images_.end())
    return false;
  LiveImage &live = it->second;
  // Logged before the entry is erased, since live refers into the map.
  log_.releases.push_back({live.effect->handle(), live.clip, live.time, image});
  doomed = std::move(live.set);
  images_.erase(it);
  markImage(image, false);
  return true;
}

// Compares addresses without following them, so any pointer may be asked about, and covers images
// of other hosts too.
bool Host::isLiveImage(const void *image) {
  std::lock_guard<std::mutex> lock(liveImageMutex);
  return liveImageHandles.count(image) != 0;
}

std::optional<std::string> Host::imageClip(OfxPropertySetHandle image) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = images_.find(as<PropertySet>(image));
  if (it == images_.end())
    return std::nullopt;
  return it->second.clip;
}

// Counts the images handed out by this host and not yet released; 0 after a render means the
// plug-in gave each one back.
std::size_t Host::liveImages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return images_.size();
}

}  // namespace tovrel::host
