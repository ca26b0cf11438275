// The property store and the property suite the plug-in calls on it.
#include "properties.h"

#include <stdexcept>

#include "suite_support.h"

namespace tovrel::host {

namespace {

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

}  // namespace

const std::shared_ptr<const std::string> &detail::emptyText() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

// ------------------------------------------------------------ the store

int PropertySet::Property::size() const {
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

void PropertySet::Property::resize(int n) {
  const auto count = static_cast<std::size_t>(n);
  switch (type) {
    case PropType::String:
      strings.resize(count, detail::emptyText());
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

PropertySet::PropertySet(const PropertySet &other)
    : Record(kMagic, *other.owner) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  props_ = other.props_;
}

OfxPropertySetHandle PropertySet::handle() {
  return detail::handleOf<OfxPropertySetHandle>(this);
}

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

void PropertySet::store(const std::string &name, int index, PropType type,
                        const void *value) {
  if (index < 0)
    throw std::invalid_argument("property " + name + ": negative index");
  std::lock_guard<std::mutex> lock(mutex_);
  Property *p = nullptr;
  if (slot(name.c_str(), index + 1, type, true, &p) != kOfxStatOK)
    throw std::invalid_argument("property " + name + " is a " +
                                typeName(props_.at(name).type) +
                                " property, not a " + typeName(type) + " one");
  const auto i = static_cast<std::size_t>(index);
  switch (type) {
    case PropType::String:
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

// --------------------------------------------------------- the test's side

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
void PropertySet::setPointer(const std::string &name, int index, void *v) {
  store(name, index, PropType::Pointer, &v);
}

void PropertySet::setStrings(const std::string &name,
                             const std::vector<std::string> &values) {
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

std::vector<std::string> PropertySet::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto &entry : props_)
    result.push_back(entry.first);
  return result;
}

void PropertySet::erase(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end())
    return;
  for (const auto &text : it->second.strings)
    retired_.push_back(text);
  props_.erase(it);
}

void PropertySet::copyFrom(const PropertySet &other) {
  if (&other == this)
    return;
  std::map<std::string, Property, std::less<>> copy;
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
  auto it = props_.find(name);
  if (it == props_.end())
    throw std::out_of_range("no property " + name);
  if (it->second.type != type)
    throw std::out_of_range("property " + name + " is a " +
                            typeName(it->second.type) + " property, not a " +
                            typeName(type) + " one");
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

// -------------------------------------------------------- the suite's side

template <>
PropType PropertySet::typeOf<void *>() {
  return PropType::Pointer;
}
template <>
PropType PropertySet::typeOf<const char *>() {
  return PropType::String;
}
template <>
PropType PropertySet::typeOf<char *>() {
  return PropType::String;
}
template <>
PropType PropertySet::typeOf<double>() {
  return PropType::Double;
}
template <>
PropType PropertySet::typeOf<int>() {
  return PropType::Int;
}

bool PropertySet::put(Property &p, int i, void *v) {
  p.pointers[i] = v;
  return true;
}
bool PropertySet::put(Property &p, int i, const char *v) {
  if (!v)
    return false;
  // The old text may still be in the plug-in's hands.
  retired_.push_back(p.strings[i]);
  p.strings[i] = std::make_shared<const std::string>(v);
  return true;
}
bool PropertySet::put(Property &p, int i, double v) {
  p.doubles[i] = v;
  return true;
}
bool PropertySet::put(Property &p, int i, int v) {
  p.ints[i] = v;
  return true;
}
void PropertySet::take(const Property &p, int i, void **out) {
  *out = p.pointers[i];
}
void PropertySet::take(const Property &p, int i, char **out) {
  *out = const_cast<char *>(p.strings[i]->c_str());
}
void PropertySet::take(const Property &p, int i, double *out) {
  *out = p.doubles[i];
}
void PropertySet::take(const Property &p, int i, int *out) {
  *out = p.ints[i];
}

template <class T>
OfxStatus PropertySet::write(const char *name, int first, int count,
                             const T *values) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first < 0 || count < 0)
    return kOfxStatErrBadIndex;
  if (count > 0 && !values)
    return kOfxStatErrValue;
  Property *p = nullptr;
  const OfxStatus status = slot(name, first + count, typeOf<T>(), true, &p);
  if (status != kOfxStatOK)
    return status;
  for (int i = 0; i < count; ++i)
    if (!put(*p, first + i, values[i]))
      return kOfxStatErrValue;
  return kOfxStatOK;
}

template <class T>
OfxStatus PropertySet::read(const char *name, int first, int count,
                            T *out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!out)
    return kOfxStatErrValue;
  if (first < 0 || count < 0)
    return kOfxStatErrBadIndex;
  const Property *p = nullptr;
  const OfxStatus status = find(name, first + count, typeOf<T>(), &p);
  if (status != kOfxStatOK)
    return status;
  for (int i = 0; i < count; ++i)
    take(*p, first + i, out + i);
  return kOfxStatOK;
}

template OfxStatus PropertySet::write(const char *, int, int, void *const *);
template OfxStatus PropertySet::write(const char *, int, int,
                                      const char *const *);
template OfxStatus PropertySet::write(const char *, int, int, const double *);
template OfxStatus PropertySet::write(const char *, int, int, const int *);
template OfxStatus PropertySet::read(const char *, int, int, void **) const;
template OfxStatus PropertySet::read(const char *, int, int, char **) const;
template OfxStatus PropertySet::read(const char *, int, int, double *) const;
template OfxStatus PropertySet::read(const char *, int, int, int *) const;

// Without declared defaults, a reset empties the values and keeps the
// dimension.
OfxStatus PropertySet::reset(const char *name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = props_.find(name);
  if (it == props_.end())
    return kOfxStatErrUnknown;
  Property &p = it->second;
  const int n = p.size();
  for (auto &text : p.strings)
    retired_.push_back(text);
  p.strings.clear();
  p.ints.clear();
  p.doubles.clear();
  p.pointers.clear();
  p.resize(n);
  return kOfxStatOK;
}

void PropertySet::dropRetired() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_.clear();
  retired_.shrink_to_fit();
}

OfxStatus PropertySet::count(const char *name, int *out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!out)
    return kOfxStatErrValue;
  auto it = props_.find(name);
  if (it == props_.end())
    return kOfxStatErrUnknown;
  *out = it->second.size();
  return kOfxStatOK;
}

// ------------------------------------------------------ the property suite

namespace {

using detail::as;

// Check the handle, ask for an injected failure, refuse a null name, then
// do the work on the set.
template <class F>
OfxStatus onSet(const char *function, OfxPropertySetHandle handle,
                const char *property, F &&body) {
  PropertySet *set = as<PropertySet>(handle);
  if (!set)
    return kOfxStatErrBadHandle;
  return guarded(*set->owner, function, property, [&] {
    if (!property)
      return kOfxStatErrValue;
    return body(*set);
  });
}

// One value at index, or count values from index 0.
#define TOVREL_PUT(function, T, first, count, values) \
  onSet(#function, h, name, [&](PropertySet &set) {   \
    return set.write<T>(name, first, count, values);  \
  })
#define TOVREL_GET(function, T, first, count, out)  \
  onSet(#function, h, name, [&](PropertySet &set) { \
    return set.read<T>(name, first, count, out);    \
  })

OfxStatus propSetPointer(OfxPropertySetHandle h, const char *name, int index,
                         void *value) {
  return TOVREL_PUT(propSetPointer, void *, index, 1, &value);
}
OfxStatus propSetString(OfxPropertySetHandle h, const char *name, int index,
                        const char *value) {
  return TOVREL_PUT(propSetString, const char *, index, 1, &value);
}
OfxStatus propSetDouble(OfxPropertySetHandle h, const char *name, int index,
                        double value) {
  return TOVREL_PUT(propSetDouble, double, index, 1, &value);
}
OfxStatus propSetInt(OfxPropertySetHandle h, const char *name, int index,
                     int value) {
  return TOVREL_PUT(propSetInt, int, index, 1, &value);
}
OfxStatus propSetPointerN(OfxPropertySetHandle h, const char *name, int count,
                          void *const *value) {
  return TOVREL_PUT(propSetPointerN, void *, 0, count, value);
}
OfxStatus propSetStringN(OfxPropertySetHandle h, const char *name, int count,
                         const char *const *value) {
  return TOVREL_PUT(propSetStringN, const char *, 0, count, value);
}
OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char *name, int count,
                         const double *value) {
  return TOVREL_PUT(propSetDoubleN, double, 0, count, value);
}
OfxStatus propSetIntN(OfxPropertySetHandle h, const char *name, int count,
                      const int *value) {
  return TOVREL_PUT(propSetIntN, int, 0, count, value);
}
OfxStatus propGetPointer(OfxPropertySetHandle h, const char *name, int index,
                         void **value) {
  return TOVREL_GET(propGetPointer, void *, index, 1, value);
}
OfxStatus propGetString(OfxPropertySetHandle h, const char *name, int index,
                        char **value) {
  return TOVREL_GET(propGetString, char *, index, 1, value);
}
OfxStatus propGetDouble(OfxPropertySetHandle h, const char *name, int index,
                        double *value) {
  return TOVREL_GET(propGetDouble, double, index, 1, value);
}
OfxStatus propGetInt(OfxPropertySetHandle h, const char *name, int index,
                     int *value) {
  return TOVREL_GET(propGetInt, int, index, 1, value);
}
OfxStatus propGetPointerN(OfxPropertySetHandle h, const char *name, int count,
                          void **value) {
  return TOVREL_GET(propGetPointerN, void *, 0, count, value);
}
OfxStatus propGetStringN(OfxPropertySetHandle h, const char *name, int count,
                         char **value) {
  return TOVREL_GET(propGetStringN, char *, 0, count, value);
}
OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char *name, int count,
                         double *value) {
  return TOVREL_GET(propGetDoubleN, double, 0, count, value);
}
OfxStatus propGetIntN(OfxPropertySetHandle h, const char *name, int count,
                      int *value) {
  return TOVREL_GET(propGetIntN, int, 0, count, value);
}
#undef TOVREL_PUT
#undef TOVREL_GET

OfxStatus propReset(OfxPropertySetHandle h, const char *name) {
  return onSet("propReset", h, name,
               [&](PropertySet &set) { return set.reset(name); });
}
OfxStatus propGetDimension(OfxPropertySetHandle h, const char *name,
                           int *count) {
  return onSet("propGetDimension", h, name,
               [&](PropertySet &set) { return set.count(name, count); });
}

}  // namespace

void fillPropertySuite(OfxPropertySuiteV1 &suite) {
#define TOVREL_FILL(table, member) suite.member = &member;
  TOVREL_PROPERTY_SUITE(TOVREL_FILL)
#undef TOVREL_FILL
}

}  // namespace tovrel::host
