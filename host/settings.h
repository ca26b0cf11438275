// settings.h: an effect's settings (OfxParamHandle) and their set
// (OfxParamSetHandle).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "properties.h"

namespace tovrel::host {

class ParamSet;
class Effect;

// One setting (OfxParamHandle). Its value lives beside its properties:
// double settings hold a double; integer, boolean and choice settings an
// int; string settings a string. Groups, pages and buttons hold none.
class Param : public detail::Record {
 public:
  static constexpr std::uint32_t kMagic = 0x5041524d;  // "PARM"
  Param(Host &host, ParamSet &set, std::string name, std::string type);
  // A setting like source, with a copy of its properties, at its default.
  Param(Host &host, ParamSet &set, const Param &source);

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

  // What kind of value the setting's type holds.
  enum class Kind { None, Number, Integer, Text };
  Kind kind() const { return kind_; }
  // The current text as handed to the plug-in: it stays valid after later
  // edits, until the setting is destroyed.
  std::shared_ptr<const std::string> heldText() const;
  // Back to the OfxParamPropDefault property (a default of the wrong type
  // counts as absent).
  void resetToDefault();
  // Frees replaced texts, of the value and the properties, kept alive for
  // the plug-in; only while it holds none (between actions).
  void dropRetired();

 private:
  static Kind kindOf(const std::string &type);
  void need(Kind kind) const;
  void startFromDefault();  // the caller holds mutex_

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

  // A new setting at the end; the caller makes sure the name is new.
  Param &add(const std::string &name, const std::string &type);
  // A new setting at the end like source (of another set), see Param.
  Param &addCopy(const Param &source);
  // The edit blocks the plug-in opens and closes (paramEditBegin/End):
  // endEdit answers the name of the block it closed, nullopt when none is
  // open; openEdit the innermost open one.
  void beginEdit(const std::string &name);
  std::optional<std::string> endEdit();
  std::optional<std::string> openEdit() const;

 private:
  Effect &effect_;
  PropertySet props_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Param>> params_;
  std::vector<std::string> edits_;  // names of the open edit blocks
};

}  // namespace tovrel::host
