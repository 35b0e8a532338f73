#pragma once
// The TM2 device server: a worker thread that listens for TM2 devices on one port kind,
// logs them in against the registry and passes their bytes through it, one thread per
// device. The limited port alternates between a listening period and a blocking period, in
// which it refuses devices and ends the connected ones.
//
// Every registry call is handed to the main thread, where the registry lives.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/base_thread.h"
#include "base/served_connections.h"
#include "base/wake_signal.h"
#include "tm2/imei_helper.h"
#include "tm2/tm2_login.h"

namespace calv {

// The limited port's text: "port,listening minutes,blocking minutes". Each period is 30 when
// the text has fewer than three parts or the part is not a number, at most 720, at least 1.
struct TTM2LimitedPort {
  int Port = 0;
  int POn = 30;
  int POff = 30;
};
TTM2LimitedPort ParseTM2LimitedPort(const std::string& text);

class TTM2TCPServer : public TBaseThread {
 public:
  static constexpr int kMaxConnections = 250;

  // Created suspended. The inactivity period is clamped to 2..1440 minutes; the periods
  // matter for the limited port only. The server listens on the loopback address unless
  // another one is given.
  TTM2TCPServer(const Tdata& id, TIMEIHelper& registry, int aPort, TTM2Port tm2Port, int inactivityMin, int pOn,
                int pOff, std::string bindAddress = "127.0.0.1");
  ~TTM2TCPServer() override;

  // Serves on a socket already bound (tests hand in ports the system chose); call before
  // Start. The server owns it from then on.
  void AdoptBoundSocket(int fd);

  int InactivityPer() const { return InactivityPer_.load(); }
  // Connections being served now.
  int ActiveConnections() const;

  const std::string TM2Name;

 protected:
  void Execute() override;
  // The periodic step: the limited port's periods, then the status lines.
  void Do_Stuff();

 private:
  struct Connection {
    int fd = -1;
    std::string peer;
    TTM2Clientinfo ctx;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Opens the port and starts accepting; throws when the port cannot be opened.
  void StartServer();
  // Refuses new devices, ends every connection and joins every server thread. Safe on the
  // main thread, which keeps serving the connections' hand-offs meanwhile.
  void StopServer();
  void AcceptLoop();
  void Serve(Connection& conn);
  void SrvConnect(Connection& conn);
  void SrvExecute(Connection& conn);
  void SrvDisconnect(Connection& conn);
  // Runs a registry call on the main thread; false when it could not be handed over.
  bool OnMain(const std::function<void()>& call);
  void SetRegistryListening(bool on);
  void Sleep(int ms) const;
  std::string PortTraffic() const;

  TIMEIHelper& registry_;
  const TTM2Port TM2Port;
  const int Port_;
  const int POn;
  const int POff;
  const std::string bind_address_;
  std::atomic<int> InactivityPer_;
  std::atomic<bool> ShuttingDown{false};
  std::atomic<bool> Listening{false};
  std::atomic<bool> active_{false};  // the socket is listening
  TDateTime LastPoll = 0;            // server thread only
  TDateTime CycleStart = 0;          // server thread only

  int adopted_fd_ = -1;
  int listen_fd_ = -1;
  // Raised by StopServer: every connection's waits end at once.
  TWakeSignal wake_;
  // The acceptor's own: raised by StopServer, nudged by a connection that ended. A nudge of
  // the connections' shared signal could be taken by another connection's wait instead.
  TWakeSignal acceptor_wake_;
  std::thread acceptor_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  net::ServedConnections<Connection> conns_;
};

}  // namespace calv
