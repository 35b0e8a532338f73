/*
 * Runs the management program's requests on workers from `runner_`, each with its own connection
 * and a copy of the host, port and options current when it starts. Results go to the callbacks
 * passed with each request and notices to `LogProc`, all on the GUI thread. Identity lines are
 * turned into `Tdata` by `SplitIDInfo`, and lines that do not parse are left out. No reader id is
 * kept, so several log readers may run at once and each ends by itself.
 */
#include "tcp_client_management.h"

#include <exception>
#include <optional>
#include <utility>

namespace calv::console::management {

namespace {

// A rule of 51 dashes above and below the reader's status line.
const std::string kHeaderRule(51, '-');

// Keeps the order of the lines and leaves out every line `SplitIDInfo` rejects.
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
  // Stored before the request starts, so every later request uses this address.
  Host_ = AIP;
  Port_ = APuerto;
  runner_.Start([this, host = Host_, port = Port_, options = options_,
                 handler = std::move(ClientList)](TWorker& w) {
    std::optional<std::string> version;
    std::vector<Tdata> list;
    const std::string error =
        RunUnlocked(options, &w.Cancel(), host, port, kManagementUnlockTexts, [&](TCmdConnection& c) {
          std::vector<std::string> lines;
          const std::string failure = GetVersionAndClients(c, version, lines);
          // Parsed even when a command failed, so lines that came before the failure still reach
          // the handler.
          list = ParseLines(lines);
          return failure;
        });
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
    // Stays "Unknow" when "status" fails, so the log reads "Unknow", two blanks, then the error
    // text.
    std::string status = "Unknow";
    std::vector<Tdata> list;
    const std::string error =
        RunUnlocked(options, &w.Cancel(), host, port, kManagementUnlockTexts, [&](TCmdConnection& c) -> std::string {
          std::string answer;
          if (!c.GetCmd("status " + Client, answer)) return answer;
          status = answer;
          if (status != "SRunning") return "";
          if (!c.GetCmd("threads " + Client, answer)) return answer;
          list = ParseLines(SplitCommaText(answer));
          return "";
        });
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
      // When the unlock fails, `status` stays empty: the header shows no status and no polling is
      // done.
      if (c.Unlock(host, port, kManagementUnlockTexts).empty()) {
        std::string answer;
        // A failed "status" answer is shown as "SUnknow" and ends the reader after the header.
        status = c.GetCmd("status " + Client + " " + Thread, answer) ? answer : "SUnknow";
      }
      // Queued with its own copy of `status`, so the worker goes on without waiting for the
      // header.
      w.Queued([this, status] {
        showlog(kHeaderRule);
        showlog(" Thread status  : " + status);
        showlog(kHeaderRule);
      });
      int64_t counter = 0;
      bool keepReading = true;
      if (status == "SRunning") {
        std::optional<TPollClock::time_point> lastPoll;
        do {
          if (Due(lastPoll, kPollEveryMs)) {
            lastPoll = TPollClock::now();
            const std::vector<TBufferlogItem> items = PollBufferlog(c, Client, Thread, counter);
            bool next = true;
            const bool ran = w.Blocking([&] {
              for (const auto& item : items) showlog(item.line);
              if (readStat) next = readStat();
            });
            // A dropped hand-off (`ran` false) stops the loop, just as a false from `readStat`
            // does.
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
    // Runs once on every path, after an error too, following any queued notice.
    w.Blocking([&] {
      if (readEnd) readEnd();
    });
  });
}

}  // namespace calv::console::management
