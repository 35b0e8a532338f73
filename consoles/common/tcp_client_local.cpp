#include "tcp_client_local.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace calv::console::local {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollEveryMs = 500;
constexpr int kClockEveryMs = 5000;

bool Due(const std::optional<Clock::time_point>& last, int everyMs) {
  return !last || Clock::now() - *last > std::chrono::milliseconds(everyMs);
}

}  // namespace

TTCPClient::TTCPClient(TLocalConsoleView& view, TClientOptions options)
    : view_(view), options_(std::move(options)) {}

TTCPClient::~TTCPClient() { runner_.Shutdown(); }

void TTCPClient::GetRdapsList(const std::string& AIP, int APuerto) {
  Host_ = AIP;
  Port_ = APuerto;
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
  runner_.Start([this, host = Host_, port = Port_, options = options_,
                 handler = std::move(ClientList)](TWorker& w) {
    std::string error;
    std::optional<std::string> version;
    std::vector<std::string> list;
    try {
      TCmdConnection c(options, &w.Cancel());
      error = c.Unlock(host, port, kLocalUnlockTexts);
      if (error.empty()) {
        std::string answer;
        if (c.GetCmd("ver", answer)) {
          version = answer;
          if (c.GetCmd("clients", answer)) {
            list = SplitCommaText(answer);
          } else {
            error = answer;
          }
        } else {
          error = answer;
        }
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    w.Blocking([&] {
      if (version) ServerVersion_ = *version;
      view_.EnableMainForm();
      if (!list.empty()) {
        if (handler) handler(list);
      } else {
        view_.show_toast(error.empty() ? kNoClients : error);
      }
    });
  });
}

void TTCPClient::GetClientsThreads(const std::string& Client) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, Client](TWorker& w) {
    std::string error;
    TClientStatus status = TClientStatus::SUnknow;
    std::vector<std::string> list;
    try {
      TCmdConnection c(options, &w.Cancel());
      error = c.Unlock(host, port, kLocalUnlockTexts);
      if (error.empty()) {
        std::string answer;
        if (c.GetCmd("status " + Client, answer)) {
          status = ClientStatusFromName(answer);
          if (status == TClientStatus::SRunning) {
            if (c.GetCmd("threads " + Client, answer)) {
              list = SplitCommaText(answer);
            } else {
              error = answer;
            }
          }
        } else {
          error = answer;
        }
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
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
    bool keepReading = false;
    try {
      TCmdConnection c(options, &w.Cancel());
      if (c.Unlock(host, port, kLocalUnlockTexts).empty()) {
        if (!DontUpdateInfo && !keys.empty()) {
          std::vector<std::pair<std::string, std::string>> statuses;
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
        std::vector<int64_t> counters(keys.size(), 0);
        keepReading = true;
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
            for (std::size_t i = 0; i < keys.size() && keepReading; ++i) {
              std::vector<TBufferlogItem> items;
              std::string answer;
              if (c.GetCmd("bufferlog " + Client + " " + keys[i] + " " + std::to_string(counters[i]), answer)) {
                items = ParseBufferlogReply(answer, counters[i]);
              }
              bool next = false;
              w.Blocking([&] {
                for (const auto& item : items) view_.Log(item.key, item.line);
                next = view_.IsReadingClientLog();
              });
              keepReading = next;
              w.Sleep(10);
            }
          } else {
            w.Sleep(50);
          }
        } while (keepReading && c.Connected());
        w.Sleep(100);
      }
    } catch (const std::exception& e) {
      w.Queued([this, message = std::string(e.what())] { view_.show_toast(message); });
    }
    w.Blocking([&] { view_.ReaderEnded(keepReading); });
  });
}

void TTCPClient::EndReader() {
  if (reader_ == 0) return;
  runner_.End(reader_);
  reader_ = 0;
}

bool TTCPClient::ReaderRunning() const { return reader_ != 0 && runner_.Running(reader_); }

void TTCPClient::RestartClient(const std::string& Client) { RunControl(TControl::Restart, "restart " + Client, 500); }

void TTCPClient::ReloadService() { RunControl(TControl::Reload, "reload", 500); }

void TTCPClient::StopClient(const std::string& Client) { RunControl(TControl::Stop, "stop " + Client, 1000); }

void TTCPClient::RunControl(TControl control, const std::string& command, int pauseMs) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, control, command, pauseMs](TWorker& w) {
    std::string error;
    bool ok = false;
    try {
      TCmdConnection c(options, &w.Cancel());
      error = c.Unlock(host, port, kLocalUnlockTexts);
      if (error.empty()) {
        std::string answer;
        ok = c.GetCmd(command, answer) && answer == "OK";
        if (!ok) error = answer;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The connection is closed by now; the pause gives the service time to act on it.
    w.Sleep(pauseMs);
    w.Blocking([&] {
      switch (control) {
        case TControl::Restart: view_.RestartClientDone(ok, error); break;
        case TControl::Reload: view_.ReloadServiceDone(ok, error); break;
        case TControl::Stop: view_.StopClientDone(ok, error); break;
      }
    });
  });
}

}  // namespace calv::console::local
