/*
 * Checks how the main service wires a plant's peripheral parts. It covers the gettext catalogue
 * installed at service start, the registration of TM2 connections in the IMEI helper and how they
 * are marked as plants stop, the TM2 server starters, and relaying between a plant's forwarding
 * port and its forwarding readers. Each test builds a TMainService in a temporary directory, makes
 * its pauses no-ops, points the global MainService at it and starts it with the configuration
 * thread disabled. TearDown destroys the service before it clears that global and re-enables the
 * configuration thread. Worker threads write to rings, which WaitForRing polls while the main
 * thread serves hand-offs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/main_thread.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "forwarding/forward_class.h"
#include "i18n/gettext_lite.h"
#include "service/transports/transport_test_support.h"
#include "support/free_port.h"
#include "support/on_exit.h"
#include "support/plants.h"
#include "support/temp_dir.h"
#include "support/worker_lines.h"
#include "tm2/imei_helper.h"

namespace calv {
namespace {

using S = TClientState;

// Serves the main thread until the ring of a thread holds the line.
bool WaitForRing(TMainService& service, const std::string& owner, const std::string& key, const std::string& line) {
  // Each check reads the whole ring from counter "0" and searches it for the line as a substring,
  // so a matching line logged at any earlier time also counts; the result is whatever ServeUntil
  // returns.
  return test::WorkerLines::ServeUntil(
      [&] { return service.GetBufferMsgs(owner, key, "0").find(line) != std::string::npos; });
}

// The id also forms the name and info, so the connection's ring key is conx<id>_ID:<id>, as in
// conxC1_ID:C1 below; the protocol is always "3" and endpause 1000.
Tconnection Conx(const std::string& id, TTipoConexion kind, const std::string& params, bool active = true) {
  Tconnection c;
  c.COD_ID_CONX = id;
  c.CONX_NAME = "conx" + id;
  c.CONX_INFO = "line " + id;
  c.CONX_ACTIVA = active;
  c.TIPO_CONX = kind;
  c.CONX_PARAMS = params;
  c.PROTOCOLO_CONX = "3";
  c.endpause = 1000;
  return c;
}

class PeripheralsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any catalogue left behind, so the first test sees the one that ServiceIsStarting
    // installs.
    SetGettextInstance(nullptr);
    service = std::make_unique<TMainService>(dir / "Calvastro3");
    // Every pause the service asks for returns at once, which keeps starts and stops short.
    service->SetPauseForTesting([](int) {});
    MainService = service.get();
    // Set before ServiceIsStarting, so the service entry starts without its configuration thread
    // and only the test changes the registry.
    TMainClass::SetConfigThreadEnabled(false);
    service->ServiceIsStarting();
  }
  void TearDown() override {
    // The service is destroyed while MainService still points at it; the global is cleared only
    // afterwards.
    service.reset();
    MainService = nullptr;
    TMainClass::SetConfigThreadEnabled(true);
  }
  // With the three strings empty, the tests treat the result as every entry of the port, in the
  // order the plants were added.
  std::vector<TTM2Imei> Entries(TTM2Port port) { return service->IMEIHelper->GetImeis(port, "", "", ""); }

  test::TempDir dir;
  std::unique_ptr<TMainService> service;
};

TEST_F(PeripheralsFixture, TheServiceEntryInstallsACatalogueThatPassesTextsThrough) {
  // The catalogue that ServiceIsStarting installs is neither enabled nor valid, so gettext hands
  // its text back unchanged.
  const auto instance = GettextInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_FALSE(instance->isEnabled());
  EXPECT_FALSE(instance->Catalogue().isValid());
  EXPECT_EQ(gettext("BT Conectado..."), "BT Conectado...");
  // A restart of the service entry makes a new one.
  service->ServiceIsStarting();
  EXPECT_NE(GettextInstance(), instance);
}

// Only active TM2 connections register: C1 and C5 on RS485 and C2 on the limited port, which makes
// 3 entries. Inactive C3 and remote-server C4 add none. Index 0 of RS485 is P1's entry and index 1
// is P2's.
TEST_F(PeripheralsFixture, PlantStartRegistersActiveTM2ConnectionsAndStopsMarkThem) {
  auto plant = test::Plant("P1", "North");
  plant.conexiones.push_back(Conx("C1", TTipoConexion::CTm2_RS485, "356938035643809"));
  plant.conexiones.push_back(Conx("C2", TTipoConexion::CTm2_Limited, "356938035643810"));
  plant.conexiones.push_back(Conx("C3", TTipoConexion::CTm2_RS232, "356938035643811", false));
  plant.conexiones.push_back(Conx("C4", TTipoConexion::CRemoteServer, "127.0.0.1:1"));
  auto other = test::Plant("P2", "South");
  other.conexiones.push_back(Conx("C5", TTipoConexion::CTm2_RS485, "356938035643899"));
  service->AddClient(plant);
  service->AddClient(other);
  EXPECT_EQ(service->IMEIHelper->Count(), 3u);
  const auto rs485 = Entries(TTM2Port::TM2RS485);
  ASSERT_EQ(rs485.size(), 2u);
  EXPECT_EQ(rs485[0].CONX_IMEI, "356938035643809");
  EXPECT_EQ(rs485[0].COD_ID_GROUP, "P1");
  EXPECT_EQ(rs485[0].COD_ID_CONX, "C1");
  EXPECT_EQ(rs485[0].TM2State, S::ClientNotConnected);
  EXPECT_EQ(Entries(TTM2Port::TM2LIMITED).size(), 1u);
  EXPECT_TRUE(Entries(TTM2Port::TM2RS232).empty());

  // Both devices are set to validated first, so the stop visibly changes P1's entries while P2's
  // entry keeps its state.
  service->IMEIHelper->SetImeiStat(TTM2Port::TM2RS485, "356938035643809", "P1", "C1", "10.0.0.1",
                                   S::ClientValidated);
  service->IMEIHelper->SetImeiStat(TTM2Port::TM2RS485, "356938035643899", "P2", "C5", "10.0.0.2",
                                   S::ClientValidated);
  // Stopping the plant's threads marks its entries; the other plant keeps its device.
  service->StopClientThreadSync("P1", "");
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[0].TM2State, S::ClientShouldQuit);
  EXPECT_EQ(Entries(TTM2Port::TM2LIMITED)[0].TM2State, S::ClientShouldQuit);
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[1].TM2State, S::ClientValidated);

  // FreeClient alone also marks the entries of the plant it frees.
  service->FreeClient("P2");
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[1].TM2State, S::ClientShouldQuit);

  // A restart registers the same connections again: no new entries.
  service->FreeClient("P1");
  // Re-adding P1 finds its IMEIs already present: the count stays 3 and the entry keeps the quit
  // state and client IP it had, instead of returning to ClientNotConnected.
  service->AddClient(plant);
  EXPECT_EQ(service->IMEIHelper->Count(), 3u);
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[0].TM2State, S::ClientShouldQuit);
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[0].TM2ClientIP, "10.0.0.1");
}

// The starters are carried but nothing calls them; started by hand, a server without a port
// says it is disabled.
TEST_F(PeripheralsFixture, TM2StartersRegisterTheirServers) {
  TMainClass* main = service->MainEntry();
  main->StartTM2Limited(*service->IMEIHelper, "0,5,5", 10);
  main->StartTM2Server(*service->IMEIHelper, TTM2Port::TM2RS232, 0, 10);
  EXPECT_EQ(main->GetThreadsList(),
            "\"TM2LIMITED_ID:TM2LIMITEDServer (Limited traffic TM2 Master Server Thread)\","
            "\"TM2RS232_ID:TM2RS232Server (TM2 Master Server Thread)\"");
  // Each server's ring belongs to the service ID and is keyed NAME_ID:NAMEServer, the same keys
  // the thread list shows above.
  const std::string id = main->SysConfig().ServiceID;
  for (const std::string name : {"TM2LIMITED", "TM2RS232"}) {
    const std::string key = name + "_ID:" + name + "Server";
    EXPECT_TRUE(WaitForRing(*service, id, key, name + " Server disabled for this instance.")) << key;
  }
}

// A forwarding client of a plant talks through the plant's queues to the links of the plant's
// forwarding readers: what it sends reaches every such meter link, and what those links
// receive comes back to it.
TEST_F(PeripheralsFixture, PlantForwardingRelaysBetweenAClientAndThePlantsReaders) {
  using test::Bytes;
  using test::Text;
  test::Listener meterA, meterB, meterC;
  test::BoundPort fwdPort;
  // The forwarder takes its listening socket from this source: the pre-bound fwdPort for its own
  // port and -1 for any other, so the port is known before the plant starts.
  TForwardClass::SetBoundSocketSourceForTesting(
      [&](int port) { return port == fwdPort.port() ? fwdPort.Release() : -1; });
  // Restores the default source when the test leaves, even when an ASSERT returns early.
  const test::OnExit unsetSource([] { TForwardClass::SetBoundSocketSourceForTesting(nullptr); });
  auto plant = test::Plant("P1", "North");
  plant.FORWARD_DATA.FORWARD_ID = "F1";
  plant.FORWARD_DATA.PUERTO = fwdPort.port();
  plant.conexiones.push_back(Conx("C1", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(meterA.port())));
  plant.conexiones.push_back(Conx("C2", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(meterB.port())));
  plant.conexiones.push_back(Conx("C3", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(meterC.port())));
  plant.conexiones[0].FWD_ENABLED = true;
  plant.conexiones[1].FWD_ENABLED = true;  // C3 stays out of forwarding
  service->AddClient(plant);
  TBaseClass* entry = service->Entry(service->ClientExists("P1"));
  ASSERT_NE(entry, nullptr);
  // The forwarder runs as a thread of the plant's entry under the key Forwarder_ID:<FORWARD_ID>.
  EXPECT_EQ(entry->GetThreadStatus("Forwarder_ID:F1"), TClientStatus::SRunning);
  // The client connects only after the forwarder reports that it is listening and C1 reports that
  // forwarding is enabled.
  ASSERT_TRUE(WaitForRing(*service, "P1", "Forwarder_ID:F1",
                          "Forwarding service enabled - Listening on local port : " + std::to_string(fwdPort.port())));
  ASSERT_TRUE(WaitForRing(*service, "P1", "conxC1_ID:C1", "*** PLANT Forwarding Enabled for this connection *** "));

  const int client = test::ConnectLoopback(fwdPort.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(test::SendAll(client, Bytes("ping")));

  // Both forwarding readers connect their links and pass the bytes on.
  int linkA = -1, linkB = -1;
  // Accept is tried only while a connection is pending, and each link is kept once accepted, so
  // serving repeats until both meters hold one.
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] {
    if (linkA < 0 && meterA.HasPending()) linkA = meterA.Accept(0);
    if (linkB < 0 && meterB.HasPending()) linkB = meterB.Accept(0);
    return linkA >= 0 && linkB >= 0;
  }));
  std::string gotA, gotB;
  // Appends whatever one read returns; data may arrive in pieces, so each loop compares the text
  // gathered so far.
  auto take = [](int fd, std::string& into) { into += test::Text(test::RecvUpTo(fd, 64, 0)); };
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] {
    take(linkA, gotA);
    take(linkB, gotB);
    return gotA == "ping" && gotB == "ping";
  }));
  // Checked after both links got the ping: the reader outside forwarding opened no connection to
  // its meter.
  EXPECT_FALSE(meterC.HasPending());

  ASSERT_TRUE(test::SendAll(linkA, Bytes("pong-a")));
  std::string back;
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] {
    take(client, back);
    return back == "pong-a";
  }));
  // Sent only after pong-a has come back, so the client's text must read pong-apong-b in exactly
  // that order.
  ASSERT_TRUE(test::SendAll(linkB, Bytes("pong-b")));
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] {
    take(client, back);
    return back == "pong-apong-b";
  }));
  // The connection's ring and the forwarder's ring both log the bytes that pass in each direction,
  // as hex.
  EXPECT_TRUE(WaitForRing(*service, "P1", "conxC1_ID:C1", "Fw->Thread : 70 69 6E 67 "));
  EXPECT_TRUE(WaitForRing(*service, "P1", "conxC1_ID:C1", "Thread->Fw : 70 6F 6E 67 2D 61 "));
  EXPECT_TRUE(WaitForRing(*service, "P1", "Forwarder_ID:F1", "Thread->Fw : 70 6F 6E 67 2D 61 "));

  // The client leaves: the readers leave plant forwarding and say so.
  ::close(client);
  // Closing the client ends forwarding for C2 as well as for C1, and the forwarder logs the same
  // line.
  EXPECT_TRUE(WaitForRing(*service, "P1", "conxC2_ID:C2", "Forward connection disconnected."));
  EXPECT_TRUE(WaitForRing(*service, "P1", "Forwarder_ID:F1", "Forward connection disconnected."));
  ::close(linkA);
  ::close(linkB);
  // Freed after the links are closed, so the plant's threads end before TearDown.
  service->FreeClient("P1");
}

}  // namespace
}  // namespace calv
