#pragma once
// A controllable wall clock for tests of stamped lines and counters.

#include <atomic>
#include <cmath>
#include <memory>

#include "base/date_time.h"

namespace calv::test {

class FakeClock {
 public:
  explicit FakeClock(TDateTime start) : now_ms_(std::make_shared<std::atomic<int64_t>>(ToMs(start))) {
    // A thread may still be inside a read when the clock goes: the reading function keeps
    // the value alive itself.
    SetNowOverrideForTesting([ms = now_ms_] { return static_cast<TDateTime>(ms->load()) / 86400000.0; });
  }
  ~FakeClock() { SetNowOverrideForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TDateTime Now() const { return static_cast<TDateTime>(now_ms_->load()) / 86400000.0; }
  void AdvanceMs(int64_t ms) { *now_ms_ += ms; }
  // Milliseconds from `from` to now on this clock.
  int64_t MsSince(TDateTime from) const { return now_ms_->load() - ToMs(from); }

 private:
  static int64_t ToMs(TDateTime v) { return std::llround(v * 86400000.0); }

  std::shared_ptr<std::atomic<int64_t>> now_ms_;
};

}  // namespace calv::test
