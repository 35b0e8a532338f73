#pragma once
// The IEC reader against the simulated meter: a wall clock for both (the meter's zone is the
// machine's local time of the tests), a reader that runs a script in place of its cycle, and
// a rig that puts a simulated meter, the reader and the collected log lines together.

#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/helper_wrapper.h"
#include "iec/iec.h"
#include "metersim/server.h"
#include "readers/iec_reader.h"
#include "service/readers/reader_test_support.h"
#include "support/fake_clock.h"

namespace calv::test {

inline const date::time_zone* MeterZone() { return date::locate_zone("Europe/Madrid"); }

inline TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0) {
  TDateTime v = 0;
  EncodeDateTime({y, mo, d, h, mi, 0, 0}, v);
  return v;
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

// A simulated meter (or several on one line), its clock, and the connection of a reader
// to it. Declared before the reader it serves, so it outlives it.
class SimLine {
 public:
  SimLine(Link link, std::vector<metersim::TSimMeter> meters, TDateTime now, metersim::TSimServerOptions options = {},
          uint64_t seed = 7)
      : clock(now) {
    metersim::TSimConfig config;
    config.meters = std::move(meters);
    config.seed = seed;
    config.zone = "Europe/Madrid";
    config.clock = SimClockOf(clock);
    options.tcp = link == Link::Tcp;
    options.pty = link == Link::Pty;
    server = std::make_unique<metersim::TMeterSimServer>(config, std::move(options));
    std::string error;
    started = server->Start(&error);
    startError = error;
    conx = link == Link::Tcp
               ? Conx("1", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(server->Port()), "2")
               : Conx("1", TTipoConexion::CClasicSerial, server->PtyPath() + ",9600,8,N,1", "2");
    conx.TIMEOUT = 1000;
    conx.FRAMEPAUSE = 0;
    conx.ReadDaysLimit = 30;
  }

  template <class F>
  auto Station(F f) {
    return server->WithStation(std::move(f));
  }
  const metersim::TMeterData& Data(int32_t link, int32_t pm) {
    return *server->WithStation([&](metersim::TMeterSimStation& s) { return s.Data(link, pm); });
  }
  metersim::SysSeconds SimNow() const { return std::chrono::floor<std::chrono::seconds>(SimClockOf(clock)()); }

  FakeClock clock;
  std::unique_ptr<metersim::TMeterSimServer> server;
  bool started = false;
  std::string startError;
  Tconnection conx;
};

// Runs a script in a scripted reader over the line and waits until it is done. The reader
// stays up (idle) until the object goes, so its device copies can be looked at.
class ScriptRun {
 public:
  ScriptRun(SimLine& line, std::vector<DevicePtr> meters, ScriptedIecReader::Script script,
            bool oldQuarterWindow = false, int waitStepMs = 2) {
    Tconnection c = line.conx;
    c.DISPOSITIVOS = std::move(meters);
    reader = std::make_unique<ScriptedIecReader>(Identity(c), c, devices, std::move(script), oldQuarterWindow);
    key = Key(c);
    reader->SetWaitStepMs(waitStepMs);
    reader->Start();
    finished = ThreadLines::WaitFor([&] { return reader->done.load(); }, 600000);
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

inline std::vector<std::string> Repeat(const std::vector<std::string>& v, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace calv::test
