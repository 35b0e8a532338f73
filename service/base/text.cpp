/*
 * Provides small routines over the bytes of std::string: trimming, splitting, strict decimal
 * parsing and a UTF-8 scanner for the log-display helpers. Utf8CharBytes decides how far each step
 * moves, and IsUtf8Char says whether that step was a real character. IsUtf8 and ShownText walk a
 * string with this pair. A malformed byte advances by exactly one, so no loop stalls on it.
 */
#include "base/text.h"

#include <limits>

namespace calv {

std::string Trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(separator, start);
    // The tail after the last separator is always pushed, so "" gives one empty field and "a,"
    // gives two.
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ParseDecimal(const std::string& text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Text of only blanks, or only a sign, has no digits and is refused.
  if (i >= text.size()) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The check comes before multiplying, so the value never passes INT64_MAX: 9223372036854775807
    // is accepted and 9223372036854775808 is refused.
    if (magnitude > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}


std::size_t Utf8CharBytes(const std::string& text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The second byte's range: it excludes overlong forms, surrogates and code points beyond
  // U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    // Any other lead byte (0x80..0xC1, 0xF5..0xFF) counts as one stray byte.
    return 1;
  }
  // A sequence cut short by the end of the string counts as a stray first byte.
  if (i + len > text.size()) return 1;
  const unsigned char second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 1;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

bool IsUtf8Char(const std::string& text, std::size_t i) {
  // A return of 1 means either ASCII or a stray byte, so the first byte's value tells them apart.
  return static_cast<unsigned char>(text[i]) < 0x80 || Utf8CharBytes(text, i) > 1;
}

bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); i += Utf8CharBytes(text, i)) {
    if (!IsUtf8Char(text, i)) return false;
  }
  return true;
}

std::string ShownText(const std::string& text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    // The check comes before each character, so exactly kShownChars characters come back uncut,
    // and "..." appears only when more remain.
    if (chars == kShownChars) return out + "...";
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = Utf8CharBytes(text, i);
    // A stray byte becomes one "?" and counts as one character.
    if (c < 32 || c == 127 || !IsUtf8Char(text, i)) {
      out += '?';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string ShownLabel(const std::string& id, const std::string& name) {
  std::string label = ShownText(id);
  label += " (";
  label += ShownText(name);
  label += ')';
  return label;
}

}  // namespace calv
