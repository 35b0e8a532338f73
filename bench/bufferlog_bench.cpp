// Console port under live logging: the round trip of a `bufferlog` reply of 100 lines while
// 10 console clients poll every 500 ms and 50 plant threads log 20 lines a second each.
// Every log line and every console request is a hand-off to the one main thread, so this
// measures how long an operator waits for a live-log page while the service is busy.
//
// Reported: per-iteration round-trip time (manual time) and the median, 90th percentile and
// maximum over all measured round trips as counters (milliseconds).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/main_thread.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "servers/cmd_server.h"
#include "support/console_client.h"
#include "support/free_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoggers = 50;
constexpr int kLinesPerSecond = 20;
// Nine background clients plus the measured client make the ten pollers; each background poller
// sends one request per kPollPeriod.
constexpr int kBackgroundPollers = 9;  // plus the measured client: 10
constexpr auto kPollPeriod = 500ms;

// A plant thread that only logs: a warm-up burst, then a paced stream of lines until it is
// terminated. SetUp watches filled to know when its buffer holds a full page.
class LoggerThread : public calv::TBaseThread {
 public:
  explicit LoggerThread(const calv::Tdata& id) : TBaseThread(id) {}
  // Terminate then WaitFor, so Execute's loops see Terminated() and return before the object goes
  // away.
  ~LoggerThread() override {
    Terminate();
    WaitFor();
  }
  // Written by the logger's own thread and polled by SetUp on the bench thread, hence atomic.
  std::atomic<bool> filled{false};

 protected:
  void Execute() override {
    TBaseThread::Execute();
    // A full page from the start, so every read returns 100 lines.
    for (int i = 0; i < 120 && !Terminated(); ++i) InternalLog("warm-up line " + std::to_string(i) + " of " + NameID);
    filled = true;
    // The schedule is absolute: next grows by 1000 / 20 = 50 ms per line, so a late wake-up
    // shortens the next wait instead of drifting. Sleeping in 5 ms slices lets termination end the
    // wait within about 5 ms.
    auto next = Clock::now();
    for (long i = 0; !Terminated(); ++i) {
      InternalLog("Meter 000" + std::to_string(i % 97) + " read: 42 values, link quality " + std::to_string(i % 100) +
                  "%, elapsed " + std::to_string(i * 50) + " ms");
      next += std::chrono::milliseconds(1000 / kLinesPerSecond);
      while (!Terminated() && Clock::now() < next) std::this_thread::sleep_for(5ms);
    }
  }
};


// A console client that has read its greeting and unlocked the connection.
std::unique_ptr<calv::test::ConsoleClient> UnlockedClient(int port) {
  // Any failure to greet or unlock aborts the whole process, because no round trip can be measured
  // without a working console.
  auto c = std::make_unique<calv::test::ConsoleClient>();
  if (c->ConnectAndGreet(port).empty() || c->Unlock() != "200 OK\r\n") std::abort();
  return c;
}

// State shared by SetUp, the benchmark and TearDown. The loggers vector holds plain pointers; the
// threads themselves are owned by the plant entry once AddThread takes them.
struct World {
  std::string dir;
  std::unique_ptr<calv::TMainService> service;
  std::vector<LoggerThread*> loggers;
  int port = 0;
  std::thread mainThread;
  std::atomic<bool> stopPolling{false};
  std::vector<std::thread> pollers;
};

// Set by main before SetUp and read by the benchmark function, which has no other way to reach the
// World.
World* g_world = nullptr;

// For i = 7 this gives "Logger_ID:L7", which matches the objectID "L7" given to the eighth logger
// in SetUp.
std::string LoggerKey(int i) { return "Logger_ID:L" + std::to_string(i); }

// Counts the pieces after the first comma, with the reply's last two characters dropped. For
// "OK,a,b,c\r\n" (size 10, comma at 2) the text passed on is "a,b,c". Replies shorter than 6
// characters count as 0.
size_t ItemCount(const std::string& reply) {
  if (reply.size() < 6) return 0;
  return calv::SplitCommaText(reply.substr(reply.find(',') + 1, reply.size() - 2 - reply.find(',') - 1)).size();
}

void SetUp(World& w) {
  std::string pattern = (std::filesystem::temp_directory_path() / "calv-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside pattern's own buffer and returns that buffer, which is then
  // copied into w.dir.
  w.dir = mkdtemp(pattern.data());
  std::atomic<bool> bound{false};
  // The main-thread role is bound inside the new thread before Run, and this thread spins until
  // bound is true. Without that wait, Synchronize could be called before any thread serves it.
  w.mainThread = std::thread([&] {
    calv::MainThread::Instance().BindToCurrentThread();
    bound = true;
    calv::MainThread::Instance().Run();
  });
  while (!bound) std::this_thread::sleep_for(1ms);
  w.port = calv::test::FreeLoopbackPort();
  calv::TCmdServer* server = nullptr;
  // The service, plant, loggers and console are built on the main thread; server is filled in
  // there and read back here after Synchronize returns.
  calv::MainThread::Instance().Synchronize([&] {
    w.service = std::make_unique<calv::TMainService>(w.dir + "/Calvastro3");
    w.service->SetPauseForTesting([](int) {});
    calv::MainService = w.service.get();
    w.service->ServiceIsStarting();
    calv::TReaderGroup plant;
    plant.cod_id_group = "P1";
    plant.group_name = "Plant1";
    plant.group_info = "bench plant";
    plant.enabled = true;
    plant.timezone = "Europe/Madrid";
    w.service->AddClient(plant);
    // The entry of plant P1 is found through the index that ClientExists returns, and the loggers
    // are added to it.
    calv::TBaseClass* entry = w.service->Entry(w.service->ClientExists("P1"));
    for (int i = 0; i < kLoggers; ++i) {
      std::string objectID = "L";
      objectID += std::to_string(i);
      auto t = std::make_unique<LoggerThread>(calv::Tdata{objectID, "logger", "Logger", "P1"});
      w.loggers.push_back(t.get());
      entry->AddThread(std::move(t));
    }
    calv::Tdata id{"ConsoleServer", "Console Thread", "Console", w.service->SysConfig.ServiceID};
    auto console = std::make_unique<calv::TCmdServer>(id, *w.service, w.service->MainEntry()->SqliteName(), w.port);
    server = console.get();
    w.service->MainEntry()->AddThread(std::move(console));
  });
  while (!server->Listening()) std::this_thread::sleep_for(5ms);
  for (auto* l : w.loggers) {
    while (!l->filled) std::this_thread::sleep_for(5ms);
  }
  for (int p = 0; p < kBackgroundPollers; ++p) {
    w.pollers.emplace_back([&w, p] {
      auto c = UnlockedClient(w.port);
      // Pollers are staggered by p × (500 ms / 9). The integer division gives 55 ms, so poller 2
      // starts at 110 ms. Poller p asks for loggers p, p+9, p+18, … modulo 50; poller 2 reads L2,
      // L11, L20, and so on.
      auto next = Clock::now() + p * (kPollPeriod / kBackgroundPollers);
      for (int k = p; !w.stopPolling; k += kBackgroundPollers) {
        std::this_thread::sleep_until(next);
        next += kPollPeriod;
        c->Command("bufferlog P1 " + LoggerKey(k % kLoggers) + " 0");
      }
    });
  }
}

void TearDown(World& w) {
  // Pollers stop first, while the service still answers. Each one sees the flag only after its
  // current sleep and command, so the join can take up to one poll period.
  w.stopPolling = true;
  for (auto& t : w.pollers) t.join();
  // The service is destroyed on the main thread, and the global pointer is cleared in the same
  // hand-off.
  calv::MainThread::Instance().Synchronize([&] {
    w.service.reset();
    calv::MainService = nullptr;
  });
  // Quit ends Run, so the join can return. The error_code overload keeps a failed removal from
  // throwing.
  calv::MainThread::Instance().Quit();
  w.mainThread.join();
  std::error_code ec;
  std::filesystem::remove_all(w.dir, ec);
}

void BM_BufferlogRoundTrip100Lines(benchmark::State& state) {
  World& w = *g_world;
  auto c = UnlockedClient(w.port);
  std::vector<double> samples;
  // The first request goes out at once; after that, one goes out every 500 ms.
  auto next = Clock::now();
  int k = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kPollPeriod;
    // k walks through the loggers; the 40 iterations read L0 to L39.
    const std::string request = "bufferlog P1 " + LoggerKey(k++ % kLoggers) + " 0";
    // Only the Command call is timed, and that time is reported as the iteration's manual time.
    const auto t0 = Clock::now();
    const std::string reply = c->Command(request);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
    // The sample is stored before the check, so a short reply's time still counts in the counters.
    if (ItemCount(reply) != 100) {
      state.SkipWithError("bufferlog reply without 100 lines");
      break;
    }
  }
  if (samples.empty()) return;
  // Percentiles are picked by index from the sorted samples. With 40 samples the median is index
  // 20 (the upper middle) and p90 is index 36.
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters["max_ms"] = samples.back();
}
// 40 iterations spaced 500 ms apart, so a run takes about 20 s.
BENCHMARK(BM_BufferlogRoundTrip100Lines)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World world;
  g_world = &world;
  // One World lives across the whole run: it is set up before any benchmark runs and torn down
  // after all of them.
  SetUp(world);
  benchmark::RunSpecifiedBenchmarks();
  TearDown(world);
  benchmark::Shutdown();
  return 0;
}
