#include "transports/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

namespace calv {

namespace {

const std::string kRule(30, '-');
constexpr int kFirstPartWaitMs = 20;
constexpr int kFurtherPartWaitMs = 10;
constexpr int kWaitStepMs = 20;

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

// POLLIN readiness within ms: 1 ready (data, end or error to collect), 0 nothing, -1 poll failed.
int WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
  }
}

}  // namespace

TTCPClient::TTCPClient(const TParamsIP& params, TPhyLogType log, TTCPTimeouts timeouts)
    : TBasePhy(std::move(log)), ParamsConexion(params), timeouts_(timeouts), chunk_(64 * 1024) {
  CreateIPConnection();
  Log(kRule);
  Log("Connection will try to connect to a remote host");
  Log(kRule);
}

TTCPClient::~TTCPClient() {
  try {
    FreeIPConnection();
  } catch (...) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void TTCPClient::CreateIPConnection() {
  IP_connection = std::make_unique<Client>();
  IP_connection->port = ParamsConexion.port;
}

void TTCPClient::FreeIPConnection() {
  if (!IP_connection) return;
  CloseSocket();
  IP_connection.reset();
}

std::string TTCPClient::HostIP() const { return IP_connection ? IP_connection->host : std::string(); }

std::string TTCPClient::HostPort() const {
  return IP_connection->host + " : " + std::to_string(IP_connection->port);
}

void TTCPClient::CloseSocket() {
  if (IP_connection && IP_connection->fd >= 0) {
    ::close(IP_connection->fd);
    IP_connection->fd = -1;
  }
}

bool TTCPClient::SocketOpen() {
  if (!IP_connection || IP_connection->fd < 0) return false;
  pollfd p{IP_connection->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) {
    CloseSocket();
    return false;
  }
  if (p.revents & (POLLIN | POLLHUP)) {
    // Bytes not read yet keep the link open; only the end of the stream closes it.
    char c;
    const ssize_t n = ::recv(IP_connection->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      CloseSocket();
      return false;
    }
  }
  return true;
}

bool TTCPClient::OpenSocket(std::string& error) {
  CloseSocket();
  Client& c = *IP_connection;
  if (c.host.empty()) {
    error = "No host to connect to";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(c.host.c_str(), nullptr, &hints, &found);
  if (gai != 0 || found == nullptr) {
    error = std::string("Cannot resolve ") + c.host + ": " + ::gai_strerror(gai);
    return false;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(c.port);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    c.fd = fd;
    return true;
  }
  if (errno != EINPROGRESS) {
    error = ErrnoText(errno);
    ::close(fd);
    return false;
  }
  // Waited for in short steps, so that a stopping owner is not held for the whole time-out.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.ConnectMs);
  for (;;) {
    if (IsCancelled()) {
      error = "Connection attempt cancelled";
      ::close(fd);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = ErrnoText(ETIMEDOUT);
      ::close(fd);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kWaitStepMs)));
    if (r < 0 && errno != EINTR) {
      error = ErrnoText(errno);
      ::close(fd);
      return false;
    }
    if (r > 0) break;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) {
    error = ErrnoText(soerr);
    ::close(fd);
    return false;
  }
  c.fd = fd;
  return true;
}

bool TTCPClient::PhyExists() {
  if (!IP_connection) CreateIPConnection();
  IP_connection->host = ParamsConexion.PrimaryHost;
  IP_connection->port = ParamsConexion.port;
  Log(kRule);
  Log("Connecting to remote host on  " + HostPort());
  if (IP_connection->fd >= 0) Disconnect();
  std::string error;
  const bool ok = OpenSocket(error);
  if (ok) {
    connected.store(true);
    Log("Connected!");
    Pause(500);
  } else {
    Log(error);
    Pause(500);
    Log("Error connecting to " + HostPort());
  }
  Log(kRule);
  return ok;
}

bool TTCPClient::TryConnect() {
  if (!IP_connection) CreateIPConnection();
  bool result = false;
  std::string error;
  if (SocketOpen() || OpenSocket(error)) {
    Log("Connection OK!");
    connected.store(true);
    result = true;
  } else {
    Log(error);
    Pause(500);
  }
  if (!result && !ParamsConexion.SecundaryHost.empty()) {
    IP_connection->host = ParamsConexion.SecundaryHost;
    Log(kRule);
    Log("Primary host Fail... Connecting to secondary host on  " + HostPort());
    Log(kRule);
    if (OpenSocket(error)) {
      Log("Connected to secondary remote host...");
      connected.store(true);
      result = true;
    } else {
      Log(error);
      Pause(500);
    }
  }
  Log(kRule);
  return result;
}

bool TTCPClient::Connect() {
  if (TryConnect()) return true;
  if (IsCancelled()) return false;
  Pause(500);
  Log(kRule);
  Log("Retrying connection...");
  if (TryConnect()) return true;
  try {
    FreeIPConnection();
    Pause(500);
    CreateIPConnection();
    Log(kRule);
    Log("TCP Socket Client recreated...");
    Log(kRule);
  } catch (const std::exception& e) {
    Log(e.what());
  }
  return false;
}

void TTCPClient::LinkLost(const std::string& why) {
  Log(why);
  CloseSocket();
  connected.store(false);
}

std::vector<uint8_t> TTCPClient::Read() {
  std::vector<uint8_t> out;
  if (!connected.load() || !IP_connection || IP_connection->fd < 0) return out;
  const int fd = IP_connection->fd;
  if (WaitReadable(fd, kFirstPartWaitMs) <= 0) return out;
  for (;;) {
    // Take everything buffered, then give the rest of a burst a short moment to arrive.
    for (;;) {
      const ssize_t n = ::recv(fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
      if (n > 0) {
        out.insert(out.end(), chunk_.begin(), chunk_.begin() + n);
        // A short read took all there was; the wait below notices anything more.
        if (static_cast<size_t>(n) < chunk_.size()) break;
        continue;
      }
      if (n == 0) {
        LinkLost("Connection closed by remote host");
        return out;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      LinkLost(ErrnoText(errno));
      return out;
    }
    if (WaitReadable(fd, kFurtherPartWaitMs) <= 0) return out;
  }
}

bool TTCPClient::Write(const std::vector<uint8_t>& data) {
  if (data.empty() || !connected.load() || !IP_connection || IP_connection->fd < 0) return false;
  const int fd = IP_connection->fd;
  // A request makes whatever arrived before it stale.
  for (;;) {
    const ssize_t n = ::recv(fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) {
      LinkLost("Connection closed by remote host");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    LinkLost(ErrnoText(errno));
    return false;
  }
  size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.ReadMs);
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      LinkLost(ErrnoText(errno));
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || IsCancelled()) {
      Log(left <= 0 ? "Write timed out" : "Write cancelled");
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kWaitStepMs)));
  }
  return true;
}

void TTCPClient::Disconnect() {
  try {
    CloseSocket();
    if (connected.load()) Log("Disconnected from remote host...");
  } catch (...) {
  }
  connected.store(false);
}

}  // namespace calv
