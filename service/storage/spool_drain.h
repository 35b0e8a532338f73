#pragma once
// Empties the spools of a plant's meter state files into the plant's output database.
//
// Most readings do not travel through the device table: a reader keeps each try in the
// spool of its connection's meter state file and hands over only a notice naming that file.
// The drain writes a spool's rows to the output database in id order, in small batches, and
// removes them from the spool only once the output database has committed them. It empties
// the spools the notices name, and at its start every meter state file of its plant found
// in the common data folder; a spool that still has rows when the output cannot be reached
// is tried again in the next cycle.
//
// Only rows of its own plant are taken. A row that cannot be read is set aside (kept in the
// file, logged once); readings of meters the plant no longer has are dropped, as the device
// table drops them. A row the output database refuses for a reason of its own stays in the
// file with that reason and is passed over until its owner asks for the refused rows to be
// tried again (RetryRefused), or the plant's next storage thread does: a refusal that passes
// heals by itself, an administrator who mends the output and restarts the plant gets every
// reading, and the rows after a refused one are never held back.
//
// A state file another program holds (or a full disk) costs the busy time-out once: until
// the file answers again it is given a short one. Rows the output has but the file could not
// let go are remembered and removed first when it can, and nothing more of that file is
// written meanwhile.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/base_thread.h"
#include "db/sqlite_data.h"
#include "storage/output_writer.h"

namespace calv {

class TSpoolDrain {
 public:
  // How long a state file that failed its last use may keep a statement waiting for a lock.
  static constexpr int kTroubledBusyTimeoutMs = 100;

  // Lines go to `thread`'s log; `meterKeys` are the plant's meters (COD_ID_UNIQUE);
  // `refused` hears of every meter whose readings the output refused, with the reason.
  TSpoolDrain(TBaseThread& thread, std::string plantId, const std::vector<std::string>& meterKeys,
              int busyTimeoutMs, std::function<void(const std::string& reason)> refused);

  // Every meter state file of the plant in `folder`, of connections active or not.
  void FindFiles(const std::string& folder);
  // The rows refused so far are written again from the next Drain on, in every file of the
  // plant's folder.
  void RetryRefused();
  // A file a reader's notice names.
  void Note(const std::string& file) { files_.insert(file); }
  std::size_t Known() const { return files_.size(); }
  // The known spools that hold rows waiting; spools without any are forgotten.
  std::vector<std::string> FilesWithRows();
  // Writes the file's waiting rows and settles them in the file. OutputLost (logged) when
  // the output failed; Stopped when `stop` said so (asked between statements).
  TWriteEnd Drain(const std::string& file, TOutputWriter& out, const TStopCheck& stop);
  // From any thread, at a stop: the wait on the file in use (for a lock another program
  // holds) ends by `deadline`, and files used later wait no longer than a troubled file does,
  // so the stop can still say what the spools keep.
  void StopWaiting(std::chrono::steady_clock::time_point deadline);

 private:
  // While it lives, the file is the one in use, which StopWaiting reaches.
  class InUse {
   public:
    InUse(TSpoolDrain& drain, TSQLiteData& spool);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    TSpoolDrain& drain_;
  };

  // A batch of rows as meters, and what becomes of the rows that are not meters.
  struct TBatch {
    std::vector<DevicePtr> meters;
    std::vector<int64_t> ids;  // of `meters`
    std::vector<std::string> created;
    std::vector<int64_t> dropped;  // of meters the plant no longer has
  };
  // What a file still has to be told.
  struct TSettlement {
    std::vector<int64_t> stored;
    std::vector<TSpoolRefusal> refused;
  };

  int BusyTimeoutMs(const std::string& file) const;
  // Writes a batch and settles it in the file; `settled` false when the file could not take it.
  TWriteEnd WriteBatch(TSQLiteData& spool, const std::string& file, std::vector<TSpoolRow>& rows, TOutputWriter& out,
                       const TStopCheck& stop, bool& settled);
  TBatch Decode(TSQLiteData& spool, std::vector<TSpoolRow>& rows);
  TSettlement Settlement(const TSQLiteData& spool, const TBatch& batch, const std::vector<TMeterFate>& fates) const;
  // Tells the file; what it cannot take now waits for the next try. False then.
  bool Settle(TSQLiteData& spool, const std::string& file, TSettlement settlement);
  void Trouble(const std::string& file) { troubled_.insert(file); }

  TBaseThread& thread_;
  const std::string plantId_;
  std::unordered_set<std::string> meterKeys_;  // in lower case
  const int busyTimeoutMs_;
  std::function<void(const std::string&)> refused_;
  int64_t run_;  // marks the rows found refused since the last RetryRefused
  std::string folder_;  // where FindFiles looked
  std::set<std::string> files_;  // meter state files without extension
  std::set<std::string> unreadable_;  // logged once until they can be read again
  std::set<std::string> droppedNamed_;  // meters whose dropped readings the log file heard of
  std::set<std::string> troubled_;  // given the short busy time-out
  std::map<std::string, TSettlement> unsettled_;
  std::mutex inUseMutex_;
  TSQLiteData* inUse_ = nullptr;
  std::atomic<bool> stopping_{false};
};

}  // namespace calv
