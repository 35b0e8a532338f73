#include "host/log_file.h"

#include <cstdio>
#include <mutex>

#include "base/helper_wrapper.h"

namespace calv {

std::string CleanLogText(const std::string& message) {
  // A configuration text with CR, LF or NUL in it must not start a line of its own with a
  // time stamp of its choosing.
  std::string out = message;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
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
