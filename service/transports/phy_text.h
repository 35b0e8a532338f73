#pragma once
// Small text routines of the links: trimming and splitting connection-info strings, reading
// their numbers, and the ASCII view of the bytes on a line.

#include <cstdint>
#include <string>
#include <vector>

namespace calv {

// Removes every character of code 0..32 at both ends.
std::string TrimBlanks(const std::string& text);
// Splits at every separator; empty fields are kept ("a,,b" gives three fields).
std::vector<std::string> SplitFields(const std::string& text, char separator);
// ASCII letters upper-cased, everything else unchanged.
std::string UpperAscii(std::string text);
// A decimal integer: leading blanks, an optional sign, digits and nothing else; false for
// anything else, including a value beyond 64 bits.
bool ParseDecimal(const std::string& text, int64_t& value);
// The bytes as ASCII text: a byte above 127 becomes "?".
std::string AsciiText(const std::vector<uint8_t>& bytes);
// UTF-8 text as ASCII bytes: every character outside ASCII becomes "?".
std::vector<uint8_t> AsciiBytes(const std::string& text);

}  // namespace calv
