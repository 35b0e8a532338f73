#pragma once
// The IEC reader against the simulated meter: a wall clock for both (the meter's zone is the
// machine's local time of the tests), a reader that runs a script in place of its cycle, and
// a rig that puts a simulated meter, the reader and the collected log lines together.

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/helper_wrapper.h"
#include "base/main_thread.h"
#include "iec/iec.h"
#include "metersim/server.h"
#include "readers/iec_reader.h"
#include "service/readers/output_records.h"
#include "service/readers/reader_test_support.h"
#include "service/transports/pty_support.h"
#include "service/transports/transport_test_support.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "tools/metersim/sim_time.h"

namespace calv::test {

inline const date::time_zone* MeterZone() { return metersim::test::Madrid(); }
using metersim::test::Dt;

// How often a line occurs, and how many lines start with a prefix.
inline int CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}
inline int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

inline metersim::LocalSeconds LocalOf(TDateTime v) {
  const date::local_days base{date::year(1899) / 12 / 30};
  return metersim::LocalSeconds(base) + std::chrono::seconds(std::llround(v * 86400.0));
}

// The simulated meters' clock follows the test's wall clock, read as the meters' local time.
inline metersim::TSimClock SimClockOf(const FakeClock& clock) {
  return [&clock] {
    return std::chrono::system_clock::time_point(MeterZone()->to_sys(LocalOf(clock.Now()), date::choose::earliest));
  };
}

// The reading-time text of a simulated record's tag, as the reader writes it.
inline std::string FechaOf(const metersim::TSimTag& tag) {
  return iec::FormatReadingTime(iec::DecodeTimeA(metersim::EncodeTagA(tag)));
}

// An IEC reader whose cycle runs a script once; it then idles until stopped. A test may
// also put the quarter-hourly request period as first written (a minute short of a day).
class ScriptedIecReader : public TIEC_60870_102_C {
 public:
  using Script = std::function<void(ScriptedIecReader&)>;
  ScriptedIecReader(const Tdata& id, const Tconnection& conx, IDeviceExchange& devices, Script script,
                    bool oldQuarterWindow = false)
      : TIEC_60870_102_C(id, conx, devices), script_(std::move(script)), oldQuarterWindow_(oldQuarterWindow) {}
  ~ScriptedIecReader() override {
    Terminate();
    WaitFor();
  }

  std::atomic<bool> done{false};

 protected:
  void Do_Stuff() override {
    if (!done.load()) {
      script_(*this);
      done.store(true);
    }
    WaitLoop(50);
  }
  std::pair<TDateTime, TDateTime> ProfileWindow(iec::TCurveKind kind, TDateTime day) const override {
    if (oldQuarterWindow_ && kind == iec::TCurveKind::QuarterHourly) return {day, day + (23.0 * 60 + 59) / 1440.0};
    return TIEC_60870_102_C::ProfileWindow(kind, day);
  }

 private:
  Script script_;
  const bool oldQuarterWindow_;
};

enum class Link { Tcp, Pty };
inline std::string LinkName(Link l) { return l == Link::Tcp ? "Tcp" : "Pty"; }
inline void PrintTo(Link l, std::ostream* os) { *os << LinkName(l); }

inline DevicePtr IecMeter(const metersim::TSimMeter& sim, const std::string& id) {
  auto m = std::make_unique<TContador>();
  m->COD_ID_GROUP = "P1";
  m->COD_ID = id;
  m->COD_ID_UNIQUE = "CON" + id;
  m->direnlace = sim.linkAddress;
  m->pm = sim.pm;
  m->password = sim.accessKey;
  m->conf.fecha_inicio = Dt(2020, 1, 1);
  m->conf.fecha_fin = Dt(2099, 1, 1);
  m->conf.reintentos_dia = 3;
  return DevicePtr(std::move(m));
}

// The meter list of a reader of the one meter `sim`, "M1", changed by `setup` when given.
inline std::vector<DevicePtr> OneMeter(const metersim::TSimMeter& sim, void (*setup)(TContador&) = nullptr) {
  std::vector<DevicePtr> meters;
  meters.push_back(IecMeter(sim, "M1"));
  if (setup != nullptr) setup(*meters[0].AsContador());
  return meters;
}

// What a line of simulated meters gives a test: the meters' clock, the folder of the readers'
// state files and the connection of a reader to the line. Declared before the reader it
// serves, so it outlives it.
class MeterLine {
 public:
  explicit MeterLine(TDateTime now) : clock(now) {}
  virtual ~MeterLine() = default;
  MeterLine(const MeterLine&) = delete;
  MeterLine& operator=(const MeterLine&) = delete;

  // The meter at a link address and measuring point.
  virtual const metersim::TMeterData& Data(int32_t link, int32_t pm) = 0;
  metersim::SysSeconds SimNow() const { return std::chrono::floor<std::chrono::seconds>(SimClockOf(clock)()); }

  FakeClock clock;
  TempDir folder;  // the readers' state files
  Tconnection conx;

 protected:
  metersim::TSimConfig Config(std::vector<metersim::TSimMeter> meters, uint64_t seed) const {
    metersim::TSimConfig config;
    config.meters = std::move(meters);
    config.seed = seed;
    config.zone = "Europe/Madrid";
    config.clock = SimClockOf(clock);
    return config;
  }
  // The reader's connection to the line, with the settings every test of a line shares.
  void Settle(Tconnection c) {
    conx = std::move(c);
    conx.TIMEOUT = 1000;
    conx.FRAMEPAUSE = 0;
    conx.ReadDaysLimit = 30;
    // The end-of-cycle pause counts on the wall clock, which the tests hold still.
    conx.endpause = 0;
    conx.folder = folder.path();
  }
};

// A simulated meter (or several on one line) behind the simulator's server, over TCP or a
// direct serial line (a pseudo-terminal).
class SimLine : public MeterLine {
 public:
  SimLine(Link link, std::vector<metersim::TSimMeter> meters, TDateTime now, metersim::TSimServerOptions options = {},
          uint64_t seed = 7)
      : MeterLine(now) {
    options.tcp = link == Link::Tcp;
    options.pty = link == Link::Pty;
    server = std::make_unique<metersim::TMeterSimServer>(Config(std::move(meters), seed), std::move(options));
    std::string error;
    started = server->Start(&error);
    startError = error;
    Settle(link == Link::Tcp
               ? Conx("1", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(server->Port()), "2")
               : Conx("1", TTipoConexion::CClasicSerial, server->PtyPath() + ",9600,8,N,1", "2"));
  }

  template <class F>
  auto Station(F f) {
    return server->WithStation(std::move(f));
  }
  const metersim::TMeterData& Data(int32_t link, int32_t pm) override {
    return *server->WithStation([&](metersim::TMeterSimStation& s) { return s.Data(link, pm); });
  }

  std::unique_ptr<metersim::TMeterSimServer> server;
  bool started = false;
  std::string startError;
};

// Serves hand-offs as the service's main thread does (MainThread::Run, which takes each one
// as it comes) until done() holds or the time is up; done() is asked from another thread.
// For benchmarks: tests wait through ThreadLines::ServeUntil.
inline bool ServeAsTheServiceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::atomic<bool> ok{false};
  std::thread controller([&] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    MainThread::Instance().Quit();
  });
  MainThread::Instance().Run();
  controller.join();
  MainThread::Instance().Reset();
  return ok;
}

// Runs a script in a scripted reader over the line and waits until it is done. The reader
// stays up (idle) until the object goes, so its device copies can be looked at.
class ScriptRun {
 public:
  ScriptRun(MeterLine& line, std::vector<DevicePtr> meters, ScriptedIecReader::Script script,
            bool oldQuarterWindow = false, int waitStepMs = 2, bool serveAsTheService = false,
            int limitMs = 600000) {
    Tconnection c = line.conx;
    c.DISPOSITIVOS = std::move(meters);
    reader = std::make_unique<ScriptedIecReader>(Identity(c), c, devices, std::move(script), oldQuarterWindow);
    key = Key(c);
    reader->SetWaitStepMs(waitStepMs);
    reader->Start();
    const auto done = [this] { return reader->done.load(); };
    finished = serveAsTheService ? ServeAsTheServiceUntil(done, std::chrono::milliseconds(limitMs))
                                 : ThreadLines::ServeUntil(done, limitMs);
  }
  ~ScriptRun() {
    reader->Terminate();
    reader->WaitFor();
  }

  std::vector<std::string> Lines() const { return lines.Of(key); }
  TContador& Meter(int i) { return reader->MeterAt(i); }

  // The frames the reader sent, as a trace: a fixed frame by its control byte ("7B"), a
  // variable one by control byte and type ("53:B7").
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      const std::string head = "  Sent >> ";
      if (l.rfind(head, 0) != 0) continue;
      const std::string hex = l.substr(head.size());
      auto byteAt = [&](size_t i) { return hex.substr(i * 3, 2); };
      out.push_back(byteAt(0) == "10" ? byteAt(1) : byteAt(4) + ":" + byteAt(7));
    }
    return out;
  }
  // The log without the byte dumps of the exchanges.
  std::vector<std::string> Told() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind("  Sent >> ", 0) == 0 || l.rfind("  Got << ", 0) == 0) continue;
      out.push_back(l);
    }
    return out;
  }

  ThreadLines lines;
  FakeDevices devices;
  std::unique_ptr<ScriptedIecReader> reader;
  std::string key;
  bool finished = false;
};

// The IEC reader with its real cycle, which waits before each cycle until the test lets it
// run, so the test can move the clock or switch faults between cycles.
class GatedIecReader : public TIEC_60870_102_C {
 public:
  using TIEC_60870_102_C::TIEC_60870_102_C;
  ~GatedIecReader() override {
    Terminate();
    WaitFor();
  }

  // Lets n more cycles run and waits until they are done, serving hand-offs meanwhile.
  bool RunCycles(int n = 1) { return gate_.Run(n); }
  int Cycles() const { return gate_.Passed(); }

 protected:
  void Do_Stuff() override {
    if (!gate_.Wait(*this)) return;
    TIEC_60870_102_C::Do_Stuff();
    gate_.Done();
  }
  void OnTerminate() override { gate_.Release(); }

 private:
  CycleGate gate_;
};

// A gated reader of a connection with its log lines and device table.
class CycleRun {
 public:
  CycleRun(const Tconnection& conx, std::vector<DevicePtr> meters, int waitStepMs = 2) {
    Tconnection c = conx;
    c.DISPOSITIVOS = std::move(meters);
    key = Key(c);
    reader = std::make_unique<GatedIecReader>(Identity(c), c, devices);
    reader->SetWaitStepMs(waitStepMs);
  }
  ~CycleRun() { Stop(); }

  void Start() { reader->Start(); }
  bool Cycle(int n = 1) { return reader->RunCycles(n); }
  void Stop() {
    reader->Terminate();
    reader->WaitFor();
  }

  std::vector<std::string> Lines() const { return lines.Of(key); }
  // The device reports handed to the table so far (main thread).
  const std::vector<DevicePtr>& Reports() const { return devices.reports; }
  const TContador& Report(size_t i) const { return *devices.reports.at(i).AsContador(); }

  ThreadLines lines;
  FakeDevices devices;
  std::string key;
  std::unique_ptr<GatedIecReader> reader;
};

// The simulated meters served by the test itself, over TCP or through a dial-up modem on the
// far side of a pseudo-terminal, so that a test can change a reply on its way (Rewrite) or end
// the link in the middle of a reading (EndLinkAt): the TCP peer closes, the modem says
// "NO CARRIER". The modem answers AT commands in command mode (a dial with "CONNECT", or with
// "NO CARRIER" while dials are set to fail); in a call it hands frames to the meters until
// "+++".
class ServedLine : public MeterLine {
 public:
  enum class Via { Tcp, Modem };

  ServedLine(Via via, std::vector<metersim::TSimMeter> meters, TDateTime now, uint64_t seed = 7)
      : MeterLine(now), via_(via) {
    station_ = std::make_unique<metersim::TMeterSimStation>(Config(std::move(meters), seed));
    Settle(via == Via::Tcp
               ? Conx("1", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(listener_.port()), "2")
               : Conx("1", TTipoConexion::CModemSerial, pty_.path() + ",9600,8,N,1,0,&fe0,123,1,5", "2"));
    thread_ = std::thread([this] { Run(); });
  }
  ~ServedLine() override {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }

  bool ok() const { return via_ == Via::Tcp ? listener_.ok() : pty_.ok(); }
  void FailDials(int n) { failDials_ = n; }
  // Every reply goes out as `rewrite` leaves it (on the line's thread).
  void Rewrite(std::function<void(iec::Bytes&)> rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
  }
  // The link ends at the first frame that `when` holds for, which is not answered.
  void EndLinkAt(std::function<bool(const iec::Bytes&)> when) {
    std::lock_guard lock(mutex_);
    endAt_ = std::move(when);
  }
  // What the modem took for commands, in order.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // How often the link was opened: TCP connections taken, or calls put through.
  int Opened() const { return opened_.load(); }
  template <class F>
  auto Station(F f) {
    std::lock_guard lock(mutex_);
    return f(*station_);
  }
  const metersim::TMeterData& Data(int32_t link, int32_t pm) override {
    std::lock_guard lock(mutex_);
    return *station_->Data(link, pm);
  }

 private:
  void Run() {
    uint8_t buf[512];
    while (!stop_) {
      const int fd = Link();
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // The reader closed its end (or it broke): the next connection is awaited.
      if (n <= 0 && via_ == Via::Tcp) Close();
      if (n <= 0) continue;
      const std::span<const uint8_t> chunk(buf, static_cast<size_t>(n));
      if (via_ == Via::Tcp || inCall_) {
        Frames(chunk);
      } else {
        Commands(std::string(chunk.begin(), chunk.end()));
      }
    }
  }
  // The TCP connection, the next one taken when none is up; the terminal of the modem.
  int Link() {
    if (via_ == Via::Modem) return pty_.master();
    if (conn_ < 0) {
      if (!Listener::Readable(listener_.fd(), 20)) return -1;
      conn_ = listener_.Accept(0);
      if (conn_ >= 0) Open();
    }
    return conn_;
  }
  // A TCP connection taken or a call put through: frames from now on.
  void Open() {
    inCall_ = true;
    rx_.Clear();
    ++opened_;
  }
  void Close() {
    ::close(conn_);
    conn_ = -1;
  }
  void Send(const iec::Bytes& bytes) const {
    if (via_ == Via::Tcp) {
      SendAll(conn_, bytes);
    } else {
      pty_.Send(std::string(bytes.begin(), bytes.end()));
    }
  }
  void Say(const std::string& text) const { pty_.Send(text); }

  void Frames(std::span<const uint8_t> chunk) {
    if (via_ == Via::Modem && std::string(chunk.begin(), chunk.end()) == "+++") {
      Note("+++");
      inCall_ = false;
      Say("\r\nOK\r\n");
      return;
    }
    rx_.Feed(chunk);
    while (auto frame = rx_.Take()) {
      iec::Bytes reply;
      {
        std::lock_guard lock(mutex_);
        if (endAt_ && endAt_(*frame)) {
          endAt_ = nullptr;
          if (via_ == Via::Tcp) {
            Close();
          } else {
            inCall_ = false;
            Say("\r\nNO CARRIER\r\n");
          }
          return;
        }
        reply = station_->OnFrame(*frame);
        if (rewrite_ && !reply.empty()) rewrite_(reply);
      }
      if (!reply.empty()) Send(reply);
    }
  }

  void Commands(const std::string& chunk) {
    pending_ += chunk;
    while (const std::optional<std::string> taken = TakeModemCommand(pending_)) {
      const std::string& cmd = *taken;
      Note(cmd);
      if (cmd.rfind("ATD", 0) == 0) {
        if (failDials_ > 0) {
          --failDials_;
          Say("\r\nNO CARRIER\r\n");
        } else {
          Say("\r\nCONNECT 9600\r\n");
          Open();
          pending_.clear();
          return;
        }
      } else if (cmd != "\r") {
        Say("\r\nOK\r\n");
      }
    }
  }
  void Note(const std::string& cmd) {
    std::lock_guard lock(mutex_);
    commands_.push_back(cmd);
  }

  const Via via_;
  Listener listener_;
  PtyPair pty_;
  int conn_ = -1;  // the line's thread only, as the rest below
  bool inCall_ = false;
  std::string pending_;
  iec::TFrameAssembler rx_;
  mutable std::mutex mutex_;  // what the test reaches: the meters, the hooks, the commands
  std::unique_ptr<metersim::TMeterSimStation> station_;
  std::function<void(iec::Bytes&)> rewrite_;
  std::function<bool(const iec::Bytes&)> endAt_;
  std::vector<std::string> commands_;
  std::atomic<int> failDials_{0};
  std::atomic<int> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Changes a reply on its way with `spoil` and sums it again, so that it still reads as a frame.
inline void Spoil(iec::Bytes& reply, const std::function<void(iec::Bytes&)>& spoil) {
  spoil(reply);
  reply[reply.size() - 2] = iec::FrameChecksum(std::span<const uint8_t>(reply).subspan(4, reply.size() - 6));
}

// A record as the output sees it: time text, summer flag, values and qualifiers.
using Row = ProfileRecord;

inline std::vector<Row> RowsOf(const TEmeter870_data& d, iec::TCurveKind kind) {
  std::vector<Row> out;
  auto add = [&](const TDataCurvaDiaria& r) {
    if (!r.Fecha.empty()) out.emplace_back(r.Fecha, r.hora_Verano, r.Lecturas, r.Qualificador);
  };
  if (kind == iec::TCurveKind::Daily) {
    for (const auto& r : d.CurvaDiaria) add(r);
  } else if (kind == iec::TCurveKind::Hourly) {
    for (const auto& day : d.CurvaHoraria) {
      for (const auto& r : day) add(r);
    }
  } else {
    for (const auto& day : d.CurvaQHoraria) {
      for (const auto& quarter : day) {
        for (const auto& r : quarter) add(r);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<Row> RowsOf(const std::vector<metersim::TSimProfileRecord>& recs) {
  return SimProfileRecords(recs);
}

// The closures of a contract, and the events of every group of a contract in the order they
// are asked for, that the simulated meter at link address 1 has for a period, as the reader
// decodes them.
inline std::vector<TCierresFacturacion> ExpectedClosures(MeterLine& line, int contract, TDateTime from, TDateTime to) {
  std::vector<TCierresFacturacion> out;
  for (const auto& c : line.Data(1, 1).Closures(contract, LocalOf(from), LocalOf(to), line.SimNow())) {
    TCierresFacturacion f;
    f.contrato = contract;
    f.tarifa = c.tariff;
    f.A_absoluta = c.activeAbs;
    f.A_incremental = c.activeInc;
    f.Ri_absoluta = c.inductiveAbs;
    f.Ri_incremental = c.inductiveInc;
    f.Rc_absoluta = c.capacitiveAbs;
    f.Rc_incremental = c.capacitiveInc;
    f.MaxPotencia_A = c.maxDemand;
    f.ExcesoPot_A = c.excess;
    f.CualificadorA = c.activeQ;
    f.CualificadorMxPot = c.maxQ;
    f.CualificadorExPot = c.excessQ;
    f.CualificadorRc = c.capacitiveQ;
    f.CualificadorRi = c.inductiveQ;
    f.Inicio_periodo = FechaOf(c.start);
    f.Fin_periodo = FechaOf(c.end);
    f.FechamaxPot = FechaOf(c.maxTime);
    f.EstacionInicio = c.start.summer;
    f.EstacionFin = c.end.summer;
    f.estacionmaxPot = c.maxTime.summer;
    out.push_back(f);
  }
  return out;
}

inline std::vector<TIncidenciaIEC> ExpectedEvents(MeterLine& line, int contract, TDateTime from, TDateTime to) {
  std::vector<TIncidenciaIEC> out;
  for (const TEventTypeIEC group : iec::EventGroupsOfContract(contract)) {
    for (const auto& e : line.Data(1, 1).Events(group, LocalOf(from), LocalOf(to), line.SimNow())) {
      TIncidenciaIEC i;
      i.DRIncidencia = iec::EventGroupRecordAddress(group);
      i.SPA = e.address;
      i.SPQ = static_cast<uint8_t>(e.status >> 1);
      i.SPI = e.status & 1;
      const auto tag = metersim::EncodeTagB(e.tag, e.second);
      i.IECDate.assign(tag.begin(), tag.end());
      out.push_back(i);
    }
  }
  return out;
}

inline std::vector<std::string> Repeat(const std::vector<std::string>& v, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace calv::test
