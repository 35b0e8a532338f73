#pragma once
// The connection reader: one worker thread per active connection of a running plant. It owns
// the connection's transport and its own copies of the connection and its devices, keeps to
// the daily reading window, runs one reading cycle (Do_Stuff) after another with a pause
// between them, and hands finished meters to the device table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/outage_watch.h"
#include "forwarding/forward_class.h"
#include "model/records.h"
#include "transports/phy_interface.h"

namespace calv {

class TconnectionReader : public TBaseThread {
 public:
  // Takes over the device copies in conx.DISPOSITIVOS. The device table is reached only
  // through the exchange, which must outlive the reader.
  TconnectionReader(const Tdata& identity, const Tconnection& conx, IDeviceExchange& devices);
  // Stops and joins the thread when its owner has not done so yet.
  ~TconnectionReader() override;

  // The plant's forwarding queues, reached in plant forwarding; set before the start. Without
  // them plant forwarding passes no bytes.
  void SetPlantForwardingQueues(IPlantForwarding* queues) { forwarding_ = queues; }

  // The reader's link operations; all refused while the reader cannot go on (stopping or
  // forwarding). The link is used by one thread at a time: these and the local forwarding
  // listener's relay take turns.
  bool Connect();
  std::vector<uint8_t> Read();
  // The link's bounded receive: what arrives until `complete` (told each new chunk) says the
  // caller's frame is whole, `capacity` bytes are in, the deadline passes or the reader may
  // not go on. A link that sends more than the capacity is dropped.
  std::vector<uint8_t> Receive(size_t capacity, std::chrono::steady_clock::time_point deadline,
                               const std::function<bool(std::span<const uint8_t>)>& complete);
  bool Write(const std::vector<uint8_t>& data);
  void Disconnect();
  bool IsConnected();
  // Modem dialling on a modem link; true without traffic on any other.
  bool DoModemDial(bool manual);
  void DoModemHang(bool manual);

  // Stores a meter's result in its device copy and hands the device to the device table.
  // `spoolFile` names the state file whose spool keeps the result's readings (empty: none
  // does); the device table then keeps only the note, not the readings.
  void updateDeviceData(const std::string& key, TModoOpstate state, const TEmeter870_data& data,
                        const std::string& spoolFile = {});
  // Marks the device's attempt; its index, or -1 when no device has that key.
  int UpdateDeviceState(const std::string& key, TModoOpstate state);
  std::vector<DevicePtr>& GetDevices() { return Conexion.DISPOSITIVOS; }
  void BlankEmeterData(TEmeter870_data& data) const { BlankData.BlankEmeterData(data); }

  // Logs the one-line descriptions of the devices of a class, or of all of them, sorted.
  void Show_devices(std::optional<DeviceClass> cls = std::nullopt);
  // The one-line description of a device for the device list; empty on any error.
  std::string GetDeviceInfo(const Tdevice& dev, bool showKind) const;

  // Waits until ms (at least the shortest wait) have passed or the reader cannot go on.
  void WaitLoop(int ms);
  // The shortest wait of WaitLoop. Tests that run many days of readings shorten it; the
  // service never changes it. Set before the thread starts.
  void SetWaitStepMs(int ms) { WaitStepMs.store(ms); }
  // The waits of a modem link (guard times, answers). Tests shorten them; the service never
  // changes them. Set before the thread starts.
  void SetModemTimings(const TModemTimings& timings) { modemTimings_ = timings; }
  bool CanExecuteLoop() const;
  void SetPlantForwarding(bool on) override {
    PlantForwarding.store(on);
    Wake().Nudge();
  }
  bool IsLocalForwarding() const { return LocalForwarding.load(); }

  // The relay of the reader's own forwarding listener, run on the listener's client thread:
  // with forwarding on, writes the client's bytes to the link (connecting first when needed)
  // and returns what the link has received; off ends local forwarding.
  std::vector<uint8_t> LocalFwCallback(const std::vector<uint8_t>& bytes, bool isFwd);
  const Tconnection& Connection() const { return Conexion; }

  // Whether a time of day lies in the daily window [start, end] (both bounds included; a
  // window whose end is before its start spans midnight). Equal bounds mean no window.
  static bool IsInReadingWindow(TDateTime now, TDateTime start, TDateTime end);

 protected:
  void Execute() override;
  // One reading cycle. The base has no protocol: it says so and waits.
  virtual void Do_Stuff();
  // The forwarding modes: the reader stays off its link while a forwarding client uses it.
  void PlantFwTraffic();
  void LocalFwTraffic();
  void UpdateAllDevices();

  std::unique_ptr<TCPhyInterface> CPhyInterface;
  std::atomic<bool> PlantForwarding{false};
  Tconnection Conexion;
  const std::string Name_ThreadID;
  TforwardDef LocalfwdDef;
  // Declared after the transport: its client thread uses the link until the listener stops.
  std::unique_ptr<TForwardClass> LocalForward;
  std::atomic<bool> LocalForwarding{false};
  TBlankData BlankData;
  TIPv4Data IPv4Data;
  uint32_t PingMs = 65535;
  std::vector<std::string> DevicesSl;
  std::atomic<int> WaitStepMs{50};

 private:
  void UpdateDevInMain(Tdevice& dev);
  // A try to open the link, and why it failed: the log file hears of the first failed try of
  // an outage, with the reason, and of the try that opens the link again; the ring hears of
  // every try from the transport.
  void LinkTried(bool opened, const std::string& failure);
  std::string ConnectionLine() const;
  // Writes bytes to the link, connecting first when needed; a failed write drops a link that is
  // still up. Needs phy_mutex_ held. False without a link or when the write failed.
  bool ForwardLocked(const std::vector<uint8_t>& bytes);
  void EndOfCyclePause();

  IDeviceExchange& devices_;
  IPlantForwarding* forwarding_ = nullptr;
  TModemTimings modemTimings_;
  TOutageWatch linkOutage_;
  std::mutex phy_mutex_;  // CPhyInterface
};

}  // namespace calv
