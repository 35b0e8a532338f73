#pragma once
// The service log file: one stamped line per message, opened for append and closed for
// every line. Lines from several threads never interleave.

#include <string>

namespace calv {

// Appends "<dd/mm/yyyy hh:nn:ss> : <message>" and CR LF. A line that cannot be written is
// lost without a message.
void AppendLogLine(const std::string& path, const std::string& message);
// The message with every control character (codes below 32, and 127) turned into a blank,
// and every byte that is not UTF-8 into "?".
std::string CleanLogText(const std::string& message);

}  // namespace calv
