/*
 * Serves the simulated station over a TCP listener, a pseudo-terminal or both, from one background
 * thread that Start launches and Stop ends. The thread polls a wake pipe, the listener and every
 * connection; bytes read go into the connection's frame reassembler, each complete frame is
 * answered by the station under stationMutex_, and the reply is written at once or queued with a
 * due time when a line or reply delay is set. FlushDue releases queued requests and replies, and
 * its result is the poll timeout. Every exchange goes into a bounded log that other threads read
 * or wait on through logMutex_ and logCv_.
 */
#include "metersim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace calv::metersim {

namespace {

// Only the newest 1000 exchanges stay in log_, while exchangeCount_ keeps counting, so waits for
// counts beyond 1000 still work.
constexpr size_t kKeptExchanges = 1000;

// Leaves the descriptor at -1, so repeated calls are harmless and Loop can drop closed connections
// by fd < 0.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Formats errno, so it must run before anything else can change errno.
bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

TMeterSimServer::TMeterSimServer(TSimConfig config, TSimServerOptions options)
    : options_(std::move(options)), station_(std::move(config)) {}

TMeterSimServer::~TMeterSimServer() { Stop(); }

bool TMeterSimServer::Start(std::string* error) {
  // A second Start while the thread runs does nothing; after a failure part way, descriptors
  // already opened stay in their members until Stop or the destructor closes them.
  if (thread_.joinable()) return true;
  int wake[2];
  // The pipe lets Stop interrupt a poll that has no timeout; it is non-blocking so Stop's one-byte
  // write never waits.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(error, "pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];

  if (options_.tcp) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return Fail(error, "socket");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.bindAddress.c_str(), &addr.sin_addr) != 1) {
      // inet_pton does not set errno for a malformed address, so EINVAL is set for Fail to report.
      errno = EINVAL;
      return Fail(error, "bind address " + options_.bindAddress);
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail(error, "bind port " + std::to_string(options_.port));
    }
    if (::listen(listenFd_, 8) != 0) return Fail(error, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the kernel picks the port; getsockname reads back the one actually bound.
    port_ = ntohs(addr.sin_port);
  }

  if (options_.pty) {
    ptyMaster_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptyMaster_ < 0 || ::grantpt(ptyMaster_) != 0 || ::unlockpt(ptyMaster_) != 0) return Fail(error, "pty");
    char name[128];
    if (::ptsname_r(ptyMaster_, name, sizeof name) != 0) return Fail(error, "ptsname");
    ptyPath_ = name;
    ptySlave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptySlave_ < 0) return Fail(error, "open " + ptyPath_);
    // A meter's line carries bytes, not text: no echo, no line editing, no translation.
    termios tio{};
    ::tcgetattr(ptySlave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(ptySlave_, TCSANOW, &tio);
    ::fcntl(ptyMaster_, F_SETFL, ::fcntl(ptyMaster_, F_GETFL) | O_NONBLOCK);
    // The master side is served like a connection but marked isPty, so Loop never closes it and
    // Stop closes it only once, through ptyMaster_.
    TConn c;
    c.fd = ptyMaster_;
    c.isPty = true;
    conns_.push_back(std::move(c));
  }

  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void TMeterSimServer::Stop() {
  if (thread_.joinable()) {
    // stop_ is set before the wake byte, so once poll returns the loop, PauseFor and WriteAll all
    // see it and the join does not wait out a long pause.
    stop_ = true;
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(wakeWrite_, &b, 1);
    thread_.join();
  }
  for (TConn& c : conns_) {
    if (!c.isPty) CloseFd(c.fd);
  }
  conns_.clear();
  CloseFd(listenFd_);
  CloseFd(ptyMaster_);
  CloseFd(ptySlave_);
  CloseFd(wakeRead_);
  CloseFd(wakeWrite_);
}

void TMeterSimServer::Loop() {
  while (!stop_) {
    // The poll set is rebuilt every pass because connections come and go; first is the index of
    // the first connection entry, 1 or 2 depending on the listener.
    std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}};
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const size_t first = fds.size();
    for (const TConn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    // FlushDue returns -1 when nothing is queued, so poll then blocks until input or a wake byte
    // arrives.
    if (::poll(fds.data(), fds.size(), FlushDue()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 || stop_) break;
    const size_t served = conns_.size();
    for (size_t i = 0; i < served; ++i) {
      if ((fds[first + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      TConn& c = conns_[i];
      uint8_t buf[4096];
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        // With a line delay the chunk waits in the inbox until now + lineDelay, and FlushDue feeds
        // it to the reassembler then.
        if (options_.lineDelay.count() > 0) {
          c.inbox.emplace_back(std::chrono::steady_clock::now() + options_.lineDelay,
                               Bytes(buf, buf + static_cast<size_t>(n)));
        } else {
          c.rx.Feed(std::span(buf, static_cast<size_t>(n)));
          Serve(c);
        }
      } else if (!c.isPty && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
        CloseFd(c.fd);
      }
    }
    // Closed connections are removed together with any requests or replies still queued for them.
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const TConn& c) { return c.fd < 0; }),
                 conns_.end());
    // Delivers whatever came due during this pass; the timeout is worked out again before the next
    // poll.
    FlushDue();
    if (listenFd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      // One connection is accepted per pass; TCP_NODELAY sends short replies without waiting to
      // join them with later bytes.
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        TConn c;
        c.fd = fd;
        conns_.push_back(std::move(c));
      }
    }
  }
}

// Handles every complete frame the reassembler holds; each is logged, with an empty reply when the
// station stays silent.
void TMeterSimServer::Serve(TConn& conn) {
  while (auto frame = conn.rx.Take()) {
    if (stop_) return;
    if (options_.byteTime.count() > 0) {
      // The request's own time on the line before the meter has all of it.
      PauseFor(std::chrono::steady_clock::now() + options_.byteTime * static_cast<int64_t>(frame->size()));
    }
    Bytes reply;
    {
      // The station is only used while stationMutex_ is held.
      std::lock_guard lock(stationMutex_);
      reply = station_.OnFrame(*frame);
    }
    if (!reply.empty()) {
      if (options_.replyDelay.count() > 0 || options_.lineDelay.count() > 0) {
        conn.outbox.emplace_back(std::chrono::steady_clock::now() + options_.replyDelay + options_.lineDelay, reply);
      } else {
        WriteReply(conn, reply);
      }
    }
    // onExchange runs on the server thread, before the exchange is logged.
    if (options_.onExchange) options_.onExchange(*frame, reply);
    {
      std::lock_guard lock(logMutex_);
      log_.push_back({*frame, reply});
      if (log_.size() > kKeptExchanges) log_.pop_front();
      ++exchangeCount_;
    }
    // Waiters are notified after logMutex_ is released.
    logCv_.notify_all();
  }
}

// Delivers due requests and replies in order per connection and returns the milliseconds until the
// earliest remaining one, rounded up so poll does not wake just before it: 2.3 ms left gives 3.
// Serving a due request can queue a reply, which the outbox loop just after sees at once.
int TMeterSimServer::FlushDue() {
  int wait = -1;
  const auto now = std::chrono::steady_clock::now();
  const auto until = [&](std::chrono::steady_clock::time_point due) {
    const auto left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    wait = wait < 0 ? left : std::min(wait, left);
  };
  for (TConn& c : conns_) {
    while (!c.inbox.empty() && c.inbox.front().first <= now) {
      c.rx.Feed(c.inbox.front().second);
      c.inbox.pop_front();
      Serve(c);
    }
    while (!c.outbox.empty() && c.outbox.front().first <= now) {
      // A reply that comes due after its connection was closed is dropped.
      if (c.fd >= 0) WriteReply(c, c.outbox.front().second);
      c.outbox.pop_front();
    }
    if (!c.inbox.empty()) until(c.inbox.front().first);
    if (!c.outbox.empty()) until(c.outbox.front().first);
  }
  return wait;
}

void TMeterSimServer::PauseFor(std::chrono::steady_clock::time_point until) const {
  // In short steps, so a stop is not held up by a long pause.
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_until(std::min(until, now + std::chrono::milliseconds(50)));
  }
}

bool TMeterSimServer::WriteReply(const TConn& conn, const Bytes& reply) {
  // Per-byte pacing wins over splitting: byte i goes out at start + (i + 1) * byteTime, counted
  // from a fixed start so sleep overshoot does not add up; a 10-byte reply at 1 ms per byte ends
  // 10 ms after start.
  if (options_.byteTime.count() > 0) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reply.size(); ++i) {
      PauseFor(start + options_.byteTime * static_cast<int64_t>(i + 1));
      if (!WriteAll(conn, &reply[i], 1)) return false;
    }
    return true;
  }
  if (options_.splitBytes > 0) {
    const auto piece = static_cast<size_t>(options_.splitBytes);
    // splitGap comes before every piece but the first: 23 bytes in pieces of 5 go out as 5, 5, 5,
    // 5 and 3.
    for (size_t at = 0; at < reply.size(); at += piece) {
      if (at > 0) PauseFor(std::chrono::steady_clock::now() + options_.splitGap);
      if (!WriteAll(conn, reply.data() + at, std::min(piece, reply.size() - at))) return false;
    }
    return true;
  }
  return WriteAll(conn, reply.data(), reply.size());
}

bool TMeterSimServer::WriteAll(const TConn& conn, const uint8_t* data, size_t len) {
  while (len > 0 && !stop_) {
    // MSG_NOSIGNAL turns a vanished TCP peer into an error return rather than a SIGPIPE; the pty
    // uses plain write.
    const ssize_t n = conn.isPty ? ::write(conn.fd, data, len) : ::send(conn.fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // A full buffer waits up to 50 ms for room, then the write is tried again; a stop ends the
      // loop early and the result is false.
      pollfd p{conn.fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      return false;
    }
  }
  return len == 0;
}

// Counts every exchange served, not just those kept in log_.
size_t TMeterSimServer::ExchangeCount() const {
  std::lock_guard lock(logMutex_);
  return exchangeCount_;
}

std::vector<TSimExchange> TMeterSimServer::Exchanges() const {
  std::lock_guard lock(logMutex_);
  return {log_.begin(), log_.end()};
}

// True once the total count reaches n, false if the timeout passes first; an n at or below the
// current count returns true at once.
bool TMeterSimServer::WaitForExchanges(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(logMutex_);
  return logCv_.wait_for(lock, timeout, [&] { return exchangeCount_ >= n; });
}

}  // namespace calv::metersim
