#pragma once
// Our serial port over the Linux terminal interface: raw 8-bit bytes, any line rate (rates
// without a standard code through the termios2 BOTHER form), 5 to 8 data bits, no, odd,
// even, mark or space parity, 1 or 2 stop bits, RTS/CTS flow control, DTR and RTS.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transports/phy_types.h"

struct termios2;  // <asm/termbits.h>

namespace calv {

struct TSerialSettings {
  uint32_t BaudRate = 9600;  // bits per second; 0: no rate set
  uint8_t DataBits = 8;
  TParityBits Parity = TParityBits::None;
  TStopBits StopBits = TStopBits::One;
  bool HardwareFlow = false;  // RTS/CTS

  bool operator==(const TSerialSettings&) const = default;
};

// Writes the settings into a port's attributes, as a raw line: no echo, no line editing, no
// translation of characters, reads that never wait. Parity is checked whenever there is one.
// 1.5 stop bits has no code of its own: the line then gets 2 (which 5-bit UARTs send as 1.5).
void EncodeSerialSettings(const TSerialSettings& settings, termios2& attributes);
// The settings that attributes describe.
TSerialSettings DecodeSerialSettings(const termios2& attributes);

class TSerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // A port name is used as it stands when it is a path, and otherwise looked up under /dev/.
  static std::string DevicePath(const std::string& name);
  // Names of the serial ports the machine has.
  static std::vector<std::string> PortNames();

  // Opens the device for exclusive use and applies the settings. Throws std::runtime_error
  // with the system's message.
  void Open(const std::string& name, const TSerialSettings& settings);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Raise or drop a modem line. A device without modem lines (a pseudo-terminal, some
  // adapters) has nothing to set, which is not an error. Throws on a device error.
  void SetDTR(bool on);
  void SetRTS(bool on);
  // Discards received bytes not read and written bytes not sent yet.
  void Purge();
  // Appends the bytes that have arrived, without waiting. Throws on a device error.
  void ReadAvailable(std::vector<uint8_t>& out);
  // Sends every byte, waiting for room at most timeoutMs in all; the query cuts the wait short.
  // Throws on a device error, a time-out or a cancellation.
  void WriteAll(const std::vector<uint8_t>& data, int timeoutMs, const std::function<bool()>& cancelled);

 private:
  void SetModemLine(int line, bool on);

  int fd_ = -1;
};

}  // namespace calv
