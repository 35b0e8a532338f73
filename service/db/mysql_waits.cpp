#include "db/mysql_waits.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/db.h"

namespace calv::db::detail {

namespace {

using Clock = MySqlWaits::Clock;

// The connection whose call runs on this thread; none outside a connection's call.
thread_local const MySqlWaits* t_waits = nullptr;

// Milliseconds for poll() until `until`, rounded up so a wait never ends early; -1 for no end.
int PollMs(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 24 * 3600 * 1000));
}

// The connector's wait: >0 when the socket is ready, 0 at its time-out, -1 on failure. The
// connection's deadline is a failure, so the connector ends the call as a lost link.
int WaitHook(my_socket socket, my_bool isRead, int timeoutMs) {
  const MySqlWaits* waits = t_waits;
  const Clock::time_point timeout =
      timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (waits != nullptr && waits->Ended()) {
      errno = ECANCELED;
      return -1;
    }
    pollfd fds[2] = {{socket, static_cast<short>(isRead ? POLLIN : POLLOUT), 0},
                     {waits != nullptr ? waits->Event() : -1, POLLIN, 0}};
    const Clock::time_point deadline = waits != nullptr ? waits->Deadline() : Clock::time_point::max();
    const int rc = ::poll(fds, waits != nullptr ? 2 : 1, PollMs(std::min(timeout, deadline)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (waits != nullptr && (fds[1].revents & POLLIN) != 0) {
      waits->TakeEvent();  // the deadline moved: look at it again
      continue;
    }
    if (rc > 0) return rc;
    if (Clock::now() >= timeout) {
      errno = ETIMEDOUT;
      return 0;
    }
  }
}

}  // namespace

MySqlWaits::MySqlWaits() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_ < 0) throw DbError(std::string("MySQL: no event for the connection's waits: ") + std::strerror(errno));
}

MySqlWaits::~MySqlWaits() { ::close(event_); }

void MySqlWaits::Attach(MYSQL* handle) {
  mysql_optionsv(handle, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&WaitHook));
}

void MySqlWaits::EndBy(Clock::time_point deadline) noexcept {
  deadline_.EndBy(deadline);
  const uint64_t one = 1;
  // The event counts up; a full counter is still raised.
  [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
}

void MySqlWaits::TakeEvent() const {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_, &count, sizeof count);
}

MySqlWaits::Scope::Scope(const MySqlWaits& waits) : previous_(t_waits) { t_waits = &waits; }

MySqlWaits::Scope::~Scope() { t_waits = previous_; }

}  // namespace calv::db::detail
