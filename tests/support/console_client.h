#pragma once
// A raw console-port client for tests: byte-exact lines, replies read as sent, time-outs on
// every wait so a broken server fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/date_time.h"
#include "support/free_port.h"
#include "unlock/unlock_code.h"

namespace calv::test {


class ConsoleClient {
 public:
  ConsoleClient() = default;
  ~ConsoleClient() { Close(); }
  ConsoleClient(const ConsoleClient&) = delete;
  ConsoleClient& operator=(const ConsoleClient&) = delete;

  bool Connect(int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, so that the window the server sees is small from the start.
    if (receive_buffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }
  // Connects and reads the greeting; the challenge is what stands between "<" and ">".
  std::string ConnectAndGreet(int port, int timeoutMs = 5000) {
    if (!Connect(port)) return "";
    greeting_ = ReadLine(timeoutMs);
    const size_t lt = greeting_.find('<');
    const size_t gt = greeting_.find('>');
    challenge_ = lt != std::string::npos && gt != std::string::npos && gt > lt ? greeting_.substr(lt + 1, gt - lt - 1) : "";
    return greeting_;
  }
  const std::string& challenge() const { return challenge_; }

  // Takes over a socket the caller connected.
  void Adopt(int fd) {
    Close();
    fd_ = fd;
  }
  // The receive buffer of the connections made from here on (0: the system's own, which
  // grows); a small one makes a client that does not read fill the server's socket soon.
  void SetReceiveBuffer(int bytes) { receive_buffer_ = bytes; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  bool SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendLine(const std::string& line) { return SendRaw(line + "\r\n"); }

  // One line with its CR LF; empty on end of stream or time-out.
  std::string ReadLine(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      if (!Fill(deadline)) return "";
    }
  }

  // A whole reply as sent: continuation lines ("CCC-"), and for a 100 reply the listing up
  // to its "." line.
  std::string ReadReply(int timeoutMs = 5000) {
    std::string reply;
    for (;;) {
      const std::string line = ReadLine(timeoutMs);
      if (line.empty()) return reply;
      reply += line;
      if (line.size() > 3 && line[3] == '-') continue;
      if (line.compare(0, 3, "100") == 0) {
        for (;;) {
          const std::string more = ReadLine(timeoutMs);
          reply += more;
          if (more.empty() || more == ".\r\n") return reply;
        }
      }
      return reply;
    }
  }

  std::string Command(const std::string& line, int timeoutMs = 5000) {
    if (!SendLine(line)) return "";
    return ReadReply(timeoutMs);
  }

  // Whether something from the server waits to be read, without waiting for it.
  bool HasInput() {
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
  }

  // Everything the server sends until it closes the connection; `closed` tells whether it did
  // within the time.
  std::string ReadUntilClosed(int timeoutMs, bool& closed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fill(deadline)) {
    }
    closed = eof_;
    return std::exchange(buffer_, std::string());
  }

  // Whether the server closes the connection (end of stream) within the time.
  bool ClosedByServer(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Fill(deadline)) return eof_;
      buffer_.clear();
    }
    return false;
  }

  // Unlocks with the code of the current minute; when the minute turns during the exchange
  // the code may be stale, so it gets one more try.
  std::string Unlock(int timeoutMs = 5000) {
    std::string reply;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int64_t minute = UnlockMinuteCount(Now());
      reply = Command("unlock " + ComputeUnlockCode(challenge_, minute), timeoutMs);
      if (reply == "200 OK\r\n" || UnlockMinuteCount(Now()) == minute) break;
    }
    return reply;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    eof_ = false;
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int receive_buffer_ = 0;
  std::string buffer_;
  std::string greeting_;
  std::string challenge_;
  bool eof_ = false;
};

}  // namespace calv::test
