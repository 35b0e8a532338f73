#pragma once
// The management program's command-port client.
//
// Every request runs on a worker thread of its own with a new connection to the service's
// command port (IPv4, connect and read time-outs from TClientOptions), unlocks it, sends its
// commands and closes it when it ends. Results come back as calls of the callbacks given
// with the request, always on the thread that created the client (the GUI thread, whose
// event loop must run): lists, log lines and the reader's end by a blocking hand-off (the
// worker waits until the callback has run), the reader's status header and error notices
// queued. Notices and failures go to the log callback as text lines.
//
// Lifetime: the window that owns the client destroys it when it closes. Destroying the
// client drops every result not handed over yet, so no callback runs afterwards, and ends
// its workers before it returns. Requests may overlap; each one is independent.
//
// All member functions must be called on the thread that created the client.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmd_connection.h"
#include "identity.h"
#include "request_runner.h"

namespace calv::console::management {

using TLogProc = std::function<void(const std::string&)>;
using TClientListProc = std::function<void(const std::vector<Tdata>&)>;
using TreadEndProc = std::function<void()>;
using Tstatfunc = std::function<bool()>;

class TTCPClient {
 public:
  // ALogProc receives every notice of the client; it may be empty.
  explicit TTCPClient(TLogProc ALogProc, TClientOptions options = {});
  ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  // The service's answer to the last successful "ver"; set just before a plant list's
  // callback runs.
  const std::string& ServerVersion() const { return ServerVersion_; }
  const std::string& Host() const { return Host_; }
  int Port() const { return Port_; }

  // Remembers host and port for every later request, then sends "ver" and "clients". The
  // identity lines that parse (SplitIDInfo) go to ClientList, at least one; when none do,
  // the log gets the error text, or kNoClients when there is none.
  void GetClients(const std::string& AIP, int APuerto, TClientListProc ClientList);

  // Sends "status <Client>" and, when that answers "SRunning", "threads <Client>". A plant
  // that is not running logs its status text, two blanks and the error text; otherwise the
  // parsed thread lines go to ClientThreads, at least one, or the log gets the error text
  // or kNoThreads.
  void GetClientsThreads(const std::string& Client, TClientListProc ClientThreads);

  // Follows one log: asks "status <Client> <Thread>", logs a three-line header with that
  // status and, while it is "SRunning", polls "bufferlog <Client> <Thread> <counter>" at most
  // every 500 ms, logging each new line once, oldest first. After each poll's lines it asks
  // GetReadStat (when given) whether to go on. It ends when that answers false, when the
  // connection closes (the service reloads, say) or on an error (logged); readEndProc (when
  // given) then runs once.
  void GetClientsThreadsBufferedLog(const std::string& Client, const std::string& Thread,
                                    TreadEndProc readEndProc, Tstatfunc GetReadStat);

  // Whether a request is still running. Every request ends with a blocking hand-off (queued
  // notices go before it), so a window that waits, serving events, until this is false has
  // had every result of its requests handed back.
  bool Busy() const { return runner_.AnyRunning(); }

  // Passes S to the log callback, when there is one.
  void showlog(const std::string& S) const;

 private:
  TLogProc LogProc;
  std::string ServerVersion_;
  int Port_ = 0;
  std::string Host_;
  TClientOptions options_;
  TRequestRunner runner_;
};

}  // namespace calv::console::management
