#pragma once
// A controllable wall clock for tests of stamped lines and counters.

#include <atomic>

#include "base/date_time.h"

namespace calv::test {

class FakeClock {
 public:
  explicit FakeClock(TDateTime start) : now_ms_(static_cast<int64_t>(start * 86400000.0)) {
    SetNowOverrideForTesting([this] { return static_cast<TDateTime>(now_ms_.load()) / 86400000.0; });
  }
  ~FakeClock() { SetNowOverrideForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TDateTime Now() const { return static_cast<TDateTime>(now_ms_.load()) / 86400000.0; }
  void AdvanceMs(int64_t ms) { now_ms_ += ms; }

 private:
  std::atomic<int64_t> now_ms_;
};

}  // namespace calv::test
