#include "host/log_file.h"

#include <cstdio>
#include <mutex>

#include "base/helper_wrapper.h"

namespace calv {

void AppendLogLine(const std::string& path, const std::string& message) {
  static std::mutex file_mutex;
  const std::string line = THelperWrapper().SafeDatetimetostr(Now()) + " : " + message + "\r\n";
  std::lock_guard lock(file_mutex);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace calv
