// The README names the effect's choices as the plug-in declares them: how
// many options each has and their texts, in index order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zoom.h"

namespace {

// The README with every run of blanks and line breaks as one blank, so
// that a list may wrap anywhere.
std::string readme() {
  std::ifstream in(TOVREL_README);
  std::ostringstream whole;
  whole << in.rdbuf();
  std::string text;
  for (const char c : whole.str()) {
    const bool blank = c == ' ' || c == '\n' || c == '\r';
    if (!blank)
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  return text;
}

std::string countWord(int n) {
  const char *const words[] = {"no",   "one", "two",   "three", "four",
                               "five", "six", "seven", "eight", "nine"};
  return n >= 0 && n < 10 ? words[n] : std::to_string(n);
}

template <std::size_t N>
std::string listed(const char *const (&options)[N]) {
  std::string list = "(";
  for (std::size_t i = 0; i < N; ++i)
    list += (i ? ", " : "") + std::string(options[i]);
  return list + ")";
}

TEST(Readme, NamesEveryChoiceAsThePluginDeclaresIt) {
  const std::string text = readme();
  ASSERT_FALSE(text.empty()) << "cannot read " << TOVREL_README;
  struct Case {
    std::string count, options;
  };
  const Case cases[] = {
      {countWord(tov::optionCount(tov::easingOptions)) + " easing curves",
       listed(tov::easingOptions)},
      {countWord(tov::optionCount(tov::progressionOptions)) + " progressions",
       listed(tov::progressionOptions)},
      {countWord(tov::optionCount(tov::edgeOptions)) + " edge modes",
       listed(tov::edgeOptions)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    const std::size_t at = text.find(c.count);
    ASSERT_NE(at, std::string::npos);
    // The texts follow within the same item of the list.
    const std::size_t options = text.find(c.options, at);
    EXPECT_NE(options, std::string::npos) << "no " << c.options;
    EXPECT_LT(options, text.find(" - ", at));
  }
}

}  // namespace
