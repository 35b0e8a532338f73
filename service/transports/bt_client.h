#pragma once
// The Bluetooth optical probe transport: a probe paired with the machine beforehand, held
// against a meter's optical port, carrying the meter's serial line over the Serial Port
// Profile. The paired probe of the configured kind is searched for once, when the transport
// is built; every connect opens a new link to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transports/base_phy.h"
#include "transports/bt_platform.h"

namespace calv {

enum class TBTPhyStatus : uint8_t {
  BTInit = 0,       // not searched yet
  BTOff = 1,        // no Bluetooth adapter available
  BTNotPaired = 2,  // no paired probe of the kind
  BTPaired = 3,     // probe found
};

// "BTInit", "BTOff", "BTNotPaired", "BTPaired".
std::string BTPhyStatusName(TBTPhyStatus status);
// The name a probe kind is searched by: "Tespro", "Helm".
std::string GetProbeName(TBTIDS kind);

// Battery charge in percent from a Tespro probe's voltage in millivolts.
int TesproBatteryPercent(double millivolts);
// Battery charge in percent from a HelmHS05 probe's status byte (tenths of a volt).
int HelmBatteryPercent(uint8_t tenthsOfVolt);

class TBTClient : public TBasePhy {
 public:
  static constexpr const char* kSPPServiceGUID = "{00001101-0000-1000-8000-00805F9B34FB}";

  // The receive time-out is raised to 50 ms when smaller.
  TBTClient(uint32_t timeoutMs, TPhyLogType log, std::unique_ptr<IBluetoothPlatform> platform = MakeBluetoothPlatform());
  ~TBTClient() override;

  // Searches the paired devices for a probe of the kind.
  TBTPhyStatus BTStart(TBTIDS kind);

  // Opens the link to the probe, once more after a pause when the first try fails.
  bool Connect() override;
  // The bytes that arrive within the receive time-out (at most kMaxReceive).
  std::vector<uint8_t> Read() override;
  TRxResult Receive(const net::RxRequest& request) override;
  bool Write(const std::vector<uint8_t>& data) override;
  void Disconnect() override;
  // Probe identity and battery charge; true when the probe answered.
  bool GetProbeInfo(Tprobeinfo& info) override;
  void GetProbeBasicInfo(Tprobeinfo& info) override;
  int GetInterframePause() const override { return 500; }

  static constexpr size_t kMaxReceive = 64 * 1024;

  TBTPhyStatus Status() const { return BTPhyStatus; }
  uint32_t Timeout() const { return Timeout_; }
  const std::optional<TBTPairedDevice>& Device() const { return BTDevice; }

 private:
  bool BTOpenSocket();
  void FreeSocket();
  // A probe's answer to a query: what arrives within a second, until `complete` says the
  // answer is whole.
  std::vector<uint8_t> QueryAnswer(const std::function<bool(const std::vector<uint8_t>&)>& complete);
  bool TesproBattery(Tprobeinfo& info);
  bool HelmBattery(Tprobeinfo& info);

  TBTIDS BTID = TBTIDS::Tespro;
  std::unique_ptr<IBluetoothPlatform> Bluetooth;
  std::optional<TBTPairedDevice> BTDevice;
  int BluetoothSocket = -1;
  TBTPhyStatus BTPhyStatus = TBTPhyStatus::BTInit;
  const uint32_t Timeout_;
  std::vector<std::string> pairedlist;
};

}  // namespace calv
