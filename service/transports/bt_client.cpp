/*
 * Implements the Bluetooth probe transport on top of IBluetoothPlatform. BTStart picks the first
 * paired device whose upper-cased name contains the probe kind's name and not "BLE". Connect opens
 * a stream to that device through the platform, and Receive, Read and Write run bounded waits on
 * that socket through the base class's wake signal. A failed receive or send drops the link
 * through Disconnect, which closes the socket and clears the connected flag. GetProbeInfo connects
 * when needed, sends the kind's battery query, turns the answer into a percentage and disconnects
 * again. BTStart must come before Connect, because BTOpenSocket refuses while the status is not
 * BTPaired.
 */
#include "transports/bt_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "base/tcp_socket.h"
#include "i18n/gettext_lite.h"
#include "transports/phy_text.h"

namespace calv {

namespace {

// Separator line logged around connection events; kSendWaitMs bounds a whole Write, not each piece
// of it.
const std::string kRule(30, '-');
constexpr int kSendWaitMs = 5000;

using Clock = std::chrono::steady_clock;

// A plain sleep that the wake signal cannot cut short, unlike Pause; used only by the constructor
// and destructor.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A decimal number with either "." or "," as the decimal separator.
bool ParseNumber(const std::string& text, double& value) {
  // Trimmed, and a comma becomes a period, so "3,95" and "3.95" both parse; from_chars must
  // consume the whole text, so "3950mV" is rejected.
  std::string s = Trim(text);
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string BTPhyStatusName(TBTPhyStatus status) {
  switch (status) {
    case TBTPhyStatus::BTInit: return "BTInit";
    case TBTPhyStatus::BTOff: return "BTOff";
    case TBTPhyStatus::BTNotPaired: return "BTNotPaired";
    case TBTPhyStatus::BTPaired: return "BTPaired";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

// Every kind other than HelmHS05 is searched as "Tespro".
std::string GetProbeName(TBTIDS kind) { return kind == TBTIDS::HelmHS05 ? "Helm" : "Tespro"; }

// The range 3200 to 4200 mV maps onto 0 to 100: 3950 gives 750 / 10 = 75, 3205 gives 0.5 and so 0,
// 3215 gives 1.5 and so 2.
int TesproBatteryPercent(double millivolts) {
  // Rounded to even on halves, as the default rounding mode does.
  return static_cast<int>(std::nearbyint(std::clamp(millivolts - 3200.0, 0.0, 1000.0) / 10.0));
}

int HelmBatteryPercent(uint8_t tenthsOfVolt) {
  // The voltage is a double; the limits are taken in extended precision, so a reading of
  // exactly 3.4 V (stored just below it) counts as empty and 4.1 V gives 99 %.
  const long double v = static_cast<double>(tenthsOfVolt) / 10.0;
  if (v > 4.1L) return 100;
  if (v < 3.4L) return 0;
  // Byte 37 gives 3.7 V, then (3.7 - 3.3) / 0.8 * 100 is just above 50 and truncates to 50.
  return static_cast<int>(std::trunc((v - 3.3L) / 0.8L * 100.0L));
}

TBTClient::TBTClient(uint32_t timeoutMs, TPhyLogType log, std::unique_ptr<IBluetoothPlatform> platform)
    : TBasePhy(std::move(log)), Bluetooth(std::move(platform)), Timeout_(std::max<uint32_t>(timeoutMs, 50)) {
  // The constructor blocks for 100 ms, and no stop can cut that short.
  SleepMs(100);
}

TBTClient::~TBTClient() {
  Disconnect();
  SleepMs(200);
  Bluetooth.reset();
}

// An unavailable adapter returns before BTID and BTDevice are touched, so both keep their previous
// values while the status becomes BTOff.
TBTPhyStatus TBTClient::BTStart(TBTIDS kind) {
  pairedlist.clear();
  if (!Bluetooth || !Bluetooth->AdapterAvailable()) {
    BTPhyStatus = TBTPhyStatus::BTOff;
    return BTPhyStatus;
  }
  BTID = kind;
  BTDevice.reset();
  try {
    const std::vector<TBTPairedDevice> devices = Bluetooth->PairedDevices();
    for (const auto& d : devices) pairedlist.push_back(d.Name);
    // The match is a case-insensitive ASCII substring test, and the first match in daemon order
    // wins: "Tespro BLE 2" is skipped, while "TESPRO-0042" matches.
    const std::string search = UpperAscii(GetProbeName(kind));
    for (const auto& d : devices) {
      const std::string name = UpperAscii(d.Name);
      if (name.find("BLE") != std::string::npos) continue;
      if (name.find(search) != std::string::npos) {
        BTDevice = d;
        BTPhyStatus = TBTPhyStatus::BTPaired;
        break;
      }
    }
  } catch (const std::exception& e) {
    // When PairedDevices throws, the reason is only logged; BTDevice stays empty, so the status
    // ends as BTNotPaired.
    Log(e.what());
  }
  if (!BTDevice) BTPhyStatus = TBTPhyStatus::BTNotPaired;
  return BTPhyStatus;
}

void TBTClient::FreeSocket() {
  if (BluetoothSocket >= 0) ::close(BluetoothSocket);
  BluetoothSocket = -1;
}

// The adapter is checked on every open, not only in BTStart, so an adapter switched off after the
// search yields BTOff here. Each outcome records its reason for LinkFailure, and success records
// an empty one.
bool TBTClient::BTOpenSocket() {
  if (!Bluetooth || !Bluetooth->AdapterAvailable()) {
    Log(gettext("BT del dispositivo apagado..."));
    NoteFailure("no Bluetooth adapter available");
    BTPhyStatus = TBTPhyStatus::BTOff;
    return false;
  }
  if (BTPhyStatus != TBTPhyStatus::BTPaired || !BTDevice) {
    NoteFailure("no paired " + GetProbeName(BTID) + " probe");
    return false;
  }
  try {
    // A socket that is still open is reused rather than opened again.
    if (BluetoothSocket < 0) BluetoothSocket = Bluetooth->ConnectService(BTDevice->Address, kSPPServiceGUID, false);
    NoteFailure(BluetoothSocket >= 0 ? std::string() : GetProbeName(BTID) + " probe not reached");
    return BluetoothSocket >= 0;
  } catch (const std::exception& e) {
    Log(GetProbeName(BTID) + "  - " + e.what());
    NoteFailure(GetProbeName(BTID) + " probe - " + e.what());
    // The socket is freed on any exception, so the next try starts with no socket.
    FreeSocket();
    return false;
  }
}

bool TBTClient::Connect() {
  bool ok = BTOpenSocket();
  if (!ok) {
    Pause(500);
    Log(kRule);
    Log(gettext("Reintentando la conexión..."));
    ok = BTOpenSocket();
  }
  // The connected flag follows the outcome of the last try.
  SetConnected(ok);
  if (ok) {
    Log(kRule);
    Log(gettext("BT Conectado..."));
  }
  return ok;
}

// Logs the disconnect on every call, even when no socket was open.
void TBTClient::Disconnect() {
  FreeSocket();
  SetConnected(false);
  Log(kRule);
  Log(gettext("BT Desconectado..."));
}

// ReceiveFrom already disconnects on a full buffer; here the link's end or failure also
// disconnects, while the other ends leave the link open.
TRxResult TBTClient::Receive(const net::RxRequest& request) {
  if (!IsConnected() || BluetoothSocket < 0) return {{}, net::RxEnd::Closed};
  int err = 0;
  TRxResult r = ReceiveFrom(BluetoothSocket, request, err);
  // What came before the link's end is still handed on.
  if (r.end == net::RxEnd::Closed || r.end == net::RxEnd::Failed) {
    Log(r.end == net::RxEnd::Closed ? std::string("Connection closed by the probe") : net::ErrnoText(err));
    Disconnect();
  }
  return r;
}

// No completion test is given, so the capacity, the Timeout_ deadline and the link decide when
// this receive ends.
std::vector<uint8_t> TBTClient::Read() {
  net::RxRequest request;
  request.capacity = kMaxReceive;
  request.deadline = Clock::now() + std::chrono::milliseconds(Timeout_);
  request.gap = std::chrono::milliseconds(0);
  return Receive(request).bytes;
}

// Only bytes passed to the completion callback reach the result, which gathers them so `complete`
// always sees the whole answer so far; the TRxResult itself is dropped.
std::vector<uint8_t> TBTClient::QueryAnswer(const std::function<bool(const std::vector<uint8_t>&)>& complete) {
  std::vector<uint8_t> answer;
  net::RxRequest request;
  request.capacity = kMaxReceive;
  request.deadline = Clock::now() + std::chrono::seconds(1);
  request.complete = [&](std::span<const uint8_t> chunk) {
    answer.insert(answer.end(), chunk.begin(), chunk.end());
    return complete(answer);
  };
  Receive(request);
  return answer;
}

// Sends in pieces with non-blocking send calls, and every wait on the socket shares one 5-second
// deadline. A nudge only repeats the wait. A timeout, a stop or a send error throws, and is then
// logged and answered with Disconnect and false. MSG_NOSIGNAL keeps a closed link from raising
// SIGPIPE.
bool TBTClient::Write(const std::vector<uint8_t>& data) {
  if (!IsConnected() || BluetoothSocket < 0) return false;
  if (data.empty()) return true;
  try {
    size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSendWaitMs);
    while (sent < data.size()) {
      const TWakeSignal::Woken w = WakeSignal().Poll(BluetoothSocket, POLLOUT, deadline);
      if (w == TWakeSignal::Woken::Nudge) continue;
      if (w == TWakeSignal::Woken::Timeout) throw std::runtime_error("Send timed out");
      if (w == TWakeSignal::Woken::Stop) throw std::runtime_error("Send cancelled");
      const ssize_t n = ::send(BluetoothSocket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::runtime_error(net::ErrnoText(errno));
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  } catch (const std::exception& e) {
    Log(e.what());
    Disconnect();
    return false;
  }
}

void TBTClient::GetProbeBasicInfo(Tprobeinfo& info) {
  info.Address.clear();
  info.DeviceName.clear();
  // Built as the status name, then each paired name followed by a comma, trailing one included:
  // "BTPaired  - Paired devices : Tespro 1," in the untranslated texts.
  std::string comments = BTPhyStatusName(BTPhyStatus) + "  - ";
  if (pairedlist.empty()) {
    comments += gettext("No Paired devices found!");
  } else {
    comments += gettext("Paired devices : ");
    for (const auto& n : pairedlist) comments += n + ",";
  }
  info.Comments = comments;
  if (BTPhyStatus == TBTPhyStatus::BTPaired && BTDevice) {
    info.Address = BTDevice->Address;
    info.DeviceName = BTDevice->Name;
  }
}

// Info is always filled; when the battery read fails, BattLevel, Address and DeviceName are
// cleared, so identity is reported only together with a battery level.
bool TBTClient::GetProbeInfo(Tprobeinfo& info) {
  bool result = false;
  info.Info = "Probe : " + GetProbeName(BTID) + "  - " + BTPhyStatusName(BTPhyStatus);
  if (BTPhyStatus == TBTPhyStatus::BTPaired && BTDevice) {
    info.Address = BTDevice->Address;
    info.DeviceName = BTDevice->Name;
    result = BTID == TBTIDS::Tespro ? TesproBattery(info) : HelmBattery(info);
  } else {
    Log(GetProbeName(BTID) + "  " + gettext("BT Error...") + BTPhyStatusName(BTPhyStatus));
    Log(kRule);
    Log(gettext("Paired devices found : ") + std::to_string(pairedlist.size()));
    for (const auto& n : pairedlist) Log("  -> " + n);
  }
  if (!result) {
    info.BattLevel = 0;
    info.Address.clear();
    info.DeviceName.clear();
  }
  return result;
}

// The answer counts as complete once a '\r' appears after its first byte; it must start with 'V',
// and what follows its first two characters must parse as a number.
bool TBTClient::TesproBattery(Tprobeinfo& info) {
  if (!IsConnected()) Connect();
  bool ok = false;
  if (Write(AsciiBytes("GetBatteryVolt\r\n"))) {
    const std::string answer = AsciiText(QueryAnswer([](const std::vector<uint8_t>& a) {
      return a.size() > 1 && std::find(a.begin() + 1, a.end(), '\r') != a.end();
    }));
    if (!answer.empty() && answer[0] == 'V') {
      Pause(200);
      const std::string value = answer.size() > 2 ? answer.substr(2) : std::string();
      double mv = 0;
      if (ParseNumber(value, mv)) {
        info.BattLevel = TesproBatteryPercent(mv);
        ok = true;
      }
    }
  }
  // The link is closed after the query, whether or not this call opened it.
  if (IsConnected()) Disconnect();
  return ok;
}

bool TBTClient::HelmBattery(Tprobeinfo& info) {
  if (!IsConnected()) Connect();
  bool ok = false;
  // Three-byte query; the answer counts as whole at 28 bytes, and byte 19 holds the voltage in
  // tenths of a volt, so 37 gives 50 %.
  if (Write({0x75, 0x78, 0x26})) {
    const std::vector<uint8_t> answer = QueryAnswer([](const std::vector<uint8_t>& a) { return a.size() > 27; });
    if (answer.size() >= 28) {
      info.BattLevel = HelmBatteryPercent(answer[19]);
      ok = true;
    }
  }
  if (IsConnected()) Disconnect();
  return ok;
}

}  // namespace calv
