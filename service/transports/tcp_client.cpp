/*
 * Connects to a remote host over IPv4 TCP with a non-blocking socket; the connect and the waits of
 * writes end on the transport's wake signal or the limits' deadlines. PhyExists probes the primary
 * host only. Connect runs up to two rounds, each trying the held host and then the secondary one,
 * and rebuilds the connection record when both rounds fail. Receive closes the socket and clears
 * connected when the peer ends the stream or the socket fails, so the next Connect opens it again.
 * Each failed attempt is logged, noted as the link failure, and followed by a pause.
 */
#include "transports/tcp_client.h"

#include <arpa/inet.h>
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
constexpr auto kFirstPartWait = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

TTCPClient::TTCPClient(const TParamsIP& params, TPhyLogType log, TTCPLimits limits)
    : TBasePhy(std::move(log)), ParamsConexion(params), limits_(limits) {
  CreateIPConnection();
  Log(kRule);
  Log("Connection will try to connect to a remote host");
  Log(kRule);
}

// Exceptions from FreeIPConnection are swallowed so the destructor never throws; the 100 ms sleep
// follows every destruction.
TTCPClient::~TTCPClient() {
  try {
    FreeIPConnection();
  } catch (...) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Only the port is copied here; the host is filled in by PhyExists (the primary) or by
// TryConnect's fallback (the secondary).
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
  // A poll with a zero timeout checks the socket without waiting. A failing poll counts as still
  // open, while POLLERR or POLLNVAL closes the socket.
  pollfd p{IP_connection->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) {
    CloseSocket();
    return false;
  }
  if (p.revents & (POLLIN | POLLHUP)) {
    // Bytes not read yet keep the link open; only the end of the stream closes it.
    char c;
    // MSG_PEEK leaves a pending byte for the next read; a result of 0 means the peer ended the
    // stream.
    const ssize_t n = ::recv(IP_connection->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      CloseSocket();
      return false;
    }
  }
  return true;
}

bool TTCPClient::OpenSocket(std::string& error) {
  // Any earlier socket is closed first, so a failed attempt leaves fd at -1.
  CloseSocket();
  Client& c = *IP_connection;
  if (c.host.empty()) {
    error = "No host to connect to";
    return false;
  }
  // One deadline covers both name resolution and the handshake. For example, ConnectMs 5000 with 3
  // s spent resolving leaves 2 s for the connect.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.ConnectMs);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(c.port);
  try {
    // On any outcome but Found, error is whatever Resolve left in it; an exception becomes an
    // error that names the host.
    if (lookup_.Resolve(c.host, WakeSignal(), deadline, addr.sin_addr, error) != THostLookup::Outcome::Found) {
      return false;
    }
  } catch (const std::exception& e) {
    error = std::string("Cannot resolve ") + c.host + ": " + e.what();
    return false;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  // A non-blocking connect may finish at once. Otherwise EINPROGRESS means the handshake goes on,
  // and POLLOUT reports its end.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    c.fd = fd;
    return true;
  }
  if (errno != EINPROGRESS) {
    error = ErrnoText(errno);
    ::close(fd);
    return false;
  }
  for (;;) {
    const TWakeSignal::Woken w = WakeSignal().Poll(fd, POLLOUT, deadline);
    if (w == TWakeSignal::Woken::Ready) break;
    // A nudge wakes the wait without ending it; only Ready, a stop or the deadline leave the loop.
    if (w == TWakeSignal::Woken::Nudge) continue;
    error = w == TWakeSignal::Woken::Stop ? "Connection attempt cancelled" : ErrnoText(ETIMEDOUT);
    ::close(fd);
    return false;
  }
  // Being writable does not mean connected: SO_ERROR holds the handshake's result, such as
  // ECONNREFUSED, and a failing getsockopt counts as its own errno.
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

void TTCPClient::AttemptFailed(const std::string& error) {
  Log(error);
  NoteFailure(HostPort() + " - " + error);
  Pause(500);
}

// Always sets the primary host and drops any open socket first, and never falls back to the
// secondary. NoteFailure is cleared on success; on failure AttemptFailed records it.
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
    NoteFailure({});
    Pause(500);
  } else {
    AttemptFailed(error);
    Log("Error connecting to " + HostPort());
  }
  Log(kRule);
  return ok;
}

bool TTCPClient::TryConnect() {
  if (!IP_connection) CreateIPConnection();
  bool result = false;
  std::string error;
  // An open socket counts as success without reconnecting. OpenSocket dials whatever host the
  // record holds, which stays the secondary after a fallback until PhyExists sets the primary
  // again.
  if (SocketOpen() || OpenSocket(error)) {
    Log("Connection OK!");
    connected.store(true);
    result = true;
  } else {
    AttemptFailed(error);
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
      AttemptFailed(error);
    }
  }
  if (result) NoteFailure({});
  Log(kRule);
  return result;
}

// A stop request after the first round skips the second. After two failed rounds the record is
// freed and rebuilt, which closes any socket, and false is returned.
bool TTCPClient::Connect() {
  if (TryConnect()) return true;
  if (Stopping()) return false;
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

// All the bounds are measured from one moment. The end reason Receive gives is dropped, so a
// caller of Read learns of a lost link only through IsConnected.
std::vector<uint8_t> TTCPClient::Read() {
  const auto now = Clock::now();
  net::RxRequest request;
  request.capacity = limits_.MaxReceive;
  request.firstBy = now + kFirstPartWait;
  request.gap = std::chrono::milliseconds(limits_.BurstGapMs);
  request.deadline = now + std::chrono::milliseconds(limits_.ReadMs);
  return Receive(request).bytes;
}

TRxResult TTCPClient::Receive(const net::RxRequest& request) {
  // A link that is not connected returns Closed at once, without touching the socket.
  if (!connected.load() || !IP_connection || IP_connection->fd < 0) return {{}, net::RxEnd::Closed};
  int err = 0;
  TRxResult r = ReceiveFrom(IP_connection->fd, request, err);
  // Closed and Failed both close the socket and clear connected; any other end leaves the link as
  // it is.
  if (r.end == net::RxEnd::Closed) LinkLost("Connection closed by remote host");
  if (r.end == net::RxEnd::Failed) LinkLost(ErrnoText(err));
  return r;
}

bool TTCPClient::Write(const std::vector<uint8_t>& data) {
  if (data.empty() || !connected.load() || !IP_connection || IP_connection->fd < 0) return false;
  // What arrived before the request stays for the reads after it (an answer that comes just
  // before its repetition goes out is still the meter's); the reader decides what it answers.
  // A peer that closed the link is seen without reading it.
  if (!SocketOpen()) {
    LinkLost("Connection closed by remote host");
    return false;
  }
  const int fd = IP_connection->fd;
  size_t sent = 0;
  // All the chunks share one deadline of ReadMs. MSG_NOSIGNAL makes a write to a closed peer fail
  // with EPIPE instead of raising SIGPIPE, and that error marks the link lost.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.ReadMs);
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
    const TWakeSignal::Woken w = WakeSignal().Poll(fd, POLLOUT, deadline);
    // A time-out or a stop returns false but leaves the link connected, possibly with part of the
    // data already sent.
    if (w == TWakeSignal::Woken::Timeout || w == TWakeSignal::Woken::Stop) {
      Log(w == TWakeSignal::Woken::Timeout ? "Write timed out" : "Write cancelled");
      return false;
    }
  }
  return true;
}

// Logs only while the link is marked connected, so repeated calls log once; connected is cleared
// even if closing throws.
void TTCPClient::Disconnect() {
  try {
    CloseSocket();
    if (connected.load()) Log("Disconnected from remote host...");
  } catch (...) {
  }
  connected.store(false);
}

}  // namespace calv
