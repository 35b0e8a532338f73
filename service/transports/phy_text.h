#pragma once
// Small text routines of the links: upper-casing and the ASCII view of the bytes on a line.
// Connection-info strings are trimmed, split and read with the shared text helpers, as the
// configuration's checks of them are.

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace calv {

// ASCII letters upper-cased, everything else unchanged.
std::string UpperAscii(std::string text);
// The bytes as ASCII text: a byte above 127 becomes "?".
std::string AsciiText(const std::vector<uint8_t>& bytes);
// UTF-8 text as ASCII bytes: every character outside ASCII becomes "?".
std::vector<uint8_t> AsciiBytes(const std::string& text);

}  // namespace calv
