#include "storage/sql_data.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/main_thread.h"
#include "model/held_readings.h"
#include "model/spool_payload.h"
#include "storage/output_tables.h"
#include "storage/reports.h"

namespace calv {

namespace {

const std::string kDashes(30, '-');
constexpr std::size_t kSqliteStatementsPerCommit = 20000;
// Spool rows read and written at a time: a row holds one try of one meter, mostly a few
// kilobytes, some hundreds when a meter had many days to catch up.
constexpr std::size_t kSpoolBatch = 16;
constexpr std::size_t kSpoolBatchBytes = 16u << 20;
// How long the last cycle of a stopping thread goes on emptying spools; what is left waits
// in the files for the plant's next storage thread.
constexpr auto kStopDrainBudget = std::chrono::seconds(2);
constexpr std::string_view kStateFilePrefix = "IEC870_";
constexpr std::string_view kStateFileExtension = ".sqlite3";

std::string FoldCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// MySQL errors after which the connection, or the transaction on it, is gone: client-side
// errors (2000-2999: refused, lost, timed out) and the server's own ways of ending a
// session or rolling a transaction back.
bool IsMySqlConnectionFailure(int code) {
  if (code >= 2000 && code < 3000) return true;
  switch (code) {
    case 1021:  // disk full
    case 1040:  // too many connections
    case 1053:  // server shutdown
    case 1114:  // table full
    case 1152:  // aborted connection
    case 1205:  // lock wait timeout
    case 1213:  // deadlock: the transaction was rolled back
    case 1290:  // read-only server
    case 1317:  // query interrupted
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

// SQLite result codes (primary part) that mean the file cannot be written now, as opposed
// to a fault of one statement.
bool IsSqliteConnectionFailure(int code) {
  switch (code & 0xFF) {
    case 5:   // busy
    case 6:   // locked
    case 7:   // out of memory
    case 8:   // read-only
    case 9:   // interrupted
    case 10:  // I/O error
    case 11:  // corrupt
    case 13:  // full
    case 14:  // cannot open
    case 15:  // lock protocol
    case 26:  // not a database
      return true;
    default:
      return false;
  }
}

db::Params Bound(std::vector<std::string>&& values) {
  db::Params p;
  p.reserve(values.size());
  for (auto& v : values) p.emplace_back(std::move(v));
  return p;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

// Builds the missing lookup indexes of a MySQL output database on a connection of its own,
// beside the storage cycles. On a large table a build runs far longer than the cycle's
// statement time-out allows, and it would keep the readings from being written meanwhile;
// the server builds the index while rows keep going in. A stop cuts a build short (the
// server is told to end the builder's connection), and it is tried again at the next start.
class TIndexBuilder {
 public:
  // Time a build may take before the server counts as gone.
  static constexpr int kBuildTimeoutS = 3600;

  TIndexBuilder(std::vector<std::string> params, TConnectionFactory connect,
                std::function<void(const std::string&)> log)
      : params_(std::move(params)), connect_(std::move(connect)), log_(std::move(log)) {
    params_.push_back("ReadTimeout=" + std::to_string(kBuildTimeoutS));
    thread_ = std::thread([this] { Run(); });
  }
  ~TIndexBuilder() {
    stopping_.store(true);
    const int64_t id = connectionId_.load();
    if (id >= 0 && !done_.load()) {
      try {
        // The builder's connection waits in the server; only the server can end the build.
        // The whole connection goes, not just its statement: a build that had not reached the
        // server yet would otherwise start after the kill and wait for its table's lock.
        auto killer = Connect(params_);
        killer->Execute("KILL CONNECTION " + std::to_string(id));
      } catch (const std::exception& e) {
        log_("Index build not stopped: " + db::MaskPasswords(e.what()));
      }
    }
    // Its last log lines wait for the main thread, which may be the one stopping it.
    if (MainThread::Instance().IsMainThread()) MainThread::Instance().WaitUntil([this] { return done_.load(); });
    thread_.join();
  }
  TIndexBuilder(const TIndexBuilder&) = delete;
  TIndexBuilder& operator=(const TIndexBuilder&) = delete;

 private:
  std::unique_ptr<db::Connection> Connect(const std::vector<std::string>& params) const {
    return connect_ ? connect_(params) : db::CreateConnection(params);
  }

  void Run() {
    try {
      auto c = Connect(params_);
      c->Open();
      const db::ResultSet id = c->Query("SELECT CONNECTION_ID() AS id");
      if (!id.Empty()) connectionId_.store(id[0].AsInt64("id"));
      for (const TOutputIndex& index : OutputIndexes()) {
        if (stopping_.load()) break;
        const std::string what = "index " + index.Name + " on " + index.Table;
        try {
          const db::ResultSet rows = c->Query(kMySqlIndexExists, {index.Table, index.Name});
          if (!rows.Empty() && rows[0].AsInt64("n") > 0) continue;
          log_("Building " + what + " on a connection of its own; readings are written meanwhile");
          const auto started = std::chrono::steady_clock::now();
          c->Execute(CreateIndexStatement(index, TSQL_Server_type::DBMySQL));
          const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
          log_("Built " + what + " in " + std::to_string(took.count()) + " s");
        } catch (const db::DbError& e) {
          if (stopping_.load()) {
            log_("Build of " + what + " stopped; it is tried again at the next start");
            break;
          }
          log_("Could not build " + what + ", tried again at the next start: " + std::string(e.what()));
          if (IsMySqlConnectionFailure(e.Code())) break;
        }
      }
    } catch (const std::exception& e) {
      log_("Indexes not built, tried again at the next start: " + db::MaskPasswords(e.what()));
    }
    done_.store(true);
    MainThread::Instance().Wake();
  }

  std::vector<std::string> params_;
  TConnectionFactory connect_;
  std::function<void(const std::string&)> log_;
  std::atomic<int64_t> connectionId_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TSQLData::TSQLData(const Tdata& AIDdata, const TReaderGroup& APlanta, const std::string& AFolder,
                   const std::string& ACommonFolder, IDeviceExchange& Devices_, TStorageOptions Options_)
    : TBaseThread(AIDdata),
      Devices(Devices_),
      Options(std::move(Options_)),
      SQL_config(APlanta.sql_connection),
      COD_ID_PLANTA(AIDdata.OwnerID),
      NombrePlanta(APlanta.group_name),
      AppFolder(AFolder),
      CommonFolder(ACommonFolder),
      AutoReport(APlanta.AutoReport) {
  for (const Tconnection& conx : APlanta.conexiones) {
    for (const DevicePtr& dev : conx.DISPOSITIVOS) {
      const TContador* meter = dev.AsContador();
      if (meter == nullptr) continue;
      DevIDAssigned.push_back(meter->COD_ID);
      DevCups.push_back(meter->conf.cups);
      ConfiguredKeys.insert(FoldCase(meter->COD_ID_UNIQUE));
    }
  }
  ReportStems = ReportFileStems(NombrePlanta, DevIDAssigned, DevCups);
}

TSQLData::~TSQLData() {
  Terminate();
  WaitFor();
  IndexBuilder.reset();
}

void TSQLData::Execute() {
  TBaseThread::Execute();
  InternalLog(" SQL Data Storage is starting... ");
  InternalLog(kDashes);
  if (PrepareOutput()) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastCheck{};
    bool first = true;
    while (!Terminated()) {
      if (!first && Wake().WaitUntil(lastCheck + Options.Period, false) != TWakeSignal::Woken::Timeout) continue;
      first = false;
      lastCheck = Clock::now();
      try {
        Do_Stuff();
        RunAutoReport();
      } catch (const std::exception& e) {
        InternalLog(std::string("Error : ") + e.what());
      }
    }
    try {
      StoreBeforeEnd();
    } catch (const std::exception& e) {
      InternalLog(std::string("Error : ") + e.what());
    }
  }
  StorageConfig.reset();
  CloseOutput();
  RemSQLConnection.reset();
}

bool TSQLData::PrepareOutput() {
  try {
    ConnectionParams.clear();
    if (SQL_config.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
      InternalLog("Using MySQL as data output DB:");
      ConnectionParams = {"Database=" + SQL_config.DATABASE, "User_Name=" + SQL_config.USERNAME,
                          "Password=" + SQL_config.PASSWORD, "Server=" + SQL_config.HOSTNAME,
                          "Port=" + std::to_string(SQL_config.PORT), "DriverID=MySQL"};
    } else {
      InternalLog("Using SQLite as data output DB:");
      std::filesystem::path file(SQL_config.DATABASE);
      if (!file.is_absolute()) file = std::filesystem::path(AppFolder) / file;
      SqliteFolder = file.parent_path().string();
      // A folder that cannot be made now is tried again by every cycle, which reports it.
      std::error_code ec;
      std::filesystem::create_directories(SqliteFolder, ec);
      ConnectionParams = {"Database=" + file.string(), "OpenMode=CreateUTF8", "foreign_keys = ON",
                          "DateTimeFormat=Binary"};
      if (!SQL_config.PASSWORD.empty()) ConnectionParams.push_back("Password=aes-256:" + SQL_config.PASSWORD);
      ConnectionParams.push_back("DriverID=SQLite");
    }
    InternalLog(kDashes);
    InternalLog("Source configuration DB Parameters:");
    for (std::size_t i = 0; i + 1 < ConnectionParams.size(); ++i) {
      InternalLog("    " + db::MaskPasswords(ConnectionParams[i]));
    }
    InternalLog(kDashes);
    RemSQLConnection = Options.Connect ? Options.Connect(ConnectionParams) : db::CreateConnection(ConnectionParams);
    PrepareReports();
    FindSpoolFiles();
    InternalLog(kDashes);
    return true;
  } catch (const std::exception& e) {
    InternalLog("Error : " + db::MaskPasswords(e.what()));
    return false;
  }
}

bool TSQLData::OpenOutput() {
  try {
    if (!RemSQLConnection) throw db::DbError("no output connection");
    if (!SqliteFolder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(SqliteFolder, ec);
    }
    RemSQLConnection->Open();
    return true;
  } catch (const std::exception& e) {
    InternalLog("Remote SQL Server connection error : " + db::MaskPasswords(e.what()));
    return false;
  }
}

void TSQLData::CloseOutput() {
  if (RemSQLConnection) RemSQLConnection->Close();
}

bool TSQLData::IsConnectionFailure(const db::DbError& e) const {
  if (!RemSQLConnection || !RemSQLConnection->IsOpen()) return true;
  return RemSQLConnection->Driver() == db::Engine::DBMySQL ? IsMySqlConnectionFailure(e.Code())
                                                           : IsSqliteConnectionFailure(e.Code());
}

bool TSQLData::ExecStatements(std::vector<TSqlStatement>&& statements) {
  // A meter's statements log their lines in one hand-off.
  std::vector<std::string> lines;
  lines.reserve(statements.size() * 2);
  bool ok = true;
  for (TSqlStatement& s : statements) {
    // The text is made before the values move into the statement's parameters.
    std::string text = StatementText(s, SQL_config.SQL_SERVER_TYPE);
    lines.push_back(kDashes);
    try {
      RemSQLConnection->Execute(s.Sql, Bound(std::move(s.Values)));
      text.insert(0, " -> ");
      lines.push_back(std::move(text));
    } catch (const db::DbError& e) {
      lines.push_back("SQL Error : " + std::string(e.what()) + "   " + text);
      if (IsConnectionFailure(e)) {
        ok = false;
        break;
      }
    }
  }
  InternalLog(lines);
  return ok;
}

// Transaction control, not logged; false when the connection failed.
bool TSQLData::ExecText(const std::string& sql) {
  try {
    RemSQLConnection->Execute(sql);
    return true;
  } catch (const db::DbError& e) {
    InternalLog("SQL Error : " + std::string(e.what()) + "   " + sql);
    return false;
  }
}

bool TSQLData::CreateOutputTables() {
  std::vector<TSqlStatement> statements;
  for (auto& sql : CreateTables(SQL_config.SQL_SERVER_TYPE)) statements.push_back({std::move(sql), {}});
  if (!ExecStatements(std::move(statements))) return false;
  if (!IndexesDone) CreateOutputIndexes();
  return RemSQLConnection->IsOpen();
}

// Once per thread: without them every row's duplicate test reads its whole table. A failure
// only costs speed, so it is logged and not tried again until the thread starts anew. MySQL
// builds them beside the cycles (TIndexBuilder); SQLite, whose writers lock the whole file
// anyway, here.
void TSQLData::CreateOutputIndexes() {
  if (SQL_config.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    IndexesDone = true;
    IndexBuilder =
        std::make_unique<TIndexBuilder>(ConnectionParams, Options.ConnectIndexBuilder,
                                        [this](const std::string& line) { InternalLog(line); });
    return;
  }
  std::vector<TSqlStatement> statements;
  for (const TOutputIndex& index : OutputIndexes()) {
    statements.push_back({CreateIndexStatement(index, SQL_config.SQL_SERVER_TYPE), {}});
  }
  if (ExecStatements(std::move(statements))) IndexesDone = true;
}

void TSQLData::TakeOut() {
  std::vector<DevicePtr> taken = Devices.TakeMeters(COD_ID_PLANTA);
  for (DevicePtr& dev : taken) {
    TContador* meter = dev.AsContador();
    if (meter == nullptr) continue;
    if (!meter->SpoolFile.empty()) {
      SpoolFiles.insert(meter->SpoolFile);
      meter->SpoolFile.clear();
    }
    if (!HoldsSomething(*meter)) continue;  // a notice only
    const auto same = std::find_if(Pending.begin(), Pending.end(), [&](const DevicePtr& p) {
      return p->COD_ID_UNIQUE == meter->COD_ID_UNIQUE;
    });
    if (same == Pending.end()) {
      Pending.push_back(std::move(dev));
      continue;
    }
    // One entry per meter however long the output is away: the newer report takes the
    // earlier one's readings.
    if (const std::size_t dropped = CombineHeld(*same->AsContador(), *meter); dropped > 0) {
      InternalLog("Output DB not reached for long: " + std::to_string(dropped) + " oldest reading/s of meter " +
                  meter->COD_ID + " dropped, the meter reads them again");
    }
    *same = std::move(dev);
  }
}

void TSQLData::Do_Stuff() {
  TakeOut();
  const std::vector<std::string> spools = SpoolFilesWithRows();
  if (Pending.empty() && spools.empty()) return;
  try {
    if (!OpenOutput() || !CreateOutputTables()) {
      if (!Pending.empty()) {
        InternalLog("Output DB not reached: " + std::to_string(Pending.size()) +
                    " meter/s kept to be written in the next cycle");
      }
      if (!spools.empty()) {
        InternalLog("Output DB not reached: " + std::to_string(spools.size()) +
                    " spool/s of readings kept to be written in the next cycle");
      }
    } else if (WritePending()) {
      // The last cycle's spools share one short while, counted from their first row.
      std::optional<std::chrono::steady_clock::time_point> until;
      if (Stopping) until = std::chrono::steady_clock::now() + kStopDrainBudget;
      for (const std::string& file : spools) {
        if (!DrainSpool(file, until)) break;
      }
    }
  } catch (...) {
    CloseOutput();
    throw;
  }
  CloseOutput();
}

bool TSQLData::WriteMeters(std::vector<DevicePtr>& meters, std::size_t& committed) {
  std::size_t perCommit = Options.StatementsPerCommit;
  if (perCommit == 0) {
    perCommit = SQL_config.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL ? 1 : kSqliteStatementsPerCommit;
  }
  // Meters before `committed` are in the database; those from it on are not yet.
  committed = 0;
  std::size_t inTransaction = 0;
  bool open = false;
  const auto rollback = [&] {
    // A lost MySQL link is closed, and the server has rolled back already.
    if (open && RemSQLConnection->IsOpen()) {
      try {
        RemSQLConnection->Execute("ROLLBACK");
      } catch (const db::DbError&) {
        // The engine ended the transaction itself.
      }
    }
  };
  try {
    for (std::size_t i = 0; i < meters.size(); ++i) {
      std::vector<TSqlStatement> statements =
          BuildDeviceStatements(meters[i].get(), SQL_config.SQL_SERVER_TYPE, MeterTimeHelper);
      if (!statements.empty()) {
        if (!open) {
          if (!ExecText("BEGIN")) return false;
          open = true;
        }
        const std::size_t count = statements.size();
        if (!ExecStatements(std::move(statements))) {
          rollback();
          return false;
        }
        inTransaction += count;
      }
      const bool last = i + 1 == meters.size();
      if (open && (last || inTransaction >= perCommit)) {
        if (!ExecText("COMMIT")) return false;
        open = false;
        inTransaction = 0;
      }
      if (!open) committed = i + 1;
    }
  } catch (...) {
    rollback();
    throw;
  }
  return true;
}

bool TSQLData::WritePending() {
  std::size_t committed = 0;
  bool written = false;
  // Whatever goes wrong, what was committed is not written again.
  const auto forget = [&] { Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(committed)); };
  try {
    written = WriteMeters(Pending, committed);
  } catch (...) {
    forget();
    throw;
  }
  forget();
  if (!written) {
    InternalLog("Output DB not reached: " + std::to_string(Pending.size()) +
                " meter/s kept to be written in the next cycle");
  }
  return written;
}

void TSQLData::FindSpoolFiles() {
  // Every meter state file of the plant, of connections active or not, and of connections
  // the plant no longer has: a reader of an earlier run may have left rows in any of them.
  // A name ending in this plant's identifier may also be another plant's file (identifiers
  // may hold "_"); its rows name their plant.
  const std::string suffix = "_" + COD_ID_PLANTA + std::string(kStateFileExtension);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(CommonFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kStateFilePrefix.size() + suffix.size() || name.rfind(kStateFilePrefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    SpoolFiles.insert(CommonFolder + "/" + name.substr(0, name.size() - kStateFileExtension.size()));
  }
}

std::vector<std::string> TSQLData::SpoolFilesWithRows() {
  std::vector<std::string> out;
  for (auto it = SpoolFiles.begin(); it != SpoolFiles.end();) {
    std::error_code ec;
    if (!std::filesystem::exists(*it + std::string(kStateFileExtension), ec)) {
      it = SpoolFiles.erase(it);
      continue;
    }
    TSQLiteData spool(*it, kStateFileBusyTimeoutMs, false);
    bool has = false;
    if (!spool.SpoolHasRows(COD_ID_PLANTA, has)) {
      // Locked by another program, say: asked again in the next cycle.
      if (SpoolUnreadable.insert(*it).second) {
        InternalLog("Spool " + spool.DBName + " cannot be read now, tried again later - " + spool.Errmsg);
      }
      ++it;
      continue;
    }
    SpoolUnreadable.erase(*it);
    if (!has) {
      it = SpoolFiles.erase(it);
      continue;
    }
    out.push_back(*it);
    ++it;
  }
  return out;
}

bool TSQLData::DrainSpool(const std::string& file, std::optional<std::chrono::steady_clock::time_point> until) {
  TSQLiteData spool(file, kStateFileBusyTimeoutMs, false);
  int64_t after = 0;
  for (;;) {
    // A stop request ends the drain of a normal cycle; the stopping thread's last cycle
    // goes on until `until`, all its spools together. The rest waits in the files.
    if (until ? std::chrono::steady_clock::now() > *until : Terminated()) return true;
    std::vector<TSpoolRow> rows;
    if (!spool.SpoolRows(COD_ID_PLANTA, after, kSpoolBatch, kSpoolLimits.payloadBytes, rows, kSpoolBatchBytes)) {
      InternalLog("Spool " + spool.DBName + " cannot be read now, tried again later - " + spool.Errmsg);
      return true;
    }
    if (rows.empty()) {
      SpoolFiles.erase(file);
      return true;
    }
    after = rows.back().id;

    std::vector<DevicePtr> meters;
    std::vector<int64_t> ids;      // of `meters`, in order
    std::vector<int64_t> dropped;  // removed without being written
    for (TSpoolRow& row : rows) {
      auto meter = std::make_unique<TContador>();
      std::string why = row.unreadable;
      if (!why.empty() || !DecodeSpooledTry(row.payload, meter->COD_ID, meter->DATAEM, &why)) {
        InternalLog("Spool " + spool.DBName + ": readings of meter key " + row.meterKey + " of " + row.created +
                    " cannot be read (" + why + "), set aside");
        if (!spool.SpoolSetAside(row.id)) InternalLog("Spool " + spool.DBName + " error - " + spool.Errmsg);
        continue;
      }
      if (!ConfiguredKeys.contains(FoldCase(row.meterKey))) {
        InternalLog("Spool " + spool.DBName + ": readings of meter " + meter->COD_ID +
                    " dropped, the plant no longer has the meter");
        dropped.push_back(row.id);
        continue;
      }
      meter->COD_ID_GROUP = COD_ID_PLANTA;
      meter->COD_ID_UNIQUE = row.meterKey;
      meters.emplace_back(std::move(meter));
      ids.push_back(row.id);
    }

    std::size_t committed = 0;
    bool written = false;
    // Rows leave the spool only once the output database has committed them.
    const auto forget = [&] {
      std::vector<int64_t> gone(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(committed));
      gone.insert(gone.end(), dropped.begin(), dropped.end());
      if (spool.SpoolDelete(gone)) return true;
      InternalLog("Spool " + spool.DBName + ": " + std::to_string(gone.size()) +
                  " row/s written cannot be removed now, they are written again - " + spool.Errmsg);
      return false;
    };
    try {
      written = WriteMeters(meters, committed);
    } catch (...) {
      forget();
      throw;
    }
    if (!forget()) return written;
    if (!written) {
      InternalLog("Output DB not reached: the spool " + spool.DBName + " is written in the next cycle");
      return false;
    }
  }
}

void TSQLData::StoreBeforeEnd() {
  Stopping = true;
  // A failing last cycle still hands back what waits from the earlier ones.
  try {
    Do_Stuff();
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
  }
  // The plant's ring goes with the plant: what its stop leaves behind is told in the log file.
  const std::string plant = "Plant ID : " + COD_ID_PLANTA + " (" + NombrePlanta + ") - Stopping: ";
  const std::size_t spools = SpoolFilesWithRows().size();
  if (spools > 0) FileLog(plant + "readings kept in " + std::to_string(spools) + " spool/s wait for the next start");
  if (Pending.empty()) return;
  std::size_t back = 0;
  for (DevicePtr& dev : Pending) {
    if (dev && Devices.UpdateDevice(*dev, false)) ++back;
  }
  const std::size_t lost = Pending.size() - back;
  Pending.clear();
  FileLog(plant + std::to_string(back) + " meter/s not written handed back to the device table");
  if (lost > 0) FileLog(plant + std::to_string(lost) + " meter/s not written could not be handed back");
}

// ---------------------------------------------------------------------------------------
// Monthly reports.

bool TSQLData::InitReportTable() {
  if (!StorageConfig || !StorageConfig->HasConnection()) {
    InternalLog("SQlite Connection Error");
    return false;
  }
  if (!StorageConfig->ExecESQLiteCommand(
          "CREATE TABLE IF NOT EXISTS `ReportData` (`cod_id_unique` TEXT NOT NULL,`fecha_prx_reporte` TEXT,  "
          "PRIMARY KEY (cod_id_unique));")) {
    InternalLog(StorageConfig->Errmsg);
    return false;
  }
  return true;
}

TDateTime TSQLData::LoadNextReportDate() {
  TDateTime stored = 0;
  db::ResultSet rows;
  if (StorageConfig->QueryRows("select * from `ReportData` where `cod_id_unique` = ?;", {COD_ID_PLANTA}, rows) &&
      !rows.Empty()) {
    stored = HelperWrapper.SafeStrToDatetime(rows[0].AsString("fecha_prx_reporte"));
  }
  return stored != 0 ? stored : ThisMonthsReportDate(Now(), AutoReport.AutoReportDay);
}

void TSQLData::PrepareReports() {
  StorageConfig = std::make_unique<TSQLiteData>(CommonFolder + "/Autoreport_" + COD_ID_PLANTA);
  reportDate = 0;
  if (AutoReport.AutoReportDay <= 0) {
    InternalLog("AutoReport no esta activo para este grupo!");
    return;
  }
  if (!InitReportTable()) return;
  const auto yesNo = [](bool b) { return std::string(b ? "SI" : "NO"); };
  InternalLog("Reporte Curva 1 : " + yesNo(AutoReport.AutoReport_1));
  InternalLog("Reporte Curva 2 : " + yesNo(AutoReport.AutoReport_2));
  InternalLog("Reporte Curva 3 : " + yesNo(AutoReport.AutoReport_3));
  InternalLog("Reporte Cierres : " + yesNo(AutoReport.AutoReport_C));

  AutoReport.AutoReportFolder = Trim(AutoReport.AutoReportFolder);
  // Linux has no machine-wide public Documents folder; the service's common data folder
  // stands in for it.
  if (AutoReport.AutoReportFolder.empty()) AutoReport.AutoReportFolder = CommonFolder + "/Reportes";
  std::error_code ec;
  std::filesystem::create_directories(AutoReport.AutoReportFolder, ec);
  if (ec || !std::filesystem::is_directory(AutoReport.AutoReportFolder)) {
    InternalLog("Error - No se puede crear la carpeta de reportes " + AutoReport.AutoReportFolder + " : " +
                (ec ? ec.message() : std::string("no es una carpeta")) + " - AutoReport desactivado");
    return;
  }
  InternalLog("Carpeta salida de Reportes :" + AutoReport.AutoReportFolder);

  reportDate = LoadNextReportDate();
  InternalLog("AutoReport se ejecuta a partir del dia " + std::to_string(AutoReport.AutoReportDay) + " de cada mes!");
  InternalLog("El proximo reporte mensual se generara a partir del dia " + HelperWrapper.SafeDatetostr(reportDate));
  if (DevIDAssigned.empty()) InternalLog("Error - Este grupo no tiene asignados dispositivos!");
}

void TSQLData::RunAutoReport() {
  const TDateTime now = Now();
  const std::vector<const TReportKind*> kinds = ReportKinds(AutoReport);
  if (DevIDAssigned.empty() || reportDate <= 0 || !(now > reportDate) || kinds.empty()) return;

  InternalLog(kDashes);
  InternalLog("Generando reportes mensuales");
  // A new output database has no tables before its first readings are written: they are made
  // here as for a write, so a month without readings reports as empty instead of failing.
  bool ok = OpenOutput() && CreateOutputTables();
  std::size_t rowsFound = 0;
  for (const TReportKind* kind : kinds) {
    for (std::size_t m = 0; m < DevIDAssigned.size() && ok; ++m) {
      const TSqlStatement query = ReportQuery(*kind, DevIDAssigned[m], now);
      const std::string text = StatementText(query, SQL_config.SQL_SERVER_TYPE);
      InternalLog(kDashes);
      InternalLog(text);
      GridMeter.assign(1, kind->Header);
      try {
        if (!RemSQLConnection) throw db::DbError("no output connection");
        const db::ResultSet rows =
            RemSQLConnection->Query(query.Sql, Bound(std::vector<std::string>(query.Values)), db::kNoRowLimit);
        for (const db::Row& row : rows) {
          std::vector<std::string> cells;
          cells.reserve(kind->Columns.size());
          for (const std::string& column : kind->Columns) cells.push_back(row.AsString(column));
          GridMeter.push_back(std::move(cells));
        }
        rowsFound += rows.RowCount();
      } catch (const std::exception& e) {
        InternalLog("SQL Error : " + text + kind->ErrorGap + db::MaskPasswords(e.what()));
        ok = false;
      }
      if (ok) {
        const std::string path =
            (std::filesystem::path(AutoReport.AutoReportFolder) / (ReportStems[m] + "_" + kind->Word)).string();
        ok = WriteCsvReport(path, DevCups[m], static_cast<int>(kind->Columns.size()) - 1);
      }
    }
  }
  CloseOutput();
  GridMeter.clear();

  InternalLog(kDashes);
  if (ok) {
    if (rowsFound == 0) {
      InternalLog("Nothing to report: the output database holds no readings of this plant's meters for the "
                  "reported period; the report files hold their headers only.");
    }
    InternalLog("Reporte/s generado/s correctamente.");
    SaveNextReportDate(NextMonthsReportDate(now, AutoReport.AutoReportDay));
  } else {
    InternalLog("Error al generar uno o mas reportes.");
    SaveNextReportDate(now + 1.0);
  }
  InternalLog(kDashes);
}

bool TSQLData::WriteCsvReport(const std::string& path, const std::string& cups, int lastIndex) {
  const std::string full = path + "_" + FormatDateTime("yyyymmdd_hhnnss", Now()) + ".csv";
  try {
    const std::string bytes = ToCp1252(CsvText(cups, GridMeter, lastIndex));
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + full);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + full);
    InternalLog("Generado reporte " + full);
    return true;
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
    return false;
  }
}

void TSQLData::SaveNextReportDate(TDateTime date) {
  const bool saved = StorageConfig && StorageConfig->ExecESQLiteCommand(
                                          "REPLACE INTO `ReportData` (`cod_id_unique`,`fecha_prx_reporte` )VALUES "
                                          "(  ?, ? ); ",
                                          {COD_ID_PLANTA, HelperWrapper.SafeDatetostr(date)});
  // The date is adopted either way: otherwise a state file that cannot be written would
  // repeat every report in every cycle. A restart then repeats the reports once.
  reportDate = date;
  if (saved) {
    InternalLog("El proximo reporte mensual se generara a partir del dia " + HelperWrapper.SafeDatetostr(date));
  } else {
    InternalLog("Error al actualizar la fecha de autoreporte");
    if (StorageConfig && !StorageConfig->Errmsg.empty()) InternalLog("Error : " + StorageConfig->Errmsg);
  }
}

// ---------------------------------------------------------------------------------------

Tdata StorageIdentity(const TReaderGroup& plant) {
  Tdata id;
  id.Name = "SQLStorage";
  id.objectID = plant.sql_connection.SQL_CONNECTION;
  id.txt = plant.sql_connection.SQL_CON_NAME;
  id.OwnerID = plant.cod_id_group;
  return id;
}

}  // namespace calv
