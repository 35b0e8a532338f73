#pragma once
// A forwarding listener: a TCP port that accepts one client at a time and relays raw bytes
// between that client and meter links through a relay callback (a plant's forwarding queues,
// or one reader's own link). Clients can be limited to address fragments, within time
// windows of the day, and are dropped after a period without data.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "base/wake_signal.h"
#include "forwarding/ip_filtering.h"
#include "model/records.h"
#include "servers/client_info.h"

namespace calv {

// The relay: takes the bytes received from the client and whether forwarding is on, and
// returns the bytes to send to the client.
using TFwdType = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& IN_DATA, bool IS_FWD)>;
using TFwdLogType = std::function<void(const std::string&)>;

// The per-client context: Connect_time is the client's last activity.
struct TFwdClientinfo : TClientinfo {
  std::vector<uint8_t> IN_DATA;
};

class TForwardClass {
 public:
  // One gather of client input ends after this many bytes or this long, even while the
  // client keeps sending, so the relay runs between gathers and memory stays bounded.
  static constexpr size_t kMaxGatherBytes = 64 * 1024;
  static constexpr int kMaxGatherMs = 500;

  TForwardClass(const TforwardDef& def, TFwdType relay, TFwdLogType log);
  // Stops the listener when that was not done yet.
  ~TForwardClass();
  TForwardClass(const TForwardClass&) = delete;
  TForwardClass& operator=(const TForwardClass&) = delete;

  // Serves on a socket already bound instead of binding the port; call before Start.
  void AdoptBoundSocket(int fd);
  // Tests hand listeners created out of their reach (a reader's, a plant's) sockets bound to
  // ports of the system's choosing: the source gets the configured port and returns a bound
  // socket, or -1 to let the listener bind the port itself. Empty restores normal binding.
  static void SetBoundSocketSourceForTesting(std::function<int(int port)> source);

  // Opens the port (a port above 0 only) and logs how the listener is set up; true when it
  // listens.
  bool Start();
  // Refuses new clients, ends the connected one and closes the port. On the main thread the
  // client's hand-offs are served while it waits.
  void Stop();

  bool isForwarding() const;
  TDateTime GetForwardLastdata() const;
  bool IsActive() const { return active_.load(); }
  // The inactivity period in seconds, as raised by Start.
  int InactivityPeriod() const { return inactivity_; }

 private:
  void Log(const std::string& line) const;
  // Whether clients are limited by address or time of day at all.
  bool IsFiltered() const;
  int OpenSocket();
  void AcceptLoop();
  void ServeClient(int fd, const std::string& peer);
  void FwdConnect(TFwdClientinfo& ctx, int fd, const std::string& peer);
  // One pass of a connected client; false once the client is gone.
  bool FwdExecute(TFwdClientinfo& ctx, int fd);
  void FwdDisconnect(TFwdClientinfo& ctx);

  const TFwdLogType LogType;
  const TFwdType FwdType;
  const TforwardDef forwardDef;
  int inactivity_;  // raised by Start before the acceptor runs, fixed from then on
  std::atomic<bool> ShuttingDown{false};
  mutable std::mutex FLock;  // Forwarding and ForwardLastdata
  bool Forwarding = false;
  TDateTime ForwardLastdata = 0;
  const TIPFiltering IPFiltering;

  std::atomic<bool> active_{false};
  // Raised by Stop: the acceptor's and the client's waits end at once.
  TWakeSignal wake_;
  int adopted_fd_ = -1;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex client_mutex_;
  std::thread client_;
  int client_fd_ = -1;
  std::atomic<bool> client_busy_{false};
  std::atomic<bool> client_done_{false};
  std::atomic<bool> acceptor_done_{false};
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

}  // namespace calv
