#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/main_thread.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "i18n/gettext_lite.h"
#include "support/plants.h"
#include "support/temp_dir.h"
#include "tm2/imei_helper.h"

namespace calv {
namespace {

using S = TClientState;

// Serves the main thread until the ring of a thread holds the line.
bool WaitForRing(TMainService& service, const std::string& owner, const std::string& key, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto has = [&] { return service.GetBufferMsgs(owner, key, "0").find(line) != std::string::npos; };
  MainThread::Instance().WaitUntil([&] { return has() || std::chrono::steady_clock::now() > deadline; });
  return has();
}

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
    SetGettextInstance(nullptr);
    service = std::make_unique<TMainService>(dir / "Calvastro3");
    service->SetPauseForTesting([](int) {});
    MainService = service.get();
    TMainClass::SetConfigThreadEnabled(false);
    service->ServiceIsStarting();
  }
  void TearDown() override {
    service.reset();
    MainService = nullptr;
    TMainClass::SetConfigThreadEnabled(true);
  }
  std::vector<TTM2Imei> Entries(TTM2Port port) { return service->IMEIHelper->GetImeis(port, "", "", ""); }

  test::TempDir dir;
  std::unique_ptr<TMainService> service;
};

TEST_F(PeripheralsFixture, TheServiceEntryInstallsACatalogueThatPassesTextsThrough) {
  const auto instance = GettextInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_FALSE(instance->isEnabled());
  EXPECT_FALSE(instance->Catalogue().isValid());
  EXPECT_EQ(gettext("BT Conectado..."), "BT Conectado...");
  // A restart of the service entry makes a new one.
  service->ServiceIsStarting();
  EXPECT_NE(GettextInstance(), instance);
}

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

  service->IMEIHelper->SetImeiStat(TTM2Port::TM2RS485, "356938035643809", "P1", "C1", "10.0.0.1",
                                   S::ClientValidated);
  service->IMEIHelper->SetImeiStat(TTM2Port::TM2RS485, "356938035643899", "P2", "C5", "10.0.0.2",
                                   S::ClientValidated);
  // Stopping the plant's threads marks its entries; the other plant keeps its device.
  service->StopClientThreadSync("P1", "");
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[0].TM2State, S::ClientShouldQuit);
  EXPECT_EQ(Entries(TTM2Port::TM2LIMITED)[0].TM2State, S::ClientShouldQuit);
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[1].TM2State, S::ClientValidated);

  service->FreeClient("P2");
  EXPECT_EQ(Entries(TTM2Port::TM2RS485)[1].TM2State, S::ClientShouldQuit);

  // A restart registers the same connections again: no new entries.
  service->FreeClient("P1");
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
  const std::string id = main->SysConfig().ServiceID;
  for (const std::string name : {"TM2LIMITED", "TM2RS232"}) {
    const std::string key = name + "_ID:" + name + "Server";
    EXPECT_TRUE(WaitForRing(*service, id, key, name + " Server disabled for this instance.")) << key;
  }
}

}  // namespace
}  // namespace calv
