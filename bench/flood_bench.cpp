// The service program with one flooding peer beside 200 silent ones, next to the same service
// with 201 silent peers.
//
// Plant P1 has 200 connections whose peers accept and never answer; plant P2 has one
// connection whose peer answers every request with an endless stream of bytes (no frame ever
// starts in it), on every new link. Every connection is read by the meter protocol with one
// meter, many tries a day and the shortest end-of-cycle pause, so the flooded connection
// comes back to its peer as often as it can. The peers run in a child process, so the
// figures are the service's alone.
//
//  - SilentPeers: the flooding peer stays silent as well; the baseline.
//  - OneFloodingPeer: the same with the flood.
//
// Counters: peak_rss_mb (the service's VmHWM after kRunSeconds of reading), extra_rss_mb
// (over the baseline), stop_s (SIGTERM to the program's end), flood_plant_stop_s (SIGTERM to
// "Plant ID : P2 (Flood) has stopped" in its log file: P2 starts last, so it is stopped
// first), flood_mb (what the flooding peer got to send), flood_links (links it flooded).
// A service whose memory passes kKillMb is sent SIGTERM, killed when it has not ended 2 s
// later (or doubled its memory meanwhile), and the run reported as failed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config_test_support.h"
#include "support/free_port.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

namespace {

using namespace calv;
using Clock = std::chrono::steady_clock;

constexpr int kSilentPeers = 200;
constexpr int kRunSeconds = 15;
constexpr double kKillMb = 2000;
constexpr int kStopLimitSeconds = 240;

struct PeerStats {
  uint64_t floodBytes = 0;
  uint32_t floodLinks = 0;
};

// ---------------------------------------------------------------------------------------
// The peers, in a child process forked before anything else runs: one poll loop over the
// listeners and their links.

int ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    _exit(1);
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

[[noreturn]] void ServePeers(bool flood, int portsOut, int stopIn, int statsOut) {
  std::vector<int> listeners;  // [0] is the flooding peer's
  for (int i = 0; i <= kSilentPeers; ++i) {
    listeners.push_back(ListenLoopback());
    const int port = PortOf(listeners.back());
    if (::write(portsOut, &port, sizeof port) != sizeof port) _exit(1);
  }
  ::close(portsOut);
  struct Link {
    int fd;
    bool flood;
    bool asked = false;  // the service sent its request: flood from now on
  };
  std::vector<Link> links;
  const std::vector<uint8_t> chunk(64 * 1024, 0x55);
  std::vector<uint8_t> sink(64 * 1024);
  PeerStats stats;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stopIn, POLLIN, 0});
    for (int l : listeners) fds.push_back({l, POLLIN, 0});
    for (const Link& k : links) fds.push_back({k.fd, static_cast<short>(POLLIN | (k.asked ? POLLOUT : 0)), 0});
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // the bench closed its end
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (fds[1 + i].revents == 0) continue;
      for (;;) {
        const int fd = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        links.push_back({fd, flood && i == 0});
      }
    }
    const size_t first = 1 + listeners.size();
    for (size_t i = 0; i < links.size() && first + i < fds.size(); ++i) {
      Link& k = links[i];
      const short ev = fds[first + i].revents;
      bool gone = (ev & (POLLERR | POLLNVAL)) != 0;
      if (!gone && (ev & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::recv(k.fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) gone = true;
        if (n > 0 && k.flood && !k.asked) {
          k.asked = true;
          ++stats.floodLinks;
        }
      }
      while (!gone && k.asked) {
        const ssize_t n = ::send(k.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          stats.floodBytes += static_cast<uint64_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        gone = true;
      }
      if (gone) {
        ::close(k.fd);
        k.fd = -1;
      }
    }
    links.erase(std::remove_if(links.begin(), links.end(), [](const Link& k) { return k.fd < 0; }), links.end());
  }
  if (::write(statsOut, &stats, sizeof stats) != sizeof stats) _exit(1);
  _exit(0);
}

class Peers {
 public:
  explicit Peers(bool flood) {
    int ports[2], stop[2], stats[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(stats, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stop[1]);
      ::close(stats[0]);
      ServePeers(flood, ports[1], stop[0], stats[1]);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    ::close(stats[1]);
    stop_ = stop[1];
    stats_ = stats[0];
    for (int i = 0; i <= kSilentPeers; ++i) {
      int port = 0;
      if (::read(ports[0], &port, sizeof port) != sizeof port) break;
      ports_.push_back(port);
    }
    ::close(ports[0]);
  }
  ~Peers() { Stop(); }

  bool ok() const { return ports_.size() == kSilentPeers + 1; }
  int FloodPort() const { return ports_.at(0); }
  int SilentPort(int i) const { return ports_.at(static_cast<size_t>(i) + 1); }

  PeerStats Stop() {
    if (pid_ > 0) {
      ::close(stop_);
      if (::read(stats_, &stats_got_, sizeof stats_got_) != sizeof stats_got_) stats_got_ = {};
      ::close(stats_);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return stats_got_;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int stats_ = -1;
  std::vector<int> ports_;
  PeerStats stats_got_;
};

// ---------------------------------------------------------------------------------------
// The service.

double StatusMb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

cfgtest::SrcConnection Connection(const std::string& id, int port) {
  cfgtest::SrcConnection c;
  c.id = id;
  c.name = id;
  c.hora_inicio = c.hora_fin = "00:00";  // no reading window
  c.tipo = 1;
  c.protocolo = "2";
  c.params = "127.0.0.1:" + std::to_string(port);
  c.timeout = 3000;
  c.framepause = 0;
  c.endpause = 1000;
  c.readDays = 1;
  c.fulllog = 0;
  cfgtest::SrcMeter m;
  m.id = id + "-M";
  m.eventos = m.curva_1 = m.curva_2 = m.cierres = 0;
  m.curva_3 = 1;
  m.reintentos_dia = 1000000;
  m.fecha_inicio = "2024-01-01";
  m.fecha_fin = "2099-12-31";
  c.meters.push_back(m);
  return c;
}

struct Run {
  std::string error;
  double peakMb = 0, stopS = 0, floodPlantStopS = 0;
  PeerStats peers;
};

Run RunService(bool flood) {
  Run r;
  Peers peers(flood);
  if (!peers.ok()) {
    r.error = "the peers did not start";
    return r;
  }
  test::TempDir dir;
  test::ProgramRunner program(dir);
  std::string why;
  auto source = cfgtest::SourceDb::Create(cfgtest::Engine::SQLite, dir.path(), {}, &why);
  if (!source) {
    r.error = why;
    return r;
  }
  test::WriteFile(dir / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");
  cfgtest::SrcInstance instance;
  instance.consoleport = test::FreeLoopbackPort();
  source->Put(instance);
  cfgtest::SrcSqlConfig output;
  output.type = "DBSQLite";
  output.database = dir / "readings.db";
  source->Put(output);
  cfgtest::SrcPlant silent;
  silent.id = "P1";
  silent.name = "Silent";
  for (int i = 0; i < kSilentPeers; ++i) silent.connections.push_back(Connection("S" + std::to_string(i), peers.SilentPort(i)));
  cfgtest::SrcPlant flooded;
  flooded.id = "P2";
  flooded.name = "Flood";
  flooded.connections.push_back(Connection("F", peers.FloodPort()));
  source->Put(silent);
  source->Put(flooded);

  program.Start();
  if (!program.WaitForLog("Starting Plant ID : P1 (Silent)", 60) ||
      !program.WaitForLog("Starting Plant ID : P2 (Flood)", 60)) {
    r.error = "the plants did not start";
    return r;
  }
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(kRunSeconds);
  while (Clock::now() < until) {
    if (StatusMb(program.Pid(), "VmRSS:") > kKillMb) {
      // Asked to stop first; killed when it does not within the target time, or grows on.
      char text[160];
      std::snprintf(text, sizeof text, "the service passed %d MB %.1f s after its plants started",
                    static_cast<int>(kKillMb), std::chrono::duration<double>(Clock::now() - started).count());
      r.error = text;
      const auto t0 = Clock::now();
      program.Signal(SIGTERM);
      while (!program.Ended(10) && Clock::now() - t0 < std::chrono::seconds(2) &&
             StatusMb(program.Pid(), "VmRSS:") < 2 * kKillMb) {
      }
      if (program.Ended(0)) {
        std::snprintf(text, sizeof text, "; SIGTERM ended it in %.1f s",
                      std::chrono::duration<double>(Clock::now() - t0).count());
      } else {
        std::snprintf(text, sizeof text, "; %.1f s after SIGTERM it still ran, at %d MB: killed",
                      std::chrono::duration<double>(Clock::now() - t0).count(),
                      static_cast<int>(StatusMb(program.Pid(), "VmRSS:")));
        program.Signal(SIGKILL);
        program.Wait();
      }
      r.error += text;
      r.peers = peers.Stop();
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  r.peakMb = StatusMb(program.Pid(), "VmHWM:");

  const auto t0 = Clock::now();
  program.Signal(SIGTERM);
  const std::string floodStopped = "Plant ID : P2 (Flood) has stopped";
  while (!program.Ended(10) && Clock::now() - t0 < std::chrono::seconds(kStopLimitSeconds)) {
    if (r.floodPlantStopS == 0 && program.CountLog(floodStopped) > 0) {
      r.floodPlantStopS = std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  if (!program.Ended(0)) {
    program.Signal(SIGKILL);
    program.Wait();
    r.error = "the service did not end within " + std::to_string(kStopLimitSeconds) + " s of SIGTERM";
  }
  r.stopS = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.floodPlantStopS == 0 && program.CountLog(floodStopped) > 0) r.floodPlantStopS = r.stopS;
  r.peers = peers.Stop();
  return r;
}

double g_baselineMb = 0;

void Report(benchmark::State& state, const Run& r) {
  state.SetIterationTime(std::max(r.stopS, 1e-9));
  state.counters["peak_rss_mb"] = r.peakMb;
  state.counters["stop_s"] = r.stopS;
  state.counters["flood_plant_stop_s"] = r.floodPlantStopS;
  state.counters["flood_mb"] = static_cast<double>(r.peers.floodBytes) / (1024.0 * 1024.0);
  state.counters["flood_links"] = r.peers.floodLinks;
}

void SilentPeers(benchmark::State& state) {
  for (auto _ : state) {
    const Run r = RunService(false);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    g_baselineMb = r.peakMb;
    Report(state, r);
  }
}

void OneFloodingPeer(benchmark::State& state) {
  for (auto _ : state) {
    const Run r = RunService(true);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    Report(state, r);
    if (g_baselineMb > 0) state.counters["extra_rss_mb"] = r.peakMb - g_baselineMb;
  }
}

BENCHMARK(SilentPeers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(OneFloodingPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
