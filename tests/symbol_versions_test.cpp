// symbol_versions_test.cpp - the symbol versions the built module needs
// from the system's runtimes, read from its ELF version requirements
// (.gnu.version_r) as the dynamic loader checks them. The module must load
// on glibc 2.28 (the VFX Reference Platform's, as on RHEL 8) with the C++
// runtime of GCC 5 or later.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "elf_module.h"
#include "ofx_host.h"

namespace {

#if defined(__linux__) && defined(TOVREL_SHIPPED_BUILD)

struct Requirement {
  std::string file;     // e.g. libm.so.6
  std::string version;  // e.g. GLIBC_2.29
};

std::vector<Requirement> versionRequirements(const std::string &path) {
  const tovrel::test::ElfModule module(path);
  const Elf64_Shdr &table = module.section(SHT_GNU_verneed, ".gnu.version_r");
  std::vector<Requirement> requirements;
  std::size_t offset = table.sh_offset;
  for (Elf64_Word file = 0; file < table.sh_info; ++file) {
    const auto need = module.read<Elf64_Verneed>(offset);
    std::size_t aux = offset + need.vn_aux;
    for (Elf64_Half i = 0; i < need.vn_cnt; ++i) {
      const auto version = module.read<Elf64_Vernaux>(aux);
      requirements.push_back({module.string(table, need.vn_file),
                              module.string(table, version.vna_name)});
      aux += version.vna_next;
    }
    if (need.vn_next == 0)
      break;
    offset += need.vn_next;
  }
  return requirements;
}

// The numbers of "GLIBC_2.3.4" after the family's prefix: {2, 3, 4}.
std::vector<int> numbers(const std::string &text) {
  std::vector<int> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '.');)
    parts.push_back(std::stoi(part));
  return parts;
}

// The newest version of each family that the oldest supported system has;
// a family missing here is refused, so that a new runtime dependency is
// seen.
struct Ceiling {
  const char *prefix;
  std::vector<int> newest;
};
const Ceiling ceilings[] = {
    {"GLIBC_", {2, 28}},       // glibc 2.28
    {"GLIBCXX_", {3, 4, 21}},  // libstdc++ of GCC 5
    {"CXXABI_", {1, 3, 9}},    // the same
    {"GCC_", {7, 0, 0}},       // libgcc_s of GCC 7
};

TEST(SymbolVersions, NoneNewerThanTheOldestSupportedSystem) {
  const std::string path = tovrel::host::Host::binaryPath(TOVREL_BUNDLE);
  SCOPED_TRACE(path);
  std::vector<Requirement> requirements;
  ASSERT_NO_THROW(requirements = versionRequirements(path));
  EXPECT_FALSE(requirements.empty());
  for (const Requirement &need : requirements) {
    SCOPED_TRACE(need.file + " " + need.version);
    const Ceiling *family = nullptr;
    for (const Ceiling &c : ceilings)
      if (need.version.rfind(c.prefix, 0) == 0)
        family = &c;
    ASSERT_NE(family, nullptr) << "a version of an unexpected runtime";
    EXPECT_LE(numbers(need.version.substr(std::strlen(family->prefix))),
              family->newest);
  }
}

#elif defined(__linux__)

TEST(SymbolVersions, NoneNewerThanTheOldestSupportedSystem) {
  GTEST_SKIP() << "applies to the optimised builds that ship (Release, "
                  "RelWithDebInfo, no sanitizer): other builds call library "
                  "functions that those inline";
}

#else

TEST(SymbolVersions, NoneNewerThanTheOldestSupportedSystem) {
  GTEST_SKIP() << "reads ELF modules only";
}

#endif

}  // namespace
