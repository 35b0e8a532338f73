#pragma once
// Records and callbacks shared by every transport: the parsed forms of the connection-info
// string, the description of the device behind a link, and the log callback a transport is
// given.

#include <cstdint>
#include <functional>
#include <string>

namespace calv {

// Log sink of a transport: one text line. A reader passes its own thread log.
using TPhyLogType = std::function<void(const std::string&)>;

// Line rates a connection-info string can name. Custom is a rate nobody in this system sets.
enum class TBaudRate : uint8_t {
  Custom,
  Br110,
  Br300,
  Br600,
  Br1200,
  Br2400,
  Br4800,
  Br9600,
  Br14400,
  Br19200,
  Br38400,
  Br56000,
  Br57600,
  Br115200,
  Br128000,
  Br256000,
};

enum class TParityBits : uint8_t { None, Odd, Even, Mark, Space };
enum class TStopBits : uint8_t { One, OnePointFive, Two };
enum class TIPVersion : uint8_t { IPv4 };

// "110" .. "256000", "Custom".
std::string BaudRateName(TBaudRate rate);
// Bits per second; 0 for Custom.
uint32_t BaudRateValue(TBaudRate rate);
// "None", "Odd", "Even", "Mark", "Space".
std::string ParityName(TParityBits parity);

// Serial form of the connection-info string (serial and modem links).
struct TParamsSerial {
  std::string Port;
  TBaudRate BaudRate = TBaudRate::Br9600;
  uint8_t DataBits = 8;  // 5..8
  TParityBits ParityBits = TParityBits::None;
  TStopBits StopBits = TStopBits::One;
  int32_t flowcontrol = 0;  // 1: RTS/CTS; 2: none, RTS and DTR raised on open; else none
  std::string AtInit;
  std::string TelNumber;
  bool AutoDial = true;
  int32_t ModemTimeout = 60;  // seconds

  bool operator==(const TParamsSerial&) const = default;
};

// IP form of the connection-info string.
struct TParamsIP {
  std::string PrimaryHost;
  std::string SecundaryHost;
  uint16_t port = 0;
  TIPVersion IPVersion = TIPVersion::IPv4;

  bool operator==(const TParamsIP&) const = default;
};

// Kinds of Bluetooth optical probe, tried in this order.
enum class TBTIDS : uint8_t { Tespro, HelmHS05 };
// "Tespro", "HelmHS05".
std::string ProbeKindName(TBTIDS kind);

// Bluetooth form of the connection-info string.
struct TParamsBT {
  bool KindFound = false;  // the first field names a known probe kind
  TBTIDS Kind = TBTIDS::Tespro;
  bool HastoAsk = false;  // second field "1"

  bool operator==(const TParamsBT&) const = default;
};

// A description of the device behind a transport.
struct Tprobeinfo {
  std::string Info;
  int32_t BattLevel = 0;  // percent
  std::string Address;
  std::string DeviceName;
  std::string Comments;

  bool operator==(const Tprobeinfo&) const = default;
};

}  // namespace calv
