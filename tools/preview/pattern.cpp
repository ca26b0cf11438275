// pattern.cpp - reading a frame-number field out of a file name.
#include "pattern.h"

#include <cctype>
#include <cstdlib>

namespace preview {

std::string Pattern::format(int frame) const {
  if (!hasField)
    return prefix;
  // As printf's %0Nd and oiiotool write a frame below zero: the sign
  // counts towards the width ("-005" for -5 in four).
  const bool negative = frame < 0;
  std::string digits = std::to_string(negative ? -static_cast<long>(frame)
                                               : static_cast<long>(frame));
  const int room = width - (negative ? 1 : 0);
  if (static_cast<int>(digits.size()) < room)
    digits.insert(0, static_cast<size_t>(room) - digits.size(), '0');
  return prefix + (negative ? "-" : "") + digits + suffix;
}

Pattern parsePattern(const std::string &text) {
  Pattern pattern;
  pattern.text = text;
  // The field is looked for in the file name only: a '#' or '%' in a folder
  // name is part of that name.
  const auto slash = text.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string folder = text.substr(0, nameStart);
  std::string name = text.substr(nameStart);
  size_t begin = std::string::npos, end = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    size_t fieldEnd = i;
    int width = 0;
    if (name[i] == '#' || name[i] == '@') {
      // '@' is one digit; a lone '#' four, as oiiotool reads them; a run
      // of '#' as many digits as it is long, as most applications do.
      const char mark = name[i];
      while (fieldEnd < name.size() && name[fieldEnd] == mark)
        ++fieldEnd;
      const int run = static_cast<int>(fieldEnd - i);
      width = mark == '#' && run == 1 ? 4 : run;
    } else if (name[i] == '%') {
      size_t j = i + 1;
      if (j < name.size() &&
          (name[j] == '%' || name[j] == '#' || name[j] == '@')) {
        // "%%" is a literal percent sign, as in printf; "%#" and "%@" are
        // a literal '#' and '@' in the same way.
        i = j;
        continue;
      }
      while (j < name.size() &&
             std::isdigit(static_cast<unsigned char>(name[j])))
        ++j;
      if (j >= name.size() || name[j] != 'd' || j - i > 4)
        throw UsageError("bad pattern '" + text +
                         "': a %-field must be %d or %0Nd");
      width = j > i + 1 ? std::atoi(name.substr(i + 1, j - i - 1).c_str()) : 0;
      fieldEnd = j + 1;
    } else {
      continue;
    }
    if (begin != std::string::npos)
      throw UsageError("bad pattern '" + text +
                       "': more than one frame-number field");
    begin = i;
    end = fieldEnd;
    pattern.width = width;
    i = fieldEnd - 1;
  }
  // Only escapes are left outside the field: each '%' stands for the
  // character after it.
  auto unescape = [](std::string s) {
    for (size_t p = s.find('%'); p != std::string::npos; p = s.find('%', p))
      s.erase(p++, 1);
    return s;
  };
  if (begin == std::string::npos) {
    pattern.prefix = folder + unescape(name);
    return pattern;
  }
  pattern.hasField = true;
  // oiiotool's frame range written before a '#' or '@' field:
  // "shot.1001-1100#.exr".
  if (name[begin] == '#' || name[begin] == '@') {
    size_t b = begin;
    const auto digitsBack = [&](size_t &at) {
      const size_t stop = at;
      while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1])))
        --at;
      return stop - at;
    };
    const size_t lastDigits = digitsBack(b);
    if (lastDigits > 0 && lastDigits <= 9 && b > 0 && name[b - 1] == '-') {
      size_t a = b - 1;
      const size_t firstDigits = digitsBack(a);
      if (firstDigits > 0 && firstDigits <= 9) {
        pattern.rangeFirst = std::atoi(name.substr(a, firstDigits).c_str());
        pattern.rangeLast = std::atoi(name.substr(b, lastDigits).c_str());
        if (pattern.rangeFirst > pattern.rangeLast)
          throw UsageError("bad pattern '" + text +
                           "': the range's first frame is after its last");
        name.erase(a, begin - a);
        end -= begin - a;
        begin = a;
      }
    }
  }
  pattern.prefix = folder + unescape(name.substr(0, begin));
  pattern.suffix = unescape(name.substr(end));
  if (pattern.suffix.find('/') != std::string::npos)
    throw UsageError("bad pattern '" + text + "'");
  return pattern;
}

}  // namespace preview
