#pragma once
// The local console's command-port client. It works like the management program's (one
// worker thread and one new connection per request, unlock first, results handed to the GUI
// thread), but hands its results to the console's main window through TLocalConsoleView,
// and it also restarts and stops plants and reloads the service.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmd_connection.h"
#include "identity.h"
#include "request_runner.h"

namespace calv::console::local {

// What the main window offers the client; every call comes on the GUI thread.
class TLocalConsoleView {
 public:
  virtual ~TLocalConsoleView() = default;
  // The window's content is usable again (list and status results do this first).
  virtual void EnableMainForm() = 0;
  virtual void UpdateRdapList(const std::vector<std::string>& list) = 0;
  virtual void ShowClientThreads(const std::vector<std::string>& list) = 0;
  virtual void ShowNotRunningClient(TClientStatus status, const std::string& text) = 0;
  virtual void show_toast(const std::string& text) = 0;
  // Live-log reader: a log's status, one log line, the service's clock.
  virtual void SetThStatus(const std::string& key, const std::string& status) = 0;
  virtual void Log(const std::string& key, const std::string& line) = 0;
  virtual void showtime(const std::string& text) = 0;
  // Asked after each poll's lines: whether the reader should go on.
  virtual bool IsReadingClientLog() const = 0;
  // The reader has ended; `byItself` when it was still wanted (connection lost, error).
  virtual void ReaderEnded(bool byItself) = 0;
  // Outcomes of the controls: ok when the service answered "OK"; otherwise `text` says why.
  virtual void RestartClientDone(bool ok, const std::string& text) = 0;
  virtual void ReloadServiceDone(bool ok, const std::string& text) = 0;
  virtual void StopClientDone(bool ok, const std::string& text) = 0;
};

class TTCPClient {
 public:
  // The view must outlive the client. Create and use the client on the GUI thread.
  explicit TTCPClient(TLocalConsoleView& view, TClientOptions options = {});
  // Drops every result not handed over yet and ends the workers.
  ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  const std::string& ServerVersion() const { return ServerVersion_; }
  const std::string& Host() const { return Host_; }
  int Port() const { return Port_; }

  // Remembers host and port, connects to nothing and hands back an empty instance list.
  void GetRdapsList(const std::string& AIP, int APuerto);
  // Remembers host and port, sends "ver" and "clients"; a non-empty list of identity lines
  // goes to ClientList, otherwise a toast says why (kNoClients when nothing failed).
  void GetClients(const std::string& AIP, int APuerto, std::function<void(const std::vector<std::string>&)> ClientList);
  // The same two commands to the host and port remembered last, for a list the window keeps
  // in step by itself: the lines (possibly none) and the error text go to `done`, and nothing
  // else reaches the view.
  void FetchClients(std::function<void(const std::vector<std::string>& list, const std::string& error)> done);
  // "status <Client>", and "threads <Client>" when it is running.
  void GetClientsThreads(const std::string& Client);
  // The live-log reader over every key of Conex (the plant's own log first): statuses
  // (unless DontUpdateInfo), then "bufferlog" polls at most every 500 ms per log and
  // "rdaptime" every 5000 ms, until the view no longer wants it or the connection closes.
  // A reader still running is ended first.
  void GetClientsThreadsBufferedLog(const std::string& Client, const std::vector<std::string>& Conex,
                                    bool DontUpdateInfo);
  // Ends the reader now: its pending results are dropped and its thread is joined (unless
  // called from one of its own hand-offs, which only cancels it). No-op without a reader.
  void EndReader();
  bool ReaderRunning() const;

  void RestartClient(const std::string& Client);
  void ReloadService();
  // Client is a plant identifier, or a plant identifier, a blank and a thread key.
  void StopClient(const std::string& Client);

 private:
  // The view's method that takes a control's outcome.
  using TControlDone = void (TLocalConsoleView::*)(bool ok, const std::string& text);
  void RunControl(TControlDone done, const std::string& command, int pauseMs);

  TLocalConsoleView& view_;
  std::string ServerVersion_;
  int Port_ = 0;
  std::string Host_;
  TClientOptions options_;
  TRequestRunner runner_;
  TRequestRunner::TRequestId reader_ = 0;
};

}  // namespace calv::console::local
