#include "transports/modem_serial.h"

#include <chrono>

#include "transports/phy_text.h"

namespace calv {

namespace {

const std::string kRule(30, '-');

// Answers that end a wait at once without success.
const char* const kFailureWords[] = {"NO CARRIER", "ERROR", "DIALTONE", "DIAL TONE", "BLACKLISTED", "BUSY"};

using Clock = std::chrono::steady_clock;

long long SecondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

bool Contains(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

}  // namespace

void CompleteModemCommands(TParamsSerial& params) {
  if (!Contains(UpperAscii(params.TelNumber), "AT")) params.TelNumber = "ATD " + TrimBlanks(params.TelNumber);
  if (!Contains(UpperAscii(params.AtInit), "AT")) params.AtInit = "AT" + UpperAscii(params.AtInit);
}

TModemSerial::TModemSerial(const TParamsSerial& params, TPhyLogType log)
    : TDirectSerial(params, std::move(log)), ParamsSerial(params) {
  CompleteModemCommands(ParamsSerial);
}

bool TModemSerial::SendModemCommand(const std::string& command, const std::string& expected, int timeoutSec) {
  const std::vector<uint8_t> bytes = AsciiBytes(command);
  if (!Write(bytes)) {
    Log("Error al intentar escribir en el puerto serial");
    return false;
  }
  Log(" >> " + AsciiText(bytes));
  std::string pending;
  std::string answer;
  const auto start = Clock::now();
  for (;;) {
    Pause(50);
    std::string text = AsciiText(Read());
    // Kept no longer than an answer may be, so what is logged stays bounded too.
    if (answer.size() + text.size() > kMaxAnswer + 1) text.resize(kMaxAnswer + 1 - answer.size());
    pending += text;
    answer += UpperAscii(text);
    // A line is complete at a carriage return that does not open it.
    if (pending.find('\r', 1) != std::string::npos) {
      Log(" << " + Sanitized(pending));
      pending.clear();
    }
    bool over = Stopping() || !IsConnected() || answer.size() > kMaxAnswer || SecondsSince(start) >= timeoutSec ||
                Contains(answer, "OK") || (!expected.empty() && Contains(answer, expected));
    for (const char* word : kFailureWords) over = over || Contains(answer, word);
    if (over || expected.empty()) break;
  }
  if (!pending.empty()) Log(" <<  " + Sanitized(pending));
  return expected.empty() || Contains(answer, expected) || Contains(answer, "OK");
}

bool TModemSerial::DoModemDial(bool manual) {
  if (!manual && !ParamsSerial.AutoDial) {
    if (ModemConnected) return true;
    Log("Error! - El modem está configurado para ser gestionado manualmente");
    Log("Pero no se ha realizado ninguna conexión antes de realizar la operación...");
    return false;
  }
  if (ModemConnected) {
    Log(kRule);
    Log("Atencion! - El modem puede estar ya conectado.");
    Log("Reintentar la conexion puede generar un error!");
  }
  ModemConnected = false;
  if (!IsConnected()) Connect();
  bool result = false;
  if (IsConnected()) {
    Log(kRule);
    Log("Iniciando Modem... ");
    if (SendModemCommand(ParamsSerial.AtInit + "\r", "OK", 5)) Log("Modem detectado en la linea serial..");
    Pause(500);
    const auto start = Clock::now();
    Log("LLamando....  - Tiempo maximo para efectuar la conexion : " + std::to_string(ParamsSerial.ModemTimeout) +
        " segs.");
    Log("(Se detecta la conexion cuando el modem devuelve \"OK\" o \"CONNECT...\")");
    result = SendModemCommand(ParamsSerial.TelNumber + "\r", "CONNECT", ParamsSerial.ModemTimeout);
    if (!result && !Stopping()) Log("No hay respuesta del modem o es erronea");
    Log("Tiempo transcurrido : " + std::to_string(SecondsSince(start)) + " segs.");
  }
  if (result) {
    ModemConnected = true;
    Log("Modem conectado.");
    Pause(500);
    return true;
  }
  SendModemCommand("ATH0\r", "OK", 1);
  Log("No se ha podido conectar...");
  Disconnect();
  return false;
}

void TModemSerial::DoModemHang(bool manual) {
  if (!manual && !ParamsSerial.AutoDial) return;
  if (!ModemConnected) {
    Log(kRule);
    Log("Atencion! - El modem puede estar ya desconectado...");
  }
  if (!IsConnected()) Connect();
  if (IsConnected()) {
    Log(kRule);
    Log("Colgando la llamada del Modem....");
    // The escape sequence needs silence on the line before and after it.
    Pause(2000);
    SendModemCommand("+++", "OK", 1);
    Pause(2000);
    SendModemCommand("+++", "OK", 1);
    Pause(2000);
    SendModemCommand("\r", "", 1);
    if (SendModemCommand("ATH0\r", "OK", 5) || SendModemCommand("ATH0\r", "OK", 5)) {
      Log("llamada desconectada....");
      ModemConnected = false;
    } else if (!Stopping()) {
      Log("No hay respuesta del modem o es errónea");
    }
  }
  if (ModemConnected) Log("No se puede verificar si la llamada ha sido desconectada....");
}

}  // namespace calv
