// controls.cpp - the plug-in's settings and buttons as the command line gives
// them, checked against what the plug-in declares.
#include "controls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clip.h"
#include "errors.h"
#include "ofx_host.h"
#include "options.h"
#include "words.h"

namespace preview {
namespace {

// Turns the text of --set and --press into checked values, and lists what a plug-in offers for
// them. checkControls passes each assignment to checkSetting, which looks the parameter up with
// findSetting and converts the text by the parameter's type; the first bad value ends the check
// with a UsageError. apply later writes a Setting into an instance without checking it again, so
// it must come from checkSetting for the same plug-in. describe and findSetting both take their
// settings from settable, so those listed are those accepted.
bool isNumber(const ofx::Param &p) {
  return p.type() == kOfxParamTypeDouble || p.type() == kOfxParamTypeInteger;
}

// The settings --set may change, as the plug-in declared them.
std::vector<ofx::Param *> settable(ofx::Effect &descriptor) {
  std::vector<ofx::Param *> result;
  for (ofx::Param *p : descriptor.params().params())
    if (isNumber(*p) || p->type() == kOfxParamTypeChoice)
      result.push_back(p);
  return result;
}

// The separator depends on text already holding something, so an empty list gives an empty string.
std::string join(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// beyond ASCII can be.
std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits only, at least one: an option index.
bool plainIndex(const std::string &text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// A plain decimal number: an optional sign, digits with an optional
// fraction. No exponent, hexadecimal, infinity or space, which strtod would
// take, and which no setting needs.
bool plainDecimal(const std::string &text) {
  // Starts after the sign, if there is one. "-2", ".5" and "5." pass; "", "-", "." and "1e3" do
  // not, since a digit is required and nothing may be left over.
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i)
    ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && isDigit(text[i]); ++i)
      ++digits;
  return digits > 0 && i == text.size();
}

// The edits (insert, delete, replace a letter) from one name to another,
// in any case.
size_t editDistance(const std::string &a, const std::string &b) {
  // One row of the Levenshtein table is enough: after round i, row[j] is the distance from the
  // first i letters of x to the first j of y. "zom" to "Zoom" gives 1.
  const std::string x = lower(a), y = lower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // The old value is saved before it is overwritten, because it is the diagonal neighbour of
      // the next column.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The setting --set names: by its exact name, else in any case; a button
// or an unknown name is refused with what the user may have meant.
ofx::Param &findSetting(ofx::Effect &descriptor, const std::string &name) {
  const auto candidates = settable(descriptor);
  // All names are tried exactly before any is tried without case, so two settings that differ only
  // in case can both be reached.
  for (int pass = 0; pass < 2; ++pass)
    for (ofx::Param *p : candidates)
      if (pass == 0 ? p->name() == name : lower(p->name()) == lower(name))
        return *p;
  for (ofx::Param *p : descriptor.params().params())
    if (lower(p->name()) == lower(name) && p->type() == kOfxParamTypePushButton)
      throw UsageError("--set: '" + p->name() +
                       "' is a button; press it with --press " + p->name() +
                       "[@FRAME]");
  // The refusal lists every setting and may suggest the nearest. A name of up to 8 letters allows
  // 2 edits, a longer one a third of its length, so 12 letters allow 4.
  std::vector<std::string> names;
  const ofx::Param *nearest = nullptr;
  size_t best = 0;
  for (ofx::Param *p : candidates) {
    names.push_back(p->name());
    const size_t d = editDistance(p->name(), name);
    // Strictly less, so the first of several equally near names is kept.
    if (!nearest || d < best) {
      nearest = p;
      best = d;
    }
  }
  // A near miss is a slip of a few letters, not another word.
  const bool near = nearest && name.size() < 100 &&
                    best <= std::max<size_t>(2, nearest->name().size() / 3);
  throw UsageError(
      "--set: the plug-in has no number or choice setting '" + shown(name) +
      "'" +
      (near ? "; did you mean '" + nearest->name() + "'?" : std::string()) +
      "; settings: " + join(names));
}

// The Setting carries the parameter's declared name, not the user's spelling, so that apply can
// look it up directly. A choice returns or throws inside its own branch; what follows is for
// numbers only.
Setting checkSetting(ofx::Effect &descriptor, const Assignment &a) {
  ofx::Param *param = &findSetting(descriptor, a.name);
  Setting setting;
  setting.name = param->name();
  ofx::PropertySet &props = param->properties();
  if (param->type() == kOfxParamTypeChoice) {
    // A choice declared without options gets an empty list, and any value for it is refused.
    const auto options = props.has(kOfxParamPropChoiceOption)
                             ? props.getStrings(kOfxParamPropChoiceOption)
                             : std::vector<std::string>();
    setting.choice = true;
    // The exact text first, then the text in any case, then an index.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < options.size(); ++i)
        if (pass == 0 ? options[i] == a.value
                      : lower(options[i]) == lower(a.value)) {
          setting.index = static_cast<int>(i);
          return setting;
        }
    // At most nine digits fit even a 32-bit long, so strtol cannot overflow. Text is matched
    // before this, so an option whose text is "2" wins over the option at index 2.
    if (plainIndex(a.value) && a.value.size() < 10) {
      const long index = std::strtol(a.value.c_str(), nullptr, 10);
      if (index < static_cast<long>(options.size())) {
        setting.index = static_cast<int>(index);
        return setting;
      }
    }
    std::vector<std::string> listed;
    for (size_t i = 0; i < options.size(); ++i)
      listed.push_back(std::to_string(i) + " \"" + options[i] + "\"");
    throw UsageError("--set " + a.name + ": no option '" + shown(a.value) +
                     "'; options: " + join(listed));
  }
  const bool integer = param->type() == kOfxParamTypeInteger;
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // refuse a good value.
  errno = 0;
  const double value =
      plainDecimal(a.value) ? std::strtod(a.value.c_str(), nullptr) : 0;
  // The 0 used for text that is not a plain decimal never gets past this test. For an integer
  // setting "2.0" passes and "2.5" does not.
  if (!plainDecimal(a.value) || errno == ERANGE || !std::isfinite(value) ||
      (integer && value != std::floor(value)))
    throw UsageError("--set " + a.name + ": '" + shown(a.value) + "' is not " +
                     (integer ? "a whole number" : "a number") +
                     (errno == ERANGE ? " in the range a double holds"
                                      : " (plain decimals only, such as 2.5)"));
  // A limit may be declared as a double or an int, so the property's own type picks the getter.
  const auto bound = [&](const char *name, double fallback) {
    return props.has(name) && props.type(name) == ofx::PropType::Double
               ? props.getDouble(name)
           : props.has(name) && props.type(name) == ofx::PropType::Int
               ? props.getInt(name)
               : fallback;
  };
  // Without a declared limit the bound is infinite and refuses nothing; declared limits are
  // themselves allowed values.
  const double low = bound(kOfxParamPropMin, -HUGE_VAL);
  const double high = bound(kOfxParamPropMax, HUGE_VAL);
  if (value < low || value > high)
    throw UsageError("--set " + a.name + ": " + shown(a.value) +
                     " is outside the range " + number(low) + ".." +
                     number(high));
  setting.number = value;
  return setting;
}

}  // namespace

// The choice flag decides which field is read: index for a choice, number otherwise. checkSetting
// let only whole numbers through for integer parameters, so the cast drops no fraction.
void apply(ofx::Effect &instance, const Setting &s) {
  ofx::Param &param = instance.param(s.name);
  if (s.choice)
    param.setInteger(s.index);
  else if (param.type() == kOfxParamTypeInteger)
    param.setInteger(static_cast<int>(s.number));
  else
    param.setNumber(s.number);
}

void describe(ofx::Host &host, const std::string &bundle) {
  const OfxPlugin &plugin = host.plugin();
  std::printf("bundle: %s\n", bundle.c_str());
  ofx::Effect &descriptor = host.descriptor(kOfxImageEffectContextFilter);
  std::printf("%s %u.%u\n", plugin.pluginIdentifier, plugin.pluginVersionMajor,
              plugin.pluginVersionMinor);
  ofx::PropertySet &effect = host.descriptor().properties();
  if (effect.has(kOfxPropLabel))
    std::printf("label: %s\n", effect.getString(kOfxPropLabel).c_str());
  std::printf("settings for --set:\n");
  for (ofx::Param *p : settable(descriptor)) {
    ofx::PropertySet &props = p->properties();
    std::string line = "  " + p->name();
    if (p->type() == kOfxParamTypeChoice) {
      const auto options = props.getStrings(kOfxParamPropChoiceOption);
      // at() throws if the default index lies outside the declared options.
      line += " (choice, default " +
              options.at(static_cast<size_t>(p->integer())) + "): ";
      std::vector<std::string> listed;
      // These indices are the ones checkSetting accepts in place of an option's text.
      for (size_t i = 0; i < options.size(); ++i)
        listed.push_back(std::to_string(i) + " \"" + options[i] + "\"");
      line += join(listed);
    } else {
      line += " (number, default " + number(p->number());
      if (props.has(kOfxParamPropMin) && props.has(kOfxParamPropMax))
        line += ", " + number(props.getDouble(kOfxParamPropMin)) + ".." +
                number(props.getDouble(kOfxParamPropMax));
      line += ")";
    }
    std::printf("%s\n", line.c_str());
    // As the host shows it, so that a name can be found from its label.
    if (props.has(kOfxPropLabel))
      std::printf("      \"%s\"%s%s\n", props.getString(kOfxPropLabel).c_str(),
                  props.has(kOfxParamPropHint) ? ": " : "",
                  props.has(kOfxParamPropHint)
                      ? props.getString(kOfxParamPropHint).c_str()
                      : "");
  }
  std::printf("buttons for --press:");
  // Just these two names are looked up, and each is printed only if the plug-in declares it as a
  // push button.
  for (const char *button : {"swap", "diagnostics"})
    if (ofx::Param *p = descriptor.params().find(button))
      if (p->type() == kOfxParamTypePushButton)
        std::printf(" %s", button);
  std::printf("\n");
}

// Settings keep the order of the command line, repeats included.
Controls checkControls(ofx::Effect &descriptor, const Options &options,
                       const Clip &clip) {
  Controls controls;
  for (const auto &a : options.settings)
    controls.settings.push_back(checkSetting(descriptor, a));
  for (const auto &p : options.presses) {
    // A press without a frame goes to the clip's first frame; both ends of the range are allowed.
    const int at = p.time ? *p.time : clip.range.first;
    if (at < clip.range.first || at > clip.range.last)
      throw UsageError("--press " + p.button + "@" + std::to_string(at) +
                       ": the clip runs " + std::to_string(clip.range.first) +
                       ".." + std::to_string(clip.range.last));
    if (!descriptor.params().find(p.button))
      throw UsageError("--press: the plug-in has no button '" + p.button + "'");
    // Several presses may share a frame, and a multimap keeps those in the order they were given.
    controls.presses.emplace(at, p.button);
  }
  return controls;
}

}  // namespace preview
