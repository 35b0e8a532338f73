#pragma once
// Helpers for reader tests: the lines every worker logs, a stand-in device table, connection
// records, a gate for a reader's cycles, a meter reader of one exchange, and a reader whose
// cycle only counts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/main_thread.h"
#include "iec/iec.h"
#include "readers/connection_reader.h"
#include "readers/iec_reader.h"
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

// Lets a reader's cycles (or tries) run only when the test says so: the reader waits at the
// gate before each one, so the test can move the clock or change the link in between.
class CycleGate {
 public:
  // Test thread: lets n more through and waits until they are done, serving hand-offs
  // meanwhile.
  bool Run(int n) {
    int target = 0;
    {
      std::lock_guard lock(mutex_);
      allowed_ += n;
      target = allowed_;
    }
    cv_.notify_all();
    return ThreadLines::ServeUntil([&] { return done_.load() >= target; }, 600000);
  }
  int Passed() const { return done_.load(); }

  // Reader thread: waits for the next one's turn; false once the reader is stopping.
  bool Wait(const TBaseThread& reader) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return allowed_ > done_.load() || reader.Terminated(); });
    return !reader.Terminated();
  }
  // Reader thread: one is done.
  void Done() {
    ++done_;
    MainThread::Instance().Wake();
  }
  // The reader's OnTerminate: a reader waiting at the gate sees its stop.
  void Release() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int allowed_ = 0;
  std::atomic<int> done_{0};
};

// A meter reader that sends one request for the link status and waits for its reply, then
// idles. On a modem link it dials first and, as a reading cycle ends, hangs up and closes the
// link after.
class OneExchangeReader : public TIEC_60870_102_C {
 public:
  using Clock = std::chrono::steady_clock;
  OneExchangeReader(const Tdata& identity, const Tconnection& conx, IDeviceExchange& devices)
      : TIEC_60870_102_C(identity, conx, devices), call_(conx.TIPO_CONX == TTipoConexion::CModemSerial) {}
  ~OneExchangeReader() override {
    Terminate();
    WaitFor();
  }
  std::atomic<bool> done{false};
  std::atomic<bool> replied{false};
  std::atomic<long long> exchangeMs{-1};

 protected:
  void Do_Stuff() override {
    if (!done.load()) {
      if (Connect() && (!call_ || DoModemDial(true))) {
        const auto t0 = Clock::now();
        replied = SendAndReceive(iec::BuildFixedFrame(iec::kRequestLinkStatus, 1));
        exchangeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (call_) DoModemHang(true);
      }
      if (call_) Disconnect();
      done = true;
    }
    WaitLoop(50);
  }

 private:
  const bool call_;
};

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
