#pragma once
// Text helpers shared by the service and the operator programs.

#include <cstddef>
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

// Bytes of the character at `i`: a whole UTF-8 sequence is one character, a stray byte
// counts on its own.
std::size_t Utf8CharBytes(const std::string& text, std::size_t i);
// Whether the character at `i` is one of UTF-8 (ASCII or a whole sequence), not a stray byte.
bool IsUtf8Char(const std::string& text, std::size_t i);
bool IsUtf8(const std::string& text);

// --- Configuration texts in log lines ---------------------------------------------------
//
// A configuration database may hold anything; a log line shows at most this many characters
// of one of its values or names.
inline constexpr std::size_t kShownChars = 100;
// The text as a log line shows it: every control character and every byte that is not
// UTF-8 as "?", and cut after kShownChars characters (a UTF-8 sequence is one), with "..."
// after the cut.
std::string ShownText(const std::string& text);
// A plant or connection as log lines name it, "<id> (<name>)", each shown as above.
std::string ShownLabel(const std::string& id, const std::string& name);

}  // namespace calv
