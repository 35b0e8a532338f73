// calv-cmd: sends one command to the service's console port and prints the reply as the
// service wrote it, after unlocking the connection the way the operator programs do.
//
//   calv-cmd [--host H] [--port P] [--no-unlock] [--timeout MS] [--raw] <command line...>
//
// Exit status: 0 done (whatever the reply code), 1 bad usage, 2 connection failure, time-out
// or refusal of the connection, 3 unlock failure.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unlock/unlock_code.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitConnection = 2;
constexpr int kExitUnlock = 3;

constexpr const char* kUsage =
    "usage: calv-cmd [--host H] [--port P] [--no-unlock] [--timeout MS] [--raw] "
    "<command line...>\n"
    "  --host H      console host (default 127.0.0.1)\n"
    "  --port P      console port (default 8088)\n"
    "  --no-unlock   send the command on the locked connection\n"
    "  --timeout MS  connect and read time-out in ms (default 5000)\n"
    "  --raw         send each argument as one line, verbatim, and print nothing\n"
    "  --help        show this text\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct UnlockError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8088";
  int timeoutMs = 5000;
  bool unlock = true;
  bool raw = false;
  std::vector<std::string> words;
};

bool ParseInt(const std::string& text, int& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const std::string& name) -> std::string {
    if (i + 1 >= argc) throw UsageError(name + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("--", 0) != 0) break;
    if (arg == "--help") {
      std::cout << kUsage;
      std::exit(kExitOk);
    }
    if (arg == "--host") {
      o.host = value(arg);
    } else if (arg == "--port") {
      o.port = value(arg);
      int port = 0;
      if (!ParseInt(o.port, port) || port < 1 || port > 65535) {
        throw UsageError("bad port: " + o.port);
      }
    } else if (arg == "--timeout") {
      const std::string text = value(arg);
      if (!ParseInt(text, o.timeoutMs) || o.timeoutMs <= 0) {
        throw UsageError("bad time-out: " + text);
      }
    } else if (arg == "--no-unlock") {
      o.unlock = false;
    } else if (arg == "--raw") {
      o.raw = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  for (; i < argc; ++i) o.words.emplace_back(argv[i]);
  if (o.words.empty()) throw UsageError("no command given");
  return o;
}

// One TCP connection read line by line, every wait bounded by the time-out.
class ConsoleLink {
 public:
  explicit ConsoleLink(int timeoutMs) : timeoutMs_(timeoutMs) {}
  ~ConsoleLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConsoleLink(const ConsoleLink&) = delete;
  ConsoleLink& operator=(const ConsoleLink&) = delete;

  void Connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      throw LinkError("cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
    std::string error = "no address";
    for (addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
      error = TryConnect(*a);
    }
    ::freeaddrinfo(list);
    if (fd_ < 0) throw LinkError("cannot connect to " + host + ":" + port + ": " + error);
  }

  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw LinkError(std::string("send failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  void SendLine(const std::string& line) { Send(line + "\r\n"); }

  // The next line without its LF and without a CR just before it.
  std::string ReadLine() {
    std::size_t lf;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
      if (!Fill()) throw LinkError("connection closed by the server");
    }
    std::string line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Signals the end of our requests and reads away whatever the server still sends, so
  // that it sees an orderly end rather than a reset; gives up after one time-out.
  void FinishAndDrain() {
    ::shutdown(fd_, SHUT_WR);
    try {
      while (Fill()) buffer_.clear();
    } catch (const LinkError&) {
    }
  }

 private:
  std::string TryConnect(const addrinfo& a) {
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return std::strerror(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, timeoutMs_);
        socklen_t len = sizeof err;
        if (rc == 0) {
          err = ETIMEDOUT;
        } else if (rc < 0) {
          err = errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      ::close(fd);
      return std::strerror(err);
    }
    ::fcntl(fd, F_SETFL, flags);
    fd_ = fd;
    return {};
  }

  // Appends received bytes to the buffer; false at the end of the stream.
  bool Fill() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, timeoutMs_);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw LinkError(std::string("poll failed: ") + std::strerror(errno));
      if (rc == 0) throw LinkError("no reply within " + std::to_string(timeoutMs_) + " ms");
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw LinkError(std::string("receive failed: ") + std::strerror(errno));
      if (n == 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int timeoutMs_;
  int fd_ = -1;
  std::string buffer_;
};

bool StartsWithCode(const std::string& line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2]));
}

struct Reply {
  int code = -1;
  std::string text;  // text of the final status line
  std::vector<std::string> lines;
};

// Reads one reply: "CCC-text" lines continue it, "CCC text" or "CCC" ends it; a reply with
// code 100 (help) is followed by a listing that ends with a line ".".
// Each line is echoed to `echo` as soon as it arrives, if given.
Reply ReadReply(ConsoleLink& link, std::ostream* echo) {
  Reply r;
  auto take = [&]() -> const std::string& {
    r.lines.push_back(link.ReadLine());
    if (echo != nullptr) *echo << r.lines.back() << '\n' << std::flush;
    return r.lines.back();
  };
  for (;;) {
    const std::string& line = take();
    if (StartsWithCode(line) && line.size() > 3 && line[3] == '-') continue;
    if (StartsWithCode(line)) {
      r.code = std::stoi(line.substr(0, 3));
      r.text = line.size() > 4 ? line.substr(4) : std::string();
    }
    break;
  }
  if (r.code == 100) {
    while (take() != ".") {
    }
  }
  return r;
}

std::string JoinLines(const Reply& r) {
  std::string s;
  for (const std::string& line : r.lines) s += line + "\n";
  return s;
}

// The minute count to answer the challenge with: the service's hour and minute from
// `rdaptime` on our own calendar date, or our own clock when the reply does not read as h:m.
int64_t ServiceMinuteCount(ConsoleLink& link) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;

  link.SendLine("rdaptime");
  const Reply r = ReadReply(link, nullptr);
  int hour = local.tm_hour, minute = local.tm_min;
  const std::size_t colon = r.text.find(':');
  if (r.code == 200 && colon != std::string::npos) {
    const std::size_t end = r.text.find(':', colon + 1);
    int h = 0, m = 0;
    if (ParseInt(r.text.substr(0, colon), h) &&
        ParseInt(r.text.substr(colon + 1, end == std::string::npos ? end : end - colon - 1),
                 m)) {
      hour = h;
      minute = m;
    }
  }
  const int64_t minutes = calv::UnlockMinuteCount(year, month, day, hour, minute);
  if (minutes < 0) throw UnlockError("service time is not a time of day: " + r.text);
  return minutes;
}

void Unlock(ConsoleLink& link, const std::string& challenge) {
  for (int attempt = 1;; ++attempt) {
    const std::time_t started = std::time(nullptr);
    const std::string code = calv::ComputeUnlockCode(challenge, ServiceMinuteCount(link));
    link.SendLine("unlock " + code);
    const Reply r = ReadReply(link, nullptr);
    if (r.code == 200 && r.text == "OK") return;
    // A minute that ended between `rdaptime` and the server's check made the code stale.
    if (attempt == 1 && std::time(nullptr) / 60 != started / 60) continue;
    throw UnlockError("unlock refused:\n" + JoinLines(r));
  }
}

std::string ChallengeOf(const Reply& greeting) {
  const std::string& t = greeting.text;
  if (t.size() < 5 || t.rfind("Hi <", 0) != 0 || t.back() != '>') {
    throw UnlockError("no challenge in the greeting:\n" + JoinLines(greeting));
  }
  return t.substr(4, t.size() - 5);
}

bool IsCloseCommand(const std::string& line) {
  const std::string word = line.substr(0, line.find(' '));
  return word.size() == 5 && ::strncasecmp(word.c_str(), "close", 5) == 0;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) line += (i == 0 ? "" : " ") + words[i];
  return line;
}

int Run(const Options& o) {
  ConsoleLink link(o.timeoutMs);
  link.Connect(o.host, o.port);
  const Reply greeting = ReadReply(link, nullptr);
  if (greeting.code != 200) throw LinkError("connection refused:\n" + JoinLines(greeting));
  if (o.unlock) Unlock(link, ChallengeOf(greeting));

  if (o.raw) {
    for (const std::string& line : o.words) link.Send(line + "\n");
    link.FinishAndDrain();
    return kExitOk;
  }

  link.SendLine(JoinWords(o.words));
  ReadReply(link, &std::cout);
  // The server ends the connection itself after `close`.
  if (!IsCloseCommand(JoinWords(o.words))) {
    try {
      link.SendLine("close");
    } catch (const LinkError&) {
    }
  }
  link.FinishAndDrain();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "calv-cmd: " << e.what() << "\n" << kUsage;
    return kExitUsage;
  }
  if (!options.raw && JoinWords(options.words).empty()) {
    // The server answers nothing to an empty line; waiting for it would only time out.
    std::cerr << "calv-cmd: empty command\n" << kUsage;
    return kExitUsage;
  }
  try {
    return Run(options);
  } catch (const LinkError& e) {
    std::cerr << "calv-cmd: " << e.what() << (std::string(e.what()).ends_with('\n') ? "" : "\n");
    return kExitConnection;
  } catch (const UnlockError& e) {
    std::cerr << "calv-cmd: " << e.what() << (std::string(e.what()).ends_with('\n') ? "" : "\n");
    return kExitUnlock;
  }
}
