// words.h - how the run's messages write a number and a value the user gave.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace preview {

// %g with enough digits to give the value back exactly.
inline std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  // Prefer the short spelling when it is exact (0.1 rather than
  // 0.10000000000000001).
  char shorter[40];
  std::snprintf(shorter, sizeof shorter, "%g", value);
  return std::strtod(shorter, nullptr) == value ? shorter : text;
}

// A value from the command line as it appears in a message: cut short,
// so that a huge value does not flood the terminal.
inline std::string shown(const std::string &text) {
  constexpr size_t kMost = 40;
  if (text.size() <= kMost)
    return text;
  return text.substr(0, kMost) + "... (" + std::to_string(text.size()) +
         " characters)";
}

}  // namespace preview
