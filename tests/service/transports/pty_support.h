#pragma once
// Pseudo-terminals standing in for serial ports, and a scripted modem answering AT commands
// on the far side of one.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
  }
  ~PtyPair() {
    if (keeper_ >= 0) ::close(keeper_);
    if (master_ >= 0) ::close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && keeper_ >= 0; }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // A descriptor of the near end, to read back the line settings the transport applied.
  int near() const { return keeper_; }

  void Send(const std::string& text) const {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(master_, text.data() + off, text.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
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
  std::string path_;
};

// A modem on the far end of a pseudo-terminal. It splits what arrives into commands (up to
// and including a carriage return, or an escape "+++"), notes when each came, and answers
// from its script; a command without a scripted answer gets none.
class AtResponder {
 public:
  using Clock = std::chrono::steady_clock;
  struct Command {
    std::string text;
    Clock::time_point at;
  };

  explicit AtResponder(const PtyPair& pty, std::map<std::string, std::string> script)
      : pty_(pty), script_(std::move(script)), thread_([this] { Run(); }) {}
  ~AtResponder() {
    stop_ = true;
    thread_.join();
  }

  std::vector<Command> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& c : Commands()) out.push_back(c.text);
    return out;
  }

 private:
  void Run() {
    std::string pending;
    char buf[256];
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (;;) {
        std::string cmd;
        const size_t cr = pending.find('\r');
        const size_t esc = pending.find("+++");
        if (esc != std::string::npos && (cr == std::string::npos || esc < cr)) {
          cmd = pending.substr(0, esc + 3);
        } else if (cr != std::string::npos) {
          cmd = pending.substr(0, cr + 1);
        } else {
          break;
        }
        pending.erase(0, cmd.size());
        {
          std::lock_guard lock(mutex_);
          commands_.push_back({cmd, Clock::now()});
        }
        const auto it = script_.find(cmd);
        if (it != script_.end() && !it->second.empty()) pty_.Send(it->second);
      }
    }
  }

  const PtyPair& pty_;
  const std::map<std::string, std::string> script_;
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace calv::test
