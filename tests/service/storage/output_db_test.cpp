// Storage cycles against a real output database, on SQLite and on MariaDB: the tables, the
// rows and their values, writing the same readings twice, an output database that cannot be
// reached, and a connection that fails part-way through a meter.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "service/storage/storage_test_support.h"
#include "support/worker_lines.h"

namespace calv::storagetest {
namespace {

// Each test gets a fresh output database of the parameter's engine from OutputDb::Make, and is
// skipped with the reason it gives when that engine cannot be had. The storage thread under test
// is built by Make and fed through devices_. Its log lines are read back through log_.
class Storage : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    if (!out_) GTEST_SKIP() << why;
  }

  // Builds the storage thread for a plant made from layout_ and config(). out_->Folder() is passed
  // for both folder arguments. Options are moved in, so a test can set hooks such as a failing
  // connection before the thread exists.
  std::unique_ptr<TSQLData> Make(TStorageOptions options = {}) {
    const TReaderGroup plant = MakePlant(layout_, config());
    auto s = std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_,
                                        std::move(options));
    return s;
  }
  // The first call copies the output database's own parameters. It does not copy them if a test
  // has already filled config_ and set overridden_, as the password test does. Either way, later
  // calls return the same config_ without copying again, so a test's edits to it stick.
  const TSql_config& config() {
    if (!overridden_) config_ = out_->Config();
    overridden_ = true;
    return config_;
  }

  // Rows of a table of the output database.
  int Rows(const std::string& table, const std::string& where = "") {
    // The where text is appended as given, so callers quote their own literals. For example,
    // Rows(kTableTasks, "log = 'reading A'") runs SELECT * FROM <table> WHERE log = 'reading A'.
    return out_->Count("SELECT * FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }

  // A meter with something of every kind.
  static TContador Full(const std::string& id, const std::string& log) {
    // The row counts checked later follow from what is filled here: one event, one closure, one
    // daily record, one hourly record and a quarter-hour day of 8 readings.
    TContador m = Meter("7", id);
    m.DATAEM.Log = log;
    TIncidenciaIEC e;
    e.DRIncidencia = 52;
    e.SPA = 3;
    e.SPQ = 1;
    e.SPI = 1;
    e.IECDate = {0, 0x1C, 15, 14, 5, 3, 24};  // 7 seconds in bits 10-15 of the leading word
    m.DATAEM.Eventos = {e};
    TCierresFacturacion c;
    c.contrato = 1;
    c.tarifa = 2;
    // This is the largest 32-bit unsigned value. RowsWrittenTwiceAddOnlyALogRow expects it read
    // back from e_act_abs as -1.
    c.A_absoluta = 4294967295u;
    c.Inicio_periodo = "2024-02-01 00:00:00";
    c.Fin_periodo = "2024-03-01 00:00:00";
    m.DATAEM.CierresFact = {c};
    m.DATAEM.CurvaDiaria = {Record("2024-03-04 00:00:00", 500)};
    // The array is value-initialised, and only slot 1 is filled, so a single hourly row is
    // expected.
    TDataCurvaHoraria h{};
    h[1] = Record("2024-03-04 01:00:00", 600);
    m.DATAEM.CurvaHoraria = {h};
    m.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 8)};
    return m;
  }

  std::unique_ptr<OutputDb> out_;
  FakeDevices devices_;
  LogLines log_;
  PlantLayout layout_;
  TSql_config config_;
  bool overridden_ = false;
};

// The texts are compared exactly, double blanks included, so any change of spacing or wording
// fails here. The order of the vectors matters too: entry 5 is the events table, the one the index
// build tests create by position.
TEST(OutputTables, StatementTextsOfBothDialects) {
  const std::string sqliteProfile =
      " ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"id_cnt\" TEXT, fh TEXT, fh_estacion Integer, e_act_imp Integer, "
      "e_act_imp_cualif Integer, e_act_exp Integer, e_act_exp_cualif Integer, e_react_ind_imp Integer, "
      "e_react_ind_imp_cualif Integer, e_react_ind_exp Integer, e_react_ind_exp_cualif Integer, e_react_cap_imp "
      "Integer, e_react_cap_imp_cualif Integer, e_react_cap_exp Integer, e_react_cap_exp_cualif Integer );";
  // In the SQLite dialect, names are double-quoted and keys use AUTOINCREMENT. The log row's time
  // column is named timestamp and defaults to the local time.
  EXPECT_EQ(CreateTablesSQLite(),
            (std::vector<std::string>{
                " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_monthly_billing\" ( \"id\" INTEGER PRIMARY KEY "
                "AUTOINCREMENT, \"id_cnt\" TEXT, \"ctr\" INTEGER, \"pt\" INTEGER, \"fhi\" TEXT, \"fhi_estacion\" "
                "INTEGER, \"fhf\" TEXT, \"fhf_estacion\" INTEGER, e_act_abs INTEGER, e_act_inc  INTEGER, e_act_cualif "
                "INTEGER, e_react_ind_abs INTEGER, e_react_ind_inc INTEGER, e_react_ind_cualif INTEGER, "
                "e_react_cap_abs INTEGER, e_react_cap_inc INTEGER, e_react_cap_cualif INTEGER, e_act_exceso INTEGER, "
                "e_act_exceso_cualif INTEGER, pot_max INTEGER, pot_max_fh TEXT, pot_max_fh_estacion INTEGER, "
                "pot_max_cualif INTEGER );",
                " CREATE TABLE IF NOT EXISTS \"t_iec870_executed_tasks\" ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
                "\"id_cnt\" TEXT, \"timestamp\" DATE DEFAULT (datetime('now','localtime')), \"log\" TEXT );",
                " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_load_profile_1\" " + sqliteProfile,
                " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_load_profile_2\" " + sqliteProfile,
                " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_load_profile_3\" " + sqliteProfile,
                " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_eventos\" ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
                "\"id_cnt\" TEXT, \"fh\" TEXT, \"DR\" Integer, \"SPA\" Integer, \"SPQ\" Integer, \"SPI\" Integer);",
            }));
  const std::string mysqlProfile =
      " ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt TEXT, fh TEXT, fh_estacion Integer, e_act_imp Integer, "
      "e_act_imp_cualif Integer, e_act_exp Integer, e_act_exp_cualif Integer, e_react_ind_imp Integer, "
      "e_react_ind_imp_cualif Integer, e_react_ind_exp Integer, e_react_ind_exp_cualif Integer, e_react_cap_imp "
      "Integer, e_react_cap_imp_cualif Integer, e_react_cap_exp Integer, e_react_cap_exp_cualif Integer , PRIMARY "
      "KEY (`id`) )  DEFAULT CHARACTER SET = utf8  COLLATE = utf8_bin; ";
  // In the MySQL dialect, every table gets a utf8 character set with a binary collation. The log
  // row's time column is named ts and defaults to CURRENT_TIMESTAMP.
  EXPECT_EQ(CreateTablesMySQL(),
            (std::vector<std::string>{
                " CREATE TABLE IF NOT EXISTS `t_dat_iec870_monthly_billing` ( id INTEGER NOT NULL AUTO_INCREMENT, "
                "id_cnt TEXT, ctr INTEGER, pt  INTEGER, fhi TEXT, fhi_estacion INTEGER, fhf TEXT, fhf_estacion "
                "INTEGER, e_act_abs INTEGER, e_act_inc  INTEGER, e_act_cualif INTEGER, e_react_ind_abs INTEGER, "
                "e_react_ind_inc INTEGER, e_react_ind_cualif INTEGER, e_react_cap_abs INTEGER, e_react_cap_inc "
                "INTEGER, e_react_cap_cualif INTEGER, e_act_exceso INTEGER, e_act_exceso_cualif INTEGER, pot_max "
                "INTEGER, pot_max_fh TEXT, pot_max_fh_estacion INTEGER, pot_max_cualif INTEGER , PRIMARY KEY (`id`) "
                ")  DEFAULT CHARACTER SET = utf8  COLLATE = utf8_bin; ",
                " CREATE TABLE IF NOT EXISTS t_iec870_executed_tasks ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt "
                "TEXT, ts TIMESTAMP DEFAULT CURRENT_TIMESTAMP, log TEXT,  PRIMARY KEY (`id`) )  DEFAULT CHARACTER SET "
                "= utf8  COLLATE = utf8_bin; ",
                " CREATE TABLE IF NOT EXISTS t_dat_iec870_load_profile_1 " + mysqlProfile,
                " CREATE TABLE IF NOT EXISTS t_dat_iec870_load_profile_2 " + mysqlProfile,
                " CREATE TABLE IF NOT EXISTS t_dat_iec870_load_profile_3 " + mysqlProfile,
                " CREATE TABLE IF NOT EXISTS t_dat_iec870_eventos ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt TEXT, "
                "fh TEXT, DR Integer, SPA Integer, SPQ Integer, SPI Integer, PRIMARY KEY (`id`) )  DEFAULT CHARACTER "
                "SET = utf8  COLLATE = utf8_bin; ",
            }));
  // Only SQLite gets IF NOT EXISTS. MySQL indexes TEXT columns only with a prefix length, hence
  // the (64) on each TEXT column.
  EXPECT_EQ(CreateIndexStatement(OutputIndexes()[1], TSQL_Server_type::DBSQLite),
            "CREATE INDEX IF NOT EXISTS ix_load_profile_1_cnt_fh ON t_dat_iec870_load_profile_1 (id_cnt, fh)");
  EXPECT_EQ(CreateIndexStatement(OutputIndexes()[1], TSQL_Server_type::DBMySQL),
            "CREATE INDEX ix_load_profile_1_cnt_fh ON t_dat_iec870_load_profile_1 (id_cnt(64), fh(64))");
  // The log rows are looked up by meter and time, a column each dialect names its own way.
  EXPECT_EQ(CreateIndexStatement(OutputIndexes()[4], TSQL_Server_type::DBSQLite),
            "CREATE INDEX IF NOT EXISTS ix_executed_tasks_cnt_time ON t_iec870_executed_tasks (id_cnt, timestamp)");
  // ts is a TIMESTAMP, not TEXT, so it needs no prefix length.
  EXPECT_EQ(CreateIndexStatement(OutputIndexes()[4], TSQL_Server_type::DBMySQL),
            "CREATE INDEX ix_executed_tasks_cnt_time ON t_iec870_executed_tasks (id_cnt(64), ts)");
}

// An empty cycle leaves no trace. No MySQL table is made, and the SQLite file is not even created,
// so the output is touched only when there is something to write.
TEST_P(Storage, ACycleWithoutMetersDoesNotConnect) {
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  // The lines PrepareOutput logged are dropped, so only the cycle's own lines are checked.
  log_.Clear();
  s->Do_Stuff();
  EXPECT_TRUE(log_.All().empty());
  if (out_->IsMySql()) {
    EXPECT_EQ(out_->Count("SHOW TABLES"), 0);
  } else {
    EXPECT_FALSE(std::filesystem::exists(out_->SqliteFile()));
  }
}

// config_ is set before Make, so config() keeps it. Only SQLite gets a password from the test;
// MySQL keeps the one its server needs, and that one must not appear in the log either.
TEST_P(Storage, TheParametersAreLoggedWithoutThePassword) {
  config_ = out_->Config();
  overridden_ = true;
  if (!out_->IsMySql()) config_.PASSWORD = "s3cret pass";
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  const auto lines = log_.All();
  const bool mysql = out_->IsMySql();
  EXPECT_TRUE(log_.Has(mysql ? "Using MySQL as data output DB:" : "Using SQLite as data output DB:"));
  EXPECT_TRUE(log_.Has("Source configuration DB Parameters:"));
  EXPECT_TRUE(log_.Has("    Password=****"));
  EXPECT_FALSE(log_.AnyContains(config_.PASSWORD));
  EXPECT_FALSE(log_.AnyContains("DriverID"));
  if (mysql) {
    EXPECT_TRUE(log_.Has("    Port=" + std::to_string(config_.PORT)));
  } else {
    EXPECT_TRUE(log_.Has("    Database=" + out_->SqliteFile()));
    EXPECT_TRUE(log_.Has("    foreign_keys = ON"));
    // The output file is encrypted with the password and still written.
    devices_.Hand(Full("017", "log"));
    s->Do_Stuff();
    // The key is given with an aes-256: prefix. One log row read through it shows that the cycle
    // wrote the file and that this key opens it.
    auto keyed = db::CreateConnection(
        {"Database=" + out_->SqliteFile(), "Password=aes-256:s3cret pass", "DriverID=SQLite"});
    EXPECT_EQ(keyed->Query("SELECT * FROM t_iec870_executed_tasks").RowCount(), 1u);
  }
}

// The second cycle runs every CREATE TABLE IF NOT EXISTS against tables that already exist. An SQL
// error here would show that the statements are not idempotent.
TEST_P(Storage, TablesAreMadeWithTheirColumnsInOrder) {
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  devices_.Hand(Full("017", "first"));
  s->Do_Stuff();
  devices_.Hand(Full("017", "second"));
  s->Do_Stuff();  // the tables exist already: nothing changes, nothing fails
  EXPECT_FALSE(log_.AnyContains("SQL Error"));

  const bool mysql = out_->IsMySql();
  const std::vector<std::string> profile = {"id", "id_cnt", "fh", "fh_estacion", "e_act_imp", "e_act_imp_cualif",
                                            "e_act_exp", "e_act_exp_cualif", "e_react_ind_imp",
                                            "e_react_ind_imp_cualif", "e_react_ind_exp", "e_react_ind_exp_cualif",
                                            "e_react_cap_imp", "e_react_cap_imp_cualif", "e_react_cap_exp",
                                            "e_react_cap_exp_cualif"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"t_dat_iec870_load_profile_1", profile},
      {"t_dat_iec870_load_profile_2", profile},
      {"t_dat_iec870_load_profile_3", profile},
      {"t_dat_iec870_monthly_billing",
       {"id", "id_cnt", "ctr", "pt", "fhi", "fhi_estacion", "fhf", "fhf_estacion", "e_act_abs", "e_act_inc",
        "e_act_cualif", "e_react_ind_abs", "e_react_ind_inc", "e_react_ind_cualif", "e_react_cap_abs",
        "e_react_cap_inc", "e_react_cap_cualif", "e_act_exceso", "e_act_exceso_cualif", "pot_max", "pot_max_fh",
        "pot_max_fh_estacion", "pot_max_cualif"}},
      {"t_dat_iec870_eventos", {"id", "id_cnt", "fh", "DR", "SPA", "SPQ", "SPI"}},
      {"t_iec870_executed_tasks", {"id", "id_cnt", mysql ? "ts" : "timestamp", "log"}},
  };
  auto c = out_->Open();
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    // WHERE 1 = 0 returns no rows but still reports the columns, in table order, so both the names
    // and their order are checked.
    EXPECT_EQ(c->Query("SELECT * FROM " + table + " WHERE 1 = 0").ColumnNames(), columns);
  }
  // The time stamp of a log row is filled by the database.
  for (const db::Row& r : c->Query("SELECT * FROM t_iec870_executed_tasks")) {
    // AsDateTime gives a day count. An unfilled or zero time would fall below 40000.
    EXPECT_GT(r.AsDateTime(mysql ? "ts" : "timestamp"), 40000.0);
  }
  // The table count must be exactly the six created above. The check is on the collation's prefix
  // and its _bin part, so a server that reports a name such as utf8mb3_bin still passes.
  if (mysql) {
    const auto t = c->Query(
        "SELECT TABLE_COLLATION AS c FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()", {},
        db::kNoRowLimit);
    ASSERT_EQ(t.RowCount(), 6u);
    for (const db::Row& r : t) {
      EXPECT_EQ(r.AsString("c").rfind("utf8", 0), 0u) << r.AsString("c");
      EXPECT_NE(r.AsString("c").find("_bin"), std::string::npos) << r.AsString("c");
    }
  }
}

// The quote, the double quotes, the backslash and the question marks would break text spliced into
// SQL unescaped, or be taken for placeholders.
TEST_P(Storage, RowsWrittenTwiceAddOnlyALogRow) {
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  const std::string log = "it's a \"log\" with C:\\path and ? marks";
  devices_.Hand(Full("017", log));
  s->Do_Stuff();
  // These are the counts Full produces for one meter.
  const std::vector<std::pair<std::string, int>> expected = {
      {kTableEvents, 1}, {kTableClosures, 1}, {kTableDaily, 1}, {kTableHourly, 1}, {kTableQuarterHourly, 8}};
  for (const auto& [table, n] : expected) EXPECT_EQ(Rows(table), n) << table;
  EXPECT_EQ(Rows(kTableTasks), 1);

  // The same readings again, and once more together with a newer reading.
  devices_.Hand(Full("017", log));
  s->Do_Stuff();
  TContador more = Full("017", "third");
  more.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 12)};
  devices_.Hand(more);
  s->Do_Stuff();
  for (const auto& [table, n] : expected) {
    EXPECT_EQ(Rows(table), table == std::string(kTableQuarterHourly) ? 12 : n) << table;
  }
  EXPECT_EQ(Rows(kTableTasks), 3);
  EXPECT_FALSE(log_.AnyContains("SQL Error"));

  auto c = out_->Open();
  // Values: texts as given, numbers as integers (the blank after them dropped).
  const auto logs = c->Query("SELECT * FROM t_iec870_executed_tasks ORDER BY id");
  EXPECT_EQ(logs[0].AsString("log"), log);
  EXPECT_EQ(logs[0].AsString("id_cnt"), "017");
  const auto closure = c->Query("SELECT * FROM t_dat_iec870_monthly_billing")[0];
  // 4294967295 comes back as -1, its value read as a signed 32-bit integer.
  EXPECT_EQ(closure.Get("e_act_abs"), db::Value(int64_t{-1}));
  EXPECT_EQ(closure.Get("ctr"), db::Value(int64_t{1}));
  EXPECT_EQ(closure.Get("fhi_estacion"), db::Value(int64_t{1}));
  const auto q = c->Query("SELECT * FROM t_dat_iec870_load_profile_1 WHERE fh = '2024-03-04 00:15:00'")[0];
  EXPECT_EQ(q.Get("e_act_imp"), db::Value(int64_t{101}));
  EXPECT_EQ(q.Get("e_react_cap_exp_cualif"), db::Value(int64_t{5}));
  EXPECT_EQ(q.Get("fh_estacion"), db::Value(int64_t{1}));
  const auto ev = c->Query("SELECT * FROM t_dat_iec870_eventos")[0];
  // The day, month, year, hour and minute come from IECDate, the 7 seconds from its leading word.
  // Note the two blanks between the date and the time.
  EXPECT_EQ(ev.AsString("fh"), "05/03/2024  14:15:07");
  EXPECT_EQ(ev.Get("DR"), db::Value(int64_t{52}));
  // Each statement was logged as text, its values quoted for the dialect.
  EXPECT_TRUE(log_.AnyContains(out_->IsMySql() ? "'it\\'s a" : "'it''s a"));
}

// A row counts as new by its key, not its values. A closure is the same when its meter and period
// match. Quarter-hours at one clock time differ by their season flag, so both readings of 02:00
// are kept.
TEST_P(Storage, WhatMakesARowNewIsItsKey) {
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  TContador m = Meter("7", "017");
  TCierresFacturacion c;
  c.Inicio_periodo = "2024-02-01 00:00:00";
  c.Fin_periodo = "2024-03-01 00:00:00";
  c.A_absoluta = 100;
  // The repeated hour of the autumn change: the same time in winter and in summer time.
  TDataCurvaQHoraria q{};
  q[0][2] = Record("2024-10-27 02:00:00", 1, true);
  q[1][2] = Record("2024-10-27 02:00:00", 2, false);
  m.DATAEM.CierresFact = {c};
  m.DATAEM.CurvaQHoraria = {q};
  devices_.Hand(m);
  s->Do_Stuff();
  // The same closure with other energies is not a new closure; another meter's is.
  m.DATAEM.CierresFact[0].A_absoluta = 999;
  devices_.Hand(m);
  TContador other = m;
  // id_cnt follows COD_ID, so this copy's closure is filed under '17' and counts as new.
  other.COD_ID = "17";
  other.COD_ID_UNIQUE = "CON17";
  devices_.Hand(other);
  s->Do_Stuff();
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '017'"), 2);
  EXPECT_EQ(Rows(kTableClosures, "id_cnt = '017'"), 1);
  EXPECT_EQ(Rows(kTableClosures, "id_cnt = '017' AND e_act_abs = 100"), 1);
  EXPECT_EQ(Rows(kTableClosures, "id_cnt = '17'"), 1);
}

// A statement the output refuses takes its whole meter back: nothing of it is stored, it is
// not tried again in every cycle, and the stop hands it on to the plant's next start.
TEST_P(Storage, AFailingStatementKeepsItsMeterWhole) {
  // The events table is something rows cannot go into.
  if (!out_->IsMySql()) std::filesystem::create_directories(std::filesystem::path(out_->SqliteFile()).parent_path());
  // SQLite needs the file's folder to exist before Open can create the file. A view by the events
  // table's name takes inserts into it out of reach on both engines.
  out_->Open()->Execute("CREATE VIEW t_dat_iec870_eventos AS SELECT 1 AS id");
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  devices_.Hand(Full("017", "log"));
  s->Do_Stuff();
  const int errors = log_.CountStarting("SQL Error : ");
  EXPECT_GE(errors, 1);
  EXPECT_EQ(s->PendingMeters(), 0u) << "a statement's own fault is not retried in every cycle";
  EXPECT_EQ(Rows(kTableQuarterHourly), 0);
  EXPECT_EQ(Rows(kTableTasks), 0);
  s->Do_Stuff();
  // The error count is unchanged after a second cycle, so the refused meter was not tried again.
  EXPECT_EQ(log_.CountStarting("SQL Error : "), errors);
  // The stop hands back the refused meter whole, its log text included.
  s->StoreBeforeEnd();
  const auto back = devices_.HandedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].AsContador()->DATAEM.Log, "log");
}

TEST_P(Storage, AnUnreachableOutputLosesNoReading) {
  // Two cycles without the output database: a file that is no database, or no database on
  // the server. Then it is back.
  out_->GoAway();
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());

  TContador a = Full("017", "reading A");
  a.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 4)};
  devices_.Hand(a);
  s->Do_Stuff();
  // The reading was taken out of the device table and is held in memory; each failed cycle logs
  // one connection error.
  EXPECT_EQ(s->PendingMeters(), 1u);
  EXPECT_EQ(devices_.Waiting(), 0u);
  EXPECT_EQ(log_.CountStarting("Remote SQL Server connection error : "), 1);

  TContador b = Full("018", "reading B");
  devices_.Hand(b);
  // Meter 017 is handed again while still pending. Its entry is merged, so after the return 017
  // has the 8 quarter-hours of A2 and both log rows. The closures total 2 because 017's two
  // readings share one closure key.
  TContador a2 = Full("017", "reading A2");
  a2.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 8)};
  devices_.Hand(a2);
  s->Do_Stuff();
  // One entry per meter: the second reading of 017 took the first one's readings.
  EXPECT_EQ(s->PendingMeters(), 2u);
  EXPECT_EQ(log_.CountStarting("Remote SQL Server connection error : "), 2);

  out_->ComeBack();
  s->Do_Stuff();
  EXPECT_EQ(s->PendingMeters(), 0u);
  // Every reading landed, each log row once.
  EXPECT_EQ(Rows(kTableTasks), 3);
  EXPECT_EQ(Rows(kTableTasks, "log = 'reading A'"), 1);
  EXPECT_EQ(Rows(kTableTasks, "log = 'reading A2'"), 1);
  EXPECT_EQ(Rows(kTableTasks, "log = 'reading B'"), 1);
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '017'"), 8);
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '018'"), 8);
  EXPECT_EQ(Rows(kTableClosures), 2);

  // A cycle after the backlog is written writes nothing again.
  s->Do_Stuff();  // nothing new: nothing written again
  EXPECT_EQ(Rows(kTableTasks), 3);
}

// The rings hear of every cycle the output is away; the log file of its first failed cycle,
// with the engine's reason, and of its return, with how long it lasted.
TEST_P(Storage, AnOutageReachesTheLogFileOnceAndSoDoesItsEnd) {
  // This captures the log file. The rings (log_) get one connection error per cycle, while the
  // file gets one line for the whole outage.
  test::LogFileLines file;
  out_->GoAway();
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  for (const char* id : {"017", "018"}) {
    devices_.Hand(Full(id, "waiting"));
    s->Do_Stuff();
  }
  EXPECT_EQ(log_.CountStarting("Remote SQL Server connection error : "), 2);
  ASSERT_EQ(file.Lines().size(), 1u);
  const std::string down = file.Lines()[0];
  EXPECT_EQ(down.rfind("Plant ID : 7 (Planta Norte) - Output DB not reached (", 0), 0u) << down;
  EXPECT_TRUE(down.ends_with("): readings are kept until it is back")) << down;
  // The engine's own reason is carried in the line, and it differs by engine.
  EXPECT_NE(down.find(out_->IsMySql() ? "Unknown database" : "not a database"), std::string::npos) << down;

  out_->ComeBack();
  s->Do_Stuff();
  s->Do_Stuff();
  ASSERT_EQ(file.Lines().size(), 2u);
  const std::string up = file.Lines()[1];
  EXPECT_EQ(up.rfind("Plant ID : 7 (Planta Norte) - Output DB reached again after ", 0), 0u) << up;
  // "2 tries waited" matches the two failed cycles above.
  EXPECT_TRUE(up.ends_with(" s, 2 tries waited")) << up;
  EXPECT_EQ(Rows(kTableTasks), 2);
}

// The stop's last cycle fails (here its take-out): what waits from earlier cycles still goes
// back to the device table instead of going with the thread.
TEST_P(Storage, AFailingLastCycleStillHandsBackWhatWaits) {
  out_->GoAway();
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  devices_.Hand(Full("017", "waiting"));
  s->Do_Stuff();
  ASSERT_EQ(s->PendingMeters(), 1u);

  // The device table throws once, during the stop's take-out. The pending meter must still be
  // handed back, and nothing is left pending.
  devices_.ThrowOnce();
  s->StoreBeforeEnd();
  EXPECT_TRUE(log_.Has("Error : device table unavailable"));
  const auto back = devices_.HandedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].AsContador()->DATAEM.Log, "waiting");
  EXPECT_EQ(s->PendingMeters(), 0u);
}

TEST_P(Storage, AConnectionFailingInsideAMeterWritesItWholeLater) {
  FlakyConnection* flaky = nullptr;
  TStorageOptions options = FlakyOptions(flaky, *out_);
  // Small transactions, so the failure comes after a commit too.
  options.StatementsPerCommit = 1;
  // FlakyOptions stores the connection it makes in flaky, which is non-null only once the thread
  // has connected.
  auto s = Make(options);
  ASSERT_TRUE(s->PrepareOutput());
  ASSERT_NE(flaky, nullptr);

  // The first cycle makes the tables and indexes.
  devices_.Hand(Full("017", "first"));
  devices_.Hand(Full("018", "second"));
  s->Do_Stuff();
  ASSERT_EQ(s->PendingMeters(), 0u);

  // Six CREATE TABLE, BEGIN, the 13 statements of meter 021 (taken out first), COMMIT,
  // BEGIN, 6 statements of meter 020: its 7th statement finds the connection lost.
  flaky->FailAfter(6 + 1 + 13 + 1 + 1 + 6);
  devices_.Hand(Full("020", "third"));
  devices_.Hand(Full("021", "fourth"));
  s->Do_Stuff();
  // Meter 021 was committed before the failure. Meter 020 stays pending with nothing of it in any
  // table.
  EXPECT_EQ(s->PendingMeters(), 1u);
  EXPECT_EQ(Rows(kTableTasks, "id_cnt = '021'"), 1);
  EXPECT_EQ(Rows(kTableTasks, "id_cnt = '020'"), 0) << "no part of the meter was kept";
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '020'"), 0);
  EXPECT_EQ(Rows(kTableEvents, "id_cnt = '020'"), 0);

  // The next cycle writes 020 whole. Every meter then has exactly one log row, 8 quarter-hours and
  // one event, so nothing was written twice.
  s->Do_Stuff();
  EXPECT_EQ(s->PendingMeters(), 0u);
  for (const char* id : {"017", "018", "020", "021"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Rows(kTableTasks, std::string("id_cnt = '") + id + "'"), 1);
    EXPECT_EQ(Rows(kTableQuarterHourly, std::string("id_cnt = '") + id + "'"), 8);
    EXPECT_EQ(Rows(kTableEvents, std::string("id_cnt = '") + id + "'"), 1);
  }
}

// Runs every Storage test on both engines, with EngineLabel naming each instance.
INSTANTIATE_TEST_SUITE_P(Engines, Storage, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

}  // namespace
}  // namespace calv::storagetest
