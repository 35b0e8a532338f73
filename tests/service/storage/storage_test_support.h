#pragma once
// Storage tests: a stand-in device table, a plant with meters, an output database on either
// engine (a fresh SQLite file, or a fresh database on the test MariaDB server), a log
// capture, and a connection that fails part-way like a lost link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/main_thread.h"
#include "db/db.h"
#include "db/sqlite_data.h"
#include "model/records.h"
#include "model/spool_payload.h"
#include "service/db/db_test_support.h"
#include "storage/sql_data.h"
#include "support/worker_lines.h"

namespace calv::storagetest {

enum class Engine { SQLite, MySQL };
inline std::ostream& operator<<(std::ostream& os, Engine e) { return os << (e == Engine::MySQL ? "MySQL" : "SQLite"); }
inline std::string EngineLabel(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::MySQL ? "MySQL" : "SQLite";
}

// ---------------------------------------------------------------------------------------
// The device table as a storage thread sees it.

class FakeDevices : public IDeviceExchange {
 public:
  // What a reader does: hands its finished meter over.
  void Hand(const TContador& meter) {
    std::lock_guard lock(mutex_);
    table_.emplace_back(std::make_unique<TContador>(meter));
  }

  bool UpdateDevice(Tdevice& dev, bool /*ignoreComError*/) override {
    std::lock_guard lock(mutex_);
    if (AsContador(&dev) == nullptr) return false;
    handedBack_.emplace_back(dev.Clone());
    table_.emplace_back(dev.Clone());
    return true;
  }

  std::vector<DevicePtr> TakeMeters(const std::string& plantId) override {
    std::lock_guard lock(mutex_);
    if (throwOnce_.exchange(false)) {
      ++takeOuts_;
      throw std::runtime_error("device table unavailable");
    }
    std::vector<DevicePtr> out;
    for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
      if ((*it)->COD_ID_GROUP == plantId) out.push_back(std::move(*it));
    }
    std::erase_if(table_, [](const DevicePtr& d) { return !d; });
    ++takeOuts_;
    return out;
  }

  int TakeOuts() const { return takeOuts_.load(); }
  // The next take-out fails.
  void ThrowOnce() { throwOnce_ = true; }
  std::size_t Waiting() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }
  std::vector<DevicePtr> HandedBack() const {
    std::lock_guard lock(mutex_);
    return handedBack_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DevicePtr> table_;
  std::vector<DevicePtr> handedBack_;
  std::atomic<int> takeOuts_{0};
  std::atomic<bool> throwOnce_{false};
};

// ---------------------------------------------------------------------------------------
// Plants and meters.

inline TContador Meter(const std::string& plant, const std::string& id, const std::string& cups = "") {
  TContador m;
  m.COD_ID_GROUP = plant;
  m.COD_ID = id;
  m.COD_ID_UNIQUE = "CON" + id;
  m.conf.cups = cups.empty() ? "ES00" + id : cups;
  m.MODO_OP = TModoOpstate::MODEX_OK;
  return m;
}

// One profile record: every reading derived from `base`.
inline TDataCurvaDiaria Record(const std::string& fecha, int32_t base, bool summer = false) {
  TDataCurvaDiaria r;
  for (std::size_t i = 0; i < 6; ++i) {
    r.Lecturas[i] = base + static_cast<int32_t>(i);
    r.Qualificador[i] = static_cast<uint8_t>(i);
  }
  r.Fecha = fecha;
  r.hora_Verano = summer;
  return r;
}

// One day ("yyyy-mm-dd") of `count` quarter-hourly records from 00:00 on, in the slots the
// profile decoder uses ([quarter][hour]).
inline TDataCurvaQHoraria QuarterDay(const std::string& day, int count, int32_t base = 100) {
  TDataCurvaQHoraria q{};
  for (int n = 0; n < count && n < 96; ++n) {
    char fecha[40];
    std::snprintf(fecha, sizeof fecha, "%s %02d:%02d:00", day.c_str(), n / 4, n % 4 * 15);
    q[static_cast<std::size_t>(n % 4)][static_cast<std::size_t>(n / 4)] = Record(fecha, base + n);
  }
  return q;
}

struct PlantLayout {
  std::string id = "7";
  std::string name = "Planta Norte";
  std::vector<std::pair<std::string, std::string>> meters;  // id, cups
  TAutoReport report;
};

inline TReaderGroup MakePlant(const PlantLayout& layout, const TSql_config& output) {
  TReaderGroup g;
  g.cod_id_group = layout.id;
  g.group_name = layout.name;
  g.enabled = true;
  g.timezone = "Europe/Madrid";
  g.sql_connection = output;
  g.AutoReport = layout.report;
  Tconnection conx;
  conx.COD_ID_GROUP = layout.id;
  conx.COD_ID_CONX = "1";
  conx.CONX_ACTIVA = true;
  for (const auto& [id, cups] : layout.meters) {
    conx.DISPOSITIVOS.emplace_back(std::make_unique<TContador>(Meter(layout.id, id, cups)));
  }
  // A device that is not a meter is not listed for reports.
  auto other = std::make_unique<Tdevice>();
  other->COD_ID = "x";
  conx.DISPOSITIVOS.emplace_back(std::move(other));
  g.conexiones.push_back(std::move(conx));
  return g;
}

// ---------------------------------------------------------------------------------------
// Spools of meter state files, as readers keep them.

// A try of meter `id` of plant `plant`, spooled in the meter state file `file` (without
// extension) together with the meter's progress.
inline void SpoolTry(const std::string& file, const std::string& plant, const std::string& id,
                     const TEmeter870_data& d) {
  TSQLiteData state(file);
  ASSERT_EQ(state.SQLiteInit(), "OK");
  ASSERT_TRUE(state.SpoolInit());
  TSpoolRow row;
  row.plantId = plant;
  row.meterKey = "CON" + id;
  row.payload = *EncodeSpooledTry(id, d);
  row.created = "05/03/2024 06:00:00";
  TMeterProgress progress;
  progress.intentos_dia = 1;
  ASSERT_TRUE(state.SaveTry(row.meterKey, progress, &row)) << state.Errmsg;
}

// Rows of the file's spool that are not set aside.
inline int SpoolLeft(const std::string& file) {
  auto c = db::CreateConnection({"Database=" + file + ".sqlite3", "DriverID=SQLite"});
  return static_cast<int>(c->Query("SELECT id FROM PendingReadings WHERE set_aside = 0").RowCount());
}

// ---------------------------------------------------------------------------------------
// Output databases.

inline std::vector<std::string> Params(const TSql_config& c, const std::string& folder) {
  if (c.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    return {"Database=" + c.DATABASE, "User_Name=" + c.USERNAME, "Password=" + c.PASSWORD,
            "Server=" + c.HOSTNAME,   "Port=" + std::to_string(c.PORT), "DriverID=MySQL"};
  }
  std::filesystem::path file(c.DATABASE);
  if (!file.is_absolute()) file = std::filesystem::path(folder) / file;
  return {"Database=" + file.string(), "DriverID=SQLite"};
}

// A private output database of the engine; on MySQL a database of its own, dropped at the end.
class OutputDb {
 public:
  // Skips (returns null) when there is no MySQL server for this run.
  static std::unique_ptr<OutputDb> Make(Engine engine, std::string* why) {
    auto out = std::unique_ptr<OutputDb>(new OutputDb());
    out->config_.SQL_CONNECTION = "OUT1";
    out->config_.SQL_CON_NAME = "Output";
    if (engine == Engine::SQLite) {
      out->config_.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
      out->config_.DATABASE = "out/readings.sqlite3";
      return out;
    }
    const auto env = db::testing::MySqlParamsFromEnv();
    if (!env) {
      *why = db::testing::kNoMySqlMessage;
      return nullptr;
    }
    const db::ConnectionParams p(*env);
    static std::atomic<int> counter{0};
    out->config_.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
    out->config_.HOSTNAME = p.Get("Server");
    out->config_.PORT = static_cast<int32_t>(p.GetInt("Port", 0));
    out->config_.USERNAME = p.Get("User_Name");
    out->config_.PASSWORD = p.Get("Password");
    out->config_.DATABASE = "calv_st_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    out->admin_ = db::CreateConnection(*env);
    out->CreateDatabase();
    return out;
  }

  ~OutputDb() {
    if (admin_) {
      try {
        admin_->Execute("DROP DATABASE IF EXISTS `" + config_.DATABASE + "`");
      } catch (const db::DbError&) {
      }
    }
  }

  bool IsMySql() const { return admin_ != nullptr; }
  const TSql_config& Config() const { return config_; }
  std::string Folder() const { return dir_.Path().string(); }
  std::string SqliteFile() const { return (dir_.Path() / config_.DATABASE).string(); }

  void CreateDatabase() { admin_->Execute("CREATE DATABASE IF NOT EXISTS `" + config_.DATABASE + "`"); }
  void DropDatabase() { admin_->Execute("DROP DATABASE IF EXISTS `" + config_.DATABASE + "`"); }
  // The output cannot be reached (no database on the server, or a file that is no database),
  // and is back.
  void GoAway() {
    if (IsMySql()) {
      DropDatabase();
    } else {
      std::filesystem::create_directories(std::filesystem::path(SqliteFile()).parent_path());
      std::ofstream(SqliteFile(), std::ios::binary) << std::string(4096, 'x');
    }
  }
  void ComeBack() {
    if (IsMySql()) {
      CreateDatabase();
    } else {
      std::filesystem::remove(SqliteFile());
    }
  }
  db::Connection& Admin() { return *admin_; }

  // A connection of the test's own to the output database.
  std::unique_ptr<db::Connection> Open() const { return db::CreateConnection(Params(config_, Folder())); }

  int Count(const std::string& sql, const db::Params& params = {}) const {
    auto c = Open();
    return static_cast<int>(c->Query(sql, params, db::kNoRowLimit).RowCount());
  }

 private:
  OutputDb() = default;
  db::testing::TempDir dir_;
  TSql_config config_;
  std::unique_ptr<db::Connection> admin_;
};

// ---------------------------------------------------------------------------------------
// Log lines of worker threads (and of steps run on the test thread).

class LogLines {
 public:
  LogLines() {
    SetThreadLogSink([this](const std::string&, const std::string&, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { SetThreadLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  int Count(const std::string& line) const {
    int n = 0;
    for (const auto& l : All()) n += l == line ? 1 : 0;
    return n;
  }
  int CountStarting(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : All()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  bool AnyContains(const std::string& text) const {
    for (const auto& l : All()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A storage thread of the plant on the output whose statements time out after `seconds` (a
// cycle's are given ten).
inline std::unique_ptr<TSQLData> MakeWithReadTimeout(int seconds, const PlantLayout& layout, const OutputDb& out,
                                                     FakeDevices& devices, TStorageOptions options = {}) {
  options.Connect = [seconds](std::vector<std::string> params) {
    params.push_back("ReadTimeout=" + std::to_string(seconds));
    return db::CreateConnection(params);
  };
  const TReaderGroup plant = MakePlant(layout, out.Config());
  return std::make_unique<TSQLData>(StorageIdentity(plant), plant, out.Folder(), out.Folder(), devices,
                                    std::move(options));
}

// A steady clock that moves only when a test moves it, for what the storage thread measures
// by its clock.
class FakeSteadyClock {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(now_.load())); }
  void Advance(Clock::duration span) { now_ += span.count(); }
  std::function<Clock::time_point()> Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> now_{Clock::now().time_since_epoch().count()};
};

// Serves the main-thread hand-offs (log lines) until the condition holds; false when it did
// not within a minute, which only a hung thread misses.
inline bool WaitFor(const std::function<bool()>& cond) { return test::WorkerLines::ServeUntil(cond, 60000); }

// ---------------------------------------------------------------------------------------
// A connection that fails like a lost link after a number of statements.

// A connection that passes every call on to the real one; a test's connection overrides
// what it changes.
class ForwardingConnection : public db::Connection {
 public:
  explicit ForwardingConnection(std::unique_ptr<db::Connection> inner) : inner_(std::move(inner)) {}
  void Open() override { inner_->Open(); }
  void Close() noexcept override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  int64_t Execute(const std::string& sql, const db::Params& params) override { return inner_->Execute(sql, params); }
  db::ResultSet Query(const std::string& sql, const db::Params& params, std::size_t maxRows) override {
    return inner_->Query(sql, params, maxRows);
  }
  db::Engine Driver() const override { return inner_->Driver(); }
  void EndWaitsBy(std::chrono::steady_clock::time_point deadline) noexcept override { inner_->EndWaitsBy(deadline); }

 protected:
  db::Connection& Inner() const { return *inner_; }

 private:
  std::unique_ptr<db::Connection> inner_;
};

class FlakyConnection : public ForwardingConnection {
 public:
  // The real connection; `admin` (MySQL only) ends the session on the server for real.
  FlakyConnection(std::unique_ptr<db::Connection> inner, db::Connection* admin)
      : ForwardingConnection(std::move(inner)), admin_(admin) {}

  // The next `n` statements run; the one after them fails (once).
  void FailAfter(int n) { failAfter_ = n; }
  // The next `n` queries run; the one after them fails (once), as a lost link.
  void FailQueryAfter(int n) { failQueryAfter_ = n; }
  int Opens() const { return opens_; }
  int Executes() const { return executes_; }

  void Open() override {
    if (!Inner().IsOpen()) ++opens_;
    Inner().Open();
  }
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    ++executes_;
    if (failAfter_ >= 0 && failAfter_-- == 0) Fail();
    return Inner().Execute(sql, params);
  }
  db::ResultSet Query(const std::string& sql, const db::Params& params, std::size_t maxRows) override {
    if (failQueryAfter_ >= 0 && failQueryAfter_-- == 0) {
      Inner().Close();
      throw db::DbError("Lost connection to server during query", 2013);
    }
    return Inner().Query(sql, params, maxRows);
  }

 private:
  void Fail() {
    if (admin_ != nullptr) {
      // The statement then fails on its own: the server has ended the session.
      const auto id = Inner().Query("SELECT CONNECTION_ID() AS id")[0].AsInt64("id");
      admin_->Execute("KILL CONNECTION " + std::to_string(id));
      return;
    }
    throw db::DbError("disk I/O error", 10);
  }

  db::Connection* admin_;
  int failAfter_ = -1;
  int failQueryAfter_ = -1;
  int opens_ = 0;
  int executes_ = 0;
};

// Storage options whose connection is a FlakyConnection around the real one; `flaky` points
// at it once the thread has made it.
inline TStorageOptions FlakyOptions(FlakyConnection*& flaky, OutputDb& out) {
  db::Connection* admin = out.IsMySql() ? &out.Admin() : nullptr;
  TStorageOptions options;
  options.Connect = [&flaky, admin](const std::vector<std::string>& params) {
    auto c = std::make_unique<FlakyConnection>(db::CreateConnection(params), admin);
    flaky = c.get();
    return c;
  };
  return options;
}

}  // namespace calv::storagetest
