// TCP transport against plain sockets: 1 MiB exchanged in 256-byte request/reply pairs with a
// loopback peer that answers each request at once. One benchmark iteration is one exchange, so
// Time and CPU are per exchange.
//
//  - PlainBlockingSockets: send the request, block in recv until the whole reply is in.
//  - PlainSocketsTransportWaits: plain non-blocking sockets that read the way the transport
//    must (wait up to 20 ms for a first part, then 10 ms for each further part, so every read
//    ends with a 10 ms wait that finds nothing). The wall-clock floor of any transport that
//    reads this way.
//  - TTCPClient: the transport itself (Write, then Read until the reply is complete).
//
// The transport's own cost is its CPU per exchange next to the plain blocking sockets' CPU,
// and its wall time next to the plain sockets with the same waits.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "transports/tcp_client.h"

namespace {

constexpr size_t kFrame = 256;
constexpr int kExchanges = (1 << 20) / kFrame;

// Answers every 256-byte request with the same bytes, at once, until the client closes.
class EchoPeer {
 public:
  EchoPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      uint8_t buf[kFrame];
      for (;;) {
        size_t got = 0;
        while (got < kFrame) {
          const ssize_t n = ::recv(fd, buf + got, kFrame - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got < kFrame || ::send(fd, buf, kFrame, MSG_NOSIGNAL) != static_cast<ssize_t>(kFrame)) break;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void SendAll(int fd, const std::vector<uint8_t>& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFrame));
}

void PlainBlockingSockets(benchmark::State& state) {
  EchoPeer peer;
  const int fd = ConnectTo(peer.port());
  const std::vector<uint8_t> request(kFrame, 0x5A);
  std::vector<uint8_t> reply(kFrame);
  for (auto _ : state) {
    SendAll(fd, request);
    size_t got = 0;
    while (got < kFrame) {
      const ssize_t n = ::recv(fd, reply.data() + got, kFrame - got, 0);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  Report(state);
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void PlainSocketsTransportWaits(benchmark::State& state) {
  EchoPeer peer;
  const int fd = ConnectTo(peer.port());
  const std::vector<uint8_t> request(kFrame, 0x5A);
  std::vector<uint8_t> buf(64 * 1024);
  for (auto _ : state) {
    SendAll(fd, request);
    size_t got = 0;
    while (got < kFrame) {
      if (!Readable(fd, 20)) continue;
      do {
        for (;;) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      } while (Readable(fd, 10));
    }
  }
  ::close(fd);
  Report(state);
}

void TransportTTCPClient(benchmark::State& state) {
  EchoPeer peer;
  calv::TParamsIP params;
  params.PrimaryHost = "127.0.0.1";
  params.port = peer.port();
  calv::TTCPClient client(params, nullptr);
  if (!client.PhyExists() || !client.Connect()) std::abort();
  const std::vector<uint8_t> request(kFrame, 0x5A);
  for (auto _ : state) {
    if (!client.Write(request)) std::abort();
    size_t got = 0;
    while (got < kFrame) got += client.Read().size();
  }
  client.Disconnect();
  Report(state);
}

}  // namespace

BENCHMARK(PlainBlockingSockets)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainSocketsTransportWaits)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(TransportTTCPClient)->Iterations(kExchanges)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
