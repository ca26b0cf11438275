// exports_test.cpp - the symbols the built modules export, read from their
// dynamic symbol tables (ELF .dynsym) as the loader sees them: the two
// OpenFX entry points and nothing else, in the bundle hosts load and in the
// baseline bundle.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <elf.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ofx_host.h"

namespace {

#if defined(__linux__)

struct Symbol {
  std::string name;
  unsigned char type;
};

// The defined symbols of the module's .dynsym that other modules can bind
// to: not local, not hidden or internal. Throws on a file it cannot read.
std::vector<Symbol> exportedSymbols(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  auto at = [&](std::size_t offset, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw std::runtime_error(path + ": truncated ELF file");
    return bytes.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    throw std::runtime_error(path + ": not a 64-bit ELF file");

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(),
              at(header.e_shoff, sections.size() * sizeof(Elf64_Shdr)),
              sections.size() * sizeof(Elf64_Shdr));
  std::vector<Symbol> symbols;
  bool found = false;
  for (const Elf64_Shdr &table : sections) {
    if (table.sh_type != SHT_DYNSYM)
      continue;
    found = true;
    if (table.sh_link >= sections.size() ||
        table.sh_entsize != sizeof(Elf64_Sym))
      throw std::runtime_error(path + ": malformed .dynsym");
    const Elf64_Shdr &strings = sections[table.sh_link];
    const char *names = at(strings.sh_offset, strings.sh_size);
    const std::size_t count = table.sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
      Elf64_Sym sym;
      std::memcpy(&sym, at(table.sh_offset + i * sizeof sym, sizeof sym),
                  sizeof sym);
      const unsigned char bind = ELF64_ST_BIND(sym.st_info);
      const unsigned char visibility = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL ||
          visibility == STV_HIDDEN || visibility == STV_INTERNAL)
        continue;
      if (sym.st_name >= strings.sh_size)
        throw std::runtime_error(path + ": symbol name out of range");
      symbols.push_back(
          {std::string(
               names + sym.st_name,
               strnlen(names + sym.st_name, strings.sh_size - sym.st_name)),
           static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info))});
    }
  }
  if (!found)
    throw std::runtime_error(path + ": no .dynsym");
  return symbols;
}

TEST(Exports, OnlyTheTwoEntryPoints) {
  for (const char *bundle : {TOVREL_BUNDLE, TOVREL_BASELINE_BUNDLE}) {
    const std::string path = tovrel::host::Host::binaryPath(bundle);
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
}

#else

TEST(Exports, OnlyTheTwoEntryPoints) {
  GTEST_SKIP() << "reads ELF modules only";
}

#endif

}  // namespace
