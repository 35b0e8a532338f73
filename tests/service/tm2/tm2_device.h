#pragma once
// A TM2 device for tests: connects to the server, sends its IMEI, reads the challenge and
// answers it. Every read is non-blocking, so the test's thread (the main thread) keeps
// serving the server's hand-offs while it waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/worker_lines.h"
#include "tm2/tm2_login.h"

namespace calv::test {

// The answer a device gives: each challenge byte as two key characters (low nibble, then high
// nibble, the key rotating right after each), every key character followed by a filler
// character from the alphabet that is not in the key.
inline std::string EncodeTM2Answer(const std::string& challenge, const std::string& filler = "0") {
  std::string key = kTM2AnswerKey;
  auto rotate = [&key] { std::rotate(key.rbegin(), key.rbegin() + 1, key.rend()); };
  std::string out;
  size_t f = 0;
  for (unsigned char c : challenge) {
    out += key[c & 0x0F];
    out += filler[f++ % filler.size()];
    rotate();
    out += key[c >> 4];
    out += filler[f++ % filler.size()];
    rotate();
  }
  return out;
}

class TM2Device {
 public:
  explicit TM2Device(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~TM2Device() { Close(); }
  TM2Device(const TM2Device&) = delete;
  TM2Device& operator=(const TM2Device&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Takes what has arrived without waiting; notes an end of the stream.
  const std::string& Poll() {
    char buf[4096];
    while (fd_ >= 0 && !closed_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  bool Closed() {
    Poll();
    return closed_;
  }
  std::string Take() {
    Poll();
    std::string out;
    out.swap(got_);
    return out;
  }
  // Serves the main thread until the challenge has come in.
  std::string WaitChallenge() {
    WorkerLines::ServeUntil([&] { return Poll().size() >= kTM2ChallengeChars || closed_; });
    return Take();
  }
  // The whole login; true when the challenge arrived and was answered.
  bool LogIn(const std::string& imei) {
    if (!Send(imei)) return false;
    const std::string challenge = WaitChallenge();
    if (challenge.size() != kTM2ChallengeChars) return false;
    return Send(EncodeTM2Answer(challenge));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

}  // namespace calv::test
