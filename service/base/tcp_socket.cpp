/*
 * Wraps the POSIX socket calls that the servers share. BindTcp and Listen prepare a listening
 * socket. The two accept forms wait for a connection, either with a plain poll timeout or beside a
 * thread's TWakeSignal. SendAll and ReceiveBounded move the bytes. Every descriptor created here
 * carries close-on-exec. ReceiveBounded alternates draining reads with TWakeSignal::Poll waits,
 * and ends on the caller's completion test, the capacity, the deadline or quiet gap, a hang-up, a
 * failure or a stop.
 */
#include "base/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace calv::net {

std::string ErrnoText(int err) { return std::system_category().message(err); }

int BindTcp(const std::string& address, int port) {
  // Bad ports are refused before any descriptor exists, so they leak nothing.
  if (port < 1 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for well-formed dotted IPv4 text, so both 0 and -1 are refused here.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("Invalid local address " + address);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("Could not create socket - " + ErrnoText(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close(), which may overwrite it, so the message gives bind's own
    // reason.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("Could not bind socket on " + address + ":" + std::to_string(port) + " - " +
                             ErrnoText(err));
  }
  return fd;
}

void SetKeepAlive(int fd, int seconds) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void Listen(int fd) {
  if (::listen(fd, SOMAXCONN) != 0) throw std::runtime_error("Could not listen - " + ErrnoText(errno));
}

namespace {
int AcceptReady(int listenFd, std::string& peerIp) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // accept4 sets close-on-exec in the same call as the accept.
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  peerIp = ip;
  return fd;
}
}  // namespace

int AcceptPolled(int listenFd, int pollMs, std::string& peerIp) {
  pollfd p{listenFd, POLLIN, 0};
  // A timeout (0) and a poll failure (-1) both report that no connection came.
  if (::poll(&p, 1, pollMs) <= 0) return -1;
  return AcceptReady(listenFd, peerIp);
}

int AcceptWoken(int listenFd, TWakeSignal& wake, std::string& peerIp) {
  short revents = 0;
  // With the largest deadline, only a stop, a nudge or the listening socket ends the wait;
  // anything but Ready gives -1.
  if (wake.Poll(listenFd, POLLIN, TWakeSignal::Clock::time_point::max(), &revents) != TWakeSignal::Woken::Ready) {
    return -1;
  }
  // Ready without POLLIN comes from POLLERR or POLLHUP, including the POLLERR that Poll sets when
  // poll() itself fails.
  if ((revents & POLLIN) == 0) {
    // A listening socket in error: do not spin on it.
    wake.WaitFor(std::chrono::milliseconds(100));
    return -1;
  }
  return AcceptReady(listenFd, peerIp);
}

bool SendAll(int fd, const void* data, size_t size, int pollMs) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A bounded
  // wait also makes each send non-blocking, so it cannot stall beyond the poll.
  const int flags = MSG_NOSIGNAL | (pollMs >= 0 ? MSG_DONTWAIT : 0);
  size_t sent = 0;
  while (sent < size) {
    if (pollMs >= 0) {
      pollfd p{fd, POLLOUT, 0};
      // A timed-out or failed poll ends the write, and some bytes may already have been sent.
      if (::poll(&p, 1, pollMs) <= 0) return false;
    }
    const ssize_t n = ::send(fd, bytes + sent, size - sent, flags);
    if (n < 0) {
      // With pollMs >= 0 the retry goes back through poll, so EAGAIN does not spin.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // Partial sends advance the offset. For example, 3000 of 10000 bytes sent leaves 7000 for the
    // next pass.
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// A socket is read without waiting whatever its own mode; a terminal is opened non-blocking.
// A terminal's read of nothing is 0, which on a socket is the end of the stream.
ssize_t ReadSome(int fd, uint8_t* buf, size_t size, bool& isSocket) {
  // The caller's flag starts true. The first ENOTSOCK switches it to read() for the rest of that
  // receive.
  if (isSocket) {
    const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n >= 0 || errno != ENOTSOCK) return n;
    isSocket = false;
  }
  return ::read(fd, buf, size);
}

}  // namespace

// Each outer pass drains what is waiting, then checks capacity and deadline, then waits on the
// descriptor and the wake signal together.
RxEnd ReceiveBounded(int fd, TWakeSignal& wake, const RxRequest& request, std::vector<uint8_t>& out, int* error) {
  using Clock = RxRequest::Clock;
  out.clear();
  bool isSocket = true;
  bool any = false;
  short revents = 0;
  Clock::time_point lastBytes{};
  uint8_t buf[8192];
  for (;;) {
    // Take what is waiting, never more than the buffer holds.
    while (out.size() < request.capacity) {
      // For example, capacity 10000 with 9000 bytes held allows at most 1000 bytes per read,
      // though buf holds 8192.
      const size_t room = std::min(sizeof buf, request.capacity - out.size());
      const ssize_t n = ReadSome(fd, buf, room, isSocket);
      if (n > 0) {
        any = true;
        lastBytes = Clock::now();
        out.insert(out.end(), buf, buf + n);
        // complete sees only this chunk, not all of out, so a caller that needs the whole frame
        // keeps its own state across calls.
        if (request.complete && request.complete(std::span<const uint8_t>(buf, static_cast<size_t>(n)))) {
          return RxEnd::Complete;
        }
        // What is waiting is taken whatever the deadline (the capacity bounds it); a stop is not.
        if (wake.StopRequested()) return RxEnd::Stop;
        continue;
      }
      if (n == 0) {
        // On a terminal, 0 means closed only when the last poll reported a hang-up or error.
        // Otherwise nothing is waiting, and the loop polls.
        if (isSocket || (revents & (POLLHUP | POLLERR)) != 0) return RxEnd::Closed;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (error != nullptr) *error = errno;
      return RxEnd::Failed;
    }
    // Full is checked before the deadline, so a buffer filled late still reports Full.
    if (out.size() >= request.capacity) return RxEnd::Full;
    const auto now = Clock::now();
    // This is reached only after draining, so bytes already waiting are taken before a passed
    // deadline ends the receive.
    if (now >= request.deadline) return RxEnd::Deadline;
    Clock::time_point until = request.deadline;
    // The wait ends at the earliest of these. For example, a deadline in 5 s, a 200 ms gap and
    // bytes 50 ms ago give about 150 ms; any of these timeouts reports Deadline.
    if (!any && request.firstBy) until = std::min(until, *request.firstBy);
    if (any && request.gap) until = std::min(until, lastBytes + *request.gap);
    // The reset keeps an earlier pass's POLLHUP from making a later empty terminal read look
    // closed.
    revents = 0;
    switch (wake.Poll(fd, POLLIN, until, &revents)) {
      case TWakeSignal::Woken::Ready: break;
      case TWakeSignal::Woken::Timeout: return RxEnd::Deadline;
      case TWakeSignal::Woken::Stop: return RxEnd::Stop;
      case TWakeSignal::Woken::Nudge:
        // Without wanted, or when it returns true, the nudge just resumes draining.
        if (request.wanted && !request.wanted()) return RxEnd::Stop;
        break;
    }
  }
}

}  // namespace calv::net
