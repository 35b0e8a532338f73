#pragma once
// The simulated link: one thread serving the station over a listening TCP socket and/or a
// pseudo-terminal. Bytes are reassembled into frames per connection; every frame gets the
// station's reply, written the way the line would carry it (paced per byte, or in pieces).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metersim/station.h"

namespace calv::metersim {

// Per-byte time of a serial line with 10 bits per byte (8N1).
inline std::chrono::microseconds ByteTimeAtBaud(int baud) {
  return std::chrono::microseconds(baud > 0 ? (10'000'000 + baud / 2) / baud : 0);
}

struct TSimServerOptions {
  bool tcp = true;
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // 0: the system picks one
  bool pty = false;
  // Replies written in pieces of this many bytes, with this pause between them.
  int splitBytes = 0;
  std::chrono::milliseconds splitGap{5};
  // Line time per byte: each request counts its length in line time before it is answered,
  // and every reply byte goes out at this pace.
  std::chrono::microseconds byteTime{0};
  // Each reply goes out this long after its request arrived (a slow meter or a slow relay),
  // while later requests are still taken and answered on their own time.
  std::chrono::milliseconds replyDelay{0};
  // The line's latency, each way: what is sent reaches the meter this long later, and its
  // reply comes back this long after the meter sent it (bytes in flight keep their order).
  std::chrono::milliseconds lineDelay{0};
  // Called on the server thread after each frame was answered (reply empty: silence).
  std::function<void(const Bytes& request, const Bytes& reply)> onExchange;
};

struct TSimExchange {
  Bytes request;
  Bytes reply;
};

class TMeterSimServer {
 public:
  TMeterSimServer(TSimConfig config, TSimServerOptions options);
  ~TMeterSimServer();
  TMeterSimServer(const TMeterSimServer&) = delete;
  TMeterSimServer& operator=(const TMeterSimServer&) = delete;

  // Opens the socket and the terminal and starts serving; false with a reason on failure.
  bool Start(std::string* error = nullptr);
  // Stops serving and joins the thread; the socket and terminal are closed.
  void Stop();

  int Port() const { return port_; }
  const std::string& PtyPath() const { return ptyPath_; }

  // Runs f on the station while no frame is being answered (to flip fault switches or
  // look at its state).
  template <class F>
  auto WithStation(F f) {
    std::lock_guard lock(stationMutex_);
    return f(station_);
  }

  // The frames answered so far (the latest 1000 are kept).
  size_t ExchangeCount() const;
  std::vector<TSimExchange> Exchanges() const;
  // Waits until at least n frames have been answered; false when the wait ran out.
  bool WaitForExchanges(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct TConn {
    int fd = -1;
    bool isPty = false;
    iec::TFrameAssembler rx;
    // Bytes received and still on the line, in the order they reach the meter.
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> inbox;
    // Replies held back by the reply delay and the line, in the order they are due.
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> outbox;
  };

  void Loop();
  void Serve(TConn& conn);
  // Hands the meter the bytes whose line time is over and writes the held-back replies that
  // are due; the time until the next of either is due, or -1.
  int FlushDue();
  bool WriteReply(const TConn& conn, const Bytes& reply);
  bool WriteAll(const TConn& conn, const uint8_t* data, size_t len);
  void PauseFor(std::chrono::steady_clock::time_point until) const;

  TSimServerOptions options_;
  TMeterSimStation station_;
  std::mutex stationMutex_;

  int listenFd_ = -1;
  int ptyMaster_ = -1;
  int ptySlave_ = -1;  // kept open so the terminal stays up between clients
  int wakeRead_ = -1, wakeWrite_ = -1;
  int port_ = 0;
  std::string ptyPath_;
  std::vector<TConn> conns_;  // server thread only

  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex logMutex_;
  mutable std::condition_variable logCv_;
  std::deque<TSimExchange> log_;
  size_t exchangeCount_ = 0;
};

}  // namespace calv::metersim
