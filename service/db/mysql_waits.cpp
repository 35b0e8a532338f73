#include "db/mysql_waits.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/db.h"

namespace calv::db::detail {

namespace {

// The event the hook watches on this thread; -1 outside a connection's call.
thread_local int t_event = -1;

// The connector's wait: >0 when the socket is ready, 0 at the time-out, -1 on failure. An
// interrupt is a failure, so the connector ends the call as a lost link.
int WaitHook(my_socket socket, my_bool isRead, int timeoutMs) {
  pollfd fds[2] = {{socket, static_cast<short>(isRead ? POLLIN : POLLOUT), 0}, {t_event, POLLIN, 0}};
  const nfds_t count = t_event >= 0 ? 2 : 1;
  int rc = 0;
  do {
    rc = ::poll(fds, count, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) {
    errno = ECANCELED;
    return -1;
  }
  if (rc == 0) errno = ETIMEDOUT;
  return rc;
}

}  // namespace

MySqlWaits::MySqlWaits() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_ < 0) throw DbError(std::string("MySQL: no event for the connection's waits: ") + std::strerror(errno));
}

MySqlWaits::~MySqlWaits() { ::close(event_); }

void MySqlWaits::Attach(MYSQL* handle) {
  mysql_optionsv(handle, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&WaitHook));
}

void MySqlWaits::Interrupt() noexcept {
  interrupted_.store(true);
  const uint64_t one = 1;
  // The event counts up; a full counter is still raised.
  [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
}

MySqlWaits::Scope::Scope(const MySqlWaits& waits) : previous_(t_event) { t_event = waits.event_; }

MySqlWaits::Scope::~Scope() { t_event = previous_; }

}  // namespace calv::db::detail
