/*
 * Tracks one outage from its first failed try to the next success, and formats how long it lasted
 * for a log line.
 */
#include "base/outage_watch.h"

#include <algorithm>

namespace calv {

bool TOutageWatch::Failed(Clock::time_point now) {
  // Only the first failure records the start time; later ones just count.
  if (failedTries_++ > 0) return false;
  since_ = now;
  return true;
}

std::optional<std::string> TOutageWatch::Recovered(Clock::time_point now) {
  if (failedTries_ == 0) return std::nullopt;
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
  const std::uint64_t tries = failedTries_;
  failedTries_ = 0;
  return "after " + DurationText(lasted) + ", " + std::to_string(tries) + (tries == 1 ? " try" : " tries") +
         " waited";
}

std::string DurationText(std::chrono::seconds length) {
  // A negative length shows as "0 s".
  const long long s = std::max<long long>(0, length.count());
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) {
    const std::string whole = std::to_string(s / 60) + " min";
    return s % 60 == 0 ? whole : whole + " " + std::to_string(s % 60) + " s";
  }
  const std::string whole = std::to_string(s / 3600) + " h";
  // Leftover seconds are dropped past an hour: 11560 s gives "3 h 12 min".
  return (s % 3600) / 60 == 0 ? whole : whole + " " + std::to_string((s % 3600) / 60) + " min";
}

}  // namespace calv
