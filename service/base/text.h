#pragma once
// Text helpers shared by the service and the operator programs.

#include <string>

namespace calv {

// The text without the characters of code 0..32 (blanks, tabs, line ends) at either end.
std::string Trim(const std::string& s);

}  // namespace calv
