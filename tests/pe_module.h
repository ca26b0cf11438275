// pe_module.h - a 64-bit Windows module (PE32+) read whole, as the Windows
// loader sees it: the names it exports and the libraries it imports, with
// every offset checked against the file's size; a malformed file throws
// std::runtime_error. Plain byte reading: it builds on any system.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrel::test {

class PeModule {
 public:
  struct Export {
    std::string name;
    bool code;  // the address lies in an executable section: a function
  };

  explicit PeModule(const std::string &path) : path_(path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
      fail("cannot read the file");
    bytes_.assign(std::istreambuf_iterator<char>(file),
                  std::istreambuf_iterator<char>());
    if (read<std::uint16_t>(0) != 0x5a4d)  // "MZ"
      fail("not a Windows module");
    const std::uint32_t pe = read<std::uint32_t>(0x3c);
    if (read<std::uint32_t>(pe) != 0x4550)  // "PE\0\0"
      fail("no PE signature");
    if (read<std::uint16_t>(pe + 4) != 0x8664)
      fail("not an x86-64 module");
    const std::uint16_t sections = read<std::uint16_t>(pe + 6);
    const std::uint16_t optionalSize = read<std::uint16_t>(pe + 20);
    const std::size_t optional = pe + 24;
    if (read<std::uint16_t>(optional) != 0x20b)
      fail("not a PE32+ module");
    const std::uint32_t directories = read<std::uint32_t>(optional + 108);
    for (std::uint32_t i = 0; i < directories && i < 16; ++i)
      directories_.push_back({read<std::uint32_t>(optional + 112 + 8 * i),
                              read<std::uint32_t>(optional + 116 + 8 * i)});
    for (std::size_t i = 0; i < sections; ++i) {
      const std::size_t at = optional + optionalSize + 40 * i;
      sections_.push_back(
          {read<std::uint32_t>(at + 12), read<std::uint32_t>(at + 8),
           read<std::uint32_t>(at + 20), read<std::uint32_t>(at + 16),
           (read<std::uint32_t>(at + 36) & 0x20000000u) != 0});
    }
  }

  std::vector<Export> exports() const {
    std::vector<Export> found;
    const Directory table = directory(0);
    if (table.size == 0)
      return found;
    const std::size_t at = offset(table.rva);
    const std::uint32_t names = read<std::uint32_t>(at + 24);
    const std::uint32_t functions = read<std::uint32_t>(at + 28);
    const std::uint32_t nameTable = read<std::uint32_t>(at + 32);
    const std::uint32_t ordinals = read<std::uint32_t>(at + 36);
    const std::uint32_t count = read<std::uint32_t>(at + 20);
    for (std::uint32_t i = 0; i < names; ++i) {
      const std::uint16_t ordinal =
          read<std::uint16_t>(offset(ordinals) + 2 * std::size_t{i});
      if (ordinal >= count)
        fail("export ordinal out of range");
      const std::uint32_t address =
          read<std::uint32_t>(offset(functions) + 4 * std::size_t{ordinal});
      // An address inside the export table itself forwards to another
      // library; it is no code of this module.
      const bool forwarded =
          address >= table.rva && address - table.rva < table.size;
      const Section *home = section(address);
      found.push_back(
          {string(read<std::uint32_t>(offset(nameTable) + 4 * std::size_t{i})),
           !forwarded && home && home->executable});
    }
    return found;
  }

  // The libraries named by the import table and the delay-load table.
  std::vector<std::string> imports() const {
    std::vector<std::string> found;
    if (const Directory table = directory(1); table.size != 0)
      for (std::size_t at = offset(table.rva);; at += 20) {
        const std::uint32_t name = read<std::uint32_t>(at + 12);
        if (name == 0 && read<std::uint32_t>(at) == 0)
          break;
        found.push_back(string(name));
      }
    if (const Directory table = directory(13); table.size != 0)
      for (std::size_t at = offset(table.rva);; at += 32) {
        const std::uint32_t name = read<std::uint32_t>(at + 4);
        if (name == 0)
          break;
        found.push_back(string(name));
      }
    return found;
  }

  [[noreturn]] void fail(const std::string &why) const {
    throw std::runtime_error(path_ + ": " + why);
  }

 private:
  struct Directory {
    std::uint32_t rva, size;
  };
  struct Section {
    std::uint32_t rva, virtualSize, fileOffset, fileSize;
    bool executable;
  };

  template <class T>
  T read(std::size_t at) const {
    if (at > bytes_.size() || sizeof(T) > bytes_.size() - at)
      fail("truncated module");
    T value;
    std::memcpy(&value, bytes_.data() + at, sizeof value);
    return value;
  }
  Directory directory(std::size_t index) const {
    return index < directories_.size() ? directories_[index] : Directory{0, 0};
  }
  const Section *section(std::uint32_t rva) const {
    for (const Section &s : sections_)
      if (rva >= s.rva && rva - s.rva < std::max(s.virtualSize, s.fileSize))
        return &s;
    return nullptr;
  }
  std::size_t offset(std::uint32_t rva) const {
    const Section *home = section(rva);
    if (!home || rva - home->rva >= home->fileSize)
      fail("address outside the file's sections");
    return std::size_t{home->fileOffset} + (rva - home->rva);
  }
  std::string string(std::uint32_t rva) const {
    std::string text;
    for (std::size_t at = offset(rva);; ++at) {
      const char c = read<char>(at);
      if (c == 0)
        return text;
      text += c;
    }
  }

  std::string path_;
  std::vector<char> bytes_;
  std::vector<Directory> directories_;
  std::vector<Section> sections_;
};

}  // namespace tovrel::test
