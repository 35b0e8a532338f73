#pragma once
// A TCP relay on the loopback between a client and a server, which a test can freeze like a
// server that has gone away without closing its connections. Without a server to relay to it
// takes connections and never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace calv::storagetest {

class TcpRelay {
 public:
  explicit TcpRelay(int upstreamPort = 0) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("relay: no listening socket");
    }
    port_ = ntohs(a.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpRelay() {
    stop_.store(true);
    Wake();
    thread_.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listen_);
    ::close(wake_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  void Freeze() {
    frozen_.store(true);
    Wake();
  }
  void Thaw() {
    frozen_.store(false);
    Wake();
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  void Accept() {
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ++accepted_;
    fds_.push_back(client);
    if (upstream_ == 0) {
      fds_.push_back(-1);  // held, never answered
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(upstream_);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::close(server);
    fds_.push_back(server);
  }
  // Passes what one side sent to the other; false when a side is gone.
  static bool Pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    return n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }
  void Loop() {
    while (!stop_.load()) {
      std::vector<pollfd> p = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (!frozen_.load()) {
        for (const int fd : fds_) p.push_back({fd, POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), -1) <= 0) continue;
      if (p[1].revents != 0) {
        uint64_t v = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
        continue;  // the freeze may have changed
      }
      if (p[0].revents != 0) Accept();
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        const std::size_t k = i - 2;
        const std::size_t other = k % 2 == 0 ? k + 1 : k - 1;
        if (!Pass(fds_[k], fds_[other])) {
          ::close(fds_[k]);
          ::close(fds_[other]);
          fds_[k] = fds_[other] = -1;
        }
      }
    }
  }

  int upstream_;
  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::vector<int> fds_;  // client and server of each connection, in pairs
  std::atomic<int> accepted_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace calv::storagetest
