#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/transports/bluez_standin.h"
#include "service/transports/transport_test_support.h"
#include "transports/bt_client.h"
#include "transports/phy_interface.h"

namespace calv {
namespace {

using test::Bytes;
using test::LogLines;
using test::Text;
using Dev = test::BluezStandIn::Device;

// Thirty dashes, which the transport logs before each connect-attempt and disconnect line in the
// sequences expected below.
const std::string kRule(30, '-');
const std::string kOff = "BT del dispositivo apagado...";
const std::string kRetry = "Reintentando la conexión...";
const std::string kConnected = "BT Conectado...";
const std::string kDisconnected = "BT Desconectado...";

// The Bluetooth daemon stand-in on a private bus, and the factory's platform pointed at it.
class BlueZFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.Address().empty());
    daemon = std::make_unique<test::BluezStandIn>(bus.Address());
    ASSERT_TRUE(daemon->ok());
    const std::string address = bus.Address();
    SetBluetoothPlatformSourceForTesting([address] { return MakeBluezPlatform(address); });
  }
  // Clears the source set in SetUp, because its bus ends with the fixture.
  void TearDown() override { SetBluetoothPlatformSourceForTesting(nullptr); }

  // With 250 the timeout stays above the floor of 50 that LinkFailuresAndEdgeCases shows.
  std::unique_ptr<TBTClient> Client() { return std::make_unique<TBTClient>(250, log.Sink(), MakeBluetoothPlatform()); }

  test::PrivateBus bus;
  std::unique_ptr<test::BluezStandIn> daemon;
  LogLines log;
};

TEST_F(BlueZFixture, WithoutAnAdapterEveryConnectSaysSoTwice) {
  struct Case {
    std::string name;
    bool adapter, powered;
  };
  // Both a missing adapter and an unpowered one are expected to give BTOff.
  for (const auto& c : std::vector<Case>{{"no adapter", false, false}, {"adapter off", true, false}}) {
    SCOPED_TRACE(c.name);
    log.Take();  // the last case's transport said goodbye
    daemon->Set(c.adapter, c.powered, {{"Tespro 1", "00:11:22:33:44:55"}});
    // The first field of the config string picks the probe kind; here that is Tespro.
    TCPhyInterface phy(TTipoConexion::CClassicBT, "Tespro,1", nullptr, log.Sink());
    auto* bt = dynamic_cast<TBTClient*>(phy.GetPhy());
    ASSERT_NE(bt, nullptr);
    EXPECT_EQ(bt->Status(), TBTPhyStatus::BTOff);
    EXPECT_FALSE(phy.IsInterface_ok());
    EXPECT_TRUE(phy.AskifProbeIsOk());
    // Probing at construction logs nothing; lines appear only once Connect runs.
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(phy.GetProbeBasicInfo().Comments, "BTOff  - No Paired devices found!");
    EXPECT_FALSE(phy.Connect());
    // Connect tries twice: the off line, the rule and the retry line, then the off line again.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{kOff, kRule, kRetry, kOff}));
    EXPECT_FALSE(phy.IsConnected());
  }
}

// No fixture here: one bus where nobody owns org.bluez, and one address with no bus behind it.
// Both must count as adapter off, and neither logs anything.
TEST(BluetoothTransport, WithoutABluetoothDaemonTheAdapterCountsAsOff) {
  test::PrivateBus bus;  // nobody owns the daemon's name here
  ASSERT_FALSE(bus.Address().empty());
  LogLines log;
  TBTClient bt(250, log.Sink(), MakeBluezPlatform(bus.Address()));
  EXPECT_EQ(bt.BTStart(TBTIDS::HelmHS05), TBTPhyStatus::BTOff);
  TBTClient nowhere(250, log.Sink(), MakeBluezPlatform("unix:path=/nonexistent/bus"));
  EXPECT_EQ(nowhere.BTStart(TBTIDS::Tespro), TBTPhyStatus::BTOff);
  EXPECT_TRUE(log.Take().empty());
}

// Which paired device a search chooses: the first whose name holds the kind's search name,
// without regard to case, and never one whose name holds "BLE".
TEST_F(BlueZFixture, SearchesThePairedDevicesForTheProbeKind) {
  struct Case {
    std::string name;
    TBTIDS kind;
    std::vector<Dev> devices;
    TBTPhyStatus status;
    std::string chosen;
    std::string address;  // of the chosen device
    std::string comments;
  };
  const std::vector<Case> cases = {
      {"first Helm without BLE", TBTIDS::HelmHS05,
       {{"HELM BLE 1", "AA:00:00:00:00:01"}, {"Helm-A", "AA:00:00:00:00:02"}, {"Helm-B", "AA:00:00:00:00:03"}},
       TBTPhyStatus::BTPaired, "Helm-A", "AA:00:00:00:00:02", "BTPaired  - Paired devices : HELM BLE 1,Helm-A,Helm-B,"},
      {"lower-case name", TBTIDS::Tespro, {{"phone", "AA:00:00:00:00:04"}, {"tespro", "AA:00:00:00:00:05"}},
       TBTPhyStatus::BTPaired, "tespro", "AA:00:00:00:00:05", "BTPaired  - Paired devices : phone,tespro,"},
      {"name holding the search name", TBTIDS::Tespro, {{"MyTESPROx", "AA:00:00:00:00:06"}}, TBTPhyStatus::BTPaired,
       "MyTESPROx", "AA:00:00:00:00:06", "BTPaired  - Paired devices : MyTESPROx,"},
      {"a Tespro is no Helm", TBTIDS::HelmHS05, {{"Tespro", "AA:00:00:00:00:07"}}, TBTPhyStatus::BTNotPaired, "", "",
       "BTNotPaired  - Paired devices : Tespro,"},
      {"BLE only", TBTIDS::Tespro, {{"Tespro BLE", "AA:00:00:00:00:08"}}, TBTPhyStatus::BTNotPaired, "", "",
       "BTNotPaired  - Paired devices : Tespro BLE,"},
      {"known but not paired", TBTIDS::Tespro, {{"Tespro", "AA:00:00:00:00:09", false}}, TBTPhyStatus::BTNotPaired,
       "", "", "BTNotPaired  - No Paired devices found!"},
      {"no devices", TBTIDS::Tespro, {}, TBTPhyStatus::BTNotPaired, "", "", "BTNotPaired  - No Paired devices found!"},
      {"alias when the name is missing", TBTIDS::Tespro, {{"", "AA:00:00:00:00:0A"}}, TBTPhyStatus::BTNotPaired, "", "",
       "BTNotPaired  - Paired devices : alias only,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Take();
    daemon->Set(true, true, c.devices);
    auto bt = Client();
    EXPECT_EQ(bt->BTStart(c.kind), c.status);
    Tprobeinfo info;
    // Stale values make sure GetProbeBasicInfo overwrites both fields, with empty strings when no
    // device is chosen.
    info.Address = info.DeviceName = "stale";
    bt->GetProbeBasicInfo(info);
    EXPECT_EQ(info.Comments, c.comments);
    EXPECT_EQ(info.DeviceName, c.chosen);
    EXPECT_EQ(info.Address, c.address);
    EXPECT_TRUE(log.Take().empty());
  }
}

TEST_F(BlueZFixture, ConnectLinesForEachStatus) {
  // Not searched (a first field naming no known kind): the retry line only.
  daemon->Set(true, true, {{"Tespro", "AA:00:00:00:00:01"}});
  {
    // A first field naming no kind logs the bad-config line at construction and leaves the status
    // at BTInit.
    TCPhyInterface phy(TTipoConexion::CClassicBT, "Other", nullptr, log.Sink());
    EXPECT_EQ(log.Take(), std::vector<std::string>{"Bad Bluetooth probe config!"});
    auto* bt = dynamic_cast<TBTClient*>(phy.GetPhy());
    ASSERT_NE(bt, nullptr);
    EXPECT_EQ(bt->Status(), TBTPhyStatus::BTInit);
    EXPECT_FALSE(phy.Connect());
    EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, kRetry}));
  }
  log.Take();
  // No paired probe of the kind: the same.
  {
    // No paired Helm exists among the devices set above, so there is no failure line, only the
    // rule and the retry line.
    TCPhyInterface phy(TTipoConexion::CClassicBT, "HelmHS05", nullptr, log.Sink());
    EXPECT_FALSE(phy.IsInterface_ok());
    EXPECT_FALSE(phy.Connect());
    EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, kRetry}));
  }
  log.Take();
  // A paired probe that cannot be reached: the failure, twice, with the kind's search name.
  {
    // The lower-case config still picks Tespro. Connecting fails with a message whose tail is not
    // fixed, so only its prefix, which carries the search name, is compared.
    TCPhyInterface phy(TTipoConexion::CClassicBT, "tespro", nullptr, log.Sink());
    EXPECT_TRUE(phy.IsInterface_ok());
    EXPECT_FALSE(phy.Connect());
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 4u);
    // rfind(prefix, 0) == 0 is a starts-with test on the first and fourth lines.
    for (size_t i : {0u, 3u}) EXPECT_EQ(lines[i].rfind("Tespro  - Service discovery failed - ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[1], kRule);
    EXPECT_EQ(lines[2], kRetry);
  }
}

TEST_F(BlueZFixture, ASearchThatFailsIsLogged) {
  daemon->Set(true, true, {{"Tespro", "AA:00:00:00:00:01"}});
  daemon->FailAfter(daemon->Calls() + 1);  // the adapter is there, the device list fails
  auto bt = Client();
  EXPECT_EQ(bt->BTStart(TBTIDS::Tespro), TBTPhyStatus::BTNotPaired);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Bluetooth daemon not available - Stand-in daemon failure"});
}

// A platform whose probe link is one end of a socket pair held by the test.
class PairPlatform : public IBluetoothPlatform {
 public:
  // A non-empty failure makes every ConnectService throw with that text, and no link is made.
  explicit PairPlatform(std::vector<TBTPairedDevice> devices, std::string failure = "")
      : devices_(std::move(devices)), failure_(std::move(failure)) {}
  bool AdapterAvailable() override { return true; }
  std::vector<TBTPairedDevice> PairedDevices() override { return devices_; }
  int ConnectService(const std::string& address, const std::string& uuid, bool secure) override {
    if (!failure_.empty()) throw std::runtime_error(failure_);
    asked = address + " " + uuid + (secure ? " secure" : "");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    // Each connect gets a fresh pair; the previous probe end is closed so that a reconnect leaves
    // none open.
    const int old = probe.exchange(sv[1]);
    if (old >= 0) ::close(old);
    return sv[0];
  }
  ~PairPlatform() override {
    if (probe >= 0) ::close(probe);
  }
  // Atomic because a probe thread polls it while the transport connects on another thread. It is
  // -1 until the first connect.
  std::atomic<int> probe{-1};  // the probe's end
  std::string asked;

 private:
  std::vector<TBTPairedDevice> devices_;
  std::string failure_;
};

struct PairedProbe {
  // One device per kind, so BTStart(kind) decides which address Connect asks for.
  explicit PairedProbe(TBTIDS kind = TBTIDS::Tespro, uint32_t timeout = 250) {
    auto p = std::make_unique<PairPlatform>(std::vector<TBTPairedDevice>{{"Tespro 01", "00:11:22:33:44:55"},
                                                                         {"Helm HS05", "00:11:22:33:44:66"}});
    platform = p.get();
    bt = std::make_unique<TBTClient>(timeout, log.Sink(), std::move(p));
    bt->BTStart(kind);
  }
  LogLines log;
  PairPlatform* platform = nullptr;
  std::unique_ptr<TBTClient> bt;
};

TEST(BluetoothTransport, CarriesBytesOverTheProbeLink) {
  PairedProbe p;
  ASSERT_EQ(p.bt->Status(), TBTPhyStatus::BTPaired);
  EXPECT_EQ(p.bt->GetInterframePause(), 500);
  EXPECT_FALSE(p.bt->Write(Bytes("early")));
  EXPECT_TRUE(p.bt->Read().empty());
  ASSERT_TRUE(p.bt->Connect());
  // The UUID is braced and upper-case, and there is no " secure" suffix, so an insecure link was
  // requested.
  EXPECT_EQ(p.platform->asked, "00:11:22:33:44:55 {00001101-0000-1000-8000-00805F9B34FB}");
  EXPECT_EQ(p.log.Take(), (std::vector<std::string>{kRule, kConnected}));

  ASSERT_TRUE(p.bt->Write(Bytes("\x10\x49\x01\x4A\x16")));
  EXPECT_EQ(Text(test::RecvUpTo(p.platform->probe, 5)), "\x10\x49\x01\x4A\x16");
  EXPECT_TRUE(p.bt->Write({}));  // nothing to send
  ASSERT_TRUE(test::SendAll(p.platform->probe, Bytes("\xE5")));
  EXPECT_EQ(Text(p.bt->Read()), "\xE5");
  EXPECT_TRUE(p.bt->Read().empty());  // nothing within the receive time-out
  // The write sent exactly these bytes, with nothing left over on the probe's end.
  EXPECT_TRUE(test::Listener::Readable(p.platform->probe, 0) == false);

  // The probe goes away: the read says why and closes the link.
  ::close(p.platform->probe.exchange(-1));
  EXPECT_TRUE(p.bt->Read().empty());
  // The reason is logged first, then the rule and the disconnected line.
  EXPECT_EQ(p.log.Take(), (std::vector<std::string>{"Connection closed by the probe", kRule, kDisconnected}));
  EXPECT_FALSE(p.bt->IsConnected());
  EXPECT_FALSE(p.bt->Write(Bytes("x")));

  // Every reconnect opens a new link.
  ASSERT_TRUE(p.bt->Connect());
  ASSERT_TRUE(p.bt->Write(Bytes("again")));
  EXPECT_EQ(Text(test::RecvUpTo(p.platform->probe, 5)), "again");
  p.bt->Disconnect();
  EXPECT_EQ(p.log.Take(), (std::vector<std::string>{kRule, kConnected, kRule, kDisconnected}));
}

// A probe link that floods costs one read's buffer and is closed; a stop ends a read at once,
// however long the receive time-out.
TEST(BluetoothTransport, AReadEndsAtItsLimitOrAtAStop) {
  // A 600000 ms receive time-out shows that a stop does not wait for the time-out.
  PairedProbe p(TBTIDS::Tespro, 600000);
  TWakeSignal wake;
  p.bt->SetWake(&wake);
  ASSERT_TRUE(p.bt->Connect());
  p.log.Take();
  // 100 KiB is more than kMaxReceive, so the read stops at the limit.
  ASSERT_TRUE(test::SendAll(p.platform->probe, std::vector<uint8_t>(100 * 1024, 0x55)));
  EXPECT_EQ(p.bt->Read().size(), TBTClient::kMaxReceive);
  EXPECT_EQ(p.log.Take(),
            (std::vector<std::string>{"Receive limit of 65536 bytes reached - link dropped", kRule, kDisconnected}));
  EXPECT_FALSE(p.bt->IsConnected());

  ASSERT_TRUE(p.bt->Connect());
  // The stop comes 100 ms into a read that would otherwise last ten minutes.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake.RequestStop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.bt->Read().empty());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A stop ends the read but keeps the link.
  EXPECT_TRUE(p.bt->IsConnected());
}

TEST(BluetoothTransport, LinkFailuresAndEdgeCases) {
  LogLines log;
  auto platform = std::make_unique<PairPlatform>(std::vector<TBTPairedDevice>{{"Helm 2", "00:11:22:33:44:77"}},
                                                 "Host is down");
  // A timeout of 20 is raised to 50. The platform fails every connect with "Host is down".
  TBTClient bt(20, log.Sink(), std::move(platform));
  EXPECT_EQ(bt.Timeout(), 50u);
  // Never connected, a disconnect still says so.
  bt.Disconnect();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, kDisconnected}));
  ASSERT_EQ(bt.BTStart(TBTIDS::HelmHS05), TBTPhyStatus::BTPaired);
  EXPECT_FALSE(bt.Connect());
  // The failure is prefixed with the search name "Helm" and two spaces, not with the device name.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"Helm  - Host is down", kRule, kRetry, "Helm  - Host is down"}));
}

TEST(BluetoothTransport, BatteryCharge) {
  // Cases cover the edges: 3200 mV and below give 0, and 4200 and above give 100. For example,
  // 4012 gives 81.
  for (const auto& [mv, pct] : std::vector<std::pair<double, int>>{
           {3100, 0}, {3200, 0}, {3255, 6}, {3265, 6}, {3275, 8}, {4012, 81}, {4200, 100}, {4500, 100}}) {
    EXPECT_EQ(TesproBatteryPercent(mv), pct) << mv;
  }
  // 34 and below give 0 and 42 gives 100. 38 gives 62, the value the Helm answer below carries.
  for (const auto& [b, pct] : std::vector<std::pair<int, int>>{{0, 0}, {33, 0}, {34, 0}, {35, 25}, {38, 62}, {41, 99},
                                                               {42, 100}}) {
    EXPECT_EQ(HelmBatteryPercent(static_cast<uint8_t>(b)), pct) << b;
  }
}

TEST(BluetoothTransport, ProbeInfoAsksTheProbeForItsBattery) {
  struct Case {
    TBTIDS kind;
    std::string request;
    std::string answer;
    bool ok;
    int charge;
    std::string device;  // the paired device PairedProbe chooses for the kind
  };
  // The Helm answer is 28 bytes with the battery byte at index 19. The 27-byte case is too short
  // and fails.
  std::string helm(28, '\0');
  helm[19] = 38;
  // The second Tespro answer shows a space and a decimal comma accepted: 3987,5 gives 79. An "E:"
  // answer fails and leaves the charge at 0.
  const std::vector<Case> cases = {
      {TBTIDS::Tespro, "GetBatteryVolt\r\n", "V:4012\r\n", true, 81, "Tespro 01"},
      {TBTIDS::Tespro, "GetBatteryVolt\r\n", "V 3987,5\r", true, 79, "Tespro 01"},
      {TBTIDS::Tespro, "GetBatteryVolt\r\n", "E:1\r", false, 0, "Tespro 01"},
      {TBTIDS::HelmHS05, "\x75\x78\x26", helm, true, 62, "Helm HS05"},
      {TBTIDS::HelmHS05, "\x75\x78\x26", helm.substr(0, 27), false, 0, "Helm HS05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    PairedProbe p(c.kind);
    std::thread probe([&] {
      // The probe end appears once the transport connects.
      while (p.platform->probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto got = test::RecvUpTo(p.platform->probe, c.request.size());
      if (Text(got) == c.request) test::SendAll(p.platform->probe, Bytes(c.answer));
    });
    Tprobeinfo info;
    EXPECT_EQ(p.bt->GetProbeInfo(info), c.ok);
    probe.join();
    EXPECT_EQ(info.BattLevel, c.charge);
    EXPECT_EQ(info.Info, "Probe : " + GetProbeName(c.kind) + "  - BTPaired");
    // The chosen device's name is filled in only when the query succeeds.
    EXPECT_EQ(info.DeviceName, c.ok ? c.device : "");
    // GetProbeInfo disconnects again whether or not the query succeeded.
    EXPECT_FALSE(p.bt->IsConnected());
  }
}

TEST(BluetoothTransport, ProbeInfoWithoutAProbeListsThePairedDevices) {
  LogLines log;
  TBTClient bt(250, log.Sink(),
               std::make_unique<PairPlatform>(std::vector<TBTPairedDevice>{{"Phone", "1"}, {"Headset", "2"}}));
  bt.BTStart(TBTIDS::Tespro);
  Tprobeinfo info;
  EXPECT_FALSE(bt.GetProbeInfo(info));
  EXPECT_EQ(info.Info, "Probe : Tespro  - BTNotPaired");
  // With no probe of the kind, the error line is followed by the rule, the count of paired devices
  // and one indented line per device.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"Tespro  BT Error...BTNotPaired", kRule, "Paired devices found : 2",
                                                  "  -> Phone", "  -> Headset"}));
}

}  // namespace
}  // namespace calv
