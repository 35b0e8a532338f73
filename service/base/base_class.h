#pragma once
// A thread owner: one entry of the service registry (the service entry or a plant). It
// starts and stops the threads of its entry, keeps one record per thread with the thread's
// status and log ring, and answers the command port's list, status and log queries.
// Used on the main thread only (see main_thread.h).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "base/circular_buffer.h"
#include "base/identity.h"
#include "base/queue_overflow.h"

namespace calv {

inline constexpr int kRingSize = 200;

struct TBaseThreadRecord {
  std::string NameID;
  // The key as the command port shows it.
  std::string ShownNameID;
  std::string ConxTxt;
  std::unique_ptr<TBaseThread> BaseThread;
  TClientStatus Status = TClientStatus::SStopped;
  std::vector<uint8_t> FwdataIn;
  std::shared_ptr<TCircularBuffer> ThreadLog;
  // The last request to stop the thread failed: it may still run.
  bool StopRequestFailed = false;
};

class TBaseClass {
 public:
  TBaseClass(const Tdata& id, TDateTime startTS);
  virtual ~TBaseClass();
  TBaseClass(const TBaseClass&) = delete;
  TBaseClass& operator=(const TBaseClass&) = delete;

  // Registers and starts a thread created suspended; the owner takes it over. A thread
  // whose key is already registered is refused and freed.
  void AddThread(std::unique_ptr<TBaseThread> thread);
  // Stops one registered thread by key, or every registered thread for "": the threads of
  // each stop group are all asked to stop first and then waited for, group after group. True
  // when every thread asked for is stopped now (an unknown key counts as stopped). Threads
  // outside the records (a plant's local-time thread) go on until the entry is freed.
  bool StopThread(const std::string& key);

  // The steps of a stop of every thread before the entry is freed, for an owner of several
  // entries that stops them all at once: ask the threads of a group (in every entry, those
  // outside the records too) to stop, then wait for them, group by group. A group's threads
  // are asked only once the groups before it have ended.
  size_t StopGroupCount() const { return StopGroups().size(); }
  void AskToStop(size_t group);
  // True when every thread of the group is stopped now.
  bool WaitStopped(size_t group);
  // Makes a running thread look at its state again at once (see TWakeSignal::Nudge).
  void NudgeThread(const std::string& key);
  // Stamps a line and stores it in the own ring ("" or the own key) or a thread's ring.
  void InternalLog(const std::string& line, const std::string& key = "");

  // The threads as the command port lists them: "<key> (<description>)", names shown as log
  // lines show them; a key shown that does not name its thread says so.
  std::string GetThreadsList() const;
  int IndexOfThread(const std::string& key) const;
  // The key of the thread that a key given on the command port names (the entry's own key
  // among them, see NamedBy); nothing when it names none.
  std::optional<std::string> ThreadKeyNamed(const std::string& key) const;
  TClientStatus GetThreadStatus(const std::string& key) const;
  int GetThreadsCount() const { return static_cast<int>(BaseThreadRecords.size()); }
  int64_t ReadBuffer(std::vector<std::string>* list, const TCircularBuffer* ring, int64_t counter,
                     const std::string& key) const;
  std::string GetBufferMsgs(const std::string& key, int64_t counter);

  std::string OwnKey() const { return MakeNameID(ID); }

  // Plant forwarding queues. GetFwdData: bytes from the forwarding client go to every thread
  // with forwarding enabled (the first call switches those readers to plant forwarding); the
  // bytes the readers gathered come back. SetFwdData: a reader's bytes are gathered, and the
  // client's bytes waiting for it come back. StopFwd: the readers leave plant forwarding.
  std::vector<uint8_t> GetFwdData(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> SetFwdData(const std::string& key, const std::vector<uint8_t>& bytes);
  void StopFwd();
  // Bytes each queue keeps; beyond that the oldest are dropped, with a line in the own ring,
  // so a client or a meter that keeps sending cannot grow the service without bound.
  static constexpr size_t kMaxFwdQueueBytes = 1024 * 1024;

  Tdata ID;
  TClientStatus Status = TClientStatus::SRunning;
  bool Forwarding = false;
  std::vector<uint8_t> FwdataOut;
  TDateTime StartTS;

 protected:
  // The keys of every registered thread, in the groups a full stop takes one after the other:
  // one group here. A plant stops its readers before the thread that stores what they read.
  virtual std::vector<std::vector<std::string>> StopGroups() const;
  // Threads of the entry that are not in its records (a plant's local-time thread) stop with
  // a group when the entry is freed: asked, then waited for.
  virtual void OnAskToStop(size_t /*group*/) {}
  virtual void OnWaitStopped(size_t /*group*/) {}

  // Stops every thread and frees the own ring: the first steps of an entry's destruction.
  // Derived classes call it from their destructor so their own members outlive the threads.
  void ShutdownOwner();

  std::shared_ptr<TCircularBuffer> ThreadLog;
  std::vector<std::unique_ptr<TBaseThreadRecord>> BaseThreadRecords;
  std::vector<std::string> BufferMsgsSl;

 private:
  // The record of a registered thread that has not been stopped; null for an unknown key.
  TBaseThreadRecord* RunningRecord(const std::string& key);
  // StopThread("") of one group, and the wait for it (true when all of it is stopped).
  void AskRecordsToStop(size_t group);
  bool WaitRecordsStopped(size_t group);
  // The record's thread is asked to stop; false (logged) when the request failed.
  bool AskRecordToStop(TBaseThreadRecord& rec);
  // Waits for a record's thread that was asked to stop and frees it.
  void CollectRecord(TBaseThreadRecord& rec);
  void AppendCapped(std::vector<uint8_t>& queue, const std::vector<uint8_t>& bytes, const std::string& which);
  // Tells every forwarding-enabled thread, in its own ring between two rules, and switches its
  // plant forwarding on or off.
  void AnnouncePlantForwarding(const std::string& text, bool on);

  bool shut_down_ = false;
  // The forwarding queues that overflowed and have not been taken since, by the name
  // AppendCapped gives them: one line when a queue overflows and one once it has been taken,
  // not one per append while it stays full.
  std::map<std::string, TQueueOverflow> fwdOverflow_;
};

}  // namespace calv
