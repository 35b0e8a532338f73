#pragma once
// What the Bluetooth probe transport needs of the machine's classic Bluetooth: whether a local
// adapter is available, the paired devices, and a connected stream to a service of a device.
//
// On Linux this is BlueZ: adapter state and paired devices come from the Bluetooth daemon
// over the system D-Bus, and the Serial Port Profile link is an RFCOMM socket whose channel
// an SDP query finds. The probe must be paired beforehand (bluetoothctl); nothing here pairs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace calv {

struct TBTPairedDevice {
  std::string Name;
  std::string Address;  // "00:11:22:33:44:55"

  bool operator==(const TBTPairedDevice&) const = default;
};

class IBluetoothPlatform {
 public:
  virtual ~IBluetoothPlatform() = default;

  // A local adapter is present and powered. False also when the daemon cannot be reached.
  virtual bool AdapterAvailable() = 0;
  // The paired devices, in the daemon's order. Throws std::runtime_error with the reason.
  virtual std::vector<TBTPairedDevice> PairedDevices() = 0;
  // A connected stream socket to the device's service with that identifier (a 128-bit UUID
  // text, braces allowed); the caller owns it. Throws std::runtime_error with the reason.
  virtual int ConnectService(const std::string& address, const std::string& serviceUuid, bool secure) = 0;
};

// BlueZ on the system bus, or on the bus at the given D-Bus address.
std::unique_ptr<IBluetoothPlatform> MakeBluezPlatform(const std::string& busAddress = "");

// The platform transports use: BlueZ on the system bus, unless a test installed a source of
// its own (an empty function restores BlueZ).
std::unique_ptr<IBluetoothPlatform> MakeBluetoothPlatform();
void SetBluetoothPlatformSourceForTesting(std::function<std::unique_ptr<IBluetoothPlatform>()> source);

}  // namespace calv
