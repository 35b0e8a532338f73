// Readings the output database refuses for a reason of its own (a table an administrator
// altered, a value a strict server will not take, a trigger, a view in place of a table, a
// grant revoked) are never dropped: a spooled try stays in its file with the reason, a try
// held in memory stays with the thread, neither is tried again within the hour nor holds back
// the tries after it; once the output is mended they land, once, when the hour has passed or
// the plant starts again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/storage/storage_test_support.h"
#include "storage/output_rows.h"
#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "support/worker_lines.h"

namespace calv::storagetest {
namespace {

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  const std::size_t at = text.find(what);
  return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

// One way the output refuses the readings of the meters 018 and 019 (and none of 017's).
struct Refusal {
  const char* what;
  std::vector<std::string> (*breakIt)(bool mysql);
  std::vector<std::string> mend;
  // Gives a try what the broken output refuses.
  void (*give)(TEmeter870_data& d);
  const char* table;  // where those rows go
};

const Refusal kRefusals[] = {
    {"a table an administrator altered",
     [](bool) -> std::vector<std::string> {
       return {"DROP TABLE t_dat_iec870_load_profile_3",
               "CREATE TABLE t_dat_iec870_load_profile_3 (id_cnt TEXT, fh TEXT, fh_estacion INTEGER)"};
     },
     {"DROP TABLE t_dat_iec870_load_profile_3"},
     [](TEmeter870_data& d) { d.CurvaDiaria = {Record("2024-03-04 00:00:00", 500)}; }, kTableDaily},
    {"a value the table will not take",
     [](bool mysql) -> std::vector<std::string> {
       const std::string create = CreateTables(mysql ? TSQL_Server_type::DBMySQL : TSQL_Server_type::DBSQLite)[2];
       return {"DROP TABLE t_dat_iec870_load_profile_1",
               Replaced(create, "e_act_imp Integer,",
                        mysql ? "e_act_imp TINYINT," : "e_act_imp Integer CHECK (e_act_imp < 128),")};
     },
     {"DROP TABLE t_dat_iec870_load_profile_1"},
     [](TEmeter870_data& d) { d.CurvaQHoraria = {QuarterDay("2024-03-04", 4, 1000)}; }, kTableQuarterHourly},
    {"a trigger that refuses the row",
     [](bool mysql) -> std::vector<std::string> {
       if (mysql) {
         return {"CREATE TRIGGER refuse_events BEFORE INSERT ON t_dat_iec870_eventos FOR EACH ROW SIGNAL SQLSTATE "
                 "'45000' SET MESSAGE_TEXT = 'events are checked by hand'"};
       }
       return {"CREATE TRIGGER refuse_events BEFORE INSERT ON t_dat_iec870_eventos BEGIN SELECT RAISE(ABORT, "
               "'events are checked by hand'); END"};
     },
     {"DROP TRIGGER refuse_events"},
     [](TEmeter870_data& d) {
       TIncidenciaIEC e;
       e.DRIncidencia = 52;
       e.IECDate = {0, 7, 15, 14, 5, 3, 24};
       d.Eventos = {e};
     },
     kTableEvents},
    {"a view in place of a table",
     [](bool) -> std::vector<std::string> {
       return {"DROP TABLE t_dat_iec870_monthly_billing",
               "CREATE VIEW t_dat_iec870_monthly_billing AS SELECT 1 AS id"};
     },
     {"DROP VIEW t_dat_iec870_monthly_billing"},
     [](TEmeter870_data& d) {
       TCierresFacturacion c;
       c.Inicio_periodo = "2024-02-01 00:00:00";
       c.Fin_periodo = "2024-03-01 00:00:00";
       d.CierresFact = {c};
     },
     kTableClosures},
};

// A try of its own time (its log row is one of a kind), with a few hourly records.
TEmeter870_data Try(const std::string& log, int minute) {
  TEmeter870_data d;
  d.Log = log;
  d.TIMESTAMP = 45356.25 + minute / 1440.0;  // 05/03/2024 06:mm
  TDataCurvaHoraria h{};
  h[static_cast<std::size_t>(minute % 24)] = Record("2024-03-04 " + std::to_string(10 + minute % 10) + ":00:00", minute);
  d.CurvaHoraria = {h};
  return d;
}

class RefusedRows : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    layout_.meters = {{"017", ""}, {"018", ""}, {"019", ""}};
    std::string why;
    if (!OutputDb::Make(GetParam(), &why)) GTEST_SKIP() << why;
  }

  std::unique_ptr<TSQLData> Make(FakeDevices& devices) {
    const TReaderGroup plant = MakePlant(layout_, out_->Config());
    return std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices);
  }
  void OnOutput(const std::vector<std::string>& statements) {
    auto c = out_->Open();
    for (const std::string& sql : statements) c->Execute(sql);
  }
  int Rows(const std::string& table, const std::string& where = "") {
    return out_->Count("SELECT * FROM " + std::string(table) + (where.empty() ? "" : " WHERE " + where));
  }
  std::string Reason(const std::string& file) {
    auto c = db::CreateConnection({"Database=" + file + ".sqlite3", "DriverID=SQLite"});
    const db::ResultSet rows = c->Query("SELECT refused FROM PendingReadings");
    return rows.RowCount() == 1 ? rows[0].AsString("refused") : "";
  }

  std::unique_ptr<OutputDb> out_;
  PlantLayout layout_;
  LogLines log_;
  test::LogFileLines file_;
};

TEST_P(RefusedRows, AreKeptWithTheirReasonAndLandOnceWhenTheOutputIsMended) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    log_.Clear();
    std::filesystem::create_directories(std::filesystem::path(out_->SqliteFile()).parent_path());
    OnOutput(CreateTables(out_->Config().SQL_SERVER_TYPE));
    OnOutput(r.breakIt(out_->IsMySql()));

    // Spooled: 017's try, the refused try of 018, 017's next try. In memory: 019's try.
    const std::string file = MeterStateFileName(out_->Folder(), "1", "7");
    TEmeter870_data refused = Try("refused try of 018", 2);
    r.give(refused);
    SpoolTry(file, "7", "017", Try("first try of 017", 1));
    SpoolTry(file, "7", "018", refused);
    SpoolTry(file, "7", "017", Try("second try of 017", 3));
    FakeDevices devices;
    TContador held = Meter("7", "019");
    held.DATAEM = Try("refused try of 019", 4);
    r.give(held.DATAEM);
    devices.Hand(held);

    auto s = Make(devices);
    ASSERT_TRUE(s->PrepareOutput());
    s->Do_Stuff();
    EXPECT_EQ(Rows(kTableTasks), 2) << "the tries after the refused one are stored";
    EXPECT_EQ(Rows(kTableTasks, "id_cnt IN ('018', '019')"), 0) << "nothing of a refused try is stored";
    EXPECT_EQ(SpoolLeft(file), 1);
    EXPECT_FALSE(Reason(file).empty());
    EXPECT_EQ(s->PendingMeters(), 0u);
    EXPECT_EQ(log_.CountStarting("Spool " + file + ".sqlite3: readings of meter 018 of 05/03/2024 06:00:00 refused by "
                                 "the output DB, kept and tried again within the hour - "),
              1);
    EXPECT_EQ(log_.CountStarting("Output DB refused the readings of meter 019, kept and tried again within the hour - "),
              1);

    // Not tried again within the hour, and no later try waits for them.
    SpoolTry(file, "7", "017", Try("third try of 017", 5));
    TContador notice = Meter("7", "017");
    notice.SpoolFile = file;
    devices.Hand(notice);
    s->Do_Stuff();
    EXPECT_EQ(Rows(kTableTasks), 3);
    EXPECT_EQ(log_.CountStarting("Spool " + file + ".sqlite3: readings of meter 018"), 1);
    EXPECT_EQ(log_.CountStarting("Output DB refused the readings of meter 019"), 1);
    s->StoreBeforeEnd();
    s.reset();

    // The administrator mends the output; the plant starts again.
    OnOutput(r.mend);
    auto next = Make(devices);
    ASSERT_TRUE(next->PrepareOutput());
    next->Do_Stuff();
    EXPECT_EQ(SpoolLeft(file), 0);
    EXPECT_EQ(next->PendingMeters(), 0u);
    EXPECT_EQ(Rows(kTableTasks), 5);
    for (const char* log : {"first try of 017", "refused try of 018", "second try of 017", "refused try of 019",
                            "third try of 017"}) {
      EXPECT_EQ(Rows(kTableTasks, std::string("log = '") + log + "'"), 1) << log;
    }
    EXPECT_EQ(Rows(r.table, "id_cnt = '018'"), Rows(r.table, "id_cnt = '019'"));
    EXPECT_GT(Rows(r.table, "id_cnt = '018'"), 0);
    EXPECT_EQ(Rows(kTableHourly), 5);
  }
  // The log file hears of the first refusal of each run, with its reason.
  int said = 0;
  for (const std::string& line : file_.Lines()) {
    said += line.rfind("Plant ID : 7 (Planta Norte) - Output DB refused readings (", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(said, static_cast<int>(std::size(kRefusals)));
}

INSTANTIATE_TEST_SUITE_P(Engines, RefusedRows, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

// An output that refuses every row for a while, and then takes them again.
struct HealRig {
  std::unique_ptr<OutputDb> out;
  TSql_config plantOutput;  // what the plant's storage thread connects with
  std::string user;         // a user of the test's own, on MySQL
};

struct Heal {
  const char* what;
  Engine engine;
  void (*refuse)(HealRig&);
  void (*accept)(HealRig&);
  void (*cleanUp)(HealRig&);
};

const Heal kHeals[] = {
    {"SQLite: a trigger refuses the rows, then is dropped", Engine::SQLite,
     [](HealRig& r) {
       std::filesystem::create_directories(std::filesystem::path(r.out->SqliteFile()).parent_path());
       auto c = r.out->Open();
       for (const std::string& sql : CreateTables(TSQL_Server_type::DBSQLite)) c->Execute(sql);
       c->Execute("CREATE TRIGGER checked BEFORE INSERT ON t_iec870_executed_tasks BEGIN SELECT RAISE(ABORT, "
                  "'the output is being checked'); END");
     },
     [](HealRig& r) { r.out->Open()->Execute("DROP TRIGGER checked"); }, [](HealRig&) {}},
    {"MariaDB: the plant's user loses its INSERT grant, then gets it back", Engine::MySQL,
     [](HealRig& r) {
       // The test's account may not grant: the grant tables are written as the server keeps them.
       r.user = "calv_h" + std::to_string(::getpid());
       db::Connection& admin = r.out->Admin();
       admin.Execute("CREATE USER '" + r.user + "'@'127.0.0.1' IDENTIFIED BY 'heals'");
       admin.Execute(
           "INSERT INTO mysql.db (Host, Db, User, Select_priv, Insert_priv, Update_priv, Delete_priv, Create_priv, "
           "Index_priv, Alter_priv) VALUES ('127.0.0.1', ?, ?, 'Y', 'N', 'Y', 'Y', 'Y', 'Y', 'Y')",
           {r.out->Config().DATABASE, r.user});
       admin.Execute("FLUSH PRIVILEGES");
       r.plantOutput.HOSTNAME = "127.0.0.1";
       r.plantOutput.USERNAME = r.user;
       r.plantOutput.PASSWORD = "heals";
     },
     [](HealRig& r) {
       r.out->Admin().Execute("UPDATE mysql.db SET Insert_priv = 'Y' WHERE User = ?", {r.user});
       r.out->Admin().Execute("FLUSH PRIVILEGES");
     },
     [](HealRig& r) {
       if (!r.user.empty()) r.out->Admin().Execute("DROP USER IF EXISTS '" + r.user + "'@'127.0.0.1'");
     }},
};

// A refusal that passes heals by itself: what was refused is tried again an hour after the
// refusal (by the thread's clock), not before, and lands once the output takes it again. The
// log file hears of the refusal once, however often it is met, and once of its end, when
// nothing refused is left untried.
TEST(RefusedRowsHeal, AreTriedAgainEveryHourUntilTheOutputTakesThem) {
  for (const Heal& h : kHeals) {
    SCOPED_TRACE(h.what);
    HealRig rig;
    std::string why;
    rig.out = OutputDb::Make(h.engine, &why);
    if (!rig.out) {
      std::cout << "skipped: " << h.what << " - " << why << "\n";
      continue;
    }
    rig.plantOutput = rig.out->Config();
    LogLines log;
    test::LogFileLines file;
    FakeSteadyClock clock;
    PlantLayout layout;
    layout.meters = {{"017", ""}, {"018", ""}};
    h.refuse(rig);

    const std::string spool = MeterStateFileName(rig.out->Folder(), "1", "7");
    SpoolTry(spool, "7", "017", Try("spooled try of 017", 1));
    FakeDevices devices;
    TContador held = Meter("7", "018");
    held.DATAEM = Try("try of 018 held in memory", 2);
    devices.Hand(held);
    const TReaderGroup plant = MakePlant(layout, rig.plantOutput);
    TStorageOptions options;
    options.Clock = clock.Function();
    options.StateFileBusyTimeoutMs = 100;
    TSQLData s(StorageIdentity(plant), plant, rig.out->Folder(), rig.out->Folder(), devices, options);
    ASSERT_TRUE(s.PrepareOutput());
    const auto tasks = [&] { return rig.out->Count("SELECT * FROM t_iec870_executed_tasks"); };
    const auto tries = [&] { return log.CountStarting("Output DB refused the readings of meter 018"); };
    const auto fileSays = [&](const std::string& text) {
      int n = 0;
      for (const std::string& line : file.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
      return n;
    };

    s.Do_Stuff();
    EXPECT_EQ(tasks(), 0);
    EXPECT_EQ(tries(), 1);
    EXPECT_EQ(SpoolLeft(spool), 1);
    // Not within the hour.
    clock.Advance(std::chrono::minutes(59));
    s.Do_Stuff();
    EXPECT_EQ(tries(), 1);
    // The hour is over: tried again, refused again.
    clock.Advance(std::chrono::minutes(1));
    s.Do_Stuff();
    EXPECT_EQ(tries(), 2);
    EXPECT_EQ(tasks(), 0);
    EXPECT_EQ(SpoolLeft(spool), 1);

    h.accept(rig);
    s.Do_Stuff();
    EXPECT_EQ(tasks(), 0) << "not before the hour";
    clock.Advance(std::chrono::hours(1));
    {
      // Another program holds the spool: what the thread held lands, the spool's try waits, and
      // the log file is not told that the output took everything.
      auto other = db::CreateConnection({"Database=" + spool + ".sqlite3", "DriverID=SQLite"});
      other->Execute("BEGIN EXCLUSIVE");
      s.Do_Stuff();
      EXPECT_EQ(tasks(), 1);
      EXPECT_EQ(fileSays("Output DB took the readings it had refused"), 0);
      other->Execute("COMMIT");
    }
    s.Do_Stuff();
    EXPECT_EQ(tasks(), 2);
    EXPECT_EQ(rig.out->Count("SELECT * FROM t_iec870_executed_tasks WHERE log = 'spooled try of 017'"), 1);
    EXPECT_EQ(rig.out->Count("SELECT * FROM t_iec870_executed_tasks WHERE log = 'try of 018 held in memory'"), 1);
    EXPECT_EQ(rig.out->Count("SELECT * FROM t_dat_iec870_load_profile_2"), 2);
    EXPECT_EQ(SpoolLeft(spool), 0);
    EXPECT_EQ(s.PendingMeters(), 0u);
    s.StoreBeforeEnd();
    EXPECT_TRUE(devices.HandedBack().empty());
    EXPECT_EQ(fileSays("Output DB refused readings ("), 1);
    EXPECT_EQ(fileSays("Plant ID : 7 (Planta Norte) - Output DB took the readings it had refused"), 1);
    h.cleanUp(rig);
  }
}

}  // namespace
}  // namespace calv::storagetest
