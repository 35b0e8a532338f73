/*
 * Implements the client side of the command port. TCancel can end the sleeps, condition waits and
 * socket polls of one request, and TCmdConnection drives a non-blocking IPv4 socket through
 * connect, greeting, unlock and one-line commands. Each socket wait here polls the connection and
 * the TCancel's eventfd together, so a Cancel from another thread ends the wait with
 * TRequestCancelled, which the std::exception handlers here let pass. Link failures are thrown as
 * TLinkError inside the connection and become answer or result texts in GetCmd, Unlock and
 * RunUnlocked. RunUnlocked, GetVersionAndClients and PollBufferlog send their commands only on a
 * connection that Unlock has opened and unlocked.
 */
#include "cmd_connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/tcp_socket.h"
#include "identity.h"
#include "unlock/unlock_code.h"

namespace calv::console {

const TUnlockTexts kManagementUnlockTexts{"Cant connect to master RDAP", "Bad master RDAP answer... please retry",
                                          "Bad master RDAP unlock password... please retry"};
const TUnlockTexts kLocalUnlockTexts{"Cant connect to master ", "Bad master  answer... please retry",
                                     "Bad master  unlock password... please retry"};

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the link; its message becomes the request's error text.
struct TLinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unlock sleeps this long after connecting, before it reads the greeting.
constexpr int kPauseAfterConnectMs = 100;
constexpr int kPauseBeforeCodeMs = 100;
// How long GetCmd listens for leftover bytes before it sends a command.
constexpr int kPendingDataMs = 10;

// Yields one piece more than there are separators, so an empty piece stands for a leading or
// trailing separator; for example Split("a<b>", "<") gives {"a", "b>"}.
std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
}

// Clamped at 0 because a negative poll timeout would block with no limit; 0 makes poll return at
// once.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

using calv::net::ErrnoText;

}  // namespace

TLocalTime SystemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// ---------------------------------------------------------------------------------------

TCancel::TCancel() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The eventfd call in the constructor may have failed and left -1; Cancel and the polls skip or
// ignore that descriptor.
TCancel::~TCancel() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The flag is set under the mutex so that a waiter between its predicate check and its wait cannot
// miss the change. exchange makes only the first caller write the eventfd. Nothing reads the
// counter back, so the fd stays readable for every later poll.
void TCancel::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.exchange(true)) return;
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  cv_.notify_all();
}

void TCancel::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's value: true means cancelled, false means the full time
  // passed.
  if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_.load(); })) {
    throw TRequestCancelled{};
  }
}

void TCancel::WaitUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return cancelled_.load() || done(); });
  // When done() already holds, the wait returns normally even if the request was cancelled
  // meanwhile.
  if (!done()) throw TRequestCancelled{};
}

void TCancel::Notify() { cv_.notify_all(); }

// ---------------------------------------------------------------------------------------

std::string ChallengeOfGreeting(const std::string& greeting) {
  // The challenge is cut from the piece between the first and second "<". "200 hi <abc> x" yields
  // "abc", while "a<b<c>" yields "" because no ">" comes before the second "<".
  const auto pieces = Split(greeting + "!", "<");
  if (pieces.size() < 2) return "";
  const auto inner = Split(pieces[1], ">");
  if (inner.size() < 2) return "";
  return inner[0];
}

// The date always comes from `own`; only the hour and minute may come from the service. In a clock
// text such as "12:30:45" the first two fields are used. A clock text whose fields are not whole
// numbers silently falls back to the own time. A negative count from UnlockMinuteCount is also
// thrown as an error.
int64_t UnlockMinuteOf(const TLocalTime& own, const std::string* serviceClock) {
  if (serviceClock != nullptr) {
    const auto pieces = Split(*serviceClock, ":");
    int64_t h = 0;
    int64_t m = 0;
    if (pieces.size() >= 2 && ParseWholeNumber(pieces[0], h) && ParseWholeNumber(pieces[1], m)) {
      const int64_t minutes =
          h < 0 || h > 23 || m < 0 || m > 59
              ? -1
              : UnlockMinuteCount(own.year, own.month, own.day, static_cast<int>(h), static_cast<int>(m));
      if (minutes < 0) throw std::runtime_error("Invalid time from the service: " + *serviceClock);
      return minutes;
    }
  }
  const int64_t minutes = UnlockMinuteCount(own.year, own.month, own.day, own.hour, own.minute);
  if (minutes < 0) throw std::runtime_error("Invalid local time of this machine");
  return minutes;
}

// ---------------------------------------------------------------------------------------

TCmdConnection::TCmdConnection(const TClientOptions& options, TCancel* cancel) : options_(options), cancel_(cancel) {}

TCmdConnection::~TCmdConnection() { Close(); }

// Resetting to -1 makes repeated calls harmless and makes Connected report false.
void TCmdConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// With a TCancel the pause can end early by throwing TRequestCancelled.
void TCmdConnection::SleepMs(int ms) {
  if (cancel_ != nullptr) {
    cancel_->Sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void TCmdConnection::Connect(const std::string& host, int port) {
  // A second Connect drops the previous socket first.
  Close();
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw TLinkError(kCouldNotResolve + host + ": " + ::gai_strerror(rc));
  }
  // Only the first resolved address is used; it is copied because freeaddrinfo releases the memory
  // it lives in.
  std::vector<char> addr(reinterpret_cast<const char*>(found->ai_addr),
                         reinterpret_cast<const char*>(found->ai_addr) + found->ai_addrlen);
  ::freeaddrinfo(found);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw TLinkError(kCouldNotConnect + where + ": " + ErrnoText(errno));
  // fd_ is set before connect so that each Close on a failure path releases the socket.
  fd_ = fd;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(addr.data()), static_cast<socklen_t>(addr.size())) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      Close();
      throw TLinkError(kCouldNotConnect + where + ": " + ErrnoText(err));
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.ConnectTimeoutMs);
    for (;;) {
      // When there is no TCancel, poll ignores the entry with fd -1 and leaves its revents at 0.
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_ != nullptr ? cancel_->WakeFd() : -1, POLLIN, 0}};
      const int n = ::poll(p, 2, MsLeft(deadline));
      // An interrupted poll is retried against the same deadline, so retries do not extend the
      // connect timeout.
      if (n < 0 && errno == EINTR) continue;
      // Cancellation is checked first, so it wins even when the connect finished in the same poll.
      if (p[1].revents != 0) {
        Close();
        throw TRequestCancelled{};
      }
      if (n == 0) {
        Close();
        throw TLinkError(kCouldNotConnect + where + ": no answer within " +
                         std::to_string(options_.ConnectTimeoutMs) + " ms");
      }
      // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect; 0
      // means connected. The socket stays non-blocking afterwards.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Close();
        throw TLinkError(kCouldNotConnect + where + ": " + ErrnoText(err));
      }
      break;
    }
  }
}

bool TCmdConnection::WaitReadable(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {cancel_ != nullptr ? cancel_->WakeFd() : -1, POLLIN, 0}};
    const int n = ::poll(p, 2, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) throw TRequestCancelled{};
    if (n < 0) throw TLinkError(kConnectionError + ErrnoText(errno));
    // A true result also covers hang-up or error on the socket; the following recv then reports
    // end of stream or the error.
    return n > 0;
  }
}

// Reads until the non-blocking socket would block, so one call drains everything queued. At end of
// stream it returns false, and what came before is already appended.
bool TCmdConnection::ReadAvailable(std::string& into) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    const int err = errno;
    Close();
    throw TLinkError(kConnectionError + ErrnoText(err));
  }
}

void TCmdConnection::SendAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer is waited on for up to ReadTimeoutMs per wait, not for the whole send.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p[2] = {{fd_, POLLOUT, 0}, {cancel_ != nullptr ? cancel_->WakeFd() : -1, POLLIN, 0}};
      if (::poll(p, 2, options_.ReadTimeoutMs) <= 0 && errno != EINTR) {
        Close();
        throw TLinkError(std::string(kConnectionError) + "the service takes no data");
      }
      if (p[1].revents != 0) throw TRequestCancelled{};
      continue;
    }
    const int err = errno;
    Close();
    throw TLinkError(kConnectionError + ErrnoText(err));
  }
}

std::string TCmdConnection::CollectReply() {
  // The whole read time-out is given to the reply: a service that is busy for a moment (its
  // main thread serving a reload, say) still gets its answer through.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.ReadTimeoutMs);
  std::string reply;
  for (;;) {
    // The search starts at offset 1, so a stray line end at the very start does not count as a
    // complete reply. For example, in "\r\n200 OK\r\n" the end is found at 8. Bytes after the
    // first line end stay in the returned text.
    if (reply.find("\r\n", 1) != std::string::npos) return reply;
    const int left = MsLeft(deadline);
    if (left == 0 || !WaitReadable(left)) {
      // A partial reply is returned rather than an error. After a timeout the socket stays open,
      // and any late rest is drained by the next GetCmd.
      if (!reply.empty()) return reply;
      throw TLinkError(kNoReplyWithin + std::to_string(options_.ReadTimeoutMs) + " ms");
    }
    if (!ReadAvailable(reply)) {
      Close();
      if (!reply.empty()) return reply;
      throw TLinkError(kClosedByService);
    }
  }
}

bool TCmdConnection::GetCmd(const std::string& command, std::string& answer) {
  if (fd_ < 0) return false;
  std::string reply;
  try {
    if (!command.empty()) {
      // A late reply to an earlier command must not pass for this one's.
      std::string stale;
      // Anything already queued is read and discarded; end of stream here means the service has
      // gone.
      if (WaitReadable(kPendingDataMs) && !ReadAvailable(stale)) {
        Close();
        throw TLinkError(kClosedByService);
      }
      SendAll(command + "\r\n");
    }
    reply = CollectReply();
  } catch (const std::exception& e) {
    answer = e.what();
    return false;
  }
  if (reply.size() >= 3 && reply.compare(0, 3, "200") == 0) {
    // For example, "200 OK\r\n" becomes Trim("OK\r\n").
    answer = reply.size() > 4 ? Trim(reply.substr(4)) : "";
    return true;
  }
  answer = reply;
  return false;
}

std::string TCmdConnection::Unlock(const std::string& host, int port, const TUnlockTexts& texts) {
  // result always holds the failure text of the current stage, and it is set before that stage can
  // fail. A failed greeting read therefore reports texts.greeting rather than the link error.
  std::string result = texts.greeting;
  try {
    Connect(host, port);
    SleepMs(kPauseAfterConnectMs);
    std::string greeting;
    if (!GetCmd("", greeting)) return result;
    result = texts.challenge;
    const std::string challenge = ChallengeOfGreeting(greeting);
    if (challenge.size() != kUnlockChallengeLength) return result;
    // An empty LocalNow function falls back to the system clock.
    auto localNow = [this] { return options_.LocalNow ? options_.LocalNow() : SystemLocalTime(); };
    std::string clock;
    // Without a 200 answer, the code is built from the own time alone.
    const bool haveClock = GetCmd("rdaptime", clock);
    auto tryCode = [&](const TLocalTime& own, const std::string* serviceClock) {
      const std::string code = ComputeUnlockCode(challenge, UnlockMinuteOf(own, serviceClock));
      SleepMs(kPauseBeforeCodeMs);
      std::string answer;
      // Success needs both code 200 and an answer of exactly "OK".
      return GetCmd("unlock " + code, answer) && answer == "OK";
    };
    result = texts.unlock;
    if (tryCode(localNow(), haveClock ? &clock : nullptr)) {
      result.clear();
    } else if (haveClock) {
      // A code is good for the service's minute only. When that minute turned between the
      // clock's answer and the code's test, the code of the new minute is tried once, so a
      // right code is not reported as a wrong one.
      std::string later;
      // The second try happens only when the service's clock text differs from the first one.
      if (GetCmd("rdaptime", later) && later != clock && tryCode(localNow(), &later)) result.clear();
    }
  } catch (const std::exception& e) {
    result = e.what();
  }
  return result;
}

// ---------------------------------------------------------------------------------------

std::string RunUnlocked(const TClientOptions& options, TCancel* cancel, const std::string& host, int port,
                        const TUnlockTexts& texts, const std::function<std::string(TCmdConnection&)>& commands) {
  try {
    TCmdConnection c(options, cancel);
    std::string error = c.Unlock(host, port, texts);
    // `commands` runs only after a successful unlock and only when it is set; the connection
    // closes when `c` goes out of scope.
    if (error.empty() && commands) error = commands(c);
    return error;
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string GetVersionAndClients(TCmdConnection& c, std::optional<std::string>& version,
                                 std::vector<std::string>& lines) {
  std::string answer;
  // version is left unset when "ver" fails, and lines is left unchanged when "clients" fails.
  if (!c.GetCmd("ver", answer)) return answer;
  version = answer;
  if (!c.GetCmd("clients", answer)) return answer;
  lines = SplitCommaText(answer);
  return "";
}

std::vector<TBufferlogItem> PollBufferlog(TCmdConnection& c, const std::string& client, const std::string& key,
                                          int64_t& counter) {
  std::string answer;
  // On failure the error text is dropped, and the result is empty with counter unchanged.
  if (!c.GetCmd("bufferlog " + client + " " + key + " " + std::to_string(counter), answer)) return {};
  return ParseBufferlogReply(answer, counter);
}

}  // namespace calv::console
