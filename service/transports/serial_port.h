#pragma once
// Our serial port over the Linux terminal interface: raw 8-bit bytes, any line rate (rates
// without a standard code through the termios2 BOTHER form), 5 to 8 data bits, no, odd,
// even, mark or space parity, 1 or 2 stop bits, RTS/CTS flow control, DTR and RTS.

#include <cstdint>
#include <string>
#include <vector>

#include "base/wake_signal.h"
#include "transports/phy_types.h"

struct termios2;  // <asm/termbits.h>

namespace calv {

struct TSerialSettings {
  uint32_t BaudRate = 9600;  // bits per second; 0: no rate set
  uint8_t DataBits = 8;
  TParityBits Parity = TParityBits::None;
  TStopBits StopBits = TStopBits::One;
  bool HardwareFlow = false;  // RTS/CTS
  // HUPCL: closing the port drops DTR (and RTS), which ends a modem's call. Off leaves the
  // port's own setting as it is.
  bool HangUpOnClose = false;

  bool operator==(const TSerialSettings&) const = default;
};

// Writes the settings into a port's attributes, as a raw line: no echo, no line editing, no
// translation of characters, reads that never wait. Parity is checked whenever there is one.
// The line is always local (CLOCAL): a port opens and is used whatever its carrier line says.
// 1.5 stop bits has no code of its own: the line then gets 2 (which 5-bit UARTs send as 1.5).
void EncodeSerialSettings(const TSerialSettings& settings, termios2& attributes);
// The settings that attributes describe.
TSerialSettings DecodeSerialSettings(const termios2& attributes);

// The modem lines the port raises and drops.
enum class TModemLine { DTR, RTS };

class TSerialPort {
 public:
  TSerialPort() = default;
  virtual ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // A port name is used as it stands when it is a path, and otherwise looked up under /dev/.
  static std::string DevicePath(const std::string& name);
  // Names of the serial ports the machine has.
  static std::vector<std::string> PortNames();

  // Opens the device for exclusive use and applies the settings. Throws std::runtime_error
  // with the system's message ("not a terminal" for a device that is no serial line).
  void Open(const std::string& name, const TSerialSettings& settings);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The open device, non-blocking, for a bounded receive; -1 while closed.
  int Fd() const { return fd_; }

  // Raise or drop a modem line. A device without modem lines (a pseudo-terminal, some
  // adapters) has nothing to set, which is not an error. Throws on a device error.
  void SetDTR(bool on) { SetModemLine(TModemLine::DTR, on); }
  void SetRTS(bool on) { SetModemLine(TModemLine::RTS, on); }
  // Discards received bytes not read, written bytes not sent yet, or both.
  enum class TBuffers { Received, Unsent, Both };
  void Purge(TBuffers which = TBuffers::Both);
  // Sends every byte, waiting for room at most timeoutMs in all; a stop ends the wait.
  // Throws on a device error, a time-out or a stop. A port that must show when it wrote (a
  // modem's escape needs silence around it) can watch its writes here.
  virtual void WriteAll(const std::vector<uint8_t>& data, int timeoutMs, TWakeSignal& wake);

 protected:
  // Every change of a modem line goes through here: a port that must show its line changes
  // (a pseudo-terminal has no modem lines to show them on) can watch them.
  virtual void SetModemLine(TModemLine line, bool on);

 private:
  int fd_ = -1;
};

}  // namespace calv
