#pragma once
// Builds compiled catalogue images in memory, in either byte order, so tests can damage them
// byte by byte. Catalogues as gettext's own tools write them come from MsgFmt().

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace calv::test {

struct MoImage {
  std::vector<std::pair<std::string, std::string>> entries;
  bool bigEndian = false;
  uint32_t revision = 0;

  // Header of 28 bytes, then the id table, the translation table and the strings, each
  // followed by a NUL as gettext writes them.
  std::string Build() const {
    const auto n = static_cast<uint32_t>(entries.size());
    const uint32_t ids = 28, texts = 28 + 8 * n;
    std::string head, tables, strings;
    uint32_t at = texts + 8 * n;
    std::vector<std::pair<uint32_t, uint32_t>> idRefs, textRefs;
    for (const auto& e : entries) {
      idRefs.emplace_back(static_cast<uint32_t>(e.first.size()), at);
      strings += e.first + '\0';
      at += static_cast<uint32_t>(e.first.size()) + 1;
    }
    for (const auto& e : entries) {
      textRefs.emplace_back(static_cast<uint32_t>(e.second.size()), at);
      strings += e.second + '\0';
      at += static_cast<uint32_t>(e.second.size()) + 1;
    }
    Put(head, 0x950412DEu);
    Put(head, revision);
    Put(head, n);
    Put(head, ids);
    Put(head, texts);
    Put(head, 0);
    Put(head, 0);
    for (const auto& r : idRefs) {
      Put(tables, r.first);
      Put(tables, r.second);
    }
    for (const auto& r : textRefs) {
      Put(tables, r.first);
      Put(tables, r.second);
    }
    return head + tables + strings;
  }

  void Put(std::string& out, uint32_t v) const {
    for (int i = 0; i < 4; ++i) {
      const int shift = bigEndian ? 24 - 8 * i : 8 * i;
      out += static_cast<char>((v >> shift) & 0xFF);
    }
  }
};

// Overwrites the 32-bit value at an offset, in the given byte order.
inline void Poke32(std::string& image, size_t offset, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    image[offset + static_cast<size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// Compiles a .po text with msgfmt in the given byte order; true when msgfmt succeeded.
inline bool MsgFmt(const std::string& poText, const std::string& moPath, bool bigEndian) {
  const std::string po = moPath + ".po";
  WriteFile(po, poText);
  const std::string cmd = std::string("msgfmt --endianness=") + (bigEndian ? "big" : "little") + " -o '" + moPath +
                          "' '" + po + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace calv::test
