/*
 * Serves TM2 devices on one port kind. Execute opens the listening socket and starts an acceptor
 * thread, then runs Do_Stuff every 500 ms; Do_Stuff drives the limited port's open and blocked
 * windows and logs the registry's entries. The acceptor gives each device its own thread, running
 * Serve. SrvConnect resets the context, and SrvExecute first logs the device in through
 * TM2DoValidate, then trades its bytes with the registry. SrvDisconnect then marks the registry
 * entry not connected. ShuttingDown, wake_ and acceptor_wake_ are shared by these threads, and
 * StopServer ends them all.
 */
#include "tm2/tm2_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/main_thread.h"
#include "base/tcp_socket.h"

namespace calv {

namespace {

const std::string kRule(30, '-');
constexpr int kKeepAliveSeconds = 600;  // 600000 ms idle time and interval
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr auto kDataWait = std::chrono::milliseconds(10);
constexpr size_t kRecvChunk = 4096;

// Whole minutes, truncated: 119999 ms gives 1.
int64_t MinutesBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 60000; }

bool SendAll(int fd, const std::vector<uint8_t>& data) { return net::SendAll(fd, data.data(), data.size(), 1000); }

// Surrounding bytes at or below space are ignored, and the rest must be entirely decimal. " 45 "
// gives 45, "45m" fails, and "999999" gives 100000; a number too big for long throws and fails.
bool ParsePeriod(const std::string& text, int& value) {
  size_t pos = 0;
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ') ++pos;
  size_t end = text.size();
  while (end > pos && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  const std::string s = text.substr(pos, end - pos);
  if (s.empty()) return false;
  try {
    size_t used = 0;
    const long v = std::stol(s, &used, 10);
    if (used != s.size()) return false;
    value = static_cast<int>(std::clamp<long>(v, -1, 100000));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Splitting always yields at least one part, so parts[0] exists even for empty text. "5000,10" has
// two parts, so both periods stay 30, and "5000,abc,0" gives POn 30 and POff 1 after the clamps
// below. An invalid port leaves Port 0.
TTM2LimitedPort ParseTM2LimitedPort(const std::string& text) {
  TTM2LimitedPort out;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  int port = 0;
  if (ParsePeriod(parts[0], port) && port > 0 && port <= 65535) out.Port = port;
  if (parts.size() >= 3) {
    if (!ParsePeriod(parts[1], out.POn)) out.POn = 30;
    if (!ParsePeriod(parts[2], out.POff)) out.POff = 30;
  }
  // A period of no minutes would open and close the port on every pass.
  out.POn = std::clamp(out.POn, 1, 720);
  out.POff = std::clamp(out.POff, 1, 720);
  return out;
}

TTM2TCPServer::TTM2TCPServer(const Tdata& id, TIMEIHelper& registry, int aPort, TTM2Port tm2Port,
                             int inactivityMin, int pOn, int pOff, std::string bindAddress)
    : TBaseThread(id),
      TM2Name(id.Name),
      registry_(registry),
      TM2Port(tm2Port),
      Port_(aPort),
      POn(pOn),
      POff(pOff),
      bind_address_(std::move(bindAddress)),
      InactivityPer_(std::clamp(inactivityMin, 2, 1440)) {}

// Closes a socket handed in but never taken by StartServer.
TTM2TCPServer::~TTM2TCPServer() {
  StopServer();
  if (adopted_fd_ >= 0) ::close(adopted_fd_);
}

void TTM2TCPServer::AdoptBoundSocket(int fd) { adopted_fd_ = fd; }

int TTM2TCPServer::ActiveConnections() const { return conns_.Active(); }

// A failed hand-off is logged and reported as false; callers then treat the call as not having
// run.
bool TTM2TCPServer::OnMain(const std::function<void()>& call) {
  try {
    return MainThread::Instance().Synchronize(call, HandOff::Reentrant);
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
    return false;
  }
}

void TTM2TCPServer::SetRegistryListening(bool on) {
  OnMain([&] { registry_.SetListeningState(TM2Port, on); });
}

void TTM2TCPServer::Sleep(int ms) const { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string TTM2TCPServer::PortTraffic() const {
  switch (TM2Port) {
    case TTM2Port::TM2RS485: return " for RS485 port traffic";
    case TTM2Port::TM2RS232: return " for RS232 port traffic";
    default: return " for limited port traffic";
  }
}

void TTM2TCPServer::Execute() {
  TBaseThread::Execute();
  // Port 0, or a failed start, leaves active_ false, so the loop below only sleeps and the server
  // reports itself disabled.
  if (Port_ != 0) {
    try {
      StartServer();
      InternalLog(kRule);
      InternalLog(TM2Name + " Server enabled on local port : " + std::to_string(Port_) + PortTraffic());
      if (TM2Port == TTM2Port::TM2LIMITED) {
        InternalLog(TM2Name + " Port listening period : " + std::to_string(POn) +
                    " Min/s.  -  Port Blocking period : " + std::to_string(POff) + " minutes.");
        // A device idle longer than one listening window is dropped within that window: POn 10
        // with an inactivity of 30 gives 10.
        if (POn < InactivityPer_.load()) InactivityPer_.store(POn);
      }
      InternalLog("Connection inactivity set to " + std::to_string(InactivityPer_.load()) + " Min/s.");
    } catch (const std::exception& e) {
      InternalLog("Can not enable " + TM2Name + " server - " + e.what());
    }
  }
  InternalLog(kRule);
  LastPoll = 0;
  Sleep(100);
  if (active_.load()) {
    Listening.store(true);
    CycleStart = Now();
  } else {
    InternalLog(TM2Name + " Server disabled for this instance.");
  }
  SetRegistryListening(Listening.load());
  while (!Terminated()) {
    Dormir(500);
    if (Terminated() || !active_.load()) continue;
    try {
      Do_Stuff();
    } catch (const std::exception& e) {
      InternalLog(std::string("Error : ") + e.what());
    }
  }
  StopServer();
}

void TTM2TCPServer::Do_Stuff() {
  if (TM2Port == TTM2Port::TM2LIMITED) {
    if (Listening.load()) {
      // Raising ShuttingDown makes the acceptor close new sockets at once. It also ends every
      // connection loop in SrvExecute on its next check.
      if (MinutesBetween(CycleStart, Now()) >= POn) {
        InternalLog(kRule);
        InternalLog("Listening time has ended... closing listening port for " + std::to_string(POff) + " minutes....");
        ShuttingDown.store(true);
        Sleep(250);
        Listening.store(false);
        CycleStart = Now();
        InternalLog(kRule);
        SetRegistryListening(false);
      }
    } else if (MinutesBetween(CycleStart, Now()) >= POff) {
      InternalLog(kRule);
      InternalLog("Blocking time has ended... Opening port for " + std::to_string(POn) + " minutes....");
      // Reopening clears ShuttingDown. Resetting LastPoll makes the status lines below come out on
      // this same pass.
      ShuttingDown.store(false);
      Listening.store(true);
      CycleStart = Now();
      LastPoll = 0;
      InternalLog(kRule);
      SetRegistryListening(true);
    }
  }
  // Status lines come out at most once every 30 seconds.
  if (LastPoll != 0 && SecondsBetween(LastPoll, Now()) < 30) return;
  LastPoll = Now();
  if (TM2Port == TTM2Port::TM2LIMITED) {
    InternalLog(kRule);
    InternalLog(Listening.load() ? "-> TM2 Limited is in open window state  <-"
                                 : "-> TM2 Limited is in close window state  <-");
  }
  std::vector<TTM2Imei> entries;
  // Empty filters match every entry of this port.
  OnMain([&] { entries = registry_.GetImeis(TM2Port, "", "", ""); });
  if (entries.empty()) return;
  InternalLog(kRule);
  for (const auto& e : entries) {
    if (e.TM2State == TClientState::ClientValidated) {
      std::string line = "-> IMEI " + e.CONX_IMEI + " IP " + e.TM2ClientIP + " Plant ID " + e.COD_ID_GROUP +
                         " Conx ID " + e.COD_ID_CONX + " Validated!";
      if (e.DataTimeStmp != 0) line += " - Last data : " + HelperWrapper.SafeDatetimetostr(e.DataTimeStmp);
      InternalLog(line + " <-");
    } else {
      InternalLog("-> IMEI " + e.CONX_IMEI + " Plant ID " + e.COD_ID_GROUP + " Conx ID " + e.COD_ID_CONX +
                  " Disconnected <-");
    }
  }
  InternalLog(kRule);
}

void TTM2TCPServer::StartServer() {
  int fd = -1;
  if (adopted_fd_ >= 0) {
    // Taken with exchange so that the destructor does not close the same socket again.
    fd = std::exchange(adopted_fd_, -1);
  } else {
    fd = net::BindTcp(bind_address_, Port_);
  }
  try {
    net::Listen(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  {
    // Published under the mutex that StopServer reads it under.
    std::lock_guard lock(stop_mutex_);
    listen_fd_ = fd;
  }
  try {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (...) {
    std::lock_guard lock(stop_mutex_);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw;
  }
  // Set only once the acceptor runs, so Execute never sees an active server without one.
  active_.store(true);
}

void TTM2TCPServer::StopServer() {
  {
    std::lock_guard lock(stop_mutex_);
    // Runs once. A server that never opened its socket is only marked stopped.
    if (stopped_) return;
    stopped_ = true;
    if (listen_fd_ < 0) return;
  }
  // Signals first so that the accept wait and every connection's waits return. The acceptor is
  // joined before its socket is closed, and the connections are stopped last.
  ShuttingDown.store(true);
  wake_.RequestStop();
  acceptor_wake_.RequestStop();
  Sleep(100);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  active_.store(false);
  conns_.StopAll();
  Sleep(200);
}

void TTM2TCPServer::AcceptLoop() {
  while (!acceptor_wake_.StopRequested()) {
    std::string ip;
    const int fd = net::AcceptWoken(listen_fd_, acceptor_wake_, ip);
    // Also when a connection that ended woke the acceptor.
    conns_.ReapFinished();
    // A negative result means the wait was woken or failed, not that a device came.
    if (fd < 0) continue;
    // A blocked port drops devices at once.
    if (ShuttingDown.load()) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->peer = ip;
    // Beyond kMaxConnections, or when no thread could be started, the device's socket is closed at
    // once.
    if (conns_.Start(std::move(conn), kMaxConnections, [this](Connection& c) { Serve(c); }) !=
        net::Admission::Started) {
      ::close(fd);
    }
  }
}

void TTM2TCPServer::Serve(Connection& conn) {
  SrvConnect(conn);
  SrvExecute(conn);
  SrvDisconnect(conn);
  // Marked finished before the acceptor is nudged, so that ReapFinished finds it.
  conn.finished.store(true);
  MainThread::Instance().Wake();
  // The acceptor lets go of the connection now (its socket, its thread), not when the next
  // device comes.
  acceptor_wake_.Nudge();
}

void TTM2TCPServer::SrvConnect(Connection& conn) {
  net::SetKeepAlive(conn.fd, kKeepAliveSeconds);
  TTM2Clientinfo& ctx = conn.ctx;
  ctx.ClientImei = TTM2Imei{};
  ctx.ClientImei.TM2PORT = TM2Port;
  ctx.ClientImei.TM2ClientIP.clear();
  ctx.Connect_time = Now();
  // Every device starts in ClientValidating, with an empty entry until its IMEI is found.
  ctx.ClientImei.TM2State = TClientState::ClientValidating;
  ctx.IN_DATA.clear();
  ctx.OUT_DATA.clear();
  InternalLog(kRule);
  InternalLog("Connection being made from " + conn.peer + " Validating...");
  InternalLog(kRule);
}

void TTM2TCPServer::SrvExecute(Connection& conn) {
  wake_.WaitFor(kPassPause, false);
  if (ShuttingDown.load()) return;
  TTM2Clientinfo& ctx = conn.ctx;
  std::mt19937 rng(std::random_device{}());
  TTM2LoginHooks hooks;
  // The hooks capture locals by reference and are used only inside this loop.
  hooks.FindImei = [&](const std::string& imei) {
    std::vector<TTM2Imei> found;
    OnMain([&] { found = registry_.GetImeis(TM2Port, imei, "", ""); });
    return found;
  };
  hooks.SetValidated = [&](const TTM2Imei& e) {
    OnMain([&] {
      registry_.SetImeiStat(TM2Port, e.CONX_IMEI, e.COD_ID_GROUP, e.COD_ID_CONX, e.TM2ClientIP,
                            TClientState::ClientValidated);
    });
  };
  hooks.Log = [this](const std::string& line) { InternalLog(line); };
  hooks.Rng = &rng;

  std::string reason;
  bool open = true;
  while (open && !ShuttingDown.load() && reason.empty()) {
    try {
      std::vector<uint8_t> toDevice;
      TTM2Imei& me = ctx.ClientImei;
      // Read before this pass's receive, so a device validated during the pass starts trading
      // bytes on the next pass.
      const bool validated = me.TM2State == TClientState::ClientValidated;
      if (validated) {
        TClientState state = TClientState::ClientShouldQuit;
        // Bytes gathered since the last pass go to the registry, which answers with the bytes for
        // the device. A failed hand-off counts as ClientShouldQuit.
        const std::vector<uint8_t> fromDevice = std::move(ctx.IN_DATA);
        ctx.IN_DATA.clear();
        if (!OnMain([&] {
              toDevice = registry_.GetImeiData(TM2Port, me.CONX_IMEI, me.COD_ID_GROUP, me.COD_ID_CONX, fromDevice,
                                               state);
            })) {
          state = TClientState::ClientShouldQuit;
        }
        me.TM2State = state;
        // ClientShouldQuit and ClientNotConnected sort below ClientValidated, so either one ends
        // the loop.
        if (state < TClientState::ClientValidated) reason = "Forcing remote TM2 disconnection!";
      }
      // What is waiting, or what comes within 10 ms, one chunk at most per pass.
      net::RxRequest wait;
      wait.capacity = kRecvChunk;
      wait.deadline = TWakeSignal::Clock::now() + kDataWait;
      wait.gap = std::chrono::milliseconds(0);
      std::vector<uint8_t> got;
      const net::RxEnd end = net::ReceiveBounded(conn.fd, wake_, wait, got);
      // The pass still handles what arrived before the end; the loop stops only at its next check.
      if (end == net::RxEnd::Closed || end == net::RxEnd::Failed) open = false;
      const bool received = !got.empty();
      if (received) {
        ctx.Connect_time = Now();
        ctx.IN_DATA.insert(ctx.IN_DATA.end(), got.begin(), got.end());
        if (me.TM2State != TClientState::ClientValidated && reason.empty()) {
          if (TM2DoValidate(ctx, conn.peer, hooks)) reason = "Requiring TM2 Disconnection...";
        }
      }
      if (!received && reason.empty() && open) {
        const int period = InactivityPer_.load();
        // Measured from the last bytes received. With a period of 10 and bytes last at 12:00, a
        // silent pass at 12:10 ends the connection.
        if (MinutesBetween(ctx.Connect_time, Now()) >= period) {
          reason = "Connection inactivity detected. " + std::to_string(period) + " Min. without communications.";
        }
      }
      if (open) {
        // A validated device gets the registry's bytes; before that, only the login challenge is
        // sent.
        if (validated) {
          if (!toDevice.empty() && !SendAll(conn.fd, toDevice)) open = false;
        } else if (!ctx.OUT_DATA.empty()) {
          const std::vector<uint8_t> out = std::move(ctx.OUT_DATA);
          ctx.OUT_DATA.clear();
          if (!SendAll(conn.fd, out)) open = false;
        }
      }
      wake_.WaitFor(kPassPause, false);
    } catch (const std::exception& e) {
      reason = std::string("Error : ") + e.what();
    }
  }
  ctx.IN_DATA.clear();
  InternalLog(reason.empty() ? "Client will be disconnected" : reason);
  ::shutdown(conn.fd, SHUT_RDWR);
}

void TTM2TCPServer::SrvDisconnect(Connection& conn) {
  // During shutdown the lines are not logged, but the registry entry is still updated.
  const bool quiet = ShuttingDown.load();
  TTM2Clientinfo& ctx = conn.ctx;
  TTM2Imei& me = ctx.ClientImei;
  if (!quiet) InternalLog(kRule);
  // Only a device whose IMEI was found has a registry entry to mark.
  if (!me.CONX_IMEI.empty()) {
    if (!quiet) {
      InternalLog("IMEI " + me.CONX_IMEI + " IP " + me.TM2ClientIP + " Plant ID " + me.COD_ID_GROUP + " Conx ID " +
                  me.COD_ID_CONX + " Disconnected");
    }
    OnMain([&] {
      registry_.SetImeiStat(TM2Port, me.CONX_IMEI, me.COD_ID_GROUP, me.COD_ID_CONX, me.TM2ClientIP,
                            TClientState::ClientNotConnected);
    });
    me.CONX_IMEI.clear();
    me.TM2State = TClientState::ClientNotConnected;
    ctx.IN_DATA.clear();
  } else if (!quiet) {
    InternalLog("Client disconnected from IP " + conn.peer);
  }
  if (!quiet) InternalLog(kRule);
}

}  // namespace calv
