#pragma once
// The base of every transport, which is also the in-memory loop-back: bytes written while
// connected come back, once and in order, on the next reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/tcp_socket.h"
#include "base/wake_signal.h"
#include "transports/phy_types.h"

namespace calv {

// What a receive gave, and why it ended.
struct TRxResult {
  std::vector<uint8_t> bytes;
  net::RxEnd end = net::RxEnd::Deadline;
};

class TBasePhy {
 public:
  explicit TBasePhy(TPhyLogType log);
  virtual ~TBasePhy();
  TBasePhy(const TBasePhy&) = delete;
  TBasePhy& operator=(const TBasePhy&) = delete;

  // Loop-back: forgets unread bytes when connected anew (not when disconnected).
  virtual bool Connect();
  // The bytes that have arrived, possibly none; never waits for long, never takes more than a
  // bounded buffer.
  virtual std::vector<uint8_t> Read();
  // The one bounded receive: what arrives until the caller's frame is complete, the buffer is
  // full, the deadline has passed or the owner stops. A link whose buffer fills is dropped,
  // with a line that says so: what a peer sends beyond the buffer is never kept. Loop-back:
  // takes what was written, then waits for the deadline when the frame is not complete.
  virtual TRxResult Receive(const net::RxRequest& request);
  // Loop-back: accepts the bytes only while connected.
  virtual bool Write(const std::vector<uint8_t>& data);
  virtual void Disconnect();
  // True when a probe was found and described.
  virtual bool GetProbeInfo(Tprobeinfo& info);
  // A description of the link that needs no traffic.
  virtual void GetProbeBasicInfo(Tprobeinfo& info);
  // Milliseconds to leave between frames.
  virtual int GetInterframePause() const { return 200; }
  // Whether the link can be reached (some transports open it here).
  virtual bool PhyExists() { return true; }

  bool IsConnected() const { return connected.load(); }
  void SetConnected(bool value) { connected.store(value); }

  // Why the link could not be opened the last time it was tried, for the lines that tell an
  // operator; empty when it opened. Used by the thread that uses the transport.
  const std::string& LinkFailure() const { return failure_; }

  // The wake signal of the thread that uses the transport: every wait of the transport (a
  // pause, a connect, a guard time, a modem answer, a receive) ends at once when it is raised.
  // Without one the waits run to their end. Set by the owner before each use from another
  // thread.
  void SetWake(TWakeSignal* wake) { wake_.store(wake); }
  bool Stopping() const;

  // Every character below 32 or above 126 becomes a blank (for logging modem replies).
  static std::string Sanitized(const std::string& text);

  void LockEnter() { FLock.lock(); }
  void LockExit() { FLock.unlock(); }

 protected:
  void Log(const std::string& line) const;
  void NoteFailure(std::string why) { failure_ = std::move(why); }
  // Waits ms milliseconds on the wake signal; false when a stop cut it short.
  bool Pause(int ms) const { return Pause(std::chrono::milliseconds(ms)); }
  bool Pause(std::chrono::milliseconds wait) const;
  // The owner's wake signal, or one that is never raised.
  TWakeSignal& WakeSignal() const;
  // The bounded receive on the link's descriptor. A receive that fills its buffer drops the
  // link, with a line that says so; the link's end or failure is left to the caller.
  TRxResult ReceiveFrom(int fd, const net::RxRequest& request, int& error);

  std::vector<uint8_t> RxData;
  // Read by the owner's thread and by whoever asks IsConnected; written by the transport.
  std::atomic<bool> connected{false};
  std::mutex FLock;
  TPhyLogType InternalLog;

 private:
  std::atomic<TWakeSignal*> wake_{nullptr};
  std::string failure_;
};

// The transport of a connection that has none that works: its connection info could not be
// parsed, it is of a kind not available yet, or its transport could not be built. Every
// operation fails, and every attempt to reach the link says why, so the reader keeps running
// and its failed tries stay explained in its log.
class TRefusedPhy : public TBasePhy {
 public:
  TRefusedPhy(TPhyLogType log, std::string reason);

  bool Connect() override { return false; }
  std::vector<uint8_t> Read() override { return {}; }
  TRxResult Receive(const net::RxRequest&) override { return {{}, net::RxEnd::Closed}; }
  bool Write(const std::vector<uint8_t>&) override { return false; }
  void Disconnect() override {}
  bool PhyExists() override;

  const std::string& Reason() const { return reason_; }

 private:
  const std::string reason_;
};

}  // namespace calv
