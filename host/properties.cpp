// The property store and the property suite the plug-in calls on it.
#include "properties.h"

#include <algorithm>
#include <set>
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

namespace {

// The order of names in a set: by length, then from the last character
// back. Lookups are the host's most frequent work, and names of one
// length mostly differ near their end ("...PropDefault", "...PropDigits"),
// where a comparison from the front would first walk the common prefix.
// names() sorts as usual.
int compareNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i])
                 ? -1
                 : 1;
  return 0;
}

struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return compareNames(a, b) < 0;
  }
};

// Every property name any set has used, kept for the whole process: sets
// and their copies point at these.
const std::string *internName(std::string_view name) {
  static std::mutex mutex;
  static auto &names = *new std::set<std::string, NameLess>;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = names.find(name);
  if (it == names.end())
    it = names.emplace(name).first;
  return &*it;
}

// Where a property of that name is or would go in a sorted store.
template <class Store>
auto position(Store &store, std::string_view name) {
  return std::lower_bound(store.begin(), store.end(), name,
                          [](const auto &p, std::string_view n) {
                            return compareNames(*p.name, n) < 0;
                          });
}

// The property of that name in a sorted store, or its end.
template <class Store>
auto found(Store &store, std::string_view name) {
  auto it = position(store, name);
  return it != store.end() && compareNames(*it->name, name) == 0 ? it
                                                                 : store.end();
}

}  // namespace

void PropertySet::Property::resize(int n) {
  Value empty;
  if (type == PropType::String)
    empty.text = detail::emptyText();
  if (n > kInPlace)
    more.resize(static_cast<std::size_t>(n - kInPlace), empty);
  else
    more.clear();
  for (int i = count; i < std::min(n, kInPlace); ++i)
    first[static_cast<std::size_t>(i)] = empty;
  for (int i = n; i < std::min(count, kInPlace); ++i)
    first[static_cast<std::size_t>(i)] = Value{};
  count = n;
}

PropertySet::PropertySet(Host &host) : Record(kMagic, host) {}

PropertySet::PropertySet(const PropertySet &other)
    : Record(kMagic, *other.owner) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  shared_ = other.share();
}

// The caller holds mutex_.
std::shared_ptr<const PropertySet::Store> PropertySet::share() const {
  if (!shared_ && !own_.empty()) {
    shared_ = std::make_shared<const Store>(std::move(own_));
    own_.clear();
  }
  return shared_;
}

// The caller holds mutex_.
PropertySet::Store &PropertySet::own() {
  if (shared_) {
    own_ = *shared_;
    shared_.reset();
  }
  return own_;
}

OfxPropertySetHandle PropertySet::handle() {
  return detail::handleOf<OfxPropertySetHandle>(this);
}

PropertySet::Store::iterator PropertySet::lookup(std::string_view name) {
  return found(own(), name);
}

PropertySet::Store::const_iterator PropertySet::lookup(
    std::string_view name) const {
  return found(view(), name);
}

// The caller holds mutex_ and has found no property of that name.
PropertySet::Store::iterator PropertySet::add(std::string_view name) {
  if (own_.capacity() == 0)
    own_.reserve(kFirstCapacity);
  auto it = own_.emplace(position(own_, name));
  it->name = internName(name);
  return it;
}

OfxStatus PropertySet::slot(std::string_view name, int size, PropType type,
                            bool create, Property **out) {
  auto it = lookup(name);
  if (it == own_.end()) {
    if (!create)
      return kOfxStatErrUnknown;
    it = add(name);
    it->type = type;
  }
  Property &p = *it;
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

OfxStatus PropertySet::find(std::string_view name, int size, PropType type,
                            const Property **out) const {
  auto it = lookup(name);
  if (it == view().end())
    return kOfxStatErrUnknown;
  if (it->type != type)
    return kOfxStatErrValue;
  if (size > it->size())
    return kOfxStatErrBadIndex;
  *out = &*it;
  return kOfxStatOK;
}

void PropertySet::retire(const Property &p) {
  if (p.type != PropType::String)
    return;
  for (int i = 0; i < p.size(); ++i)
    retired_.push_back(p.at(i).text);
  owner->noteRetired();
}

PropertySet::Property &PropertySet::replace(std::string_view name,
                                            PropType type, int size) {
  auto it = lookup(name);
  if (it != own_.end()) {
    retire(*it);
    const std::string *kept = it->name;
    *it = Property{};
    it->name = kept;
  } else {
    it = add(name);
  }
  it->type = type;
  it->resize(size);
  return *it;
}

void PropertySet::store(std::string_view name, int index, PropType type,
                        const void *value) {
  if (index < 0)
    throw std::invalid_argument("property " + std::string(name) +
                                ": negative index");
  std::lock_guard<std::mutex> lock(mutex_);
  Property *p = nullptr;
  if (slot(name, index + 1, type, true, &p) != kOfxStatOK)
    throw std::invalid_argument("property " + std::string(name) + " is a " +
                                typeName(lookup(name)->type) +
                                " property, not a " + typeName(type) + " one");
  Value &v = p->at(index);
  switch (type) {
    case PropType::String:
      retired_.push_back(v.text);
      owner->noteRetired();
      v.text = std::make_shared<const std::string>(
          *static_cast<const std::string *>(value));
      break;
    case PropType::Int:
      v.integer = *static_cast<const int *>(value);
      break;
    case PropType::Double:
      v.number = *static_cast<const double *>(value);
      break;
    case PropType::Pointer:
      v.pointer = *static_cast<void *const *>(value);
      break;
  }
}

// --------------------------------------------------------- the test's side

void PropertySet::setString(std::string_view name, int index,
                            const std::string &v) {
  store(name, index, PropType::String, &v);
}
void PropertySet::setInt(std::string_view name, int index, int v) {
  store(name, index, PropType::Int, &v);
}
void PropertySet::setDouble(std::string_view name, int index, double v) {
  store(name, index, PropType::Double, &v);
}
void PropertySet::setPointer(std::string_view name, int index, void *v) {
  store(name, index, PropType::Pointer, &v);
}

void PropertySet::setStrings(std::string_view name,
                             const std::vector<std::string> &values) {
  std::lock_guard<std::mutex> lock(mutex_);
  Property &p =
      replace(name, PropType::String, static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    p.at(static_cast<int>(i)).text =
        std::make_shared<const std::string>(values[i]);
}
void PropertySet::setInts(std::string_view name,
                          const std::vector<int> &values) {
  std::lock_guard<std::mutex> lock(mutex_);
  Property &p = replace(name, PropType::Int, static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    p.at(static_cast<int>(i)).integer = values[i];
}
void PropertySet::setDoubles(std::string_view name,
                             const std::vector<double> &values) {
  std::lock_guard<std::mutex> lock(mutex_);
  Property &p =
      replace(name, PropType::Double, static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    p.at(static_cast<int>(i)).number = values[i];
}

bool PropertySet::has(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup(name) != view().end();
}

int PropertySet::dimension(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lookup(name);
  return it == view().end() ? 0 : it->size();
}

std::optional<PropType> PropertySet::type(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lookup(name);
  if (it == view().end())
    return std::nullopt;
  return it->type;
}

std::vector<std::string> PropertySet::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const Property &p : view())
    result.push_back(*p.name);
  std::sort(result.begin(), result.end());
  return result;
}

void PropertySet::erase(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lookup(name);
  if (it == own_.end())
    return;
  retire(*it);
  own_.erase(it);
}

void PropertySet::copyFrom(const PropertySet &other) {
  if (&other == this)
    return;
  std::shared_ptr<const Store> copy;
  {
    std::lock_guard<std::mutex> lock(other.mutex_);
    copy = other.share();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Property &p : view())
    retire(p);
  own_.clear();
  shared_ = std::move(copy);
}

// The caller holds mutex_.
const PropertySet::Property &PropertySet::need(std::string_view name, int index,
                                               PropType type) const {
  auto it = lookup(name);
  if (it == view().end())
    throw std::out_of_range("no property " + std::string(name));
  if (it->type != type)
    throw std::out_of_range("property " + std::string(name) + " is a " +
                            typeName(it->type) + " property, not a " +
                            typeName(type) + " one");
  if (index < 0 || index >= it->size())
    throw std::out_of_range("property " + std::string(name) + " has " +
                            std::to_string(it->size()) + " values; no index " +
                            std::to_string(index));
  return *it;
}

std::string PropertySet::getString(std::string_view name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *need(name, index, PropType::String).at(index).text;
}
int PropertySet::getInt(std::string_view name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, index, PropType::Int).at(index).integer;
}
double PropertySet::getDouble(std::string_view name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, index, PropType::Double).at(index).number;
}
void *PropertySet::getPointer(std::string_view name, int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return need(name, index, PropType::Pointer).at(index).pointer;
}

std::optional<double> PropertySet::firstDouble(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lookup(name);
  if (it == view().end() || it->type != PropType::Double)
    return std::nullopt;
  return need(name, 0, PropType::Double).at(0).number;
}
std::optional<int> PropertySet::firstInt(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lookup(name);
  if (it == view().end() || it->type != PropType::Int)
    return std::nullopt;
  return need(name, 0, PropType::Int).at(0).integer;
}
std::shared_ptr<const std::string> PropertySet::firstString(
    std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lookup(name);
  if (it == view().end() || it->type != PropType::String)
    return nullptr;
  return need(name, 0, PropType::String).at(0).text;
}

std::vector<std::string> PropertySet::getStrings(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Property &p = need(name, 0, PropType::String);
  std::vector<std::string> result;
  for (int i = 0; i < p.size(); ++i)
    result.push_back(*p.at(i).text);
  return result;
}
std::vector<int> PropertySet::getInts(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Property &p = need(name, 0, PropType::Int);
  std::vector<int> result;
  for (int i = 0; i < p.size(); ++i)
    result.push_back(p.at(i).integer);
  return result;
}
std::vector<double> PropertySet::getDoubles(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Property &p = need(name, 0, PropType::Double);
  std::vector<double> result;
  for (int i = 0; i < p.size(); ++i)
    result.push_back(p.at(i).number);
  return result;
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
  p.at(i).pointer = v;
  return true;
}
bool PropertySet::put(Property &p, int i, const char *v) {
  if (!v)
    return false;
  // The old text may still be in the plug-in's hands.
  retired_.push_back(p.at(i).text);
  owner->noteRetired();
  p.at(i).text = std::make_shared<const std::string>(v);
  return true;
}
bool PropertySet::put(Property &p, int i, double v) {
  p.at(i).number = v;
  return true;
}
bool PropertySet::put(Property &p, int i, int v) {
  p.at(i).integer = v;
  return true;
}
void PropertySet::take(const Property &p, int i, void **out) {
  *out = p.at(i).pointer;
}
void PropertySet::take(const Property &p, int i, char **out) {
  *out = const_cast<char *>(p.at(i).text->c_str());
}
void PropertySet::take(const Property &p, int i, double *out) {
  *out = p.at(i).number;
}
void PropertySet::take(const Property &p, int i, int *out) {
  *out = p.at(i).integer;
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
  auto it = lookup(name);
  if (it == own_.end())
    return kOfxStatErrUnknown;
  Property &p = *it;
  const int n = p.size();
  retire(p);
  p.resize(0);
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
  auto it = lookup(name);
  if (it == view().end())
    return kOfxStatErrUnknown;
  *out = it->size();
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
