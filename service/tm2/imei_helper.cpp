/*
 * Keeps a list of TM2 entries, each keyed by port, IMEI, plant and connection ID, with a client
 * state, a client IP and two byte queues: IN_DATA (bytes from the device) and OUT_DATA (bytes to
 * send). GetImeiData hands in device bytes and takes the queued outgoing ones; SetImeiData takes
 * the device bytes and queues outgoing ones. Each call swaps out one queue and appends to the
 * other, and each is gated by the entry's state. Queues are capped at kMaxQueuedBytes by dropping
 * their oldest bytes, with the drop and the later drain logged through each queue's
 * TQueueOverflow. UpdateImeiList, StopPlantImeis and SetImeiStat change state and clear both
 * queues.
 */
#include "tm2/imei_helper.h"

#include <exception>

namespace calv {

// Any port outside the three named ones gives an empty string.
std::string TM2PortName(TTM2Port port) {
  switch (port) {
    case TTM2Port::TM2RS485: return "TM2RS485";
    case TTM2Port::TM2RS232: return "TM2RS232";
    case TTM2Port::TM2LIMITED: return "TM2LIMITED";
    default: return "";
  }
}

// Only the three TM2 connection kinds map to a port. Any other kind returns false and leaves port
// unchanged.
bool TM2PortOfKind(TTipoConexion kind, TTM2Port& port) {
  switch (kind) {
    case TTipoConexion::CTm2_RS232: port = TTM2Port::TM2RS232; return true;
    case TTipoConexion::CTm2_RS485: port = TTM2Port::TM2RS485; return true;
    case TTipoConexion::CTm2_Limited: port = TTM2Port::TM2LIMITED; return true;
    default: return false;
  }
}

// LogType may be empty; LogText then drops the text.
TIMEIHelper::TIMEIHelper(TLogType log) : LogType(std::move(log)) {}

void TIMEIHelper::LogText(const std::string& text) const {
  if (LogType) LogType(text);
}

// Linear search in which all four keys must match. Returns the first match's index, or -1 when
// there is none.
int TIMEIHelper::IndexOfImei(TTM2Port port, const std::string& imei, const std::string& group,
                             const std::string& conx) const {
  for (size_t i = 0; i < TM2Imeis.size(); ++i) {
    const TTM2Imei& e = TM2Imeis[i];
    if (e.TM2PORT == port && e.CONX_IMEI == imei && e.COD_ID_GROUP == group && e.COD_ID_CONX == conx) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A new key is added as ClientNotConnected. An existing key is replaced by the fresh entry in
// ClientShouldQuit, which keeps only the old client IP. Its queues are cleared first, so any drop
// totals are logged.
void TIMEIHelper::UpdateImeiList(TTipoConexion kind, const std::string& group, const std::string& conx,
                                 const std::string& imei) {
  try {
    TTM2Imei entry;
    if (!TM2PortOfKind(kind, entry.TM2PORT)) return;
    entry.COD_ID_GROUP = group;
    entry.COD_ID_CONX = conx;
    entry.CONX_IMEI = imei;
    const int idx = IndexOfImei(entry.TM2PORT, imei, group, conx);
    if (idx < 0) {
      entry.TM2State = TClientState::ClientNotConnected;
      TM2Imeis.push_back(std::move(entry));
    } else {
      TTM2Imei& old = TM2Imeis[static_cast<size_t>(idx)];
      ClearQueues(old);
      entry.TM2State = TClientState::ClientShouldQuit;
      entry.TM2ClientIP = old.TM2ClientIP;
      old = std::move(entry);
    }
  } catch (const std::exception& e) {
    LogText(std::string("Error : ") + e.what());
  }
}

// Covers every entry of the plant, whatever its port. DataTimeStmp is reset to 0.
void TIMEIHelper::StopPlantImeis(const std::string& group) {
  for (auto& e : TM2Imeis) {
    if (e.COD_ID_GROUP != group) continue;
    ClearQueues(e);
    e.DataTimeStmp = 0;
    e.TM2State = TClientState::ClientShouldQuit;
  }
}

// An empty imei, group or conx matches any value; the port must always match. Matching entries are
// returned as copies.
std::vector<TTM2Imei> TIMEIHelper::GetImeis(TTM2Port port, const std::string& imei, const std::string& group,
                                            const std::string& conx) const {
  std::vector<TTM2Imei> out;
  try {
    for (const auto& e : TM2Imeis) {
      if (e.TM2PORT != port) continue;
      if (!imei.empty() && e.CONX_IMEI != imei) continue;
      if (!group.empty() && e.COD_ID_GROUP != group) continue;
      if (!conx.empty() && e.COD_ID_CONX != conx) continue;
      out.push_back(e);
    }
  } catch (const std::exception& e) {
    LogText(std::string("Error : ") + e.what());
  }
  return out;
}

namespace {
constexpr char kDeviceData[] = "device data";
constexpr char kOutgoing[] = "outgoing";

std::string EntryText(const TTM2Imei& e) {
  return "IMEI " + e.CONX_IMEI + " Plant ID " + e.COD_ID_GROUP + " Conx ID " + e.COD_ID_CONX;
}
}  // namespace

// Appends first, then trims from the front to the cap. For example, with a cap of N, a queue
// holding N - 10 bytes and 30 new bytes, the 20 oldest bytes are dropped. The log line is written
// only when overflow.Dropped returns true.
void TIMEIHelper::Append(std::vector<uint8_t>& queue, TQueueOverflow& overflow, const std::vector<uint8_t>& bytes,
                         const TTM2Imei& entry, const char* direction) const {
  queue.insert(queue.end(), bytes.begin(), bytes.end());
  if (queue.size() <= kMaxQueuedBytes) return;
  const size_t drop = queue.size() - kMaxQueuedBytes;
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
  if (overflow.Dropped(drop)) {
    LogText(EntryText(entry) + " - " + direction + " queue full, " + std::to_string(drop) + " oldest bytes dropped");
  }
}

// A 0 from Drained means there is no drop count to report, so nothing is logged.
void TIMEIHelper::Drained(TQueueOverflow& overflow, const TTM2Imei& entry, const char* direction) const {
  const size_t dropped = overflow.Drained();
  if (dropped == 0) return;
  LogText(EntryText(entry) + " - " + direction + " queue no longer full, " + std::to_string(dropped) +
          " bytes dropped while it was full");
}

void TIMEIHelper::ClearQueues(TTM2Imei& entry) const {
  entry.IN_DATA.clear();
  entry.OUT_DATA.clear();
  Drained(entry.InOverflow, entry, kDeviceData);
  Drained(entry.OutOverflow, entry, kOutgoing);
}

// An unknown key reports ClientShouldQuit through state, so the caller sees a quit state along
// with the nullptr.
TTM2Imei* TIMEIHelper::FindForExchange(TTM2Port port, const std::string& imei, const std::string& group,
                                       const std::string& conx, TClientState& state) {
  const int idx = IndexOfImei(port, imei, group, conx);
  if (idx < 0) {
    state = TClientState::ClientShouldQuit;
    return nullptr;
  }
  TTM2Imei& e = TM2Imeis[static_cast<size_t>(idx)];
  state = e.TM2State;
  return &e;
}

// Needs at least ClientValidated (an ordered enum comparison). The swap hands over all outgoing
// bytes and leaves OUT_DATA empty. Incoming bytes, and the time stamp, are recorded only when
// inData is non-empty.
std::vector<uint8_t> TIMEIHelper::GetImeiData(TTM2Port port, const std::string& imei, const std::string& group,
                                              const std::string& conx, const std::vector<uint8_t>& inData,
                                              TClientState& state) {
  std::vector<uint8_t> out;
  try {
    TTM2Imei* e = FindForExchange(port, imei, group, conx, state);
    if (e == nullptr || state < TClientState::ClientValidated) return out;
    out.swap(e->OUT_DATA);
    Drained(e->OutOverflow, *e, kOutgoing);
    if (!inData.empty()) {
      Append(e->IN_DATA, e->InOverflow, inData, *e, kDeviceData);
      e->DataTimeStmp = Now();
    }
  } catch (const std::exception& ex) {
    LogText(std::string("Error : ") + ex.what());
  }
  return out;
}

// Stricter than GetImeiData: the state must be exactly ClientValidated. The swap hands over all
// device bytes and empties IN_DATA before the outgoing bytes are queued.
std::vector<uint8_t> TIMEIHelper::SetImeiData(TTM2Port port, const std::string& imei, const std::string& group,
                                              const std::string& conx, const std::vector<uint8_t>& outData,
                                              TClientState& state) {
  std::vector<uint8_t> in;
  try {
    TTM2Imei* e = FindForExchange(port, imei, group, conx, state);
    if (e == nullptr || state != TClientState::ClientValidated) return in;
    in.swap(e->IN_DATA);
    Drained(e->InOverflow, *e, kDeviceData);
    Append(e->OUT_DATA, e->OutOverflow, outData, *e, kOutgoing);
  } catch (const std::exception& ex) {
    LogText(std::string("Error : ") + ex.what());
  }
  return in;
}

// Sets the IP and the state and clears both queues even when the state does not change. An unknown
// key is ignored.
void TIMEIHelper::SetImeiStat(TTM2Port port, const std::string& imei, const std::string& group,
                              const std::string& conx, const std::string& clientIP, TClientState state) {
  const int idx = IndexOfImei(port, imei, group, conx);
  if (idx < 0) return;
  TTM2Imei& e = TM2Imeis[static_cast<size_t>(idx)];
  e.TM2ClientIP = clientIP;
  e.TM2State = state;
  ClearQueues(e);
}

// The port's enum value indexes TM2Listening. An index out of range is ignored here and reads as
// false in GetListeningState.
void TIMEIHelper::SetListeningState(TTM2Port port, bool listening) {
  const auto i = static_cast<size_t>(port);
  if (i < TM2Listening.size()) TM2Listening[i] = listening;
}

bool TIMEIHelper::GetListeningState(TTM2Port port) const {
  const auto i = static_cast<size_t>(port);
  return i < TM2Listening.size() && TM2Listening[i];
}

}  // namespace calv
