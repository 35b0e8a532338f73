// First synchronisation of a large configuration (50 plants, 500 connections, 5,000 meters)
// from the source database into a fresh encrypted local copy, from SQLite and from MariaDB.
//
//   Direct:  the thread's start-up loads and its first check, run on the benchmark's thread
//            (log lines are counted, no plant is registered).
//   Service: the real thread against a service object, timed from Start() until the first
//            check has registered every plant; the benchmark's thread serves the hand-offs.
//
// MariaDB runs only with CALV_MYSQL_HOST/PORT/USER/PASSWORD/DATABASE set (tools/mariadb-test-server).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "base/main_thread.h"
#include "config/sql_config.h"
#include "db/db.h"
#include "host/main_service.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace {

using namespace calv;

// 50 × 10 × 10 gives the 500 connections and 5,000 meters that Fill inserts and that the
// benchmarks check.
constexpr int kPlants = 50;
constexpr int kConxPerPlant = 10;
constexpr int kMetersPerConx = 10;

enum class Engine { SQLite, MySQL };

// Short wrappers that turn integers and strings into statement parameters for Exec.
db::Value I(int64_t v) { return db::Value(v); }
db::Value T(const std::string& s) { return db::Value(s); }

// The source database, filled once per benchmark.
class Source {
 public:
  // Returns null with why set when the MariaDB variables are missing. Connection or SQL errors are
  // not caught here; CreateSourceOrSkip catches them.
  static std::unique_ptr<Source> Create(Engine engine, const std::string& folder, std::string& why) {
    auto s = std::make_unique<Source>();
    if (engine == Engine::SQLite) {
      s->cfg_.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
      s->cfg_.DATABASE = folder + "/source.db";
      s->conn_ = db::CreateConnection({"Database=" + s->cfg_.DATABASE, "OpenMode=CreateUTF8", "DriverID=SQLite"});
    } else {
      // Index order used below: 0 host, 1 port, 2 user, 3 password, 4 database.
      const char* env[5] = {std::getenv("CALV_MYSQL_HOST"), std::getenv("CALV_MYSQL_PORT"),
                            std::getenv("CALV_MYSQL_USER"), std::getenv("CALV_MYSQL_PASSWORD"),
                            std::getenv("CALV_MYSQL_DATABASE")};
      for (const char* v : env) {
        if (v == nullptr) {
          why = "CALV_MYSQL_HOST/PORT/USER/PASSWORD/DATABASE not set: MariaDB skipped";
          return nullptr;
        }
      }
      // Builds connection parameters for any database on the same server, so the admin and data
      // connections differ only in Database=.
      auto params = [&](const std::string& database) {
        return std::vector<std::string>{"Database=" + database, std::string("User_Name=") + env[2],
                                        std::string("Password=") + env[3], std::string("Server=") + env[0],
                                        std::string("Port=") + env[1], "UseSSL=false", "DriverID=MySQL"};
      };
      // An admin connection to the configured database drops and recreates a database named after
      // this process id; conn_ then works only inside that database.
      s->database_ = "calv_bench_" + std::to_string(::getpid());
      s->admin_ = db::CreateConnection(params(env[4]));
      s->admin_->Execute("DROP DATABASE IF EXISTS `" + s->database_ + "`");
      s->admin_->Execute("CREATE DATABASE `" + s->database_ + "` CHARACTER SET utf8mb4");
      s->conn_ = db::CreateConnection(params(s->database_));
      s->cfg_.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
      s->cfg_.HOSTNAME = env[0];
      // std::atoi yields 0 for a port that is not a number.
      s->cfg_.PORT = std::atoi(env[1]);
      s->cfg_.USERNAME = env[2];
      s->cfg_.PASSWORD = env[3];
      s->cfg_.DATABASE = s->database_;
    }
    s->Fill(engine);
    return s;
  }

  // conn_ is closed before its database is dropped. Errors are swallowed so the destructor never
  // throws. With SQLite, admin_ is null and nothing is dropped here.
  ~Source() {
    conn_.reset();
    if (admin_) {
      try {
        admin_->Execute("DROP DATABASE IF EXISTS `" + database_ + "`");
      } catch (...) {
      }
    }
  }

  // TSQLConfig reads its source through this configuration.
  const TSql_config& Config() const { return cfg_; }

 private:
  void Exec(const std::string& sql, const db::Params& p = {}) { conn_->Execute(sql, p); }

  void Fill(Engine engine) {
    // MariaDB needs a length on indexed columns, so key columns are VARCHAR(64) there and TEXT in
    // SQLite.
    const std::string key = engine == Engine::MySQL ? "VARCHAR(64)" : "TEXT";
    Exec("CREATE TABLE t_Calvastro3_instances (COD_ID " + key +
         " NOT NULL PRIMARY KEY, CALVASTRO3_NAME TEXT, CALVASTRO3_INFO TEXT, HOSTNAME TEXT, CONSOLEPORT INTEGER, "
         "TM2_232PORT INTEGER, TM2_485PORT INTEGER, TM2_LIMITED TEXT, TM2InactivityPer INTEGER, "
         "SrvInactivityPer INTEGER)");
    Exec("CREATE TABLE t_Calvastro3_groups (COD_ID_GROUP " + key +
         " NOT NULL PRIMARY KEY, GROUP_NAME TEXT, GROUP_INFO TEXT, INSTANCE_ID TEXT, enabled INTEGER, "
         "sql_connection TEXT, FORWARD_ID TEXT, timezone TEXT, AutoReportDay INTEGER, AutoReportFolder TEXT, "
         "AutoReport_1 INTEGER, AutoReport_2 INTEGER, AutoReport_3 INTEGER, AutoReport_C INTEGER, "
         "updated_timestamp TEXT)");
    // DATABASE is a reserved word in MySQL, hence the backticks.
    Exec("CREATE TABLE t_Calvastro3_sql_config (SQL_CONNECTION " + key +
         " NOT NULL PRIMARY KEY, SQL_CON_NAME TEXT, HOSTNAME TEXT, `DATABASE` TEXT, USERNAME TEXT, PASSWORD TEXT, "
         "PORT INTEGER, SQL_SERVER_TYPE TEXT)");
    Exec("CREATE TABLE t_Calvastro3_connections (COD_ID_CONX " + key + " NOT NULL PRIMARY KEY, COD_ID_GROUP " + key +
         " NOT NULL, CONX_NAME TEXT, CONX_INFO TEXT, HORA_INICIO TEXT, HORA_FIN TEXT, FWD_ENABLED INTEGER, "
         "LOCAL_FWD_ID INTEGER, TIPO_CONX INTEGER, PROTOCOLO_CONX TEXT, CONX_PARAMS TEXT, CONX_ACTIVA INTEGER, "
         "TIMEOUT INTEGER, FRAMEPAUSE INTEGER, ENDPAUSE INTEGER, ReadDaysLimit INTEGER, FULLLOG INTEGER)");
    Exec("CREATE TABLE t_meter_params_iec870 (id_cnt " + key + " NOT NULL PRIMARY KEY, cod_id_conx " + key +
         " NOT NULL, cod_id_group " + key +
         " NOT NULL, cups TEXT, description TEXT, direnlace INTEGER, pm INTEGER, password INTEGER, eventos INTEGER, "
         "curva_1 INTEGER, curva_2 INTEGER, curva_3 INTEGER, cierres INTEGER, cierres_dia INTEGER, "
         "reintentos_dia INTEGER, Contrato_1 INTEGER, Contrato_2 INTEGER, Contrato_3 INTEGER, fecha_inicio TEXT, "
         "fecha_fin TEXT)");
    // A management database would index the look-ups by plant and by connection.
    Exec("CREATE INDEX ix_conx_group ON t_Calvastro3_connections (COD_ID_GROUP)");
    Exec("CREATE INDEX ix_meter_conx ON t_meter_params_iec870 (cod_id_conx)");
    // All 5,552 rows go in one transaction: 1 instance, 1 SQL config, 50 plants, 500 connections
    // and 5,000 meters.
    Exec("BEGIN");
    Exec("INSERT INTO t_Calvastro3_instances VALUES (?,?,?,?,?,?,?,?,?,?)",
         {T("I1"), T("Calvastro3"), T("bench instance"), T(""), I(0), I(0), I(0), T(""), I(0), I(0)});
    Exec("INSERT INTO t_Calvastro3_sql_config VALUES (?,?,?,?,?,?,?,?)",
         {T("SQL1"), T("Output"), T("dbhost"), T("readings"), T("reader"), T("pw"), I(3306), T("DBMySQL")});
    for (int p = 1; p <= kPlants; ++p) {
      const std::string pid = "P" + std::to_string(p);
      // Every plant points at instance I1 and output configuration SQL1.
      Exec("INSERT INTO t_Calvastro3_groups VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
           {T(pid), T("Plant " + pid), T("info"), T("I1"), I(1), T("SQL1"), T("0"), T("1"), I(0), T(""), I(0), I(0),
            I(0), I(0), T("2024-05-01 10:00:00")});
      for (int c = 1; c <= kConxPerPlant; ++c) {
        // Ids nest, for example P3, then P3-C2, then P3-C2-M7, so each row names its parent.
        const std::string cid = pid + "-C" + std::to_string(c);
        Exec("INSERT INTO t_Calvastro3_connections VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
             {T(cid), T(pid), T("Conx " + cid), T("info"), T("06:00"), T("22:00"), I(0), I(0), I(1), T("2"),
              T("10.0.0.1:2000"), I(1), I(10000), I(100), I(60000), I(10), I(0)});
        for (int m = 1; m <= kMetersPerConx; ++m) {
          const std::string mid = cid + "-M" + std::to_string(m);
          Exec("INSERT INTO t_meter_params_iec870 VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               {T(mid), T(cid), T(pid), T("ES00210000000000" + std::to_string(m)), T("meter"), I(m), I(1), I(7), I(1),
                I(1), I(0), I(1), I(1), I(1), I(3), I(1), I(0), I(0), T("2024-01-15"), T("2030-12-31")});
        }
      }
    }
    Exec("COMMIT");
  }

  TSql_config cfg_;
  std::string database_;
  std::unique_ptr<db::Connection> admin_;
  std::unique_ptr<db::Connection> conn_;
};

// Every iteration and both benchmarks use the same thread identity.
Tdata Identity() { return Tdata{"DBSync", "Config DB Sync thread", "SQLConfig", "Calvastro3"}; }

// The error_code overload makes a missing file, as on the first iteration, not an error.
void RemoveLocalCopy(const std::string& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// The source of the benchmark, or null after telling the benchmark why it is skipped.
std::unique_ptr<Source> CreateSourceOrSkip(benchmark::State& state, Engine engine, const std::string& folder) {
  std::string why;
  std::unique_ptr<Source> src;
  try {
    src = Source::Create(engine, folder, why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!src) state.SkipWithError(why.c_str());
  return src;
}

void BM_FirstSyncDirect(benchmark::State& state, Engine engine) {
  MainThread::Instance().BindToCurrentThread();
  test::TempDir dir;
  auto src = CreateSourceOrSkip(state, engine, dir.path());
  if (!src) return;
  std::atomic<int64_t> lines{0};
  // Counts every log line through the sink. It is reset before each timed part, so it ends up
  // holding the last iteration's count.
  SetThreadLogSink([&](const std::string&, const std::string&, const std::string&) { ++lines; });
  const std::string local = dir.path() + "/Calvastro3.sqlite3";
  std::size_t plants = 0, meters = 0;
  test::RecordingRegistry registry;
  for (auto _ : state) {
    // Untimed: the local copy is removed so every iteration is a first synchronisation, and a
    // fresh object is built and prepared.
    state.PauseTiming();
    RemoveLocalCopy(local);
    auto cfg = std::make_unique<TSQLConfig>(Identity(), registry, dir.path(), local, src->Config());
    cfg->PrepareConnections();
    lines = 0;
    state.ResumeTiming();

    // The thread's start-up and its first check, without the plant registry.
    cfg->LoadAtStart();
    cfg->RunCheck();

    state.PauseTiming();
    // Plants and meters are counted untimed, from the last iteration's loaded clients.
    plants = cfg->LocalClnts().size();
    meters = 0;
    for (const auto& g : cfg->LocalClnts()) {
      for (const auto& c : g.conexiones) meters += c.DISPOSITIVOS.size();
    }
    cfg.reset();
    state.ResumeTiming();
  }
  // The sink is removed before lines, which the lambda captures by reference, goes out of scope.
  SetThreadLogSink(nullptr);
  // The check expects exactly 50 plants and 5,000 meters from the last iteration.
  if (plants != kPlants || meters != static_cast<std::size_t>(kPlants * kConxPerPlant * kMetersPerConx)) {
    state.SkipWithError("the first synchronisation did not load every plant and meter");
  }
  state.counters["plants"] = static_cast<double>(plants);
  state.counters["meters"] = static_cast<double>(meters);
  state.counters["log_lines"] = static_cast<double>(lines.load());
}

void BM_FirstSyncService(benchmark::State& state, Engine engine) {
  MainThread::Instance().BindToCurrentThread();
  test::TempDir dir;
  auto src = CreateSourceOrSkip(state, engine, dir.path());
  if (!src) return;
  const std::string local = dir.path() + "/Calvastro3.sqlite3";
  int registered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveLocalCopy(local);
    // A fresh service for each iteration, set as the global MainService before the thread that
    // registers plants is created.
    auto service = std::make_unique<TMainService>(dir.path() + "/Calvastro3");
    service->SetPauseForTesting([](int) {});
    MainService = service.get();
    service->ServiceIsStarting();
    auto cfg = std::make_unique<TSQLConfig>(Identity(), *service, dir.path(), local, src->Config());
    cfg->SetStartWait(0);
    state.ResumeTiming();

    cfg->Start();
    // Waits on the main thread until the first check is done, or until the thread finished without
    // one, so a failed thread cannot hang the benchmark.
    MainThread::Instance().WaitUntil([&] { return cfg->ChecksDone() >= 1 || cfg->Finished(); });

    state.PauseTiming();
    // EntryCount counts one entry beyond the plants, so 50 registered plants read as 51.
    registered = service->EntryCount() - 1;
    // The thread is stopped before the service it was given is destroyed.
    test::StopThread(cfg);
    service.reset();
    MainService = nullptr;
    state.ResumeTiming();
  }
  if (registered != kPlants) state.SkipWithError("the first check did not register every plant");
  state.counters["plants"] = registered;
}

BENCHMARK_CAPTURE(BM_FirstSyncDirect, SQLite, Engine::SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstSyncDirect, MariaDB, Engine::MySQL)->Unit(benchmark::kMillisecond)->Iterations(3);
// Real time, because the work runs on the configuration thread while the benchmark's thread waits;
// three iterations, since each one rebuilds the whole copy.
BENCHMARK_CAPTURE(BM_FirstSyncService, SQLite, Engine::SQLite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstSyncService, MariaDB, Engine::MySQL)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
