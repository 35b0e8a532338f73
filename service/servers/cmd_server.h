#pragma once
// The console command server: the service's operator port. One worker thread of the
// service entry that listens on the loopback address, greets each connection with the run's
// challenge and answers one-line commands, one thread per connection. Every command that
// reads or changes service state runs its service call inside one hand-off to the main
// thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/served_connections.h"
#include "servers/client_info.h"

namespace calv {

class TCmdServer : public TBaseThread {
 public:
  using Clock = TWakeSignal::Clock;
  // A connection that has not unlocked this long after it was accepted is closed, so that
  // connections that never unlock cannot take every place of the port from the operators:
  // whatever holds it then (a wait for its next line, a batch of lines, the pause after a
  // refused code, a reply its client does not read). An unlocked connection stays however
  // long it idles or takes to read.
  static constexpr std::chrono::seconds kUnlockDeadline{30};
  // The pause before a refused code is answered.
  static constexpr std::chrono::milliseconds kUnlockPause{1000};

  // Created suspended and inactive; the port 0 stands for the default port.
  TCmdServer(const Tdata& id, IConsoleService& service, const std::string& localDB, int port);
  ~TCmdServer() override;

  // Serves on a socket already bound to a loopback port instead of binding the port itself;
  // call before Start. The server owns the socket from then on. Tests hand in ports they got
  // from the system and kept, so no other process can take them in between.
  void AdoptBoundSocket(int fd);

  // The listening port (the default once the thread has replaced 0).
  int Port() const { return port_.load(); }
  bool ShuttingDown() const { return shutting_down_.load(); }
  // True from a successful start until the server is stopped.
  bool Listening() const { return listening_.load(); }
  // The challenge of this server run; empty before the start.
  std::string ServerLogID() const;
  // The clock the unlock deadline and the pause after a refused code are measured on; call
  // before Start. A connection looks at it again when what was left of its wait has passed on
  // the real clock, when its client sends or takes something, and when told that it moved.
  void SetClockForTesting(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
  // Makes every open connection look at the clock again at once; for tests that move it.
  void ClockMovedForTesting();

  const std::string LocalDB;    // the local configuration copy a reload deletes
  const std::string ServiceID;  // the service identifier

 protected:
  void Execute() override;

 private:
  struct TConnection {
    int fd = -1;
    TClientinfo info;
    std::thread thread;
    std::atomic<bool> finished{false};
    // Every wait of the connection sleeps on it: raised when the server stops, nudged when
    // the clock moves.
    TWakeSignal wake;
    // On the server's clock; it counts only while the connection is locked.
    Clock::time_point unlockBy{};
    std::string line;  // the request line read so far
    bool tooLong = false;
  };
  // How a wait of a connection ended.
  enum class Waited { Ready, Due, Stop };

  bool StartServer();
  // Refuses new connections, closes every open one and joins all server threads. Runs once;
  // safe on the main thread, where pending hand-offs of the connections are served meanwhile.
  void StopServer();
  void ListenLoop();
  void Accept(int fd, const std::string& peer);
  void Serve(TConnection& conn);
  // Reads and answers what the client sent, line by line; false once the connection is to end.
  bool ServeInput(TConnection& conn);
  // Waits until the client sends (POLLIN) or takes (POLLOUT) something; false once the
  // connection is to end: a stop, or a locked connection's deadline, which is logged.
  bool AwaitSocket(TConnection& conn, short events);
  // Writes the whole text; false once the connection is to end (the peer is gone, a stop, or
  // a locked connection's deadline passed while its client took nothing).
  bool Send(TConnection& conn, const std::string& data);
  // A reply, or nothing with `close` set.
  std::string HandleLine(TConnection& conn, const std::string& line, bool& close);
  std::string Unlock(TConnection& conn, const std::vector<std::string>& params, bool& close);
  // Waits until the socket has one of `events` (none: a pause), the connection is stopped,
  // or `until` on the server's clock; Due also when the socket is ready only by then.
  Waited WaitOnClock(TConnection& conn, short events, Clock::time_point until);
  // True once a locked connection is past its deadline, which is then logged with its peer;
  // the connection is then to be closed.
  bool PastDeadline(const TConnection& conn);
  // Ends every wait of every connection, for good.
  void StopConnections();

  IConsoleService& service_;
  std::atomic<int> port_;
  // kUnlockDeadline, or the shorter one that CALV_CONSOLE_UNLOCK_SECONDS (1 to 30) gives, with
  // which tests of the whole program run.
  const std::chrono::seconds unlock_deadline_;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
  int adopted_fd_ = -1;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> listening_{false};
  // Raised when the server stops: ends the listener's wait.
  TWakeSignal server_stop_;

  mutable std::mutex challenge_mutex_;
  std::string server_log_id_;

  std::mutex stop_mutex_;
  bool started_ = false;
  bool stopped_ = false;

  int listen_fd_ = -1;
  std::thread listener_;
  net::ServedConnections<TConnection> conns_;
};

}  // namespace calv
