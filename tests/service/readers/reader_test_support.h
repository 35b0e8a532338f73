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

namespace calv::test {

// Gathers worker lines by thread key. Lines arrive through the main-thread hand-off, so the
// test thread (the main thread) must be waiting in WaitFor for them to come in.
class ThreadLines {
 public:
  ThreadLines() {
    SetThreadLogSink([this](const std::string&, const std::string& key, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_[key].push_back(line);
    });
  }
  ~ThreadLines() { SetThreadLogSink(nullptr); }
  ThreadLines(const ThreadLines&) = delete;
  ThreadLines& operator=(const ThreadLines&) = delete;

  std::vector<std::string> Of(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = lines_.find(key);
    return it == lines_.end() ? std::vector<std::string>{} : it->second;
  }
  int Count(const std::string& key, const std::string& line) const {
    int n = 0;
    for (const auto& l : Of(key)) n += l == line;
    return n;
  }
  // Serves hand-offs until the condition holds; false when it did not within a minute.
  static bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MainThread::Instance().WaitUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }
  bool WaitForLine(const std::string& key, const std::string& line, int times = 1) {
    return WaitFor([&] { return Count(key, line) >= times; });
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> lines_;
};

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
