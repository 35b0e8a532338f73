#pragma once
// The few socket steps the service's TCP servers share: a bound socket, listening, a polled
// accept, keep-alive probes, and writes that never raise SIGPIPE. Failures of the first two throw
// std::runtime_error with the system's reason.

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace calv::net
