#pragma once
// Dial-up (or GSM) modem on a serial port: the serial transport plus dialling and hanging up
// with AT commands.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transports/direct_serial.h"

namespace calv {

// Completes the modem commands of a connection: a bare telephone number becomes "ATD " +
// the number, an init text without "AT" becomes "AT" + the text in upper case. Text that
// already holds "AT" anywhere is kept as it stands.
void CompleteModemCommands(TParamsSerial& params);

// How long the modem's own waits last. The service keeps the defaults; tests shorten them.
// Every one of them ends at once on a stop.
struct TModemTimings {
  // Silence on the line before and after "+++": without it the modem takes the escape for
  // data and passes it on down the call.
  std::chrono::milliseconds guard{2000};
  // For "+++", and for the hang-up of a dial that failed, to be answered.
  std::chrono::milliseconds shortAnswer{1000};
  // For the initialisation and the hang-up's "ATH0" to be answered.
  std::chrono::milliseconds answer{5000};
  // Left to the modem after its initialisation and once a call is up.
  std::chrono::milliseconds settle{500};
  // How long DTR stays down before the port closes, so that the modem sees it even when the
  // port is opened again at once.
  std::chrono::milliseconds dtrDown{500};
};

// Watches the bytes of a call for the modem's word that the call is over. Meter frames are
// binary and may hold any byte, so only the whole result line counts ("NO CARRIER" between
// line ends), and only as the last thing the modem sent: the call is gone, nothing follows.
class TCarrierWatch {
 public:
  // Takes the next bytes of the call; how many of them came before the modem's word (all of
  // them while the call lasts).
  size_t Feed(std::span<const uint8_t> chunk);
  bool Lost() const { return lost_; }
  // A new call.
  void Reset();

 private:
  // The last bytes seen, for a word that comes in two reads.
  std::string tail_;
  bool lost_ = false;
};

class TModemSerial : public TDirectSerial {
 public:
  TModemSerial(const TParamsSerial& params, TPhyLogType log, std::unique_ptr<TSerialPort> port = nullptr);
  // A port still open is closed as Disconnect does: a call left up ends with DTR.
  ~TModemSerial() override;

  // Initialises the modem and dials; true once it answered "CONNECT" (or "OK"). A modem that
  // does not take its initialisation may still hold an earlier call: it is escaped with the
  // guard times and hung up, and initialised again; when it then answers nothing at all, the
  // dial ends there.
  bool DoModemDial(bool manual);
  // Escapes to command mode with the guard times and hangs up; the port stays open. On a stop
  // there is no time for guard times: nothing more is sent, DTR ends the call and the port
  // closes.
  void DoModemHang(bool manual);

  // Sends a command and collects the answer until the expected word, "OK", a failure word,
  // a stop, the port's loss or the time-out; an answer of more than kMaxAnswer characters is
  // no modem's, and ends the wait as well. Without an expected word it reads once. Once a
  // stop is requested nothing is sent any more and the result is false.
  bool SendModemCommand(const std::string& command, const std::string& expected, std::chrono::milliseconds timeout);
  bool SendModemCommand(const std::string& command, const std::string& expected, int timeoutSec) {
    return SendModemCommand(command, expected, std::chrono::seconds(timeoutSec));
  }

  // During a call, the modem's "NO CARRIER" ends the receive at once: the call is lost, the
  // port closes and the result is Closed, as a peer's close ends a TCP link. The bytes before
  // the word are kept.
  TRxResult Receive(const net::RxRequest& request) override;
  // During a call, what came unread is looked at before the write: a call lost meanwhile fails
  // the write, as its bytes would go to the modem as commands. What the call brought is kept
  // for the receives after the write.
  bool Write(const std::vector<uint8_t>& data) override;
  // Drops DTR, which ends a call still up, holds it down a moment and closes the port (which
  // drops DTR as well on a port that had it raised again).
  void Disconnect() override;

  void SetTimings(const TModemTimings& timings) { timings_ = timings; }

  static constexpr size_t kMaxAnswer = 4096;

  const TParamsSerial& Params() const { return ParamsSerial; }
  bool IsModemConnected() const { return ModemConnected; }

 private:
  // The guarded escape and "ATH0" of a modem that may still hold a call; true when the modem
  // answered any of it.
  bool HangUpEarlierCall();
  // Why the last command failed, as a reason for the operator.
  std::string DialFailure() const;

  TParamsSerial ParamsSerial;
  bool ModemConnected = false;
  TModemTimings timings_;
  TCarrierWatch carrier_;
  // The answer text of the last command, in upper case.
  std::string answer_;
  // What a call brought that a write looked at before it went out, for the receives after it
  // (never more than one receive takes).
  std::vector<uint8_t> held_;
};

}  // namespace calv
