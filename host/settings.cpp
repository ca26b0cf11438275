// Settings and their sets, and the parameter suite the plug-in calls on
// them.
#include "settings.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "effects.h"
#include "suite_support.h"

namespace tovrel::host {

// ------------------------------------------------------------------ Param

Param::Param(Host &host, ParamSet &set, std::string name, std::string type)
    : Record(kMagic, host),
      set_(set),
      name_(std::move(name)),
      type_(std::move(type)),
      kind_(kindOf(type_)),
      props_(host) {
  // Every defined setting starts with these four string properties, and the label repeats the name
  // until something sets another. No default value exists yet, so this constructor does not call
  // startFromDefault; the first read or write of the value does.
  props_.setString(kOfxPropType, 0, kOfxTypeParameter);
  props_.setString(kOfxPropName, 0, name_);
  props_.setString(kOfxParamPropType, 0, type_);
  props_.setString(kOfxPropLabel, 0, name_);
}

// Copies the name, type and properties but not the current value. If the source has a default of
// 0.5 and was since set to 0.8, the copy starts at 0.5. The new setting belongs to the given host
// and set, not to those of the source.
Param::Param(Host &host, ParamSet &set, const Param &source)
    : Record(kMagic, host),
      set_(set),
      name_(source.name_),
      type_(source.type_),
      kind_(source.kind_),
      props_(source.props_) {
  startFromDefault();
}

OfxParamHandle Param::handle() {
  return detail::handleOf<OfxParamHandle>(this);
}

// Integers, booleans and choices share one int store, so integer() and setInteger() serve all
// three. A type that matches none of the names, such as a group or a page, becomes None and holds
// no value.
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

// The match is exact and nothing is converted: number() on an integer setting throws
// std::logic_error instead of widening the int.
void Param::need(Kind kind) const {
  if (kind != kind_)
    throw std::logic_error("setting " + name_ + " is of type " + type_ +
                           " and holds no such value");
}

// The caller holds mutex_. A default of the wrong type counts as absent.
void Param::startFromDefault() {
  // All three stores are reset whatever the kind, so text_ is never null afterwards and heldText()
  // gives an empty text for a setting that is no string.
  number_ = 0;
  integer_ = 0;
  text_ = detail::emptyText();
  // A default of another type is skipped, not converted: a Double setting whose default was stored
  // as the int 3 starts at 0.0. A default property that exists but has no values makes these calls
  // throw std::out_of_range.
  if (kind_ == Kind::Number)
    number_ = props_.firstDouble(kOfxParamPropDefault).value_or(0.0);
  else if (kind_ == Kind::Integer)
    integer_ = props_.firstInt(kOfxParamPropDefault).value_or(0);
  else if (kind_ == Kind::Text)
    if (auto text = props_.firstString(kOfxParamPropDefault))
      text_ = std::move(text);  // texts are never changed in place
  // Set last, so that a throw above does not mark the value as taken from the default.
  hasValue_ = true;
}

// The lock is taken here because startFromDefault takes none itself; the getters and setters call
// it with mutex_ already held, and a second lock of the same std::mutex would deadlock.
void Param::resetToDefault() {
  std::lock_guard<std::mutex> lock(mutex_);
  startFromDefault();
}

// Ends the life of older texts that paramGetValue handed out, so it may run only while the plug-in
// holds none of them. The current text_ is kept.
void Param::dropRetired() {
  props_.dropRetired();
  std::lock_guard<std::mutex> lock(mutex_);
  retired_.clear();
  retired_.shrink_to_fit();
}

double Param::number() const {
  need(Kind::Number);
  std::lock_guard<std::mutex> lock(mutex_);
  // The default is read at the first use of the value and not again, so a default property changed
  // later has no effect until resetToDefault.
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
// Returns a copy made under the lock, which a later setText cannot touch; heldText shares the
// string instead.
std::string Param::text() const {
  need(Kind::Text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    const_cast<Param *>(this)->startFromDefault();
  return *text_;
}
// There is no check of the kind here. The result shares ownership, so the characters keep their
// address for as long as the caller holds it, or the setting does in text_ or retired_.
std::shared_ptr<const std::string> Param::heldText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasValue_)
    const_cast<Param *>(this)->startFromDefault();
  return text_;
}
void Param::setNumber(double v) {
  need(Kind::Number);
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this, a first write could be lost: with a default of 0.5 and hasValue_ still false,
  // setting 0.8 would be undone by the next number(), which would load 0.5 again.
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
  // This runs with mutex_ held, so noteRetired must not call back into this setting's value
  // methods.
  owner->noteRetired();
  // A new string is made instead of assigning to the old one, because others may share the old one
  // or hold a pointer to its characters.
  text_ = std::make_shared<const std::string>(v);
}

// --------------------------------------------------------------- ParamSet

ParamSet::ParamSet(Host &host, Effect &effect)
    : Record(kMagic, host), effect_(effect), props_(host) {}

OfxParamSetHandle ParamSet::handle() {
  return detail::handleOf<OfxParamSetHandle>(this);
}

// Searches in order of addition and returns the first match, or null. The lock covers the search
// only; the pointer stays good until remove() destroys that setting.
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

// A snapshot: the caller can work through the settings without holding the set's lock, but a
// remove() in the meantime leaves a dangling pointer in the list.
std::vector<Param *> ParamSet::params() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Param *> result;
  result.reserve(params_.size());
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

// Destroys the setting, so its handle, its property handle and all pointers to it end here. An
// unknown name throws std::out_of_range.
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

// Does not look for duplicates; paramDefine calls find() first, since a second setting of the same
// name would stay hidden behind the first. The returned reference survives later additions,
// because growth of the vector moves the owning pointers and not the settings.
Param &ParamSet::add(const std::string &name, const std::string &type) {
  auto param = std::make_unique<Param>(*owner, *this, name, type);
  std::lock_guard<std::mutex> lock(mutex_);
  params_.push_back(std::move(param));
  return *params_.back();
}

Param &ParamSet::addCopy(const Param &source) {
  auto param = std::make_unique<Param>(*owner, *this, source);
  std::lock_guard<std::mutex> lock(mutex_);
  params_.push_back(std::move(param));
  return *params_.back();
}

// Edits nest as a stack. After beginning "A" and then "B", openEdit() gives "B", endEdit() closes
// "B" first, and "A" is open again.
void ParamSet::beginEdit(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  edits_.push_back(name);
}

std::optional<std::string> ParamSet::endEdit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (edits_.empty())
    return std::nullopt;
  // The name is copied out before pop_back destroys the element.
  std::string name = edits_.back();
  edits_.pop_back();
  return name;
}

std::optional<std::string> ParamSet::openEdit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (edits_.empty())
    return std::nullopt;
  return edits_.back();
}

// -------------------------------------------------------- parameter suite

namespace {

using detail::as;

// The type must not be null, as strcmp reads it at once; paramDefine checks that beforehand.
bool knownType(const char *type) {
  static const char *const types[] = {
      kOfxParamTypeInteger, kOfxParamTypeDouble,    kOfxParamTypeBoolean,
      kOfxParamTypeChoice,  kOfxParamTypeString,    kOfxParamTypeGroup,
      kOfxParamTypePage,    kOfxParamTypePushButton};
  for (const char *known : types)
    if (std::strcmp(type, known) == 0)
      return true;
  return false;
}

OfxStatus paramDefine(OfxParamSetHandle h, const char *type, const char *name,
                      OfxPropertySetHandle *props) {
  ParamSet *set = as<ParamSet>(h);
  // Settings are defined on descriptors only, so the set of an instance is refused like a bad
  // handle.
  if (!set || set->effect().isInstance())
    return kOfxStatErrBadHandle;
  return guarded(*set->owner, "paramDefine", name, [&] {
    // The null test has to come first: knownType and find both read these texts.
    if (!type || !name)
      return kOfxStatErrValue;
    if (!knownType(type))
      return kOfxStatErrUnknown;
    if (set->find(name))
      return kOfxStatErrExists;
    Param &param = set->add(name, type);
    // The property handle is optional for the caller. Through it the plug-in can fill in the
    // default and label after the definition.
    if (props)
      *props = param.properties().handle();
    return kOfxStatOK;
  });
}

OfxStatus paramGetHandle(OfxParamSetHandle h, const char *name,
                         OfxParamHandle *param, OfxPropertySetHandle *props) {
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
    // Unlike the setting's own handle, the property set is optional, so a null here is no error.
    if (props)
      *props = found->properties().handle();
    return kOfxStatOK;
  });
}

OfxStatus paramSetGetPropertySet(OfxParamSetHandle h,
                                 OfxPropertySetHandle *out) {
  ParamSet *set = as<ParamSet>(h);
  if (!set)
    return kOfxStatErrBadHandle;
  return guarded(*set->owner, "paramSetGetPropertySet", nullptr, [&] {
    if (!out)
      return kOfxStatErrValue;
    *out = set->properties().handle();
    return kOfxStatOK;
  });
}

OfxStatus paramGetPropertySet(OfxParamHandle h, OfxPropertySetHandle *out) {
  Param *param = as<Param>(h);
  if (!param)
    return kOfxStatErrBadHandle;
  return guarded(*param->owner, "paramGetPropertySet", param->name().c_str(),
                 [&] {
                   if (!out)
                     return kOfxStatErrValue;
                   *out = param->properties().handle();
                   return kOfxStatOK;
                 });
}

// Reads the value into the out-pointer the type calls for.
OfxStatus readValue(Param &param, va_list args) {
  // The caller must pass a pointer to the type of the setting's kind: double, int or char *.
  // Variadic arguments carry no type, so a mismatch cannot be detected; only a null pointer is.
  switch (param.kind()) {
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
      // The plug-in receives a pointer into the shared text, not a copy. It outlives the temporary
      // from heldText because the setting keeps the text in text_, and setText moves it to
      // retired_. It must not be written through, as other settings may share the string.
      char **out = va_arg(args, char **);
      if (!out)
        return kOfxStatErrValue;
      *out = const_cast<char *>(param.heldText()->c_str());
      return kOfxStatOK;
    }
    case Param::Kind::None:
      break;
  }
  return kOfxStatErrUnsupported;  // groups, pages and buttons
}

OfxStatus paramGetValue(OfxParamHandle h, ...) {
  Param *param = as<Param>(h);
  if (!param)
    return kOfxStatErrBadHandle;
  va_list args;
  // The arguments are opened outside the lambda, since va_start needs this function's own last
  // named parameter. Each return within readValue still leads to the va_end below.
  va_start(args, h);
  const OfxStatus status =
      guarded(*param->owner, "paramGetValue", param->name().c_str(),
              [&] { return readValue(*param, args); });
  va_end(args);
  return status;
}

// No setting animates here, so every time has the one value.
OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
  Param *param = as<Param>(h);
  if (!param)
    return kOfxStatErrBadHandle;
  va_list args;
  // The time is skipped by starting after it; the out-pointer is the first variadic argument.
  va_start(args, time);
  const OfxStatus status =
      guarded(*param->owner, "paramGetValueAtTime", param->name().c_str(),
              [&] { return readValue(*param, args); });
  va_end(args);
  return status;
}

OfxStatus paramGetDerivative(OfxParamHandle, OfxTime, ...) {
  return kOfxStatErrUnsupported;
}

OfxStatus paramGetIntegral(OfxParamHandle, OfxTime, OfxTime, ...) {
  return kOfxStatErrUnsupported;
}

// Stores the value and records the change with the host. Only settings of an instance can be set;
// those of a descriptor give kOfxStatErrBadHandle.
OfxStatus paramSetValue(OfxParamHandle h, ...) {
  Param *param = as<Param>(h);
  if (!param || !param->paramSet().effect().isInstance())
    return kOfxStatErrBadHandle;
  va_list args;
  va_start(args, h);
  Host &host = *param->owner;
  const OfxStatus status =
      guarded(host, "paramSetValue", param->name().c_str(), [&] {
        ValueSet entry;
        entry.effect = param->paramSet().effect().handle();
        entry.param = param->name();
        entry.type = param->type();
        switch (param->kind()) {
          case Param::Kind::Number:
            // A float passed by the plug-in arrives as a double through the default argument
            // promotions, so this reads both.
            entry.number = va_arg(args, double);
            param->setNumber(entry.number);
            break;
          case Param::Kind::Integer: {
            // The record keeps integers in its double field, so 3 is recorded as 3.0. No range is
            // checked here: a choice index is stored as given.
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
        // Only the innermost open edit is noted: with "A" and then "B" open, the record carries
        // "B".
        if (const std::optional<std::string> edit =
                param->paramSet().openEdit()) {
          entry.inEdit = true;
          entry.edit = *edit;
        }
        // Reached only once the value is in place, so a null text or a setting without a value
        // leaves no record.
        host.record(std::move(entry));
        return kOfxStatOK;
      });
  va_end(args);
  return status;
}

OfxStatus paramSetValueAtTime(OfxParamHandle, OfxTime, ...) {
  return kOfxStatErrUnsupported;
}

OfxStatus paramGetNumKeys(OfxParamHandle h, unsigned int *keys) {
  Param *param = as<Param>(h);
  if (!param)
    return kOfxStatErrBadHandle;
  return guarded(*param->owner, "paramGetNumKeys", param->name().c_str(), [&] {
    if (!keys)
      return kOfxStatErrValue;
    *keys = 0;  // nothing animates
    return kOfxStatOK;
  });
}

OfxStatus paramGetKeyTime(OfxParamHandle, unsigned int, OfxTime *) {
  return kOfxStatErrBadIndex;  // there are no keys
}

OfxStatus paramGetKeyIndex(OfxParamHandle, OfxTime, int, int *) {
  return kOfxStatFailed;  // there are no keys
}

OfxStatus paramDeleteKey(OfxParamHandle, OfxTime) {
  return kOfxStatErrBadIndex;
}

// With no keys to delete this succeeds for any valid setting, whereas paramDeleteKey finds no key
// at any time and fails.
OfxStatus paramDeleteAllKeys(OfxParamHandle h) {
  return as<Param>(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}

OfxStatus paramCopy(OfxParamHandle, OfxParamHandle, OfxTime,
                    const OfxRangeD *) {
  return kOfxStatErrUnsupported;
}

OfxStatus paramEditBegin(OfxParamSetHandle h, const char *name) {
  ParamSet *set = as<ParamSet>(h);
  if (!set)
    return kOfxStatErrBadHandle;
  Host &host = *set->owner;
  return guarded(host, "paramEditBegin", name, [&] {
    if (!name)
      return kOfxStatErrValue;
    // The edit is opened before it is recorded, and values set from now on carry its name until
    // paramEditEnd.
    set->beginEdit(name);
    host.record(EditBlock{h, name, true});
    return kOfxStatOK;
  });
}

OfxStatus paramEditEnd(OfxParamSetHandle h) {
  ParamSet *set = as<ParamSet>(h);
  if (!set)
    return kOfxStatErrBadHandle;
  Host &host = *set->owner;
  return guarded(host, "paramEditEnd", nullptr, [&] {
    // An end without a begin returns kOfxStatFailed and records nothing, so each recorded end has
    // a name that was begun earlier.
    const std::optional<std::string> name = set->endEdit();
    if (!name)
      return kOfxStatFailed;  // no edit is open
    host.record(EditBlock{h, *name, false});
    return kOfxStatOK;
  });
}

}  // namespace

void fillParameterSuite(OfxParameterSuiteV1 &suite) {
// Each function above bears the name of its suite member, so one token gives both the member and
// the address. A member listed without a function of that name does not compile.
#define TOVREL_FILL(table, member) suite.member = &member;
  TOVREL_PARAMETER_SUITE(TOVREL_FILL)
#undef TOVREL_FILL
}

}  // namespace tovrel::host
