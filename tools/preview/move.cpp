// move.cpp - asking the plug-in for its zoom factor, and naming its move.
#include "move.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "readout.h"

namespace preview {
namespace {

namespace ofx = tovrel::host;

namespace readout = tov::readout;

// The whole text as one number, as the read-out writes them.
std::optional<double> wholeNumber(const std::string &text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// A number as the read-out and the legend write it.
std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", readout::digits, value);
  return text;
}

std::string choiceLabel(ofx::Param &param) {
  const int index = param.integer();
  ofx::PropertySet &props = param.properties();
  if (props.has(kOfxParamPropChoiceOption)) {
    const auto options = props.getStrings(kOfxParamPropChoiceOption);
    if (index >= 0 && static_cast<size_t>(index) < options.size())
      return options[static_cast<size_t>(index)];
  }
  return std::to_string(index);
}

}  // namespace

std::optional<Readout> parseReadout(const std::string &text,
                                    std::string *problem) {
  constexpr size_t separatorLength = sizeof readout::separator - 1;
  const auto fail = [&](size_t from) -> std::optional<Readout> {
    if (problem)
      *problem = from == std::string::npos ? text : text.substr(from);
    return std::nullopt;
  };
  // The last one: the host's name, which comes first, may hold anything.
  const size_t used = text.rfind(readout::used);
  if (used == std::string::npos) {
    // The plug-in's message follows the last separator.
    const size_t bar = text.rfind(readout::separator);
    return fail(bar == std::string::npos ? bar : bar + separatorLength);
  }
  const size_t range = used + sizeof readout::used - 1;
  const size_t zoom = text.find(readout::zoom, range);
  if (zoom == std::string::npos)
    return fail(range);
  // "FIRST..LAST": split at the first "..", as %g never writes two points.
  const std::string pair = text.substr(range, zoom - range);
  const size_t dots = pair.find(readout::through);
  const size_t value = zoom + sizeof readout::zoom - 1;
  const size_t valueEnd = text.find(readout::separator, value);
  if (dots == std::string::npos)
    return fail(range);
  const auto first = wholeNumber(pair.substr(0, dots));
  const auto last =
      wholeNumber(pair.substr(dots + sizeof readout::through - 1));
  const auto factor = wholeNumber(
      text.substr(value, valueEnd == std::string::npos ? std::string::npos
                                                       : valueEnd - value));
  if (!first || !last)
    return fail(range);
  if (!factor) {
    const size_t message = text.find(readout::separator, value);
    return fail(message == std::string::npos ? value
                                             : message + separatorLength);
  }
  return Readout{*first, *last, *factor};
}

bool hasReadout(ofx::Effect &descriptor) {
  const ofx::Param *button = descriptor.params().find("diagnostics");
  const ofx::Param *status = descriptor.params().find("status");
  return button && button->type() == kOfxParamTypePushButton && status &&
         status->type() == kOfxParamTypeString;
}

ZoomTrace::ZoomTrace(ofx::Effect &instance, std::vector<double> times,
                     bool required)
    : instance_(instance), times_(std::move(times)), required_(required) {
  std::sort(times_.begin(), times_.end());
  times_.erase(std::unique(times_.begin(), times_.end()), times_.end());
}

void ZoomTrace::readFrame(int frame, int lastFrame) {
  while (next_ < times_.size() && times_[next_] < frame)
    ++next_;  // before a frame that was never reached
  for (; next_ < times_.size(); ++next_) {
    const double t = times_[next_];
    if (frame == lastFrame ? t != frame : t >= frame + 1.0)
      break;
    // The press that a user's Show timing details is; the plug-in only
    // writes its text, which changes nothing of what it renders.
    const OfxStatus status = instance_.instanceChanged("diagnostics", t);
    std::string problem;
    const auto readout =
        status == kOfxStatOK
            ? parseReadout(instance_.param("status").text(), &problem)
            : std::nullopt;
    if (readout) {
      factors_[t] = readout->zoom;
      if (!used_)
        used_ = std::make_pair(readout->usedFirst, readout->usedLast);
    } else if (required_) {
      throw PluginError("frame " + std::to_string(frame) +
                        ": the plug-in's timing read-out gives no zoom factor" +
                        (status != kOfxStatOK
                             ? " (the button press failed, status " +
                                   std::to_string(status) + ")"
                             : ": " + problem));
    }
  }
}

std::optional<double> ZoomTrace::at(double time) const {
  const auto found = factors_.find(time);
  if (found == factors_.end())
    return std::nullopt;
  return found->second;
}

std::string describeMove(ofx::Effect &instance) {
  // Only the settings the plug-in has: another bundle may lack some.
  ofx::ParamSet &params = instance.params();
  const auto value = [&](const char *name) {
    const ofx::Param *p = params.find(name);
    return p && p->type() == kOfxParamTypeDouble
               ? std::optional<double>(p->number())
               : std::nullopt;
  };
  std::vector<std::string> pieces;
  for (const char *name : {"easing", "interpolation"})
    if (ofx::Param *p = params.find(name))
      if (p->type() == kOfxParamTypeChoice)
        pieces.push_back((std::string(name) == "easing" ? "easing " : "") +
                         choiceLabel(*p));
  if (value("startZoom") && value("endZoom"))
    pieces.push_back("zoom " + shortNumber(*value("startZoom")) + " to " +
                     shortNumber(*value("endZoom")));
  if (value("motionStart") && value("motionEnd"))
    pieces.push_back("motion " + shortNumber(*value("motionStart")) + "-" +
                     shortNumber(*value("motionEnd")) + " %");
  std::string text;
  for (const auto &piece : pieces)
    text += (text.empty() ? "" : " | ") + piece;
  return text;
}

std::optional<std::pair<double, double>> motionWindow(
    ofx::Effect &instance, std::pair<double, double> used) {
  const ofx::Param *start = instance.params().find("motionStart");
  const ofx::Param *end = instance.params().find("motionEnd");
  if (!start || !end || start->type() != kOfxParamTypeDouble ||
      end->type() != kOfxParamTypeDouble)
    return std::nullopt;
  const double span = used.second - used.first;
  return std::make_pair(used.first + span * start->number() / 100.0,
                        used.first + span * end->number() / 100.0);
}

}  // namespace preview
