// The IEC reader reading one day of quarter-hourly data (96 records) from the simulated meter
// over TCP, with FRAMEPAUSE 0. One iteration is one day read inside an open session; Time is
// the day's wall time.
//
//  - ZeroDelay: the meter answers at once. Floor: the pause of at least 50 ms (WaitLoop)
//    before each request of the day.
//  - Line9600: every byte of a request and of a reply takes its time on a 9600-baud line
//    (10 bits a byte). Floor: the pauses plus the line time of every byte of the day.
//
// Counters (per record): ms_per_record next to floor_ms_per_record and their ratio; the TCP
// transport's own wait after each reply (10 ms for a further part of a burst) is the third
// column, tcp_tail_ms_per_record; reader_cpu_us_per_record is the reader thread's CPU time,
// process_cpu_us_per_record the whole process's (the simulated meter and the main thread
// that takes the log lines included).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/readers/iec_test_support.h"

namespace {

using namespace calv;
using namespace calv::test;

const metersim::TSimMeter kSim{1, 1, 1234, 'Q', 0};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void BM_QuarterHourlyDay(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  metersim::TSimServerOptions options;
  options.byteTime = baud > 0 ? metersim::ByteTimeAtBaud(baud) : std::chrono::microseconds(0);
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6), options);
  if (!line.started) {
    state.SkipWithError(line.startError.c_str());
    return;
  }
  line.conx.TIMEOUT = 10000;

  double wall = 0, floor = 0, readerCpu = 0, processCpu = 0;
  int records = 0, exchanges = 0, days = 0;
  for (auto _ : state) {
    std::vector<DevicePtr> meters;
    meters.push_back(IecMeter(kSim, "M1"));
    size_t mark = 0;
    double seconds = 0;
    bool ok = false;
    ScriptRun run(
        line, std::move(meters),
        [&](ScriptedIecReader& r) {
          r.Connect();
          if (!r.OpenSession(0)) return;
          mark = line.server->ExchangeCount();
          const double cpu0 = ThreadCpuSeconds();
          const double proc0 = ProcessCpuSeconds();
          const auto t0 = std::chrono::steady_clock::now();
          ok = r.ReadQuarterHourlyCurve(0, Dt(2024, 3, 11));
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          readerCpu += ThreadCpuSeconds() - cpu0;
          processCpu += ProcessCpuSeconds() - proc0;
          int taken = 0;
          for (const auto& q : r.MeterAt(0).DATAEM.CurvaQHoraria) {
            for (const auto& h : q) {
              for (const auto& rec : h) taken += !rec.Fecha.empty();
            }
          }
          records += taken;
        },
        false, 50, true);
    if (!run.finished || !ok) {
      state.SkipWithError("the day was not read");
      return;
    }
    // The day's exchanges: everything the meter answered after the session had opened.
    const auto log = line.server->Exchanges();
    const size_t dayExchanges = line.server->ExchangeCount() - mark;
    double lineSeconds = 0;
    for (size_t i = log.size() - dayExchanges; i < log.size(); ++i) {
      const size_t bytes = log[i].request.size() + log[i].reply.size();
      lineSeconds += std::chrono::duration<double>(options.byteTime * static_cast<int64_t>(bytes)).count();
    }
    // Every request of the day has its pause but the first of the two closing polls.
    const double pauses = 0.050 * static_cast<double>(dayExchanges - 1);
    floor += pauses + lineSeconds;
    exchanges += static_cast<int>(dayExchanges);
    wall += seconds;
    ++days;
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(records);
  state.counters["records_per_day"] = n / days;
  state.counters["requests_per_day"] = static_cast<double>(exchanges) / days;
  state.counters["ms_per_record"] = wall * 1000 / n;
  state.counters["floor_ms_per_record"] = floor * 1000 / n;
  state.counters["ratio_to_floor"] = wall / floor;
  state.counters["tcp_tail_ms_per_record"] = 10.0 * exchanges / n;
  state.counters["reader_cpu_us_per_record"] = readerCpu * 1e6 / n;
  state.counters["process_cpu_us_per_record"] = processCpu * 1e6 / n;
}

BENCHMARK(BM_QuarterHourlyDay)
    ->ArgName("baud")
    ->Arg(0)
    ->Arg(9600)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  calv::MainThread::Instance().BindToCurrentThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
