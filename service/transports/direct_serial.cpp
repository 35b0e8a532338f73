/*
 * Serial transport over one port. The constructor turns the parsed parameters into port settings.
 * PhyExists opens or reopens the port, and Connect either reuses an open port or calls PhyExists.
 * Receive and Send both check the shared `connected` flag and whether the port is open before
 * touching it. A receive that ends Closed or Failed closes the port and clears the flag, so the
 * next Connect opens the port again.
 */
#include "transports/direct_serial.h"

#include <chrono>
#include <cstring>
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
  // Only the first line of the file counts, trimmed. A missing or empty file gives "Serial".
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  id = Trim(id);
  return id.empty() ? "Serial" : id;
}

}  // namespace

// Without a port from the caller, a default TSerialPort is made, so ComPort is never null after
// construction.
TDirectSerial::TDirectSerial(const TParamsSerial& params, TPhyLogType log, std::unique_ptr<TSerialPort> port)
    : TBasePhy(std::move(log)),
      ComPort(port ? std::move(port) : std::make_unique<TSerialPort>()),
      port_(params.Port),
      rate_(params.BaudRate) {
  settings_.BaudRate = BaudRateValue(params.BaudRate);
  settings_.DataBits = params.DataBits;
  settings_.Parity = params.ParityBits;
  settings_.StopBits = params.StopBits;
  // The flow-control field picks one mode: 1 is RTS/CTS hardware flow, 2 raises RTS and DTR after
  // each open (see PhyExists), and any other value means no flow control.
  settings_.HardwareFlow = params.flowcontrol == 1;
  DTRcontrol = params.flowcontrol == 2;
}

// Close, wait, destroy the port, wait. Exceptions are swallowed so that none leaves the
// destructor.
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
    // An open port is closed first, so every call is a fresh open with the current settings.
    if (ComPort->IsOpen()) ComPort->Close();
    ComPort->Open(port_, settings_);
    if (DTRcontrol) {
      ComPort->SetRTS(true);
      ComPort->SetDTR(true);
    }
    connected.store(true);
    Log("Serial port open...");
    // A successful open records an empty failure reason in place of any earlier one.
    NoteFailure({});
    ok = true;
  } catch (const std::exception& e) {
    // A failed open closes the port again, so no half-open port stays behind; `connected` is left
    // as it was.
    ComPort->Close();
    Log("Error on port " + port_ + "-" + e.what());
    NoteFailure("port " + port_ + ": " + e.what());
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
      // A failed open waits a second before returning, so a caller retrying in a loop does not
      // spin.
      if (!ok) Pause(1000);
    }
  } catch (const std::exception& e) {
    Log("Error on port " + port_ + "-" + e.what());
    NoteFailure("port " + port_ + ": " + e.what());
    Pause(1000);
    ok = false;
  }
  Log(kRule);
  return ok;
}

std::vector<uint8_t> TDirectSerial::Read() {
  net::RxRequest request;
  request.capacity = kMaxReceive;
  // The end reason of the result is dropped, so a closed or failed port reads the same as an empty
  // one.
  request.gap = std::chrono::milliseconds(0);
  return Receive(request).bytes;
}

TRxResult TDirectSerial::Receive(const net::RxRequest& request) {
  // A link that is not connected reports Closed with no bytes, without touching the descriptor.
  if (!connected.load() || !ComPort->IsOpen()) return {{}, net::RxEnd::Closed};
  int err = 0;
  TRxResult r = ReceiveFrom(ComPort->Fd(), request, err);
  if (r.end == net::RxEnd::Closed || r.end == net::RxEnd::Failed) {
    // The device went away (an adapter pulled out): the link is closed until reopened.
    Log("Error on port " + port_ + "-" + (r.end == net::RxEnd::Closed ? "Device hung up" : std::strerror(err)));
    // Clearing `connected` as well makes the next Connect go through PhyExists instead of trusting
    // a dead port.
    ComPort->Close();
    connected.store(false);
  }
  return r;
}

bool TDirectSerial::Write(const std::vector<uint8_t>& data) { return Send(data, false); }

bool TDirectSerial::Send(const std::vector<uint8_t>& data, bool dropReceived) {
  // Nothing goes out after a stop: in a modem call it would go down the line as data.
  if (data.empty() || !connected.load() || !ComPort->IsOpen() || Stopping()) return false;
  try {
    using TBuffers = TSerialPort::TBuffers;
    // Only with `dropReceived` are unread received bytes thrown away; otherwise only bytes not yet
    // sent are purged.
    ComPort->Purge(dropReceived ? TBuffers::Both : TBuffers::Unsent);
    // A Pause that returns false ends the send before anything is written.
    if (!Pause(10)) return false;
    // Also what came during the short wait.
    if (dropReceived) ComPort->Purge(TBuffers::Received);
    // Room for the bytes at the line rate, and some for a line held back by flow control.
    const uint32_t rate = settings_.BaudRate == 0 ? 9600 : settings_.BaudRate;
    // The time-out allows 10 bits per byte. For example, 100 bytes at 9600 baud gives
    // 100*10000/9600 = 104 ms, so the time-out is 5104 ms. A zero rate counts as 9600.
    const int timeoutMs = 5000 + static_cast<int>(data.size() * 10000 / rate);
    ComPort->WriteAll(data, timeoutMs, WakeSignal());
    // The result of this pause is ignored: the data has already gone out.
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
    // The closing line is logged only while the link was marked connected. The flag is cleared
    // below even when Close throws.
    if (connected.load()) Log("Serial port closed...");
  } catch (const std::exception& e) {
    Log(e.what());
  }
  connected.store(false);
}

// Probing closes the port again on success, including a port that was already open before the
// call.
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
    // Every name is followed by a comma, the last one included, e.g. "Comm Ports: A,B,".
    for (const auto& n : names) info.Comments += n + ",";
  }
  info.Address = MachineIdentity();
}

}  // namespace calv
