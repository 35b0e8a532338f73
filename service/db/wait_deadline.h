#pragma once
// The deadline by which every wait of one connection ends, given from any thread. The
// earliest deadline given stands: a stop that allows less is never lengthened by a later one.

#include <atomic>
#include <chrono>

namespace calv::db::detail {

class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Moves the deadline to `deadline` when that is earlier.
  void EndBy(Clock::time_point deadline) noexcept {
    const Clock::rep wanted = deadline.time_since_epoch().count();
    Clock::rep current = at_.load();
    while (wanted < current && !at_.compare_exchange_weak(current, wanted)) {
    }
  }
  // Clock::time_point::max() while none was given.
  Clock::time_point At() const { return Clock::time_point(Clock::duration(at_.load())); }
  // The deadline has come: the waits are over for good.
  bool Passed() const {
    const Clock::time_point at = At();
    return at != Clock::time_point::max() && Clock::now() >= at;
  }

 private:
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace calv::db::detail
