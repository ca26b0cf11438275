// bundle_test.cpp - what the built bundle carries beside its module: the
// Info.plist, the icon hosts show beside the effect's name (named after the
// identifier the plug-in declares) and the licence.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ofx_host.h"

namespace {

std::string contents(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}

TEST(Bundle, IconAndPlistNamedAfterTheDeclaredIdentifier) {
  tovrel::host::Host host;
  host.open(TOVREL_BUNDLE);
  const std::string id = host.plugin().pluginIdentifier;
  const std::string bundle = TOVREL_BUNDLE;

  const std::string plist = contents(bundle + "/Contents/Info.plist");
  EXPECT_NE(plist.find("<key>CFBundleIdentifier</key>\n  <string>" + id +
                       "</string>"),
            std::string::npos)
      << plist;

  const std::string png =
      contents(bundle + "/Contents/Resources/" + id + ".png");
  ASSERT_GE(png.size(), 24u) << "no icon named " << id << ".png";
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const auto be32 = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  EXPECT_EQ(be32(16), 128u) << "width";
  EXPECT_EQ(be32(20), 128u) << "height";

  const std::string svg =
      contents(bundle + "/Contents/Resources/" + id + ".svg");
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << "no icon named " << id << ".svg";
  EXPECT_NE(svg.find("</svg>"), std::string::npos);

  EXPECT_NE(contents(bundle + "/Contents/Resources/LICENSE")
                .find("BSD 3-Clause License"),
            std::string::npos);
}

}  // namespace
