#pragma once
// The TM2 device registry: one entry per connection whose link is a TM2 kind, keyed by the
// port kind, the device's IMEI (the connection's connection-info string), the plant and the
// connection. Plant start-up registers the plant's TM2 connections and plant stop marks them;
// the TM2 server validates devices against it and passes their bytes through it.
//
// No lock: every operation runs on the main thread (the server hands its calls over).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/queue_overflow.h"
#include "model/records.h"

namespace calv {

enum class TTM2Port : uint8_t { TM2RS485 = 0, TM2RS232 = 1, TM2LIMITED = 2, TM2COUNT = 3 };

// Ordered so that every state below ClientValidated means "not (or no longer) usable".
enum class TClientState : uint8_t {
  ClientShouldQuit = 0,
  ClientNotConnected = 1,
  ClientValidated = 2,
  ClientValidating = 3,
  ClientHashing = 4,
};

// "TM2RS485", "TM2RS232", "TM2LIMITED".
std::string TM2PortName(TTM2Port port);
// The port kind of a TM2 link kind; false for every other kind.
bool TM2PortOfKind(TTipoConexion kind, TTM2Port& port);

struct TTM2Imei {
  std::string COD_ID_GROUP;
  std::string COD_ID_CONX;
  std::string CONX_IMEI;
  TTM2Port TM2PORT = TTM2Port::TM2RS485;
  TClientState TM2State = TClientState::ClientNotConnected;
  TDateTime DataTimeStmp = 0;     // last bytes from the device; 0 = none
  std::vector<uint8_t> IN_DATA;   // from the device, not yet collected
  std::vector<uint8_t> OUT_DATA;  // waiting to be sent to the device
  std::string TM2ClientIP;
  // Bytes dropped from each queue since it last overflowed.
  TQueueOverflow InOverflow;
  TQueueOverflow OutOverflow;
};

class TIMEIHelper {
 public:
  using TLogType = std::function<void(const std::string&)>;

  // Bytes an entry keeps in each direction; beyond that the oldest are dropped, so a device
  // whose bytes nobody collects cannot grow the service without bound. A queue logs one line
  // when it overflows and one when its bytes are next taken or discarded, with the bytes
  // dropped in between.
  static constexpr size_t kMaxQueuedBytes = 64 * 1024;

  explicit TIMEIHelper(TLogType log);

  // Registers a connection of a TM2 link kind; a known one is set to quit (its device must
  // log in again). Other link kinds are ignored.
  void UpdateImeiList(TTipoConexion kind, const std::string& group, const std::string& conx, const std::string& imei);
  // Every entry of the plant: buffers emptied, no data time, state ClientShouldQuit.
  void StopPlantImeis(const std::string& group);
  // Copies of the entries of a port; an empty IMEI, plant or connection matches any.
  std::vector<TTM2Imei> GetImeis(TTM2Port port, const std::string& imei, const std::string& group,
                                 const std::string& conx) const;
  // Server side of the exchange: hands the device's bytes in and takes the bytes for it.
  std::vector<uint8_t> GetImeiData(TTM2Port port, const std::string& imei, const std::string& group,
                                   const std::string& conx, const std::vector<uint8_t>& inData, TClientState& state);
  // Reader side of the exchange: takes the device's bytes and queues bytes for it, for a
  // validated entry only.
  std::vector<uint8_t> SetImeiData(TTM2Port port, const std::string& imei, const std::string& group,
                                   const std::string& conx, const std::vector<uint8_t>& outData, TClientState& state);
  // Sets the client address and state and empties both buffers; nothing when not found.
  void SetImeiStat(TTM2Port port, const std::string& imei, const std::string& group, const std::string& conx,
                   const std::string& clientIP, TClientState state);
  void SetListeningState(TTM2Port port, bool listening);
  bool GetListeningState(TTM2Port port) const;
  // The first entry equal in all four identifiers, or -1.
  int IndexOfImei(TTM2Port port, const std::string& imei, const std::string& group, const std::string& conx) const;
  void LogText(const std::string& text) const;

  size_t Count() const { return TM2Imeis.size(); }

 private:
  // Appends, dropping the oldest bytes beyond the limit; the first drop is logged.
  void Append(std::vector<uint8_t>& queue, TQueueOverflow& overflow, const std::vector<uint8_t>& bytes,
              const TTM2Imei& entry, const char* direction) const;
  // The entry's queue was taken or emptied: logs the bytes dropped while it was full.
  void Drained(TQueueOverflow& overflow, const TTM2Imei& entry, const char* direction) const;
  // Both queues of the entry are emptied.
  void ClearQueues(TTM2Imei& entry) const;
  // The entry a device exchanges data through, with its state in `state`; null, with the
  // state ClientShouldQuit, when the registry no longer has it.
  TTM2Imei* FindForExchange(TTM2Port port, const std::string& imei, const std::string& group,
                            const std::string& conx, TClientState& state);

  std::vector<TTM2Imei> TM2Imeis;
  TLogType LogType;
  std::array<bool, 3> TM2Listening{};
};

}  // namespace calv
