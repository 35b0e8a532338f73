/*
 * Converts between text and line bytes by plain ASCII rules, with no locale: letters are
 * upper-cased byte by byte, and each non-ASCII byte or UTF-8 character becomes one "?".
 */
#include "transports/phy_text.h"

namespace calv {

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string AsciiText(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) out.push_back(b > 127 ? '?' : static_cast<char>(b));
  return out;
}

std::vector<uint8_t> AsciiBytes(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  // Example: "aé" (61 C3 A9) gives 61 3F; the lead byte C3 pushes "?", and the loop then skips A9
  // because its top two bits are 10.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      out.push_back(u);
      continue;
    }
    // One "?" per character: skip the continuation bytes of a UTF-8 sequence.
    out.push_back('?');
    while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace calv
