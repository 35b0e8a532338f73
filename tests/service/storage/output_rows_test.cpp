// The output rows as statements: exact texts (what the log shows) for both dialects, the
// values bound, the order of a meter's statements, and the event time tags.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "storage/output_rows.h"
#include "service/storage/storage_test_support.h"

namespace calv {
namespace {

using storagetest::Record;

// The statement templates of the output rows: a name in braces is a value, every other
// character is literal.
const std::string kLogTemplate = "INSERT INTO t_iec870_executed_tasks (id_cnt,log ) VALUES ( '{id_cnt}', '{log}' );";
// The event row is written only when no row with the same id_cnt, fh, DR, SPA, SPQ and SPI exists,
// so storing the same event twice leaves one row.
const std::string kEventTemplate =
    "INSERT INTO t_dat_iec870_eventos (id_cnt,fh,DR,SPA,SPQ,SPI ) SELECT  '{id_cnt}', '{fh}', '{DR}', '{SPA}', "
    "'{SPQ}', '{SPI}'  WHERE NOT EXISTS  ( SELECT * FROM t_dat_iec870_eventos WHERE id_cnt='{id_cnt}' and fh ='{fh}' "
    "and DR  ='{DR}' and SPA ='{SPA}' and SPQ='{SPQ}' and SPI='{SPI}'  ); ";
// The closure row's NOT EXISTS check compares only id_cnt, ctr, pt, fhi, fhi_estacion, fhf and
// fhf_estacion, not the amounts. Each quoted amount carries a space before its closing quote, and
// the expected text must keep that space.
const std::string kClosureTemplate =
    "INSERT INTO t_dat_iec870_monthly_billing (id_cnt,ctr,pt,fhi,fhi_estacion,fhf,fhf_estacion,e_act_abs,e_act_inc,"
    "e_act_cualif,e_react_ind_abs,e_react_ind_inc,e_react_ind_cualif,e_react_cap_abs,e_react_cap_inc,"
    "e_react_cap_cualif,e_act_exceso,e_act_exceso_cualif,pot_max,pot_max_cualif,pot_max_fh,pot_max_fh_estacion ) "
    "SELECT  '{id_cnt}', '{ctr}', '{pt}', '{fhi}', '{fhi_estacion}', '{fhf}', '{fhf_estacion}', '{e_act_abs} ', "
    "'{e_act_inc} ', '{e_act_cualif} ', '{e_react_ind_abs} ', '{e_react_ind_inc} ', '{e_react_ind_cualif} ', "
    "'{e_react_cap_abs} ', '{e_react_cap_inc} ', '{e_react_cap_cualif} ', '{e_act_exceso} ', "
    "'{e_act_exceso_cualif} ', '{pot_max} ', '{pot_max_cualif} ', '{pot_max_fh}', '{pot_max_fh_estacion}'  WHERE "
    "NOT EXISTS  ( SELECT * FROM t_dat_iec870_monthly_billing WHERE id_cnt='{id_cnt}' and ctr ='{ctr}' and pt  "
    "='{pt}' and fhi ='{fhi}' and fhi_estacion='{fhi_estacion}' and fhf ='{fhf}' and fhf_estacion='{fhf_estacion}'  "
    "); ";
// One template serves all three profile tables: {table} is filled both in the INSERT and in the
// NOT EXISTS check, which matches on id_cnt, fh and fh_estacion only.
const std::string kProfileTemplate =
    "INSERT INTO {table} (id_cnt,fh,fh_estacion,e_act_imp,e_act_imp_cualif,e_act_exp,e_act_exp_cualif,"
    "e_react_ind_imp,e_react_ind_imp_cualif,e_react_cap_imp,e_react_cap_imp_cualif,e_react_ind_exp,"
    "e_react_ind_exp_cualif,e_react_cap_exp,e_react_cap_exp_cualif ) SELECT  '{id_cnt}', '{fh}', '{fh_estacion}', "
    "'{e_act_imp} ', '{e_act_imp_cualif} ', '{e_act_exp} ', '{e_act_exp_cualif} ', '{e_react_ind_imp} ', "
    "'{e_react_ind_imp_cualif} ', '{e_react_cap_imp} ', '{e_react_cap_imp_cualif} ', '{e_react_ind_exp} ', "
    "'{e_react_ind_exp_cualif} ', '{e_react_cap_exp} ', '{e_react_cap_exp_cualif} '  WHERE NOT EXISTS  ( SELECT * "
    "FROM {table} WHERE id_cnt='{id_cnt}' and fh ='{fh}' and fh_estacion='{fh_estacion}'  ); ";

// Replaces every "{name}" in text with its value for each entry of values, then fails the test if
// any brace is left.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    // The next search starts just past the inserted value, so a value that contains its own key is
    // not replaced again and the loop ends; e.g. key "{a}" with value "x{a}" turns "{a}{a}" into
    // "x{a}x{a}" after two replacements.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  // A placeholder with no entry in values leaves its brace behind, and the message prints the
  // whole text, so a misspelt name shows up here.
  EXPECT_EQ(text.find('{'), std::string::npos) << "unfilled: " << text;
  return text;
}

// Checks one statement three ways: both dialects must render the same text, which holds only for
// values with no quote, backslash or newline (see the escaping test below), and the SQL must carry
// every value as a "?".
void ExpectText(const TSqlStatement& s, const std::string& expected) {
  EXPECT_EQ(StatementText(s, TSQL_Server_type::DBSQLite), expected);
  EXPECT_EQ(StatementText(s, TSQL_Server_type::DBMySQL), expected);
  // Every value is bound: the statement itself holds none of them.
  EXPECT_EQ(std::count(s.Sql.begin(), s.Sql.end(), '?'), static_cast<long>(s.Values.size()));
  // With no quote in the SQL, every quote in the rendered text comes from StatementText quoting a
  // bound value.
  EXPECT_EQ(s.Sql.find('\''), std::string::npos);
}

// Without a time the log row is a plain VALUES insert with no duplicate check.
TEST(OutputRows, LogRow) {
  ExpectText(BuildTaskLogInsert("017", " Intento #1. Lectura OK"),
             Fill(kLogTemplate, {{"id_cnt", "017"}, {"log", " Intento #1. Lectura OK"}}));
}

// A try that knows when it ran gives its log row that time, and the row is skipped when the
// output has it already; the time column is the one the dialect's table has.
TEST(OutputRows, LogRowOfATry) {
  const std::string log = " Intento #1. Lectura OK";
  // TDateTime counts days: 0.25 of a day is 6 hours and 7/86400 of a day is 7 seconds, hence the
  // 06:00:07 expected below.
  const TDateTime tried = 45356.25 + 7.0 / 86400;  // 05/03/2024 06:00:07
  // Each dialect names the log table's time column differently; the SCOPED_TRACE on that name
  // tells which pass failed.
  for (const auto& [dialect, column] : {std::pair{TSQL_Server_type::DBSQLite, "timestamp"},
                                        std::pair{TSQL_Server_type::DBMySQL, "ts"}}) {
    SCOPED_TRACE(column);
    // With a time the row becomes an INSERT ... SELECT guarded by NOT EXISTS over id_cnt, time and
    // log, so a try stored twice leaves one row.
    ExpectText(BuildTaskLogInsert("017", log, tried, dialect),
               Fill("INSERT INTO t_iec870_executed_tasks (id_cnt,{column},log ) SELECT  '{id_cnt}', '{time}', "
                    "'{log}'  WHERE NOT EXISTS  ( SELECT * FROM t_iec870_executed_tasks WHERE id_cnt='{id_cnt}' and "
                    "{column} ='{time}' and log ='{log}'  ); ",
                    {{"column", column}, {"id_cnt", "017"}, {"time", "2024-03-05 06:00:07"}, {"log", log}}));
    // Without the table's lookup index the test reads the newest rows only, by the key.
    ExpectText(BuildTaskLogInsert("017", log, tried, dialect, 4990000),
               Fill("INSERT INTO t_iec870_executed_tasks (id_cnt,{column},log ) SELECT  '{id_cnt}', '{time}', "
                    "'{log}'  WHERE NOT EXISTS  ( SELECT * FROM t_iec870_executed_tasks WHERE id > 4990000 and "
                    "id_cnt='{id_cnt}' and {column} ='{time}' and log ='{log}'  ); ",
                    {{"column", column}, {"id_cnt", "017"}, {"time", "2024-03-05 06:00:07"}, {"log", log}}));
    // Through the device path, a meter holding only a log text and a time gives exactly one
    // statement, the timed log row for that dialect.
    TContador m = storagetest::Meter("7", "017");
    m.DATAEM.Log = log;
    m.DATAEM.TIMESTAMP = tried;
    EXPECT_EQ(BuildDeviceStatements(&m, dialect), std::vector<TSqlStatement>{BuildTaskLogInsert("017", log, tried, dialect)});
  }
}

TEST(OutputRows, EventRow) {
  TIncidenciaIEC e;
  e.DRIncidencia = 52;
  e.SPA = 3;
  e.SPQ = 127;
  e.SPI = 1;
  e.IECDate = {0x00, 0x1C, 15, 14, 5, 3, 24};
  // The expected fh is day/month/year, then two spaces, then hour:minute:second.
  ExpectText(BuildEventInsert("017", e), Fill(kEventTemplate, {{"id_cnt", "017"},
                                                               {"fh", "05/03/2024  14:15:07"},
                                                               {"DR", "52"},
                                                               {"SPA", "3"},
                                                               {"SPQ", "127"},
                                                               {"SPI", "1"}}));
  // A tag that does not decode still gives the row, with an empty time.
  e.IECDate = {1, 2, 3};
  // A 3-byte tag matches neither decodable length (5 bytes, or 7 and more), so fh is bound as an
  // empty string.
  ExpectText(BuildEventInsert("017", e),
             Fill(kEventTemplate,
                  {{"id_cnt", "017"}, {"fh", ""}, {"DR", "52"}, {"SPA", "3"}, {"SPQ", "127"}, {"SPI", "1"}}));
}

TEST(OutputRows, ClosureRow) {
  TCierresFacturacion c;
  c.contrato = 1;
  c.tarifa = 0;
  c.A_absoluta = 4294967295u;  // 2^32 - 1 reads as -1
  // 2147483648u is 2^31, one past the largest signed 32-bit value, so it is expected as
  // -2147483648.
  c.A_incremental = 2147483648u;
  c.CualificadorA = 128;
  c.Ri_absoluta = 300;
  c.Ri_incremental = 30;
  c.CualificadorRi = 1;
  c.Rc_absoluta = 400;
  c.Rc_incremental = 40;
  c.CualificadorRc = 2;
  c.ExcesoPot_A = 5;
  c.CualificadorExPot = 3;
  c.MaxPotencia_A = 1234;
  c.CualificadorMxPot = 4;
  c.Inicio_periodo = "2024-02-01 00:00:00";
  c.Fin_periodo = "2024-03-01 00:00:00";
  c.FechamaxPot = "2024-02-12 10:15:00";
  // Season flags render as 1 for false and 2 for true, as fhi_estacion, fhf_estacion and
  // pot_max_fh_estacion show below.
  c.EstacionInicio = false;
  c.EstacionFin = true;
  c.estacionmaxPot = false;
  ExpectText(BuildClosureInsert("017", c), Fill(kClosureTemplate, {{"id_cnt", "017"},
                                                                   {"ctr", "1"},
                                                                   {"pt", "0"},
                                                                   {"fhi", "2024-02-01 00:00:00"},
                                                                   {"fhi_estacion", "1"},
                                                                   {"fhf", "2024-03-01 00:00:00"},
                                                                   {"fhf_estacion", "2"},
                                                                   {"e_act_abs", "-1"},
                                                                   {"e_act_inc", "-2147483648"},
                                                                   {"e_act_cualif", "128"},
                                                                   {"e_react_ind_abs", "300"},
                                                                   {"e_react_ind_inc", "30"},
                                                                   {"e_react_ind_cualif", "1"},
                                                                   {"e_react_cap_abs", "400"},
                                                                   {"e_react_cap_inc", "40"},
                                                                   {"e_react_cap_cualif", "2"},
                                                                   {"e_act_exceso", "5"},
                                                                   {"e_act_exceso_cualif", "3"},
                                                                   {"pot_max", "1234"},
                                                                   {"pot_max_cualif", "4"},
                                                                   {"pot_max_fh", "2024-02-12 10:15:00"},
                                                                   {"pot_max_fh_estacion", "1"}}));
}

TEST(OutputRows, ProfileRowInEachTable) {
  TDataCurvaDiaria r;
  // The six readings fill e_act_imp, e_act_exp, e_react_ind_imp, e_react_cap_imp, e_react_ind_exp
  // and e_react_cap_exp in that order, each with the qualifier at the same index. The -15 and the
  // 255 show both are written as plain decimal numbers.
  r.Lecturas = {10, 11, 12, 13, 14, -15};
  r.Qualificador = {0, 1, 2, 3, 4, 255};
  r.Fecha = "2024-03-05 14:15:00";
  r.hora_Verano = true;
  const std::map<std::string, std::string> values = {
      {"id_cnt", "017"},          {"fh", "2024-03-05 14:15:00"}, {"fh_estacion", "2"},
      {"e_act_imp", "10"},        {"e_act_imp_cualif", "0"},     {"e_act_exp", "11"},
      {"e_act_exp_cualif", "1"},  {"e_react_ind_imp", "12"},     {"e_react_ind_imp_cualif", "2"},
      {"e_react_cap_imp", "13"},  {"e_react_cap_imp_cualif", "3"}, {"e_react_ind_exp", "14"},
      {"e_react_ind_exp_cualif", "4"}, {"e_react_cap_exp", "-15"}, {"e_react_cap_exp_cualif", "255"}};
  // The record and values are the same for each table and only {table} changes, so the builder
  // writes into whatever table name it is given.
  for (const char* table : {kTableQuarterHourly, kTableHourly, kTableDaily}) {
    SCOPED_TRACE(table);
    auto v = values;
    v["table"] = table;
    ExpectText(BuildProfileInsert(table, "017", r), Fill(kProfileTemplate, v));
  }
  // With hora_Verano false, fh_estacion becomes 1. BuildDailyInserts turns this one record into
  // one statement for the daily table.
  r.hora_Verano = false;
  auto v = values;
  v["table"] = kTableDaily;
  v["fh_estacion"] = "1";
  const auto daily = BuildDailyInserts("017", r);
  // ASSERT stops the test here, so daily[0] is never read from an empty vector.
  ASSERT_EQ(daily.size(), 1u);
  ExpectText(daily[0], Fill(kProfileTemplate, v));
}

TEST(OutputRows, LoggedTextsEscapeQuotesForTheirDialect) {
  // The id and the log hold a quote, a backslash and a newline, the characters the two dialects
  // escape differently.
  const TSqlStatement s = BuildTaskLogInsert("0'17", "it's C:\\tmp\nnext");
  // SQLite doubles the quote and leaves the backslash and the real newline as they are.
  EXPECT_EQ(StatementText(s, TSQL_Server_type::DBSQLite),
            "INSERT INTO t_iec870_executed_tasks (id_cnt,log ) VALUES ( '0''17', 'it''s C:\\tmp\nnext' );");
  // MySQL puts a backslash before the quote and before the backslash, and writes the newline as
  // backslash-n.
  EXPECT_EQ(StatementText(s, TSQL_Server_type::DBMySQL),
            "INSERT INTO t_iec870_executed_tasks (id_cnt,log ) VALUES ( '0\\'17', 'it\\'s C:\\\\tmp\\nnext' );");
  // The values themselves travel unchanged.
  EXPECT_EQ(s.Values, (std::vector<std::string>{"0'17", "it's C:\\tmp\nnext"}));
  // A "?" inside a value is not taken for a place of a value.
  EXPECT_EQ(StatementText(BuildTaskLogInsert("?", "?"), TSQL_Server_type::DBSQLite),
            "INSERT INTO t_iec870_executed_tasks (id_cnt,log ) VALUES ( '?', '?' );");
}

// The table and time of each statement, in order.
std::vector<std::string> Outline(const std::vector<TSqlStatement>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    // "INSERT INTO " is 12 characters long, so the table name runs from index 12 to the next
    // space.
    const std::string table = s.Sql.substr(12, s.Sql.find(' ', 12) - 12);
    // Values[1] is the second bound value: the log text for the log row built here, fh for event
    // and profile rows, and ctr for a closure row, hence the "0" expected below.
    out.push_back(table + " " + s.Values[1]);
  }
  return out;
}

TEST(OutputRows, AMetersStatementsComeInAFixedOrder) {
  TContador m = storagetest::Meter("7", "017");
  EXPECT_TRUE(BuildMeterStatements(m).empty()) << "nothing read, nothing written";

  m.DATAEM.Log = "log";
  TIncidenciaIEC e1, e2;
  e1.IECDate = {0, 0, 1, 2, 3, 4, 24};
  e2.IECDate = {0, 0, 5, 6, 7, 8, 24};
  // The event statements keep the order of the Eventos list.
  m.DATAEM.Eventos = {e1, e2};
  TCierresFacturacion c;
  c.Inicio_periodo = "2024-02-01 00:00:00";
  m.DATAEM.CierresFact = {c};
  // A daily record goes in even without a time; hourly and quarter-hourly slots do not.
  m.DATAEM.CurvaDiaria = {Record("2024-03-04 00:00:00", 1), Record("", 2)};
  // h{} value-initialises every slot, so the slots not set here carry no time and give no
  // statement.
  TDataCurvaHoraria h{};
  // The slots are set out of order to show that statements follow the slot index (0, 5, then 24),
  // not the order of assignment.
  h[24] = Record("2024-03-05 00:00:00", 3);
  h[0] = Record("2024-03-04 01:00:00", 4);
  h[5] = Record("2024-03-04 06:00:00", 5);
  m.DATAEM.CurvaHoraria = {h};
  TDataCurvaQHoraria q{};
  // Quarter-hour statements take the second index as outer and the first as inner: q[1][0], then
  // q[3][0], then q[0][1], as the last three expected entries show.
  q[0][1] = Record("2024-03-04 01:00:00", 6);
  q[3][0] = Record("2024-03-04 00:45:00", 7);
  q[1][0] = Record("2024-03-04 00:15:00", 8);
  m.DATAEM.CurvaQHoraria = {q};

  // The expected order is the log row, the events, the closures, then the daily (_3), hourly (_2)
  // and quarter-hourly (_1) profile tables; the daily record with no time shows as its table name
  // followed by a space.
  EXPECT_EQ(Outline(BuildMeterStatements(m)), (std::vector<std::string>{
                                                  "t_iec870_executed_tasks log",
                                                  "t_dat_iec870_eventos 03/04/2024  02:01:00",
                                                  "t_dat_iec870_eventos 07/08/2024  06:05:00",
                                                  "t_dat_iec870_monthly_billing 0",
                                                  "t_dat_iec870_load_profile_3 2024-03-04 00:00:00",
                                                  "t_dat_iec870_load_profile_3 ",
                                                  "t_dat_iec870_load_profile_2 2024-03-04 01:00:00",
                                                  "t_dat_iec870_load_profile_2 2024-03-04 06:00:00",
                                                  "t_dat_iec870_load_profile_2 2024-03-05 00:00:00",
                                                  "t_dat_iec870_load_profile_1 2024-03-04 00:15:00",
                                                  "t_dat_iec870_load_profile_1 2024-03-04 00:45:00",
                                                  "t_dat_iec870_load_profile_1 2024-03-04 01:00:00",
                                              }));

  // Without a log text there is no log row; only meters give statements.
  m.DATAEM.Log.clear();
  // The twelve statements above, less the log row, leave 11.
  EXPECT_EQ(BuildMeterStatements(m).size(), 11u);
  // With no log row the dialect changes nothing, so the device path gives the same list for MySQL
  // and SQLite.
  EXPECT_EQ(BuildDeviceStatements(&m, TSQL_Server_type::DBMySQL), BuildMeterStatements(m));
  EXPECT_EQ(BuildDeviceStatements(&m, TSQL_Server_type::DBSQLite), BuildMeterStatements(m));
  // A device that is not a meter, and a null pointer, both give an empty list.
  Tdevice other;
  EXPECT_TRUE(BuildDeviceStatements(&other, TSQL_Server_type::DBSQLite).empty());
  EXPECT_TRUE(BuildDeviceStatements(nullptr, TSQL_Server_type::DBSQLite).empty());
}

// Tags of 7 or more bytes decode from their first 7 bytes, 5-byte tags decode without seconds, and
// 6 bytes or none give "". Wildcard bits and years from 99 on give asterisks, and fields past
// their range are held at their largest value.
TEST(MeterTimeHelper, EventTimes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tag;
    const char* text;
  };
  // Bytes: a little-endian word (milliseconds in bits 0-9, seconds in bits 10-15), minute,
  // hour, day, month, year.
  const Case cases[] = {
      {"plain", {0x00, 0x1C, 15, 14, 5, 3, 24}, "05/03/2024  14:15:07"},
      {"59.377 s", {0x79, 0xED, 0x38, 0x09, 0x05, 0x03, 0x18}, "05/03/2024  09:56:59"},
      {"0.999 s: milliseconds never reach the seconds", {0xE7, 0x03, 15, 14, 5, 3, 24}, "05/03/2024  14:15:00"},
      {"1.000 s", {0x00, 0x04, 15, 14, 5, 3, 24}, "05/03/2024  14:15:01"},
      {"30.512 s", {0x00, 0x7A, 15, 14, 5, 3, 24}, "05/03/2024  14:15:30"},
      {"flags around the fields", {0xFF, 0x1F, 0xCF, 0x8E, 0xE5, 0x03, 0x98}, "05/03/2024  14:15:07"},
      {"day wildcard (byte 5 bit 7)", {0, 0x1C, 15, 14, 5, 0x83, 24}, "**/03/2024  14:15:07"},
      {"month wildcard (byte 5 bit 5)", {0, 0x1C, 15, 14, 5, 0x23, 24}, "05/**/2024  14:15:07"},
      {"year wildcard (byte 5 bit 4)", {0, 0x1C, 15, 14, 5, 0x13, 24}, "05/03/****  14:15:07"},
      {"year 2099 and later", {0, 0x1C, 15, 14, 5, 3, 99}, "05/03/****  14:15:07"},
      {"year 2098", {0, 0x1C, 15, 14, 5, 3, 98}, "05/03/2098  14:15:07"},
      {"out-of-range fields are held at their largest", {0xFF, 0xFF, 62, 31, 31, 15, 0}, "31/12/2000  23:59:59"},
      {"5-byte tag has no seconds", {15, 14, 5, 3, 24}, "05/03/2024  14:15:00"},
      {"longer tag: the first 7 bytes", {0, 0x1C, 15, 14, 5, 3, 24, 99, 99}, "05/03/2024  14:15:07"},
      {"6 bytes do not decode", {0, 0x1C, 15, 14, 5, 3}, ""},
      {"empty", {}, ""},
  };
  TMeterTimeHelper helper;
  // The label goes into the failure message, since this loop has no SCOPED_TRACE.
  for (const Case& c : cases) EXPECT_EQ(helper.RecFechaHora(c.tag), c.text) << c.what;
}

// ParseasTime fills a TEtiquetastiempo field by field and returns whether the tag decoded.
// EXPECT_EQ on the whole struct needs its operator== to compare every field set below.
TEST(MeterTimeHelper, DecodedFields) {
  TMeterTimeHelper helper;
  TEtiquetastiempo t;
  ASSERT_TRUE(helper.ParseasTime({0x79, 0x1E, 0x4F, 0x8E, 0xA5, 0x63, 0x18}, t));
  TEtiquetastiempo expected;
  expected.ASeg = 7;
  expected.AMinute = 15;
  expected.TIS_ON = true;
  expected.INVALIDO = false;
  expected.AHour = 14;
  expected.H_verano = true;
  expected.ADay = 5;
  expected.AWeekDay = 5;
  expected.AMonth = 3;
  expected.ETI = 2;
  expected.PTI = 1;
  expected.AYear = 2024;
  expected.RES2 = true;
  EXPECT_EQ(t, expected);
  // Only INVALIDO, RES2 and AYear are checked for this second tag; its other fields are not
  // compared.
  ASSERT_TRUE(helper.ParseasTime({0, 0, 0x80, 0, 1, 1, 0x98}, t));
  EXPECT_TRUE(t.INVALIDO);
  EXPECT_FALSE(t.RES2);
  EXPECT_EQ(t.AYear, 2024);
  // A 4-byte tag matches no decodable length, so ParseasTime returns false.
  EXPECT_FALSE(helper.ParseasTime({1, 2, 3, 4}, t));
  // For the fields of expected and false, RecFechaComodines is expected to give day and month
  // only, with the month as "**".
  EXPECT_EQ(helper.RecFechaComodines(expected, false), "05/**");
}

}  // namespace
}  // namespace calv
