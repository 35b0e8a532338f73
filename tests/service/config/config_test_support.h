#pragma once
// Test support of the configuration store: a source configuration database written from
// plain structs on either engine (SQLite file in a temporary folder, or a private database on
// the MariaDB server named by CALV_MYSQL_*), a log capture, and a service harness that runs
// the configuration thread against a real service object while serving its hand-offs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "base/main_thread.h"
#include "config/sql_config.h"
#include "db/db.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "support/free_port.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"
#include "support/worker_lines.h"

namespace calv::cfgtest {

enum class Engine { SQLite, MySQL };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "MySQL";
}

inline constexpr const char* kNoMySql =
    "CALV_MYSQL_HOST/PORT/USER/PASSWORD/DATABASE not set: no MySQL server for this run "
    "(eval \"$(tools/mariadb-test-server start <dir>)\" provides one)";

struct MySqlEnv {
  std::string host, port, user, password, database;
};

inline std::optional<MySqlEnv> MySqlFromEnv() {
  const char* v[5] = {std::getenv("CALV_MYSQL_HOST"), std::getenv("CALV_MYSQL_PORT"), std::getenv("CALV_MYSQL_USER"),
                      std::getenv("CALV_MYSQL_PASSWORD"), std::getenv("CALV_MYSQL_DATABASE")};
  for (const char* s : v) {
    if (s == nullptr) return std::nullopt;
  }
  return MySqlEnv{v[0], v[1], v[2], v[3], v[4]};
}

// ---------------------------------------------------------------------------------------
// Source rows.

struct SrcMeter {
  std::string id;
  std::string cups = "ES0021000000000001AB";
  std::string description = "meter";
  int direnlace = 1, pm = 1, password = 7;
  int eventos = 1, curva_1 = 1, curva_2 = 0, curva_3 = 1, cierres = 1;
  int cierres_dia = 5, reintentos_dia = 3;
  int contrato_1 = 1, contrato_2 = 0, contrato_3 = 1;
  std::string fecha_inicio = "2024-01-15";
  std::string fecha_fin = "2030-12-31";
};

struct SrcConnection {
  std::string id;
  std::string name = "Conx";
  std::string info = "conx info";
  std::string hora_inicio = "06:00";
  std::string hora_fin = "22:30";
  int tipo = 1;
  std::string protocolo = "2";
  std::string params = "10.0.0.1:2000";
  int activa = 1, timeout = 10000, framepause = 100, endpause = 60000, readDays = 10, fulllog = 1;
  std::vector<SrcMeter> meters;
};

struct SrcPlant {
  std::string id;
  std::string name = "Plant";
  std::string info = "plant info";
  std::string instance = "I1";
  int enabled = 1;
  std::string sql_connection = "SQL1";
  std::string timezone = "1";
  int reportDay = 0;
  std::string reportFolder = "reports";
  int r1 = 1, r2 = 1, r3 = 1, rc = 1;
  std::string timestamp = "2024-05-01 10:00:00";
  std::vector<SrcConnection> connections;
};

struct SrcSqlConfig {
  std::string id = "SQL1";
  std::string name = "Output";
  std::string host = "dbhost";
  std::string database = "readings";
  std::string user = "reader";
  std::string password = "pw";
  int port = 3306;
  std::string type = "DBMySQL";
};

struct SrcInstance {
  std::string id = "I1";
  std::string name = "Calvastro3";
  std::string info = "North instance";
  int consoleport = 0;
};

// A plant with `conx` connections of `meters` meters each, identifiers derived from `id`.
inline SrcPlant MakePlant(const std::string& id, int conx = 1, int meters = 2) {
  SrcPlant p;
  p.id = id;
  p.name = "Plant " + id;
  for (int c = 1; c <= conx; ++c) {
    SrcConnection sc;
    sc.id = id + "-C" + std::to_string(c);
    sc.name = "Conx " + std::to_string(c);
    for (int m = 1; m <= meters; ++m) {
      SrcMeter sm;
      sm.id = sc.id + "-M" + std::to_string(m);
      sm.direnlace = m;
      sc.meters.push_back(sm);
    }
    p.connections.push_back(sc);
  }
  return p;
}

// ---------------------------------------------------------------------------------------
// The source configuration database.

struct SchemaOptions {
  // Tables as older versions had them: no ENDPAUSE, ReadDaysLimit, FULLLOG, eventos.
  bool legacyColumns = false;
  // Tables without their keys, so an identifier can be listed twice.
  bool noKeys = false;
};

class SourceDb {
 public:
  // Null (with `why` set) when the engine is not available in this run.
  static std::unique_ptr<SourceDb> Create(Engine engine, const std::string& folder, SchemaOptions opts,
                                          std::string* why) {
    auto src = std::unique_ptr<SourceDb>(new SourceDb(engine, opts));
    if (engine == Engine::SQLite) {
      src->file_ = folder + "/source.db";
      src->config_.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
      src->config_.DATABASE = "source.db";  // relative: found in the program folder
      src->conn_ = db::CreateConnection({"Database=" + src->file_, "OpenMode=CreateUTF8", "DriverID=SQLite"});
    } else {
      const auto env = MySqlFromEnv();
      if (!env) {
        if (why != nullptr) *why = kNoMySql;
        return nullptr;
      }
      static std::atomic<int> counter{0};
      src->database_ = "calv_cfg_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
      src->admin_ = db::CreateConnection(ParamsFor(*env, env->database));
      src->admin_->Execute("DROP DATABASE IF EXISTS `" + src->database_ + "`");
      src->admin_->Execute("CREATE DATABASE `" + src->database_ + "` CHARACTER SET utf8mb4");
      src->conn_ = db::CreateConnection(ParamsFor(*env, src->database_));
      src->config_.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
      src->config_.HOSTNAME = env->host;
      src->config_.PORT = std::stoi(env->port);
      src->config_.USERNAME = env->user;
      src->config_.PASSWORD = env->password;
      src->config_.DATABASE = src->database_;
    }
    src->CreateSchema();
    return src;
  }

  ~SourceDb() {
    conn_.reset();
    if (admin_) {
      try {
        admin_->Execute("DROP DATABASE IF EXISTS `" + database_ + "`");
      } catch (...) {
      }
    }
  }

  // The settings the configuration thread gets for this source.
  const TSql_config& Config() const { return config_; }
  Engine GetEngine() const { return engine_; }
  db::Connection& Conn() { return *conn_; }

  void Exec(const std::string& sql, const db::Params& params = {}) { conn_->Execute(sql, params); }

  void Put(const SrcInstance& i) {
    Exec("REPLACE INTO `t_Calvastro3_instances` (`COD_ID`,`CALVASTRO3_NAME`,`CALVASTRO3_INFO`,`HOSTNAME`,"
         "`CONSOLEPORT`,`TM2_232PORT`,`TM2_485PORT`,`TM2_LIMITED`,`TM2InactivityPer`,`SrvInactivityPer`) "
         "VALUES (?,?,?,?,?,?,?,?,?,?)",
         {i.id, i.name, i.info, std::string("somehost"), I(i.consoleport), I(5), I(6), std::string("x"), I(30), I(40)});
  }

  void Put(const SrcSqlConfig& s) {
    Exec("REPLACE INTO `t_Calvastro3_sql_config` (`SQL_CONNECTION`,`SQL_CON_NAME`,`HOSTNAME`,`DATABASE`,"
         "`USERNAME`,`PASSWORD`,`PORT`,`SQL_SERVER_TYPE`) VALUES (?,?,?,?,?,?,?,?)",
         {s.id, s.name, s.host, s.database, s.user, s.password, I(s.port), s.type});
  }

  // The plant with its connections and meters; rows of the plant that the struct no longer
  // lists are deleted.
  void Put(const SrcPlant& p) {
    PutGroupRow(p);
    Exec("DELETE FROM `t_meter_params_iec870` WHERE `cod_id_group` = ?", {p.id});
    Exec("DELETE FROM `t_Calvastro3_connections` WHERE `COD_ID_GROUP` = ?", {p.id});
    for (const SrcConnection& c : p.connections) {
      PutConnection(p.id, c);
      for (const SrcMeter& m : c.meters) PutMeter(p.id, c.id, m);
    }
  }

  // The plant's own row. Without keys an edit keeps the row where it is, as an UPDATE does.
  void PutGroupRow(const SrcPlant& p) {
    if (opts_.noKeys) {
      const int64_t changed =
          conn_->Execute("UPDATE `t_Calvastro3_groups` SET `GROUP_NAME` = ?, `GROUP_INFO` = ?, `INSTANCE_ID` = ?, "
                         "`enabled` = ?, `sql_connection` = ?, `timezone` = ?, `updated_timestamp` = ? "
                         "WHERE `COD_ID_GROUP` = ?",
                         {p.name, p.info, p.instance, I(p.enabled), p.sql_connection, p.timezone, p.timestamp, p.id});
      if (changed > 0) return;
    }
    AddGroupRow(p);
  }

  // One more row for the plant (without keys: the plant listed twice).
  void AddGroupRow(const SrcPlant& p) {
    Exec("REPLACE INTO `t_Calvastro3_groups` (`COD_ID_GROUP`,`GROUP_NAME`,`GROUP_INFO`,`INSTANCE_ID`,`enabled`,"
         "`sql_connection`,`FORWARD_ID`,`timezone`,`AutoReportDay`,`AutoReportFolder`,`AutoReport_1`,"
         "`AutoReport_2`,`AutoReport_3`,`AutoReport_C`,`updated_timestamp`) "
         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
         {p.id, p.name, p.info, p.instance, I(p.enabled), p.sql_connection, std::string("FWD9"), p.timezone,
          I(p.reportDay), p.reportFolder, I(p.r1), I(p.r2), I(p.r3), I(p.rc), p.timestamp});
  }

  void PutConnection(const std::string& plant, const SrcConnection& c) {
    std::string cols =
        "`COD_ID_CONX`,`COD_ID_GROUP`,`CONX_NAME`,`CONX_INFO`,`HORA_INICIO`,`HORA_FIN`,`FWD_ENABLED`,"
        "`LOCAL_FWD_ID`,`TIPO_CONX`,`PROTOCOLO_CONX`,`CONX_PARAMS`,`CONX_ACTIVA`,`TIMEOUT`,`FRAMEPAUSE`";
    db::Params v{c.id, plant, c.name, c.info, c.hora_inicio, c.hora_fin, I(1), I(9), I(c.tipo), c.protocolo,
                 c.params, I(c.activa), I(c.timeout), I(c.framepause)};
    if (!opts_.legacyColumns) {
      cols += ",`ENDPAUSE`,`ReadDaysLimit`,`FULLLOG`";
      v.insert(v.end(), {I(c.endpause), I(c.readDays), I(c.fulllog)});
    }
    Exec("REPLACE INTO `t_Calvastro3_connections` (" + cols + ") VALUES " + Marks(v.size()), v);
  }

  void PutMeter(const std::string& plant, const std::string& conx, const SrcMeter& m) {
    std::string cols =
        "`id_cnt`,`cod_id_conx`,`cod_id_group`,`cups`,`description`,`direnlace`,`pm`,`password`,`curva_1`,"
        "`curva_2`,`curva_3`,`cierres`,`cierres_dia`,`reintentos_dia`,`Contrato_1`,`Contrato_2`,`Contrato_3`,"
        "`fecha_inicio`,`fecha_fin`";
    db::Params v{m.id,         conx,         plant,           m.cups,           m.description,
                 I(m.direnlace), I(m.pm),    I(m.password),   I(m.curva_1),     I(m.curva_2),
                 I(m.curva_3), I(m.cierres), I(m.cierres_dia), I(m.reintentos_dia), I(m.contrato_1),
                 I(m.contrato_2), I(m.contrato_3), m.fecha_inicio, m.fecha_fin};
    if (!opts_.legacyColumns) {
      cols += ",`eventos`";
      v.push_back(I(m.eventos));
    }
    Exec("REPLACE INTO `t_meter_params_iec870` (" + cols + ") VALUES " + Marks(v.size()), v);
  }

  void SetTimestamp(const std::string& plant, const std::string& ts) {
    Exec("UPDATE `t_Calvastro3_groups` SET `updated_timestamp` = ? WHERE `COD_ID_GROUP` = ?", {ts, plant});
  }

  void DeletePlant(const std::string& plant) {
    Exec("DELETE FROM `t_Calvastro3_groups` WHERE `COD_ID_GROUP` = ?", {plant});
  }

  // A typical source: the instance, one output definition and the given plants.
  void Standard(const std::vector<SrcPlant>& plants, int consolePort = 0) {
    SrcInstance inst;
    inst.consoleport = consolePort;
    Put(inst);
    Put(SrcSqlConfig{});
    for (const SrcPlant& p : plants) Put(p);
  }

 private:
  SourceDb(Engine engine, SchemaOptions opts) : engine_(engine), opts_(opts) {}

  static db::Value I(int v) { return db::Value(static_cast<int64_t>(v)); }

  static std::string Marks(std::size_t n) {
    std::string s = "(";
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
    return s + ")";
  }

  static std::vector<std::string> ParamsFor(const MySqlEnv& env, const std::string& database) {
    return {"Database=" + database, "User_Name=" + env.user, "Password=" + env.password, "Server=" + env.host,
            "Port=" + env.port,     "UseSSL=false",          "DriverID=MySQL"};
  }

  void CreateSchema() {
    // MySQL keys cannot be TEXT.
    const std::string key = engine_ == Engine::MySQL ? "VARCHAR(64)" : "TEXT";
    const std::string pk = opts_.noKeys ? " NOT NULL, " : " NOT NULL PRIMARY KEY, ";
    Exec("CREATE TABLE `t_Calvastro3_instances` (`COD_ID` " + key + pk +
         "`CALVASTRO3_NAME` TEXT, `CALVASTRO3_INFO` TEXT, `HOSTNAME` TEXT, "
         "`CONSOLEPORT` INTEGER, `TM2_232PORT` INTEGER, `TM2_485PORT` INTEGER, `TM2_LIMITED` TEXT, "
         "`TM2InactivityPer` INTEGER, `SrvInactivityPer` INTEGER)");
    Exec("CREATE TABLE `t_Calvastro3_groups` (`COD_ID_GROUP` " + key + pk +
         "`GROUP_NAME` TEXT, `GROUP_INFO` TEXT, `INSTANCE_ID` TEXT, `enabled` INTEGER, "
         "`sql_connection` TEXT, `FORWARD_ID` TEXT, `timezone` TEXT, `AutoReportDay` INTEGER, "
         "`AutoReportFolder` TEXT, `AutoReport_1` INTEGER, `AutoReport_2` INTEGER, `AutoReport_3` INTEGER, "
         "`AutoReport_C` INTEGER, `updated_timestamp` TEXT)");
    Exec("CREATE TABLE `t_Calvastro3_sql_config` (`SQL_CONNECTION` " + key + pk +
         "`SQL_CON_NAME` TEXT, `HOSTNAME` TEXT, `DATABASE` TEXT, `USERNAME` TEXT, "
         "`PASSWORD` TEXT, `PORT` INTEGER, `SQL_SERVER_TYPE` TEXT)");
    Exec("CREATE TABLE `t_Calvastro3_forward` (`COD_ID_FWD` " + key + pk +
         "`PUERTO` INTEGER, `INACTIVITYPER` INTEGER, `COD_ID_FILTER` TEXT)");
    Exec("CREATE TABLE `t_Calvastro3_ipfilter` (`COD_ID_FILTER` " + key + pk +
         "`TIMEFILTERFROM` TEXT, `TIMEFILTERTO` TEXT, `BLACKLIST` TEXT, `WHITELIST` TEXT)");
    std::string conx = "CREATE TABLE `t_Calvastro3_connections` (`COD_ID_CONX` " + key + pk +
                       "`COD_ID_GROUP` " + key +
                       " NOT NULL, `CONX_NAME` TEXT, `CONX_INFO` TEXT, `HORA_INICIO` TEXT, `HORA_FIN` TEXT, "
                       "`FWD_ENABLED` INTEGER, `LOCAL_FWD_ID` INTEGER, `TIPO_CONX` INTEGER, `PROTOCOLO_CONX` TEXT, "
                       "`CONX_PARAMS` TEXT, `CONX_ACTIVA` INTEGER, `TIMEOUT` INTEGER, `FRAMEPAUSE` INTEGER";
    if (!opts_.legacyColumns) conx += ", `ENDPAUSE` INTEGER, `ReadDaysLimit` INTEGER, `FULLLOG` INTEGER";
    Exec(conx + ")");
    std::string meters = "CREATE TABLE `t_meter_params_iec870` (`id_cnt` " + key + pk + "`cod_id_conx` " +
                         key + " NOT NULL, `cod_id_group` " + key +
                         " NOT NULL, `cups` TEXT, `description` TEXT, `direnlace` INTEGER, `pm` INTEGER, "
                         "`password` INTEGER, `curva_1` INTEGER, `curva_2` INTEGER, `curva_3` INTEGER, "
                         "`cierres` INTEGER, `cierres_dia` INTEGER, `reintentos_dia` INTEGER, `Contrato_1` INTEGER, "
                         "`Contrato_2` INTEGER, `Contrato_3` INTEGER, `fecha_inicio` TEXT, `fecha_fin` TEXT";
    if (!opts_.legacyColumns) meters += ", `eventos` INTEGER";
    Exec(meters + ")");
  }

  Engine engine_;
  SchemaOptions opts_;
  std::string file_;
  std::string database_;
  TSql_config config_;
  std::unique_ptr<db::Connection> admin_;
  std::unique_ptr<db::Connection> conn_;
};

// ---------------------------------------------------------------------------------------
// Log capture: the configuration thread's lines, in order, on the main thread. The plants it
// starts log into their own rings.

class LogCapture {
 public:
  LogCapture() {
    SetThreadLogSink([this](const std::string&, const std::string& key, const std::string& line) {
      if (key == kConfigThreadKey) lines_.push_back(line);
    });
  }
  static constexpr const char* kConfigThreadKey = "SQLConfig_ID:DBSync";
  ~LogCapture() { SetThreadLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  int Count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines_) n += l == line ? 1 : 0;
    return n;
  }
  bool AnyContains(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Index of the first line equal to `line` at or after `from`, or -1.
  int Find(const std::string& line, int from = 0) const {
    for (std::size_t i = static_cast<std::size_t>(from); i < lines_.size(); ++i) {
      if (lines_[i] == line) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------
// Keyed access to the local copy from the test itself.

inline std::unique_ptr<db::Connection> OpenLocalCopy(const std::string& file) {
  return db::CreateConnection(configsql::LocalParams(file));
}

inline int CountRows(db::Connection& conn, const std::string& sql, const db::Params& params = {}) {
  return static_cast<int>(conn.Query(sql, params, db::kNoRowLimit).RowCount());
}


// The configuration thread's identity in the service.
inline Tdata ConfigIdentity() { return Tdata{"DBSync", "Config DB Sync thread", "SQLConfig", "Calvastro3"}; }

// Source settings whose server (MySQL) or file (SQLite) cannot be reached.
inline TSql_config Unreachable(TSql_config cfg) {
  if (cfg.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    cfg.HOSTNAME = "127.0.0.1";
    cfg.PORT = 1;
  } else {
    cfg.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
    cfg.DATABASE = "no-such-folder/source.db";
  }
  return cfg;
}

// A configuration thread, not started, with its local copy in `dir` and a source that cannot
// be reached; its connections are prepared.
inline test::RecordingRegistry& NoRegistry() {
  static test::RecordingRegistry registry;
  return registry;
}

inline std::unique_ptr<TSQLConfig> LocalOnlyConfig(const test::TempDir& dir) {
  TSql_config nowhere;
  nowhere.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
  auto cfg = std::make_unique<TSQLConfig>(ConfigIdentity(), NoRegistry(), dir.path(), dir / "Calvastro3.sqlite3",
                                          Unreachable(nowhere));
  cfg->PrepareConnections();
  return cfg;
}

// ---------------------------------------------------------------------------------------
// A service object in a temporary folder with the configuration thread run by the test.

class ServiceHarness {
 public:
  ServiceHarness() {
    service_ = std::make_unique<TMainService>(dir_ / "Calvastro3");
    service_->SetPauseForTesting([](int) {});
    MainService = service_.get();
    // The service entry's own configuration thread must not run next to the one under test.
    TMainClass::SetConfigThreadEnabled(false);
    TMainClass::SetConsoleSocketSourceForTesting([] { return test::BoundPort().Release(); });
    service_->ServiceIsStarting();
    log_ = std::make_unique<LogCapture>();
  }

  ~ServiceHarness() {
    test::StopThread(thread_);
    service_.reset();
    MainService = nullptr;
    log_.reset();
    TMainClass::SetConsoleSocketSourceForTesting({});
  }

  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  TMainService& Service() { return *service_; }
  const test::TempDir& Dir() const { return dir_; }
  LogCapture& Log() { return *log_; }
  std::string LocalDB() const { return localDB_.empty() ? dir_ / "Calvastro3.sqlite3" : localDB_; }
  // Threads started from now on keep their local copy there.
  void UseLocalDB(const std::string& file) { localDB_ = file; }
  // The messages of the service log file so far.
  std::vector<std::string> FileLines() const { return test::LogMessages(dir_ / "Calvastro3.log"); }
  int FileCount(const std::string& message) const {
    const auto lines = FileLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), message));
  }
  // Log-file lines that begin with `prefix`.
  std::vector<std::string> FileLinesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : FileLines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string ServiceID() const { return service_->SysConfig.ServiceID; }

  // Creates and starts the thread; the first check runs at once, the next ones on request
  // (or after `periodSec`).
  TSQLConfig& Start(const TSql_config& source, int periodSec = 3600) {
    test::StopThread(thread_);
    Tdata id{"DBSync", "Config DB Sync thread", "SQLConfig", ServiceID()};
    thread_ = std::make_unique<TSQLConfig>(id, *service_, dir_.path(), LocalDB(), source, periodSec, 50);
    thread_->SetStartWait(0);
    thread_->KeepToldIn(told_);
    thread_->Start();
    return *thread_;
  }

  TSQLConfig& Thread() { return *thread_; }

  // Waits for the n-th periodic check to be complete.
  bool WaitChecks(int n) { return test::WorkerLines::ServeUntil([&] { return thread_->ChecksDone() >= n; }); }

  // Asks for one more check and waits for it.
  bool Check() {
    const int n = thread_->ChecksDone() + 1;
    thread_->RequestCheck();
    return WaitChecks(n);
  }

  // Ends the thread (keeping the object so its state can be read) and frees every plant.
  void StopThread() {
    if (!thread_) return;
    thread_->Terminate();
    thread_->WaitFor();
  }

  void FreePlants() { service_->FreeClient(""); }
  // Threads started from now on are those of a new run of the program: they know of nothing
  // the threads before them told the log file, as they do after a reload.
  void NewRun() { told_ = std::make_shared<TConfigFaultsTold>(); }

  TClientStatus Status(const std::string& plant) const { return service_->GetClientStatus(plant, ""); }
  bool Registered(const std::string& plant) const { return service_->ClientExists(plant) >= 1; }
  int PlantCount() const {
    int n = 0;
    for (int i = 1; i < service_->EntryCount(); ++i) n += service_->Entry(i) != nullptr ? 1 : 0;
    return n;
  }
  std::string RegisteredName(const std::string& plant) const {
    const int idx = service_->ClientExists(plant);
    return idx >= 1 ? service_->Entry(idx)->ID.Name : std::string();
  }

 private:
  test::TempDir dir_;
  std::string localDB_;
  std::unique_ptr<TMainService> service_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<TSQLConfig> thread_;
  std::shared_ptr<TConfigFaultsTold> told_ = std::make_shared<TConfigFaultsTold>();
};

// A service object and a source database of the engine the test runs with. A test whose
// engine is missing in this run skips (MAKE_SOURCE).
class HarnessWithSource : public ::testing::TestWithParam<Engine> {
 protected:
  bool CreateSource(SchemaOptions options = {}) {
    src_ = SourceDb::Create(GetParam(), h_.Dir().path(), options, &why_);
    return src_ != nullptr;
  }

  int LocalRows(const std::string& sql) {
    auto c = OpenLocalCopy(h_.LocalDB());
    return CountRows(*c, sql);
  }

  // The log line of a plant's start.
  static std::string Starting(const std::string& id) { return "Starting Group ID : " + id + " (Plant_" + id + ")"; }

  ServiceHarness h_;
  std::string why_;
  std::unique_ptr<SourceDb> src_;
};

}  // namespace calv::cfgtest

// Makes the fixture's source, or skips the test when its engine is missing in this run.
#define MAKE_SOURCE(...) \
  if (!MakeSource(__VA_ARGS__)) GTEST_SKIP() << why_
