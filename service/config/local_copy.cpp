// Keeps the local copy usable. A file that cannot be opened, read or written would otherwise
// stop every plant for good while the source is healthy: it is set aside under another name
// (never deleted, it may still be wanted) and written afresh from what the thread holds, and
// what happened goes to the service log file.

#include <exception>
#include <filesystem>

#include "config/sql_config.h"

namespace calv {

namespace {

// SQLite's primary result codes (the low byte of an extended code).
constexpr int kSqlitePerm = 3;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteNotADb = 26;

// Files SQLite keeps beside a database; a hot journal left behind would be played back into
// the fresh copy.
const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

bool MoveCopy(const std::string& from, const std::string& to, std::error_code& ec) {
  std::filesystem::rename(from, to, ec);
  if (ec) return false;
  for (const char* suffix : kCompanions) {
    std::error_code ignored;
    if (std::filesystem::exists(from + suffix, ignored)) std::filesystem::rename(from + suffix, to + suffix, ignored);
  }
  return true;
}

void RemoveCopy(const std::string& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  for (const char* suffix : kCompanions) std::filesystem::remove(file + suffix, ignored);
}

// The engine's message may begin with the file, which the line names already.
std::string WithoutFile(const std::string& reason, const std::string& file) {
  const std::string head = file + ": ";
  return reason.rfind(head, 0) == 0 ? reason.substr(head.size()) : reason;
}

}  // namespace

void TSQLConfig::NoteLocalError(const std::exception& e) {
  lastStatementFileError_ = false;
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  if (error == nullptr) return;
  bool damaged = false;
  switch (error->Code() & 0xFF) {
    case kSqliteCorrupt:
    case kSqliteNotADb:
      damaged = true;
      break;
    case kSqlitePerm:
    case kSqliteReadOnly:
    case kSqliteIoErr:
    case kSqliteFull:
    case kSqliteCantOpen:
      break;
    default:
      return;
  }
  lastStatementFileError_ = true;
  // The first one tells what went wrong; the others follow from it.
  if (!localFault_) localFault_ = LocalFault{e.what(), damaged};
}

std::optional<TSQLConfig::LocalFault> TSQLConfig::ProbeLocalCopy() {
  std::error_code ec;
  if (!std::filesystem::exists(LocalDB_, ec)) return std::nullopt;
  db::Connection& local = Store(true);
  // The file as it is on disk now, not as an open connection last saw it.
  local.Close();
  try {
    // Reads every page, so damage anywhere shows, not only in the first page.
    const db::ResultSet rs = local.Query("PRAGMA quick_check", {}, 3);
    std::string found;
    for (const db::Row& row : rs) {
      const std::string text = row.AsString(rs.ColumnNames().at(0));
      if (text == "ok") return std::nullopt;
      found += (found.empty() ? "" : "; ") + text;
    }
    return LocalFault{found.empty() ? "no answer to the check" : found, true};
  } catch (const db::DbError& e) {
    const int code = e.Code() & 0xFF;
    const bool access = code == kSqlitePerm || code == kSqliteCantOpen || code == kSqliteIoErr;
    return LocalFault{e.what(), !access};
  } catch (const std::exception& e) {
    return LocalFault{e.what(), true};
  }
}

std::optional<TSQLConfig::LocalFault> TSQLConfig::LocalCopyFault() {
  if (localFault_) {
    std::optional<LocalFault> fault = std::move(localFault_);
    localFault_.reset();
    return fault;
  }
  return ProbeLocalCopy();
}

bool TSQLConfig::LocalWrite(const std::function<bool()>& write) {
  if (localUnusable_) return false;
  localFault_.reset();
  if (write()) return true;
  std::optional<LocalFault> fault = LocalCopyFault();
  if (!fault) return false;  // the statement failed, not the file
  if (recoveryTried_) {
    EnterUnusable(fault->reason);
    return false;
  }
  if (!RecoverLocalCopy(*fault)) return false;
  localFault_.reset();
  if (write()) return true;
  if (std::optional<LocalFault> again = LocalCopyFault()) EnterUnusable(again->reason);
  return false;
}

std::string TSQLConfig::SetAsideName() const {
  const std::string base = LocalDB_ + ".damaged-" + FormatDateTime("yyyymmdd-hhnnss", Now());
  std::string name = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(name, ec); ++n) name = base + "-" + std::to_string(n);
  return name;
}

bool TSQLConfig::RecoverLocalCopy(const LocalFault& fault) {
  recoveryTried_ = true;
  localFault_.reset();
  Store(true).Close();
  std::string aside;
  std::error_code ec;
  if (std::filesystem::exists(LocalDB_, ec)) {
    aside = SetAsideName();
    if (!MoveCopy(LocalDB_, aside, ec)) {
      if (fault.damaged) damagedPending_ = fault;
      EnterUnusable(fault.reason + "; it cannot be set aside: " + ec.message());
      return false;
    }
    FileLog("Local DB " + LocalDB_ + " cannot be used (" + WithoutFile(fault.reason, LocalDB_) +
            "): set aside as " + aside);
  }
  damagedPending_.reset();
  if (WriteWholeCopy()) {
    localUnusable_ = false;
    rebuildPending_ = true;
    return true;
  }
  const std::optional<LocalFault> again = LocalCopyFault();
  Store(true).Close();
  if (!aside.empty() && !fault.damaged) {
    // Not even a fresh file can be written here: the old one, still readable, serves the
    // next start better than an empty one.
    RemoveCopy(LocalDB_);
    MoveCopy(aside, LocalDB_, ec);
  }
  EnterUnusable(again ? again->reason : fault.reason);
  return false;
}

void TSQLConfig::RescueLocalCopy(const LocalFault& fault) {
  // Should the source be out of reach too, the plants run from whatever the file still
  // gives; each of them is loaded again from the source as soon as it answers, since what
  // was read may be incomplete.
  rescuing_ = true;
  LoadLocalData();
  rescuing_ = false;
  for (TReaderGroup& g : LocalClnts_) g.updated_timestamp.clear();
  partialLocal_.clear();
  rescued_ = true;
  RecoverLocalCopy(fault);
}

bool TSQLConfig::WriteInstance() {
  return ReplaceInto(configsql::kInstancesTable, configsql::InstanceRow(MainRDAP_));
}

bool TSQLConfig::WriteWholeCopy() {
  auto hold = HoldStore(true);
  if (!CreateTables()) return false;
  bool ok = true;
  if (!MainRDAP_.CALVASTRO3_NAME.empty()) ok = WriteInstance();
  for (const TReaderGroup& g : LocalClnts_) {
    if (!ok) break;
    ok = SaveGroup(g);
  }
  if (ok) resaveAll_ = false;
  return ok;
}

void TSQLConfig::EnterUnusable(const std::string& reason) {
  if (!localUnusable_) {
    FileLog("Local DB " + LocalDB_ + " cannot be written (" + WithoutFile(reason, LocalDB_) +
            "): Groups run from remote DB without a local copy");
  }
  localUnusable_ = true;
}

void TSQLConfig::RetryLocalCopy() {
  if (!localUnusable_ || recoveryTried_) return;
  if (damagedPending_) {
    const LocalFault fault = *damagedPending_;
    if (RecoverLocalCopy(fault)) localUnusable_ = false;
    return;
  }
  recoveryTried_ = true;
  localFault_.reset();
  if (WriteWholeCopy()) {
    localUnusable_ = false;
    FileLog("Local DB " + LocalDB_ + " written again: " + std::to_string(LocalClnts_.size()) + " Group/s");
  }
  localFault_.reset();
}

}  // namespace calv
