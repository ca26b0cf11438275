// exports_test.cpp - the symbols the built module exports, read from its
// dynamic symbol table (ELF .dynsym) or export table (PE) as the loader
// sees it: the two OpenFX entry points and nothing else; on Windows also
// the libraries the module imports.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "elf_module.h"
#include "ofx_host.h"
#include "pe_module.h"

namespace {

#if defined(__linux__)

struct Symbol {
  std::string name;
  unsigned char type;
};

// The defined symbols of the module's .dynsym that other modules can bind
// to: not local, not hidden or internal. Throws on a file it cannot read.
std::vector<Symbol> exportedSymbols(const std::string &path) {
  const tovrel::test::ElfModule module(path);
  const Elf64_Shdr &table = module.section(SHT_DYNSYM, ".dynsym");
  if (table.sh_entsize != sizeof(Elf64_Sym))
    module.fail("malformed .dynsym");
  std::vector<Symbol> symbols;
  const std::size_t count = table.sh_size / sizeof(Elf64_Sym);
  for (std::size_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
    const auto sym =
        module.read<Elf64_Sym>(table.sh_offset + i * sizeof(Elf64_Sym));
    const unsigned char bind = ELF64_ST_BIND(sym.st_info);
    const unsigned char visibility = ELF64_ST_VISIBILITY(sym.st_other);
    if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL ||
        visibility == STV_HIDDEN || visibility == STV_INTERNAL)
      continue;
    symbols.push_back({module.string(table, sym.st_name),
                       static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info))});
  }
  return symbols;
}

TEST(Exports, OnlyTheTwoEntryPoints) {
  const std::string path = tovrel::host::Host::binaryPath(TOVREL_BUNDLE);
  SCOPED_TRACE(path);
  std::vector<Symbol> symbols;
  ASSERT_NO_THROW(symbols = exportedSymbols(path));
  std::multiset<std::string> names;
  for (const Symbol &symbol : symbols) {
    names.insert(symbol.name);
    EXPECT_EQ(symbol.type, STT_FUNC) << symbol.name;
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"OfxGetNumberOfPlugins",
                                               "OfxGetPlugin"}));
}

#elif defined(_WIN32)

TEST(Exports, OnlyTheTwoEntryPoints) {
  const std::string path = tovrel::host::Host::binaryPath(TOVREL_BUNDLE);
  SCOPED_TRACE(path);
  std::vector<tovrel::test::PeModule::Export> symbols;
  ASSERT_NO_THROW(symbols = tovrel::test::PeModule(path).exports());
  std::multiset<std::string> names;
  for (const auto &symbol : symbols) {
    names.insert(symbol.name);
    EXPECT_TRUE(symbol.code) << symbol.name << " is not a function here";
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"OfxGetNumberOfPlugins",
                                               "OfxGetPlugin"}));
}

// A host loads the module with a plain LoadLibraryW, which looks for the
// libraries it needs in the system's folders and the host's, never beside
// the module: the compiler's runtime libraries (libstdc++, libgcc,
// winpthread) must be linked in, and only the system's own be imported.
TEST(Exports, ImportsOnlySystemLibraries) {
  const std::set<std::string> system = {"advapi32.dll", "kernel32.dll",
                                        "msvcrt.dll",   "ole32.dll",
                                        "shell32.dll",  "user32.dll"};
  const std::string path = tovrel::host::Host::binaryPath(TOVREL_BUNDLE);
  SCOPED_TRACE(path);
  std::vector<std::string> imports;
  ASSERT_NO_THROW(imports = tovrel::test::PeModule(path).imports());
  std::set<std::string> unexpected;
  bool kernel = false;
  for (std::string name : imports) {
    for (char &c : name)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    kernel = kernel || name == "kernel32.dll";
    if (!system.count(name))
      unexpected.insert(name);
  }
  EXPECT_TRUE(kernel) << "no import table read";
  EXPECT_EQ(unexpected, std::set<std::string>{});
}

#else

TEST(Exports, OnlyTheTwoEntryPoints) {
  GTEST_SKIP() << "reads ELF and PE modules only";
}

#endif

}  // namespace
