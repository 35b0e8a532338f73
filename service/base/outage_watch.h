#pragma once
// The state of one thing a thread writes to cycle after cycle (a plant's output database, a
// connection's state file) between its first failed try and the next good one. The rings hear
// of every failed try; the log file only of the first, with its reason, and of the end of the
// outage, with how long it lasted and how many tries waited. An operator reading the log file
// then sees when the outage began, why, and when it ended, and the file does not grow by a
// line a cycle while it lasts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace calv {

class TOutageWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A try failed; true when it is the first of an outage, to be said in the log file.
  bool Failed(Clock::time_point now = Clock::now());

  // A try succeeded. When it ends an outage: how long it lasted and how many tries failed,
  // as "after 2 min 5 s, 13 tries waited", to follow the line that says what is back.
  std::optional<std::string> Recovered(Clock::time_point now = Clock::now());

  bool Down() const { return failedTries_ > 0; }

 private:
  Clock::time_point since_{};
  std::uint64_t failedTries_ = 0;
};

// "35 s", "2 min 5 s", "3 h 12 min": a length of time as an operator reads it in a log line.
std::string DurationText(std::chrono::seconds length);

}  // namespace calv
