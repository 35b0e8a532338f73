#pragma once
// The small SQLite helper of the service's state files: the per-connection meter state file
// (table EmeterData, kept by each IEC reader) and the per-plant report state file of the
// storage thread (table ReportData).
//
// Every statement opens the file, runs and closes it again, so another program (the
// management program resets a meter's tries in the same file) can use the file in between.
// The engine's file locking is the only arbitration: a statement waits up to the busy
// time-out for a lock held elsewhere, then fails like any other failure.
//
// One object belongs to one thread (its reader or its storage thread).

#include <cstdint>
#include <memory>
#include <string>

#include "base/date_time.h"
#include "base/helper_wrapper.h"
#include "db/db.h"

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
  explicit TSQLiteData(const std::string& fileName, int busyTimeoutMs = kStateFileBusyTimeoutMs);
  ~TSQLiteData();
  TSQLiteData(const TSQLiteData&) = delete;
  TSQLiteData& operator=(const TSQLiteData&) = delete;

  // False when the connection object could not be made (nothing can then be run).
  bool HasConnection() const { return SQliteEConnection != nullptr; }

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

  // Text of the last failure; empty after a success.
  std::string Errmsg;
  // The full file name.
  const std::string DBName;
  THelperWrapper HelperWrapper;

 private:
  std::unique_ptr<db::Connection> SQliteEConnection;
};

// The meter state file of a connection of a plant, without extension:
// folder + "/IEC870_" + connection identifier + "_" + plant identifier.
std::string MeterStateFileName(const std::string& folder, const std::string& conxId,
                               const std::string& plantId);

}  // namespace calv
