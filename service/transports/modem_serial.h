#pragma once
// Dial-up (or GSM) modem on a serial port: the serial transport plus dialling and hanging up
// with AT commands.

#include <string>

#include "transports/direct_serial.h"

namespace calv {

// Completes the modem commands of a connection: a bare telephone number becomes "ATD " +
// the number, an init text without "AT" becomes "AT" + the text in upper case. Text that
// already holds "AT" anywhere is kept as it stands.
void CompleteModemCommands(TParamsSerial& params);

class TModemSerial : public TDirectSerial {
 public:
  TModemSerial(const TParamsSerial& params, TPhyLogType log);

  // Initialises the modem and dials; true once it answered "CONNECT" (or "OK").
  bool DoModemDial(bool manual);
  // Escapes to command mode with the guard times and hangs up. The port stays open.
  void DoModemHang(bool manual);

  // Sends a command and collects the answer until the expected word, "OK", a failure word,
  // a stop, the port's loss or the time-out (whole seconds); an answer of more than
  // kMaxAnswer characters is no modem's, and ends the wait as well. Without an expected word
  // it reads once.
  bool SendModemCommand(const std::string& command, const std::string& expected, int timeoutSec);

  static constexpr size_t kMaxAnswer = 4096;

  const TParamsSerial& Params() const { return ParamsSerial; }
  bool IsModemConnected() const { return ModemConnected; }

 private:
  TParamsSerial ParamsSerial;
  bool ModemConnected = false;
};

}  // namespace calv
