// properties.h: the host's property sets (OfxPropertySetHandle), and the
// record head that every OpenFX handle of this host points at.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openfx/core.h"

namespace tovrel::host {

class Host;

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

// The OpenFX handle of a record: the address of its head.
template <class H, class T>
H handleOf(T *record) {
  return reinterpret_cast<H>(static_cast<Record *>(record));
}

// The record behind a handle, or null when its tag is not T's.
template <class T>
T *as(const void *handle) {
  if (!handle)
    return nullptr;
  auto *record = static_cast<Record *>(const_cast<void *>(handle));
  if (record->magic != T::kMagic)
    return nullptr;
  return static_cast<T *>(record);
}

// The one empty text that fresh string values share.
const std::shared_ptr<const std::string> &emptyText();
}  // namespace detail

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
  void setString(std::string_view name, int index, const std::string &v);
  void setInt(std::string_view name, int index, int v);
  void setDouble(std::string_view name, int index, double v);
  void setPointer(std::string_view name, int index, void *v);
  // Replace all values (the dimension becomes values.size()).
  void setStrings(std::string_view name,
                  const std::vector<std::string> &values);
  void setInts(std::string_view name, const std::vector<int> &values);
  void setDoubles(std::string_view name, const std::vector<double> &values);

  bool has(std::string_view name) const;
  int dimension(std::string_view name) const;  // 0 when absent
  std::optional<PropType> type(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted
  void erase(std::string_view name);
  void copyFrom(const PropertySet &other);  // replaces every property

  // Getters throw std::out_of_range naming the property when it is absent,
  // of another type, or the index is out of range.
  std::string getString(std::string_view name, int index = 0) const;
  int getInt(std::string_view name, int index = 0) const;
  double getDouble(std::string_view name, int index = 0) const;
  void *getPointer(std::string_view name, int index = 0) const;
  // The first value of a property of that type; nullopt (null for a
  // text) when it is absent or of another type, std::out_of_range when it
  // has no values. A text is shared, not copied.
  std::optional<double> firstDouble(std::string_view name) const;
  std::optional<int> firstInt(std::string_view name) const;
  std::shared_ptr<const std::string> firstString(std::string_view name) const;
  std::vector<std::string> getStrings(std::string_view name) const;
  std::vector<int> getInts(std::string_view name) const;
  std::vector<double> getDoubles(std::string_view name) const;

  // The property suite's side, with its statuses: write count values from
  // index first on (creating the property), read them, reset the values
  // or count them. A null text to write is kOfxStatErrValue; texts read
  // stay valid until the set is destroyed. T is void *, const char *,
  // double or int for write, and void *, char *, double or int for read.
  template <class T>
  OfxStatus write(const char *name, int first, int count, const T *values);
  template <class T>
  OfxStatus read(const char *name, int first, int count, T *out) const;
  OfxStatus reset(const char *name);
  OfxStatus count(const char *name, int *out) const;
  // Frees the replaced texts kept alive for the plug-in; only while it
  // holds none (between actions).
  void dropRetired();

 private:
  using Text = std::shared_ptr<const std::string>;
  // One value: the text of a string property, or the number or pointer.
  struct Value {
    Text text;
    union {
      double number = 0;
      void *pointer;
      int integer;
    };
  };
  // A property: its name, stored once for the whole process, and its
  // values, the first few in place so that copying a set allocates once.
  struct Property {
    static constexpr int kInPlace = 4;
    const std::string *name = nullptr;
    PropType type = PropType::String;
    int count = 0;
    std::array<Value, kInPlace> first{};
    std::vector<Value> more;  // values from kInPlace on
    int size() const { return count; }
    void resize(int n);
    Value &at(int i) { return i < kInPlace ? first[i] : more[i - kInPlace]; }
    const Value &at(int i) const {
      return i < kInPlace ? first[i] : more[i - kInPlace];
    }
  };
  using Store = std::vector<Property>;  // in compareNames order
  // Room made at the first property: most sets have no more.
  static constexpr std::size_t kFirstCapacity = 12;

  // The caller holds mutex_; the first takes the set's own copy.
  Store::iterator lookup(std::string_view name);
  Store::const_iterator lookup(std::string_view name) const;
  // A new property of that name in its place; the caller holds mutex_.
  Store::iterator add(std::string_view name);
  // The property, with at least size values; the caller holds mutex_.
  OfxStatus slot(std::string_view name, int size, PropType type, bool create,
                 Property **out);
  OfxStatus find(std::string_view name, int size, PropType type,
                 const Property **out) const;
  const Property &need(std::string_view name, int index, PropType type) const;
  void store(std::string_view name, int index, PropType type,
             const void *value);
  // A property made anew with these values, in place of any of that name.
  Property &replace(std::string_view name, PropType type, int size);
  void retire(const Property &p);
  // One value from the suite into p at i; false for a null text.
  bool put(Property &p, int i, void *v);
  bool put(Property &p, int i, const char *v);
  bool put(Property &p, int i, double v);
  bool put(Property &p, int i, int v);
  static void take(const Property &p, int i, void **out);
  static void take(const Property &p, int i, char **out);
  static void take(const Property &p, int i, double *out);
  static void take(const Property &p, int i, int *out);
  template <class T>
  static PropType typeOf();

  // The properties: a set's own, or, once another set has copied them, a
  // store the sets share and none changes; a set that changes its
  // properties then takes a copy of its own. Copies of the descriptor's
  // settings in every instance cost nothing so.
  const Store &view() const { return shared_ ? *shared_ : own_; }
  Store &own();
  std::shared_ptr<const Store> share() const;

  mutable std::mutex mutex_;
  // Looked up by the plug-in's C strings as they are: no string is made
  // per lookup.
  mutable Store own_;
  mutable std::shared_ptr<const Store> shared_;
  std::vector<Text> retired_;  // overwritten strings, kept alive
};

}  // namespace tovrel::host
