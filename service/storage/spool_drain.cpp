/*
 * Moves a plant's spooled readings from meter state files into the output database. FindFiles and
 * Note collect file paths in files_, and FilesWithRows probes each file and forgets those with
 * nothing waiting or owed. Drain then reads a file's rows in batches. Decode turns each row into a
 * meter, a set-aside row or a dropped id; the output writer gives each meter a fate, and
 * Settlement and Settle tell the file which rows to remove and which to mark refused. A settlement
 * the file cannot take is kept per file in unsettled_ and replayed before that file is written
 * again. InUse publishes the open file, so StopWaiting can end its lock waits from another thread.
 */
#include "storage/spool_drain.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "model/spool_payload.h"

namespace calv {

namespace {

// Spool rows read and written at a time: a row holds one try of one meter, mostly a few
// kilobytes, some hundreds when a meter had many days to catch up.
constexpr std::size_t kSpoolBatch = 16;
// A batch is capped by its total size (16 MiB) as well as by its row count.
constexpr std::size_t kSpoolBatchBytes = 16u << 20;
// A plant's state file name is this prefix, at least one character, "_" + plant identifier, then
// the extension.
constexpr std::string_view kStateFilePrefix = "IEC870_";
constexpr std::string_view kStateFileExtension = ".sqlite3";

// Only ASCII letters are folded; meter keys are matched without regard to that case in Decode.
std::string FoldCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A mark no earlier run has left in a file.
int64_t NewRun() {
  std::random_device random;
  const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const uint64_t mark = (static_cast<uint64_t>(random()) << 32) ^ random() ^ now;
  // The shift clears the sign bit and the OR sets the lowest bit, so the mark is always positive
  // and never 0.
  return static_cast<int64_t>(mark >> 1) | 1;
}

}  // namespace

TSpoolDrain::TSpoolDrain(TBaseThread& thread, std::string plantId, const std::vector<std::string>& meterKeys,
                         int busyTimeoutMs, std::function<void(const std::string&)> refused)
    : thread_(thread),
      plantId_(std::move(plantId)),
      busyTimeoutMs_(busyTimeoutMs),
      refused_(std::move(refused)),
      run_(NewRun()) {
  // Stored folded, so a row key that differs from the plant's key only in ASCII case still
  // matches.
  for (const std::string& key : meterKeys) meterKeys_.insert(FoldCase(key));
}

void TSpoolDrain::FindFiles(const std::string& folder) {
  // A reader of an earlier run may have left rows in any file of the plant, also of a
  // connection the plant no longer has. A name ending in this plant's identifier may be
  // another plant's file (identifiers may hold "_"); its rows name their plant.
  folder_ = folder;
  const std::string suffix = "_" + plantId_ + std::string(kStateFileExtension);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // With plant "7", "IEC870_A_7.sqlite3" is taken. "IEC870__7.sqlite3" is exactly prefix plus
    // suffix (17 characters) and is skipped.
    if (name.size() <= kStateFilePrefix.size() + suffix.size() || name.rfind(kStateFilePrefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // The extension is stripped, and the set keeps each path once, however often it is found or
    // noted.
    files_.insert(folder + "/" + name.substr(0, name.size() - kStateFileExtension.size()));
  }
}

void TSpoolDrain::StopWaiting(std::chrono::steady_clock::time_point deadline) {
  // Set before the lock, so a file opened after this call also gets the short time-out through
  // BusyTimeoutMs, even when no file is in use now.
  stopping_.store(true);
  std::lock_guard lock(inUseMutex_);
  if (inUse_ != nullptr) inUse_->EndWaitsBy(deadline);
}

TSpoolDrain::InUse::InUse(TSpoolDrain& drain, TSQLiteData& spool) : drain_(drain) {
  std::lock_guard lock(drain_.inUseMutex_);
  drain_.inUse_ = &spool;
}

TSpoolDrain::InUse::~InUse() {
  std::lock_guard lock(drain_.inUseMutex_);
  drain_.inUse_ = nullptr;
}

void TSpoolDrain::RetryRefused() {
  // A new mark: no row carries it yet. A file holding only refused rows was forgotten; it is
  // found again.
  run_ = NewRun();
  // Nothing is rescanned until FindFiles has run once.
  if (!folder_.empty()) FindFiles(folder_);
}

int TSpoolDrain::BusyTimeoutMs(const std::string& file) const {
  return stopping_.load() || troubled_.contains(file) ? kTroubledBusyTimeoutMs : busyTimeoutMs_;
}

std::vector<std::string> TSpoolDrain::FilesWithRows() {
  std::vector<std::string> out;
  for (auto it = files_.begin(); it != files_.end();) {
    const std::string file = *it;
    TSQLiteData spool(file, BusyTimeoutMs(file), false);
    // Declared after `spool`, so it is destroyed first and inUse_ is cleared before the spool it
    // points to goes away.
    const InUse inUse(*this, spool);
    spool.SpoolRun = run_;
    std::error_code ec;
    bool has = false;
    if (!std::filesystem::exists(spool.DBName, ec)) {
      // The file has vanished, so nothing is owed to it. `has` stays false, and the file is
      // forgotten below.
      unsettled_.erase(file);  // its rows went with it
    } else if (!spool.SpoolHasRows(plantId_, has)) {
      // Locked by another program, say: asked again in the next cycle.
      Trouble(file);
      // Logged only on the first failure; the mark goes once the file reads again.
      if (unreadable_.insert(file).second) {
        thread_.InternalLog("Spool " + spool.DBName + " cannot be read now, tried again later - " + spool.Errmsg);
      }
      ++it;
      continue;
    }
    unreadable_.erase(file);
    // A file with no rows but with a settlement still owed stays known, so Drain can replay that
    // settlement.
    if (!has && !unsettled_.contains(file)) {
      troubled_.erase(file);
      it = files_.erase(it);
      continue;
    }
    out.push_back(file);
    ++it;
  }
  return out;
}

TWriteEnd TSpoolDrain::Drain(const std::string& file, TOutputWriter& out, const TStopCheck& stop) {
  TSQLiteData spool(file, BusyTimeoutMs(file), false);
  const InUse inUse(*this, spool);
  spool.SpoolRun = run_;
  // What the file could not take last time goes first; until it does, nothing more of it
  // is written.
  if (const auto left = unsettled_.find(file); left != unsettled_.end()) {
    // Moved out before settling; if Settle fails again it merges the settlement back, so no id is
    // lost.
    TSettlement settlement = std::move(left->second);
    unsettled_.erase(left);
    // The file still cannot take it: nothing more is written, and the file stays in files_ for the
    // next cycle.
    if (!Settle(spool, file, std::move(settlement))) return TWriteEnd::Done;
  }
  // Each batch is asked for rows after the last id read, so rows left in the file by this Drain
  // are not read again in the same call.
  int64_t after = 0;
  for (;;) {
    if (stop()) return TWriteEnd::Stopped;
    std::vector<TSpoolRow> rows;
    if (!spool.SpoolRows(plantId_, after, kSpoolBatch, kSpoolLimits.payloadBytes, rows, kSpoolBatchBytes)) {
      Trouble(file);
      thread_.InternalLog("Spool " + spool.DBName + " cannot be read now, tried again later - " + spool.Errmsg);
      return TWriteEnd::Done;
    }
    if (rows.empty()) {
      // Emptied and forgotten; a later notice or FindFiles adds it again.
      files_.erase(file);
      return TWriteEnd::Done;
    }
    after = rows.back().id;
    bool settled = false;
    const TWriteEnd end = WriteBatch(spool, file, rows, out, stop, settled);
    // Ends on a stop or a lost output, or when the file could not take the settlement, leaving the
    // remaining rows in place.
    if (end != TWriteEnd::Done || !settled) return end;
  }
}

TWriteEnd TSpoolDrain::WriteBatch(TSQLiteData& spool, const std::string& file, std::vector<TSpoolRow>& rows,
                                  TOutputWriter& out, const TStopCheck& stop, bool& settled) {
  const TBatch batch = Decode(spool, rows);
  std::vector<TMeterFate> fates;
  TWriteEnd end = TWriteEnd::Done;
  try {
    end = out.Write(batch.meters, fates, stop);
  } catch (...) {
    // Whatever was committed before the throw is still settled, so it is not written twice; then
    // the exception goes on.
    Settle(spool, file, Settlement(spool, batch, fates));
    throw;
  }
  settled = Settle(spool, file, Settlement(spool, batch, fates));
  if (end == TWriteEnd::OutputLost) {
    thread_.InternalLog("Output DB not reached: the spool " + spool.DBName + " is written in the next cycle");
  }
  return end;
}

TSpoolDrain::TBatch TSpoolDrain::Decode(TSQLiteData& spool, std::vector<TSpoolRow>& rows) {
  TBatch batch;
  for (TSpoolRow& row : rows) {
    auto meter = std::make_unique<TContador>();
    std::string why = row.unreadable;
    // A row the spool already reports as unreadable, or whose payload does not decode, is set
    // aside. A failure to set it aside is only logged.
    if (!why.empty() || !DecodeSpooledTry(row.payload, meter->COD_ID, meter->DATAEM, &why)) {
      thread_.InternalLog("Spool " + spool.DBName + ": readings of meter key " + row.meterKey + " of " + row.created +
                          " cannot be read (" + why + "), set aside");
      if (!spool.SpoolSetAside(row.id)) thread_.InternalLog("Spool " + spool.DBName + " error - " + spool.Errmsg);
      continue;
    }
    if (!meterKeys_.contains(FoldCase(row.meterKey))) {
      const std::string line = "Spool " + spool.DBName + ": readings of meter " + ShownText(meter->COD_ID) +
                               " dropped, the plant no longer has the meter";
      // Given up: the log file hears of it once per meter and run.
      if (droppedNamed_.insert(row.meterKey).second) {
        thread_.FileLog(line);
      } else {
        thread_.InternalLog(line);
      }
      batch.dropped.push_back(row.id);
      continue;
    }
    meter->COD_ID_GROUP = plantId_;
    meter->COD_ID_UNIQUE = row.meterKey;
    batch.meters.emplace_back(std::move(meter));
    // ids and created stay parallel to meters, and fates[i] from the writer refers to meters[i].
    batch.ids.push_back(row.id);
    batch.created.push_back(std::move(row.created));
  }
  return batch;
}

TSpoolDrain::TSettlement TSpoolDrain::Settlement(const TSQLiteData& spool, const TBatch& batch,
                                                 const std::vector<TMeterFate>& fates) const {
  TSettlement s;
  // Dropped rows are counted as stored, so the file removes them with the written ones.
  s.stored = batch.dropped;
  for (std::size_t i = 0; i < fates.size(); ++i) {
    // Any other fate, such as Waiting, leaves the row untouched, and it is read again by a later
    // Drain.
    if (fates[i].kind == TMeterFate::Stored) s.stored.push_back(batch.ids[i]);
    if (fates[i].kind != TMeterFate::Refused) continue;
    s.refused.push_back({batch.ids[i], fates[i].reason});
    thread_.InternalLog("Spool " + spool.DBName + ": readings of meter " + batch.meters[i]->COD_ID + " of " +
                        batch.created[i] + " refused by the output DB, kept and tried again within the hour - " +
                        fates[i].reason);
    refused_(fates[i].reason);
  }
  return s;
}

bool TSpoolDrain::Settle(TSQLiteData& spool, const std::string& file, TSettlement settlement) {
  if (spool.SpoolSettle(settlement.stored, settlement.refused)) {
    // Success clears the trouble mark, so the file is given the configured busy time-out again.
    troubled_.erase(file);
    return true;
  }
  Trouble(file);
  thread_.InternalLog("Spool " + spool.DBName + ": " + std::to_string(settlement.stored.size()) +
                      " row/s written cannot be removed now, they are removed once the file can be written - " +
                      spool.Errmsg);
  // Merged into any settlement already owed to this file, so ids from several failed tries pile up
  // together.
  TSettlement& left = unsettled_[file];
  left.stored.insert(left.stored.end(), settlement.stored.begin(), settlement.stored.end());
  left.refused.insert(left.refused.end(), settlement.refused.begin(), settlement.refused.end());
  return false;
}

}  // namespace calv
