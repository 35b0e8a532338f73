// A reader's link as an operator sees it: a link that cannot be opened is told to the log file
// once, with its reason, and once more when it opens again; a modem call that a stop or a lost
// carrier ends is closed at once, without anything of ours going down the call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iec/iec.h"
#include "readers/connection_reader.h"
#include "readers/iec_reader.h"
#include "service/readers/reader_test_support.h"
#include "service/transports/modem_support.h"
#include "service/transports/pty_support.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace calv {
namespace {

using Clock = std::chrono::steady_clock;
using test::Identity;
using test::Key;
using test::ModemStandIn;
using test::ThreadLines;
using Kind = ModemStandIn::Kind;
using std::chrono::milliseconds;

const std::string kOk = "\r\nOK\r\n";
const std::map<std::string, std::string> kAnswering = {
    {"AT&FE0\r", kOk}, {"ATD 600123456\r", "\r\nCONNECT 9600\r\n"}, {"+++", kOk}, {"ATH0\r", kOk}};
const std::string kModemFields = ",2,&fe0,600123456,1,60";

// Tries to open its link when the test lets it, as a reading cycle does for a meter: connect,
// dial on a modem link, close again.
class TryingReader : public TconnectionReader {
 public:
  using TconnectionReader::TconnectionReader;
  ~TryingReader() override {
    Terminate();
    WaitFor();
  }

  // Lets n more tries run and waits until they are done, serving hand-offs meanwhile.
  bool RunTries(int n) { return gate_.Run(n); }
  std::atomic<int> opened{0};

 protected:
  void Do_Stuff() override {
    while (gate_.Wait(*this)) {
      if (Connect() && DoModemDial(true)) ++opened;
      Disconnect();
      gate_.Done();
    }
  }
  void OnTerminate() override { gate_.Release(); }

 private:
  test::CycleGate gate_;
};

// Each kind of link that cannot be opened: the log file hears of it once, with its reason,
// however many tries fail, and once more when a try opens it; the live log keeps its line of
// every try.
TEST(LinkOutage, OneLogFileLineWhileItCannotBeOpenedAndOneWhenItOpens) {
  struct Case {
    std::string name;
    TTipoConexion kind;
    // Puts what cannot be opened at `link`; without it the link is a modem that stays silent.
    std::function<void(const std::string& link, const test::TempDir& dir)> breakIt;
    std::string reason;
    std::string tryLine;  // the live log's line of each failed try
    bool silentModem;
  };
  const std::vector<Case> cases = {
      {"a serial device that is missing", TTipoConexion::CClasicSerial,
       [](const std::string& link, const test::TempDir& dir) { std::filesystem::create_symlink(dir / "gone", link); },
       "No such file or directory", "No such file or directory", false},
      {"a serial device that is no terminal", TTipoConexion::CClasicSerial,
       [](const std::string& link, const test::TempDir& dir) {
         test::WriteFile(dir / "plain", "a file");
         std::filesystem::create_symlink(dir / "plain", link);
       },
       "not a terminal", "not a terminal", false},
      {"a modem that does not answer", TTipoConexion::CModemSerial, nullptr, "the modem does not answer",
       "The modem does not answer: no call is made", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string link = dir / "ttyLink";
    if (c.breakIt) {
      c.breakIt(link, dir);
    } else {
      std::filesystem::create_symlink(pty.path(), link);
    }
    auto modem = std::make_unique<ModemStandIn>(pty, c.silentModem ? std::map<std::string, std::string>{} : kAnswering,
                                                milliseconds(20));
    ThreadLines lines;
    test::LogFileLines logFile;
    test::FakeDevices devices;
    auto conx = test::Conx("7", c.kind, link + ",9600,8,N,1" + kModemFields, "9");
    TryingReader reader(Identity(conx), conx, devices);
    reader.SetModemTimings(test::QuickModem(50, 300));
    reader.Start();

    ASSERT_TRUE(reader.RunTries(3));
    const std::string head = "Connection ID : 7 (Conx7) of plant P1 - ";
    const std::string down = head + "Link cannot be opened (" +
                             (c.silentModem ? c.reason : "port " + link + ": " + c.reason) +
                             "): its meters are not read until it opens";
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{down});
    int tryLines = 0;
    for (const auto& l : lines.Of(Key(conx))) tryLines += l.ends_with(c.tryLine);
    EXPECT_EQ(tryLines, 3);

    // The link comes back.
    if (c.silentModem) {
      modem.reset();
      modem = std::make_unique<ModemStandIn>(pty, kAnswering, milliseconds(20));
    } else {
      std::filesystem::remove(link);
      std::filesystem::create_symlink(pty.path(), link);
    }
    ASSERT_TRUE(reader.RunTries(1));
    EXPECT_EQ(reader.opened.load(), 1);
    const auto told = logFile.Lines();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[1].starts_with(head + "Link open again after ")) << told[1];
    EXPECT_TRUE(told[1].ends_with(", 3 tries waited")) << told[1];
    test::Stop(reader);
  }
}

// A call that a stop or a lost carrier ends while the reader awaits the meter's reply: the
// reader waits for no time-out and no guard time, nothing but the request goes down the call,
// and the port closes (set to drop DTR on close).
TEST(ModemLink, AStopOrALostCarrierEndsTheCallAtOnce) {
  struct Case {
    std::string name;
    bool stop;    // a stop; otherwise the modem loses the carrier
    int guardMs;  // ours: a stop that waited for it would be seen
    std::string line;
  };
  const std::vector<Case> cases = {
      {"stop", true, 10000, "DTR dropped to end the modem call"},
      {"carrier lost", false, 300, "Modem call lost: NO CARRIER"},
  };
  const iec::Bytes request = iec::BuildFixedFrame(iec::kRequestLinkStatus, 1);
  const std::string requestText(request.begin(), request.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModemStandIn modem(pty, kAnswering, milliseconds(100));
    test::TempDir folder;
    ThreadLines lines;
    test::FakeDevices devices;
    auto conx = test::Conx("1", TTipoConexion::CModemSerial, pty.path() + ",9600,8,N,1" + kModemFields, "2");
    conx.FRAMEPAUSE = 0;
    conx.TIMEOUT = 600000;
    conx.folder = folder.path();
    conx.DISPOSITIVOS.push_back(test::Meter("7"));
    auto reader = std::make_unique<test::OneExchangeReader>(Identity(conx), conx, devices);
    reader->SetModemTimings(test::QuickModem(c.guardMs, 3000));
    reader->Start();
    ASSERT_TRUE(ThreadLines::ServeUntil([&] { return modem.Data() == requestText; }));
    pty.ReleaseNearEnd();

    const auto t0 = Clock::now();
    if (c.stop) {
      reader->Terminate();
      reader->WaitFor();
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    } else {
      modem.DropCall();
      ASSERT_TRUE(ThreadLines::ServeUntil([&] { return reader->done.load(); }));
      EXPECT_FALSE(reader->replied.load());
      // Neither the reply's time-out nor a repeat of the request on a lost link.
      EXPECT_LT(reader->exchangeMs.load(), 10000);
      EXPECT_EQ(lines.Count(Key(conx), iec::kSendErrorLine), 1);
    }
    ASSERT_TRUE(ThreadLines::ServeUntil([&] { return modem.Count(Kind::HungUp) > 0; }));
    test::StopThread(reader);
    EXPECT_EQ(modem.Data(), requestText);
    EXPECT_EQ(lines.Count(Key(conx), c.line), 1);
    EXPECT_TRUE(test::HangsUpOnClose(pty));
  }
}

}  // namespace
}  // namespace calv
