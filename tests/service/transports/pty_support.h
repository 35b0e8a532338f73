#pragma once
// Pseudo-terminals standing in for serial ports, and a scripted modem answering AT commands
// and holding calls on the far side of one.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace calv::test {

// The far end (master) of a pseudo-terminal; the transport opens the near end by its path.
class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
    // Holding the near end open keeps the far end usable while the transport closes and
    // reopens its side.
    keeper_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ok_ = keeper_ >= 0;
  }
  ~PtyPair() {
    if (keeper_ >= 0) ::close(keeper_);
    if (master_ >= 0) ::close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // A descriptor of the near end, to read back the line settings the transport applied.
  int near() const { return keeper_; }
  // From now on the far end sees the transport close its port, as a hang-up of the line.
  void ReleaseNearEnd() {
    if (keeper_ >= 0) ::close(keeper_);
    keeper_ = -1;
  }

  void Send(const std::string& text) const {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(master_, text.data() + off, text.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      // Nobody at the near end to take it.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }
  // What the transport sent, up to n bytes or ms without data.
  std::string Receive(size_t n, int ms = 30000) const {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int master_ = -1;
  int keeper_ = -1;
  bool ok_ = false;
  std::string path_;
};

// The next command a modem in command mode takes off what it received: up to and including a
// carriage return, or an escape "+++"; none while no whole command has come.
inline std::optional<std::string> TakeModemCommand(std::string& pending) {
  const size_t cr = pending.find('\r');
  const size_t esc = pending.find("+++");
  size_t length = 0;
  if (esc != std::string::npos && (cr == std::string::npos || esc < cr)) {
    length = esc + 3;
  } else if (cr != std::string::npos) {
    length = cr + 1;
  } else {
    return std::nullopt;
  }
  std::string cmd = pending.substr(0, length);
  pending.erase(0, length);
  return cmd;
}

// A modem on the far end of a pseudo-terminal.
//
// In command mode it splits what arrives into commands (up to and including a carriage
// return, or an escape "+++") and answers from its script; a command without a scripted answer
// gets none, and an answer that holds "CONNECT" puts it in a call. In a call every byte goes
// down the line as data, except an escape: "+++" after at least the guard time of silence and
// followed by as much, which it answers "OK", back in command mode. It notes when the near end
// of the line goes (the port closed while nothing else holds it): as close as a
// pseudo-terminal comes to showing a hang-up or a DTR drop, which ends a call.
class ModemStandIn {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { Command, Data, Escape, HungUp };
  struct Event {
    Kind kind;
    std::string text;
    Clock::time_point at;
  };

  ModemStandIn(const PtyPair& pty, std::map<std::string, std::string> script,
               std::chrono::milliseconds guard = std::chrono::milliseconds(1000), bool inCall = false)
      : pty_(pty), script_(std::move(script)), guard_(guard), inCall_(inCall), thread_([this] { Run(); }) {}
  ~ModemStandIn() {
    stop_ = true;
    thread_.join();
  }
  ModemStandIn(const ModemStandIn&) = delete;
  ModemStandIn& operator=(const ModemStandIn&) = delete;

  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // What the modem took for commands, escapes included, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.kind == Kind::Command || e.kind == Kind::Escape) out.push_back(e.text);
    }
    return out;
  }
  // What went down the line in calls.
  std::string Data() const {
    std::string out;
    for (const auto& e : Events()) {
      if (e.kind == Kind::Data) out += e.text;
    }
    return out;
  }
  int Count(Kind kind) const {
    int n = 0;
    for (const auto& e : Events()) n += e.kind == kind;
    return n;
  }
  // Waits until the modem has noted n events of the kind.
  bool WaitFor(Kind kind, int n = 1, int ms = 30000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      int seen = 0;
      for (const auto& e : events_) seen += e.kind == kind;
      return seen >= n;
    });
  }
  bool InCall() const { return inCall_.load(); }
  // Told of every chunk that goes down the line in a call, on the modem's thread (the far
  // end of the line answering, say).
  void OnData(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(handlerMutex_);
    onData_ = std::move(handler);
  }
  // The remote side sends bytes down the call.
  void SendData(const std::string& bytes) const { pty_.Send(bytes); }
  // The carrier goes: the modem says so and is back in command mode.
  void DropCall() {
    inCall_ = false;
    pty_.Send("\r\nNO CARRIER\r\n");
  }

 private:
  void Note(Kind kind, const std::string& text, Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({kind, text, at});
      cv_.notify_all();
    }
    // Under its own lock, so that a handler taken away is not running any more.
    std::lock_guard lock(handlerMutex_);
    if (kind == Kind::Data && onData_) onData_(text);
  }

  void Run() {
    std::string pending;
    // A "+++" after silence, waiting for silence after it.
    bool escaping = false;
    Clock::time_point escapeAt{};
    Clock::time_point lastByte = Clock::now();
    bool hungUp = false;
    char buf[256];
    while (!stop_) {
      int waitMs = 20;
      if (escaping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(escapeAt + guard_ - Clock::now());
        waitMs = static_cast<int>(std::max<long long>(0, left.count()) + 1);
      }
      pollfd p{pty_.master(), POLLIN, 0};
      const int ready = ::poll(&p, 1, waitMs);
      if (ready == 0) {
        if (escaping && Clock::now() - escapeAt >= guard_) {
          Note(Kind::Escape, "+++", escapeAt);
          escaping = false;
          inCall_ = false;
          pty_.Send("\r\nOK\r\n");
        }
        continue;
      }
      const ssize_t n = (p.revents & POLLIN) ? ::read(pty_.master(), buf, sizeof buf) : -1;
      if (n <= 0) {
        // Nobody holds the near end any more. It stays so until it is opened again.
        if (!hungUp && (p.revents & (POLLHUP | POLLERR))) {
          hungUp = true;
          inCall_ = false;
          // A "+++" that the line's end cut short was no escape.
          if (escaping) Note(Kind::Data, "+++", escapeAt);
          escaping = false;
          Note(Kind::HungUp, "", Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      hungUp = false;
      const auto now = Clock::now();
      const std::string chunk(buf, static_cast<size_t>(n));
      if (inCall_) {
        // Bytes too soon after "+++" make it data.
        if (escaping) Note(Kind::Data, "+++", escapeAt);
        escaping = false;
        if (chunk == "+++" && now - lastByte >= guard_) {
          escaping = true;
          escapeAt = now;
        } else {
          Note(Kind::Data, chunk, now);
        }
        lastByte = now;
        continue;
      }
      pending += chunk;
      while (const std::optional<std::string> taken = TakeModemCommand(pending)) {
        const std::string& cmd = *taken;
        Note(Kind::Command, cmd, now);
        const auto it = script_.find(cmd);
        if (it == script_.end() || it->second.empty()) continue;
        pty_.Send(it->second);
        if (it->second.find("CONNECT") != std::string::npos) {
          inCall_ = true;
          lastByte = Clock::now();
          pending.clear();
          break;
        }
      }
    }
  }

  const PtyPair& pty_;
  const std::map<std::string, std::string> script_;
  const std::chrono::milliseconds guard_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::mutex handlerMutex_;
  std::function<void(const std::string&)> onData_;
  std::atomic<bool> inCall_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace calv::test
