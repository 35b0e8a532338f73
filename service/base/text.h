#pragma once
// Text helpers shared by the service and the operator programs.

#include <cstdint>
#include <string>
#include <vector>

namespace calv {

// The text without the characters of code 0..32 (blanks, tabs, line ends) at either end.
std::string Trim(const std::string& s);
// Splits at every separator; empty fields are kept ("a,,b" gives three fields).
std::vector<std::string> SplitFields(const std::string& text, char separator);
// A decimal integer: leading blanks, an optional sign, digits and nothing else; false for
// anything else, including a value beyond 64 bits.
bool ParseDecimal(const std::string& text, int64_t& value);

}  // namespace calv
