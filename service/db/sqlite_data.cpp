#include "db/sqlite_data.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace calv {

namespace {

// The management program and older services open the same file: these texts are its format.
constexpr std::string_view kCreateEmeterData =
    "CREATE TABLE IF NOT EXISTS `EmeterData` (`cod_id_unique` TEXT NOT NULL,`fecha_ult_intento` TEXT, "
    "`fecha_ult_curva_1` TEXT, `fecha_ult_curva_2` TEXT, `fecha_ult_curva_3` TEXT, `fecha_ult_cierre` TEXT, "
    "`fecha_ult_evento` TEXT, `intentos_dia` Integer,  PRIMARY KEY (\"cod_id_unique\"));";
constexpr std::string_view kAddEventColumn = " ALTER TABLE EmeterData ADD COLUMN fecha_ult_evento TEXT";
constexpr std::string_view kSelectMeter = "select * from `EmeterData` where `cod_id_unique` = ?;";
constexpr std::string_view kReplaceMeter =
    "REPLACE INTO `EmeterData` (`cod_id_unique`,`fecha_ult_intento`,`fecha_ult_curva_1`,`fecha_ult_curva_2`,"
    "`fecha_ult_curva_3`,`fecha_ult_cierre`,`fecha_ult_evento`,`intentos_dia` )VALUES ( ?, ?, ?, ?, ?, ?, ?, ? ); ";

// What reads left due of a meter, beside its progress.
constexpr std::string_view kCreateDueParts =
    "CREATE TABLE IF NOT EXISTS `DueParts` (`cod_id_unique` TEXT NOT NULL, `reading` INTEGER NOT NULL, `due` TEXT "
    "NOT NULL, PRIMARY KEY (`cod_id_unique`, `reading`));";
constexpr std::string_view kSelectDueParts = "SELECT `reading`, `due` FROM `DueParts` WHERE `cod_id_unique` = ?;";
constexpr std::string_view kDeleteDueParts = "DELETE FROM `DueParts` WHERE `cod_id_unique` = ?;";
constexpr std::string_view kInsertDuePart = "INSERT INTO `DueParts` (`cod_id_unique`, `reading`, `due`) VALUES (?, ?, ?);";

// The reader's half of the spool (db/state_spool.cpp has the rest): a try's readings.
// The payload travels as text; the cast keeps its bytes as they are.
constexpr std::string_view kInsertSpool =
    "INSERT INTO `PendingReadings` (`cod_id_group`,`cod_id_unique`,`payload`,`created`) VALUES (?, ?, CAST(? AS "
    "BLOB), ?);";

constexpr const char* kNoConnection = "SQlite Connection Error";
constexpr const char* kDbExtension = ".sqlite3";
constexpr TDateTime kNoEventColumn = 1;  // 31/12/1899: what a file without the column reads as

// Closes the connection on every way out of a statement.
class OpenScope {
 public:
  explicit OpenScope(db::Connection& c) : c_(c) {}
  ~OpenScope() { c_.Close(); }
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;

 private:
  db::Connection& c_;
};

}  // namespace

TSQLiteData::TSQLiteData(const std::string& fileName, int busyTimeoutMs, bool create)
    : DBName(fileName + kDbExtension) {
  try {
    const char* mode = create ? "OpenMode=CreateUTF8" : "OpenMode=ReadWrite";
    SQliteEConnection = db::CreateConnection({"Database=" + DBName, mode, "foreign_keys = ON",
                                              "DriverID=SQLite", "DateTimeFormat=Binary",
                                              "BusyTimeout=" + std::to_string(busyTimeoutMs)});
  } catch (const std::exception& e) {
    // The object still exists; every operation then reports the missing connection.
    Errmsg = e.what();
  }
}

TSQLiteData::~TSQLiteData() = default;

void TSQLiteData::WriteTransaction(db::Connection& c, const std::function<void(db::Connection&)>& body) {
  c.Execute("PRAGMA synchronous = FULL");
  c.Execute("BEGIN IMMEDIATE");
  try {
    body(c);
    c.Execute("COMMIT");
  } catch (...) {
    try {
      c.Execute("ROLLBACK");
    } catch (const std::exception&) {
      // Closing the connection rolls back what is left.
    }
    throw;
  }
}

bool TSQLiteData::OnFile(const std::function<void(db::Connection&)>& body) {
  Errmsg.clear();
  if (!SQliteEConnection) {
    Errmsg = kNoConnection;
    return false;
  }
  OpenScope scope(*SQliteEConnection);
  try {
    body(*SQliteEConnection);
    return true;
  } catch (const std::exception& e) {
    Errmsg = e.what();
    return false;
  }
}

bool TSQLiteData::ExecESQLiteCommand(const std::string& sql, const db::Params& params) {
  Errmsg.clear();
  if (sql.empty()) return false;
  return OnFile([&](db::Connection& c) { c.Execute(sql, params); });
}

bool TSQLiteData::QueryRows(const std::string& sql, const db::Params& params, db::ResultSet& rows) {
  return OnFile([&](db::Connection& c) { rows = c.Query(sql, params, db::kNoRowLimit); });
}

namespace {

// SQLite's primary result codes of a file that is not a sound database.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADb = 26;

bool IsDamage(int code) {
  const int primary = code & 0xFF;
  return primary == kSqliteCorrupt || primary == kSqliteNotADb;
}

// The damaged file and its companions go to a name of their own; the file's name is free
// again for a new one. Empty, with the reason in `error`, when the file could not be moved.
std::string SetAside(const std::string& file, std::string& error) {
  const std::string stamp = FormatDateTime("yyyymmdd-hhnnss", Now());
  std::string aside = file + ".damaged-" + stamp;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(aside, ec); ++n) aside = file + ".damaged-" + stamp + "-" + std::to_string(n);
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    error = ec.message();
    return "";
  }
  // A journal left beside the new file would be played back into it.
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    if (std::filesystem::exists(file + companion, ec)) std::filesystem::rename(file + companion, aside + companion, ec);
  }
  return aside;
}

}  // namespace

std::string TSQLiteData::SQLiteInit() {
  SetAsideName.clear();
  Damage.clear();
  if (!SQliteEConnection) return kNoConnection;
  try {
    OpenScope scope(*SQliteEConnection);
    SQliteEConnection->Open();
  } catch (const db::DbError& e) {
    if (!IsDamage(e.Code())) return e.what();
    Damage = e.what();
    std::string error;
    SetAsideName = SetAside(DBName, error);
    if (SetAsideName.empty()) return Damage + " - the file cannot be set aside: " + error;
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!ExecESQLiteCommand(std::string(kCreateEmeterData))) return Errmsg;
  // A file made before the events column existed gains it now, so the first write of a
  // meter that has no row yet does not fail on the missing column.
  db::ResultSet columns;
  if (!QueryRows("PRAGMA table_info(`EmeterData`)", {}, columns)) return Errmsg;
  bool hasEvents = false;
  for (const db::Row& c : columns) hasEvents = hasEvents || c.AsString("name") == "fecha_ult_evento";
  if (!hasEvents && !ExecESQLiteCommand(std::string(kAddEventColumn))) return Errmsg;
  return "OK";
}

TMeterRowResult TSQLiteData::getMeter(const std::string& key, TMeterProgress& data) {
  Errmsg.clear();
  db::ResultSet rows;
  if (!QueryRows(std::string(kSelectMeter), {key}, rows)) return TMeterRowResult::Error;
  if (rows.Empty()) return TMeterRowResult::NoRow;

  // Read into a copy first: a row that cannot be read leaves the caller's values alone.
  TMeterProgress read;
  bool missingEvents = false;
  try {
    const db::Row& row = rows[0];
    const auto date = [&](const char* column) { return HelperWrapper.SafeStrToDatetime(row.AsString(column)); };
    read.fecha_ult_intento = date("fecha_ult_intento");
    read.fecha_ult_curva_1 = date("fecha_ult_curva_1");
    read.fecha_ult_curva_2 = date("fecha_ult_curva_2");
    read.fecha_ult_curva_3 = date("fecha_ult_curva_3");
    read.fecha_ult_cierre = date("fecha_ult_cierre");
    missingEvents = !row.HasColumn("fecha_ult_evento");
    read.fecha_ult_evento = missingEvents ? kNoEventColumn : date("fecha_ult_evento");
    read.intentos_dia = row.AsInteger("intentos_dia");
  } catch (const std::exception& e) {
    Errmsg = e.what();
    return TMeterRowResult::Error;
  }
  data = read;
  if (missingEvents) {
    // The row was read; a failing upgrade only means the next write fails as well.
    ExecESQLiteCommand(std::string(kAddEventColumn));
    Errmsg.clear();
  }
  return TMeterRowResult::Found;
}

db::Params TSQLiteData::MeterRow(const std::string& key, const TMeterProgress& data) const {
  const auto text = [&](TDateTime v) -> db::Value { return HelperWrapper.SafeDatetimetostr(v); };
  return {key,
          text(data.fecha_ult_intento),
          text(data.fecha_ult_curva_1),
          text(data.fecha_ult_curva_2),
          text(data.fecha_ult_curva_3),
          text(data.fecha_ult_cierre),
          text(data.fecha_ult_evento),
          static_cast<int64_t>(data.intentos_dia)};
}

bool TSQLiteData::SetMeter(const std::string& key, const TMeterProgress& data) {
  return ExecESQLiteCommand(std::string(kReplaceMeter), MeterRow(key, data));
}

bool TSQLiteData::SaveTry(const std::string& key, const TMeterProgress& data, const TSpoolRow* row,
                          const std::map<int, std::string>* due) {
  return OnFile([&](db::Connection& file) {
    WriteTransaction(file, [&](db::Connection& c) {
      if (row != nullptr) {
        c.Execute(std::string(kInsertSpool), {row->plantId, row->meterKey, row->payload, row->created});
      }
      c.Execute(std::string(kReplaceMeter), MeterRow(key, data));
      if (due != nullptr) {
        c.Execute(std::string(kDeleteDueParts), {key});
        for (const auto& [reading, text] : *due) {
          c.Execute(std::string(kInsertDuePart), {key, static_cast<int64_t>(reading), text});
        }
      }
    });
  });
}

bool TSQLiteData::DuePartsInit() {
  return ExecESQLiteCommand(std::string(kCreateDueParts));
}

bool TSQLiteData::GetDueParts(const std::string& key, std::map<int, std::string>& parts) {
  parts.clear();
  db::ResultSet rows;
  if (!QueryRows(std::string(kSelectDueParts), {key}, rows)) return false;
  try {
    for (const db::Row& row : rows) parts[static_cast<int>(row.AsInteger("reading"))] = row.AsString("due");
  } catch (const std::exception& e) {
    Errmsg = e.what();
    parts.clear();
    return false;
  }
  return true;
}

std::string MeterStateFileName(const std::string& folder, const std::string& conxId,
                               const std::string& plantId) {
  return folder + "/IEC870_" + conxId + "_" + plantId;
}

std::string ReportStateFileName(const std::string& folder, const std::string& plantId) {
  return folder + "/Autoreport_" + plantId;
}

std::size_t DbFileNameBytes(const std::string& name) {
  return name.size() + std::string_view(kDbExtension).size() + std::string_view("-journal").size();
}

}  // namespace calv
