/*
 * Runs the threads of one registry entry. AddThread starts each thread and files it under its key
 * in a record that holds the thread's status, its log ring and its inbound forwarding queue. The
 * stop methods walk the stop groups: every running record's thread is asked to terminate first,
 * then each one is waited for and freed. StopRequestFailed marks a record whose Terminate threw,
 * so a later wait skips it and a later ask tries it again. The own ring and the records' rings
 * serve the command port's log queries, and forwarding moves bytes between FwdataOut and each
 * forwarding-enabled record's FwdataIn, both capped by AppendCapped.
 */
#include "base/base_class.h"

#include <chrono>
#include <exception>
#include <thread>

#include "base/text.h"

namespace calv {

namespace {
// The rule line written before and after each AddThread's log lines.
const std::string kStars40(40, '*');
}  // namespace

TBaseClass::TBaseClass(const Tdata& id, TDateTime startTS)
    : ID(id), StartTS(startTS), ThreadLog(std::make_shared<TCircularBuffer>(kRingSize, startTS)) {}

TBaseClass::~TBaseClass() { ShutdownOwner(); }

void TBaseClass::ShutdownOwner() {
  // Runs once: a derived destructor calls it, then ~TBaseClass calls it again, and the flag turns
  // that second call into nothing.
  if (shut_down_) return;
  shut_down_ = true;
  Status = TClientStatus::SGoingDown;
  bool allStopped = false;
  try {
    // An exception from the full stop is swallowed so destruction goes on; allStopped stays false
    // and the forced wait below runs.
    allStopped = StopThread("");
  } catch (...) {
  }
  if (!allStopped) {
    // A thread whose stop failed was still told to end; the owner waits for it, since the
    // thread must not outlive what it runs in.
    for (auto& rec : BaseThreadRecords) {
      if (!rec->BaseThread) continue;
      try {
        // Terminate may throw again, but WaitFor still runs, so no thread outlives the entry.
        rec->BaseThread->Terminate();
      } catch (...) {
      }
      rec->BaseThread->WaitFor();
      rec->BaseThread.reset();
      rec->Status = TClientStatus::SStopped;
    }
  }
  // Whatever still holds a ring of this entry writes into the void from now on.
  if (ThreadLog) ThreadLog->Close();
  for (auto& rec : BaseThreadRecords) {
    if (rec->ThreadLog) rec->ThreadLog->Close();
  }
  // Dropping the pointer after Close leaves only copies held elsewhere, which write into a closed
  // ring.
  ThreadLog.reset();
  BufferMsgsSl.clear();
}

void TBaseClass::AddThread(std::unique_ptr<TBaseThread> thread) {
  if (!thread) return;
  InternalLog(kStars40);
  // Duplicates are found by an exact match of this key against each record's NameID.
  const std::string key = MakeNameID(thread->ID);
  if (IndexOfThread(key) >= 0) {
    InternalLog("Thread ID : " + ShownLabel(thread->ID.objectID, thread->ID.Name) + " already exists!");
    // The refused thread was never started; freeing it here keeps it from leaking.
    thread.reset();
  } else {
    try {
      // The ring is bound before Start so the thread's first lines land in its record. A Start
      // that throws leaves the record in place with status SStopped and logs the exception text in
      // the own ring.
      auto rec = std::make_unique<TBaseThreadRecord>();
      rec->NameID = key;
      rec->ShownNameID = ShownNameID(thread->ID);
      rec->ConxTxt = thread->ID.txt;
      rec->Status = TClientStatus::SStopped;
      rec->ThreadLog = std::make_shared<TCircularBuffer>(kRingSize, StartTS);
      thread->BindLogRing(rec->ThreadLog);
      TBaseThread* raw = thread.get();
      rec->BaseThread = std::move(thread);
      BaseThreadRecords.push_back(std::move(rec));
      raw->Start();
      BaseThreadRecords.back()->Status = TClientStatus::SRunning;
      InternalLog("Started thread ID : " + ShownLabel(raw->ID.objectID, raw->ID.Name));
    } catch (const std::exception& e) {
      InternalLog(e.what());
    }
  }
  InternalLog(kStars40);
}

// The default is a single group holding every record's key in registration order.
std::vector<std::vector<std::string>> TBaseClass::StopGroups() const {
  std::vector<std::string> keys;
  keys.reserve(BaseThreadRecords.size());
  for (const auto& rec : BaseThreadRecords) keys.push_back(rec->NameID);
  return {keys};
}

bool TBaseClass::AskRecordToStop(TBaseThreadRecord& rec) {
  try {
    rec.Status = TClientStatus::SGoingDown;
    TBaseThread* th = rec.BaseThread.get();
    InternalLog("Shutting down Thread ID : " + ShownLabel(th->ID.objectID, th->ID.Name));
    // The flag is set before Terminate and cleared only after it returns, so an exception leaves
    // it true for WaitRecordsStopped and AskRecordsToStop to see.
    rec.StopRequestFailed = true;
    th->Terminate();
    rec.StopRequestFailed = false;
    return true;
  } catch (const std::exception& e) {
    InternalLog("Error Shutting down thread... " + rec.NameID + "- " + e.what());
  }
  return false;
}

// A record asked to stop (SGoingDown) still counts as running until CollectRecord frees its
// thread.
TBaseThreadRecord* TBaseClass::RunningRecord(const std::string& key) {
  const int idx = IndexOfThread(key);
  if (idx < 0) return nullptr;
  TBaseThreadRecord* rec = BaseThreadRecords[idx].get();
  return rec->BaseThread && rec->Status != TClientStatus::SStopped ? rec : nullptr;
}

void TBaseClass::CollectRecord(TBaseThreadRecord& rec) {
  // Blocks until the thread ends; it is called only after a successful ask, so the thread has been
  // told to finish.
  rec.BaseThread->WaitFor();
  rec.BaseThread.reset();
  rec.Status = TClientStatus::SStopped;
}

// Record threads are asked first, then the hook for threads outside the records, with the same
// order in WaitStopped.
void TBaseClass::AskToStop(size_t group) {
  AskRecordsToStop(group);
  OnAskToStop(group);
}

bool TBaseClass::WaitStopped(size_t group) {
  const bool all = WaitRecordsStopped(group);
  OnWaitStopped(group);
  return all;
}

void TBaseClass::AskRecordsToStop(size_t group) {
  const auto groups = StopGroups();
  // A group index past the last group does nothing, and WaitRecordsStopped then returns true.
  if (group < groups.size()) {
    for (const auto& key : groups[group]) {
      if (TBaseThreadRecord* rec = RunningRecord(key)) {
        // Asked already (a stopping service asks its readers first): once is enough.
        if (rec->Status == TClientStatus::SGoingDown && !rec->StopRequestFailed) continue;
        AskRecordToStop(*rec);
      } else {
        InternalLog("Thread... " + key + " already stopped.");
      }
    }
  }
}

bool TBaseClass::WaitRecordsStopped(size_t group) {
  const auto groups = StopGroups();
  bool all = true;
  if (group < groups.size()) {
    for (const auto& key : groups[group]) {
      TBaseThreadRecord* rec = RunningRecord(key);
      if (rec == nullptr) continue;
      // A thread whose stop request failed is left running; asking again may succeed.
      if (rec->StopRequestFailed) {
        all = false;
      } else {
        CollectRecord(*rec);
      }
    }
  }
  return all;
}

bool TBaseClass::StopThread(const std::string& key) {
  // This path calls the record steps directly, not AskToStop/WaitStopped, so the On hooks do not
  // run and threads outside the records keep going. Each group ends before the next is asked.
  if (key.empty()) {
    bool all = true;
    for (size_t g = 0; g < StopGroupCount(); ++g) {
      AskRecordsToStop(g);
      if (!WaitRecordsStopped(g)) all = false;
    }
    return all;
  }
  TBaseThreadRecord* rec = RunningRecord(key);
  if (rec == nullptr) {
    InternalLog("Thread... " + key + " already stopped.");
    return true;
  }
  // A failed ask returns at once without waiting; the record keeps StopRequestFailed set.
  if (!AskRecordToStop(*rec)) return false;
  CollectRecord(*rec);
  return true;
}

void TBaseClass::NudgeThread(const std::string& key) {
  const int idx = IndexOfThread(key);
  // An unknown key, or a record whose thread has been freed, is ignored.
  if (idx >= 0 && BaseThreadRecords[idx]->BaseThread) BaseThreadRecords[idx]->BaseThread->Wake().Nudge();
}

void TBaseClass::InternalLog(const std::string& line, const std::string& key) {
  if (key.empty() || key == OwnKey()) {
    if (ThreadLog) ThreadLog->AddStampedLine(line);
    return;
  }
  const int idx = IndexOfThread(key);
  // A line for an unknown thread key is dropped, as is an own-key line once ShutdownOwner has
  // reset the ring.
  if (idx < 0) return;
  BaseThreadRecords[idx]->ThreadLog->AddStampedLine(line);
}

std::string TBaseClass::GetThreadsList() const {
  std::vector<std::string> items;
  items.reserve(BaseThreadRecords.size());
  for (const auto& rec : BaseThreadRecords) {
    // The shown key is mapped back through ThreadKeyNamed; when that yields nothing or another
    // record's key, the item carries kThreadNotNamed.
    const bool named = ThreadKeyNamed(rec->ShownNameID) == rec->NameID;
    items.push_back(rec->ShownNameID + " (" + ShownText(rec->ConxTxt) + (named ? "" : kThreadNotNamed) + ")");
  }
  return CommaText(items);
}

std::optional<std::string> TBaseClass::ThreadKeyNamed(const std::string& key) const {
  // The entry's own ring comes after its threads.
  const std::size_t threads = BaseThreadRecords.size();
  const std::string own = OwnKey();
  // NamedBy searches threads+1 candidates, with index threads standing for the own key. With 3
  // records, indices 0..2 are the records and 3 is the entry itself.
  const int at = NamedBy(
      key, threads + 1, [&](std::size_t i) { return i == threads ? &own : &BaseThreadRecords[i]->NameID; },
      [&](std::size_t i) { return i == threads ? ShownNameID(ID) : BaseThreadRecords[i]->ShownNameID; });
  if (at < 0) return std::nullopt;
  return static_cast<std::size_t>(at) == threads ? own : BaseThreadRecords[static_cast<std::size_t>(at)]->NameID;
}

int TBaseClass::IndexOfThread(const std::string& key) const {
  for (size_t i = 0; i < BaseThreadRecords.size(); ++i) {
    if (BaseThreadRecords[i]->NameID == key) return static_cast<int>(i);
  }
  return -1;
}

TClientStatus TBaseClass::GetThreadStatus(const std::string& key) const {
  const int idx = IndexOfThread(key);
  return idx < 0 ? TClientStatus::SUnknow : BaseThreadRecords[idx]->Status;
}

int64_t TBaseClass::ReadBuffer(std::vector<std::string>* list, const TCircularBuffer* ring, int64_t counter,
                               const std::string& key) const {
  // Returns 0 for a null list or ring, or when the ring cannot read from that counter; otherwise
  // it returns the counter it was given. Each line is prefixed "key=".
  if (list == nullptr || ring == nullptr) return 0;
  std::vector<std::string> lines;
  if (!ring->ReadFromTimestamp(counter, &lines)) return 0;
  for (const auto& l : lines) list->push_back(key + "=" + l);
  return counter;
}

void TBaseClass::AppendCapped(std::vector<uint8_t>& queue, const std::vector<uint8_t>& bytes,
                              const std::string& which) {
  // A queue that overflowed and has been taken since holds less than the limit: its overflow
  // is over, and the bytes it lost meanwhile are told once.
  const auto watch = fwdOverflow_.find(which);
  if (watch != fwdOverflow_.end() && queue.size() < kMaxFwdQueueBytes) {
    InternalLog("Forward queue (" + which + ") no longer full - " + std::to_string(watch->second.Drained()) +
                " bytes dropped while it was full");
    fwdOverflow_.erase(watch);
  }
  queue.insert(queue.end(), bytes.begin(), bytes.end());
  if (queue.size() <= kMaxFwdQueueBytes) return;
  // Example: a 1,048,000-byte queue plus 1,000 new bytes holds 1,049,000, so 424 of the oldest are
  // cut to leave exactly 1,048,576.
  const size_t drop = queue.size() - kMaxFwdQueueBytes;
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
  // Dropped reports whether to log, so one line marks the start of an overflow and the later drops
  // are only counted.
  if (fwdOverflow_[which].Dropped(drop)) {
    InternalLog("Forward queue full (" + which + ") - " + std::to_string(drop) + " oldest bytes dropped");
  }
}

void TBaseClass::AnnouncePlantForwarding(const std::string& text, bool on) {
  const std::string rule(30, '-');
  for (const auto& rec : BaseThreadRecords) {
    // Records without a thread, or with forwarding disabled, are neither told nor switched.
    if (!rec->BaseThread || !rec->BaseThread->Fwd_Enabled.load()) continue;
    InternalLog(rule, rec->NameID);
    InternalLog(text, rec->NameID);
    InternalLog(rule, rec->NameID);
    rec->BaseThread->SetPlantForwarding(on);
  }
}

std::vector<uint8_t> TBaseClass::GetFwdData(const std::vector<uint8_t>& bytes) {
  if (!Forwarding) {
    try {
      // Forwarding is set before the announcement, so a throw while announcing still leaves
      // forwarding on. Clearing FwdataOut discards bytes left over from the last session.
      Forwarding = true;
      FwdataOut.clear();
      AnnouncePlantForwarding("New forward connection being made...", true);
    } catch (const std::exception& e) {
      InternalLog(std::string("Error ") + e.what());
    }
  }
  for (const auto& rec : BaseThreadRecords) {
    if (rec->BaseThread && rec->BaseThread->Fwd_Enabled.load()) AppendCapped(rec->FwdataIn, bytes, rec->NameID);
  }
  std::vector<uint8_t> out;
  // The swap hands over the gathered reader bytes and leaves FwdataOut empty for the next call.
  out.swap(FwdataOut);
  return out;
}

std::vector<uint8_t> TBaseClass::SetFwdData(const std::string& key, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  // While forwarding is off, a reader's bytes are discarded and nothing comes back.
  if (!Forwarding) return out;
  const int idx = IndexOfThread(key);
  // For an unknown key nothing comes back, but the reader's bytes are still queued for the client.
  if (idx >= 0) out.swap(BaseThreadRecords[static_cast<size_t>(idx)]->FwdataIn);
  AppendCapped(FwdataOut, bytes, "to the client");
  return out;
}

void TBaseClass::StopFwd() {
  // The records' FwdataIn queues are left as they are. FwdataOut is discarded when the next
  // GetFwdData starts forwarding again.
  Forwarding = false;
  try {
    AnnouncePlantForwarding("Forward connection disconnected.", false);
  } catch (const std::exception& e) {
    InternalLog(std::string("Error reading  - ") + e.what());
  }
}

std::string TBaseClass::GetBufferMsgs(const std::string& key, int64_t counter) {
  // The result is "<counter>,<lines>", and it is empty when there are no lines or the key is
  // unknown.
  BufferMsgsSl.clear();
  int64_t newCounter = 0;
  try {
    // Lines go out under the key as the command port shows it.
    if (key == OwnKey()) {
      newCounter = ReadBuffer(&BufferMsgsSl, ThreadLog.get(), counter, ShownNameID(ID));
    } else {
      const int idx = IndexOfThread(key);
      if (idx >= 0) {
        const auto& rec = BaseThreadRecords[idx];
        newCounter = ReadBuffer(&BufferMsgsSl, rec->ThreadLog.get(), counter, rec->ShownNameID);
      }
    }
  } catch (const std::exception& e) {
    InternalLog(std::string("Error reading  - ") + e.what());
  }
  const std::string body = CommaText(BufferMsgsSl);
  if (body.empty()) return "";
  return std::to_string(newCounter) + "," + body;
}

}  // namespace calv
