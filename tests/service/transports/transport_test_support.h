#pragma once
// Helpers for link tests: a log sink that keeps the lines, loopback listeners that the tests
// drive as peers, and small socket routines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transports/phy_types.h"

namespace calv::test {

// Collects the lines a transport logs; other threads may wait for a line.
class LogLines {
 public:
  TPhyLogType Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines logged since the last Take().
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(lines_.begin() + static_cast<long>(taken_), lines_.end());
    taken_ = lines_.size();
    return out;
  }
  int Count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  bool WaitFor(const std::string& line, int ms = 30000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
};

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// A listening TCP socket on a loopback address; port 0 takes one from the system.
class Listener {
 public:
  explicit Listener(const std::string& address = "127.0.0.1", int port = 0, int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }

  // One accepted connection within ms, or -1.
  int Accept(int ms = 30000) {
    if (!Readable(fd_, ms)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // A connection waits to be accepted.
  bool HasPending() const { return fd_ >= 0 && Readable(fd_, 0); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener whose queue is full: connects to it are never answered.
struct SilentHost {
  SilentHost() : listener("127.0.0.1", 0, 0) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~SilentHost() { ::close(filler); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  Listener listener;
  int filler = -1;
};

// Receives until n bytes, the end of the stream, or ms without data.
inline std::vector<uint8_t> RecvUpTo(int fd, size_t n, int ms = 30000) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  while (out.size() < n && Listener::Readable(fd, ms)) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// A client connected to a port on the loopback address; -1 when the connect fails.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::vector<uint8_t>& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Closes so that the other side sees a reset, not an orderly end.
inline void CloseWithReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A peer that keeps sending on a socket or a terminal's far end: `chunk` bytes of 55h (which
// start no meter frame), then `pauseMs`, again and again, until the other side is gone, `limit`
// bytes went out, or the object goes. The limit keeps a transport that reads without bound
// from taking the test machine's memory.
class Flooder {
 public:
  explicit Flooder(int fd, size_t chunk = 64 * 1024, int pauseMs = 0, size_t limit = size_t{256} << 20)
      : fd_(fd), chunk_(chunk), pauseMs_(pauseMs), limit_(limit), thread_([this] { Run(); }) {}
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  size_t Sent() const { return sent_.load(); }
  bool Done() const { return done_.load(); }
  // Waits until at least n bytes went out.
  bool WaitSent(size_t n, int ms = 30000) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Sent() < n && !Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Sent() >= n;
  }

 private:
  void Run() {
    const std::vector<uint8_t> bytes(chunk_, 0x55);
    bool isSocket = true;
    while (!stop_ && sent_ < limit_) {
      size_t off = 0;
      while (!stop_ && off < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = isSocket ? ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        if (n < 0 && errno == ENOTSOCK) isSocket = false;
        if (!isSocket) n = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          done_ = true;
          return;
        }
        off += static_cast<size_t>(n);
        sent_ += static_cast<size_t>(n);
      }
      if (pauseMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
    }
    done_ = true;
  }

  const int fd_;
  const size_t chunk_;
  const int pauseMs_;
  const size_t limit_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace calv::test
