#include "transports/direct_serial.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <thread>

#include "transports/phy_text.h"

namespace calv {

namespace {

const std::string kRule(30, '-');

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// An identity of this machine for the probe description.
std::string MachineIdentity() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  id = TrimBlanks(id);
  return id.empty() ? "Serial" : id;
}

}  // namespace

TDirectSerial::TDirectSerial(const TParamsSerial& params, TPhyLogType log)
    : TBasePhy(std::move(log)), ComPort(std::make_unique<TSerialPort>()), port_(params.Port), rate_(params.BaudRate) {
  settings_.BaudRate = BaudRateValue(params.BaudRate);
  settings_.DataBits = params.DataBits;
  settings_.Parity = params.ParityBits;
  settings_.StopBits = params.StopBits;
  settings_.HardwareFlow = params.flowcontrol == 1;
  DTRcontrol = params.flowcontrol == 2;
}

TDirectSerial::~TDirectSerial() {
  try {
    ComPort->Close();
    Sleep(100);
    ComPort.reset();
    Sleep(100);
  } catch (...) {
  }
  Sleep(10);
}

std::string TDirectSerial::OpeningLine() const {
  std::string flow = "No flowcontrol";
  if (settings_.HardwareFlow) {
    flow = "RTS/CTS flow control";
  } else if (DTRcontrol) {
    flow = "RTS/DTR always ON";
  }
  // The stop bits are always shown as 1, whatever the line uses.
  return "Opening serial port " + port_ + " at " + BaudRateName(rate_) + "," + std::to_string(settings_.DataBits) +
         "," + ParityName(settings_.Parity) + ",1 " + flow;
}

bool TDirectSerial::PhyExists() {
  Log(kRule);
  bool ok = false;
  try {
    Log(OpeningLine());
    if (ComPort->IsOpen()) ComPort->Close();
    ComPort->Open(port_, settings_);
    if (DTRcontrol) {
      ComPort->SetRTS(true);
      ComPort->SetDTR(true);
    }
    connected.store(true);
    Log("Serial port open...");
    ok = true;
  } catch (const std::exception& e) {
    ComPort->Close();
    Log("Error on port " + port_ + "-" + e.what());
  }
  Log(kRule);
  return ok;
}

bool TDirectSerial::Connect() {
  Log(kRule);
  bool ok = false;
  try {
    if (ComPort->IsOpen()) {
      connected.store(true);
      ok = true;
    } else {
      ok = PhyExists();
      connected.store(ok);
      if (!ok) Pause(1000);
    }
  } catch (const std::exception& e) {
    Log("Error on port " + port_ + "-" + e.what());
    Pause(1000);
    ok = false;
  }
  Log(kRule);
  return ok;
}

void TDirectSerial::Rx_char_serie() {
  std::vector<uint8_t> got;
  try {
    ComPort->ReadAvailable(got);
  } catch (const std::exception& e) {
    // The device went away (an adapter pulled out): the link is closed until reopened.
    Log("Error on port " + port_ + "-" + e.what());
    ComPort->Close();
    connected.store(false);
  }
  if (got.empty()) return;
  std::lock_guard lock(FLock);
  In_data.insert(In_data.end(), got.begin(), got.end());
}

std::vector<uint8_t> TDirectSerial::Read() {
  std::vector<uint8_t> out;
  if (!connected.load()) return out;
  Rx_char_serie();
  std::lock_guard lock(FLock);
  out.swap(In_data);
  return out;
}

bool TDirectSerial::Write(const std::vector<uint8_t>& data) {
  if (data.empty() || !connected.load() || !ComPort->IsOpen()) return false;
  try {
    ComPort->Purge();
    Pause(10);
    {
      std::lock_guard lock(FLock);
      In_data.clear();
    }
    // Room for the bytes at the line rate, and some for a line held back by flow control.
    const uint32_t rate = settings_.BaudRate == 0 ? 9600 : settings_.BaudRate;
    const int timeoutMs = 5000 + static_cast<int>(data.size() * 10000 / rate);
    ComPort->WriteAll(data, timeoutMs, [this] { return IsCancelled(); });
    Pause(50);
    return true;
  } catch (const std::exception& e) {
    Log(e.what());
    return false;
  }
}

void TDirectSerial::Disconnect() {
  try {
    if (ComPort->IsOpen()) ComPort->Close();
    if (connected.load()) Log("Serial port closed...");
  } catch (const std::exception& e) {
    Log(e.what());
  }
  connected.store(false);
}

bool TDirectSerial::GetProbeInfo(Tprobeinfo& info) {
  info.DeviceName = "Serial Interface";
  info.BattLevel = 0;
  info.Address.clear();
  const bool ok = Connect();
  if (ok) {
    info.Info = "Valid Port";
    Disconnect();
  } else {
    info.Info = "Invalid Serial Port!";
  }
  return ok;
}

void TDirectSerial::GetProbeBasicInfo(Tprobeinfo& info) {
  info.DeviceName = "SerialPort";
  const auto names = TSerialPort::PortNames();
  if (names.empty()) {
    info.Comments = "No Comm Ports found!";
  } else {
    info.Comments = "Comm Ports: ";
    for (const auto& n : names) info.Comments += n + ",";
  }
  info.Address = MachineIdentity();
}

}  // namespace calv
