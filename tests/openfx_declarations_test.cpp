// Our OpenFX declarations against the standard: every string value, every
// status code and the layout of every record a host and the plug-in share.
// A misspelt value or a member out of place compiles and links; only a host
// that reads the wrong property or calls the wrong function notices.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "openfx/core.h"
#include "openfx/names.h"
#include "openfx/suites.h"

namespace {

// The declarations as text: name and value of every #define, continuation
// lines joined.
std::map<std::string, std::string> defines(const std::string &file) {
  std::ifstream in(std::string(TOVREL_OPENFX_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  const std::string joined =
      std::regex_replace(text.str(), std::regex("\\\\\n\\s*"), " ");
  std::map<std::string, std::string> result;
  const std::regex define("#define (kOfx\\w+) (.+)");
  for (std::sregex_iterator it(joined.begin(), joined.end(), define), end;
       it != end; ++it)
    result[(*it)[1]] = (*it)[2];
  return result;
}

// The standard spells almost every string as its name without the leading
// k; these are the values it gives otherwise.
const std::map<std::string, std::string> &exceptions() {
  static const std::map<std::string, std::string> values = {
      {"kOfxImageFieldNone", "OfxFieldNone"},
      {"kOfxImagePreMultiplied", "OfxImageAlphaPremultiplied"},
      {"kOfxImageUnPreMultiplied", "OfxImageAlphaUnPremultiplied"},
      {"kOfxImageEffectPluginApi", "OfxImageEffectPluginAPI"},
      {"kOfxImageEffectSimpleSourceClipName", "Source"},
      {"kOfxImageEffectOutputClipName", "Output"},
  };
  return values;
}

TEST(OpenFxDeclarations, EveryStringIsSpelledAsTheStandardSpellsIt) {
  int strings = 0;
  for (const char *file : {"core.h", "names.h", "suites.h"}) {
    for (const auto &[name, value] : defines(file)) {
      if (value.empty() || value.front() != '"')
        continue;  // numbers and expressions
      SCOPED_TRACE(std::string(file) + ": " + name);
      ++strings;
      const auto exception = exceptions().find(name);
      const std::string expected =
          exception != exceptions().end() ? exception->second : name.substr(1);
      EXPECT_EQ(value, '"' + expected + '"');
    }
  }
  EXPECT_GT(strings, 100);  // the files were read and parsed
  // The values the standard spells differently are the ones compiled in.
  EXPECT_STREQ(kOfxImageFieldNone, "OfxFieldNone");
  EXPECT_STREQ(kOfxImagePreMultiplied, "OfxImageAlphaPremultiplied");
  EXPECT_STREQ(kOfxImageUnPreMultiplied, "OfxImageAlphaUnPremultiplied");
  EXPECT_STREQ(kOfxImageEffectPluginApi, "OfxImageEffectPluginAPI");
  EXPECT_STREQ(kOfxImageEffectSimpleSourceClipName, "Source");
  EXPECT_STREQ(kOfxImageEffectOutputClipName, "Output");
}

TEST(OpenFxDeclarations, StatusCodesAndApiVersion) {
  const struct {
    int code, expected;
  } codes[] = {{kOfxStatOK, 0},
               {kOfxStatFailed, 1},
               {kOfxStatErrFatal, 2},
               {kOfxStatErrUnknown, 3},
               {kOfxStatErrMissingHostFeature, 4},
               {kOfxStatErrUnsupported, 5},
               {kOfxStatErrExists, 6},
               {kOfxStatErrFormat, 7},
               {kOfxStatErrMemory, 8},
               {kOfxStatErrBadHandle, 9},
               {kOfxStatErrBadIndex, 10},
               {kOfxStatErrValue, 11},
               {kOfxStatReplyYes, 12},
               {kOfxStatReplyNo, 13},
               {kOfxStatReplyDefault, 14}};
  for (const auto &c : codes)
    EXPECT_EQ(c.code, c.expected);
  EXPECT_EQ(kOfxImageEffectPluginApiVersion, 1);
}

// A record's members at the offsets the standard's member order gives.
constexpr std::size_t ptr = sizeof(void *);

TEST(OpenFxDeclarations, SharedRecordsHaveTheStandardsLayout) {
  EXPECT_EQ(offsetof(OfxHost, host), 0u);
  EXPECT_EQ(offsetof(OfxHost, fetchSuite), ptr);
  EXPECT_EQ(sizeof(OfxHost), 2 * ptr);
  if (ptr == 8) {
    EXPECT_EQ(offsetof(OfxPlugin, pluginApi), 0u);
    EXPECT_EQ(offsetof(OfxPlugin, apiVersion), 8u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginIdentifier), 16u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMajor), 24u);
    EXPECT_EQ(offsetof(OfxPlugin, pluginVersionMinor), 28u);
    EXPECT_EQ(offsetof(OfxPlugin, setHost), 32u);
    EXPECT_EQ(offsetof(OfxPlugin, mainEntry), 40u);
    EXPECT_EQ(sizeof(OfxPlugin), 48u);
  }
  EXPECT_EQ(sizeof(OfxRectI), 4 * sizeof(int));
  EXPECT_EQ(offsetof(OfxRectI, y2), 3 * sizeof(int));
  EXPECT_EQ(sizeof(OfxRectD), 4 * sizeof(double));
  EXPECT_EQ(offsetof(OfxRectD, x2), 2 * sizeof(double));
  EXPECT_EQ(offsetof(OfxRangeD, max), sizeof(double));
}

// Each suite: its members in the standard's order, one pointer each.
#define TOVREL_AT(suite, member, index) \
  EXPECT_EQ(offsetof(suite, member), (index)*ptr) << #member;

TEST(OpenFxDeclarations, SuitesHaveTheStandardsMemberOrder) {
  TOVREL_AT(OfxPropertySuiteV1, propSetPointer, 0)
  TOVREL_AT(OfxPropertySuiteV1, propSetString, 1)
  TOVREL_AT(OfxPropertySuiteV1, propSetDouble, 2)
  TOVREL_AT(OfxPropertySuiteV1, propSetInt, 3)
  TOVREL_AT(OfxPropertySuiteV1, propSetPointerN, 4)
  TOVREL_AT(OfxPropertySuiteV1, propSetStringN, 5)
  TOVREL_AT(OfxPropertySuiteV1, propSetDoubleN, 6)
  TOVREL_AT(OfxPropertySuiteV1, propSetIntN, 7)
  TOVREL_AT(OfxPropertySuiteV1, propGetPointer, 8)
  TOVREL_AT(OfxPropertySuiteV1, propGetString, 9)
  TOVREL_AT(OfxPropertySuiteV1, propGetDouble, 10)
  TOVREL_AT(OfxPropertySuiteV1, propGetInt, 11)
  TOVREL_AT(OfxPropertySuiteV1, propGetPointerN, 12)
  TOVREL_AT(OfxPropertySuiteV1, propGetStringN, 13)
  TOVREL_AT(OfxPropertySuiteV1, propGetDoubleN, 14)
  TOVREL_AT(OfxPropertySuiteV1, propGetIntN, 15)
  TOVREL_AT(OfxPropertySuiteV1, propReset, 16)
  TOVREL_AT(OfxPropertySuiteV1, propGetDimension, 17)
  EXPECT_EQ(sizeof(OfxPropertySuiteV1), 18 * ptr);

  TOVREL_AT(OfxImageEffectSuiteV1, getPropertySet, 0)
  TOVREL_AT(OfxImageEffectSuiteV1, getParamSet, 1)
  TOVREL_AT(OfxImageEffectSuiteV1, clipDefine, 2)
  TOVREL_AT(OfxImageEffectSuiteV1, clipGetHandle, 3)
  TOVREL_AT(OfxImageEffectSuiteV1, clipGetPropertySet, 4)
  TOVREL_AT(OfxImageEffectSuiteV1, clipGetImage, 5)
  TOVREL_AT(OfxImageEffectSuiteV1, clipReleaseImage, 6)
  TOVREL_AT(OfxImageEffectSuiteV1, clipGetRegionOfDefinition, 7)
  TOVREL_AT(OfxImageEffectSuiteV1, abort, 8)
  TOVREL_AT(OfxImageEffectSuiteV1, imageMemoryAlloc, 9)
  TOVREL_AT(OfxImageEffectSuiteV1, imageMemoryFree, 10)
  TOVREL_AT(OfxImageEffectSuiteV1, imageMemoryLock, 11)
  TOVREL_AT(OfxImageEffectSuiteV1, imageMemoryUnlock, 12)
  EXPECT_EQ(sizeof(OfxImageEffectSuiteV1), 13 * ptr);

  TOVREL_AT(OfxParameterSuiteV1, paramDefine, 0)
  TOVREL_AT(OfxParameterSuiteV1, paramGetHandle, 1)
  TOVREL_AT(OfxParameterSuiteV1, paramSetGetPropertySet, 2)
  TOVREL_AT(OfxParameterSuiteV1, paramGetPropertySet, 3)
  TOVREL_AT(OfxParameterSuiteV1, paramGetValue, 4)
  TOVREL_AT(OfxParameterSuiteV1, paramGetValueAtTime, 5)
  TOVREL_AT(OfxParameterSuiteV1, paramGetDerivative, 6)
  TOVREL_AT(OfxParameterSuiteV1, paramGetIntegral, 7)
  TOVREL_AT(OfxParameterSuiteV1, paramSetValue, 8)
  TOVREL_AT(OfxParameterSuiteV1, paramSetValueAtTime, 9)
  TOVREL_AT(OfxParameterSuiteV1, paramGetNumKeys, 10)
  TOVREL_AT(OfxParameterSuiteV1, paramGetKeyTime, 11)
  TOVREL_AT(OfxParameterSuiteV1, paramGetKeyIndex, 12)
  TOVREL_AT(OfxParameterSuiteV1, paramDeleteKey, 13)
  TOVREL_AT(OfxParameterSuiteV1, paramDeleteAllKeys, 14)
  TOVREL_AT(OfxParameterSuiteV1, paramCopy, 15)
  TOVREL_AT(OfxParameterSuiteV1, paramEditBegin, 16)
  TOVREL_AT(OfxParameterSuiteV1, paramEditEnd, 17)
  EXPECT_EQ(sizeof(OfxParameterSuiteV1), 18 * ptr);

  TOVREL_AT(OfxMessageSuiteV2, message, 0)
  TOVREL_AT(OfxMessageSuiteV2, setPersistentMessage, 1)
  TOVREL_AT(OfxMessageSuiteV2, clearPersistentMessage, 2)
  EXPECT_EQ(sizeof(OfxMessageSuiteV2), 3 * ptr);

  TOVREL_AT(OfxTimeLineSuiteV1, getTime, 0)
  TOVREL_AT(OfxTimeLineSuiteV1, gotoTime, 1)
  TOVREL_AT(OfxTimeLineSuiteV1, getTimeBounds, 2)
  EXPECT_EQ(sizeof(OfxTimeLineSuiteV1), 3 * ptr);
}
#undef TOVREL_AT

}  // namespace
