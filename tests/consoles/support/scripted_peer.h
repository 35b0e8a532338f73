#pragma once
// A one-connection TCP peer on a loopback port chosen by the system, playing a script: for
// the client's reactions to replies the real service never gives (short challenges, replies
// in pieces, silence).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/free_port.h"

namespace calv::test {

// A challenge of the length the service sends.
inline const std::string kChallenge = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

class ScriptedPeer {
 public:
  ScriptedPeer() {
    BoundPort bound;
    port_ = bound.port();
    listen_fd_ = bound.Release();
    if (listen_fd_ >= 0) ::listen(listen_fd_, 4);
  }
  ~ScriptedPeer() {
    Join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  // Waits until the script has run to its end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Accepts one connection and runs the script on it; the connection is closed afterwards.
  void Serve(std::function<void(ScriptedPeer&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return;
      fd_ = ::accept(listen_fd_, nullptr, nullptr);
      if (fd_ < 0) return;
      script(*this);
      ::close(fd_);
      fd_ = -1;
    });
  }

  void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Greets with kChallenge, gives 10:00 as the service's time and takes whatever unlock code
  // comes; false when the client said something else.
  bool GreetAndUnlock() {
    Send("200 Hi <" + kChallenge + ">\r\n");
    if (ReadLine() != "rdaptime") return false;
    Send("200 10:00\r\n");
    if (ReadLine().rfind("unlock ", 0) != 0) return false;
    Send("200 OK\r\n");
    return true;
  }
  static void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // One line the client sent, without its CR LF; empty on end of stream or after 60 s.
  std::string ReadLine() {
    for (;;) {
      const auto lf = buffer_.find("\r\n");
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 2);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits until the client closes its end (or 60 s pass).
  void WaitForClose() {
    char buf[256];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::thread thread_;
};

}  // namespace calv::test
