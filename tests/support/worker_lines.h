#pragma once
// Gathers the log lines of worker threads by thread key, and serves the main thread's
// hand-offs while a test waits for a condition (the test's own thread is the main thread).

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "base/main_thread.h"

namespace calv::test {

class WorkerLines {
 public:
  WorkerLines() {
    SetThreadLogSink([this](const std::string&, const std::string& key, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_[key].push_back(line);
    });
  }
  ~WorkerLines() { SetThreadLogSink(nullptr); }
  WorkerLines(const WorkerLines&) = delete;
  WorkerLines& operator=(const WorkerLines&) = delete;

  std::vector<std::string> Of(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = lines_.find(key);
    return it == lines_.end() ? std::vector<std::string>{} : it->second;
  }
  int Count(const std::string& key, const std::string& line) const {
    const auto lines = Of(key);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool WaitForLine(const std::string& key, const std::string& line, int times = 1) const {
    return ServeUntil([&] { return Count(key, line) >= times; });
  }
  // The lines after the first occurrence of `from` (all lines when it is empty).
  std::vector<std::string> After(const std::string& key, const std::string& from) const {
    const auto lines = Of(key);
    if (from.empty()) return lines;
    const auto it = std::find(lines.begin(), lines.end(), from);
    return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, lines.end());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> lines_;

 public:
  // Serves hand-offs until the condition holds; false when it did not within two minutes.
  static bool ServeUntil(const std::function<bool()>& done, int ms = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MainThread::Instance().WaitUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }
};

// Gathers the lines threads write to the service log file (FileLog), in order.
class LogFileLines {
 public:
  LogFileLines() {
    SetLogFileSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogFileLines() { SetLogFileSink(nullptr); }
  LogFileLines(const LogFileLines&) = delete;
  LogFileLines& operator=(const LogFileLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace calv::test
