#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/transports/pty_support.h"
#include "service/transports/transport_test_support.h"
#include "transports/modem_serial.h"
#include "transports/phy_interface.h"

namespace calv {
namespace {

using test::AtResponder;
using test::LogLines;
using test::PtyPair;
using Clock = std::chrono::steady_clock;

const std::string kRule(30, '-');
const std::string kOk = "\r\nOK\r\n";

long long MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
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
    AtResponder modem(pty, {{"AT\r", c.answer}});
    LogLines log;
    TModemSerial serial(ModemParams(pty.path()), log.Sink());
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
  AtResponder modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", "\r\nCONNECT 9600\r\n"}});
  LogLines log;
  TCPhyInterface phy(TTipoConexion::CModemSerial, pty.path() + ",9600,8,N,1,2,&fe0,600123456,1,60", nullptr,
                     log.Sink());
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
}

TEST(ModemDial, RefusedCallHangsUpAndClosesThePort) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  AtResponder modem(pty, {{"AT&FE0\r", kOk}, {"ATD 600123456\r", "\r\nBUSY\r\n"}, {"ATH0\r", kOk}});
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
  ASSERT_TRUE(serial.Connect());
  log.Take();
  EXPECT_FALSE(serial.DoModemDial(true));
  const auto lines = From(log.Take(), " >> ATD 600123456\r");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], " <<   BUSY  ");
  EXPECT_EQ(lines[2], "No hay respuesta del modem o es erronea");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{" >> ATH0\r", " <<   OK  ", "No se ha podido conectar...", "Serial port closed..."}));
  EXPECT_FALSE(serial.IsConnected());
  EXPECT_FALSE(serial.IsModemConnected());
}

TEST(ModemDial, NoAnswerWaitsOutTheDialTime) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  AtResponder modem(pty, {{"AT&FE0\r", kOk}});
  LogLines log;
  TModemSerial serial(ModemParams(pty.path(), "2,&fe0,600123456,1,1"), log.Sink());
  const auto t0 = Clock::now();
  EXPECT_FALSE(serial.DoModemDial(true));
  EXPECT_GE(MsBetween(t0, Clock::now()), 1000);
  EXPECT_EQ(log.Count("No hay respuesta del modem o es erronea"), 1);
  EXPECT_EQ(log.Count("No se ha podido conectar..."), 1);
}

TEST(ModemDial, PortThatCannotBeOpened) {
  LogLines log;
  TModemSerial serial(ModemParams("/nonexistent/ttyX"), log.Sink());
  EXPECT_FALSE(serial.DoModemDial(true));
  const auto lines = log.Lines();
  EXPECT_EQ(log.Count("Error on port /nonexistent/ttyX-No such file or directory"), 1);
  EXPECT_EQ(log.Count("Error al intentar escribir en el puerto serial"), 1);
  EXPECT_EQ(lines.back(), "No se ha podido conectar...");
  EXPECT_EQ(log.Count("Iniciando Modem... "), 0);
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

// The escape needs two seconds of silence around each "+++"; the port stays open after.
TEST(ModemHangUp, EscapesWithGuardTimesAndHangsUp) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  AtResponder modem(pty, {{"AT&FE0\r", kOk},
                          {"ATD 600123456\r", "\r\nCONNECT\r\n"},
                          {"+++", kOk},
                          {"ATH0\r", kOk}});
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
  ASSERT_TRUE(serial.DoModemDial(true));
  log.Take();
  const auto started = Clock::now();
  serial.DoModemHang(true);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Colgando la llamada del Modem....", " >> +++", " <<   OK  ",
                                                  " >> +++", " <<   OK  ", " >> \r", " >> ATH0\r", " <<   OK  ",
                                                  "llamada desconectada...."}));
  EXPECT_FALSE(serial.IsModemConnected());
  EXPECT_TRUE(serial.IsConnected());

  const auto cmds = modem.Commands();
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[2].text, "+++");
  EXPECT_EQ(cmds[3].text, "+++");
  EXPECT_EQ(cmds[4].text, "\r");
  EXPECT_EQ(cmds[5].text, "ATH0\r");
  EXPECT_GE(MsBetween(started, cmds[2].at), 2000);
  EXPECT_GE(MsBetween(cmds[2].at, cmds[3].at), 2000);
  EXPECT_GE(MsBetween(cmds[3].at, cmds[4].at), 2000);
}

TEST(ModemHangUp, WithoutACallWarnsAndStillSendsTheSequence) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  AtResponder modem(pty, {{"+++", kOk}, {"ATH0\r", kOk}});
  LogLines log;
  TModemSerial serial(ModemParams(pty.path()), log.Sink());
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
    AtResponder modem(pty, {{"AT&FE0\r", kOk}});  // never answers the dial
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

}  // namespace
}  // namespace calv
