// elf_module.h - a 64-bit ELF file read whole, as the dynamic loader sees it:
// its sections and the string tables they name. Every offset is checked
// against the file's size; a malformed file throws std::runtime_error.
#pragma once

#if defined(__linux__)
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrel::test {

class ElfModule {
 public:
  explicit ElfModule(const std::string &path) : path_(path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
      fail("cannot read the file");
    bytes_.assign(std::istreambuf_iterator<char>(file),
                  std::istreambuf_iterator<char>());
    Elf64_Ehdr header = read<Elf64_Ehdr>(0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr))
      fail("not a 64-bit ELF file");
    for (unsigned i = 0; i < header.e_shnum; ++i)
      sections_.push_back(
          read<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
  }

  const std::vector<Elf64_Shdr> &sections() const { return sections_; }

  // The one section of this type; throws when there is none.
  const Elf64_Shdr &section(Elf64_Word type, const char *what) const {
    for (const Elf64_Shdr &s : sections_)
      if (s.sh_type == type)
        return s;
    fail(std::string("no ") + what);
  }

  // A plain value at a file offset.
  template <class T>
  T read(std::size_t offset) const {
    T value;
    std::memcpy(&value, at(offset, sizeof value), sizeof value);
    return value;
  }

  // The string at `index` in the string table that `section` links to.
  std::string string(const Elf64_Shdr &section, std::size_t index) const {
    if (section.sh_link >= sections_.size())
      fail("section links to no string table");
    const Elf64_Shdr &table = sections_[section.sh_link];
    if (index >= table.sh_size)
      fail("string out of range");
    const char *text = at(table.sh_offset, table.sh_size) + index;
    return std::string(text, strnlen(text, table.sh_size - index));
  }

  [[noreturn]] void fail(const std::string &why) const {
    throw std::runtime_error(path_ + ": " + why);
  }

 private:
  const char *at(std::size_t offset, std::size_t size) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      fail("truncated ELF file");
    return bytes_.data() + offset;
  }

  std::string path_;
  std::vector<char> bytes_;
  std::vector<Elf64_Shdr> sections_;
};

}  // namespace tovrel::test

#endif
