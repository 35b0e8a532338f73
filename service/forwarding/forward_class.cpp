/*
 * Runs the forwarding listener. Start opens the port (an adopted socket, a test source's socket or
 * a new bind) and starts an acceptor thread, which gives each accepted client its own thread while
 * no other client is connected. That thread calls the relay with the bytes gathered in the
 * previous pass and sends back what it returns, until the client closes, stays idle too long or
 * Stop is called. FLock guards the forwarding flag and last-data time that other threads read,
 * client_mutex_ guards the client's socket and thread, and wake_ ends every wait once Stop raises
 * it.
 */
#include "forwarding/forward_class.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/base_thread.h"
#include "base/main_thread.h"
#include "base/tcp_socket.h"

namespace calv {

namespace {

const std::string kRule(30, '-');
constexpr int kKeepAliveSeconds = 600;  // 600000 ms idle time and interval
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr auto kFirstInputWait = std::chrono::milliseconds(10);
constexpr auto kGatherGap = std::chrono::milliseconds(50);

std::mutex g_source_mutex;
// Set by SetBoundSocketSourceForTesting and read by OpenSocket, both under g_source_mutex, so
// every listener in the process shares it.
std::function<int(int)> g_socket_source;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool SendAll(int fd, const std::vector<uint8_t>& data) { return net::SendAll(fd, data.data(), data.size(), 5000); }

// Joins a helper thread of the listener. It may be waiting for the main thread (a relay or a
// log line); when that is us, its hand-offs are served until it is done.
void JoinServing(std::thread& t, const std::atomic<bool>& done) {
  if (!t.joinable()) return;
  // Off the main thread the join below waits plainly, since nothing there needs serving.
  if (MainThread::Instance().IsMainThread()) {
    MainThread::Instance().WaitUntil([&] { return done.load(); });
  }
  t.join();
}

}  // namespace

void TForwardClass::SetBoundSocketSourceForTesting(std::function<int(int port)> source) {
  std::lock_guard lock(g_source_mutex);
  g_socket_source = std::move(source);
}

TForwardClass::TForwardClass(const TforwardDef& def, TFwdType relay, TFwdLogType log)
    : LogType(std::move(log)),
      FwdType(std::move(relay)),
      forwardDef(def),
      inactivity_(def.INACTIVITYPER),
      IPFiltering(def.IPFilter) {}

TForwardClass::~TForwardClass() {
  Stop();
  // Only a socket that Start never took is closed here, because OpenSocket sets adopted_fd_ back
  // to -1 when it hands the socket over.
  if (adopted_fd_ >= 0) ::close(adopted_fd_);
}

void TForwardClass::AdoptBoundSocket(int fd) { adopted_fd_ = fd; }

bool TForwardClass::IsFiltered() const { return IPFiltering.IsIPFiltered() || IPFiltering.IsTimeFiltered(); }

void TForwardClass::Log(const std::string& line) const {
  if (LogType) LogType(line);
}

bool TForwardClass::isForwarding() const {
  std::lock_guard lock(FLock);
  return Forwarding;
}

TDateTime TForwardClass::GetForwardLastdata() const {
  std::lock_guard lock(FLock);
  return ForwardLastdata;
}

int TForwardClass::OpenSocket() {
  // The adopted socket is handed over once; a later Start binds or asks the test source again.
  if (adopted_fd_ >= 0) return std::exchange(adopted_fd_, -1);
  {
    std::lock_guard lock(g_source_mutex);
    if (g_socket_source) {
      // A source that returns a negative value lets the port be bound below as usual.
      const int fd = g_socket_source(forwardDef.PUERTO);
      if (fd >= 0) return fd;
    }
  }
  // Outside tools reach the meters through this port: every local address.
  return net::BindTcp("0.0.0.0", forwardDef.PUERTO);
}

bool TForwardClass::Start() {
  // Cleared before the port opens, so the first client's time is never wiped.
  {
    std::lock_guard lock(FLock);
    ForwardLastdata = 0;
  }
  // A port of 0 or less, or a listener already active, skips the opening, but the pause, the
  // closing rule and the result still follow.
  if (forwardDef.PUERTO > 0 && !active_.load()) {
    try {
      const int fd = OpenSocket();
      try {
        // The socket is closed before rethrowing, so a failed listen or thread start leaves no
        // open port and the catch below only logs.
        net::Listen(fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      listen_fd_ = fd;
      // Settled before the acceptor runs: its very first client is timed and filtered.
      if (inactivity_ < 10) inactivity_ = 10;
      try {
        acceptor_ = std::thread([this] { AcceptLoop(); });
      } catch (...) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw;
      }
      // Set only once the acceptor thread exists, so IsActive never reports a listener without
      // one.
      active_.store(true);
      Log(kRule);
      Log("Forwarding service enabled - Listening on local port : " + std::to_string(forwardDef.PUERTO));
      Log("Forward TCP/IP connection timeout set to " + std::to_string(inactivity_) + " seconds.");
      if (IsFiltered()) {
        for (const auto& line : IPFiltering.GetFilterInfo()) Log(line);
      } else {
        Log("No connection filtering rules are defined!");
      }
    } catch (const std::exception& e) {
      Log("Error - Forwarding service disabled on port " + std::to_string(forwardDef.PUERTO) + " - " + e.what());
    }
  }
  SleepMs(100);
  Log(kRule);
  return active_.load();
}

void TForwardClass::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    // The destructor calls Stop again after an explicit Stop; this flag makes that second call
    // return at once.
    if (stopped_) return;
    stopped_ = true;
  }
  ShuttingDown.store(true);
  wake_.RequestStop();
  // Without an acceptor, Start never opened a port and there is no client to end.
  if (!acceptor_.joinable()) return;
  SleepMs(100);
  // The acceptor has ended, or is logging a refused client.
  JoinServing(acceptor_, acceptor_done_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  active_.store(false);
  std::thread client;
  {
    std::lock_guard lock(client_mutex_);
    // The acceptor is already joined, so no new client can appear. The shutdown wakes the client's
    // blocking receive, and holding client_mutex_ means it never hits a descriptor that
    // ServeClient has already closed and set to -1.
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    // The thread is moved out so the join runs without client_mutex_, which ServeClient takes
    // before it ends.
    client = std::move(client_);
  }
  JoinServing(client, client_done_);
  SleepMs(200);
}

void TForwardClass::AcceptLoop() {
  while (!wake_.StopRequested()) {
    std::string ip;
    const int fd = net::AcceptWoken(listen_fd_, wake_, ip);
    // A negative result is a wake or a failed accept; the loop then checks the stop request again.
    if (fd < 0) continue;
    if (ShuttingDown.load()) {
      ::close(fd);
      continue;
    }
    if (client_busy_.load()) {
      // One client at a time.
      ::close(fd);
      Log("Forward connection refused from " + std::string(ip) + " - a client is already connected");
      continue;
    }
    std::lock_guard lock(client_mutex_);
    if (client_.joinable()) client_.join();  // the previous client's thread has ended
    client_fd_ = fd;
    client_busy_.store(true);
    client_done_.store(false);
    try {
      // The peer address is copied into the thread, because ip belongs to this loop pass.
      client_ = std::thread([this, fd, peerIP = std::string(ip)] { ServeClient(fd, peerIP); });
    } catch (...) {
      ::close(fd);
      client_fd_ = -1;
      client_busy_.store(false);
      client_done_.store(true);
    }
  }
  // Lets JoinServing's wait on the main thread see the acceptor as done.
  acceptor_done_.store(true);
  MainThread::Instance().Wake();
}

void TForwardClass::ServeClient(int fd, const std::string& peer) {
  TFwdClientinfo ctx;
  try {
    FwdConnect(ctx, fd, peer);
    while (!ShuttingDown.load() && FwdExecute(ctx, fd)) {
    }
  } catch (const std::exception& e) {
    Log(std::string("Error : ") + e.what());
  }
  // Runs even after an exception, so the forwarding flag is cleared and the relay is told of the
  // disconnect.
  try {
    FwdDisconnect(ctx);
  } catch (...) {
  }
  {
    std::lock_guard lock(client_mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    client_fd_ = -1;
  }
  // Cleared only after the socket is closed, so the acceptor takes no new client while this one
  // still holds its descriptor.
  client_busy_.store(false);
  client_done_.store(true);
  MainThread::Instance().Wake();
}

void TForwardClass::FwdConnect(TFwdClientinfo& ctx, int fd, const std::string& peer) {
  if (ShuttingDown.load()) {
    ctx.Allow = false;
    return;
  }
  net::SetKeepAlive(fd, kKeepAliveSeconds);
  Log(kRule);
  ctx.Connect_time = Now();
  ctx.ClientIP = peer;
  ctx.IN_DATA.clear();
  // With no rules configured, every client is allowed. A refused client still gets one FwdExecute
  // pass, which logs the refusal and shuts the socket.
  ctx.Allow = IsFiltered() ? IPFiltering.Allow(peer) : true;
  if (ctx.Allow) {
    {
      std::lock_guard lock(FLock);
      Forwarding = true;
      ForwardLastdata = Now();
    }
    Log("Forward connection being made from " + peer);
    Log(kRule);
  }
}

bool TForwardClass::FwdExecute(TFwdClientinfo& ctx, int fd) {
  // The 10 ms pause before each pass ends early once Stop raises wake_.
  wake_.WaitFor(kPassPause, false);
  if (!ctx.Allow) {
    Log("Connection REJECTED BY filter rules from Client " + ctx.ClientIP);
    ::shutdown(fd, SHUT_RDWR);
    wake_.WaitFor(std::chrono::milliseconds(100), false);
    return false;
  }
  if (ShuttingDown.load()) return false;
  // The relay receives the input gathered in the previous pass; the first pass hands it nothing.
  // It is called even without input, so it can return bytes waiting for the client.
  std::vector<uint8_t> toClient = FwdType ? FwdType(ctx.IN_DATA, isForwarding()) : std::vector<uint8_t>{};
  ctx.IN_DATA.clear();

  // One gather: the first input within 10 ms, then whatever follows within 50 ms of the last
  // part, bounded in bytes and time so the relay runs between gathers.
  const auto now = TWakeSignal::Clock::now();
  net::RxRequest gather;
  gather.capacity = kMaxGatherBytes;
  gather.firstBy = now + kFirstInputWait;
  gather.gap = kGatherGap;
  // With the constants here, the whole gather ends at most 10 + 500 = 510 ms after now.
  gather.deadline = now + kFirstInputWait + std::chrono::milliseconds(kMaxGatherMs);
  std::vector<uint8_t> got;
  const net::RxEnd end = net::ReceiveBounded(fd, wake_, gather, got);
  if (end == net::RxEnd::Stop) return false;
  const bool closed = end == net::RxEnd::Closed || end == net::RxEnd::Failed;
  if (got.empty()) {
    // Connect_time moves with each input, so with an inactivity period of 10 the client is dropped
    // after 10 seconds without bytes. A client that has closed leaves without this log line.
    if (!closed && SecondsBetween(ctx.Connect_time, Now()) >= inactivity_) {
      Log("Connection inactivity detected. " + std::to_string(inactivity_) + " secs. without communications.");
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
  } else {
    {
      std::lock_guard lock(FLock);
      ForwardLastdata = Now();
    }
    Log("Fw->Thread : " + TBaseThread::Debug_txt(got));
    ctx.Connect_time = Now();
    ctx.IN_DATA.insert(ctx.IN_DATA.end(), got.begin(), got.end());
  }
  // Relay output for a client that has already closed is dropped.
  if (!closed && !toClient.empty()) {
    if (!SendAll(fd, toClient)) return false;
    Log("Thread->Fw : " + TBaseThread::Debug_txt(toClient));
  }
  return !closed;
}

void TForwardClass::FwdDisconnect(TFwdClientinfo& /*ctx*/) {
  Log(kRule);
  Log("Forward connection disconnected.");
  Log(kRule);
  {
    std::lock_guard lock(FLock);
    Forwarding = false;
  }
  // An empty input together with false tells the relay the client is gone.
  if (FwdType) FwdType({}, false);
}

}  // namespace calv
