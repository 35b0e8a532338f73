// One service process reading 5 meters on each of many TCP connections (200 and 1,000), every
// connection with its own simulated meter on loopback (FRAMEPAUSE 0), every meter due one day
// of quarter-hourly data (and its serial number, which a new reader always reads).
//
// This process plays the service: the readers are the threads of one plant entry, whose rings
// take their log lines as the service's do; the main thread serves what the readers hand to it
// (finished meters go into the real device table). The simulated meters run in a child
// process, so the figures are the service's alone.
//
//  - OneConnection: a single connection read alone; its time is what a connection takes when
//    nothing else runs.
//  - Round/connections:N: N connections started together. Counters: round_s (from the first
//    start to the last meter handed over), slowest_connection_s and fastest_connection_s (each
//    from its own start to its last meter), round_to_slowest and round_to_alone (round_s over
//    the slowest connection's time and over the lone connection's time), cpu_s (the process's
//    user and system time during the round), cpu_ms_per_meter_day, peak_rss_mb (VmHWM, of the
//    whole run so far), threads_max (the most threads seen during the round).

#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/service_api.h"
#include "base/base_class.h"
#include "base/base_thread.h"
#include "base/circular_buffer.h"
#include "base/main_thread.h"
#include "metersim/server.h"
#include "model/devices_helper.h"
#include "readers/reader_factory.h"
#include "support/temp_dir.h"

namespace {

using namespace calv;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 1000;
constexpr int kMetersPerConnection = 5;

std::vector<int> g_ports;  // one simulated line per connection, served by the child process

// ---------------------------------------------------------------------------------------
// The simulated meters, in a child process forked before this one starts any thread.

void ServeSimulatedMeters(int portsOut, int stopIn) {
  std::vector<std::unique_ptr<metersim::TMeterSimServer>> servers;
  for (int c = 0; c < kMaxConnections; ++c) {
    metersim::TSimConfig config;
    for (int m = 1; m <= kMetersPerConnection; ++m) config.meters.push_back({m, m, 1000 + m, 'Q', 0});
    config.seed = static_cast<uint64_t>(c + 1);
    config.zone = date::current_zone()->name();
    auto server = std::make_unique<metersim::TMeterSimServer>(config, metersim::TSimServerOptions{});
    int port = server->Start() ? server->Port() : 0;
    if (::write(portsOut, &port, sizeof port) != sizeof port) _exit(1);
    servers.push_back(std::move(server));
  }
  ::close(portsOut);
  char c;
  while (::read(stopIn, &c, 1) > 0) {
  }
  for (auto& s : servers) s->Stop();
  _exit(0);
}

// ---------------------------------------------------------------------------------------
// The service's side.

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

double PeakRssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The device table on the main thread, noting when each meter was handed over.
class Devices : public IDeviceExchange {
 public:
  bool UpdateDevice(Tdevice& dev, bool ignoreComError) override {
    bool accepted = false;
    MainThread::Instance().Synchronize(
        [&] {
          accepted = table_.UpdateDevicesData(dev, ignoreComError);
          handedAt[dev.COD_ID_GROUP + "/" + dev.CONX_PARAMS].push_back(Clock::now());
          ++handed;
        },
        HandOff::Reentrant);
    return accepted;
  }
  std::vector<DevicePtr> TakeMeters(const std::string&) override { return {}; }

  std::map<std::string, std::vector<Clock::time_point>> handedAt;  // by connection; main thread only
  std::atomic<int> handed{0};

 private:
  TDevicesHelper table_;
};

Tconnection Connection(int index, const std::string& folder) {
  Tconnection c;
  c.COD_ID_GROUP = "P1";
  c.COD_ID_CONX = std::to_string(index + 1);
  c.CONX_NAME = "Conx" + c.COD_ID_CONX;
  c.CONX_INFO = "connection " + c.COD_ID_CONX;
  c.TIPO_CONX = TTipoConexion::CRemoteServer;
  c.PROTOCOLO_CONX = std::string("2");  // a string object: GCC 12 at -O3 flags the literal (a false -Wrestrict)
  c.CONX_PARAMS = "127.0.0.1:" + std::to_string(g_ports.at(static_cast<size_t>(index)));
  c.CONX_ACTIVA = true;
  c.TIMEOUT = 10000;
  c.FRAMEPAUSE = 0;
  c.endpause = 600000;  // one round only
  c.ReadDaysLimit = 10;
  c.TIMEZONE = std::string("1");
  c.folder = folder;
  const TDateTime today = std::floor(Now());
  for (int m = 1; m <= kMetersPerConnection; ++m) {
    auto meter = std::make_unique<TContador>();
    meter->COD_ID_GROUP = c.COD_ID_GROUP;
    meter->COD_ID = c.COD_ID_CONX + "-" + std::to_string(m);
    meter->COD_ID_UNIQUE = "CON" + meter->COD_ID;
    meter->direnlace = m;
    meter->pm = m;
    meter->password = 1000 + m;
    meter->conf.curva_1 = true;
    meter->conf.fecha_inicio = today - 1;  // yesterday is the one day due
    meter->conf.fecha_fin = today + 3650;
    meter->conf.reintentos_dia = 3;
    c.DISPOSITIVOS.push_back(DevicePtr(std::move(meter)));
  }
  return c;
}

struct RoundResult {
  double round = 0, slowest = 0, fastest = 0, cpu = 0;
  int threadsMax = 0;
  bool complete = false;
};

RoundResult ReadRound(int connections) {
  test::TempDir folder;
  Devices devices;
  // The plant entry: it starts each reader, gives it its ring and stops them all at the end.
  TBaseClass plant(Tdata{"P1", "bench plant", "Bench", "P1"}, Now());
  std::vector<std::unique_ptr<TBaseThread>> readers;
  std::vector<Clock::time_point> startedAt;
  for (int i = 0; i < connections; ++i) {
    Tconnection c = Connection(i, folder.path());
    Tdata id{c.COD_ID_CONX, c.CONX_INFO, c.CONX_NAME, c.COD_ID_GROUP};
    readers.push_back(CreateConnectionReader(id, c, devices));
  }
  RoundResult r;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  for (auto& reader : readers) {
    startedAt.push_back(Clock::now());
    plant.AddThread(std::move(reader));
  }
  readers.clear();
  const int expected = connections * kMetersPerConnection;
  const auto deadline = start + std::chrono::minutes(10);
  // The main thread serves hand-offs as the service's does (MainThread::Run); another
  // thread watches for the end of the round and samples the thread count meanwhile.
  std::thread watcher([&] {
    while (devices.handed.load() < expected && Clock::now() < deadline) {
      r.threadsMax = std::max(r.threadsMax, ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    MainThread::Instance().Quit();
  });
  MainThread::Instance().Run();
  watcher.join();
  MainThread::Instance().Reset();
  Clock::time_point end = start;
  for (const auto& [conx, times] : devices.handedAt) end = std::max(end, *std::max_element(times.begin(), times.end()));
  r.cpu = CpuSeconds() - cpu0;
  r.complete = devices.handed >= expected;
  r.round = std::chrono::duration<double>(end - start).count();
  r.fastest = 1e9;
  for (int i = 0; i < connections; ++i) {
    const auto& times = devices.handedAt["P1/127.0.0.1:" + std::to_string(g_ports.at(static_cast<size_t>(i)))];
    if (times.empty()) continue;
    const double own =
        std::chrono::duration<double>(*std::max_element(times.begin(), times.end()) - startedAt[static_cast<size_t>(i)])
            .count();
    r.slowest = std::max(r.slowest, own);
    r.fastest = std::min(r.fastest, own);
  }
  plant.StopThread("");
  return r;
}

double g_aloneSeconds = 0;

void BM_OneConnection(benchmark::State& state) {
  for (auto _ : state) {
    const RoundResult r = ReadRound(1);
    if (!r.complete) {
      state.SkipWithError("the connection did not hand over all its meters");
      return;
    }
    g_aloneSeconds = r.slowest;
    state.SetIterationTime(r.slowest);
    state.counters["connection_s"] = r.slowest;
    state.counters["cpu_s"] = r.cpu;
  }
}

void BM_Round(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const RoundResult r = ReadRound(connections);
    if (!r.complete) {
      state.SkipWithError("not every meter was handed over");
      return;
    }
    state.SetIterationTime(r.round);
    state.counters["round_s"] = r.round;
    state.counters["slowest_connection_s"] = r.slowest;
    state.counters["fastest_connection_s"] = r.fastest;
    state.counters["round_to_slowest"] = r.round / r.slowest;
    if (g_aloneSeconds > 0) state.counters["round_to_alone"] = r.round / g_aloneSeconds;
    state.counters["cpu_s"] = r.cpu;
    state.counters["cpu_ms_per_meter_day"] = r.cpu * 1000.0 / (connections * kMetersPerConnection);
    state.counters["peak_rss_mb"] = PeakRssMb();
    state.counters["threads_max"] = r.threadsMax;
  }
}

BENCHMARK(BM_OneConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Round)->ArgName("connections")->Arg(200)->Arg(kMaxConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  int ports[2], stop[2];
  if (::pipe(ports) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(stop[1]);
    ServeSimulatedMeters(ports[1], stop[0]);
  }
  ::close(ports[1]);
  ::close(stop[0]);
  for (int i = 0; i < kMaxConnections; ++i) {
    int port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port || port == 0) return 1;
    g_ports.push_back(port);
  }
  ::close(ports[0]);

  MainThread::Instance().BindToCurrentThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::close(stop[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
