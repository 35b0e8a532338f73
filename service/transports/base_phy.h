#pragma once
// The base of every transport, which is also the in-memory loop-back: bytes written while
// connected come back, once and in order, on the next reads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transports/phy_types.h"

namespace calv {

class TBasePhy {
 public:
  explicit TBasePhy(TPhyLogType log);
  virtual ~TBasePhy();
  TBasePhy(const TBasePhy&) = delete;
  TBasePhy& operator=(const TBasePhy&) = delete;

  // Loop-back: forgets unread bytes when connected anew (not when disconnected).
  virtual bool Connect();
  // The bytes that have arrived, possibly none; never waits for long.
  virtual std::vector<uint8_t> Read();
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

  // Long waits of the transport (connects, guard times, modem answers) give up once the
  // query says so; the owner installs it before using the transport.
  void SetCancelQuery(TBoolFncCB query) { cancel_query_ = std::move(query); }
  bool IsCancelled() const { return cancel_query_ && cancel_query_(); }

  // Every character below 32 or above 126 becomes a blank (for logging modem replies).
  static std::string Sanitized(const std::string& text);

  void LockEnter() { FLock.lock(); }
  void LockExit() { FLock.unlock(); }

 protected:
  void Log(const std::string& line) const;
  // Sleeps ms milliseconds in short steps; false when cut short by the cancellation query.
  bool Pause(int ms) const;

  std::vector<uint8_t> RxData;
  // Read by the owner's thread and by whoever asks IsConnected; written by the transport.
  std::atomic<bool> connected{false};
  std::mutex FLock;
  TPhyLogType InternalLog;

 private:
  TBoolFncCB cancel_query_;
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
  bool Write(const std::vector<uint8_t>&) override { return false; }
  void Disconnect() override {}
  bool PhyExists() override;

  const std::string& Reason() const { return reason_; }

 private:
  const std::string reason_;
};

}  // namespace calv
