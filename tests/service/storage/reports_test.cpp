// Monthly CSV reports: which data, which files and bytes, the report dates across month ends
// and restarts, and the failures (a query, the folder, the state file).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite_data.h"
#include "storage/reports.h"
#include "storage/sql_data.h"
#include "service/storage/storage_test_support.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace calv::storagetest {
namespace {

// Tests the date rules, the query texts, the file names and CP1252 bytes of monthly CSV reports,
// and then whole report runs of the storage thread under a fake clock. Each run fixture builds a
// fresh TSQLData from the mutable layout_, feeds meter data through FakeDevices and one Do_Stuff
// cycle, and then calls RunAutoReport. It checks the outcome through the log lines, the sorted
// file list of the report folder and the next date read back from the plant's Autoreport_<id>
// SQLite state table. Tests that change layout_ must call Make again, because the layout is read
// only when the storage object is built.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime v = 0;
  EncodeDateTime({y, mo, d, h, mi, s, 0}, v);
  return v;
}

// Renders as "dd/mm/yyyy hh:mm:ss", the form every expected date below is written in.
std::string DateText(TDateTime v) { return FormatDateTime(kDateTimePattern, v); }

// ---------------------------------------------------------------------------------------
// Pure parts.

TEST(ReportDates, ADayTheMonthLacksFallsOnItsLastDay) {
  struct Case {
    int year, month, day;
    const char* expected;
  };
  // A day past the month's end clamps to its last day (31 Feb 2024 gives 29/02, 45 May gives
  // 31/05). Months outside 1..12 roll the year: 13 of 2024 gives January 2025, 0 gives December
  // 2023, and -11 gives January 2023.
  const Case cases[] = {
      {2024, 3, 5, "05/03/2024 00:00:00"},   {2024, 2, 31, "29/02/2024 00:00:00"},
      {2023, 2, 29, "28/02/2023 00:00:00"},  {2024, 4, 31, "30/04/2024 00:00:00"},
      {2024, 5, 45, "31/05/2024 00:00:00"},  {2024, 13, 5, "05/01/2025 00:00:00"},
      {2024, 0, 31, "31/12/2023 00:00:00"},  {2024, -11, 1, "01/01/2023 00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateText(ReportDayOf(c.year, c.month, c.day)), c.expected) << c.year << "-" << c.month << "-" << c.day;
  }
  // From 31 Jan 10:00 with day 31 the next month is February, so 29/02 results, with the time
  // dropped to midnight.
  EXPECT_EQ(DateText(NextMonthsReportDate(At(2024, 1, 31, 10), 31)), "29/02/2024 00:00:00");
  EXPECT_EQ(DateText(NextMonthsReportDate(At(2024, 12, 6), 5)), "05/01/2025 00:00:00");
  EXPECT_EQ(DateText(ThisMonthsReportDate(At(2023, 2, 10), 30)), "28/02/2023 00:00:00");
}

TEST(ReportQueries, CoverThePreviousMonthWithTheMeterAsText) {
  struct Case {
    TSQL_Server_type dialect;
    int kind;  // 0 closures
    std::string id;
    TDateTime now;
    const char* text;
  };
  // Closures take every period starting before the first of the current month. Profiles span from
  // the first of the previous month to the first of the current one, with both ends inclusive. A
  // time of 31 Mar 23:59:59 and one of exactly 1 Mar 00:00 both select February. A quote in the id
  // is doubled for SQLite and backslash-escaped for MySQL.
  const Case cases[] = {
      {TSQL_Server_type::DBSQLite, 0, "017", At(2024, 3, 10, 8),
       "SELECT * FROM t_dat_iec870_monthly_billing WHERE id_cnt = '017' AND fhi < '2024-03-01' order by fhi desc"},
      {TSQL_Server_type::DBMySQL, 2, "017", At(2024, 1, 5),
       "SELECT * FROM t_dat_iec870_load_profile_2 WHERE id_cnt = '017' AND fh >= '2023-12-01 00:00:00' AND fh <= "
       "'2024-01-01 00:00:00' order by fh desc"},
      {TSQL_Server_type::DBSQLite, 1, "0'7", At(2024, 3, 31, 23, 59, 59),
       "SELECT * FROM t_dat_iec870_load_profile_1 WHERE id_cnt = '0''7' AND fh >= '2024-02-01 00:00:00' AND fh <= "
       "'2024-03-01 00:00:00' order by fh desc"},
      {TSQL_Server_type::DBMySQL, 3, "0'7", At(2024, 3, 1),
       "SELECT * FROM t_dat_iec870_load_profile_3 WHERE id_cnt = '0\\'7' AND fh >= '2024-02-01 00:00:00' AND fh <= "
       "'2024-03-01 00:00:00' order by fh desc"},
  };
  for (const Case& c : cases) {
    const TReportKind& kind = c.kind == 0 ? ClosureReport() : ProfileReport(c.kind);
    const TSqlStatement q = ReportQuery(kind, c.id, c.now);
    EXPECT_EQ(StatementText(q, c.dialect), c.text);
    // The id is also carried as the first bound value, not only inlined into the text.
    EXPECT_EQ(q.Values[0], c.id);
  }
}

TEST(ReportFiles, NamesAndBytes) {
  // A CUPS shared by several meters gets the meter id appended, so "ES0021" becomes "..._1" and
  // "..._3". A unique CUPS stays bare, and "/" and ":" become "_".
  EXPECT_EQ(ReportFileStems("Planta Norte", {"1", "2", "3", "4"}, {"ES0021", "ES/00:22", "ES0021", "ES0023"}),
            (std::vector<std::string>{"Planta Norte_ES0021_1", "Planta Norte_ES_00_22", "Planta Norte_ES0021_3",
                                      "Planta Norte_ES0023"}));
  // Two CUPS that only differ in characters a file name cannot hold meet after cleaning.
  EXPECT_EQ(ReportFileStems("P", {"a/1", "b"}, {"X?", "X*"}), (std::vector<std::string>{"P_X__a_1", "P_X__b"}));

  const std::vector<std::vector<std::string>> grid = {{"Fecha", "Estación", "x"}, {"2024-02-01 00:00:00", "1"}};
  // The output is a CUPS line, a blank line, then the rows, all with CRLF endings. The short
  // second row is padded with an empty field up to the header's three columns.
  EXPECT_EQ(CsvText("ES€1", grid, 2), "CUPS: ES€1\r\n\r\nFecha,Estación,x\r\n2024-02-01 00:00:00,1,\r\n");
  // The literal is split after \x80 because a following "5" would otherwise be read as part of
  // that hex escape.
  EXPECT_EQ(ToCp1252("Estación Peñón €5 “x” ü"), "Estaci\xF3n Pe\xF1\xF3n \x80"
                                                "5 \x93x\x94 \xFC");
  EXPECT_EQ(ToCp1252("水 a\xFF b"), "? a? b");  // no such character; not UTF-8
  EXPECT_EQ(ToCp1252(""), "");
}

// ---------------------------------------------------------------------------------------
// Report runs of the storage thread.

class Reports : public ::testing::TestWithParam<Engine> {
 protected:
  // The folder is padded with blanks so that the logged "Carpeta salida" line can show that the
  // setting is trimmed before use.
  void SetUp() override {
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    if (!out_) GTEST_SKIP() << why;
    layout_.meters = {{"017", "ES00017"}, {"018", "ES00018"}};
    layout_.report.AutoReportDay = 5;
    layout_.report.AutoReportFolder = "  " + Folder() + "  ";
    layout_.report.AutoReport_1 = layout_.report.AutoReport_2 = layout_.report.AutoReport_3 = layout_.report.AutoReport_C =
        true;
  }

  std::string Folder() const { return out_->Folder() + "/informes"; }

  // The plant is rebuilt from layout_ on every call, so edits made between calls take effect. A
  // failing PrepareOutput is recorded without aborting, and the object is still returned.
  std::unique_ptr<TSQLData> Make(TStorageOptions options = {}) {
    const TReaderGroup plant = MakePlant(layout_, out_->Config());
    auto s = std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_,
                                        std::move(options));
    EXPECT_TRUE(s->PrepareOutput());
    return s;
  }

  // Rows of February 2024 and around it, written through the storage cycle.
  void WriteReadings(TSQLData& s, const std::string& id, int32_t base) {
    // Quarter-hour values are base+10*i for i = 0..4. Only the records at 1 Feb, 29 Feb 23:45 and
    // 1 Mar 00:00 fall inside the February window. The closures are added out of date order on
    // purpose, and the one starting in March must be left out.
    TContador m = Meter(layout_.id, id);
    TDataCurvaQHoraria q{};
    const char* times[] = {"2024-01-31 23:45:00", "2024-02-01 00:00:00", "2024-02-29 23:45:00",
                           "2024-03-01 00:00:00", "2024-03-01 00:15:00"};
    for (std::size_t i = 0; i < 5; ++i) q[0][i] = Record(times[i], base + static_cast<int32_t>(i) * 10);
    m.DATAEM.CurvaQHoraria = {q};
    TDataCurvaHoraria h{};
    h[0] = Record("2024-02-10 10:00:00", base);
    m.DATAEM.CurvaHoraria = {h};
    m.DATAEM.CurvaDiaria = {Record("2024-02-10 00:00:00", base)};
    for (const char* start : {"2023-12-01 00:00:00", "2024-03-01 00:00:00", "2024-02-01 00:00:00"}) {
      TCierresFacturacion c;
      c.contrato = 1;
      c.tarifa = 2;
      c.Inicio_periodo = start;
      c.A_absoluta = static_cast<uint32_t>(base);
      m.DATAEM.CierresFact.push_back(c);
    }
    // Hands the meter over and runs one storage cycle; no pending meter left means every row was
    // written.
    devices_.Hand(m);
    s.Do_Stuff();
    ASSERT_EQ(s.PendingMeters(), 0u);
  }

  // A missing folder counts as no files; the names are sorted so that tests can index and compare
  // them.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(Folder())) return out;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string File(const std::string& name) const { return test::ReadFile(Folder() + "/" + name); }

  // The stored date of the next report, "" when none.
  std::string StoredDate() const {
    TSQLiteData state(out_->Folder() + "/Autoreport_" + layout_.id);
    db::ResultSet rows;
    // A failing query, such as a missing table, and an absent row both read as "".
    if (!state.QueryRows("SELECT * FROM ReportData WHERE cod_id_unique = ?", {layout_.id}, rows) || rows.Empty()) {
      return "";
    }
    return rows[0].AsString("fecha_prx_reporte");
  }

  // One profile line as the file holds it: the columns in report order.
  static std::string Line(const std::string& fh, int32_t b) {
    // For b = 1000 the line is "fh,1,1000,0,1001,1,1002,2,1004,4,1003,3,1005,5" followed by CRLF.
    // The field after the date fills the station column of the header.
    auto n = [](int32_t v) { return std::to_string(v); };
    return fh + ",1," + n(b) + ",0," + n(b + 1) + ",1," + n(b + 2) + ",2," + n(b + 4) + ",4," + n(b + 3) + ",3," +
           n(b + 5) + ",5\r\n";
  }

  std::unique_ptr<OutputDb> out_;
  FakeDevices devices_;
  LogLines log_;
  PlantLayout layout_;
};

// The header bytes are CP1252, as written to the files, hence \xF3 in place of the UTF-8 form.
const std::string kProfileHeader =
    "Fecha,Estaci\xF3n,e_act_imp,e_act_imp_cualif,e_act_exp,e_act_exp_cualif,e_react_ind_imp,e_react_ind_imp_cualif,"
    "e_react_ind_exp,e_react_ind_exp_cualif,e_react_cap_imp,e_react_cap_imp_cualif,e_react_cap_exp,"
    "e_react_cap_exp_cualif\r\n";
const std::string kClosureHeader =
    "Contrato,Tarifa,Inicio Periodo,Estaci\xF3n Ini,Fin Periodo,Estaci\xF3n Fin,e_act_abs,e_act_inc,e_act_cualif,"
    "e_react_ind_abs,e_react_ind_inc,e_react_ind_cualif,e_react_cap_abs,e_react_cap_inc,e_react_cap_cualif,"
    "e_act_exceso,e_act_exceso_cualif,pot_max,pot_max_cualif,pot_max_fh,pot_max_fh_estacion\r\n";

TEST_P(Reports, AMonthlyRunWritesEveryKindForEveryMeter) {
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  auto s = Make();
  EXPECT_TRUE(log_.Has("Reporte Curva 1 : SI"));
  EXPECT_TRUE(log_.Has("Carpeta salida de Reportes :" + Folder()));
  EXPECT_TRUE(log_.Has("AutoReport se ejecuta a partir del dia 5 de cada mes!"));
  EXPECT_TRUE(log_.Has("El proximo reporte mensual se generara a partir del dia 05/03/2024"));
  WriteReadings(*s, "017", 1000);  // meter 018 has no rows

  s->RunAutoReport();
  EXPECT_TRUE(log_.Has("Reporte/s generado/s correctamente."));
  EXPECT_TRUE(log_.Has("SELECT * FROM t_dat_iec870_load_profile_1 WHERE id_cnt = '017' AND fh >= "
                       "'2024-02-01 00:00:00' AND fh <= '2024-03-01 00:00:00' order by fh desc"));
  // The stamp comes from the fake clock at run time, 2024-03-10 08:00:00.
  const std::string stamp = "_20240310_080000.csv";
  std::vector<std::string> expected;
  // Two meters times four kinds gives eight files, including those of meter 018, which has no
  // rows.
  for (const char* cups : {"ES00017", "ES00018"}) {
    for (const char* kind : {"Cuartihorario", "Diario", "Horario", "Mensual"}) {
      expected.push_back(std::string("Planta Norte_") + cups + "_" + kind + stamp);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  EXPECT_TRUE(log_.Has("Generado reporte " + Folder() + "/Planta Norte_ES00017_Horario" + stamp));

  // February's records and the one at midnight starting March, newest first.
  EXPECT_EQ(File("Planta Norte_ES00017_Cuartihorario" + stamp),
            "CUPS: ES00017\r\n\r\n" + kProfileHeader + Line("2024-03-01 00:00:00", 1030) +
                Line("2024-02-29 23:45:00", 1020) + Line("2024-02-01 00:00:00", 1010));
  EXPECT_EQ(File("Planta Norte_ES00017_Diario" + stamp),
            "CUPS: ES00017\r\n\r\n" + kProfileHeader + Line("2024-02-10 00:00:00", 1000));
  // Closures that began before March, newest first.
  const std::string closures = File("Planta Norte_ES00017_Mensual" + stamp);
  // rfind with position 0 succeeds only when the file starts with the header, so the check is a
  // prefix test.
  ASSERT_EQ(closures.rfind("CUPS: ES00017\r\n\r\n" + kClosureHeader, 0), 0u) << closures;
  const std::string rows = closures.substr(("CUPS: ES00017\r\n\r\n" + kClosureHeader).size());
  // The period starting 2024-03-01 is excluded, and the remaining two appear newest first even
  // though they were added in a different order.
  EXPECT_EQ(rows,
            "1,2,2024-02-01 00:00:00,1,,1,1000,0,0,0,0,0,0,0,0,0,0,0,0,,1\r\n"
            "1,2,2023-12-01 00:00:00,1,,1,1000,0,0,0,0,0,0,0,0,0,0,0,0,,1\r\n");
  // A meter without rows still gets its files, header only.
  EXPECT_EQ(File("Planta Norte_ES00018_Horario" + stamp), "CUPS: ES00018\r\n\r\n" + kProfileHeader);

  // A successful run on 10 March stores the report day of the following month.
  EXPECT_EQ(StoredDate(), "05/04/2024");
  EXPECT_TRUE(log_.Has("El proximo reporte mensual se generara a partir del dia 05/04/2024"));

  // Not due again this month, nor after a restart.
  clock.AdvanceMs(3600 * 1000);
  // An hour later is still before 05/04, so nothing is written. After the restart, the stored date
  // keeps the new object from reporting again.
  s->RunAutoReport();
  s.reset();
  s = Make();
  s->RunAutoReport();
  // The count stays at the eight files of the first run.
  EXPECT_EQ(Files().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Engines, Reports, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

// The rest does not depend on the engine.
class ReportRuns : public Reports {};

TEST_P(ReportRuns, DatesAcrossMonthEnds) {
  struct Step {
    TDateTime now;
    bool reports;        // files are written in this step
    const char* stored;  // the stored next date afterwards
  };
  struct Case {
    const char* what;
    int day;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"day 31 in a leap February",
       31,
       {{At(2024, 2, 28, 23, 59), false, ""},
        {At(2024, 2, 29, 0, 0, 10), true, "31/03/2024"},
        {At(2024, 3, 30), false, "31/03/2024"},
        {At(2024, 3, 31, 0, 0, 10), true, "30/04/2024"},
        {At(2024, 4, 30, 0, 0, 10), true, "31/05/2024"}}},
      {"day 30 in a common February", 30, {{At(2023, 2, 28, 12), true, "30/03/2023"}}},
      {"year end", 5, {{At(2024, 12, 6), true, "05/01/2025"}, {At(2025, 1, 5, 0, 0, 1), true, "05/02/2025"}}},
      {"started before the day", 5, {{At(2024, 3, 2), false, ""}, {At(2024, 3, 5, 0, 0, 1), true, "05/04/2024"}}},
      {"a day beyond every month", 45, {{At(2024, 4, 30, 1), true, "31/05/2024"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own plant id, so its state file starts empty and cannot see the dates of
    // an earlier case.
    layout_.id = "P" + std::to_string(++n);
    layout_.report.AutoReportDay = c.day;
    // The clock starts at the first step, so Make computes its first due date from that moment.
    test::FakeClock clock(c.steps.front().now);
    auto s = Make();
    WriteReadings(*s, "017", 1000);
    std::size_t files = Files().size();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(DateText(step.now));
      // TDateTime differences are in days; times 86400000 with +0.5 rounds to whole milliseconds.
      clock.AdvanceMs(static_cast<int64_t>((step.now - clock.Now()) * 86400000.0 + 0.5));
      s->RunAutoReport();
      const std::size_t now = Files().size();
      // A step counts as reporting exactly when the file count grows.
      EXPECT_EQ(now > files, step.reports);
      files = now;
      EXPECT_EQ(StoredDate(), step.stored);
    }
    // No line containing "Error" may appear in any case, including month-end clamping and the year
    // change.
    EXPECT_FALSE(log_.AnyContains("Error"));
  }
}

TEST_P(ReportRuns, TwoMetersWithOneCupsKeepTheirOwnFiles) {
  // 017 and 018 share a CUPS and must get the meter id in their names, while 019 keeps the bare
  // form. Only the hourly kind is left on.
  layout_.meters = {{"017", "ES0021"}, {"018", "ES0021"}, {"019", "ES0022"}};
  layout_.report.AutoReport_1 = layout_.report.AutoReport_3 = layout_.report.AutoReport_C = false;
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  auto s = Make();
  WriteReadings(*s, "017", 1000);
  WriteReadings(*s, "018", 2000);
  s->RunAutoReport();
  EXPECT_EQ(Files(), (std::vector<std::string>{"Planta Norte_ES0021_017_Horario_20240310_080000.csv",
                                               "Planta Norte_ES0021_018_Horario_20240310_080000.csv",
                                               "Planta Norte_ES0022_Horario_20240310_080000.csv"}));
  // In sorted order, 017's file comes first, so it must hold base 1000 and the next one base 2000.
  EXPECT_NE(File(Files()[0]).find(",1000,"), std::string::npos);
  EXPECT_NE(File(Files()[1]).find(",2000,"), std::string::npos);
}

TEST_P(ReportRuns, PlantNamesAndCupsOutsideAsciiGiveCp1252Files) {
  layout_.name = "Planta Peñón: Sur";
  layout_.meters = {{"017", "ES€17"}};
  layout_.report.AutoReport_1 = layout_.report.AutoReport_2 = layout_.report.AutoReport_C = false;
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  auto s = Make();
  WriteReadings(*s, "017", 1000);
  s->RunAutoReport();
  // The name keeps its blanks and letters; what a file name cannot hold becomes "_".
  ASSERT_EQ(Files(), (std::vector<std::string>{"Planta Peñón_ Sur_ES€17_Diario_20240310_080000.csv"}));
  // The CUPS line is CP1252, with the euro sign as byte 0x80. The literal is split after it for
  // the same hex-escape reason as above.
  EXPECT_EQ(File(Files()[0]), "CUPS: ES\x80"
                              "17\r\n\r\n" +
                                  kProfileHeader + Line("2024-02-10 00:00:00", 1000));
}

TEST_P(ReportRuns, AQueryThatFailsStopsTheRunAndRetriesADayLater) {
  FlakyConnection* flaky = nullptr;
  TStorageOptions options;
  // The hook wraps the real connection and keeps a pointer to the wrapper, so the test can make it
  // fail after Make has connected.
  options.Connect = [&flaky](const std::vector<std::string>& params) {
    auto c = std::make_unique<FlakyConnection>(db::CreateConnection(params), nullptr);
    flaky = c.get();
    return c;
  };
  layout_.report.AutoReport_1 = layout_.report.AutoReport_2 = layout_.report.AutoReport_3 = false;
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  auto s = Make(options);
  ASSERT_NE(flaky, nullptr);
  WriteReadings(*s, "017", 1000);
  flaky->FailQueryAfter(1);  // the first meter's closures read, the second meter's fail
  s->RunAutoReport();
  // Only the first meter's closures file exists, because the run stops at the failing query of
  // meter 018.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Planta Norte_ES00017_Mensual_20240310_080000.csv"}));
  EXPECT_TRUE(log_.AnyContains("SQL Error : SELECT * FROM t_dat_iec870_monthly_billing WHERE id_cnt = '018' AND "
                               "fhi < '2024-03-01' order by fhi desc    Lost connection"));
  EXPECT_TRUE(log_.Has("Error al generar uno o mas reportes."));
  // After a failure, the next attempt is stored for the following day instead of next month.
  EXPECT_EQ(StoredDate(), "11/03/2024");

  // One day and one second later is past the stored 11/03 00:00. The rerun writes both meters with
  // a new stamp, so the first file plus two new ones make three.
  clock.AdvanceMs(86400 * 1000 + 1000);
  s->RunAutoReport();
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_EQ(StoredDate(), "05/04/2024");
}

TEST_P(ReportRuns, AFolderThatCannotBeMadeSwitchesReportsOff) {
  const std::string file = out_->Folder() + "/a-file";
  // A regular file in the path makes the report folder impossible to create.
  std::ofstream(file) << "x";
  layout_.report.AutoReportFolder = file + "/informes";
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  auto s = Make();
  EXPECT_TRUE(log_.AnyContains("Error - No se puede crear la carpeta de reportes " + file + "/informes"));
  EXPECT_FALSE(log_.AnyContains("Carpeta salida de Reportes :"));
  s->RunAutoReport();
  EXPECT_FALSE(log_.Has("Generando reportes mensuales"));
  // With reporting switched off, no run takes place and no next date is stored.
  EXPECT_EQ(StoredDate(), "");
  // The thread goes on storing readings.
  WriteReadings(*s, "017", 1000);
  // The five quarter-hour records are still stored, so storage is not stopped by the report
  // failure.
  EXPECT_EQ(out_->Count("SELECT * FROM t_dat_iec870_load_profile_1"), 5);
}

TEST_P(ReportRuns, NoReportDayOrNoKindMeansNoReports) {
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  layout_.report.AutoReportDay = 0;
  auto s = Make();
  s->RunAutoReport();
  EXPECT_TRUE(log_.Has("AutoReport no esta activo para este grupo!"));
  // Day 0 disables reporting before any state file is made. The default plant id is 7, hence the
  // name checked here.
  EXPECT_FALSE(std::filesystem::exists(out_->Folder() + "/Autoreport_7.sqlite3"));

  layout_.report.AutoReportDay = 5;
  layout_.report.AutoReport_1 = layout_.report.AutoReport_2 = layout_.report.AutoReport_3 = layout_.report.AutoReport_C =
      false;
  // A new object is needed to pick up the changed layout; with every kind off, nothing is written
  // or stored.
  s = Make();
  s->RunAutoReport();
  EXPECT_TRUE(log_.Has("Reporte Cierres : NO"));
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(StoredDate(), "");

  layout_.meters.clear();
  layout_.report.AutoReport_1 = true;
  // Clearing the log makes the next check see only this object's lines.
  log_.Clear();
  s = Make();
  s->RunAutoReport();
  EXPECT_TRUE(log_.Has("Error - Este grupo no tiene asignados dispositivos!"));
  EXPECT_TRUE(Files().empty());
}

TEST_P(ReportRuns, AStateFileThatCannotBeWrittenDoesNotRepeatTheReports) {
  test::FakeClock clock(At(2024, 3, 10, 8, 0, 0));
  layout_.report.AutoReport_1 = layout_.report.AutoReport_2 = layout_.report.AutoReport_3 = false;
  auto s = Make();
  WriteReadings(*s, "017", 1000);
  // The state table turns into something that cannot take the date.
  TSQLiteData state(out_->Folder() + "/Autoreport_7");
  ASSERT_TRUE(state.ExecESQLiteCommand("DROP TABLE ReportData"));
  // A view with no date column makes storing the next date fail while the reports themselves still
  // succeed.
  ASSERT_TRUE(state.ExecESQLiteCommand("CREATE VIEW ReportData AS SELECT 1 AS cod_id_unique"));
  s->RunAutoReport();
  EXPECT_TRUE(log_.Has("Error al actualizar la fecha de autoreporte"));
  // Only closures are on, so there is one file for each of the two meters.
  EXPECT_EQ(Files().size(), 2u);
  clock.AdvanceMs(20 * 1000);
  s->RunAutoReport();
  // Twenty seconds later nothing is written again, even though the date could not be stored.
  EXPECT_EQ(Files().size(), 2u);
}

// Only SQLite is instantiated, since these runs do not depend on the engine.
INSTANTIATE_TEST_SUITE_P(SQLite, ReportRuns, ::testing::Values(Engine::SQLite), EngineLabel);

}  // namespace
}  // namespace calv::storagetest
