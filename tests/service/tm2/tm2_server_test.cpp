/*
 * Runs a real TTM2TCPServer on a loopback port against TM2Device clients, with the registry and
 * the test both on the main thread. The server hands work to that thread, so every wait goes
 * through WorkerLines::ServeUntil, which serves those hand-offs while polling a condition. lines
 * captures each server's log lines under key, and the tests compare them word for word. The tests
 * cover login and byte passing, rejection paths, inactivity and plant stops under a FakeClock, the
 * limited port's open and blocked windows, descriptor release, the connection limit and a port
 * that cannot be bound.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/tm2/tm2_device.h"
#include "service/transports/transport_test_support.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/process_counts.h"
#include "support/stand_ins.h"
#include "support/worker_lines.h"
#include "tm2/imei_helper.h"
#include "tm2/tm2_server.h"

namespace calv {
namespace {

using test::Bytes;
using test::Text;
using test::TM2Device;
using test::WorkerLines;
using S = TClientState;

// kRule is the dashed rule in the server's start lines; kImei is the device most tests register.
const std::string kRule(30, '-');
const std::string kImei = "356938035643809";

// A registry on the test's thread (the main thread) and a server on a port the system chose.
class TM2ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // BoundPort supplies an already bound socket, and the server adopts it, so the port read here is
  // the one the server listens on. key is the name lines files this server under, for example
  // "TM2RS485_ID:TM2RS485Server". By default inactivity is 5 and both periods are 0.
  void Start(TTM2Port kind, int inactivity = 5, int pOn = 0, int pOff = 0) {
    test::BoundPort bound;
    port = bound.port();
    const std::string name = TM2PortName(kind);
    key = name + "_ID:" + name + "Server";
    server = std::make_unique<TTM2TCPServer>(Tdata{name + "Server", "TM2 Master Server Thread", name, "SVC"},
                                             imeis, port, kind, inactivity, pOn, pOff);
    server->AdoptBoundSocket(bound.Release());
    server->Start();
    // The registry hears of the listening port after the start lines.
    ASSERT_TRUE(WorkerLines::ServeUntil([&] { return imeis.GetListeningState(kind); }));
  }
  // Called from TearDown, so the server thread is stopped even after a failed assertion ends a
  // test early.
  void Stop() {
    if (server) test::StopThread(server);
  }
  // Returns the first entry for the IMEI, with any plant and connection, or a default entry when
  // there is none. WaitState can then compare states without checking for an empty result.
  TTM2Imei Entry(const std::string& imei, TTM2Port kind = TTM2Port::TM2RS485) {
    const auto e = imeis.GetImeis(kind, imei, "", "");
    return e.empty() ? TTM2Imei{} : e[0];
  }
  bool WaitState(const std::string& imei, S state, TTM2Port kind = TTM2Port::TM2RS485) {
    return WorkerLines::ServeUntil([&] { return Entry(imei, kind).TM2State == state; });
  }
  bool WaitClosed(TM2Device& d) {
    return WorkerLines::ServeUntil([&] { return d.Closed(); });
  }

  WorkerLines lines;
  std::vector<std::string> registryLog;
  // registryLog is declared before imeis, so it exists before the helper's callback can use it.
  TIMEIHelper imeis{[this](const std::string& l) { registryLog.push_back(l); }};
  std::unique_ptr<TTM2TCPServer> server;
  int port = 0;
  std::string key;
};

TEST_F(TM2ServerTest, ValidatesADeviceAndPassesItsBytesThroughTheRegistry) {
  imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", kImei);
  Start(TTM2Port::TM2RS485);
  // The start lines are compared exactly: a rule of asterisks around the thread line, then the
  // port and inactivity lines between dashed rules.
  EXPECT_EQ(lines.Of(key), (std::vector<std::string>{
                               std::string(40, '*'), "Creating Thread ID : TM2RS485Server (TM2RS485)",
                               std::string(40, '*'), kRule,
                               "TM2RS485 Server enabled on local port : " + std::to_string(port) +
                                   " for RS485 port traffic",
                               "Connection inactivity set to 5 Min/s.", kRule}));

  TM2Device dev(port);
  ASSERT_TRUE(dev.ok());
  ASSERT_TRUE(dev.LogIn(kImei));
  ASSERT_TRUE(WaitState(kImei, S::ClientValidated));
  // The client address is taken from the accepted loopback connection.
  EXPECT_EQ(Entry(kImei).TM2ClientIP, "127.0.0.1");
  EXPECT_TRUE(lines.WaitForLine(key, "IMEI " + kImei + " IP 127.0.0.1 Plant ID P1 Conx ID C1 Validated"));
  EXPECT_EQ(lines.After(key, "Connection being made from 127.0.0.1 Validating...").at(1),
            "IMEI RECEIVED : " + kImei);

  // Device to registry, registry to device.
  ASSERT_TRUE(dev.Send("meter reply"));
  std::string collected;
  std::vector<uint8_t> request = Bytes("request");
  // Each pass calls SetImeiData. std::exchange hands "request" over on the first pass only and an
  // empty vector afterwards, while collected gathers the device's bytes across passes until the
  // whole reply is in.
  ASSERT_TRUE(WorkerLines::ServeUntil([&] {
    S state{};
    collected += Text(imeis.SetImeiData(TTM2Port::TM2RS485, kImei, "P1", "C1", std::exchange(request, {}), state));
    return collected == "meter reply";
  }));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return dev.Poll() == "request"; }));
  EXPECT_NE(Entry(kImei).DataTimeStmp, 0);

  // When the device closes, the entry returns to ClientNotConnected and the disconnect is logged.
  dev.Close();
  ASSERT_TRUE(WaitState(kImei, S::ClientNotConnected));
  EXPECT_TRUE(lines.WaitForLine(key, "Client will be disconnected"));
  EXPECT_TRUE(lines.WaitForLine(key, "IMEI " + kImei + " IP 127.0.0.1 Plant ID P1 Conx ID C1 Disconnected"));
}

TEST_F(TM2ServerTest, DropsWrongAnswersUnknownImeisAndOtherPorts) {
  imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", kImei);
  imeis.UpdateImeiList(TTipoConexion::CTm2_RS232, "P1", "C2", "111111111111111");
  Start(TTM2Port::TM2RS485);

  TM2Device wrong(port);
  ASSERT_TRUE(wrong.Send(kImei));
  const std::string challenge = wrong.WaitChallenge();
  ASSERT_EQ(challenge.size(), 16u);
  std::string answer = test::EncodeTM2Answer(challenge);
  // Swapping the first key character changes the low nibble of the first decoded byte, so the
  // decoded challenge no longer matches and the server drops the device.
  answer[0] = answer[0] == 'K' ? 'q' : 'K';  // another key character: another first byte
  ASSERT_TRUE(wrong.Send(answer));
  EXPECT_TRUE(WaitClosed(wrong));
  EXPECT_TRUE(lines.WaitForLine(key, "IMEI " + kImei + " PASS ERROR : "));
  EXPECT_TRUE(lines.WaitForLine(key, "Requiring TM2 Disconnection..."));
  EXPECT_TRUE(WaitState(kImei, S::ClientNotConnected));

  // An IMEI registered on another port only.
  TM2Device other(port);
  // The IMEI exists only on RS232, so to this RS485 server it is unknown. The connection is closed
  // before any challenge is sent, which Take confirms.
  ASSERT_TRUE(other.Send("111111111111111"));
  EXPECT_TRUE(WaitClosed(other));
  EXPECT_TRUE(lines.WaitForLine(key, "IMEI NOT IN THE CONNECTIONS LIST, IMEI RECEIVED : 111111111111111"));
  EXPECT_TRUE(other.Take().empty());
  EXPECT_TRUE(lines.WaitForLine(key, "Client disconnected from IP 127.0.0.1"));
}

TEST_F(TM2ServerTest, SilentDevicesAndStoppedPlantsAreDisconnected) {
  test::FakeClock clock(Now());
  imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", kImei);
  // The requested inactivity of 1 minute is raised to 2, as InactivityPer shows.
  Start(TTM2Port::TM2RS485, 1);  // raised to 2 minutes
  EXPECT_EQ(server->InactivityPer(), 2);

  TM2Device shortImei(port);
  // Five bytes never complete an IMEI, so this connection stays open and unvalidated and counts
  // among the two active connections.
  ASSERT_TRUE(shortImei.Send("12345"));
  TM2Device dev(port);
  ASSERT_TRUE(dev.LogIn(kImei));
  ASSERT_TRUE(WaitState(kImei, S::ClientValidated));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return server->ActiveConnections() == 2; }));
  EXPECT_FALSE(shortImei.Closed());

  // At 119 s the validated device sends, and the test waits until the registry holds its bytes.
  // Two more seconds put the silent connection at 121 s, past 2 minutes, while the other device's
  // last data is only 2 s old.
  clock.AdvanceMs(119000);
  ASSERT_TRUE(dev.Send("keep"));  // the validated device stays active
  WorkerLines::ServeUntil(
      [&] { return Text(imeis.GetImeis(TTM2Port::TM2RS485, kImei, "", "")[0].IN_DATA) == "keep"; });
  clock.AdvanceMs(2000);
  EXPECT_TRUE(WaitClosed(shortImei));
  EXPECT_TRUE(lines.WaitForLine(key, "Connection inactivity detected. 2 Min. without communications."));
  EXPECT_FALSE(dev.Closed());

  // The plant stops: its device is told to go.
  imeis.StopPlantImeis("P1");
  EXPECT_TRUE(WaitClosed(dev));
  EXPECT_TRUE(lines.WaitForLine(key, "Forcing remote TM2 disconnection!"));
  EXPECT_TRUE(WaitState(kImei, S::ClientNotConnected));
}

TEST_F(TM2ServerTest, LimitedPortOpensAndBlocksByItsPeriods) {
  test::FakeClock clock(Now());
  imeis.UpdateImeiList(TTipoConexion::CTm2_Limited, "P1", "C1", kImei);
  // Inactivity 10 with a 3-minute open window and a 4-minute blocked window; inactivity is lowered
  // to 3 so it cannot outlast the window.
  Start(TTM2Port::TM2LIMITED, 10, 3, 4);
  const auto start = lines.Of(key);
  EXPECT_NE(std::find(start.begin(), start.end(),
                      "TM2LIMITED Port listening period : 3 Min/s.  -  Port Blocking period : 4 minutes."),
            start.end());
  EXPECT_EQ(server->InactivityPer(), 3);  // lowered to the listening period
  EXPECT_TRUE(lines.WaitForLine(key, "-> TM2 Limited is in open window state  <-"));
  EXPECT_TRUE(lines.WaitForLine(key, "-> IMEI " + kImei + " Plant ID P1 Conx ID C1 Disconnected <-"));

  TM2Device dev(port);
  ASSERT_TRUE(dev.LogIn(kImei));
  ASSERT_TRUE(WaitState(kImei, S::ClientValidated, TTM2Port::TM2LIMITED));

  // The end of the open window closes the listening port and clears the registry's listening
  // state. The validated device is dropped too.
  clock.AdvanceMs(3 * 60000);
  EXPECT_TRUE(lines.WaitForLine(key, "Listening time has ended... closing listening port for 4 minutes...."));
  EXPECT_TRUE(WorkerLines::ServeUntil([&] { return !imeis.GetListeningState(TTM2Port::TM2LIMITED); }));
  EXPECT_TRUE(WaitClosed(dev));
  // Devices are dropped at once while the port is blocked.
  TM2Device blocked(port);
  EXPECT_TRUE(WaitClosed(blocked));
  EXPECT_TRUE(lines.WaitForLine(key, "-> TM2 Limited is in close window state  <-"));

  // After the 4-minute block the port reopens, and the open-window status line appears a second
  // time.
  clock.AdvanceMs(4 * 60000);
  EXPECT_TRUE(lines.WaitForLine(key, "Blocking time has ended... Opening port for 3 minutes...."));
  EXPECT_TRUE(WorkerLines::ServeUntil([&] { return imeis.GetListeningState(TTM2Port::TM2LIMITED); }));
  EXPECT_TRUE(lines.WaitForLine(key, "-> TM2 Limited is in open window state  <-", 2));
  TM2Device again(port);
  ASSERT_TRUE(again.LogIn(kImei));
  EXPECT_TRUE(WaitState(kImei, S::ClientValidated, TTM2Port::TM2LIMITED));
  const TDateTime dataAt = clock.Now();  // the clock stands still until the data is stamped
  ASSERT_TRUE(again.Send("data"));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return Entry(kImei, TTM2Port::TM2LIMITED).DataTimeStmp != 0; }));
  clock.AdvanceMs(30000);  // the next status
  EXPECT_TRUE(lines.WaitForLine(key, "-> IMEI " + kImei + " IP 127.0.0.1 Plant ID P1 Conx ID C1 Validated! - Last data : " +
                                         THelperWrapper().SafeDatetimetostr(dataAt) +
                                         " <-"));
}

// A connection that ends gives back its socket (and its thread) at once, without waiting for
// another device to connect, and while another device stays connected.
TEST_F(TM2ServerTest, AConnectionThatEndsIsLetGoOfAtOnce) {
  const std::string other = "111111111111111";
  imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", kImei);
  imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C2", other);
  Start(TTM2Port::TM2RS485);
  TM2Device stays(port);
  ASSERT_TRUE(stays.LogIn(other));
  ASSERT_TRUE(WaitState(other, S::ClientValidated));
  // The baseline is taken while the staying device is connected, so its two sockets are not
  // counted.
  const int baseline = test::OpenDescriptorCount();

  struct Case {
    const char* name;
    bool deviceCloses;  // otherwise the server ends it: an IMEI it does not know
  };
  for (const Case& k : {Case{"the device closes", true}, Case{"the server closes it", false}}) {
    SCOPED_TRACE(k.name);
    TM2Device dev(port);
    ASSERT_TRUE(dev.ok());
    if (k.deviceCloses) {
      ASSERT_TRUE(dev.LogIn(kImei));
      ASSERT_TRUE(WaitState(kImei, S::ClientValidated));
      ASSERT_TRUE(WorkerLines::ServeUntil([&] { return server->ActiveConnections() == 2; }));
      // While connected there are two more descriptors: the device's socket and the server's. Both
      // go when the device closes.
      EXPECT_EQ(test::OpenDescriptorCount(), baseline + 2);  // the device's socket and the server's
      dev.Close();
      EXPECT_TRUE(WorkerLines::ServeUntil([&] { return test::OpenDescriptorCount() == baseline; }));
      EXPECT_EQ(Entry(kImei).TM2State, S::ClientNotConnected);
    } else {
      ASSERT_TRUE(dev.Send("999999999999999"));
      EXPECT_TRUE(WaitClosed(dev));
      // Only the device's own socket is left.
      EXPECT_TRUE(WorkerLines::ServeUntil([&] { return test::OpenDescriptorCount() == baseline + 1; }));
    }
    EXPECT_EQ(server->ActiveConnections(), 1);
  }
  // Both round devices have been destroyed, so only the baseline descriptors remain.
  EXPECT_EQ(test::OpenDescriptorCount(), baseline);
  EXPECT_FALSE(stays.Closed());
  EXPECT_EQ(Entry(other).TM2State, S::ClientValidated);
}

TEST_F(TM2ServerTest, ServesTwoHundredFiftyDevicesAtOnce) {
  const int n = TTM2TCPServer::kMaxConnections;
  // Gives each device its own 15-digit IMEI, from 350000000001000 up.
  auto imeiOf = [](int i) { return std::to_string(350000000001000 + i); };
  for (int i = 0; i < n; ++i) imeis.UpdateImeiList(TTipoConexion::CTm2_RS232, "P1", std::to_string(i), imeiOf(i));
  Start(TTM2Port::TM2RS232);
  std::vector<std::unique_ptr<TM2Device>> devs;
  for (int i = 0; i < n; ++i) {
    devs.push_back(std::make_unique<TM2Device>(port));
    ASSERT_TRUE(devs.back()->Send(imeiOf(i)));
  }
  // Every device must hold its 16-character challenge before any answer is sent, so all
  // kMaxConnections logins are in progress at the same moment.
  ASSERT_TRUE(WorkerLines::ServeUntil([&] {
    for (auto& d : devs) {
      if (d->Poll().size() < 16) return false;
    }
    return true;
  }));
  for (auto& d : devs) ASSERT_TRUE(d->Send(test::EncodeTM2Answer(d->Take())));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] {
    const auto all = imeis.GetImeis(TTM2Port::TM2RS232, "", "", "");
    return std::all_of(all.begin(), all.end(), [](const TTM2Imei& e) { return e.TM2State == S::ClientValidated; });
  }));
  EXPECT_EQ(server->ActiveConnections(), n);
  // One more is refused while all 250 are connected.
  TM2Device extra(port);
  // A connection beyond kMaxConnections is closed, and every 50th existing device stays connected.
  EXPECT_TRUE(WaitClosed(extra));
  for (int i = 0; i < n; i += 50) EXPECT_FALSE(devs[static_cast<size_t>(i)]->Closed());
}

TEST_F(TM2ServerTest, APortThatCannotBeOpenedDisablesTheServer) {
  // The port stays bound by the test and is not adopted, so the server's own bind fails.
  test::BoundPort taken;  // bound and kept: nobody else can listen there
  server = std::make_unique<TTM2TCPServer>(Tdata{"TM2RS232Server", "", "TM2RS232", "SVC"}, imeis, taken.port(),
                                           TTM2Port::TM2RS232, 5, 0, 0);
  server->Start();
  const std::string k = "TM2RS232_ID:TM2RS232Server";
  ASSERT_TRUE(lines.WaitForLine(k, "TM2RS232 Server disabled for this instance."));
  const auto l = lines.Of(k);
  ASSERT_GE(l.size(), 5u);
  // rfind with position 0 checks for a prefix: the fourth line must start with the bind error, and
  // the address after it may vary.
  EXPECT_EQ(l[3].rfind("Can not enable TM2RS232 server - Could not bind socket on 127.0.0.1:", 0), 0u) << l[3];
  // A server that never listened leaves the registry's listening state false.
  EXPECT_FALSE(imeis.GetListeningState(TTM2Port::TM2RS232));
}

}  // namespace
}  // namespace calv
