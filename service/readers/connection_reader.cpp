/*
 * Runs one connection's reader thread: it copies the connection and its devices, opens the
 * physical link and loops until stopped. Each pass serves plant or local forwarding first, waits
 * when outside the reading window, and otherwise runs Do_Stuff and pauses. The link is reached
 * only under phy_mutex_, which forwarding callbacks on listener threads take too, and link
 * operations refuse once CanExecuteLoop turns false. Device states change in the local copy and go
 * to the device table through IDeviceExchange. Waits go through the thread's wake signal, so a
 * stop or a forwarding nudge ends them early.
 */
#include "readers/connection_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "base/text.h"
#include "transports/phy_text.h"

namespace calv {

namespace {

// Separator lines for the log.
const std::string kRule(30, '-');
const std::string kRule40(40, '-');
// TDateTime counts days, so milliseconds divided by this give a day fraction.
constexpr int64_t kDayMs = 86400000;

using Clock = std::chrono::steady_clock;

// A plain sleep that no stop or nudge can cut short.
void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Milliseconds since midnight: 0.5 gives 43200000. floor keeps negative dates in range, and a
// fraction that rounds up to a full day wraps to 0.
int64_t TimeOfDayMs(TDateTime v) {
  const double day = std::floor(v);
  auto ms = static_cast<int64_t>(std::llround((v - day) * static_cast<double>(kDayMs)));
  return ms >= kDayMs ? ms - kDayMs : ms;
}

// Upper-cases both texts before comparing, so device lines sort regardless of case.
bool CaseInsensitiveLess(const std::string& a, const std::string& b) {
  return UpperAscii(a) < UpperAscii(b);
}

}  // namespace

// Resets each device's runtime fields from the connection: its time zone and parameters, ping
// 65535 (unknown), not forwarding. Empty device slots are skipped here and everywhere below.
TconnectionReader::TconnectionReader(const Tdata& identity, const Tconnection& conx, IDeviceExchange& devices)
    : TBaseThread(identity),
      Conexion(conx),
      Name_ThreadID(identity.Name + "_ID:" + identity.objectID),
      LocalfwdDef(conx.LOCAL_FWD_DATA),
      devices_(devices) {
  Fwd_Enabled.store(conx.FWD_ENABLED);
  for (auto& dev : Conexion.DISPOSITIVOS) {
    if (!dev) continue;
    dev->TIMEZONE = Conexion.TIMEZONE;
    dev->PINGMS = 65535;
    dev->CNXFORWARDING = false;
    dev->CONX_PARAMS = Conexion.CONX_PARAMS;
  }
}

// Stops the thread and waits for it, so Execute never runs on members already destroyed.
TconnectionReader::~TconnectionReader() {
  Terminate();
  WaitFor();
}

// Only times of day count. Equal ends mean no limit. Both ends are inclusive. From 22:00 to 06:00,
// 23:00 and 05:00 fall inside, 12:00 outside.
bool TconnectionReader::IsInReadingWindow(TDateTime now, TDateTime start, TDateTime end) {
  const int64_t s = TimeOfDayMs(start);
  const int64_t e = TimeOfDayMs(end);
  const int64_t n = TimeOfDayMs(now);
  if (s == e) return true;
  if (s < e) return n >= s && n <= e;
  // The end comes before the start: the window spans midnight.
  return n >= s || n <= e;
}

// The reader may use the link only when not stopped and neither forwarding holds the link.
bool TconnectionReader::CanExecuteLoop() const {
  return !Terminated() && !PlantForwarding.load() && !LocalForwarding.load();
}

// Waits at least WaitStepMs. A nudge that leaves the reader allowed to go on resumes waiting for
// the same deadline; if the reader may not go on, it returns at once, even on entry.
void TconnectionReader::WaitLoop(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(std::max(ms, WaitStepMs.load()));
  // A nudge (forwarding switched on) ends the wait when the reader can no longer go on.
  while (CanExecuteLoop()) {
    if (Wake().WaitUntil(until) == TWakeSignal::Woken::Timeout) return;
  }
}

void TconnectionReader::Execute() {
  TBaseThread::Execute();
  // Counts only non-empty device slots.
  const auto present = std::count_if(Conexion.DISPOSITIVOS.begin(), Conexion.DISPOSITIVOS.end(),
                                     [](const DevicePtr& d) { return static_cast<bool>(d); });
  InternalLog(std::to_string(present) + " discharged device/s on this connection!");
  InternalLog(kRule);
  // Plant forwarding rules out local forwarding; the local listener starts only for a nonzero
  // port.
  if (Fwd_Enabled.load()) {
    InternalLog("*** PLANT Forwarding Enabled for this connection *** ");
  } else if (LocalfwdDef.PUERTO != 0) {
    // The callbacks capture this; LocalForward is stopped before Execute returns, which keeps them
    // from outliving the thread's work.
    LocalForward = std::make_unique<TForwardClass>(
        LocalfwdDef, [this](const std::vector<uint8_t>& bytes, bool isFwd) { return LocalFwCallback(bytes, isFwd); },
        [this](const std::string& line) { InternalLog(line); });
    if (LocalForward->Start()) {
      InternalLog("*** LOCAL Forwarding listening on port " + std::to_string(LocalfwdDef.PUERTO) +
                  " for this connection *** ");
    } else {
      InternalLog("*** Error starting Local Forwarding on this connection *** ");
    }
  } else {
    InternalLog("*** All Forwardings Disabled for this connection *** ");
  }
  InternalLog(kRule);
  // Matches IsInReadingWindow: equal times of day mean reading is never limited.
  if (TimeOfDayMs(Conexion.HORA_INICIO) != TimeOfDayMs(Conexion.HORA_FIN)) {
    InternalLog("Connection will read from " + HelperWrapper.Safetimetostr(Conexion.HORA_INICIO) + " to " +
                HelperWrapper.Safetimetostr(Conexion.HORA_FIN) + " hs.");
  } else {
    InternalLog("Connection has no reading time limit");
  }

  // The transport waits on this thread's wake: a stop ends its connects, pauses, guard
  // times, modem answers and receives at once.
  {
    // Under the lock, because forwarding callbacks on other threads read CPhyInterface.
    std::lock_guard lock(phy_mutex_);
    CPhyInterface = std::make_unique<TCPhyInterface>(Conexion.TIPO_CONX, Conexion.CONX_PARAMS, &Wake(),
                                                     [this](const std::string& line) { InternalLog(line); });
    CPhyInterface->SetModemTimings(modemTimings_);
  }

  if (Conexion.FULLLOG) {
    InternalLog(kRule);
    InternalLog("Full Input log enabled ");
  }
  InternalLog(kRule);
  // Kept from 1 to 90 days: 0 becomes 1 and 365 becomes 90.
  Conexion.ReadDaysLimit = std::clamp(Conexion.ReadDaysLimit, 1, 90);
  InternalLog("Reading tries to recover up to " + std::to_string(Conexion.ReadDaysLimit) + " days backwards");
  InternalLog(kRule);

  // Forwarding is checked first on each pass, and continue re-checks the stop flag and both
  // forwarding flags before any reading.
  while (!Terminated()) {
    if (LocalForwarding.load()) {
      LocalFwTraffic();
      continue;
    }
    if (PlantForwarding.load()) {
      PlantFwTraffic();
      continue;
    }
    if (!IsInReadingWindow(Now(), Conexion.HORA_INICIO, Conexion.HORA_FIN)) {
      InternalLog("Out of scheduled time. Reading from " + HelperWrapper.Safetimetostr(Conexion.HORA_INICIO) +
                  " to " + HelperWrapper.Safetimetostr(Conexion.HORA_FIN) + " hs.");
      WaitLoop(5000);
      continue;
    }
    const TDateTime started = Now();
    // An exception from one cycle is logged and the thread goes on with the next.
    try {
      Do_Stuff();
    } catch (const std::exception& e) {
      InternalLog(std::string("Error - ") + e.what());
    }
    WaitLoop(1000);
    InternalLog("Complete loop end. It tooks " + std::to_string(SecondsBetween(started, Now())) +
                " Seconds to execute...");
    InternalLog(kRule);
    // An endpause of 1000 ms or more gets a logged pause; anything shorter gets a plain one-second
    // wait.
    if (Conexion.endpause >= 1000) {
      EndOfCyclePause();
    } else {
      WaitLoop(1000);
    }
  }
  InternalLog(" *** Shutting down Thread ***");
  // A short fixed sleep before the listener is stopped.
  Sleep(10);
  // Its client may be waiting for the main thread; stopped here, while the owner waits for
  // this thread, the main thread serves it.
  if (LocalForward) LocalForward->Stop();
  // The link is closed and freed here, on the reader's own thread: a transport takes its time
  // to go (its pauses), and all readers of a stopping service do that side by side, not one
  // after the other where their owner frees them.
  std::unique_ptr<TCPhyInterface> link;
  {
    std::lock_guard lock(phy_mutex_);
    link = std::move(CPhyInterface);
  }
  // Destroyed outside the lock, so a forwarding callback blocked on the mutex is not held through
  // the transport's shutdown; it then finds no link and does nothing.
  link.reset();
}

// Stretches endpause milliseconds from now and logs a line each minute until then, or until a stop
// or forwarding. An endpause of 150000 gives lines at 0, 60 and 120 seconds.
void TconnectionReader::EndOfCyclePause() {
  const TDateTime pauseEnd = Now() + static_cast<double>(Conexion.endpause) / static_cast<double>(kDayMs);
  const std::string endText = FormatDateTime(kTimePattern, pauseEnd);
  InternalLog(kRule40);
  do {
    const TDateTime lineAt = Now();
    InternalLog("Realizando pausa de fin ciclo - Dura hasta las " + endText);
    // A line a minute while the pause lasts.
    for (;;) {
      const TDateTime now = Now();
      const int64_t sinceLine = MilliSecondsBetween(lineAt, now);
      if (!CanExecuteLoop() || now >= pauseEnd || sinceLine >= 60000) break;
      // Waits for the pause end or the next minute line, whichever comes first, and at least 1 ms.
      const int64_t left = std::min<int64_t>(MilliSecondsBetween(now, pauseEnd), 60000 - sinceLine);
      WaitLoop(static_cast<int>(WallClockWaitMs(std::max<int64_t>(left, 1))));
    }
  } while (CanExecuteLoop() && Now() < pauseEnd);
}

// Logs the protocol as configured, lists the devices and waits ten seconds, which paces the loop
// to one pass per ten seconds or so.
void TconnectionReader::Do_Stuff() {
  InternalLog(kRule);
  InternalLog("*** Error! - Wrong or no protocol configured for connection ***");
  InternalLog("*** Configured protocol ID is " + Conexion.PROTOCOLO_CONX + " ***");
  Show_devices();
  WaitLoop(10000);
}

// Each link operation checks that the reader may go on under the link's lock: once a
// forwarding relay has taken the link over, an operation that was waiting for it is refused.
bool TconnectionReader::Connect() {
  // The link's result and failure text are taken under the lock; the logging below runs outside
  // it.
  bool ok = false;
  std::string failure;
  {
    std::lock_guard lock(phy_mutex_);
    if (!CanExecuteLoop() || !CPhyInterface) return false;
    ok = CPhyInterface->Connect();
    if (!ok) failure = CPhyInterface->LinkFailure();
  }
  // A modem link is open once its call is up (DoModemDial).
  if (!ok || Conexion.TIPO_CONX != TTipoConexion::CModemSerial) LinkTried(ok, failure);
  // For remote servers only: a success sets the ping to 0, a failure keeps the last value; either
  // way every device gets it.
  if (Conexion.TIPO_CONX == TTipoConexion::CRemoteServer || Conexion.TIPO_CONX == TTipoConexion::CUDPRemServer) {
    if (ok) {
      PingMs = 0;
    } else {
      // Nothing fills the ping target, so no echo request goes out and the host is empty.
      InternalLog("Ping to " + IPv4Data.PrimaryHost + " failed.");
    }
    for (auto& dev : Conexion.DISPOSITIVOS) {
      if (dev) dev->PINGMS = PingMs;
    }
  }
  return ok;
}

// The debug line is built outside the lock, so FULLLOG logging does not delay forwarding
// callbacks.
std::vector<uint8_t> TconnectionReader::Read() {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(phy_mutex_);
    if (!CanExecuteLoop() || !CPhyInterface) return {};
    bytes = CPhyInterface->Read();
  }
  if (Conexion.FULLLOG && !bytes.empty()) InternalLog("  ( Debug << " + Trim(Debug_txt(bytes)) + " )");
  return bytes;
}

// wanted lets the transport give up a receive as soon as a stop or forwarding arrives, not only at
// the deadline.
std::vector<uint8_t> TconnectionReader::Receive(size_t capacity, Clock::time_point deadline,
                                                const std::function<bool(std::span<const uint8_t>)>& complete) {
  net::RxRequest request;
  request.capacity = capacity;
  request.deadline = deadline;
  request.complete = complete;
  // A nudge means forwarding may be taking the link over.
  request.wanted = [this] { return CanExecuteLoop(); };
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(phy_mutex_);
    if (!CanExecuteLoop() || !CPhyInterface) return {};
    bytes = CPhyInterface->Receive(request).bytes;
  }
  if (Conexion.FULLLOG && !bytes.empty()) InternalLog("  ( Debug << " + Trim(Debug_txt(bytes)) + " )");
  return bytes;
}

// False when the reader may not use the link, when there is none, or when the write fails.
bool TconnectionReader::Write(const std::vector<uint8_t>& data) {
  std::lock_guard lock(phy_mutex_);
  return CanExecuteLoop() && CPhyInterface && CPhyInterface->Write(data);
}

// Skipped while forwarding holds the link, so the relay keeps its connection.
void TconnectionReader::Disconnect() {
  std::lock_guard lock(phy_mutex_);
  if (CanExecuteLoop() && CPhyInterface) CPhyInterface->Disconnect();
}

bool TconnectionReader::DoModemDial(bool manual) {
  bool ok = false;
  std::string failure;
  {
    std::lock_guard lock(phy_mutex_);
    if (!CPhyInterface) return false;
    ok = CPhyInterface->DoModemDial(manual);
    if (!ok) failure = CPhyInterface->LinkFailure();
  }
  if (Conexion.TIPO_CONX == TTipoConexion::CModemSerial) LinkTried(ok, failure);
  return ok;
}

// Prefix of the file-log lines about this connection's link.
std::string TconnectionReader::ConnectionLine() const {
  return "Connection ID : " + ShownLabel(Conexion.COD_ID_CONX, Conexion.CONX_NAME) + " of plant " +
         ShownText(Conexion.COD_ID_GROUP) + " - ";
}

// Writes a file line only when linkOutage_ reports a recovery text or a failure worth logging, and
// never for a failed try made after a stop or forwarding.
void TconnectionReader::LinkTried(bool opened, const std::string& failure) {
  if (opened) {
    if (const std::optional<std::string> after = linkOutage_.Recovered()) {
      FileLog(ConnectionLine() + "Link open again " + *after);
    }
  } else if (CanExecuteLoop() && linkOutage_.Failed()) {
    // A try that a stop (or forwarding) cut short says nothing about the link.
    FileLog(ConnectionLine() + "Link cannot be opened (" + (failure.empty() ? "no reason given" : failure) +
            "): its meters are not read until it opens");
  }
}

// Runs whatever CanExecuteLoop says.
void TconnectionReader::DoModemHang(bool manual) {
  std::lock_guard lock(phy_mutex_);
  if (CPhyInterface) CPhyInterface->DoModemHang(manual);
}

bool TconnectionReader::IsConnected() {
  std::lock_guard lock(phy_mutex_);
  return CanExecuteLoop() && CPhyInterface && CPhyInterface->IsConnected();
}

// The caller must hold phy_mutex_. Connects on demand; after a failed connect or write, an open
// link is closed, so the next forward starts afresh.
bool TconnectionReader::ForwardLocked(const std::vector<uint8_t>& bytes) {
  if (!CPhyInterface) return false;
  const bool ok = (CPhyInterface->IsConnected() || CPhyInterface->Connect()) && CPhyInterface->Write(bytes);
  if (!ok && CPhyInterface->IsConnected()) CPhyInterface->Disconnect();
  return ok;
}

// Called from the listener's client thread. isFwd false ends local forwarding and nudges the
// reader out of LocalFwTraffic. Otherwise it reads what the link holds, forwards the client's
// bytes and returns what it read to the listener.
std::vector<uint8_t> TconnectionReader::LocalFwCallback(const std::vector<uint8_t>& bytes, bool isFwd) {
  if (!isFwd) {
    LocalForwarding.store(false);
    Wake().Nudge();
    return {};
  }
  // exchange nudges only on the switch from off to on, so a stream of client data does not keep
  // waking the reader.
  if (!LocalForwarding.exchange(true)) Wake().Nudge();
  std::vector<uint8_t> received;
  bool failed = false;
  {
    std::lock_guard lock(phy_mutex_);
    if (CPhyInterface) {
      // The listener's client thread waits on the link, but not on this reader's wake, whose
      // nudges are the reader's to take.
      struct OwnWakeBack {
        TCPhyInterface& phy;
        TWakeSignal& wake;
        ~OwnWakeBack() { phy.SetWake(&wake); }
      } back{*CPhyInterface, Wake()};
      // OwnWakeBack puts the wake back when the block ends, even if Read or the forward throws.
      CPhyInterface->SetWake(nullptr);
      received = CPhyInterface->Read();
      if (!bytes.empty()) failed = !ForwardLocked(bytes);
    }
  }
  if (failed) InternalLog("*** Can not forward data ***");
  return received;
}

// Polls about every 10 ms: link bytes go to the forwarding hub, and any reply from the hub is
// written back to the link. The hub is called outside the lock.
void TconnectionReader::PlantFwTraffic() {
  UpdateAllDevices();
  while (!Terminated() && PlantForwarding.load()) {
    Wake().WaitFor(std::chrono::milliseconds(10), false);
    std::vector<uint8_t> received;
    {
      std::lock_guard lock(phy_mutex_);
      if (CPhyInterface) received = CPhyInterface->Read();
    }
    // With no hub set, nothing comes back, and bytes read from the link are only logged.
    const std::vector<uint8_t> back =
        forwarding_ != nullptr ? forwarding_->SetFwdData(ID.OwnerID, Name_ThreadID, received) : std::vector<uint8_t>{};
    if (!received.empty()) InternalLog("Thread->Fw : " + Debug_txt(received));
    if (back.empty()) continue;
    bool ok = false;
    {
      std::lock_guard lock(phy_mutex_);
      ok = ForwardLocked(back);
    }
    InternalLog(ok ? "Fw->Thread : " + Debug_txt(back) : std::string("*** Can not forward data ***"));
  }
  UpdateAllDevices();
}

// The relay's work runs in LocalFwCallback; the reader only idles here, publishing device states
// as forwarding starts and as it ends.
void TconnectionReader::LocalFwTraffic() {
  UpdateAllDevices();
  while (!Terminated() && LocalForwarding.load()) Wake().WaitFor(std::chrono::seconds(1));
  UpdateAllDevices();
}

// Stamps each device with its current mode, which also refreshes its forwarding flag and read
// time, then hands it to the device table.
void TconnectionReader::UpdateAllDevices() {
  for (auto& dev : Conexion.DISPOSITIVOS) {
    if (!dev) continue;
    UpdateDeviceState(dev->COD_ID_UNIQUE, dev->MODO_OP);
    UpdateDevInMain(*dev);
  }
}

// Linear search on COD_ID_UNIQUE; the first match gets its state and read time, and a last valid
// read time too unless the state is a communication error. Returns its index, or -1 for an empty
// or unknown key.
int TconnectionReader::UpdateDeviceState(const std::string& key, TModoOpstate state) {
  Sleep(2);
  try {
    if (!key.empty()) {
      auto& devs = Conexion.DISPOSITIVOS;
      for (size_t i = 0; i < devs.size(); ++i) {
        if (!devs[i] || devs[i]->COD_ID_UNIQUE != key) continue;
        Tdevice& dev = *devs[i];
        dev.CNXFORWARDING = PlantForwarding.load() || LocalForwarding.load();
        const TDateTime now = Now();
        dev.READTIMESTAMP = now;
        dev.MODO_OP = state;
        if (state != TModoOpstate::MODEX_COMM_ERROR) dev.LASTVALIDREADTS = now;
        return static_cast<int>(i);
      }
    }
  } catch (const std::exception& e) {
    InternalLog(e.what());
  }
  InternalLog("Error ! - Cannot update device ID " + key);
  return -1;
}

void TconnectionReader::UpdateDevInMain(Tdevice& dev) { devices_.UpdateDevice(dev, false); }

void TconnectionReader::updateDeviceData(const std::string& key, TModoOpstate state, const TEmeter870_data& data,
                                         const std::string& spoolFile) {
  // A device that is not found is logged by UpdateDeviceState and left unpublished.
  const int idx = UpdateDeviceState(key, state);
  if (idx < 0) return;
  Tdevice& dev = *Conexion.DISPOSITIVOS[static_cast<size_t>(idx)];
  // Only meters hold readings: an empty COD_ERROR becomes "0", and an empty spoolFile clears an
  // earlier one.
  if (TContador* meter = AsContador(&dev)) {
    meter->DATAEM = data;
    if (meter->DATAEM.COD_ERROR.empty()) meter->DATAEM.COD_ERROR = "0";
    meter->SpoolFile = spoolFile;
  }
  UpdateDevInMain(dev);
  // Drops the three-character class prefix: "CON123" becomes "123".
  const std::string shortKey = key.size() > 3 ? key.substr(3) : std::string();
  if (state == TModoOpstate::MODEX_COMM_ERROR) {
    InternalLog("No communication from Energy Meter ID " + shortKey);
  } else {
    InternalLog("New Data from Energy Meter ID " + shortKey);
    if (!data.Log.empty()) InternalLog("   " + data.Log);
  }
  Sleep(2);
}

// One list line per device. A READTIMESTAMP of 0 means never read. On a communication error it
// shows the last valid read when there was one, else the last try; each time is shown locally and
// in the device's time zone.
std::string TconnectionReader::GetDeviceInfo(const Tdevice& dev, bool showKind) const {
  try {
    const TContador* meter = AsContador(&dev);
    const std::string kind = (showKind && meter != nullptr) ? "Ener Met" : "";
    std::string details = meter != nullptr ? " Cups: " + meter->conf.cups : "";
    if (dev.READTIMESTAMP == 0) {
      details += " - No Data yet from device...";
    } else {
      const TDateTime a = dev.READTIMESTAMP;
      const TDateTime b = dev.LASTVALIDREADTS;
      const TDateTime aZone = HelperWrapper.GetTimeInzoneTime(dev.TIMEZONE, a);
      const TDateTime bZone = HelperWrapper.GetTimeInzoneTime(dev.TIMEZONE, b);
      details += " - Mode:" + ModoOpName(dev.MODO_OP);
      if (dev.MODO_OP == TModoOpstate::MODEX_COMM_ERROR && dev.LASTVALIDREADTS > 0) {
        details += " - Last Comm Loc:" + FormatDateTime(kDateTimePattern, b) + "   Rem:" +
                   FormatDateTime(kTimePattern, bZone);
      } else if (dev.MODO_OP == TModoOpstate::MODEX_COMM_ERROR) {
        details += " - Last try Loc: " + FormatDateTime(kTimePattern, a) + "   Rem: " + FormatDateTime(kTimePattern, aZone);
      } else {
        details += " - Last Data Loc:" + FormatDateTime(kTimePattern, a) + "   Rem:" + FormatDateTime(kTimePattern, aZone);
      }
    }
    return "OPC: " + dev.OPC_ID + " " + kind + " ID: " + dev.COD_ID + " " + details;
  } catch (...) {
    return "";
  }
}

// Lists every device, or only those of the given class, sorted without regard to case; any
// exception ends the listing silently.
void TconnectionReader::Show_devices(std::optional<DeviceClass> cls) {
  try {
    DevicesSl.clear();
    for (const auto& dev : Conexion.DISPOSITIVOS) {
      if (dev && (!cls || dev->Class() == *cls)) DevicesSl.push_back(GetDeviceInfo(*dev, true));
    }
    InternalLog(kRule);
    std::sort(DevicesSl.begin(), DevicesSl.end(), CaseInsensitiveLess);
    if (DevicesSl.empty()) {
      InternalLog(" No devices read on this connection...");
    } else {
      for (const auto& line : DevicesSl) InternalLog(line);
    }
    InternalLog(kRule);
  } catch (...) {
  }
}

}  // namespace calv
