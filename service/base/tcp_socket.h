#pragma once
// The few socket steps the service's TCP servers share: a bound socket, listening, a polled
// accept, keep-alive probes, and writes that never raise SIGPIPE. Failures of the first two throw
// std::runtime_error with the system's reason.
//
// And the one bounded receive of the service, used by every link and listener: it polls the
// descriptor together with the thread's wake signal and reads into a buffer whose size the
// caller gives, until the caller's frame is complete, the buffer is full, the deadline has
// passed or a stop was requested.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/wake_signal.h"

namespace calv::net {

std::string ErrnoText(int err);

// A TCP socket bound to the IPv4 address (dotted text) and port, with SO_REUSEADDR so a
// server started again at once finds its port free of TIME_WAIT. Not yet listening.
int BindTcp(const std::string& address, int port);
// Starts listening with the system's largest backlog; on failure the caller still owns the
// socket.
void Listen(int fd);
// Waits up to `pollMs` for a connection; its socket, or -1 when none came. `peerIp` gets the
// peer's dotted address.
int AcceptPolled(int listenFd, int pollMs, std::string& peerIp);
// Waits for a connection until the signal is raised or nudged; its socket, or -1 when none
// came.
int AcceptWoken(int listenFd, TWakeSignal& wake, std::string& peerIp);
// Writes every byte. With `pollMs` >= 0 each wait for room is bounded and a full wait fails
// the write; with -1 the write blocks. False when the peer is gone.
bool SendAll(int fd, const void* data, size_t size, int pollMs = -1);
// Turns on TCP keep-alive probes on a connected socket: the first after `seconds` idle, then
// one every `seconds`.
void SetKeepAlive(int fd, int seconds);

// How a bounded receive ended.
enum class RxEnd {
  Complete,  // the caller's frame is whole
  Full,      // the buffer holds `capacity` bytes; the peer may have sent more
  Deadline,  // the deadline (or the quiet gap after the last bytes) passed
  Stop,      // the wake signal's stop, or the caller no longer wants the bytes
  Closed,    // the peer ended the stream (a socket's end, a terminal's hang-up)
  Failed,    // the descriptor failed; `error` holds errno
};

struct RxRequest {
  using Clock = TWakeSignal::Clock;
  // The most bytes the receive takes; reaching it ends the receive.
  size_t capacity = 64 * 1024;
  // No wait runs past it; what is already waiting is still taken, up to the capacity.
  Clock::time_point deadline = Clock::now();
  // Without bytes by then the receive ends (the deadline when not given).
  std::optional<Clock::time_point> firstBy;
  // Once bytes came, the receive ends when no more come within this (0: as soon as nothing
  // more is waiting). Not given: it goes on to the deadline.
  std::optional<Clock::duration> gap;
  // Told every new chunk; true once the caller's frame is whole.
  std::function<bool(std::span<const uint8_t> chunk)> complete;
  // Asked after every nudge of the wake signal; false ends the receive as a stop.
  std::function<bool()> wanted;
};

// Reads from a descriptor (a socket, or a terminal opened non-blocking) into `out`, which is
// emptied first. The caller decides what a full buffer means for its link.
RxEnd ReceiveBounded(int fd, TWakeSignal& wake, const RxRequest& request, std::vector<uint8_t>& out,
                     int* error = nullptr);

}  // namespace calv::net
