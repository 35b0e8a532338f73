#include "host/log_file.h"

#include <cstdio>
#include <mutex>

#include "base/helper_wrapper.h"
#include "base/text.h"

namespace calv {

std::string CleanLogText(const std::string& message) {
  // A configuration text with CR, LF or NUL in it must not start a line of its own with a
  // time stamp of its choosing, and the file stays UTF-8 whatever bytes a text holds.
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    const unsigned char u = static_cast<unsigned char>(message[i]);
    const std::size_t len = Utf8CharBytes(message, i);
    if (u < 32 || u == 127) {
      out += ' ';
    } else if (!IsUtf8Char(message, i)) {
      out += '?';
    } else {
      out.append(message, i, len);
    }
    i += len;
  }
  return out;
}

void AppendLogLine(const std::string& path, const std::string& message) {
  static std::mutex file_mutex;
  const std::string line = THelperWrapper().SafeDatetimetostr(Now()) + " : " + CleanLogText(message) + "\r\n";
  std::lock_guard lock(file_mutex);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace calv
