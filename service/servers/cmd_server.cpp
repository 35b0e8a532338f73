#include "servers/cmd_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/main_thread.h"
#include "base/shortened_period.h"
#include "base/tcp_socket.h"
#include "servers/cmd_protocol.h"
#include "unlock/unlock_code.h"

namespace calv {

using namespace cmdport;

namespace {

constexpr int kKeepAliveSeconds = 600;  // 600000 ms idle time and interval

bool SendAll(int fd, const std::string& data) { return net::SendAll(fd, data.data(), data.size()); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Makes the close of a socket drop what it still holds to send (the peer sees a reset).
void DropUnsent(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent <= 0) return;
  const linger drop{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
}

}  // namespace

TCmdServer::TCmdServer(const Tdata& id, IConsoleService& service, const std::string& localDB, int port)
    : TBaseThread(id),
      LocalDB(localDB),
      ServiceID(id.OwnerID),
      service_(service),
      port_(port),
      unlock_deadline_(ShortenedPeriod("CALV_CONSOLE_UNLOCK_SECONDS", kUnlockDeadline)) {}

TCmdServer::~TCmdServer() {
  // The thread ends the server itself; this covers a server whose thread never ran it to
  // the end.
  StopServer();
  if (adopted_fd_ >= 0) ::close(adopted_fd_);
}

void TCmdServer::AdoptBoundSocket(int fd) {
  adopted_fd_ = fd;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_.store(ntohs(addr.sin_port));
}

std::string TCmdServer::ServerLogID() const {
  std::lock_guard lock(challenge_mutex_);
  return server_log_id_;
}

void TCmdServer::Execute() {
  TBaseThread::Execute();
  const std::string dashes(30, '-');
  InternalLog(dashes);
  if (port_.load() == 0) {
    InternalLog("Console Port is not set, using default. ");
    port_.store(kDefaultPort);
  }
  if (!StartServer()) {
    InternalLog("Error starting console server on port " + std::to_string(port_.load()));
    InternalLog(dashes);
    return;
  }
  InternalLog("Console service started, listening on port " + std::to_string(port_.load()));
  InternalLog(dashes);
  while (!Terminated()) Wake().WaitUntil(TWakeSignal::Clock::time_point::max(), false);
  StopServer();
}

bool TCmdServer::StartServer() {
  int fd = -1;
  try {
    {
      // Drawn once per server run: every connection of the run shows the same challenge.
      std::lock_guard lock(challenge_mutex_);
      server_log_id_ = RandomChallenge();
    }
    const int port = port_.load();
    if (port < 1 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    // Operators reach the console from this machine only.
    fd = adopted_fd_ >= 0 ? std::exchange(adopted_fd_, -1) : net::BindTcp("127.0.0.1", port);
    net::Listen(fd);
    {
      std::lock_guard lock(stop_mutex_);
      listen_fd_ = fd;
      started_ = true;
    }
    listener_ = std::thread([this] { ListenLoop(); });
    listening_.store(true);
    return true;
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(stop_mutex_);
      if (started_) {
        // Only the listener thread failed to start.
        started_ = false;
        listen_fd_ = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    InternalLog(std::string("Error : ") + e.what());
    return false;
  }
}

void TCmdServer::StopServer() {
  {
    std::lock_guard lock(stop_mutex_);
    if (!started_ || stopped_) return;
    stopped_ = true;
  }
  shutting_down_.store(true);
  server_stop_.RequestStop();
  // A pause or a send under way ends now, not when the server gets round to its connections.
  StopConnections();
  SleepMs(100);

  if (listener_.joinable()) listener_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  listening_.store(false);

  // Also one the listener admitted meanwhile.
  StopConnections();
  conns_.StopAll();
  SleepMs(200);
}

void TCmdServer::StopConnections() {
  conns_.ForEach([](TConnection& c) { c.wake.RequestStop(); });
}

void TCmdServer::ClockMovedForTesting() {
  conns_.ForEach([](TConnection& c) { c.wake.Nudge(); });
}

void TCmdServer::ListenLoop() {
  while (!server_stop_.StopRequested()) {
    std::string ip;
    const int fd = net::AcceptWoken(listen_fd_, server_stop_, ip);
    // Also when a connection that ended woke the listener.
    conns_.ReapFinished();
    if (fd < 0) continue;
    Accept(fd, ip);
  }
}

void TCmdServer::Accept(int fd, const std::string& peer) {
  if (shutting_down_.load()) {
    ::close(fd);
    return;
  }
  std::unique_ptr<TConnection> conn;
  try {
    conn = std::make_unique<TConnection>();
  } catch (const std::exception&) {
    // No descriptor left for its wake signal.
    ::close(fd);
    return;
  }
  conn->fd = fd;
  conn->info.ClientIP = peer;
  switch (conns_.Start(std::move(conn), kMaxConnections, [this](TConnection& c) { Serve(c); })) {
    case net::Admission::Started:
      return;
    case net::Admission::Full:
      SendAll(fd, TooManyConnectionsReply());
      ::shutdown(fd, SHUT_WR);
      break;
    case net::Admission::NoThread:
      break;
  }
  ::close(fd);
}

void TCmdServer::Serve(TConnection& conn) {
  // The deadline runs from before the greeting: a client may act on the greeting at once.
  conn.unlockBy = clock_() + unlock_deadline_;
  TClientinfo& info = conn.info;
  if (!shutting_down_.load()) {
    net::SetKeepAlive(conn.fd, kKeepAliveSeconds);
    info.Connect_time = Now();
    info.locked = true;
    InternalLog("Connection being made - " + info.ClientIP);

    bool open = Send(conn, Greeting(ServerLogID()));
    while (open && AwaitSocket(conn, POLLIN)) open = ServeInput(conn);
    // A connection closed at its deadline is served no further: replies its client did not
    // take are dropped with the socket, not kept for it.
    if (info.locked && clock_() >= conn.unlockBy) DropUnsent(conn.fd);
    ::shutdown(conn.fd, SHUT_RDWR);
    InternalLog("Disconnection being made - " + info.ClientIP);
  }
  conn.finished.store(true);
  MainThread::Instance().Wake();
  // The listener lets go of the connection now (its socket, its thread), not when the next
  // one comes.
  server_stop_.Nudge();
}

bool TCmdServer::PastDeadline(const TConnection& conn) {
  if (!conn.info.locked || clock_() < conn.unlockBy) return false;
  InternalLog("Connection closed, not unlocked within " + std::to_string(unlock_deadline_.count()) + " s - " +
              conn.info.ClientIP);
  return true;
}

TCmdServer::Waited TCmdServer::WaitOnClock(TConnection& conn, short events, Clock::time_point until) {
  for (;;) {
    const Clock::time_point now = clock_();
    if (now >= until) return Waited::Due;
    // The wait runs on the real clock for what is left on the server's; a nudge or a timeout
    // makes it look at the server's clock again.
    const Clock::time_point wakeAt = until == Clock::time_point::max() ? until : Clock::now() + (until - now);
    const TWakeSignal::Woken woken =
        events == 0 ? conn.wake.WaitUntil(wakeAt) : conn.wake.Poll(conn.fd, events, wakeAt);
    if (woken == TWakeSignal::Woken::Stop) return Waited::Stop;
    if (woken == TWakeSignal::Woken::Ready) return clock_() >= until ? Waited::Due : Waited::Ready;
  }
}

bool TCmdServer::AwaitSocket(TConnection& conn, short events) {
  const Waited waited = WaitOnClock(conn, events, conn.info.locked ? conn.unlockBy : Clock::time_point::max());
  // A locked connection past its deadline is served no further: neither what its client sends
  // then nor the rest of a reply it does not take.
  if (waited == Waited::Due) PastDeadline(conn);
  return waited == Waited::Ready;
}

bool TCmdServer::Send(TConnection& conn, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(conn.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // A client that takes nothing holds a locked connection no longer than its deadline, and
    // any connection no longer than the server runs.
    if (!AwaitSocket(conn, POLLOUT)) return false;
  }
  return true;
}

bool TCmdServer::ServeInput(TConnection& conn) {
  char buf[4096];
  ssize_t n = 0;
  do {
    n = ::recv(conn.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string& line = conn.line;
  size_t pos = 0;
  const size_t count = static_cast<size_t>(n);
  while (pos < count) {
    const void* lf = std::memchr(buf + pos, '\n', count - pos);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buf) : count;
    if (!conn.tooLong) {
      // One byte over the limit is kept for a CR that goes with the line end.
      const size_t room = kMaxLineLength + 1 - line.size();
      if (end - pos <= room) {
        line.append(buf + pos, end - pos);
      } else {
        line.append(buf + pos, room);
        conn.tooLong = true;
      }
    }
    if (lf == nullptr) break;
    pos = end + 1;

    // A batch of lines is served one line at a time: a stop or the deadline ends it between
    // any two of them.
    if (conn.wake.StopRequested() || PastDeadline(conn)) return false;
    if (!conn.tooLong && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineLength) conn.tooLong = true;
    std::string reply;
    bool close = false;
    if (conn.tooLong) {
      line.resize(kMaxLineLength);
      reply = UnknownCommandReply(line);
    } else {
      reply = HandleLine(conn, line, close);
    }
    line.clear();
    conn.tooLong = false;
    if (!reply.empty() && !Send(conn, reply)) return false;
    if (close) return false;
  }
  return true;
}

std::string TCmdServer::HandleLine(TConnection& conn, const std::string& line, bool& close) {
  if (line.empty()) return "";
  const auto parsed = ParseCommandLine(line);
  if (!parsed) return UnknownCommandReply(line);
  const TCmd cmd = parsed->def->cmd;
  const std::vector<std::string>& params = parsed->params;
  try {
    switch (cmd) {
      case TCmd::Close:
        close = true;
        return FormatReply(200, "");
      case TCmd::Help:
        return HelpReply();
      case TCmd::Rdaptime:
        return FormatReply(200, HelperWrapper.Safetimetostr(Now()));
      case TCmd::Unlock:
        return Unlock(conn, params, close);
      default:
        break;
    }
    const std::string refused = PrecheckReply(cmd, params, conn.info.locked);
    if (!refused.empty()) return refused;
    TServiceAnswer answer;
    // When the main thread no longer serves, or this server is stopping, the call is not
    // made and the command answers as for a service that is going down. A registry command
    // that would have to wait for an operation that is waiting itself is refused at once.
    const Served served = MainThread::Instance().Call(
        [&] {
          if (shutting_down_.load()) return;
          answer = AskService(service_, cmd, params, LocalDB);
        },
        CommandHandOff(cmd, params));
    if (served == Served::Busy) answer.busy = true;
    return ServiceReply(cmd, params, answer);
  } catch (const std::exception& e) {
    return FormatReply(500, e.what());
  } catch (...) {
    return FormatReply(500, "Internal Error");
  }
}

std::string TCmdServer::Unlock(TConnection& conn, const std::vector<std::string>& params, bool& close) {
  TClientinfo& info = conn.info;
  if (!info.locked) return UnlockReply(true);
  if (params.empty()) return UnlockUsageReply();
  if (CheckUnlock(params[0], ServerLogID(), Now())) {
    info.locked = false;
    return UnlockReply(true);
  }
  // Ends early when the server stops, and at the connection's deadline, which closes it.
  const Waited waited = WaitOnClock(conn, 0, std::min(clock_() + kUnlockPause, conn.unlockBy));
  if (waited == Waited::Due && PastDeadline(conn)) {
    close = true;
    return "";
  }
  return UnlockReply(false);
}

}  // namespace calv
