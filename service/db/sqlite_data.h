#pragma once
// The small SQLite helper of the service's state files: the per-connection meter state file
// (table EmeterData, kept by each IEC reader, and beside it the spool of readings on their way
// to the output database) and the per-plant report state file of the storage thread (table
// ReportData).
//
// Every statement opens the file, runs and closes it again, so another program (the
// management program resets a meter's tries in the same file) can use the file in between.
// The engine's file locking is the only arbitration: a statement waits up to the busy
// time-out for a lock held elsewhere, then fails like any other failure.
//
// One object belongs to one thread (its reader or its storage thread); a meter state file is
// written by its reader and by the storage thread that empties its spool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/helper_wrapper.h"
#include "db/db.h"
#include "db/state_spool.h"

namespace calv {

// How long a statement on a state file waits for a lock held by another program.
inline constexpr int kStateFileBusyTimeoutMs = 5000;

// A meter's reading progress as the meter state file keeps it: the fields of the same names
// of the meter's reading record.
struct TMeterProgress {
  TDateTime fecha_ult_intento = 0;
  TDateTime fecha_ult_curva_1 = 0;
  TDateTime fecha_ult_curva_2 = 0;
  TDateTime fecha_ult_curva_3 = 0;
  TDateTime fecha_ult_cierre = 0;
  TDateTime fecha_ult_evento = 0;
  int32_t intentos_dia = 0;

  bool operator==(const TMeterProgress&) const = default;
};

// What reading a meter's row found. An error (a locked, unreadable or broken file) is never
// reported as a missing row, so a caller does not replace saved progress by defaults.
enum class TMeterRowResult { Found, NoRow, Error };

class TSQLiteData {
 public:
  // fileName is the state file without its extension; ".sqlite3" is appended. Nothing is
  // opened yet; the file is created by the first statement when it does not exist.
  // Without `create`, a missing file is not made: every statement on it fails.
  explicit TSQLiteData(const std::string& fileName, int busyTimeoutMs = kStateFileBusyTimeoutMs, bool create = true);
  ~TSQLiteData();
  TSQLiteData(const TSQLiteData&) = delete;
  TSQLiteData& operator=(const TSQLiteData&) = delete;

  // False when the connection object could not be made (nothing can then be run).
  bool HasConnection() const { return SQliteEConnection != nullptr; }
  // From any thread: no statement on the file waits past `deadline` (for a lock another
  // program holds, say); db::Connection::EndWaitsBy.
  void EndWaitsBy(std::chrono::steady_clock::time_point deadline) noexcept {
    if (SQliteEConnection) SQliteEConnection->EndWaitsBy(deadline);
  }

  // Opens the file, runs the statement with its values bound and closes the file again.
  // False, with Errmsg set, on failure; an empty statement is false with Errmsg empty.
  bool ExecESQLiteCommand(const std::string& sql, const db::Params& params = {});
  // The same for a query; the rows are copied out before the file is closed.
  bool QueryRows(const std::string& sql, const db::Params& params, db::ResultSet& rows);

  // --- The meter state file -----------------------------------------------------------

  // Makes sure table EmeterData exists, and gives a file made before the events column
  // existed that column. "OK", the error text, or "SQlite Connection Error".
  // A file that is no database (or a broken one) would never open again: it is set aside
  // under a new name (never deleted), a new file is made, and SetAsideName and Damage say so.
  // A file that is only locked is left alone and fails as any other failure.
  std::string SQLiteInit();
  // After SQLiteInit: where a damaged file was moved, and what was wrong with it; empty when
  // nothing was set aside.
  std::string SetAsideName;
  std::string Damage;
  // Reads the meter's row. NoRow and Error leave `data` unchanged; Error sets Errmsg. A row
  // of a file that still lacks the events column gives fecha_ult_evento 1 (31/12/1899), and
  // the column is added.
  TMeterRowResult getMeter(const std::string& key, TMeterProgress& data);
  // Replaces the meter's row. False with Errmsg on failure.
  bool SetMeter(const std::string& key, const TMeterProgress& data);

  // --- What reads left due of a meter -------------------------------------------------
  //
  // Table DueParts beside EmeterData: one row per meter and reading (1 to 5, as the reading
  // cycle numbers them) with the text of what is due of it, written with the meter's progress.
  // A file of an older version gains the table when it is next opened.

  // Makes sure the table exists. False with Errmsg on failure.
  bool DuePartsInit();
  // The meter's rows, by reading. False with Errmsg when the file cannot be read.
  bool GetDueParts(const std::string& key, std::map<int, std::string>& parts);

  // --- The spool of the meter state file (db/state_spool.cpp) ------------------------
  //
  // Table PendingReadings beside EmeterData. A reader writes a try's spool row and the
  // meter's progress in one transaction, committed with a full sync, so the file holds
  // either both or neither, whatever stops the process; the plant's storage thread removes
  // a row once the output database has committed its readings, and keeps one the output
  // refuses with the reason, for its next run. Write transactions take the file's write lock
  // when they begin, so the reader and the storage thread never wait for each other holding
  // a lock. A file of an older version gains the refusal's columns when it is next used.

  // Makes sure the spool table exists. False with Errmsg on failure.
  bool SpoolInit();
  // One transaction: the spool row (when given; its id is assigned), the meter's progress row
  // and, when given, what is due of it in place of what was. False with Errmsg when it was not
  // committed: then none of it is in the file.
  bool SaveTry(const std::string& key, const TMeterProgress& data, const TSpoolRow* row,
               const std::map<int, std::string>* due = nullptr);
  // The storage thread's run (not 0): the rows it refused are passed over by SpoolHasRows
  // and SpoolRows until another run tries them again. 0 passes over none.
  int64_t SpoolRun = 0;
  // Whether the spool holds rows of the plant that are not set aside; a file without the
  // spool table holds none. False with Errmsg when the file cannot be read.
  bool SpoolHasRows(const std::string& plantId, bool& has);
  // The plant's rows after `afterId` that are not set aside, in id order, at most `limit`
  // of them and no more payload bytes than `maxBytes` (the first row always comes); a
  // payload above `maxPayload` bytes is not read (unreadable). False with Errmsg on failure.
  bool SpoolRows(const std::string& plantId, int64_t afterId, std::size_t limit, std::size_t maxPayload,
                 std::vector<TSpoolRow>& rows, std::size_t maxBytes = SIZE_MAX);
  // One transaction: removes the rows the output database has, and marks those it refused
  // with their reason and SpoolRun. False with Errmsg when nothing changed.
  bool SpoolSettle(const std::vector<int64_t>& stored, const std::vector<TSpoolRefusal>& refused);
  bool SpoolDelete(const std::vector<int64_t>& ids) { return SpoolSettle(ids, {}); }
  // Keeps a row that cannot be stored out of every later SpoolRows. False with Errmsg.
  bool SpoolSetAside(int64_t id);

  // Text of the last failure; empty after a success.
  std::string Errmsg;
  // The full file name.
  const std::string DBName;
  THelperWrapper HelperWrapper;

 private:
  // Opens the file, runs `body` on the connection and closes the file again. False, with
  // Errmsg set, when there is no connection or the body throws.
  bool OnFile(const std::function<void(db::Connection&)>& body);
  // A write transaction that takes the write lock at once, so two writers never both hold a
  // read lock and wait for each other; its commit syncs the file to the disk.
  static void WriteTransaction(db::Connection& c, const std::function<void(db::Connection&)>& body);
  // Gives a spool of an older version the refusal's columns.
  static void UpgradeSpool(db::Connection& c);
  // The meter's EmeterData row as the parameters of its replace statement.
  db::Params MeterRow(const std::string& key, const TMeterProgress& data) const;

  std::unique_ptr<db::Connection> SQliteEConnection;
};

// The meter state file of a connection of a plant, without extension:
// folder + "/IEC870_" + connection identifier + "_" + plant identifier.
std::string MeterStateFileName(const std::string& folder, const std::string& conxId,
                               const std::string& plantId);
// The report state file of a plant, without extension: folder + "/Autoreport_" + plant
// identifier.
std::string ReportStateFileName(const std::string& folder, const std::string& plantId);

// Bytes a file's name may hold (without its folder).
inline constexpr std::size_t kFileNameBytes = 255;
// Bytes of the longest name among a database file of this name (folder and extension left
// out) and the files the engine keeps beside it: "<name>.sqlite3-journal".
std::size_t DbFileNameBytes(const std::string& name);

}  // namespace calv
