#include "transports/modem_serial.h"

#include <algorithm>
#include <exception>

#include "transports/phy_text.h"

namespace calv {

namespace {

const std::string kRule(30, '-');

// Answers that end a wait at once without success.
const char* const kFailureWords[] = {"NO CARRIER", "ERROR", "DIALTONE", "DIAL TONE", "BLACKLISTED", "BUSY"};

// The modem's result line when a call ends, as it comes between line ends.
const std::string kCallLostLine = "\r\nNO CARRIER\r";

using Clock = std::chrono::steady_clock;

long long SecondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

bool Contains(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

bool Blank(const std::string& text) { return Trim(text).empty(); }

}  // namespace

void CompleteModemCommands(TParamsSerial& params) {
  if (!Contains(UpperAscii(params.TelNumber), "AT")) params.TelNumber = "ATD " + Trim(params.TelNumber);
  if (!Contains(UpperAscii(params.AtInit), "AT")) params.AtInit = "AT" + UpperAscii(params.AtInit);
}

size_t TCarrierWatch::Feed(std::span<const uint8_t> chunk) {
  if (lost_) return 0;
  std::string seen = tail_;
  seen.append(chunk.begin(), chunk.end());
  for (size_t pos = seen.find(kCallLostLine); pos != std::string::npos; pos = seen.find(kCallLostLine, pos + 1)) {
    const size_t end = pos + kCallLostLine.size();
    // Whatever follows the line but its line feed makes it part of the call's data.
    if (end == seen.size() || (end + 1 == seen.size() && seen[end] == '\n')) {
      lost_ = true;
      return pos > tail_.size() ? pos - tail_.size() : 0;
    }
  }
  const size_t keep = kCallLostLine.size() - 1;
  tail_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
  return chunk.size();
}

void TCarrierWatch::Reset() {
  tail_.clear();
  lost_ = false;
}

TModemSerial::TModemSerial(const TParamsSerial& params, TPhyLogType log, std::unique_ptr<TSerialPort> port)
    : TDirectSerial(params, std::move(log), std::move(port)), ParamsSerial(params) {
  CompleteModemCommands(ParamsSerial);
  // A call must not outlive the port, also when the port is closed without us (the process
  // ends): the port then drops DTR itself.
  HangUpOnClose();
}

TModemSerial::~TModemSerial() {
  try {
    if (ComPort->IsOpen()) Disconnect();
  } catch (...) {
  }
}

bool TModemSerial::SendModemCommand(const std::string& command, const std::string& expected,
                                    std::chrono::milliseconds timeout) {
  answer_.clear();
  // A command sent after a stop would have no time to be answered; worse, in a call it
  // would go down the line as data.
  if (Stopping()) return false;
  const std::vector<uint8_t> bytes = AsciiBytes(command);
  if (!Send(bytes, true)) {
    Log("Error al intentar escribir en el puerto serial");
    return false;
  }
  Log(" >> " + AsciiText(bytes));
  std::string pending;
  const auto start = Clock::now();
  net::RxRequest take;
  take.capacity = kMaxReceive;
  take.gap = std::chrono::milliseconds(0);
  for (;;) {
    Pause(50);
    // The answer is read as it stands: here "NO CARRIER" is one of the modem's answers.
    take.deadline = Clock::now();
    std::string text = AsciiText(TDirectSerial::Receive(take).bytes);
    // Kept no longer than an answer may be, so what is logged stays bounded too.
    if (answer_.size() + text.size() > kMaxAnswer + 1) text.resize(kMaxAnswer + 1 - answer_.size());
    pending += text;
    answer_ += UpperAscii(text);
    // A line is complete at a carriage return that does not open it.
    if (pending.find('\r', 1) != std::string::npos) {
      Log(" << " + Sanitized(pending));
      pending.clear();
    }
    bool over = Stopping() || !IsConnected() || answer_.size() > kMaxAnswer || Clock::now() - start >= timeout ||
                Contains(answer_, "OK") || (!expected.empty() && Contains(answer_, expected));
    for (const char* word : kFailureWords) over = over || Contains(answer_, word);
    if (over || expected.empty()) break;
  }
  if (!pending.empty()) Log(" <<  " + Sanitized(pending));
  return expected.empty() || Contains(answer_, expected) || Contains(answer_, "OK");
}

std::string TModemSerial::DialFailure() const {
  for (const char* word : kFailureWords) {
    const size_t pos = answer_.find(word);
    if (pos == std::string::npos) continue;
    // The modem's whole result line ("NO DIALTONE"), not only the word found in it.
    const size_t from = answer_.find_last_of("\r\n", pos);
    const size_t to = answer_.find_first_of("\r\n", pos);
    const size_t begin = from == std::string::npos ? 0 : from + 1;
    return "the modem answered " + Trim(Sanitized(answer_.substr(begin, to - begin)));
  }
  // The wait ended early on a stream that is no modem's answer, not on its time-out.
  if (answer_.size() > kMaxAnswer) return "the modem answered more than " + std::to_string(kMaxAnswer) + " characters";
  return "no answer to the dial within " + std::to_string(ParamsSerial.ModemTimeout) + " s";
}

bool TModemSerial::HangUpEarlierCall() {
  Log("No answer to the initialisation: hanging up a call the modem may still hold");
  // The silence after "+++" is kept while its answer is awaited: the modem answers once its
  // own guard time has passed.
  Pause(timings_.guard);
  SendModemCommand("+++", "OK", timings_.guard + timings_.shortAnswer);
  bool heard = !Blank(answer_);
  SendModemCommand("ATH0\r", "OK", timings_.answer);
  heard = heard || !Blank(answer_);
  return heard;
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
  if (!IsConnected() && !Stopping()) Connect();
  bool result = false;
  // Why the call could not be made; a port that did not open has said why already.
  std::string failure;
  if (IsConnected() && !Stopping()) {
    Log(kRule);
    Log("Iniciando Modem... ");
    const std::string init = ParamsSerial.AtInit + "\r";
    bool ready = SendModemCommand(init, "OK", timings_.answer);
    if (!ready && !Stopping()) {
      // A call left up (by a run that ended without hanging up) takes our commands for data.
      const bool heard = HangUpEarlierCall();
      ready = SendModemCommand(init, "OK", timings_.answer);
      if (!ready && !heard && Blank(answer_) && !Stopping()) {
        failure = "the modem does not answer";
        Log("The modem does not answer: no call is made");
      }
    }
    if (ready) Log("Modem detectado en la linea serial..");
    if (failure.empty() && !Stopping()) {
      Pause(timings_.settle);
      const auto start = Clock::now();
      Log("LLamando....  - Tiempo maximo para efectuar la conexion : " + std::to_string(ParamsSerial.ModemTimeout) +
          " segs.");
      Log("(Se detecta la conexion cuando el modem devuelve \"OK\" o \"CONNECT...\")");
      result = SendModemCommand(ParamsSerial.TelNumber + "\r", "CONNECT", ParamsSerial.ModemTimeout);
      if (!result && !Stopping()) {
        Log("No hay respuesta del modem o es erronea");
        failure = DialFailure();
      }
      Log("Tiempo transcurrido : " + std::to_string(SecondsSince(start)) + " segs.");
    }
  }
  if (result) {
    ModemConnected = true;
    carrier_.Reset();
    NoteFailure({});
    Log("Modem conectado.");
    Pause(timings_.settle);
    return true;
  }
  SendModemCommand("ATH0\r", "OK", timings_.shortAnswer);
  Log("No se ha podido conectar...");
  if (!failure.empty()) NoteFailure(failure);
  Disconnect();
  return false;
}

void TModemSerial::DoModemHang(bool manual) {
  if (!manual && !ParamsSerial.AutoDial) return;
  if (!ModemConnected) {
    Log(kRule);
    Log("Atencion! - El modem puede estar ya desconectado...");
  }
  if (!IsConnected() && !Stopping()) Connect();
  if (IsConnected() && !Stopping()) {
    Log(kRule);
    Log("Colgando la llamada del Modem....");
    // The escape needs silence on the line before and after it. A stop cuts every step
    // short and sends nothing more (see SendModemCommand).
    Pause(timings_.guard);
    SendModemCommand("+++", "OK", timings_.shortAnswer);
    Pause(timings_.guard);
    SendModemCommand("+++", "OK", timings_.shortAnswer);
    Pause(timings_.guard);
    SendModemCommand("\r", "", timings_.shortAnswer);
    if (SendModemCommand("ATH0\r", "OK", timings_.answer) || SendModemCommand("ATH0\r", "OK", timings_.answer)) {
      Log("llamada desconectada....");
      ModemConnected = false;
    } else if (!Stopping()) {
      Log("No hay respuesta del modem o es errónea");
    }
  }
  // No guard time can be kept on a stop: DTR ends the call instead.
  if (Stopping() && ComPort->IsOpen()) Disconnect();
  if (ModemConnected) Log("No se puede verificar si la llamada ha sido desconectada....");
}

TRxResult TModemSerial::Receive(const net::RxRequest& request) {
  if (!ModemConnected) {
    held_.clear();
    return TDirectSerial::Receive(request);
  }
  // What a write looked at comes first, as it came.
  if (!held_.empty()) {
    TRxResult early;
    const size_t n = std::min(held_.size(), request.capacity);
    early.bytes.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    const bool whole = request.complete && request.complete(early.bytes);
    if (whole || early.bytes.size() == request.capacity) {
      early.end = whole ? net::RxEnd::Complete : net::RxEnd::Deadline;
      return early;
    }
    net::RxRequest rest = request;
    rest.capacity -= early.bytes.size();
    TRxResult r = Receive(rest);
    r.bytes.insert(r.bytes.begin(), early.bytes.begin(), early.bytes.end());
    return r;
  }
  size_t ofCall = 0;
  net::RxRequest watched = request;
  watched.complete = [&](std::span<const uint8_t> chunk) {
    const size_t kept = carrier_.Feed(chunk);
    ofCall += kept;
    if (carrier_.Lost()) {
      // A reply whole before the word is still the meter's.
      if (kept > 0 && request.complete) request.complete(chunk.first(kept));
      return true;
    }
    return request.complete && request.complete(chunk);
  };
  TRxResult r = TDirectSerial::Receive(watched);
  if (!carrier_.Lost()) return r;
  r.bytes.resize(std::min(ofCall, r.bytes.size()));
  r.end = net::RxEnd::Closed;
  Log("Modem call lost: NO CARRIER");
  ModemConnected = false;
  Disconnect();
  return r;
}

bool TModemSerial::Write(const std::vector<uint8_t>& data) {
  if (ModemConnected) held_ = Read();
  return TDirectSerial::Write(data);
}

void TModemSerial::Disconnect() {
  if (ComPort->IsOpen()) {
    try {
      ComPort->SetDTR(false);
      if (ModemConnected) Log("DTR dropped to end the modem call");
      ModemConnected = false;
      Pause(timings_.dtrDown);
    } catch (const std::exception& e) {
      Log(e.what());
    }
  }
  TDirectSerial::Disconnect();
}

}  // namespace calv
