// One day of quarter-hourly rows (96 per meter) for 1,000 meters into a fresh output
// database, on SQLite and on MariaDB:
//
//   Storage: the storage thread's own write path: one storage cycle (take-out, connection,
//            tables, statements built, bound and run, each statement logged) with no log
//            sink installed, run on the benchmark's thread.
//   StorageLogged: the same cycle on a worker thread while the benchmark's thread serves
//            the log lines' hand-offs, as the service does (informational).
//   BareLoop: the same inserts through the engine's C API: one prepared statement, values
//            bound as text, one transaction per meter.
//
// Each reports rows/s; the summary at the end compares the storage path with the bare loop.
//
//   FirstCycleOnABigLogTable: the first cycle on an output whose log table is large and has no
//            lookup index yet (below).
// MariaDB runs only with CALV_MYSQL_HOST/PORT/USER/PASSWORD/DATABASE set (tools/mariadb-test-server).

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

// Defined before the SQLCipher header is included, because the header reads the macro at the
// moment it is included.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base_thread.h"
#include "base/main_thread.h"
#include "db/db.h"
#include "storage/output_rows.h"
#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "support/old_log_rows.h"
#include "support/temp_dir.h"

namespace {

using namespace calv;

// kMeters * kRowsPerMeter gives the 96,000 rows a full cycle must leave in the profile table;
// BM_Storage checks exactly that count.
constexpr int kMeters = 1000;
// 24 hours of 4 quarters each; MakeMeters places row n at quarter n % 4 and hour n / 4.
constexpr int kRowsPerMeter = 96;
constexpr const char* kPlant = "B";

// MySQL is the engine that is labelled MariaDB wherever a name is printed or used as a key.
enum class Engine { SQLite, MySQL };
// The returned name is the key suffix that Record stores and that main looks up, as in
// "Storage/SQLite", so the two spellings must stay in step.
const char* Name(Engine e) { return e == Engine::MySQL ? "MariaDB" : "SQLite"; }

// The meters as the readers hand them over: one day of quarter-hourly records each.
std::vector<TContador> MakeMeters() {
  std::vector<TContador> meters;
  meters.reserve(kMeters);
  for (int m = 0; m < kMeters; ++m) {
    TContador c;
    c.COD_ID_GROUP = kPlant;
    c.COD_ID = std::to_string(10000 + m);
    c.COD_ID_UNIQUE = "CON" + c.COD_ID;
    // Value-initialised, so every slot left unfilled, including hour 24 that the bare loops also
    // visit, keeps an empty Fecha and is skipped by them.
    TDataCurvaQHoraria q{};
    for (int n = 0; n < kRowsPerMeter; ++n) {
      // Traced: n = 37 lands at quarter 1, hour 9, and the snprintf below gives it "2024-03-04
      // 09:15:00".
      TDataCurvaDiaria& r = q[static_cast<std::size_t>(n % 4)][static_cast<std::size_t>(n / 4)];
      char fecha[32];
      std::snprintf(fecha, sizeof fecha, "2024-03-04 %02d:%02d:00", n / 4, n % 4 * 15);
      r.Fecha = fecha;
      for (std::size_t i = 0; i < 6; ++i) {
        // Each reading differs by meter, row and channel: m = 2, n = 37, i = 3 gives 2000 + 222 +
        // 3 = 4225.
        r.Lecturas[i] = m * 1000 + n * 6 + static_cast<int32_t>(i);
        r.Qualificador[i] = static_cast<uint8_t>(i);
      }
    }
    // One day per meter, so the curve holds a single entry.
    c.DATAEM.CurvaQHoraria = {q};
    meters.push_back(std::move(c));
  }
  return meters;
}

const std::vector<TContador>& Meters() {
  // Built once, on the first call. The storage benchmarks, FewDevices and the bare loops all read
  // these same meters, so every variant writes identical data.
  static const std::vector<TContador> meters = MakeMeters();
  return meters;
}

// Source of meters for one storage cycle. Fill copies every meter in, and TakeMeters hands the
// whole table out in one go, so Fill must run again before each cycle.
class Devices : public IDeviceExchange {
 public:
  void Fill() {
    // Locked because the logged variant runs the cycle, and with it TakeMeters, on a worker
    // thread.
    std::lock_guard lock(mutex_);
    for (const auto& m : Meters()) table_.emplace_back(std::make_unique<TContador>(m));
  }
  // The storage path's device updates play no part in this benchmark and are always refused.
  bool UpdateDevice(Tdevice&, bool) override { return false; }
  std::vector<DevicePtr> TakeMeters(const std::string&) override {
    std::lock_guard lock(mutex_);
    return std::move(table_);
  }

 private:
  std::mutex mutex_;
  std::vector<DevicePtr> table_;
};

// A fresh output database per iteration.
class Output {
 public:
  // Builds the configuration only. For SQLite it is just a file in the temporary folder. For MySQL
  // it needs the four environment variables and creates a new database; when one is missing it
  // returns null and sets *why.
  static std::unique_ptr<Output> Make(Engine engine, std::string* why) {
    auto out = std::unique_ptr<Output>(new Output());
    out->config_.SQL_CONNECTION = "B1";
    if (engine == Engine::SQLite) {
      out->config_.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
      out->config_.DATABASE = out->folder_.path() + "/out.sqlite3";
      return out;
    }
    const char* host = std::getenv("CALV_MYSQL_HOST");
    const char* port = std::getenv("CALV_MYSQL_PORT");
    const char* user = std::getenv("CALV_MYSQL_USER");
    const char* password = std::getenv("CALV_MYSQL_PASSWORD");
    if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
      *why = "no MariaDB server (CALV_MYSQL_* not set)";
      return nullptr;
    }
    // Shared across calls, so each output in the process gets a new database name: under pid 4242
    // the first is calv_bench_4242_1 and the next calv_bench_4242_2.
    static int counter = 0;
    out->config_.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
    out->config_.HOSTNAME = host;
    out->config_.PORT = std::atoi(port);
    out->config_.USERNAME = user;
    out->config_.PASSWORD = password;
    out->config_.DATABASE = "calv_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // This admin connection names no database because that database does not exist yet. It is kept
    // so the destructor can drop the database.
    out->admin_ = db::CreateConnection({"User_Name=" + out->config_.USERNAME, "Password=" + out->config_.PASSWORD,
                                        "Server=" + out->config_.HOSTNAME, "Port=" + std::string(port),
                                        "DriverID=MySQL"});
    out->admin_->Execute("CREATE DATABASE `" + out->config_.DATABASE + "`");
    return out;
  }
  // Drops the MySQL database, swallowing any DbError so the destructor never throws. For SQLite
  // admin_ is null and nothing is done here.
  ~Output() {
    if (admin_) {
      try {
        admin_->Execute("DROP DATABASE IF EXISTS `" + config_.DATABASE + "`");
      } catch (const db::DbError&) {
      }
    }
  }
  const TSql_config& Config() const { return config_; }
  const std::string& Folder() const { return folder_.path(); }

  // MySQL statements time out after `readTimeoutS`.
  std::unique_ptr<db::Connection> Connect(int readTimeoutS = 10) const {
    if (config_.SQL_SERVER_TYPE == TSQL_Server_type::DBSQLite) {
      return db::CreateConnection({"Database=" + config_.DATABASE, "DriverID=SQLite"});
    }
    return db::CreateConnection({"Database=" + config_.DATABASE, "User_Name=" + config_.USERNAME,
                                 "Password=" + config_.PASSWORD, "Server=" + config_.HOSTNAME,
                                 "Port=" + std::to_string(config_.PORT),
                                 "ReadTimeout=" + std::to_string(readTimeoutS), "DriverID=MySQL"});
  }

  // The output tables and indexes as the storage thread makes them.
  void MakeTables() const {
    auto c = Connect();
    for (const auto& sql : CreateTables(config_.SQL_SERVER_TYPE)) c->Execute(sql);
    for (const auto& index : OutputIndexes()) c->Execute(CreateIndexStatement(index, config_.SQL_SERVER_TYPE));
  }

  int64_t ProfileRows() const {
    // Used to check the row total after a cycle and to count rows for the rate.
    return Connect()->Query("SELECT COUNT(*) AS n FROM t_dat_iec870_load_profile_1")[0].AsInt64("n");
  }

 private:
  // Private, so an Output can only come from Make.
  Output() = default;
  test::TempDir folder_;
  TSql_config config_;
  std::unique_ptr<db::Connection> admin_;
};

// Reader group that points the storage thread at the given output under the kPlant code.
TReaderGroup Plant(const TSql_config& output) {
  TReaderGroup g;
  g.cod_id_group = kPlant;
  g.group_name = "Bench";
  g.sql_connection = output;
  return g;
}

// A fresh output of the engine; none, the benchmark skipped, without a server for it.
std::unique_ptr<Output> OutputOrSkip(benchmark::State& state, Engine engine) {
  std::string why;
  auto out = Output::Make(engine, &why);
  if (!out) state.SkipWithError(why.c_str());
  return out;
}

// False, the benchmark skipped, when the storage thread cannot work.
bool Prepared(benchmark::State& state, TSQLData& storage) {
  // PrepareOutput runs before the timer starts, so it is never part of a measured cycle.
  if (storage.PrepareOutput()) return true;
  state.SkipWithError("the output could not be prepared");
  return false;
}

// Rows per second of each benchmark and engine, for the summary.
std::map<std::string, double>& Rates() {
  static std::map<std::string, double> rates;
  return rates;
}
std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void Record(benchmark::State& state, const std::string& key, double totalSeconds, int64_t rows) {
  // Uses the last iteration's row count for all iterations. Traced: 96,000 rows over 3 iterations
  // in 1.5 s gives 192,000 rows/s, and Seconds() records the mean of 0.5 s per iteration.
  const double rate = static_cast<double>(rows) * static_cast<double>(state.iterations()) / totalSeconds;
  state.counters["rows_per_s"] = rate;
  Rates()[key] = rate;
  Seconds()[key] = totalSeconds / static_cast<double>(state.iterations());
}

void BM_Storage(benchmark::State& state, Engine engine, bool logged) {
  double total = 0;
  int64_t rows = 0;
  std::atomic<int64_t> lines{0};
  // When logged, counts every line the cycle logs; the total is reported as log_lines.
  if (logged) SetThreadLogSink([&](const std::string&, const std::string&, const std::string&) { ++lines; });
  for (auto _ : state) {
    auto out = OutputOrSkip(state, engine);
    // Breaks with total still 0 when the engine was skipped, so Record is never called and the
    // summary reports the engine as not run.
    if (!out) break;
    Devices devices;
    // Refilled on each iteration because TakeMeters hands the table over.
    devices.Fill();
    const TReaderGroup plant = Plant(out->Config());
    TSQLData storage(StorageIdentity(plant), plant, out->Folder(), out->Folder(), devices);
    if (!Prepared(state, storage)) break;
    const auto start = std::chrono::steady_clock::now();
    if (logged) {
      std::atomic<bool> done{false};
      // The cycle runs on a worker while this thread serves the hand-offs in WaitUntil. done is
      // set before Wake, so the woken loop finds the predicate true and returns.
      std::thread worker([&] {
        storage.Do_Stuff();
        done = true;
        MainThread::Instance().Wake();
      });
      MainThread::Instance().WaitUntil([&] { return done.load(); });
      worker.join();
    } else {
      storage.Do_Stuff();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    rows = out->ProfileRows();
    // A cycle counts only if all 96,000 rows were written and no meter is still pending.
    if (rows != static_cast<int64_t>(kMeters) * kRowsPerMeter || storage.PendingMeters() != 0) {
      state.SkipWithError("not every row was written");
      break;
    }
  }
  if (logged) {
    SetThreadLogSink(nullptr);
    state.counters["log_lines"] = static_cast<double>(lines.load());
  }
  // Skipped when no iteration completed its timing.
  if (total > 0) Record(state, std::string(logged ? "StorageLogged" : "Storage") + "/" + Name(engine), total, rows);
}

// The values of one record, formatted as the output rows have them.
std::vector<std::string> Values(const std::string& id, const TDataCurvaDiaria& r) {
  // 18 values in total, matching the placeholders of ProfileSql and the 18 MySQL binds: id, Fecha,
  // season, six reading/qualifier pairs, then id, Fecha and season again.
  std::vector<std::string> v;
  v.reserve(18);
  // Season is "2" when hora_Verano is set and "1" otherwise.
  const std::string season = r.hora_Verano ? "2" : "1";
  v.push_back(id);
  v.push_back(r.Fecha);
  v.push_back(season);
  for (std::size_t i = 0; i < 6; ++i) {
    v.push_back(std::to_string(r.Lecturas[i]) + " ");
    v.push_back(std::to_string(r.Qualificador[i]) + " ");
  }
  v.push_back(id);
  v.push_back(r.Fecha);
  v.push_back(season);
  return v;
}

// Built from the same insert builder the storage path uses, so the bare loop runs the same
// statement text.
std::string ProfileSql() { return BuildProfileInsert(kTableQuarterHourly, "", TDataCurvaDiaria{}).Sql; }

void SqliteCheck(sqlite3* db, int rc) {
  // SQLITE_DONE is accepted as well, because sqlite3_step returns it when an insert finishes.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

void BareSqlite(const Output& out) {
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so the file must already exist; MakeTables in BM_BareLoop
  // creates it.
  SqliteCheck(db, sqlite3_open_v2(out.Config().DATABASE.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = ProfileSql();
  SqliteCheck(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr));
  for (const TContador& m : Meters()) {
    // One transaction per meter: 96 rows per commit and 1,000 commits per run.
    SqliteCheck(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
    for (const auto& day : m.DATAEM.CurvaQHoraria) {
      for (std::size_t hour = 0; hour < 25; ++hour) {
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
          const TDataCurvaDiaria& r = day[quarter][hour];
          if (r.Fecha.empty()) continue;
          const std::vector<std::string> values = Values(m.COD_ID, r);
          for (std::size_t i = 0; i < values.size(); ++i) {
            // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because values is
            // destroyed after each record.
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                              SQLITE_TRANSIENT);
          }
          SqliteCheck(db, sqlite3_step(stmt));
          // Resets the statement so it can be stepped again; the next record's bindings overwrite
          // these.
          sqlite3_reset(stmt);
        }
      }
    }
    SqliteCheck(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BareMySql(const Output& out) {
  const TSql_config& c = out.Config();
  MYSQL* my = mysql_init(nullptr);
  if (mysql_real_connect(my, c.HOSTNAME.c_str(), c.USERNAME.c_str(), c.PASSWORD.c_str(), c.DATABASE.c_str(),
                         static_cast<unsigned>(c.PORT), nullptr, 0) == nullptr) {
    const std::string error = mysql_error(my);
    mysql_close(my);
    throw std::runtime_error(error);
  }
  // With autocommit off, rows accumulate until the mysql_commit that ends each meter.
  mysql_autocommit(my, 0);
  MYSQL_STMT* stmt = mysql_stmt_init(my);
  const std::string sql = ProfileSql();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_stmt_error(stmt));
  // The 18 bind slots are reused for every record.
  std::vector<MYSQL_BIND> binds(18);
  for (const TContador& m : Meters()) {
    for (const auto& day : m.DATAEM.CurvaQHoraria) {
      for (std::size_t hour = 0; hour < 25; ++hour) {
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
          const TDataCurvaDiaria& r = day[quarter][hour];
          if (r.Fecha.empty()) continue;
          const std::vector<std::string> values = Values(m.COD_ID, r);
          for (std::size_t i = 0; i < values.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            b = MYSQL_BIND{};
            b.buffer_type = MYSQL_TYPE_STRING;
            // Points into values, which lives until after the execute call for this record.
            b.buffer = const_cast<char*>(values[i].data());
            b.buffer_length = values[i].size();
          }
          // Binding again for each record is needed because the buffers move to the new record's
          // strings.
          if (mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
            throw std::runtime_error(mysql_stmt_error(stmt));
          }
        }
      }
    }
    if (mysql_commit(my) != 0) throw std::runtime_error(mysql_error(my));
  }
  mysql_stmt_close(stmt);
  mysql_close(my);
}

void BM_BareLoop(benchmark::State& state, Engine engine) {
  double total = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    auto out = OutputOrSkip(state, engine);
    if (!out) break;
    // The tables are created before the timer starts, so the timed section is only the inserts.
    out->MakeTables();
    const auto start = std::chrono::steady_clock::now();
    try {
      engine == Engine::SQLite ? BareSqlite(*out) : BareMySql(*out);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    // The row count is not checked here; it only feeds the rate.
    rows = out->ProfileRows();
  }
  if (total > 0) Record(state, std::string("BareLoop/") + Name(engine), total, rows);
}

// The first cycle on an output whose log table already holds 5 million rows and has no lookup
// index yet (an output of an older version): 20 meters with a try each (a log row and a day of
// quarter-hourly records), with the production time-outs. SQLite builds the indexes in that
// cycle; MySQL beside it. Reports the cycle's seconds and the meters it could not write.
constexpr int kOldLogRows = 5000000;
constexpr int kBigTableMeters = 20;

void FillTheLogTable(const Output& out) {
  // The long read time-out covers adding millions of rows over a single connection.
  std::unique_ptr<db::Connection> conn = out.Connect(900);
  for (const auto& sql : CreateTables(out.Config().SQL_SERVER_TYPE)) conn->Execute(sql);
  test::AddOldLogRows(*conn, kOldLogRows);
}

class FewDevices : public IDeviceExchange {
 public:
  // Takes the first kBigTableMeters meters and gives each a log text and a timestamp, so that each
  // try writes a log row besides its records.
  FewDevices() {
    for (int m = 0; m < kBigTableMeters; ++m) {
      auto meter = std::make_unique<TContador>(Meters()[static_cast<std::size_t>(m)]);
      meter->DATAEM.Log = "Lectura OK";
      // Each meter's timestamp is 1/1440 above the previous one, so no two are equal; m = 3 adds
      // about 0.00208.
      meter->DATAEM.TIMESTAMP = 45356.25 + m / 1440.0;
      table_.emplace_back(std::move(meter));
    }
  }
  bool UpdateDevice(Tdevice&, bool) override { return false; }
  // No lock here, because the cycle in BM_FirstCycleOnABigLogTable runs on the benchmark's thread.
  std::vector<DevicePtr> TakeMeters(const std::string&) override { return std::move(table_); }

 private:
  std::vector<DevicePtr> table_;
};

void BM_FirstCycleOnABigLogTable(benchmark::State& state, Engine engine) {
  for (auto _ : state) {
    auto out = OutputOrSkip(state, engine);
    if (!out) break;
    // Filling the log table is not timed; only the storage cycle that follows is measured.
    FillTheLogTable(*out);
    FewDevices devices;
    const TReaderGroup plant = Plant(out->Config());
    TSQLData storage(StorageIdentity(plant), plant, out->Folder(), out->Folder(), devices);
    if (!Prepared(state, storage)) break;
    const auto start = std::chrono::steady_clock::now();
    storage.Do_Stuff();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["cycle_s"] = seconds;
    // Meters left pending are reported rather than treated as a failure.
    state.counters["meters_not_written"] = static_cast<double>(storage.PendingMeters());
    std::printf("First cycle on a log table of %d rows, %s: %.2f s, %zu of %d meters not written\n", kOldLogRows,
                Name(engine), seconds, storage.PendingMeters(), kBigTableMeters);
  }
}

// Each run writes into a fresh database, so one iteration is one whole cycle.
#define CALV_RUNS(n) UseManualTime()->Iterations(n)->Unit(benchmark::kMillisecond)
// Iteration counts per variant. The MariaDB entries skip themselves when the CALV_MYSQL_*
// variables are not set.
BENCHMARK_CAPTURE(BM_Storage, SQLite, Engine::SQLite, false)->CALV_RUNS(3);
BENCHMARK_CAPTURE(BM_BareLoop, SQLite, Engine::SQLite)->CALV_RUNS(3);
BENCHMARK_CAPTURE(BM_Storage, SQLiteLogged, Engine::SQLite, true)->CALV_RUNS(1);
BENCHMARK_CAPTURE(BM_Storage, MariaDB, Engine::MySQL, false)->CALV_RUNS(2);
BENCHMARK_CAPTURE(BM_BareLoop, MariaDB, Engine::MySQL)->CALV_RUNS(2);
BENCHMARK_CAPTURE(BM_FirstCycleOnABigLogTable, SQLite, Engine::SQLite)->CALV_RUNS(1);
BENCHMARK_CAPTURE(BM_FirstCycleOnABigLogTable, MariaDB, Engine::MySQL)->CALV_RUNS(1);

}  // namespace

int main(int argc, char** argv) {
  calv::MainThread::Instance().BindToCurrentThread();
  benchmark::Initialize(&argc, argv);
  // Stops with status 1 on any command-line argument the library does not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nStorage path against the bare loop (%d meters x %d rows):\n", kMeters, kRowsPerMeter);
  // Compares rates as storage over bare loop. Traced: 120,000 against 200,000 rows/s gives 0.60,
  // below 2/3, so the line ends with "BELOW 2/3".
  for (const char* engine : {"SQLite", "MariaDB"}) {
    const auto s = Rates().find(std::string("Storage/") + engine);
    const auto b = Rates().find(std::string("BareLoop/") + engine);
    // Either rate is missing when its benchmark skipped before timing or was filtered out.
    if (s == Rates().end() || b == Rates().end()) {
      std::printf("  %-8s not run\n", engine);
      continue;
    }
    const double ratio = s->second / b->second;
    std::printf("  %-8s storage %9.0f rows/s (%.3f s per cycle), bare loop %9.0f rows/s: %.2f of the bare loop%s\n",
                engine, s->second, Seconds()[s->first], b->second, ratio, ratio >= 2.0 / 3.0 ? "" : "  BELOW 2/3");
  }
  return 0;
}
