#pragma once
// Loopback ports for tests.
//
// BoundPort binds a port the system chose and keeps it, so no other process can take it:
// in-process servers are handed the socket itself. FreeLoopbackPort only probes a port and
// releases it, for a separate program that must bind the port itself; callers retry
// elsewhere when another process took it in between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace calv::test {

class BoundPort {
 public:
  BoundPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~BoundPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

  int port() const { return port_; }
  // Hands the bound socket over; the taker closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline int FreeLoopbackPort() {
  BoundPort probe;
  return probe.port();
}

}  // namespace calv::test
