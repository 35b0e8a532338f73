/*
 * Turns a connection kind and its configuration text into a transport. The text is parsed for TCP,
 * plain serial, modem serial or Bluetooth, and the matching client is built. A failure to parse or
 * to build gives a refused transport that carries the reason, and kinds without a transport of
 * their own get a TBasePhy. Once built, the transport gets the wake signal and fills in the basic
 * probe info. Modem dialling and hanging up reach the modem through a dynamic cast. TCPhyInterface
 * forwards reads, writes and connects to whatever transport is current.
 */
#include "transports/phy_interface.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "transports/bt_client.h"
#include "transports/direct_serial.h"
#include "transports/modem_serial.h"
#include "transports/phy_text.h"
#include "transports/tcp_client.h"

namespace calv {

namespace {

const std::string kRule(30, '-');
const std::string kBadHostPort = "Bad Host:Port config!";
const std::string kBadSerial = "Bad Serial config!";

constexpr TBaudRate kNamedRates[] = {
    TBaudRate::Custom,   TBaudRate::Br110,    TBaudRate::Br300,   TBaudRate::Br600,    TBaudRate::Br1200,
    TBaudRate::Br2400,   TBaudRate::Br4800,   TBaudRate::Br9600,  TBaudRate::Br14400,  TBaudRate::Br19200,
    TBaudRate::Br38400,  TBaudRate::Br56000,  TBaudRate::Br57600, TBaudRate::Br115200, TBaudRate::Br128000,
    TBaudRate::Br256000,
};

// The field is compared without case against the name of each listed rate. Text that matches no
// name gives 9600.
TBaudRate RateFromName(const std::string& field) {
  const std::string upper = UpperAscii(field);
  for (TBaudRate r : kNamedRates) {
    if (UpperAscii(BaudRateName(r)) == upper) return r;
  }
  return TBaudRate::Br9600;
}

}  // namespace

bool TPhyInterface::ParseIPdata(const std::string& text, TParamsIP& out) {
  out = TParamsIP{};
  std::string s = text;
  // Colons count as commas, so "h:502" and "h,502" parse the same, and "a,b:502" gives primary a,
  // secondary b and port 502.
  std::replace(s.begin(), s.end(), ':', ',');
  const auto fields = SplitFields(Trim(s), ',');
  std::string portField;
  if (fields.size() == 1) {
    out.PrimaryHost = Trim(fields[0]);
    // A lone host is still stored, but with no port the parse fails.
    return false;
  }
  if (fields.size() == 2) {
    out.PrimaryHost = Trim(fields[0]);
    portField = fields[1];
  } else if (fields.size() == 3) {
    out.PrimaryHost = Trim(fields[0]);
    out.SecundaryHost = Trim(fields[1]);
    portField = fields[2];
  } else {
    return false;
  }
  // A port out of range is a configuration error, not a port to wrap around into range.
  int64_t port = 0;
  // A port outside 1..65535 or one that is not decimal becomes 0, which fails the parse; for
  // example "70000" fails.
  if (!ParseDecimal(portField, port) || port < 1 || port > 65535) port = 0;
  out.port = static_cast<uint16_t>(port);
  return out.port != 0 && !out.PrimaryHost.empty();
}

bool TPhyInterface::ParseClasicSerial(const std::string& text, TParamsSerial& out) {
  out = TParamsSerial{};
  const auto f = SplitFields(text, ',');
  // More fields than the form has (a comma in the dial command) would be read shifted.
  if (f.size() < kSerialFieldsAtLeast || f.size() > kSerialFieldsAtMost) return false;
  out.Port = f[0];
  out.BaudRate = RateFromName(f[1]);
  // Any data-bits text other than 5, 6 or 7 gives 8. Parity is taken from the first character and
  // matched in upper case only, so "e" gives None. Any stop-bits text other than "1.5" or "2"
  // gives One.
  out.DataBits = (f[2] == "5") ? 5 : (f[2] == "6") ? 6 : (f[2] == "7") ? 7 : 8;
  const char p = f[3].empty() ? '\0' : f[3][0];
  out.ParityBits = p == 'E'   ? TParityBits::Even
                   : p == 'O' ? TParityBits::Odd
                   : p == 'M' ? TParityBits::Mark
                   : p == 'S' ? TParityBits::Space
                              : TParityBits::None;
  out.StopBits = f[4] == "1.5" ? TStopBits::OnePointFive : f[4] == "2" ? TStopBits::Two : TStopBits::One;
  out.flowcontrol = 0;
  if (f.size() == 5) return true;
  int64_t v = 0;
  // A flow field that is not decimal or does not fit in 32 bits leaves flow control at 0.
  if (ParseDecimal(f[5], v) && v >= INT32_MIN && v <= INT32_MAX) out.flowcontrol = static_cast<int32_t>(v);
  if (f.size() > 6) out.AtInit = Trim(f[6]);
  if (f.size() > 7) out.TelNumber = Trim(f[7]);
  // AutoDial is on only for the exact text "1".
  if (f.size() > 8) out.AutoDial = f[8] == "1";
  if (f.size() > 9 && ParseDecimal(f[9], v) && v >= INT32_MIN && v <= INT32_MAX) {
    out.ModemTimeout = static_cast<int32_t>(v);
  }
  return true;
}

bool TPhyInterface::ParseBTdata(const std::string& text, TParamsBT& out) {
  out = TParamsBT{};
  const auto f = SplitFields(text, ',');
  // HastoAsk is set even when no kind is recognised.
  if (f.size() >= 2) out.HastoAsk = f[1] == "1";
  const std::string kind = UpperAscii(f[0]);
  // The kind matches when the name appears anywhere in the first field, compared in upper case.
  // Tespro is tried before HelmHS05.
  for (TBTIDS k : {TBTIDS::Tespro, TBTIDS::HelmHS05}) {
    if (kind.find(UpperAscii(ProbeKindName(k))) != std::string::npos) {
      out.KindFound = true;
      out.Kind = k;
      break;
    }
  }
  return out.KindFound;
}

TPhyInterface::TPhyInterface(TTipoConexion kind, const std::string& conexionInfo, TWakeSignal* wake,
                             TPhyLogType log)
    : InternalLog(std::move(log)), Wake(wake), TipoConexion(kind), ConexionInfo(conexionInfo) {
  // The transport is built at once, so a new interface is usable right after construction.
  CreatePhy();
}

TPhyInterface::~TPhyInterface() { FreePhy(); }

void TPhyInterface::Log(const std::string& line) const {
  if (InternalLog) InternalLog(line);
}

void TPhyInterface::Refuse(const std::string& reason) {
  Log(reason);
  // A refused transport takes the place of any other and keeps the reason. Interface_ok is left as
  // the caller set it.
  Phy = std::make_unique<TRefusedPhy>(InternalLog, reason);
}

void TPhyInterface::CreateTCPPhy() {
  TParamsIP params;
  if (!ParseIPdata(ConexionInfo, params)) {
    Refuse(kBadHostPort);
    return;
  }
  Phy = std::make_unique<TTCPClient>(params, InternalLog);
  Interface_ok = true;
}

void TPhyInterface::CreateSerialPhy() {
  TParamsSerial params;
  if (!ParseClasicSerial(ConexionInfo, params)) {
    Refuse(kBadSerial);
    return;
  }
  Phy = std::make_unique<TDirectSerial>(params, InternalLog);
  Interface_ok = true;
}

void TPhyInterface::CreateModemPhy() {
  TParamsSerial params;
  if (!ParseClasicSerial(ConexionInfo, params)) {
    Refuse(kBadSerial);
    return;
  }
  auto modem = std::make_unique<TModemSerial>(params, InternalLog);
  // The stored timings mean that a modem rebuilt by UpdateConexionInfo keeps the timings set
  // earlier through SetModemTimings.
  modem->SetTimings(ModemTimings);
  Phy = std::move(modem);
  Interface_ok = true;
}

void TPhyInterface::CreateBTPhy() {
  TParamsBT params;
  const bool known = ParseBTdata(ConexionInfo, params);
  HastoAsk = params.HastoAsk;
  Interface_ok = false;
  // A first field that names no known kind still gets the transport; it never finds a probe.
  if (!known) Log("Bad Bluetooth probe config!");
  auto bt = std::make_unique<TBTClient>(250, InternalLog, MakeBluetoothPlatform());
  // The interface counts as ready only once the probe reports itself paired.
  if (known) Interface_ok = bt->BTStart(params.Kind) == TBTPhyStatus::BTPaired;
  Phy = std::move(bt);
}

void TPhyInterface::CreatePhy() {
  Interface_ok = false;
  HastoAsk = false;
  Phy.reset();
  // The state is reset before rebuilding, so nothing from the previous transport survives a failed
  // rebuild.
  probeBasicinf = Tprobeinfo{};
  try {
    // Only the kinds with a transport of their own read the string; every other kind runs
    // the loop-back whatever the string holds.
    const bool readsInfo = TipoConexion == TTipoConexion::CRemoteServer ||
                           TipoConexion == TTipoConexion::CClasicSerial ||
                           TipoConexion == TTipoConexion::CModemSerial || TipoConexion == TTipoConexion::CClassicBT;
    if (ConexionInfo.empty() && readsInfo) {
      Refuse("No connection info configured!");
    } else {
      switch (TipoConexion) {
        case TTipoConexion::CRemoteServer: CreateTCPPhy(); break;
        case TTipoConexion::CClasicSerial: CreateSerialPhy(); break;
        case TTipoConexion::CModemSerial: CreateModemPhy(); break;
        case TTipoConexion::CClassicBT: CreateBTPhy(); break;
        default: break;
      }
    }
    if (!Phy) {
      Log(kRule);
      Log("Physical connection not yet Init...");
      // Kinds without a transport of their own, and empty text for those kinds, end here with a
      // TBasePhy.
      Phy = std::make_unique<TBasePhy>(InternalLog);
    }
    Phy->GetProbeBasicInfo(probeBasicinf);
  } catch (const std::exception& e) {
    Interface_ok = false;
    // An exception from building the transport or reading its probe info gives a refused transport
    // that carries the message.
    Refuse(std::string("Error creating connection - ") + e.what());
  }
  // The wake signal goes to whichever transport was built, refused ones included.
  if (Phy) Phy->SetWake(Wake);
}

void TPhyInterface::SetWake(TWakeSignal* wake) {
  Wake = wake;
  if (Phy) Phy->SetWake(wake);
}

void TPhyInterface::FreePhy() {
  try {
    Phy.reset();
  } catch (...) {
  }
}

void TPhyInterface::UpdateConexionInfo(const std::string& text) {
  // Empty or unchanged text keeps the current transport and its link. Otherwise the old transport
  // is freed before the new one is built, so the same port can be opened again.
  if (text.empty() || text == ConexionInfo) return;
  FreePhy();
  ConexionInfo = text;
  CreatePhy();
}

void TPhyInterface::ShowDebug(const std::vector<uint8_t>& bytes, bool outgoing) const {
  std::string line = outgoing ? ">> " : "<< ";
  // Four bytes hold "FF " and its terminator.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    line += buf;
  }
  Log(line);
}

void TPhyInterface::ClosePhy() {
  if (Phy && Phy->IsConnected()) Phy->Disconnect();
}

bool TPhyInterface::DoModemDial(bool manual) {
  // Kinds other than modem report a successful dial. A modem kind whose transport was refused
  // fails the cast and reports false.
  if (TipoConexion != TTipoConexion::CModemSerial) return true;
  auto* modem = dynamic_cast<TModemSerial*>(Phy.get());
  return modem != nullptr && modem->DoModemDial(manual);
}

void TPhyInterface::SetModemTimings(const TModemTimings& timings) {
  ModemTimings = timings;
  if (auto* modem = dynamic_cast<TModemSerial*>(Phy.get())) modem->SetTimings(timings);
}

void TPhyInterface::DoModemHang(bool manual) {
  if (TipoConexion != TTipoConexion::CModemSerial) return;
  if (auto* modem = dynamic_cast<TModemSerial*>(Phy.get())) modem->DoModemHang(manual);
}

std::vector<uint8_t> TCPhyInterface::Read() { return Phy ? Phy->Read() : std::vector<uint8_t>{}; }

TRxResult TCPhyInterface::Receive(const net::RxRequest& request) {
  return Phy ? Phy->Receive(request) : TRxResult{{}, net::RxEnd::Closed};
}

bool TCPhyInterface::Write(const std::vector<uint8_t>& data) { return Phy && Phy->Write(data); }

// PhyExists runs first. For a serial transport it reopens the port, so the Connect after it finds
// the port open.
bool TCPhyInterface::Connect() { return Phy && Phy->PhyExists() && Phy->Connect(); }

void TCPhyInterface::Disconnect() {
  if (Phy) Phy->Disconnect();
}

}  // namespace calv
