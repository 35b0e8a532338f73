#pragma once
// TCP client transport: an IPv4 connection to a remote host and port (typically a gateway
// carrying the meters' serial line), with an optional secondary host that is tried only when
// a connection to the primary host was made and is then found closed again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transports/base_phy.h"
#include "transports/host_lookup.h"

namespace calv {

struct TTCPLimits {
  // Bounds one connect attempt, name lookup included.
  int ConnectMs = 3000;
  // Bounds every other blocking step: a write the peer does not take, a read while parts of
  // a burst keep coming.
  int ReadMs = 3000;
  // The most a read takes, and the most unread bytes a write discards: a meter's line never
  // comes near it between two reads, a peer that floods the link reaches it at once.
  size_t MaxReceive = 64 * 1024;
  // A read ends when no further part of a burst comes within this. Tests that need a burst
  // which never pauses that long on a busy machine lengthen it.
  int BurstGapMs = 10;
};

class TTCPClient : public TBasePhy {
 public:
  TTCPClient(const TParamsIP& params, TPhyLogType log, TTCPLimits limits = {});
  ~TTCPClient() override;

  // Connects to the primary host (closing a socket still open first).
  bool PhyExists() override;
  // Makes sure the link is open: confirms the socket, reconnects, falls back to the
  // secondary host, retries once, and at last rebuilds the client.
  bool Connect() override;
  // What has arrived: waits up to 20 ms for a first part, then BurstGapMs (10 ms) for each
  // further part, at most MaxReceive bytes and the read time-out in all. A peer that closed
  // the link gives the bytes collected until then, and the link counts as closed afterwards.
  std::vector<uint8_t> Read() override;
  TRxResult Receive(const net::RxRequest& request) override;
  // Discards whatever was received and not read (a peer that has sent more than MaxReceive
  // bytes since is dropped), then sends. Never raises SIGPIPE.
  bool Write(const std::vector<uint8_t>& data) override;
  void Disconnect() override;

  // The host the client is set to now (empty until the first PhyExists).
  std::string HostIP() const;

 private:
  // The socket with the host and port it is meant for; rebuilt when every retry failed.
  struct Client {
    std::string host;
    uint16_t port = 0;
    int fd = -1;
  };

  void CreateIPConnection();
  void FreeIPConnection();
  bool TryConnect();
  // Connects the client to its host and port within the connect time-out; on failure the
  // message says why.
  bool OpenSocket(std::string& error);
  // An attempt at the current host failed: log why, keep it for the operator, pause.
  void AttemptFailed(const std::string& error);
  void CloseSocket();
  // Whether the socket is still usable; one found closed by the peer is closed here.
  bool SocketOpen();
  // The link met its end while reading or writing: log why, close, count it as closed.
  void LinkLost(const std::string& why);
  std::string HostPort() const;

  const TParamsIP ParamsConexion;
  const TTCPLimits limits_;
  std::unique_ptr<Client> IP_connection;
  THostLookup lookup_;
};

}  // namespace calv
