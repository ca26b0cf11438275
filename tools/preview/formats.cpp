// formats.cpp - finding a format by its extension, and its facts in words.
#include "formats.h"

#include <vector>

namespace preview {
namespace {

// "a", "a or b", "a, b or c" with " or " as `last`.
std::string listed(const std::vector<std::string> &items, const char *last) {
  std::string text;
  // The separator goes in front of each item, so the first has none, a second and final item gets
  // `last` without a comma, and an empty list gives an empty text.
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
  return text;
}

}  // namespace

// The match is exact, so ".PNG" finds nothing unless the caller lowers it first, as outputFormat
// does. The pointer leads into the constant table and is not to be freed.
const FormatRow *formatWithExtension(const std::string &extension) {
  for (const FormatRow &row : kFormats)
    for (const char *one : row.extensions)
      if (one && extension == one)
        return &row;
  return nullptr;
}

std::string extensionList(bool usualOnly) {
  std::vector<std::string> all;
  // The usual extension is recognised by its address, not its text: `one` is a copy of the pointer
  // in the row's first slot.
  for (const FormatRow &row : kFormats)
    for (const char *one : row.extensions)
      if (one && (!usualOnly || one == row.extensions[0]))
        all.push_back(one);
  return listed(all, usualOnly ? ", " : " and ");
}

std::string depthList(const FormatRow &row) {
  std::vector<std::string> depths;
  // Zero slots are skipped; EXR's {16, 32} gives "16 half or 32 float".
  for (int bits : row.depths)
    if (bits)
      depths.push_back(std::to_string(bits) + (bits == 32      ? " float"
                                               : bits != 16    ? ""
                                               : row.halfFloat ? " half"
                                                               : ""));
  return listed(depths, " or ");
}

std::string everyDepth() {
  std::vector<std::string> depths;
  // Counting upward lists a depth once, in ascending order, however many formats share it; one
  // above 64 would be left out.
  for (int bits = 1; bits <= 64; ++bits)
    if (someFormatHolds(bits))
      depths.push_back(std::to_string(bits));
  return listed(depths, " or ");
}

}  // namespace preview
