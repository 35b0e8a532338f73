#include "tcp_client_management.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace calv::console::management {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollEveryMs = 500;
const std::string kHeaderRule(51, '-');

std::vector<Tdata> ParseLines(const std::vector<std::string>& lines) {
  std::vector<Tdata> out;
  for (const auto& line : lines) {
    Tdata d;
    if (SplitIDInfo(line, d)) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

TTCPClient::TTCPClient(TLogProc ALogProc, TClientOptions options)
    : LogProc(std::move(ALogProc)), options_(std::move(options)) {}

TTCPClient::~TTCPClient() { runner_.Shutdown(); }

void TTCPClient::showlog(const std::string& S) const {
  if (LogProc) LogProc(S);
}

void TTCPClient::GetClients(const std::string& AIP, int APuerto, TClientListProc ClientList) {
  Host_ = AIP;
  Port_ = APuerto;
  runner_.Start([this, host = Host_, port = Port_, options = options_,
                 handler = std::move(ClientList)](TWorker& w) {
    std::string error;
    std::optional<std::string> version;
    std::vector<Tdata> list;
    try {
      TCmdConnection c(options, &w.Cancel());
      error = c.Unlock(host, port, kManagementUnlockTexts);
      if (error.empty()) {
        std::string answer;
        if (c.GetCmd("ver", answer)) {
          version = answer;
          if (c.GetCmd("clients", answer)) {
            list = ParseLines(SplitCommaText(answer));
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
      if (!list.empty()) {
        if (handler) handler(list);
      } else {
        showlog(error.empty() ? kNoClients : error);
      }
    });
  });
}

void TTCPClient::GetClientsThreads(const std::string& Client, TClientListProc ClientThreads) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, Client,
                 handler = std::move(ClientThreads)](TWorker& w) {
    std::string error;
    std::string status = "Unknow";
    std::vector<Tdata> list;
    try {
      TCmdConnection c(options, &w.Cancel());
      error = c.Unlock(host, port, kManagementUnlockTexts);
      if (error.empty()) {
        std::string answer;
        if (c.GetCmd("status " + Client, answer)) {
          status = answer;
          if (status == "SRunning") {
            if (c.GetCmd("threads " + Client, answer)) {
              list = ParseLines(SplitCommaText(answer));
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
      if (status != "SRunning") {
        showlog(status + "  " + error);
      } else if (!list.empty()) {
        if (handler) handler(list);
      } else {
        showlog(error.empty() ? kNoThreads : error);
      }
    });
  });
}

void TTCPClient::GetClientsThreadsBufferedLog(const std::string& Client, const std::string& Thread,
                                              TreadEndProc readEndProc, Tstatfunc GetReadStat) {
  runner_.Start([this, host = Host_, port = Port_, options = options_, Client, Thread,
                 readEnd = std::move(readEndProc), readStat = std::move(GetReadStat)](TWorker& w) {
    try {
      TCmdConnection c(options, &w.Cancel());
      std::string status;
      if (c.Unlock(host, port, kManagementUnlockTexts).empty()) {
        std::string answer;
        status = c.GetCmd("status " + Client + " " + Thread, answer) ? answer : "SUnknow";
      }
      w.Queued([this, status] {
        showlog(kHeaderRule);
        showlog(" Thread status  : " + status);
        showlog(kHeaderRule);
      });
      int64_t counter = 0;
      bool keepReading = true;
      if (status == "SRunning") {
        std::optional<Clock::time_point> lastPoll;
        do {
          if (!lastPoll || Clock::now() - *lastPoll > std::chrono::milliseconds(kPollEveryMs)) {
            lastPoll = Clock::now();
            std::vector<TBufferlogItem> items;
            std::string answer;
            if (keepReading &&
                c.GetCmd("bufferlog " + Client + " " + Thread + " " + std::to_string(counter), answer)) {
              items = ParseBufferlogReply(answer, counter);
            }
            bool next = keepReading;
            const bool ran = w.Blocking([&] {
              for (const auto& item : items) showlog(item.line);
              if (readStat) next = readStat();
            });
            keepReading = ran && next;
            w.Sleep(10);
          } else {
            w.Sleep(50);
          }
        } while (keepReading && c.Connected());
      }
      w.Sleep(100);
    } catch (const std::exception& e) {
      w.Queued([this, message = std::string(e.what())] { showlog(message); });
    }
    w.Blocking([&] {
      if (readEnd) readEnd();
    });
  });
}

}  // namespace calv::console::management
