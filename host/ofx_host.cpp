// The host's records, loading and actions; the suite functions that the
// plug-in calls are in suites.cpp.
#include "ofx_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <utility>

#include "host_suites.h"

namespace tovrel::host {

namespace {

// Casts to the Record base before making the opaque handle, so a handle carries the address of the
// Record part whatever the record's type. Code that turns a handle back must go through Record as
// well, or the pointer may be off where the base is not at offset zero.
template <class H, class T>
H handleOf(T *record) {
  return reinterpret_cast<H>(static_cast<detail::Record *>(record));
}

const char *typeName(PropType type) {
  switch (type) {
    case PropType::String:
      return "string";
    case PropType::Int:
      return "int";
    case PropType::Double:
      return "double";
    case PropType::Pointer:
      return "pointer";
  }
  return "?";
}

// One empty text shared by the string slots that resize adds and by settings without a default. A
// slot thus holds a pointer that can be dereferenced even before a value is written to it.
const std::shared_ptr<const std::string> &emptyText() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

}  // namespace

// The table is indexed by the code itself, so its order must follow the OpenFX numbering from 0 to
// 14: status 11 gives "kOfxStatErrValue". A negative or larger code comes back as its decimal
// digits.
std::string statusName(OfxStatus status) {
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
  if (status >= 0 && status <= kOfxStatReplyDefault)
    return names[status];
  return std::to_string(status);
}

// -------------------------------------------------------------- PropertySet

int PropertySet::Property::size() const {
  // Counts just the vector that belongs to the property's type. The other three stay empty,
  // because a property keeps the type it was created with until it is erased or replaced.
  switch (type) {
    case PropType::String:
      return static_cast<int>(strings.size());
    case PropType::Int:
      return static_cast<int>(ints.size());
    case PropType::Double:
      return static_cast<int>(doubles.size());
    case PropType::Pointer:
      return static_cast<int>(pointers.size());
  }
  return 0;
}

// Added values are neutral ones: the shared empty text, 0, 0.0 or a null pointer. They also fill
// the gap when a write skips indices.
void PropertySet::Property::resize(int n) {
  const auto count = static_cast<std::size_t>(n);
  switch (type) {
    case PropType::String:
      strings.resize(count, emptyText());
      break;
    case PropType::Int:
      ints.resize(count, 0);
      break;
    case PropType::Double:
      doubles.resize(count, 0.0);
      break;
    case PropType::Pointer:
      pointers.resize(count, nullptr);
      break;
  }
}

PropertySet::PropertySet(Host &host) : Record(kMagic, host) {}

// The texts are shared with the source rather than duplicated, which works because each is
// immutable behind its shared_ptr. The source's retired texts are not taken over.
PropertySet::PropertySet(const PropertySet &other)
    : Record(kMagic, *other.owner) {
  // props_ is assigned in the body and not in the initializer list, since the source's lock has to
  // be held while its map is read.
  std::lock_guard<std::mutex> lock(other.mutex_);
  props_ = other.props_;
}

OfxPropertySetHandle PropertySet::handle() {
  return handleOf<OfxPropertySetHandle>(this);
}

// The caller must hold mutex_. size is the number of values needed, so index i asks for i + 1.
// With create, a missing property is added and a short one grown: writing index 3 of a property
// with one value makes it four long, with neutral values at 1 and 2. *out is written on success
// alone.
OfxStatus PropertySet::slot(const char *name, int size, PropType type,
                            bool create, Property **out) {
  auto it = props_.find(name);
  if (it == props_.end()) {
    if (!create)
      return kOfxStatErrUnknown;
    it = props_.emplace(name, Property{}).first;
    it->second.type = type;
  }
  Property &p = it->second;
  // A property's type is fixed when it is created; a write of another type is refused even with
  // create, not converted.
  if (p.type != type)
    return kOfxStatErrValue;
  if (size > p.size()) {
    if (!create)
      return kOfxStatErrBadIndex;
    p.resize(size);
  }
  *out = &p;
  return kOfxStatOK;
}

// The read-only counterpart of slot, also for a caller that holds mutex_. It tells the three
// refusals apart: unknown name, wrong type, then too few values.
OfxStatus PropertySet::find(const char *name, int size, PropType type,
                            const Property **out) const {
  auto it = props_.find(name);
  if (it == props_.end())
    return kOfxStatErrUnknown;
  if (it->second.type != type)
    return kOfxStatErrValue;
  if (size > it->second.size())
    return kOfxStatErrBadIndex;
  *out = &it->second;
  return kOfxStatOK;
}

// The common path of the four typed setters. value must point to an object that fits type:
// std::string, int, double or void *. The casts below rely on that and cannot check it.
void PropertySet::store(const std::string &name, int index, PropType type,
                        const void *value) {
  // Checked before slot is asked: index -1 would request 0 values, pass there, and then address an
  // element far outside the vector.
  if (index < 0)
    throw std::invalid_argument("property " + name + ": negative index");
  std::lock_guard<std::mutex> lock(mutex_);
  Property *p = nullptr;
  // With create set, a type mismatch is the one refusal left, so the message can speak of types
  // and props_.at is sure to find the name.
  if (slot(name.c_str(), index + 1, type, true, &p) != kOfxStatOK)
    throw std::invalid_argument("property " + name + " is a " +
                                typeName(props_.at(name).type) +
                                " property, not a " + typeName(type) + " one");
  const auto i = static_cast<std::size_t>(index);
  switch (type) {
    case PropType::String:
      // The old text is kept instead of freed, because the plug-in may still hold a character
      // pointer to it. The new value goes into a fresh string for the same reason.
      retired_.push_back(p->strings[i]);
      p->strings[i] = std::make_shared<const std::string>(
          *static_cast<const std::string *>(value));
      break;
    case PropType::Int:
      p->ints[i] = *static_cast<const int *>(value);
      break;
    case PropType::Double:
      p->doubles[i] = *static_cast<const double *>(value);
      break;
    case PropType::Pointer:
      p->pointers[i] = *static_cast<void *const *>(value);
      break;
  }
}

void PropertySet::setString(const std::string &name, int index,
                            const std::string &v) {
  store(name, index, PropType::String, &v);
}
void PropertySet::setInt(const std::string &name, int index, int v) {
  store(name, index, PropType::Int, &v);
}
void PropertySet::setDouble(const std::string &name, int index, double v) {
  store(name, index, PropType::Double, &v);
}
// Stores the bare pointer; the set takes no ownership of what it points to.
void PropertySet::setPointer(const std::string &name, int index, void *v) {
  store(name, index, PropType::Pointer, &v);
}

// Replaces the whole property, so its type and length may change, whereas setString on a property
// of another type throws. An empty list leaves a property that exists with 0 values.
void PropertySet::setStrings(const std::string &name,
                             const std::vector<std::string> &values) {
  // Called before the lock is taken, because erase locks the same non-recursive mutex. It also
  // retires the old texts and leaves a fresh Property to fill below.
  erase(name);
  std::lock_guard<std::mutex> lock(mutex_);
  Property &p = props_[name];
  p.type = PropType::String;
  for (const std::string &v : values)
    p.strings.push_back(std::make_shared<const std::string>(v));
}
void PropertySet::setInts(const std::string &name,
                          const std::vector<int> &values) {
  erase(name);
  std::lock_guard<std::mutex> lock(mutex_);
  Property &p = props_[name];
  p.type = PropType::Int;
  p.ints = values;
}
void PropertySet::setDoubles(const std::string &name,
                             const std::vector<double> &values) {
  erase(name);
  std::lock_guard<std::mutex> lock(mutex_);
  Property &p = props_[name];
  p.type = PropType::Double;
  p.doubles = values;
}

bool PropertySet::has(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return props_.count(name) != 0;
}

// Returns 0 both for a missing property and for one without values; has tells the two apart.
int PropertySet::dimension(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  return it == props_.end() ? 0 : it->second.size();
}

std::optional<PropType> PropertySet::type(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end())
    return std::nullopt;
  return it->second.type;
}

// The names come in sorted order, as the map keeps them, not in the order they were set.
std::vector<std::string> PropertySet::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto &entry : props_)
    result.push_back(entry.first);
  return result;
}

// A missing name is no error, which lets the list setters call this unconditionally. Texts are
// retired, not freed, as in store.
void PropertySet::erase(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end())
    return;
  for (const auto &text : it->second.strings)
    retired_.push_back(text);
  props_.erase(it);
}

// Makes this set an exact copy: properties that other lacks disappear too. Callers that need
// values of their own must therefore set them after the copy.
void PropertySet::copyFrom(const PropertySet &other) {
  if (&other == this)
    return;
  // The source is copied under its own lock and swapped in under this one's. The two locks are
  // never held together, so two sets copying from each other cannot deadlock.
  std::map<std::string, Property> copy;
  {
    std::lock_guard<std::mutex> lock(other.mutex_);
    copy = other.props_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &entry : props_)
    for (const auto &text : entry.second.strings)
      retired_.push_back(text);
  props_ = std::move(copy);
}

// The caller holds mutex_.
const PropertySet::Property &PropertySet::need(const std::string &name,
                                               int index, PropType type) const {
  // The returned reference is good only while the lock is held, so the getters copy the value out
  // before their guard ends.
  auto it = props_.find(name);
  if (it == props_.end())
    throw std::out_of_range("no property " + name);
  if (it->second.type != type)
    throw std::out_of_range("property " + name + " is a " +
                            typeName(it->second.type) + " property, not a " +
                            typeName(type) + " one");
  // Valid indices run from 0 to size - 1: with two values, 0 and 1 pass and 2 throws.
  if (index < 0 || index >= it->second.size())
    throw std::out_of_range("property " + name + " has " +
                            std::to_string(it->second.size()) +
                            " values; no index " + std::to_string(index));
  return it->second;
}

std::string PropertySet::getString(const std::string &name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *need(name, index, PropType::String)
              .strings[static_cast<std::size_t>(index)];
}
int PropertySet::getInt(const std::string &name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, index, PropType::Int).ints[static_cast<std::size_t>(index)];
}
double PropertySet::getDouble(const std::string &name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, index, PropType::Double)
      .doubles[static_cast<std::size_t>(index)];
}
void *PropertySet::getPointer(const std::string &name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, index, PropType::Pointer)
      .pointers[static_cast<std::size_t>(index)];
}

// Asking need for index 0 makes a property without values throw std::out_of_range, just like a
// missing one; the result is never empty.
std::vector<std::string> PropertySet::getStrings(
    const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto &text : need(name, 0, PropType::String).strings)
    result.push_back(*text);
  return result;
}
std::vector<int> PropertySet::getInts(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, 0, PropType::Int).ints;
}
std::vector<double> PropertySet::getDoubles(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, 0, PropType::Double).doubles;
}

// -------------------------------------------------------------- PixelBuffer

PixelBuffer::PixelBuffer(OfxRectI bounds, bool rowsDown, int padFloats)
    : bounds_(bounds), rowsDown_(rowsDown) {
  // Equal edges are accepted and give an empty buffer.
  if (bounds.x2 < bounds.x1 || bounds.y2 < bounds.y1 || padFloats < 0)
    throw std::invalid_argument("PixelBuffer: negative size or padding");
  // The stride counts floats, four per pixel plus the padding: a width of 10 with 2 padding floats
  // gives 42, which is 168 bytes per row.
  stride_ = static_cast<std::size_t>(width()) * 4 +
            static_cast<std::size_t>(padFloats);
  storage_.assign(stride_ * static_cast<std::size_t>(height()), 0.0f);
}

// The distance in bytes from a row to the one with the next higher y. With rowsDown the higher row
// lies earlier in memory, so the 168 bytes of the example become -168.
int PixelBuffer::rowBytes() const {
  const int bytes = static_cast<int>(stride_ * sizeof(float));
  return rowsDown_ ? -bytes : bytes;
}

float *PixelBuffer::pixel(int x, int y) {
  return const_cast<float *>(
      static_cast<const PixelBuffer *>(this)->pixel(x, y));
}

// Takes coordinates in the same space as the bounds, with x2 and y2 exclusive, so negative values
// are fine when the bounds contain them.
const float *PixelBuffer::pixel(int x, int y) const {
  if (x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2)
    throw std::out_of_range("pixel (" + std::to_string(x) + ", " +
                            std::to_string(y) + ") is outside the buffer");
  const auto dy = static_cast<std::size_t>(y - bounds_.y1);
  // With rowsDown the topmost y is stored first. For y from 0 to 4 exclusive, y = 0 lies in
  // storage row 3 and y = 3 in row 0; otherwise dy is the row itself.
  const std::size_t row =
      rowsDown_ ? static_cast<std::size_t>(height()) - 1 - dy : dy;
  return storage_.data() + row * stride_ +
         static_cast<std::size_t>(x - bounds_.x1) * 4;
}

// Writes pixels alone; padding floats keep the 0 they were given at construction, so a write into
// the padding can still be told apart after a fill.
void PixelBuffer::fill(float r, float g, float b, float a) {
  for (int y = bounds_.y1; y < bounds_.y2; ++y)
    for (int x = bounds_.x1; x < bounds_.x2; ++x) {
      float *p = pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
}

// The image points into this buffer's storage and owns nothing, so the buffer must outlive every
// use of it. data is the pixel at (x1, y1), which is in the last stored row when rowsDown is set;
// the negative rowBytes then leads upwards from there.
Image PixelBuffer::image() const {
  Image image;
  image.bounds = bounds_;
  image.rowBytes = rowBytes();
  // An empty buffer has no pixel (x1, y1); its image carries null data.
  if (width() > 0 && height() > 0)
    image.data = const_cast<float *>(pixel(bounds_.x1, bounds_.y1));
  return image;
}

// -------------------------------------------------------------------- Param

Param::Param(Host &host, ParamSet &set, std::string name, std::string type)
    : Record(kMagic, host),
      set_(set),
      name_(std::move(name)),
      type_(std::move(type)),
      kind_(kindOf(type_)),
      props_(host) {
  // A setting starts out labelled with its own name. These properties are a base that the plug-in,
  // or a copyFrom in makeInstance, can overwrite.
  props_.setString(kOfxPropType, 0, kOfxTypeParameter);
  props_.setString(kOfxPropName, 0, name_);
  props_.setString(kOfxParamPropType, 0, type_);
  props_.setString(kOfxPropLabel, 0, name_);
}

OfxParamHandle Param::handle() {
  return handleOf<OfxParamHandle>(this);
}

// Booleans and choices are held as integers, so integer and setInteger serve three OpenFX types.
// Types not listed here become Kind::None: such a setting exists and has properties, but every
// value accessor throws for it.
Param::Kind Param::kindOf(const std::string &type) {
  if (type == kOfxParamTypeDouble)
    return Kind::Number;
  if (type == kOfxParamTypeInteger || type == kOfxParamTypeBoolean ||
      type == kOfxParamTypeChoice)
    return Kind::Integer;
  if (type == kOfxParamTypeString)
    return Kind::Text;
  return Kind::None;
}

// Refuses a value access that does not fit the setting's type, such as number() on a boolean;
// there is no conversion between kinds.
void Param::need(Kind kind) const {
  if (kind != kind_)
    throw std::logic_error("setting " + name_ + " is of type " + type_ +
                           " and holds no such value");
}

// The caller holds mutex_. A default of the wrong type counts as absent.
void Param::startFromDefault() {
  // props_ has a lock of its own, so reading it while this setting's mutex_ is held is fine. The
  // type is nullopt when there is no default, and then matches none of the cases below.
  const std::optional<PropType> type = props_.type(kOfxParamPropDefault);
  // All three values are reset first, so whatever the kind, the ones that do not apply are in a
  // defined state and text_ is not null.
  number_ = 0;
  integer_ = 0;
  text_ = emptyText();
  if (kind_ == Kind::Number && type == PropType::Double)
    number_ = props_.getDouble(kOfxParamPropDefault);
  else if (kind_ == Kind::Integer && type == PropType::Int)
    integer_ = props_.getInt(kOfxParamPropDefault);
  else if (kind_ == Kind::Text && type == PropType::String)
    text_ = std::make_shared<const std::string>(
        props_.getString(kOfxParamPropDefault));
  // Set also when no usable default was found: zero or the empty text then counts as the value.
  hasValue_ = true;
}

// The value is taken from the default on first use, not at construction, so a default written
// after the setting was defined still counts. That late start is why a const method has to cast
// const away.
double Param::number() const {
  need(Kind::Number);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    const_cast<Param *>(this)->startFromDefault();
  return number_;
}
int Param::integer() const {
  need(Kind::Integer);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    const_cast<Param *>(this)->startFromDefault();
  return integer_;
}
std::string Param::text() const {
  need(Kind::Text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    const_cast<Param *>(this)->startFromDefault();
  return *text_;
}
// The default is applied first although number_ is overwritten at once: it sets hasValue_. Without
// that, the next number() would start from the default and lose v.
void Param::setNumber(double v) {
  need(Kind::Number);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    startFromDefault();
  number_ = v;
}
void Param::setInteger(int v) {
  need(Kind::Integer);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    startFromDefault();
  integer_ = v;
}
void Param::setText(const std::string &v) {
  need(Kind::Text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    startFromDefault();
  // The plug-in may still hold the old text from paramGetValue.
  retired_.push_back(text_);
  // A new string is made rather than the old one changed, so a pointer to the old characters keeps
  // its content.
  text_ = std::make_shared<const std::string>(v);
}

// ----------------------------------------------------------------- ParamSet

ParamSet::ParamSet(Host &host, Effect &effect)
    : Record(kMagic, host), effect_(effect), props_(host) {}

OfxParamSetHandle ParamSet::handle() {
  return handleOf<OfxParamSetHandle>(this);
}

// Returns the first setting with the name, or null. The pointer stays valid until remove frees
// that setting.
Param *ParamSet::find(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &param : params_)
    if (param->name() == name)
      return param.get();
  return nullptr;
}

Param &ParamSet::param(const std::string &name) {
  Param *param = find(name);
  if (!param)
    throw std::out_of_range("no setting " + name);
  return *param;
}

// A snapshot in order of definition. The lock ends with the call, so a caller can loop over it and
// use the set's other methods without blocking itself.
std::vector<Param *> ParamSet::params() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Param *> result;
  for (const auto &param : params_)
    result.push_back(param.get());
  return result;
}

std::vector<std::string> ParamSet::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto &param : params_)
    result.push_back(param->name());
  return result;
}

// Frees the record, so pointers, references and handles to this setting are stale afterwards.
void ParamSet::remove(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(params_.begin(), params_.end(),
                         [&](const auto &p) { return p->name() == name; });
  if (it == params_.end())
    throw std::out_of_range("no setting " + name);
  params_.erase(it);
}

bool ParamSet::inEdit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !edits_.empty();
}

// Does not look for an existing setting of that name; a second one would be hidden, as find stops
// at the first. The reference survives later additions because the vector holds pointers, not the
// settings themselves.
Param &ParamSet::add(const std::string &name, const std::string &type) {
  auto param = std::make_unique<Param>(*owner, *this, name, type);
  std::lock_guard<std::mutex> lock(mutex_);
  params_.push_back(std::move(param));
  return *params_.back();
}

// --------------------------------------------------------------------- Clip

Clip::Clip(Host &host, Effect &effect, std::string name)
    : Record(kMagic, host),
      effect_(effect),
      name_(std::move(name)),
      props_(host) {
  props_.setString(kOfxPropType, 0, kOfxTypeClip);
  props_.setString(kOfxPropName, 0, name_);
}

OfxImageClipHandle Clip::handle() {
  return handleOf<OfxImageClipHandle>(this);
}

// Written as one two-value list, which also replaces a range copied from a descriptor.
void Clip::setFrameRange(double first, double last) {
  props_.setDoubles(kOfxImageEffectPropFrameRange, {first, last});
}

// The fallback for times that have no image of their own. The clip keeps the Image record, not the
// pixels, so the buffer behind it must live as long as the clip may hand it out.
void Clip::setImage(const Image &image) {
  std::lock_guard<std::mutex> lock(mutex_);
  anyTime_ = image;
}

void Clip::setImage(double time, const Image &image) {
  std::lock_guard<std::mutex> lock(mutex_);
  byTime_[time] = image;
}

void Clip::clearImages() {
  std::lock_guard<std::mutex> lock(mutex_);
  anyTime_.reset();
  byTime_.clear();
}

// Times are compared exactly: with an image set for 1.0, a request for 1.5 gets the any-time
// image. nullopt means the clip has neither.
std::optional<Image> Clip::imageAt(double time) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byTime_.find(time);
  if (it != byTime_.end())
    return it->second;
  return anyTime_;
}

// ------------------------------------------------------------------- Effect

Effect::Effect(Host &host, bool instance, std::string context)
    : Record(kMagic, host),
      instance_(instance),
      context_(std::move(context)),
      props_(host),
      params_(host, *this) {
  // An effect is either a descriptor or an instance for life; instance_ and this type property are
  // set from the same argument.
  props_.setString(
      kOfxPropType, 0,
      instance ? kOfxTypeImageEffectInstance : kOfxTypeImageEffect);
  // The general descriptor has an empty context and so gets no context property at all.
  if (!context_.empty())
    props_.setString(kOfxImageEffectPropContext, 0, context_);
}

OfxImageEffectHandle Effect::handle() {
  return handleOf<OfxImageEffectHandle>(this);
}

// Returns the first clip of that name, or null; clip is the variant that throws instead.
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

// The clip record is freed, so earlier pointers and handles to it must not be used again.
void Effect::removeClip(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(clips_.begin(), clips_.end(),
                         [&](const auto &c) { return c->name() == name; });
  if (it == clips_.end())
    throw std::out_of_range("no clip " + name);
  clips_.erase(it);
}

std::optional<Message> Effect::persistentMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!message_)
    return std::nullopt;
  return *message_;
}

void Effect::setTimeBounds(double first, double last) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBounds_ = std::make_pair(first, last);
}

void Effect::clearTimeBounds() {
  std::lock_guard<std::mutex> lock(mutex_);
  timeBounds_.reset();
}

double Effect::time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return time_;
}

// Sets just the threshold; the count that abortCalls reports goes on from where it was.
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

// Throws std::logic_error because sending an instance action on a descriptor is a mistake of the
// caller, not a refusal by the plug-in. what is the action's name for the message.
void Effect::requireInstance(const char *what) const {
  if (!instance_)
    throw std::logic_error(std::string(what) + " needs an effect instance");
}

bool Effect::alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

// Only kOfxStatOK makes the instance alive; kOfxStatReplyDefault, for one, leaves it not alive,
// and the host's destructor then sends it no DestroyInstance.
OfxStatus Effect::create() {
  requireInstance("CreateInstance");
  const OfxStatus status =
      owner->callAction(kOfxActionCreateInstance, handle());
  // Locked after the action and not around it: the plug-in calls back into the host meanwhile, and
  // a callback that needs this effect's mutex would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = status == kOfxStatOK;
  return status;
}

// A refused DestroyInstance leaves the instance alive, so the host's destructor sends the action
// once more.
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
  // The frame is always a full one: no field, and a render scale of 1 in both directions. The
  // window goes in as x1, y1, x2, y2.
  in.setDouble(kOfxPropTime, 0, time);
  in.setString(kOfxImageEffectPropFieldToRender, 0, kOfxImageFieldNone);
  in.setInts(kOfxImageEffectPropRenderWindow,
             {window.x1, window.y1, window.x2, window.y2});
  in.setDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
}
}  // namespace

// The default window is the bounds of the image the Output clip would give at that time, the
// any-time image included. Without such a clip or image it throws, so the image must be set before
// render(time) or isIdentity(time).
OfxRectI Effect::outputBounds(double time) const {
  Clip *output = const_cast<Effect *>(this)->findClip("Output");
  const std::optional<Image> image =
      output ? output->imageAt(time) : std::nullopt;
  if (!image)
    throw std::logic_error("no Output image at time " + std::to_string(time) +
                           " to take the render window from");
  return image->bounds;
}

OfxStatus Effect::render(double time, OfxRectI window) {
  requireInstance("Render");
  // The argument set lives on this stack frame, so its handle is valid just for the duration of
  // the action.
  PropertySet in(*owner);
  frameArgs(in, time, window);
  return owner->callAction(kOfxImageEffectActionRender, handle(), in.handle());
}

OfxStatus Effect::render(double time) {
  return render(time, outputBounds(time));
}

ActionReply Effect::isIdentity(double time, OfxRectI window) {
  requireInstance("IsIdentity");
  // out starts empty and is filled by the plug-in during the action. It is returned whatever the
  // status, so check the status before reading it.
  PropertySet in(*owner), out(*owner);
  frameArgs(in, time, window);
  const OfxStatus status = owner->callAction(
      kOfxImageEffectActionIsIdentity, handle(), in.handle(), out.handle());
  return ActionReply{status, out};
}

ActionReply Effect::isIdentity(double time) {
  return isIdentity(time, outputBounds(time));
}

// name is the changed setting or clip and type says which of the two it is; neither is checked
// against what the instance has, so unknown names reach the plug-in as given.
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

// This action has no in-arguments, hence the null handle; the answer comes back in out as for
// isIdentity.
ActionReply Effect::clipPreferences() {
  requireInstance("GetClipPreferences");
  PropertySet out(*owner);
  const OfxStatus status = owner->callAction(
      kOfxImageEffectActionGetClipPreferences, handle(), nullptr, out.handle());
  return ActionReply{status, out};
}

// --------------------------------------------------------------------- Host

Host::Host(Options options)
    : options_(std::move(options)),
      props_(std::make_unique<PropertySet>(*this)) {
  props_->setString(kOfxPropType, 0, kOfxTypeImageEffectHost);
  // With omitHostName the property is absent, which a plug-in can tell from an empty name.
  if (!options_.omitHostName)
    props_->setString(kOfxPropName, 0, options_.hostName);
  // The tables must be filled before members are nulled, or filling them would put the nulled
  // functions back.
  installSuites(*this);
  for (const std::string &function : options_.nullFunctions)
    nullFunction(function);
  descriptor_ = std::make_unique<Effect>(*this, false, "");
  // Last, because nullFunction throws for an unknown name: the destructor does not run for a
  // half-built host, and a pointer to it would stay registered.
  setCurrentHost(this);
}

Host::~Host() {
  // Tidy up as an application closing would, without injected failures,
  // so that the plug-in frees what it holds.
  clearFailures();
  // Exceptions are swallowed since one leaving a destructor ends the program.
  try {
    if (plugin_) {
      // Live instances are collected under the lock but destroyed after it is released, because
      // the suite functions called during DestroyInstance take this mutex, for instance in
      // injected.
      std::vector<Effect *> live;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &fx : instances_)
          if (fx->alive())
            live.push_back(fx.get());
      }
      for (Effect *fx : live)
        fx->destroy();
      // Unload comes after the instances are gone and is sent only if Load succeeded and no Unload
      // has followed.
      if (loaded_)
        unload();
    }
  } catch (...) {
  }
  // Module-wide state of the plug-in would otherwise outlive the host.
  if (module_)
    dlclose(module_);
  // Passing this as the expected host leaves a newer current host in place.
  setCurrentHost(nullptr, this);
}

// Withholding is checked before the name is matched, so a withheld suite looks just like an
// unknown one. The tables are members of this host, so the pointers are valid only as long as it
// lives.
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

// Affects later fetchSuite calls alone; a table the plug-in has fetched already stays usable.
void Host::withhold(const std::string &suite, bool withheld) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (withheld)
    options_.withheldSuites.insert(suite);
  else
    options_.withheldSuites.erase(suite);
}

void Host::nullFunction(const std::string &function) {
  if (!nullSuiteFunction(*this, function))
    throw std::invalid_argument("no suite has a function " + function);
}

const std::vector<std::string> &Host::functionNames() {
  return suiteFunctionNames();
}

// Builds the path from the folder name without touching the disk: "/p/Foo.ofx.bundle/" gives
// "/p/Foo.ofx.bundle/Contents/Linux-x86-64/Foo.ofx" on Linux.
std::string Host::binaryPath(const std::string &bundle) {
  std::string dir = bundle;
  // Trailing slashes would leave an empty base name. The size check keeps a lone "/" from becoming
  // an empty string.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  const std::size_t slash = dir.find_last_of('/');
  const std::string base =
      slash == std::string::npos ? dir : dir.substr(slash + 1);
  static const std::string suffix = ".ofx.bundle";
  // The suffix has 11 characters, so a base of 11 or fewer has no name in front of it. Testing
  // this first also keeps the unsigned subtraction on the next line from wrapping.
  if (base.size() <= suffix.size() ||
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw LoadError("not an OpenFX bundle: " + bundle +
                    " (the folder name must end in " + suffix + ")");
  const std::string name = base.substr(0, base.size() - suffix.size());
#if defined(__APPLE__)
  const char *arch = "MacOS";
#elif defined(_WIN32)
  const char *arch = "Win64";
#else
  const char *arch = "Linux-x86-64";
#endif
  return dir + "/Contents/" + arch + "/" + name + ".ofx";
}

void Host::open(const std::string &bundle) {
  if (module_)
    throw LoadError("a module is already open in this host");
  const std::string path = binaryPath(bundle);
  // Clears an error left by an earlier loader call, so the text read after dlopen belongs to this
  // attempt.
  dlerror();
  // Local binding: the plug-in's symbols must not resolve anyone else's.
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // Read once into a variable, because dlerror clears the error and a second call would return
    // null.
    const char *why = dlerror();
    throw LoadError("cannot load bundle " + bundle + ": " +
                    (why ? why : "unknown loader error"));
  }
  // Closes the module and throws, so no check below continues past a failure. The text is complete
  // before dlclose, as whatever it quotes from the module is unmapped with it.
  auto fail = [&](const std::string &why) {
    dlclose(module);
    throw LoadError(path + ": " + why);
  };
  void *count = dlsym(module, "OfxGetNumberOfPlugins");
  void *get = dlsym(module, "OfxGetPlugin");
  if (!count || !get)
    fail("does not export OfxGetNumberOfPlugins and OfxGetPlugin");
  numberOfPlugins_ = reinterpret_cast<int (*)()>(count);
  getPlugin_ = reinterpret_cast<OfxPlugin *(*)(int)>(get);
  if (numberOfPlugins_() < 1)
    fail("holds no plug-in");
  OfxPlugin *plugin = getPlugin_(0);
  if (!plugin)
    fail("OfxGetPlugin(0) returned null");
  // Copied out of the module for use in the error text. A null name becomes the empty string and
  // is reported as a wrong API.
  const std::string api = plugin->pluginApi ? plugin->pluginApi : "";
  if (api != kOfxImageEffectPluginApi ||
      plugin->apiVersion != kOfxImageEffectPluginApiVersion)
    fail("is not an image effect plug-in (API \"" + api + "\" version " +
         std::to_string(plugin->apiVersion) + ")");
  if (!plugin->setHost || !plugin->mainEntry)
    fail("the plug-in record lacks setHost or its main entry");
  // Set only once the record has passed the checks, so callAction and the destructor never work
  // with a rejected module. setHost comes last and gets the address of a member, which is why the
  // host must stay where it is.
  module_ = module;
  plugin_ = plugin;
  plugin_->setHost(&ofxHost_);
}

int Host::numberOfPlugins() const {
  if (!numberOfPlugins_)
    throw std::logic_error("no module is open");
  return numberOfPlugins_();
}

// nth is passed on without a range check, so a test can see what the plug-in does with an index
// out of range.
const OfxPlugin *Host::getPlugin(int nth) {
  if (!getPlugin_)
    throw std::logic_error("no module is open");
  return getPlugin_(nth);
}

const OfxPlugin &Host::plugin() const {
  if (!plugin_)
    throw std::logic_error("no module is open");
  return *plugin_;
}

// The single way into the plug-in for the actions in this code, called without a host lock so that
// suite calls can come back in. It keeps no state: Load sent directly through here does not set
// loaded_, so the destructor would not send Unload.
OfxStatus Host::callAction(const char *action, const void *handle,
                           OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
  if (!plugin_)
    throw std::logic_error("no module is open");
  return plugin_->mainEntry(action, handle, inArgs, outArgs);
}

OfxStatus Host::load() {
  const OfxStatus status = callAction(kOfxActionLoad, nullptr);
  loaded_ = status == kOfxStatOK;
  return status;
}

// loaded_ is cleared whatever the reply, so a refused Unload is not repeated by the destructor.
OfxStatus Host::unload() {
  const OfxStatus status = callAction(kOfxActionUnload, nullptr);
  loaded_ = false;
  return status;
}

OfxStatus Host::describe() {
  return callAction(kOfxActionDescribe, descriptor_->handle());
}

Effect &Host::makeDescriptor(const std::string &context) {
  // The new descriptor takes over the general one's properties but starts without clips and
  // settings; DescribeInContext, or a test, defines those.
  auto fx = std::make_unique<Effect>(*this, false, context);
  fx->props_.copyFrom(descriptor_->props_);
  // Set again because copyFrom has replaced everything the constructor wrote, and the general
  // descriptor has no context.
  fx->props_.setString(kOfxImageEffectPropContext, 0, context);
  // An older descriptor of the same context stays alive (a test may still
  // hold it) but is no longer the one instances are made from.
  std::lock_guard<std::mutex> lock(mutex_);
  // Yields an empty pointer for a context seen for the first time, in which case nothing is moved
  // to oldDescriptors_.
  auto &slot = contexts_[context];
  if (slot)
    oldDescriptors_.push_back(std::move(slot));
  slot = std::move(fx);
  return *slot;
}

// The context reaches the plug-in twice, in the in-arguments and as a property of the descriptor
// it is to fill.
OfxStatus Host::describeInContext(const std::string &context) {
  Effect &fx = makeDescriptor(context);
  PropertySet in(*this);
  in.setString(kOfxImageEffectPropContext, 0, context);
  return callAction(kOfxImageEffectActionDescribeInContext, fx.handle(),
                    in.handle());
}

namespace {
// Adds the effect's persistent message when it has one, as in "OfxActionLoad replied
// kOfxStatFailed: text".
std::string refusal(const char *action, OfxStatus status, const Effect &fx) {
  std::string text = std::string(action) + " replied " + statusName(status);
  if (const std::optional<Message> m = fx.persistentMessage())
    text += ": " + m->text;
  return text;
}
}  // namespace

// Each step needs the one before it, and a reply other than kOfxStatOK stops the sequence,
// kOfxStatReplyDefault included. The module stays open after such a throw; the destructor closes
// it.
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

Effect &Host::descriptor(const std::string &context) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(context);
  if (it == contexts_.end())
    throw std::out_of_range("no descriptor for context " + context +
                            "; send DescribeInContext first");
  return *it->second;
}

Effect &Host::makeInstance(const std::string &context) {
  Effect &from = descriptor(context);
  auto fx = std::make_unique<Effect>(*this, true, context);
  // copyFrom overwrites the type and context set by the constructor with the descriptor's, so the
  // lines below restore what makes this an instance.
  fx->props_.copyFrom(from.props_);
  fx->props_.setString(kOfxPropType, 0, kOfxTypeImageEffectInstance);
  fx->props_.setString(kOfxImageEffectPropContext, 0, context);
  // An instance must not inherit a data pointer the plug-in stored on the descriptor, or it could
  // take that data for its own.
  fx->props_.setPointer(kOfxPropInstanceData, 0, nullptr);
  for (Clip *source : from.clips()) {
    auto clip = std::make_unique<Clip>(*this, *fx, source->name());
    clip->props_.copyFrom(source->props_);
    // The values a host decides for a connected clip: float RGBA, premultiplied. They are set
    // after the copy so that they win over the descriptor's.
    clip->props_.setString(kOfxImageEffectPropPixelDepth, 0, kOfxBitDepthFloat);
    clip->props_.setString(kOfxImageEffectPropComponents, 0,
                           kOfxImageComponentRGBA);
    clip->props_.setString(kOfxImageEffectPropPreMultiplication, 0,
                           kOfxImagePreMultiplied);
    clip->props_.setInt(kOfxImageClipPropConnected, 0, 1);
    if (options_.frameRange)
      clip->setFrameRange(options_.frameRange->first,
                          options_.frameRange->second);
    fx->clips_.push_back(std::move(clip));
  }
  for (Param *source : from.params_.params()) {
    Param &param = fx->params_.add(source->name(), source->type());
    param.props_.copyFrom(source->props_);
    // startFromDefault expects the setting's mutex to be held. Calling it here fixes the value
    // now, after the default was copied, so later changes to the default property do not alter it.
    std::lock_guard<std::mutex> lock(param.mutex_);
    param.startFromDefault();
  }
  fx->params_.props_.copyFrom(from.params_.props_);
  // The instance is unknown to others until this point, so only adding it needs the host lock;
  // descriptor has taken and released the same lock above.
  std::lock_guard<std::mutex> lock(mutex_);
  instances_.push_back(std::move(fx));
  return *instances_.back();
}

// When the plug-in refuses, the record stays among the instances but is not alive, so the
// destructor sends it no DestroyInstance.
Effect &Host::createInstance(const std::string &context) {
  Effect &fx = makeInstance(context);
  const OfxStatus status = fx.create();
  if (status != kOfxStatOK)
    throw std::runtime_error(refusal(kOfxActionCreateInstance, status, fx));
  return fx;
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

void Host::fail(const Failure &rule) {
  const auto &names = functionNames();
  // A misspelt function would otherwise give a rule that silently never fires.
  if (std::find(names.begin(), names.end(), rule.function) == names.end())
    throw std::invalid_argument("no suite has a function " + rule.function);
  // injected returns kOfxStatOK for "no failure", so a rule with that status could have no effect.
  // A badAlloc rule throws instead, and its status is ignored.
  if (rule.status == kOfxStatOK && !rule.badAlloc)
    throw std::invalid_argument("a failure of " + rule.function +
                                " needs a status other than kOfxStatOK");
  if (rule.nth < 0)
    throw std::invalid_argument("a failure's call number cannot be negative");
  std::lock_guard<std::mutex> lock(mutex_);
  // Rules keep the order in which they were added, which decides between two that match the same
  // call; each counts from 0 for itself.
  rules_.push_back({rule, 0});
  anyRules_ = true;
}

void Host::clearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  anyRules_ = false;
}

OfxStatus Host::injected(const char *function, const char *name) {
  // An atomic flag read without the lock keeps the usual case, no rules, cheap for every suite
  // call.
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
      // An empty rule name matches each call of the function. A rule with a name does not match a
      // call that passes none, and such a call is not counted towards nth.
      if (!f.name.empty() && (!name || f.name != name))
        continue;
      // Every matching rule counts the call, also when another one fires.
      ++rule.calls;
      // The first rule to fire wins. With rules nth = 2 and nth = 0 on "clipGetImage", call 1
      // fails by the second rule; call 2 fails by the first, while the second merely counts it.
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
  // Thrown outside the try block, whose catch-all would turn it into kOfxStatOK, and after the
  // lock has been released.
  if (badAlloc)
    throw std::bad_alloc();
  return status;
}

// The copy is made while the lock is held, so it is a consistent snapshot that later calls do not
// change.
Log Host::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void Host::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = Log{};
}

std::size_t Host::liveImages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return images_.size();
}

}  // namespace tovrel::host
