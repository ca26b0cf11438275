// ofx_host.h: a small OpenFX image-effect host that loads a plug-in bundle
// the way an application does and drives it from tests and tools.
//
// Sections: property sets; images; settings (params); clips; effects
// (descriptors and instances, with their actions); host options, failure
// injection and the call log; the host itself (loading and actions).
//
// Typical use:
//
//   tovrel::host::Host host;                    // default options
//   host.start(TOVREL_BUNDLE);                  // load, Describe, filter
//   tovrel::host::Effect &fx = host.createInstance();
//   tovrel::host::PixelBuffer src({0, 0, 8, 8}), out({0, 0, 8, 8});
//   fx.clip("Source").setImage(src.image());
//   fx.clip("Output").setImage(out.image());
//   OfxStatus status = fx.render(0.0);          // whole output image
//   tovrel::host::Log log = host.log();         // what the plug-in did
//
// Conventions:
// - Every OpenFX handle points at one of the host's records (PropertySet,
//   Param, ParamSet, Clip, Effect); each record starts with a magic tag,
//   and every suite function answers kOfxStatErrBadHandle for a handle
//   without the right tag. Suite functions never let an exception out,
//   except an injected std::bad_alloc (see Failure).
// - The C++ methods below are the test's side of the host: they are never
//   logged and never affected by injected failures. They throw
//   std::invalid_argument / std::out_of_range / std::logic_error with a
//   sentence that names the property, setting or clip on bad use.
// - Actions report the plug-in's status; nothing here asserts it, except
//   the convenience calls start() and createInstance(), which throw
//   std::runtime_error when the plug-in refuses.
// - Pixel coordinates follow OpenFX: y grows upward, row y1 is the bottom.
// - Threads: different effect instances may be driven from different
//   threads at once. Property sets, setting values, the log and the knobs
//   are guarded; pixel memory is not.
// - One module per process: the plug-in's module-wide state is shared by
//   every Host that loads the same bundle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "openfx/core.h"
#include "openfx/names.h"
#include "openfx/suites.h"

namespace tovrel::host {

class Host;
struct Suites;  // the C suite functions; they reach into the records

namespace detail {
// The common head of every record an OpenFX handle points at.
struct Record {
  Record(std::uint32_t tag, Host &host) : magic(tag), owner(&host) {}
  ~Record() { magic = 0; }  // a stale handle then fails the tag check
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  std::uint32_t magic;
  Host *owner;
};
}  // namespace detail

// ---------------------------------------------------------------- properties

enum class PropType { String, Int, Double, Pointer };

// A typed, multi-dimensional property set (OfxPropertySetHandle). A
// property's type is fixed by its first set; setting index n grows the
// dimension to n + 1, filling with empty values. Strings handed out through
// propGetString stay valid until the set is destroyed.
class PropertySet : public detail::Record {
 public:
  static constexpr std::uint32_t kMagic = 0x50524f50;  // "PROP"
  explicit PropertySet(Host &host);
  // Copies every property and value; the copy has a handle of its own.
  PropertySet(const PropertySet &other);

  OfxPropertySetHandle handle();

  // Setters create the property; a type clash or a negative index throws.
  void setString(const std::string &name, int index, const std::string &v);
  void setInt(const std::string &name, int index, int v);
  void setDouble(const std::string &name, int index, double v);
  void setPointer(const std::string &name, int index, void *v);
  // Replace all values (the dimension becomes values.size()).
  void setStrings(const std::string &name,
                  const std::vector<std::string> &values);
  void setInts(const std::string &name, const std::vector<int> &values);
  void setDoubles(const std::string &name, const std::vector<double> &values);

  bool has(const std::string &name) const;
  int dimension(const std::string &name) const;  // 0 when absent
  std::optional<PropType> type(const std::string &name) const;
  std::vector<std::string> names() const;  // sorted
  void erase(const std::string &name);
  void copyFrom(const PropertySet &other);  // replaces every property

  // Getters throw std::out_of_range naming the property when it is absent,
  // of another type, or the index is out of range.
  std::string getString(const std::string &name, int index = 0) const;
  int getInt(const std::string &name, int index = 0) const;
  double getDouble(const std::string &name, int index = 0) const;
  void *getPointer(const std::string &name, int index = 0) const;
  std::vector<std::string> getStrings(const std::string &name) const;
  std::vector<int> getInts(const std::string &name) const;
  std::vector<double> getDoubles(const std::string &name) const;

 private:
  friend struct Suites;
  using Text = std::shared_ptr<const std::string>;
  struct Property {
    PropType type = PropType::String;
    std::vector<Text> strings;
    std::vector<int> ints;
    std::vector<double> doubles;
    std::vector<void *> pointers;
    int size() const;
    void resize(int n);
  };
  // The status-returning core that both the suite and the C++ side use.
  // The property, with at least size values; the caller holds mutex_.
  OfxStatus slot(const char *name, int size, PropType type, bool create,
                 Property **out);
  OfxStatus find(const char *name, int size, PropType type,
                 const Property **out) const;
  const Property &need(const std::string &name, int index, PropType type) const;
  void store(const std::string &name, int index, PropType type,
             const void *value);

  mutable std::mutex mutex_;
  std::map<std::string, Property> props_;
  std::vector<Text> retired_;  // overwritten strings, kept alive
};

// -------------------------------------------------------------------- images

// An image a test supplies to a clip; clipGetImage turns it into an image
// property set. data is the address of pixel (x1, y1); rowBytes is the
// distance from row y to row y + 1 and may be negative (rows then go down
// in memory). Any image property named in omit is left out.
struct Image {
  void *data = nullptr;
  OfxRectI bounds{0, 0, 0, 0};
  int rowBytes = 0;
  std::string pixelDepth = kOfxBitDepthFloat;
  std::string components = kOfxImageComponentRGBA;
  std::string premultiplication = kOfxImagePreMultiplied;
  std::set<std::string> omit;
};

// Float RGBA pixels owned by the test, for Image::data.
class PixelBuffer {
 public:
  // rowsDown: row y1 is last in memory and rowBytes is negative.
  // padFloats: extra floats at the end of every row.
  explicit PixelBuffer(OfxRectI bounds, bool rowsDown = false,
                       int padFloats = 0);
  OfxRectI bounds() const { return bounds_; }
  int width() const { return bounds_.x2 - bounds_.x1; }
  int height() const { return bounds_.y2 - bounds_.y1; }
  int rowBytes() const;
  // The four floats of pixel (x, y); throws std::out_of_range outside.
  float *pixel(int x, int y);
  const float *pixel(int x, int y) const;
  void fill(float r, float g, float b, float a);
  Image image() const;  // a float RGBA, premultiplied image of this buffer

 private:
  OfxRectI bounds_;
  bool rowsDown_;
  std::size_t stride_;  // floats per row
  std::vector<float> storage_;
};

// ------------------------------------------------------------------ settings

class ParamSet;
class Effect;

// One setting (OfxParamHandle). Its value lives beside its properties:
// double settings hold a double; integer, boolean and choice settings an
// int; string settings a string. Groups, pages and buttons hold none.
class Param : public detail::Record {
 public:
  static constexpr std::uint32_t kMagic = 0x5041524d;  // "PARM"
  Param(Host &host, ParamSet &set, std::string name, std::string type);

  OfxParamHandle handle();
  const std::string &name() const { return name_; }
  const std::string &type() const { return type_; }
  PropertySet &properties() { return props_; }
  ParamSet &paramSet() { return set_; }

  // The current value; before any set, the OfxParamPropDefault property.
  // Throw std::logic_error when the setting's type holds another kind.
  double number() const;
  int integer() const;
  std::string text() const;
  // The test's own edits (as by a user): not logged.
  void setNumber(double v);
  void setInteger(int v);
  void setText(const std::string &v);

 private:
  friend struct Suites;
  friend class Host;
  enum class Kind { None, Number, Integer, Text };
  static Kind kindOf(const std::string &type);
  void need(Kind kind) const;
  void startFromDefault();

  ParamSet &set_;
  std::string name_, type_;
  Kind kind_;
  PropertySet props_;
  mutable std::mutex mutex_;
  bool hasValue_ = false;
  double number_ = 0;
  int integer_ = 0;
  std::shared_ptr<const std::string> text_;
  std::vector<std::shared_ptr<const std::string>> retired_;
};

// The settings of one effect (OfxParamSetHandle), in definition order.
class ParamSet : public detail::Record {
 public:
  static constexpr std::uint32_t kMagic = 0x50534554;  // "PSET"
  ParamSet(Host &host, Effect &effect);

  OfxParamSetHandle handle();
  Effect &effect() { return effect_; }
  PropertySet &properties() { return props_; }
  Param *find(const std::string &name);
  Param &param(const std::string &name);  // throws std::out_of_range
  std::vector<Param *> params();
  std::vector<std::string> names() const;
  void remove(const std::string &name);  // throws std::out_of_range
  bool inEdit() const;

 private:
  friend struct Suites;
  friend class Host;
  Param &add(const std::string &name, const std::string &type);

  Effect &effect_;
  PropertySet props_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Param>> params_;
  std::vector<std::string> edits_;  // names of the open edit blocks
};

// --------------------------------------------------------------------- clips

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

 private:
  friend struct Suites;
  friend class Host;
  Effect &effect_;
  std::string name_;
  PropertySet props_;
  mutable std::mutex mutex_;
  std::optional<Image> anyTime_;
  std::map<double, Image> byTime_;
};

// ------------------------------------------------------------------- effects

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

  // The persistent message now shown on this effect, if any.
  std::optional<Message> persistentMessage() const;

  // Timeline suite answers for this effect; these win over the host's.
  void setTimeBounds(double first, double last);
  void clearTimeBounds();
  double time() const;

  // abort answers non-zero from the n-th call on (counting from 1), or
  // never with 0 (the default).
  void abortFrom(int nthCall);
  int abortCalls() const;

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
  friend struct Suites;
  friend class Host;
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

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

  // Loading. The binary of "<dir>/Name.ofx.bundle" is
  // "<dir>/Name.ofx.bundle/Contents/<arch>/Name.ofx" with arch
  // Linux-x86-64, MacOS or Win64.
  static std::string binaryPath(const std::string &bundle);
  // Loads the module with local binding, finds OfxGetNumberOfPlugins and
  // OfxGetPlugin, takes plug-in 0 and calls its setHost. Throws LoadError
  // with the loader's text.
  void open(const std::string &bundle);
  bool isOpen() const { return module_ != nullptr; }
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

  // Timeline bounds for every effect without bounds of its own.
  void setTimeBounds(double first, double last);
  void clearTimeBounds();

  // Failure injection; fail throws std::invalid_argument for a function
  // that no suite has.
  void fail(const Failure &rule);
  void clearFailures();

  Log log() const;  // a copy, safe while other threads call in
  void clearLog();
  std::size_t liveImages() const;  // fetched and not yet released

  // The names of all suite functions, as Failure and nullFunctions use.
  static const std::vector<std::string> &functionNames();

 private:
  friend struct Suites;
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
  // Status of an injected failure for this call, kOfxStatOK if none;
  // throws std::bad_alloc for a badAlloc rule.
  OfxStatus injected(const char *function, const char *name);
  std::optional<std::pair<double, double>> timeBounds() const;

  Options options_;
  std::unique_ptr<PropertySet> props_;
  OfxHost ofxHost_{};
  // The suite tables handed out; members may be nulled by nullFunction.
  OfxPropertySuiteV1 propertySuite_{};
  OfxImageEffectSuiteV1 effectSuite_{};
  OfxParameterSuiteV1 parameterSuite_{};
  OfxMessageSuiteV2 messageSuite_{};
  OfxTimeLineSuiteV1 timelineSuite_{};

  void *module_ = nullptr;
  int (*numberOfPlugins_)() = nullptr;
  OfxPlugin *(*getPlugin_)(int) = nullptr;
  OfxPlugin *plugin_ = nullptr;
  bool loaded_ = false;

  mutable std::mutex mutex_;  // everything below
  std::unique_ptr<Effect> descriptor_;
  std::map<std::string, std::unique_ptr<Effect>> contexts_;
  std::vector<std::unique_ptr<Effect>> oldDescriptors_;
  std::vector<std::unique_ptr<Effect>> instances_;
  std::optional<std::pair<double, double>> timeBounds_;
  std::vector<Rule> rules_;
  std::atomic<bool> anyRules_{false};
  std::map<const PropertySet *, LiveImage> images_;
  Log log_;
};

}  // namespace tovrel::host
