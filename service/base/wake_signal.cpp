#include "base/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace calv {

namespace {

void Signal(int fd) {
  const uint64_t one = 1;
  // The counter cannot overflow in practice; EAGAIN would only mean it is readable already.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

int PollTimeoutMs(TWakeSignal::Clock::time_point deadline) {
  const auto left = deadline - TWakeSignal::Clock::now();
  if (left <= TWakeSignal::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

TWakeSignal::TWakeSignal() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create a thread's wake signal");
}

TWakeSignal::~TWakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void TWakeSignal::RequestStop() {
  stop_.store(true, std::memory_order_release);
  // Never read again: the descriptor stays readable, so every later wait ends at once.
  Signal(fd_);
}

void TWakeSignal::Nudge() { Signal(fd_); }

bool TWakeSignal::ConsumeNudge() {
  if (StopRequested()) return false;
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  if (StopRequested()) {
    // The stop's own signal may have been read with the nudge: raise it again.
    Signal(fd_);
    return false;
  }
  return true;
}

TWakeSignal::Woken TWakeSignal::WaitUntil(Clock::time_point deadline, bool nudgeEnds) {
  for (;;) {
    if (StopRequested()) return Woken::Stop;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, PollTimeoutMs(deadline));
    if (r < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; do not spin.
      return Woken::Timeout;
    }
    if (r > 0) {
      if (!ConsumeNudge()) return Woken::Stop;
      if (nudgeEnds) return Woken::Nudge;
    }
    if (r == 0 && Clock::now() >= deadline) return Woken::Timeout;
  }
}

TWakeSignal::Woken TWakeSignal::Poll(int fd, short events, Clock::time_point deadline, short* revents) {
  for (;;) {
    if (StopRequested()) return Woken::Stop;
    pollfd p[2] = {{fd_, POLLIN, 0}, {fd, events, 0}};
    const int r = ::poll(p, 2, PollTimeoutMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Report the descriptor as failed; its owner's next call says why.
      if (revents != nullptr) *revents = POLLERR;
      return Woken::Ready;
    }
    if (r > 0 && p[0].revents != 0) {
      // Reported even when the descriptor is ready too: the caller has to look at its state,
      // and what the descriptor has is still there at the next poll.
      return ConsumeNudge() ? Woken::Nudge : Woken::Stop;
    }
    if (p[1].revents != 0) {
      if (revents != nullptr) *revents = p[1].revents;
      return Woken::Ready;
    }
    if (Clock::now() >= deadline) return Woken::Timeout;
  }
}

}  // namespace calv
