// host.h: the host itself: its options, failure injection, the call log,
// loading a bundle and sending the actions that are not an instance's.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bundle.h"
#include "effects.h"
#include "openfx/core.h"
#include "openfx/names.h"
#include "openfx/suites.h"
#include "properties.h"

namespace tovrel::host {

// ---------------------------------------------------------- options and log

struct Options {
  // "OfxPropName" of the host property set, unless omitHostName.
  std::string hostName = "Tovrel Test Host";
  bool omitHostName = false;
  // Suites that fetchSuite answers null for ("OfxMessageSuite", ...).
  std::set<std::string> withheldSuites;
  // Suite members left null ("getTimeBounds", ...); unknown names throw.
  std::set<std::string> nullFunctions;
  // Frame range every new instance clip gets; nullopt leaves it out.
  std::optional<std::pair<double, double>> frameRange =
      std::make_pair(0.0, 99.0);
  // Log abort calls (a render asks once per row).
  bool logAborts = true;
};

// Make one suite function fail. The function is named as its suite member
// ("clipGetImage", "propGetDouble", "paramDefine", ...). With a name, only
// calls that involve that property, clip or setting match (the property
// for property functions; the clip for clip functions; the setting for
// parameter functions; the message id for messages). With nth, only the
// n-th matching call (counting from 1) fails; with 0, every one does. A
// rule with badAlloc throws std::bad_alloc out of the suite function
// instead of returning status, as a host out of memory might.
struct Failure {
  std::string function;
  OfxStatus status = kOfxStatFailed;
  std::string name = {};
  int nth = 0;
  bool badAlloc = false;
};

struct ImageFetch {
  OfxImageEffectHandle effect;
  std::string clip;
  double time;
  OfxPropertySetHandle image;
};
struct ImageRelease {
  OfxImageEffectHandle effect;
  std::string clip;
  double time;
  OfxPropertySetHandle image;
};
struct AbortCall {
  OfxImageEffectHandle effect;
  int call;  // counting from 1, per effect
  int answer;
};
struct EditBlock {
  OfxParamSetHandle paramSet;
  std::string name;  // the name given to paramEditBegin, also at the end
  bool begin;
};
struct ValueSet {
  OfxImageEffectHandle effect;
  std::string param;
  std::string type;   // the setting's OpenFX type
  double number = 0;  // double, integer, boolean and choice values
  std::string text;   // string values
  bool inEdit = false;
  std::string edit;  // the innermost open edit's name
};

// What the plug-in did through the suites, in call order per kind.
struct Log {
  std::vector<ImageFetch> fetches;
  std::vector<ImageRelease> releases;
  std::vector<AbortCall> aborts;
  std::vector<EditBlock> edits;
  std::vector<ValueSet> values;
  std::vector<Message> messages;  // posted, cleared and transient
};

// "kOfxStatErrValue" and so on; the number for a code OpenFX lacks.
std::string statusName(OfxStatus status);

// ---------------------------------------------------------------------- host

class Host {
 public:
  explicit Host(Options options = {});
  // Sends DestroyInstance to every live instance and Unload after a
  // successful Load (no failures injected), then closes the module.
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The record setHost receives, and the host property set it names.
  OfxHost *ofxHost() { return &ofxHost_; }
  PropertySet &properties() { return *props_; }
  // What the plug-in gets from fetchSuite; null if unknown or withheld.
  const void *fetchSuite(const std::string &name, int version) const;
  void withhold(const std::string &suite, bool withheld = true);
  void nullFunction(const std::string &function);

  // Loading (see bundle.h for the binary's path).
  static std::string binaryPath(const std::string &bundle);
  // Loads the module with local binding, finds OfxGetNumberOfPlugins and
  // OfxGetPlugin, takes plug-in 0 and calls its setHost. Throws LoadError
  // with the loader's text.
  void open(const std::string &bundle);
  bool isOpen() const { return bundle_.module != nullptr; }
  // Hands this host's record to the plug-in again (setHost), for a module
  // that another Host has bound since; send Load after it.
  void rebind();
  int numberOfPlugins() const;          // OfxGetNumberOfPlugins()
  const OfxPlugin *getPlugin(int nth);  // OfxGetPlugin(nth), raw
  const OfxPlugin &plugin() const;      // the one in use

  // Actions. callAction sends anything as it is.
  OfxStatus callAction(const char *action, const void *handle,
                       OfxPropertySetHandle inArgs = nullptr,
                       OfxPropertySetHandle outArgs = nullptr);
  OfxStatus load();
  OfxStatus unload();
  OfxStatus describe();  // on descriptor()
  // A fresh descriptor for the context, copied from the general one; no
  // action sent (tests may define clips and settings on it themselves).
  Effect &makeDescriptor(const std::string &context);
  // makeDescriptor and DescribeInContext on the new descriptor.
  OfxStatus describeInContext(
      const std::string &context = kOfxImageEffectContextFilter);
  // open, Load, Describe and DescribeInContext(filter); throws
  // std::runtime_error naming the action that failed.
  void start(const std::string &bundle);

  Effect &descriptor() { return *descriptor_; }
  Effect &descriptor(const std::string &context);  // throws out_of_range

  // A new instance: the context descriptor's properties, clips and
  // settings copied, each setting at its default; no action sent.
  Effect &makeInstance(
      const std::string &context = kOfxImageEffectContextFilter);
  // makeInstance and CreateInstance; throws std::runtime_error on refusal.
  Effect &createInstance(
      const std::string &context = kOfxImageEffectContextFilter);
  // Frees the record of an instance that is not alive (never created, or
  // destroyed): its handle is stale from then on. std::logic_error for a
  // live instance or one this host did not make.
  void dispose(Effect &instance);

  // Timeline bounds for every effect without bounds of its own.
  void setTimeBounds(double first, double last);
  void clearTimeBounds();
  std::optional<std::pair<double, double>> timeBounds() const;

  // Failure injection; fail throws std::invalid_argument for a function
  // that no suite has.
  void fail(const Failure &rule);
  void clearFailures();

  // Frees every replaced text kept alive for the plug-in, in every record
  // of this host; only while the plug-in holds none (between actions).
  // Nothing to do, and quick, when no text was replaced since the last.
  void dropRetired();
  // A record of this host kept a replaced text (for dropRetired).
  void noteRetired() { retiredTexts_.store(true); }

  Log log() const;  // a copy, safe while other threads call in
  void clearLog();
  std::size_t liveImages() const;  // fetched and not yet released

  // The names of all suite functions, as Failure and nullFunctions use.
  static const std::vector<std::string> &functionNames();

  // The suite functions' side. injected: the status of an injected
  // failure for this call, kOfxStatOK if none; throws std::bad_alloc for a
  // badAlloc rule. record: one entry of the call log (abort calls only
  // when Options::logAborts).
  OfxStatus injected(const char *function, const char *name);
  void record(AbortCall entry);
  void record(EditBlock entry);
  void record(ValueSet entry);
  void record(Message entry);
  // Images handed to the plug-in: keepImage logs the fetch and keeps the
  // set alive until releaseImage (false for an image not held). isLiveImage
  // answers for every host at once, so that a handle released already is
  // refused before its freed record is read; imageClip names the image's
  // clip, nullopt when this host does not hold it.
  OfxPropertySetHandle keepImage(std::unique_ptr<PropertySet> image,
                                 Effect &effect, const std::string &clip,
                                 double time);
  bool releaseImage(OfxPropertySetHandle image);
  static bool isLiveImage(const void *image);
  std::optional<std::string> imageClip(OfxPropertySetHandle image) const;

 private:
  struct Rule {
    Failure failure;
    int calls = 0;
  };
  struct LiveImage {
    std::unique_ptr<PropertySet> set;
    Effect *effect;
    std::string clip;
    double time;
  };

  Options options_;
  std::unique_ptr<PropertySet> props_;
  OfxHost ofxHost_{};
  // The suite tables handed out; members may be nulled by nullFunction.
  OfxPropertySuiteV1 propertySuite_{};
  OfxImageEffectSuiteV1 effectSuite_{};
  OfxParameterSuiteV1 parameterSuite_{};
  OfxMessageSuiteV2 messageSuite_{};
  OfxTimeLineSuiteV1 timelineSuite_{};

  Bundle bundle_;
  bool loaded_ = false;

  mutable std::mutex mutex_;  // everything below
  std::unique_ptr<Effect> descriptor_;
  std::map<std::string, std::unique_ptr<Effect>> contexts_;
  std::vector<std::unique_ptr<Effect>> oldDescriptors_;
  std::vector<std::unique_ptr<Effect>> instances_;
  std::optional<std::pair<double, double>> timeBounds_;
  std::vector<Rule> rules_;
  std::atomic<bool> anyRules_{false};
  std::atomic<bool> retiredTexts_{false};
  std::map<const PropertySet *, LiveImage> images_;
  Log log_;
};

}  // namespace tovrel::host
