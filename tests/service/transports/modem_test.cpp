#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/transports/modem_support.h"
#include "service/transports/pty_support.h"
#include "service/transports/transport_test_support.h"
#include "transports/modem_serial.h"
#include "transports/phy_interface.h"
#include "transports/serial_port.h"

namespace calv {
namespace {

using test::Bytes;
using test::LogLines;
using test::ModemStandIn;
using test::PtyPair;
using Clock = std::chrono::steady_clock;
using Kind = ModemStandIn::Kind;
using std::chrono::milliseconds;

const std::string kRule(30, '-');
const std::string kOk = "\r\nOK\r\n";
const std::string kConnect = "\r\nCONNECT 9600\r\n";
// The stand-in modem's own guard time; ours is longer, as a modem's S12 is shorter than the
// silence a careful host keeps.
constexpr milliseconds kModemGuard{100};

long long MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// Lines from the first one equal to `from` on.
std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& from) {
  auto it = std::find(lines.begin(), lines.end(), from);
  return {it, lines.end()};
}

TParamsSerial ModemParams(const std::string& port, const std::string& tail = "2,&fe0,600123456,1,60") {
  TParamsSerial p;
  EXPECT_TRUE(TPhyInterface::ParseClasicSerial(port + ",9600,8,N,1," + tail, p));
  return p;
}

// The modem-line changes a port made, which a pseudo-terminal takes without showing them.
struct LineChange {
  TModemLine line;
  bool on;
  Clock::time_point at;
};
class LineChanges {
 public:
  void Add(TModemLine line, bool on) {
    std::lock_guard lock(mutex_);
    list_.push_back({line, on, Clock::now()});
  }
  std::vector<LineChange> Get() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LineChange> list_;
};

// What a port wrote, each write with the moment before it began and the moment after it
// ended: the silence between two writes is at least the time between those two marks.
struct PortWrite {
  std::string text;
  Clock::time_point began, ended;
};
class PortWrites {
 public:
  void Add(PortWrite w) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(w));
  }
  std::vector<PortWrite> Get() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  // The silence our side kept before each write of `text`, in ms (none for a first write).
  std::vector<long long> SilencesBefore(const std::string& text) const {
    const auto writes = Get();
    std::vector<long long> out;
    for (size_t i = 1; i < writes.size(); ++i) {
      if (writes[i].text == text) out.push_back(MsBetween(writes[i - 1].ended, writes[i].began));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PortWrite> list_;
};

class WatchedPort : public TSerialPort {
 public:
  explicit WatchedPort(std::shared_ptr<LineChanges> changes, std::shared_ptr<PortWrites> writes = nullptr)
      : changes_(std::move(changes)), writes_(std::move(writes)) {}

  void WriteAll(const std::vector<uint8_t>& data, int timeoutMs, TWakeSignal& wake) override {
    const auto began = Clock::now();
    TSerialPort::WriteAll(data, timeoutMs, wake);
    if (writes_) writes_->Add({std::string(data.begin(), data.end()), began, Clock::now()});
  }

 protected:
  void SetModemLine(TModemLine line, bool on) override {
    TSerialPort::SetModemLine(line, on);
    changes_->Add(line, on);
  }

 private:
  std::shared_ptr<LineChanges> changes_;
  std::shared_ptr<PortWrites> writes_;
};

TEST(ModemCommands, CompletesInitAndNumber) {
  struct Case {
    std::string init, number, wantInit, wantNumber;
  };
  const std::vector<Case> cases = {
      {"&fe0", "600123456", "AT&FE0", "ATD 600123456"},
      {"at&fe0", "ATDT 600123456", "at&fe0", "ATDT 600123456"},
      {"", "", "AT", "ATD "},
      {"X3", "atd600", "ATX3", "atd600"},
  };
  for (const auto& c : cases) {
    TParamsSerial p;
    p.AtInit = c.init;
    p.TelNumber = c.number;
    CompleteModemCommands(p);
    EXPECT_EQ(p.AtInit, c.wantInit);
    EXPECT_EQ(p.TelNumber, c.wantNumber);
  }
}

// One command and its answer: what ends the wait, what is logged, what it returns.
TEST(ModemCommands, AnswersFailureWordsAndPartialLines) {
  struct Case {
    std::string answer;
    std::string expected;
    bool result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {kOk, "OK", true, {" >> AT\r", " <<   OK  "}},
      {"\r\nCONNECT 9600\r\n", "CONNECT", true, {" >> AT\r", " <<   CONNECT 9600  "}},
      {"\r\nOK\r\n", "CONNECT", true, {" >> AT\r", " <<   OK  "}},
      // A carriage return only at the start: logged once the wait is over.
      {"\rOK", "OK", true, {" >> AT\r", " <<   OK"}},
      {"\r\nBUSY\r\nOK\r\n", "CONNECT", true, {" >> AT\r", " <<   BUSY  OK  "}},
      {"\r\nNO CARRIER\r\n", "CONNECT", false, {" >> AT\r", " <<   NO CARRIER  "}},
      {"\r\nERROR\r\n", "CONNECT", false, {" >> AT\r", " <<   ERROR  "}},
      {"\r\nNO DIALTONE\r\n", "CONNECT", false, {" >> AT\r", " <<   NO DIALTONE  "}},
      {"\r\nNO DIAL TONE\r\n", "CONNECT", false, {" >> AT\r", " <<   NO DIAL TONE  "}},
      {"\r\nBLACKLISTED\r\n", "CONNECT", false, {" >> AT\r", " <<   BLACKLISTED  "}},
      {"\r\nbusy\r\n", "CONNECT", false, {" >> AT\r", " <<   busy  "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModemStandIn modem(pty, {{"AT\r", c.answer}});
    LogLines log;
    TModemSerial serial(ModemParams(pty.path()), log.Sink());
    serial.SetTimings(test::QuickModem());
    ASSERT_TRUE(serial.Connect());
    log.Take();
    // Failure words and answers end the wait long before this time-out.
    EXPECT_EQ(serial.SendModemCommand("AT\r", c.expected, 600), c.result);
    EXPECT_EQ(log.Take(), c.lines);
  }
}

// A modem that answers with an endless stream ends the wait long before its time-out; what
// is kept of the stream, and logged, stays bounded.
TEST(ModemCommands, AFloodingModemEndsTheWait) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
  serial.SetTimings(test::QuickModem());
  ASSERT_TRUE(serial.Connect());
  log.Take();
  test::Flooder flood(pty.master(), 4096, 0, size_t{32} << 20);
  const auto t0 = Clock::now();
  EXPECT_FALSE(serial.SendModemCommand("AT\r", "OK", 30));
  EXPECT_LT(MsBetween(t0, Clock::now()), 10000);
  size_t longest = 0;
  for (const auto& line : log.Lines()) longest = std::max(longest, line.size());
  EXPECT_LE(longest, TModemSerial::kMaxAnswer + 10);
}

TEST(ModemDial, InitDialsAndConnects) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ModemStandIn modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", kConnect}});
  LogLines log;
  TCPhyInterface phy(TTipoConexion::CModemSerial, pty.path() + ",9600,8,N,1,2,&fe0,600123456,1,60", nullptr,
                     log.Sink());
  phy.SetModemTimings(test::QuickModem());
  ASSERT_TRUE(phy.Connect());
  EXPECT_EQ(log.Count("Opening serial port " + pty.path() + " at 9600,8,None,1 RTS/DTR always ON"), 1);
  log.Take();
  ASSERT_TRUE(phy.DoModemDial(true));
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_TRUE(lines[9].rfind("Tiempo transcurrido : ", 0) == 0) << lines[9];
  lines[9] = "elapsed";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kRule, "Iniciando Modem... ", " >> AT&FE0\r", " <<   OK  ", "Modem detectado en la linea serial..",
                       "LLamando....  - Tiempo maximo para efectuar la conexion : 60 segs.",
                       "(Se detecta la conexion cuando el modem devuelve \"OK\" o \"CONNECT...\")",
                       " >> ATD 600123456\r", " <<   CONNECT 9600  ", "elapsed", "Modem conectado."}));
  EXPECT_EQ(modem.Texts(), (std::vector<std::string>{"AT&FE0\r", "ATD 600123456\r"}));
  EXPECT_TRUE(phy.IsConnected());
  EXPECT_EQ(phy.LinkFailure(), "");
}

// A dial that fails closes the port and says why, for the lines that tell an operator.
TEST(ModemDial, AFailedDialClosesThePortAndSaysWhy) {
  struct Case {
    std::string name;
    std::string tail;  // the string's modem fields
    std::map<std::string, std::string> script;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"busy",
       "2,&fe0,600123456,1,60",
       {{"AT&FE0\r", kOk}, {"ATD 600123456\r", "\r\nBUSY\r\n"}, {"ATH0\r", kOk}},
       "the modem answered BUSY"},
      {"no dial tone",
       "2,&fe0,600123456,1,60",
       {{"AT&FE0\r", kOk}, {"ATD 600123456\r", "\r\nNO DIALTONE\r\n"}},
       "the modem answered NO DIALTONE"},
      {"no answer", "2,&fe0,600123456,1,1", {{"AT&FE0\r", kOk}}, "no answer to the dial within 1 s"},
      {"an endless answer",
       "2,&fe0,600123456,1,60",
       {{"AT&FE0\r", kOk}, {"ATD 600123456\r", std::string(TModemSerial::kMaxAnswer + 100, '~')}},
       "the modem answered more than 4096 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModemStandIn modem(pty, c.script);
    LogLines log;
    TModemSerial serial(ModemParams(pty.path(), c.tail), log.Sink());
    serial.SetTimings(test::QuickModem(300, 1000));
    ASSERT_TRUE(serial.Connect());
    log.Take();
    EXPECT_FALSE(serial.DoModemDial(true));
    const auto lines = From(log.Take(), " >> ATD 600123456\r");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "No hay respuesta del modem o es erronea"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " >> ATH0\r"), 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"No se ha podido conectar...", "Serial port closed..."}));
    EXPECT_EQ(serial.LinkFailure(), c.failure);
    EXPECT_FALSE(serial.IsConnected());
    EXPECT_FALSE(serial.IsModemConnected());
  }
}

TEST(ModemDial, PortThatCannotBeOpened) {
  LogLines log;
  TModemSerial serial(ModemParams("/nonexistent/ttyX"), log.Sink());
  serial.SetTimings(test::QuickModem());
  EXPECT_FALSE(serial.DoModemDial(true));
  const auto lines = log.Lines();
  EXPECT_EQ(log.Count("Error on port /nonexistent/ttyX-No such file or directory"), 1);
  EXPECT_EQ(log.Count("Error al intentar escribir en el puerto serial"), 1);
  EXPECT_EQ(lines.back(), "No se ha podido conectar...");
  EXPECT_EQ(log.Count("Iniciando Modem... "), 0);
  EXPECT_EQ(serial.LinkFailure(), "port /nonexistent/ttyX: No such file or directory");
}

TEST(ModemDial, ManualModemIsLeftToTheOperator) {
  LogLines log;
  TModemSerial serial(ModemParams("/nonexistent/ttyX", "2,&fe0,600123456,0,60"), log.Sink());
  EXPECT_FALSE(serial.DoModemDial(false));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "Error! - El modem está configurado para ser gestionado manualmente",
                            "Pero no se ha realizado ninguna conexión antes de realizar la operación..."}));
  serial.DoModemHang(false);
  EXPECT_TRUE(log.Take().empty());
}

// A modem that does not take its initialisation may hold a call an earlier run left up, and
// then passes every command down it as data. The dial escapes with the guard times and hangs
// up first; a modem that then still answers nothing is not dialled at all.
TEST(ModemDial, ASetUpWithoutOKHangsUpAnEarlierCallFirst) {
  struct Case {
    std::string name;
    bool inCall;  // the modem holds a call when the dial begins
    std::map<std::string, std::string> script;
    std::vector<std::string> commands;  // what the modem took for commands, escapes included
    std::string data;                   // what went down the earlier call
    bool result;
    std::string failure;
    int answerMs;  // a silent modem is waited for less
  };
  const std::map<std::string, std::string> answering = {
      {"AT&FE0\r", kOk}, {"ATH0\r", kOk}, {"ATD 600123456\r", kConnect}};
  const std::vector<Case> cases = {
      {"a call left up", true, answering, {"+++", "ATH0\r", "AT&FE0\r", "ATD 600123456\r"}, "AT&FE0\r", true, "", 1000},
      {"an initialisation the modem refuses",
       false,
       {{"AT&FE0\r", "\r\nERROR\r\n"}, {"ATH0\r", kOk}, {"ATD 600123456\r", kConnect}},
       {"AT&FE0\r", "+++", "ATH0\r", "AT&FE0\r", "ATD 600123456\r"},
       "",
       true,
       "",
       1000},
      {"a modem that answers nothing",
       false,
       {},
       {"AT&FE0\r", "+++", "ATH0\r", "AT&FE0\r", "ATH0\r"},
       "",
       false,
       "the modem does not answer",
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModemStandIn modem(pty, c.script, kModemGuard, c.inCall);
    LogLines log;
    auto writes = std::make_shared<PortWrites>();
    TModemSerial serial(ModemParams(pty.path()), log.Sink(),
                        std::make_unique<WatchedPort>(std::make_shared<LineChanges>(), writes));
    serial.SetTimings(test::QuickModem(300, c.answerMs));
    EXPECT_EQ(serial.DoModemDial(true), c.result);
    EXPECT_EQ(modem.Texts(), c.commands);
    EXPECT_EQ(modem.Data(), c.data);
    EXPECT_EQ(log.Count("No answer to the initialisation: hanging up a call the modem may still hold"), 1);
    EXPECT_EQ(log.Count("LLamando....  - Tiempo maximo para efectuar la conexion : 60 segs."), c.result ? 1 : 0);
    EXPECT_EQ(serial.IsModemConnected(), c.result);
    EXPECT_EQ(serial.LinkFailure(), c.failure);
    // The escape came after our guard time of silence, as our side of the line kept it (what
    // the stand-in notes is when it got round to reading).
    const auto silences = writes->SilencesBefore("+++");
    ASSERT_EQ(silences.size(), 1u);
    EXPECT_GE(silences[0], 300);
  }
}

// The escape needs silence around each "+++"; the port stays open after.
TEST(ModemHangUp, EscapesWithGuardTimesAndHangsUp) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ModemStandIn modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", kConnect}, {"+++", kOk}, {"ATH0\r", kOk}},
                     kModemGuard);
  LogLines log;
  auto writes = std::make_shared<PortWrites>();
  TModemSerial serial(ModemParams(pty.path()), log.Sink(),
                      std::make_unique<WatchedPort>(std::make_shared<LineChanges>(), writes));
  serial.SetTimings(test::QuickModem());
  ASSERT_TRUE(serial.DoModemDial(true));
  log.Take();
  const auto started = Clock::now();
  serial.DoModemHang(true);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Colgando la llamada del Modem....", " >> +++", " <<   OK  ",
                                                  " >> +++", " <<   OK  ", " >> \r", " >> ATH0\r", " <<   OK  ",
                                                  "llamada desconectada...."}));
  EXPECT_FALSE(serial.IsModemConnected());
  EXPECT_TRUE(serial.IsConnected());

  const auto events = modem.Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].kind, Kind::Escape);
  EXPECT_EQ(events[3].text, "+++");
  EXPECT_EQ(events[4].text, "\r");
  EXPECT_EQ(events[5].text, "ATH0\r");
  EXPECT_GE(MsBetween(started, events[2].at), 300);
  // Our side's silence before each escape and after the second, between the moments it
  // wrote (the stand-in's notes show when it read, which may come late).
  EXPECT_THAT(writes->SilencesBefore("+++"), ::testing::Each(::testing::Ge(300)));
  EXPECT_EQ(writes->SilencesBefore("+++").size(), 2u);
  EXPECT_THAT(writes->SilencesBefore("\r"), ::testing::ElementsAre(::testing::Ge(300)));
  EXPECT_EQ(modem.Data(), "");
}

TEST(ModemHangUp, WithoutACallWarnsAndStillSendsTheSequence) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ModemStandIn modem(pty, {{"+++", kOk}, {"ATH0\r", kOk}});
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
  serial.SetTimings(test::QuickModem());
  serial.DoModemHang(true);
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kRule);
  EXPECT_EQ(lines[1], "Atencion! - El modem puede estar ya desconectado...");
  EXPECT_EQ(log.Count("Serial port open..."), 1);
  EXPECT_EQ(lines.back(), "llamada desconectada....");
  EXPECT_EQ(modem.Texts(), (std::vector<std::string>{"+++", "+++", "\r", "ATH0\r"}));
}

// A stop ends the dial's wait for the modem and the hang-up's guard times at once.
TEST(ModemDial, AStopEndsItsWaitsAtOnce) {
  struct Case {
    std::string name;
    std::string waitingLine;  // the stop comes once this line is logged
    bool dial;
  };
  const std::vector<Case> cases = {
      {"dial", " >> ATD 600123456\r", true},
      {"hang-up", "Colgando la llamada del Modem....", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModemStandIn modem(pty, {{"AT&FE0\r", kOk}});  // never answers the dial
    LogLines log;
    TModemSerial serial(ModemParams(pty.path()), log.Sink());
    TWakeSignal wake;
    serial.SetWake(&wake);
    std::thread stopper([&] {
      log.WaitFor(c.waitingLine);
      wake.RequestStop();
    });
    const auto t0 = Clock::now();
    if (c.dial) {
      EXPECT_FALSE(serial.DoModemDial(true));
    } else {
      serial.DoModemHang(true);
    }
    stopper.join();
    EXPECT_LT(MsBetween(t0, Clock::now()), 3000);
    // Stopping is no failure of the modem's.
    EXPECT_EQ(log.Count("No hay respuesta del modem o es erronea"), 0);
    EXPECT_EQ(log.Count("No hay respuesta del modem o es errónea"), 0);
  }
}

// However a call ends, nothing of ours goes down it as data, DTR drops after the last command
// and the port closes; the line is set to drop DTR on close as well. A pseudo-terminal shows
// neither DTR nor HUPCL at work: the port's own DTR request, the setting, and the far end
// seeing the near end close are what the test can see.
TEST(ModemCall, EndsWithDTRDownAndThePortClosed) {
  struct Case {
    std::string name;
    int guardMs;  // ours: a stop that waited for it would be seen
    // Ends the call; the stand-in modem, the transport's stop and its log are at hand.
    std::function<void(ModemStandIn&, TModemSerial&, TWakeSignal&, LogLines&)> end;
    std::vector<std::string> commands;  // what the modem took for commands after the call came up
    std::string line;                   // the transport says how the call ended
    long long withinMs;
  };
  const std::vector<Case> cases = {
      {"hang-up at the end of a reading",
       300,
       [](ModemStandIn&, TModemSerial& serial, TWakeSignal&, LogLines&) {
         serial.DoModemHang(true);
         serial.Disconnect();
       },
       {"+++", "+++", "\r", "ATH0\r"},
       "llamada desconectada....",
       30000},
      {"stop during the call",
       10000,
       [](ModemStandIn&, TModemSerial& serial, TWakeSignal& wake, LogLines&) {
         wake.RequestStop();
         serial.DoModemHang(true);
       },
       {},
       "DTR dropped to end the modem call",
       5000},
      {"stop before a request is written",
       10000,
       [](ModemStandIn&, TModemSerial& serial, TWakeSignal& wake, LogLines&) {
         wake.RequestStop();
         EXPECT_FALSE(serial.Write(Bytes("request")));
         serial.DoModemHang(true);
       },
       {},
       "DTR dropped to end the modem call",
       5000},
      {"stop in the hang-up's guard time",
       10000,
       [](ModemStandIn&, TModemSerial& serial, TWakeSignal& wake, LogLines& log) {
         std::thread stopper([&] {
           log.WaitFor("Colgando la llamada del Modem....");
           wake.RequestStop();
         });
         serial.DoModemHang(true);
         stopper.join();
       },
       {},
       "DTR dropped to end the modem call",
       5000},
      {"carrier lost while a reply is awaited",
       10000,
       [](ModemStandIn& modem, TModemSerial& serial, TWakeSignal&, LogLines&) {
         const std::string frame("\x10\x0B\x01\x0C\x16", 5);
         std::thread remote([&] {
           modem.SendData(frame);
           modem.DropCall();
         });
         net::RxRequest r;
         r.deadline = Clock::now() + std::chrono::seconds(60);
         const TRxResult got = serial.Receive(r);
         remote.join();
         EXPECT_EQ(got.end, net::RxEnd::Closed);
         // What came before the modem's word is the meter's.
         EXPECT_EQ(test::Text(got.bytes), frame);
         EXPECT_FALSE(serial.Write(Bytes("next request")));
       },
       {},
       "Modem call lost: NO CARRIER",
       5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModemStandIn modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", kConnect}, {"+++", kOk}, {"ATH0\r", kOk}},
                       kModemGuard);
    LogLines log;
    auto changes = std::make_shared<LineChanges>();
    TModemSerial serial(ModemParams(pty.path()), log.Sink(), std::make_unique<WatchedPort>(changes));
    serial.SetTimings(test::QuickModem(c.guardMs));
    TWakeSignal wake;
    serial.SetWake(&wake);
    ASSERT_TRUE(serial.DoModemDial(true));
    ASSERT_TRUE(modem.InCall());
    pty.ReleaseNearEnd();
    const size_t before = modem.Events().size();
    const auto t0 = Clock::now();
    c.end(modem, serial, wake, log);
    EXPECT_LT(MsBetween(t0, Clock::now()), c.withinMs);

    // Once the far end sees the port go, it has seen everything sent before.
    EXPECT_TRUE(modem.WaitFor(Kind::HungUp, 1, 10000));
    EXPECT_EQ(modem.Data(), "");
    auto events = modem.Events();
    std::vector<std::string> after;
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].kind == Kind::Command || events[i].kind == Kind::Escape) after.push_back(events[i].text);
    }
    EXPECT_EQ(after, c.commands);
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_FALSE(serial.IsConnected());
    EXPECT_FALSE(serial.IsModemConnected());
    EXPECT_TRUE(test::HangsUpOnClose(pty));

    const auto lines = changes->Get();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().line, TModemLine::DTR);
    EXPECT_FALSE(lines.back().on);
    EXPECT_GE(lines.back().at, events[events.size() - 2].at);  // after the last command
    EXPECT_LE(lines.back().at, events.back().at);              // before the port closed
  }
}

// A call lost between two exchanges: the modem's word waits unread when the next request is
// written, and the write fails instead of handing the request to the modem as commands.
TEST(ModemCall, ACallLostBetweenExchangesFailsTheNextWrite) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ModemStandIn modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", kConnect}}, kModemGuard);
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
  serial.SetTimings(test::QuickModem());
  ASSERT_TRUE(serial.DoModemDial(true));
  serial.Read();  // whatever is left of the dial's answer
  modem.DropCall();
  // The word has reached the port's end of the line.
  pollfd p{pty.near(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_FALSE(serial.Write(Bytes("\x10\x49\x01\x4A\x16")));
  EXPECT_EQ(log.Count("Modem call lost: NO CARRIER"), 1);
  EXPECT_FALSE(serial.IsModemConnected());
  EXPECT_FALSE(serial.IsConnected());
}

// What a call brought before a write, looked at for the modem's word, is read after the write
// as it came, before what comes later: an answer that comes just before its request is
// repeated is still an answer.
TEST(ModemCall, WhatACallBroughtBeforeAWriteIsReadAfterIt) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ModemStandIn modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", kConnect}}, kModemGuard);
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
  serial.SetTimings(test::QuickModem());
  ASSERT_TRUE(serial.DoModemDial(true));
  serial.Read();  // whatever is left of the dial's answer
  modem.SendData("early");
  pollfd p{pty.near(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_TRUE(serial.Write(Bytes("\x10\x7B\x01\x7C\x16")));
  ASSERT_TRUE(modem.WaitFor(ModemStandIn::Kind::Data));
  modem.SendData("late");
  std::string got;
  for (int i = 0; i < 10000 && got.size() < 9; ++i) got += test::Text(serial.Read());
  EXPECT_EQ(got, "earlylate");
  EXPECT_TRUE(serial.IsModemConnected());
}

// The modem's word that a call is over, found in a call's stream without taking meter data
// for it: only its whole line counts, and only as the last thing that came.
TEST(ModemCall, NoCarrierIsTheModemsLastLineOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool lost;
    size_t kept;  // bytes of the last chunk that belong to the call
  };
  const std::string frame("\x68\x09\x09\x68\x08\x01\x0B\x01\x00\x00\x00\x00\x00\x15\x16", 15);
  const std::vector<Case> cases = {
      {"after a reply", {frame, "\r\nNO CARRIER\r\n"}, true, 0},
      {"behind a reply", {frame + "\r\nNO CARRIER\r\n"}, true, frame.size()},
      {"in two reads", {frame + "\r\nNO CA", "RRIER\r\n"}, true, 0},
      {"before its line feed", {"\r\nNO CARRIER\r"}, true, 0},
      {"within meter data", {"\r\nNO CARRIER\r\n" + frame}, false, frame.size() + 14},
      {"without line ends", {frame + "NO CARRIER"}, false, frame.size() + 10},
      {"no line of the modem's", {"\r\nno carrier\r\n"}, false, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCarrierWatch watch;
    size_t kept = 0;
    for (const auto& chunk : c.chunks) {
      kept = watch.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    }
    EXPECT_EQ(watch.Lost(), c.lost);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace calv
