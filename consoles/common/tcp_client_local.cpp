/*
 * Each request starts its own worker through `runner_`, copying host, port and options at that
 * moment so a later `GetClients` with another address does not change it, and opens its own
 * connection. Results reach the view by blocking hand-offs on the GUI thread, which may read the
 * worker's locals because the worker waits meanwhile. The live-log reader is the only request
 * whose id is kept (`reader_`), so it can be ended before a new one starts. Restart, stop and
 * reload share `RunControl`, which pairs a command with the view method that takes its outcome.
 */
#include "tcp_client_local.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace calv::console::local {

namespace {

using Clock = TPollClock;

// "rdaptime" goes out at most this often, on a clock of its own beside the bufferlog polls.
constexpr int kClockEveryMs = 5000;

}  // namespace

TTCPClient::TTCPClient(TLocalConsoleView& view, TClientOptions options)
    : view_(view), options_(std::move(options)) {}

// The workers capture `this` and touch `view_` and `ServerVersion_`; shutting the runner down in
// the body ends them while every member still exists.
TTCPClient::~TTCPClient() { runner_.Shutdown(); }

void TTCPClient::GetRdapsList(const std::string& AIP, int APuerto) {
  Host_ = AIP;
  Port_ = APuerto;
  // No connection is made: the only hand-off enables the form and shows an empty list.
  runner_.Start([this](TWorker& w) {
    w.Blocking([this] {
      view_.EnableMainForm();
      view_.UpdateRdapList({});
    });
  });
}

void TTCPClient::GetClients(const std::string& AIP, int APuerto,
                            std::function<void(const std::vector<std::string>&)> ClientList) {
  Host_ = AIP;
  Port_ = APuerto;
  // An empty list shows a toast: the error text, or `kNoClients` when nothing failed.
  FetchClients([this, handler = std::move(ClientList)](const std::vector<std::string>& list, const std::string& error) {
    view_.EnableMainForm();
    if (!list.empty()) {
      if (handler) handler(list);
    } else {
      view_.show_toast(error.empty() ? kNoClients : error);
    }
  });
}

void TTCPClient::FetchClients(
    std::function<void(const std::vector<std::string>& list, const std::string& error)> done) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, done = std::move(done)](TWorker& w) {
    std::optional<std::string> version;
    std::vector<std::string> list;
    const std::string error =
        RunUnlocked(options, &w.Cancel(), host, port, kLocalUnlockTexts,
                    [&](TCmdConnection& c) { return GetVersionAndClients(c, version, list); });
    w.Blocking([&] {
      // `ServerVersion_` is written only here, on the GUI thread, so readers on that thread need
      // no lock.
      if (version) ServerVersion_ = *version;
      if (done) done(list, error);
    });
  });
}

void TTCPClient::GetClientsThreads(const std::string& Client) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, Client](TWorker& w) {
    // Stays `SUnknow` when "status" fails, so that case takes the not-running branch with the
    // error text, e.g. a refused unlock shows `ShowNotRunningClient(SUnknow, error)`.
    TClientStatus status = TClientStatus::SUnknow;
    std::vector<std::string> list;
    const std::string error =
        RunUnlocked(options, &w.Cancel(), host, port, kLocalUnlockTexts, [&](TCmdConnection& c) -> std::string {
          std::string answer;
          if (!c.GetCmd("status " + Client, answer)) return answer;
          status = ClientStatusFromName(answer);
          // A plant that is not running is no error: "threads" is not sent and the error text
          // stays empty.
          if (status != TClientStatus::SRunning) return "";
          if (!c.GetCmd("threads " + Client, answer)) return answer;
          list = SplitCommaText(answer);
          return "";
        });
    w.Blocking([&] {
      view_.EnableMainForm();
      if (status != TClientStatus::SRunning) {
        view_.ShowNotRunningClient(status, error);
      } else if (!list.empty()) {
        view_.ShowClientThreads(list);
      } else {
        view_.show_toast(error.empty() ? kNoThreads : error);
      }
    });
  });
}

void TTCPClient::GetClientsThreadsBufferedLog(const std::string& Client, const std::vector<std::string>& Conex,
                                              bool DontUpdateInfo) {
  // One reader per window: two would hand every line over twice.
  EndReader();
  // The reader works on its own copy of the keys, so the window may rebuild its consoles
  // while an ended reader is still on its way out.
  reader_ = runner_.Start([this, host = Host_, port = Port_, options = options_, Client, keys = Conex,
                           DontUpdateInfo](TWorker& w) {
    // Stays false when the unlock fails; it is still true when the connection closes or an error
    // is thrown inside the loop, which `ReaderEnded` reports as ending by itself.
    bool keepReading = false;
    try {
      TCmdConnection c(options, &w.Cancel());
      if (c.Unlock(host, port, kLocalUnlockTexts).empty()) {
        if (!DontUpdateInfo && !keys.empty()) {
          std::vector<std::pair<std::string, std::string>> statuses;
          // The first key is the plant's own log, so it is shown as running without a "status"
          // command.
          statuses.emplace_back(keys.front(), "SRunning");  // the plant itself is not asked
          for (std::size_t i = 1; i < keys.size(); ++i) {
            std::string answer;
            const bool ok = c.GetCmd("status " + Client + " " + keys[i], answer);
            statuses.emplace_back(keys[i], ok ? answer : "SUnknow");
          }
          w.Blocking([&] {
            for (const auto& [key, status] : statuses) view_.SetThStatus(key, status);
          });
        }
        // One bufferlog counter per key, each moved on only by its own polls.
        std::vector<int64_t> counters(keys.size(), 0);
        keepReading = true;
        // Both start unset; each is set to now when its command goes out.
        std::optional<Clock::time_point> lastClock;
        std::optional<Clock::time_point> lastPoll;
        do {
          if (Due(lastClock, kClockEveryMs)) {
            lastClock = Clock::now();
            std::string clock;
            if (c.GetCmd("rdaptime", clock)) w.Blocking([&] { view_.showtime(clock); });
          }
          if (Due(lastPoll, kPollEveryMs)) {
            lastPoll = Clock::now();
            // `keepReading` is checked per key, so the view can stop the reader in the middle of a
            // round.
            for (std::size_t i = 0; i < keys.size() && keepReading; ++i) {
              const std::vector<TBufferlogItem> items = PollBufferlog(c, Client, keys[i], counters[i]);
              bool next = false;
              // `next` stays false when this hand-off is dropped, so an ended reader stops
              // reading.
              w.Blocking([&] {
                for (const auto& item : items) view_.Log(item.key, item.line);
                next = view_.IsReadingClientLog();
              });
              keepReading = next;
              w.Sleep(10);
            }
          } else {
            // Nothing was due: a short sleep keeps the loop from spinning.
            w.Sleep(50);
          }
        } while (keepReading && c.Connected());
        w.Sleep(100);
      }
    } catch (const std::exception& e) {
      // A queued call must own its data, hence the copied message; it is posted before the final
      // hand-off and so runs before `ReaderEnded`.
      w.Queued([this, message = std::string(e.what())] { view_.show_toast(message); });
    }
    // Reached on every path, after an error too, so the view always learns that the reader ended.
    w.Blocking([&] { view_.ReaderEnded(keepReading); });
  });
}

void TTCPClient::EndReader() {
  if (reader_ == 0) return;
  // `reader_` is cleared even when `End` could only cancel because it was called from one of the
  // reader's own hand-offs.
  runner_.End(reader_);
  reader_ = 0;
}

bool TTCPClient::ReaderRunning() const { return reader_ != 0 && runner_.Running(reader_); }

void TTCPClient::RestartClient(const std::string& Client) {
  RunControl(&TLocalConsoleView::RestartClientDone, "restart " + Client, 500);
}

void TTCPClient::ReloadService() { RunControl(&TLocalConsoleView::ReloadServiceDone, "reload", 500); }

void TTCPClient::StopClient(const std::string& Client) {
  RunControl(&TLocalConsoleView::StopClientDone, "stop " + Client, 1000);
}

void TTCPClient::RunControl(TControlDone done, const std::string& command, int pauseMs) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, done, command, pauseMs](TWorker& w) {
    bool ok = false;
    const std::string error =
        RunUnlocked(options, &w.Cancel(), host, port, kLocalUnlockTexts, [&](TCmdConnection& c) -> std::string {
          std::string answer;
          // Only an answer of exactly "OK" counts as success; any other answer becomes the error
          // text.
          ok = c.GetCmd(command, answer) && answer == "OK";
          return ok ? "" : answer;
        });
    // The connection is closed by now; the pause gives the service time to act on it.
    w.Sleep(pauseMs);
    // Calls the view method chosen by the caller through the member pointer.
    w.Blocking([&] { (view_.*done)(ok, error); });
  });
}

}  // namespace calv::console::local
