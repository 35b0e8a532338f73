#pragma once
// Helpers for reader tests: the lines every worker logs, a stand-in device table, connection
// records, and a reader whose cycle only counts.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/main_thread.h"
#include "readers/connection_reader.h"
#include "support/worker_lines.h"

namespace calv::test {

// The worker lines of a test, gathered by thread key (the test thread serves the hand-offs).
using ThreadLines = WorkerLines;

// Asks a reader to stop and waits for its thread.
inline void Stop(TBaseThread& t) {
  t.Terminate();
  t.WaitFor();
}

// The device table as a reader sees it: every report is kept, handed over on the main thread.
class FakeDevices : public IDeviceExchange {
 public:
  bool UpdateDevice(Tdevice& dev, bool ignoreComError) override {
    return MainThread::Instance().Synchronize([&] {
      reports.push_back(DevicePtr(dev.Clone()));
      ignoreFlags.push_back(ignoreComError);
    });
  }
  std::vector<DevicePtr> TakeMeters(const std::string&) override { return {}; }

  // Main thread only.
  std::vector<DevicePtr> reports;
  std::vector<bool> ignoreFlags;
};

inline Tconnection Conx(const std::string& id, TTipoConexion kind, const std::string& params,
                        const std::string& protocol = "1") {
  Tconnection c;
  c.COD_ID_GROUP = "P1";
  c.COD_ID_CONX = id;
  c.CONX_NAME = "Conx" + id;
  c.CONX_INFO = "connection " + id;
  c.TIPO_CONX = kind;
  c.CONX_PARAMS = params;
  c.PROTOCOLO_CONX = protocol;
  c.CONX_ACTIVA = true;
  c.TIMEOUT = 10000;
  c.FRAMEPAUSE = 1000;
  c.endpause = 1000;
  c.ReadDaysLimit = 5;
  c.TIMEZONE = "Europe/Madrid";
  return c;
}

inline Tdata Identity(const Tconnection& c) { return Tdata{c.COD_ID_CONX, c.CONX_INFO, c.CONX_NAME, c.COD_ID_GROUP}; }
inline std::string Key(const Tconnection& c) { return c.CONX_NAME + "_ID:" + c.COD_ID_CONX; }

inline DevicePtr Meter(const std::string& id, const std::string& cups = "") {
  auto m = std::make_unique<TContador>();
  m->COD_ID_GROUP = "P1";
  m->COD_ID = id;
  m->COD_ID_UNIQUE = "CON" + id;
  m->conf.cups = cups;
  return DevicePtr(std::move(m));
}

// A reader whose cycle only logs its number.
class CountingReader : public TconnectionReader {
 public:
  using TconnectionReader::TconnectionReader;
  ~CountingReader() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> cycles{0};

 protected:
  void Do_Stuff() override { InternalLog("cycle " + std::to_string(++cycles)); }
};

}  // namespace calv::test
