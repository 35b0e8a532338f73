// Readings the output database refuses for a reason of its own (a table an administrator
// altered, a value a strict server will not take, a trigger, a view in place of a table) are
// never dropped: a spooled try stays in its file with the reason, a try held in memory stays
// with the thread, neither is tried again before the next start nor holds back the tries
// after it, and once the output is mended and the plant starts again every reading lands,
// once.

#include <gtest/gtest.h>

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
                                 "the output DB, kept for the next start - "),
              1);
    EXPECT_EQ(log_.CountStarting("Output DB refused the readings of meter 019, kept for the next start - "), 1);

    // Not tried again while this thread runs, and no later try waits for them.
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

}  // namespace
}  // namespace calv::storagetest
