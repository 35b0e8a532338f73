#pragma once
// The one way a worker thread waits: on its wake signal.
//
// A stop request raises the signal for good; a nudge wakes the current (or the next) wait
// once, so a waiting thread looks at its state again (a reader told to go into forwarding).
// Every wait of a thread (a pause, a receive, a retry back-off) sleeps here or polls the
// signal's descriptor beside its own, so a stop ends it at once and an idle thread uses no
// CPU. The descriptor is an eventfd, which poll() can watch beside a socket or a device.

#include <poll.h>

#include <atomic>
#include <chrono>

namespace calv {

class TWakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Woken {
    Timeout,  // the deadline passed
    Stop,     // a stop was requested (before or during the wait)
    Nudge,    // a nudge came
    Ready,    // the polled descriptor has what was asked for (or an error or hang-up)
  };

  // Throws std::system_error when the process has no descriptor left for it.
  TWakeSignal();
  ~TWakeSignal();
  TWakeSignal(const TWakeSignal&) = delete;
  TWakeSignal& operator=(const TWakeSignal&) = delete;

  // Any thread.
  void RequestStop();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  void Nudge();

  // The waiting thread. A nudge ends the wait only with `nudgeEnds`; otherwise it is
  // consumed and the wait goes on.
  Woken WaitUntil(Clock::time_point deadline, bool nudgeEnds = true);
  Woken WaitFor(std::chrono::milliseconds span, bool nudgeEnds = true) {
    return WaitUntil(Clock::now() + span, nudgeEnds);
  }
  // Waits until `fd` has one of `events`, the deadline, a stop or a nudge. With Ready,
  // `revents` (when given) holds what poll() reported for the descriptor. A stop or a nudge
  // wins over a descriptor that is ready at the same moment, which stays ready for the next
  // poll: a nudge is never consumed without being reported.
  Woken Poll(int fd, short events, Clock::time_point deadline, short* revents = nullptr);

  int Fd() const { return fd_; }

 private:
  // Reads the pending nudges; false when a stop is what made the descriptor readable.
  bool ConsumeNudge();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
};

// Milliseconds for poll() until the deadline, rounded up so a wait never ends early; 0 once
// it has passed.
int PollTimeoutMs(TWakeSignal::Clock::time_point deadline);

}  // namespace calv
