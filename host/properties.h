// properties.h: the host's property sets (OfxPropertySetHandle), and the
// record head that every OpenFX handle of this host points at.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  struct Property {
    PropType type = PropType::String;
    std::vector<Text> strings;
    std::vector<int> ints;
    std::vector<double> doubles;
    std::vector<void *> pointers;
    int size() const;
    void resize(int n);
  };
  // The property, with at least size values; the caller holds mutex_.
  OfxStatus slot(const char *name, int size, PropType type, bool create,
                 Property **out);
  OfxStatus find(const char *name, int size, PropType type,
                 const Property **out) const;
  const Property &need(const std::string &name, int index, PropType type) const;
  void store(const std::string &name, int index, PropType type,
             const void *value);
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

  mutable std::mutex mutex_;
  // Looked up by the plug-in's C strings as they are: no string is made
  // per lookup.
  std::map<std::string, Property, std::less<>> props_;
  std::vector<Text> retired_;  // overwritten strings, kept alive
};

}  // namespace tovrel::host
