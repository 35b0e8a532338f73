// Rows of the source that the service cannot use as they stand: a connection whose column
// cannot be read is refused whole, a meter alone, an output definition whole (its plant then
// writes nowhere); settings no reader could work with are loaded as before, or with the value
// a new connection gets. Each is named in the log file once per start, with its owner, column
// and value, and the rest of its plant loads and runs. On both engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/spool_payload.h"
#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

// The row a case spoils: connection A of its plant, A's first meter, the plant's own row, or
// the plant's output definition (one of its own, an SQLite file).
enum class Spoils { Connection, Meter, Plant, Output };

struct Column {
  std::string name;
  db::Value value;
};

struct Case {
  const char* what;
  Spoils spoils;
  std::vector<Column> columns;
  // What the line says after its owner; empty when nothing is named.
  std::string detail;
  // The connection still gets a reader, or the meter is still read.
  bool used;
  // What the plant was loaded with instead, when the case takes another value.
  void (*outcome)(const TReaderGroup& plant) = nullptr;
};

const Tconnection& ConnectionA(const TReaderGroup& g) { return g.conexiones.at(0); }
const TContador& MeterA1(const TReaderGroup& g) { return *ConnectionA(g).DISPOSITIVOS.at(0).AsContador(); }

db::Value Text(const std::string& v) { return db::Value(v); }
db::Value Int(int64_t v) { return db::Value(v); }
db::Value Null() { return db::Value(); }

const std::string kRefused = ", so the connection is not started";
const std::string kLeftOut = ", so the meter is not read";
const std::string kNoProtocol = " is no protocol (1 loop-back test, 2 IEC 60870-5-102), so none of its meters is read";
const std::string kNoLink = ", so its link cannot be opened";
const std::string kKept = ", so its readings are kept until it is mended";

// Plant U<n>: connection A with meters A1 and A2 (the case spoils A or A1), and a sound
// connection B with meter B1. Outside the readers' daily window, so they start and idle.
SrcPlant CasePlant(const std::string& id) {
  SrcPlant p = MakePlant(id, 2, 0);
  p.sql_connection = "OUT-" + id;
  const char* names[] = {"A", "B"};
  for (int c = 0; c < 2; ++c) {
    SrcConnection& conx = p.connections[static_cast<std::size_t>(c)];
    conx.id = id + "-" + names[c];
    conx.name = names[c];
    conx.info = "line " + std::string(names[c]);
    conx.hora_inicio = "00:00";
    conx.hora_fin = "00:01";
    for (int m = 1; m <= (c == 0 ? 2 : 1); ++m) {
      SrcMeter meter;
      meter.id = conx.id + std::to_string(m);
      meter.direnlace = m;
      conx.meters.push_back(meter);
    }
  }
  return p;
}

// No output at all rather than another one (MySQL on this machine, as the type a row that
// could not be read used to keep).
void NoOutput(const TReaderGroup& g) {
  EXPECT_EQ(g.sql_connection.SQL_CONNECTION, "");
  EXPECT_EQ(g.sql_connection.HOSTNAME, "");
  EXPECT_EQ(g.sql_connection.DATABASE, "");
}

std::vector<Case> Cases() {
  const std::size_t idBytes = kSpoolLimits.idBytes;
  const std::string longValue = "abc\n" + std::string(10000, 'x');
  return {
      {"time-out not a number", Spoils::Connection, {{"TIMEOUT", Text("abc")}},
       "TIMEOUT 'abc' is not a whole number" + kRefused, false},
      {"frame pause beyond 32 bits", Spoils::Connection, {{"FRAMEPAUSE", Int(99999999999)}},
       "FRAMEPAUSE '99999999999' is out of the 32-bit range" + kRefused, false},
      {"active flag not a number", Spoils::Connection, {{"CONX_ACTIVA", Text("yes")}},
       "CONX_ACTIVA 'yes' is not a whole number" + kRefused, false},
      {"link kind not a number", Spoils::Connection, {{"TIPO_CONX", Text("tcp")}},
       "TIPO_CONX 'tcp' is not a whole number" + kRefused, false},
      {"a value of 10,000 characters with a line end", Spoils::Connection, {{"TIMEOUT", Text(longValue)}},
       "TIMEOUT 'abc?" + std::string(96, 'x') + "...' is not a whole number" + kRefused, false},
      {"end pause not a number", Spoils::Connection, {{"ENDPAUSE", Text("soon")}},
       "ENDPAUSE 'soon' is not a whole number, taken as 120000", true},
      {"days back not whole", Spoils::Connection, {{"ReadDaysLimit", Text("1.5")}},
       "ReadDaysLimit '1.5' is not a whole number, taken as 7", true},
      {"full log not a number", Spoils::Connection, {{"FULLLOG", Text("on")}},
       "FULLLOG 'on' is not a whole number, taken as 0", true},
      {"link kind NULL", Spoils::Connection, {{"TIPO_CONX", db::Value()}},
       "TIPO_CONX NULL is no link kind, taken as CNone (no link)", true},
      {"link kind unknown", Spoils::Connection, {{"TIPO_CONX", Int(11)}},
       "TIPO_CONX '11' is no link kind, taken as CNone (no link)", true},
      {"protocol NULL", Spoils::Connection, {{"PROTOCOLO_CONX", db::Value()}}, "PROTOCOLO_CONX ''" + kNoProtocol, true},
      {"protocol unknown", Spoils::Connection, {{"PROTOCOLO_CONX", Text("7")}}, "PROTOCOLO_CONX '7'" + kNoProtocol,
       true},
      {"port -5", Spoils::Connection, {{"CONX_PARAMS", Text("10.0.0.1:-5")}},
       "CONX_PARAMS '10.0.0.1:-5' names no port from 1 to 65535" + kNoLink, true},
      {"port 99999999999", Spoils::Connection, {{"CONX_PARAMS", Text("10.0.0.1,10.0.0.2:99999999999")}},
       "CONX_PARAMS '10.0.0.1,10.0.0.2:99999999999' names no port from 1 to 65535" + kNoLink, true},
      {"serial form short of fields", Spoils::Connection,
       {{"TIPO_CONX", Int(5)}, {"CONX_PARAMS", Text("/dev/ttyS0,9600")}},
       "CONX_PARAMS '/dev/ttyS0,9600' has fewer than five fields" + kNoLink, true},
      {"port 65535", Spoils::Connection, {{"CONX_PARAMS", Text("10.0.0.1:65535")}}, "", true},
      {"modem dial command holding a comma", Spoils::Connection,
       {{"TIPO_CONX", Int(9)}, {"CONX_PARAMS", Text("/dev/ttyS0,9600,8,N,1,2,AT&FE0,ATDW0,912345678,1,60")}},
       "CONX_PARAMS '/dev/ttyS0,9600,8,N,1,2,AT&FE0,ATDW0,912345678,1,60' has more than ten fields" + kNoLink, true},
      {"an inactive connection's port", Spoils::Connection,
       {{"CONX_ACTIVA", Int(0)}, {"CONX_PARAMS", Text("10.0.0.1:-5")}}, "", false},
      {"link address not a number", Spoils::Meter, {{"direnlace", Text("xyz")}},
       "direnlace 'xyz' is not a whole number" + kLeftOut, false},
      {"password out of range", Spoils::Meter, {{"password", Int(99999999999)}},
       "password '99999999999' is out of the 32-bit range" + kLeftOut, false},
      {"identifier longer than a state file keeps", Spoils::Meter, {{"id_cnt", Text(std::string(idBytes + 1, 'L'))}},
       "id_cnt is " + std::to_string(idBytes + 1) + " bytes long, more than the " + std::to_string(idBytes) +
           " its state file keeps" + kLeftOut,
       false},
      {"identifier as long as a state file keeps", Spoils::Meter, {{"id_cnt", Text(std::string(idBytes, 'E'))}}, "",
       true},
      {"identifier empty", Spoils::Meter, {{"id_cnt", Text("")}}, "id_cnt is empty" + kLeftOut, false},
      {"events flag not a number", Spoils::Meter, {{"eventos", Text("x")}},
       "eventos 'x' is not a whole number, taken as 0", true},
      {"time-out below 0", Spoils::Connection, {{"TIMEOUT", Int(-5)}}, "TIMEOUT '-5' is below 0, taken as 10000",
       true, [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).TIMEOUT, 10000); }},
      {"frame pause below 0", Spoils::Connection, {{"FRAMEPAUSE", Int(-100)}},
       "FRAMEPAUSE '-100' is below 0, taken as 1000", true,
       [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).FRAMEPAUSE, 1000); }},
      {"end pause below 0", Spoils::Connection, {{"ENDPAUSE", Int(-1000)}},
       "ENDPAUSE '-1000' is below 0, taken as 120000", true,
       [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).endpause, 120000); }},
      {"window start no time of day", Spoils::Connection, {{"HORA_INICIO", Text("25:99")}},
       "HORA_INICIO '25:99' is not a time of day, taken as 00:00", true,
       [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).HORA_INICIO, 0); }},
      {"window end no time of day", Spoils::Connection, {{"HORA_FIN", Text("noon")}},
       "HORA_FIN 'noon' is not a time of day, taken as 00:00", true,
       [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).HORA_FIN, 0); }},
      {"window end left out", Spoils::Connection, {{"HORA_FIN", Text("-")}}, "", true},
      {"connection identifier empty", Spoils::Connection, {{"COD_ID_CONX", Text("")}},
       "COD_ID_CONX is empty" + kRefused, false},
      {"connection identifier with a control character", Spoils::Connection,
       {{"COD_ID_CONX", Text(std::string(1, '\x01') + "A")}},
       "COD_ID_CONX '?A' holds a control character" + kRefused, false},
      {"connection identifier naming another folder", Spoils::Connection,
       {{"COD_ID_CONX", Text("c87/../../../x")}},
       "COD_ID_CONX 'c87/../../../x' holds a path separator, which no state file's name can" + kRefused, false},
      {"connection identifier with \"..\"", Spoils::Connection, {{"COD_ID_CONX", Text("c88..x")}},
       "COD_ID_CONX 'c88..x' holds \"..\", which no state file's name can" + kRefused, false},
      {"connection identifier with a dot and a blank", Spoils::Connection, {{"COD_ID_CONX", Text("c89.x y")}}, "",
       true},
      {"meter identifier with a NUL", Spoils::Meter, {{"id_cnt", Text(std::string("A\0B", 3))}},
       "id_cnt 'A?B' holds a control character" + kLeftOut, false},
      {"meter identifier with a line end", Spoils::Meter, {{"id_cnt", Text("A\nB")}},
       "id_cnt 'A?B' holds a control character" + kLeftOut, false},
      {"meter identifier with a blank, a slash and dots", Spoils::Meter, {{"id_cnt", Text("A B/..")}}, "", true},
      // Kept whole by every output, or refused.
      {"meter identifier with bytes that are not UTF-8", Spoils::Meter, {{"id_cnt", Text("M\xFF\xFE" "1")}},
       "id_cnt 'M??1' holds bytes that are not UTF-8, which no output keeps whole" + kLeftOut, false},
      {"meter identifier with a character of four bytes", Spoils::Meter, {{"id_cnt", Text("M\xF0\x9F\x98\x80")}},
       "id_cnt 'M\xF0\x9F\x98\x80' holds a character of four bytes in UTF-8, which a MySQL output cannot keep" +
           kLeftOut,
       false},
      {"meter identifier with characters of two and three bytes", Spoils::Meter,
       {{"id_cnt", Text("M\xC3\xA9\xE2\x82\xAC")}}, "", true},
      {"link address beyond two bytes", Spoils::Meter, {{"direnlace", Int(70000)}},
       "direnlace '70000' is no link address from 0 to 65535" + kLeftOut, false},
      {"link address below 0", Spoils::Meter, {{"direnlace", Int(-1)}},
       "direnlace '-1' is no link address from 0 to 65535" + kLeftOut, false},
      {"link address 65535", Spoils::Meter, {{"direnlace", Int(65535)}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(MeterA1(g).direnlace, 65535); }},
      {"measuring point beyond two bytes", Spoils::Meter, {{"pm", Int(65536)}},
       "pm '65536' is no measuring-point address from 0 to 65535" + kLeftOut, false},
      {"report day not a number", Spoils::Plant, {{"AutoReportDay", Text("abc")}},
       "AutoReportDay 'abc' is not a whole number, taken as 0", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.AutoReport.AutoReportDay, 0); }},
      // The other report settings are read as they stand.
      {"report flag not a number", Spoils::Plant, {{"AutoReportDay", Int(5)}, {"AutoReport_1", Text("x")}},
       "AutoReport_1 'x' is not a whole number, taken as 0", true,
       [](const TReaderGroup& g) {
         EXPECT_EQ(g.AutoReport.AutoReportDay, 5);
         EXPECT_FALSE(g.AutoReport.AutoReport_1);
         EXPECT_TRUE(g.AutoReport.AutoReport_2);
         EXPECT_TRUE(g.AutoReport.AutoReport_3);
         EXPECT_TRUE(g.AutoReport.AutoReport_C);
       }},
      {"report day set", Spoils::Plant, {{"AutoReportDay", Int(5)}}, "", true,
       [](const TReaderGroup& g) { EXPECT_TRUE(g.AutoReport.AutoReport_1); }},
      {"tries a day below 0", Spoils::Meter, {{"reintentos_dia", Int(-3)}}, "reintentos_dia '-3' is below 0" + kLeftOut,
       false},
      {"no tries a day", Spoils::Meter, {{"reintentos_dia", Int(0)}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(MeterA1(g).conf.reintentos_dia, 0); }},
      {"time zone unknown", Spoils::Plant, {{"timezone", Text("Mars/Olympus")}},
       "TIMEZONE 'Mars/Olympus' is no time zone, taken as Europe/Madrid", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.timezone, "Europe/Madrid"); }},
      {"time zone known in another case", Spoils::Plant, {{"timezone", Text("europe/lisbon")}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.timezone, "europe/lisbon"); }},
      {"change mark names no day", Spoils::Plant, {{"updated_timestamp", Text("31/02/2026 10:00:00")}},
       "UPDATED_TIMESTAMP '31/02/2026 10:00:00' is not a date and time, so it is compared as text to see the "
       "plant's changes",
       true, [](const TReaderGroup& g) { EXPECT_EQ(g.updated_timestamp, "31/02/2026 10:00:00"); }},
      {"output port not a number", Spoils::Output, {{"PORT", Text("abc")}}, "PORT 'abc' is not a whole number", true,
       NoOutput},
      {"MySQL output port beyond two bytes", Spoils::Output, {{"SQL_SERVER_TYPE", Text("DBMySQL")}, {"PORT", Int(65536)}},
       "PORT '65536' is no port from 0 to 65535", true, NoOutput},
      {"MySQL output port below 0", Spoils::Output, {{"SQL_SERVER_TYPE", Text("DBMySQL")}, {"PORT", Int(-1)}},
       "PORT '-1' is no port from 0 to 65535", true, NoOutput},
      // The MySQL client's default port; an SQLite output has no port to use.
      {"MySQL output port 0", Spoils::Output, {{"SQL_SERVER_TYPE", Text("DBMySQL")}, {"PORT", Int(0)}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.sql_connection.SQL_SERVER_TYPE, TSQL_Server_type::DBMySQL); }},
      {"SQLite output port below 0", Spoils::Output, {{"PORT", Int(-1)}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.sql_connection.PORT, -1); }},
      // An empty number is no number: refused as text is, or taken as the default the
      // column has, and said so.
      {"time-out NULL", Spoils::Connection, {{"TIMEOUT", Null()}}, "TIMEOUT NULL is not a whole number" + kRefused,
       false},
      {"frame pause NULL", Spoils::Connection, {{"FRAMEPAUSE", Null()}},
       "FRAMEPAUSE NULL is not a whole number" + kRefused, false},
      {"active flag NULL", Spoils::Connection, {{"CONX_ACTIVA", Null()}},
       "CONX_ACTIVA NULL is not a whole number" + kRefused, false},
      // Settings the service keeps for itself, which the management program leaves empty in
      // every row it makes: empty, they are unset, without a word.
      {"end pause NULL", Spoils::Connection, {{"ENDPAUSE", Null()}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).endpause, 0); }},
      {"days back NULL", Spoils::Connection, {{"ReadDaysLimit", Null()}},
       "ReadDaysLimit NULL is not a whole number, taken as 7", true,
       [](const TReaderGroup& g) { EXPECT_EQ(ConnectionA(g).ReadDaysLimit, 7); }},
      {"full log NULL", Spoils::Connection, {{"FULLLOG", Null()}}, "", true,
       [](const TReaderGroup& g) { EXPECT_FALSE(ConnectionA(g).FULLLOG); }},
      {"link address NULL", Spoils::Meter, {{"direnlace", Null()}}, "direnlace NULL is not a whole number" + kLeftOut,
       false},
      {"measuring point NULL", Spoils::Meter, {{"pm", Null()}}, "pm NULL is not a whole number" + kLeftOut, false},
      {"access key NULL", Spoils::Meter, {{"password", Null()}}, "password NULL is not a whole number" + kLeftOut,
       false},
      {"profile flag NULL", Spoils::Meter, {{"curva_2", Null()}}, "curva_2 NULL is not a whole number" + kLeftOut,
       false},
      {"closures day NULL", Spoils::Meter, {{"cierres_dia", Null()}},
       "cierres_dia NULL is not a whole number" + kLeftOut, false},
      {"tries a day NULL", Spoils::Meter, {{"reintentos_dia", Null()}},
       "reintentos_dia NULL is not a whole number" + kLeftOut, false},
      {"events flag NULL", Spoils::Meter, {{"eventos", Null()}}, "", true,
       [](const TReaderGroup& g) { EXPECT_FALSE(MeterA1(g).conf.eventos); }},
      {"report day NULL", Spoils::Plant, {{"AutoReportDay", Null()}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.AutoReport.AutoReportDay, 0); }},
      {"report flag NULL", Spoils::Plant, {{"AutoReportDay", Int(5)}, {"AutoReport_C", Null()}}, "", true,
       [](const TReaderGroup& g) {
         EXPECT_TRUE(g.AutoReport.AutoReport_3);
         EXPECT_FALSE(g.AutoReport.AutoReport_C);
       }},
      {"MySQL output port NULL", Spoils::Output, {{"SQL_SERVER_TYPE", Text("DBMySQL")}, {"PORT", Null()}},
       "PORT NULL is not a whole number", true, NoOutput},
      {"SQLite output port NULL", Spoils::Output, {{"PORT", Null()}}, "", true,
       [](const TReaderGroup& g) { EXPECT_EQ(g.sql_connection.PORT, 0); }},
  };
}

class Unusable : public HarnessWithSource {
 protected:
  bool MakeSource(SchemaOptions options = {}) {
    if (!CreateSource(options)) return false;
    src_->Standard({}, test::FreeLoopbackPort());
    return true;
  }

  // On MySQL the spoiled columns take text (and keys longer identifiers), as SQLite's do. A
  // connection's new identifier takes its meters along.
  void Spoil(const std::string& table, const std::string& keyColumn, const std::string& key, const Column& c) {
    if (src_->GetEngine() == Engine::MySQL) {
      // Meter identifiers as bytes: some hold bytes that are not UTF-8.
      const char* type = c.name == "id_cnt"        ? "VARBINARY(300) NOT NULL"
                         : c.name == "COD_ID_CONX" ? "VARCHAR(300) NOT NULL"
                                                   : "TEXT";
      src_->Exec("ALTER TABLE `" + table + "` MODIFY `" + c.name + "` " + type);
    }
    src_->Exec("UPDATE `" + table + "` SET `" + c.name + "` = ? WHERE `" + keyColumn + "` = ?", {c.value, key});
    if (c.name == "COD_ID_CONX") {
      src_->Exec("UPDATE `t_meter_params_iec870` SET `cod_id_conx` = ? WHERE `cod_id_conx` = ?", {c.value, key});
    }
  }

  // Puts the case's plant, with an output definition of its own, and spoils its row.
  void PutCase(const Case& c, const std::string& plant) {
    src_->Put(CasePlant(plant));
    src_->Put(Output(plant));
    // Reports, for a case that asks for them, go into the test's folder.
    src_->Exec("UPDATE `t_Calvastro3_groups` SET `AutoReportFolder` = ? WHERE `COD_ID_GROUP` = ?",
               {db::Value(std::string(h_.Dir() / "reports")), db::Value(plant)});
    for (const Column& col : c.columns) {
      switch (c.spoils) {
        case Spoils::Connection:
          Spoil("t_Calvastro3_connections", "COD_ID_CONX", plant + "-A", col);
          break;
        case Spoils::Meter:
          Spoil("t_meter_params_iec870", "id_cnt", plant + "-A1", col);
          break;
        case Spoils::Plant:
          Spoil("t_Calvastro3_groups", "COD_ID_GROUP", plant, col);
          break;
        case Spoils::Output:
          Spoil("t_Calvastro3_sql_config", "SQL_CONNECTION", "OUT-" + plant, col);
          break;
      }
    }
  }

  SrcSqlConfig Output(const std::string& plant) const {
    SrcSqlConfig out;
    out.id = "OUT-" + plant;
    out.name = "Output " + plant;
    out.host = "";
    out.database = h_.Dir() / ("out-" + plant + ".sqlite3");
    out.port = 0;
    out.type = "DBSQLite";
    return out;
  }

  // The value a case gives a column, as text.
  static std::optional<std::string> Spoiled(const Case& c, const std::string& column) {
    for (const Column& col : c.columns) {
      if (col.name == column) return std::get<std::string>(col.value);
    }
    return std::nullopt;
  }

  // The identifier of the case's spoiled meter.
  static std::string MeterId(const Case& c, const std::string& plant) {
    return Spoiled(c, "id_cnt").value_or(plant + "-A1");
  }

  // The log line of the case, or empty when it names nothing.
  static std::string Line(const Case& c, const std::string& plant, const std::string& store = "remote") {
    if (c.detail.empty()) return {};
    if (c.spoils != Spoils::Output) return Owner(c, plant) + " found on " + store + " DB: " + c.detail;
    // The local copy keeps the definition as the source holds it.
    return Owner(c, plant) + "SQL data connection 'OUT-" + plant + "' found on " + store + " DB cannot be read: " +
           c.detail + kKept;
  }

  static std::string Owner(const Case& c, const std::string& plant) {
    const std::string group = "Group ID " + plant + " (Plant_" + plant + ")";
    switch (c.spoils) {
      case Spoils::Connection: {
        const std::string id = Spoiled(c, "COD_ID_CONX").value_or(plant + "-A");
        return id.empty() ? "Config Error : A connection of " + group
                          : "Config Error : Connection ID " + configsql::ShownText(id) + " of " + group;
      }
      case Spoils::Plant:
        return "Config Error : " + group;
      case Spoils::Output:
        return "Config Error : " + group + " has no output DB: ";
      case Spoils::Meter:
        break;
    }
    const std::string on = " on connection ID " + plant + "-A of " + group;
    const std::string id = MeterId(c, plant);
    return id.empty() ? "Config Error : A meter" + on : "Config Error : Meter ID " + configsql::ShownText(id) + on;
  }

  // Log-file lines about the case's row, from either store.
  std::vector<std::string> Named(const Case& c, const std::string& plant) const {
    const std::string owner = Owner(c, plant) + (c.spoils == Spoils::Output ? "" : " found on ");
    std::vector<std::string> out;
    for (const std::string& l : h_.FileLines()) {
      if (l.rfind(owner, 0) == 0) out.push_back(l);
    }
    return out;
  }

  std::vector<Case> cases_ = Cases();
};

// A letter and a number. Built from a string object and appended to: GCC 12 at -O3 takes a
// literal joined with or assigned to a string for an overlapping copy (a false -Wrestrict).
std::string Numbered(char letter, std::size_t n) {
  std::string text(1, letter);
  text += std::to_string(n);
  return text;
}

std::string PlantOf(std::size_t i) { return Numbered('U', i + 1); }

TEST_P(Unusable, EachRowIsNamedOncePerRunAndTheRestOfItsPlantRuns) {
  MAKE_SOURCE();
  for (std::size_t i = 0; i < cases_.size(); ++i) PutCase(cases_[i], PlantOf(i));
  // A plant whose rows are all good, among them.
  PutCase(Case{"sound", Spoils::Plant, {}, "", true}, "G");

  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  // Later checks with nothing changed name nothing again.
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  std::size_t named = 0;
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.what);
    const std::string plant = PlantOf(i);
    const std::string line = Line(c, plant);
    EXPECT_EQ(Named(c, plant), line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
    named += line.empty() ? 0 : 1;

    // The plant runs: B always, A unless it was refused (listed as the command port shows it).
    EXPECT_EQ(h_.Status(plant), TClientStatus::SRunning);
    const std::string threads = h_.Service().GetThreadsList(plant);
    EXPECT_NE(threads.find("\"B_ID:" + plant + "-B (line B)\""), std::string::npos) << threads;
    const std::string conxA = Spoiled(c, "COD_ID_CONX").value_or(plant + "-A");
    const bool readerA = threads.find("A_ID:" + ShownWord(conxA) + " (line A)") != std::string::npos;
    EXPECT_EQ(readerA, c.spoils == Spoils::Meter || c.used) << threads;
  }
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), named);

  // Every meter that could be read is there.
  h_.StopThread();
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.what);
    const std::string plant = PlantOf(i);
    const auto& local = h_.Thread().LocalClnts();
    const int at = h_.Thread().IndexOfLocalGroup(plant);
    ASSERT_GE(at, 0);
    const TReaderGroup& g = local[static_cast<std::size_t>(at)];
    ASSERT_EQ(g.conexiones.size(), 2u);
    std::vector<std::string> metersA;
    for (const DevicePtr& d : g.conexiones[0].DISPOSITIVOS) metersA.push_back(d->COD_ID);
    std::vector<std::string> expected{plant + "-A2"};
    if (c.spoils == Spoils::Connection || c.used) expected.insert(expected.begin(), MeterId(c, plant));
    std::sort(metersA.begin(), metersA.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(metersA, expected);
    EXPECT_EQ(g.conexiones[1].DISPOSITIVOS.size(), 1u);
    if (c.outcome != nullptr) c.outcome(g);
  }

  // The sound plant is loaded as its rows say, and nothing names it.
  {
    const int at = h_.Thread().IndexOfLocalGroup("G");
    ASSERT_GE(at, 0);
    const TReaderGroup& g = h_.Thread().LocalClnts()[static_cast<std::size_t>(at)];
    EXPECT_EQ(g.timezone, "Europe/Madrid");
    EXPECT_EQ(g.updated_timestamp, "01/05/2024 10:00:00");
    EXPECT_EQ(g.sql_connection.SQL_CONNECTION, "OUT-G");
    EXPECT_EQ(g.sql_connection.SQL_SERVER_TYPE, TSQL_Server_type::DBSQLite);
    EXPECT_EQ(g.sql_connection.DATABASE, Output("G").database);
    ASSERT_EQ(g.conexiones.size(), 2u);
    const Tconnection& a = g.conexiones[0];
    EXPECT_EQ(a.COD_ID_CONX, "G-A");
    EXPECT_TRUE(a.CONX_ACTIVA);
    EXPECT_EQ(a.TIMEOUT, 10000);
    EXPECT_EQ(a.FRAMEPAUSE, 100);
    EXPECT_EQ(a.endpause, 60000);
    EXPECT_EQ(a.HORA_INICIO, 0);
    EXPECT_NEAR(a.HORA_FIN, 1.0 / 1440, 1e-9);
    ASSERT_EQ(a.DISPOSITIVOS.size(), 2u);
    EXPECT_EQ(MeterA1(g).conf.reintentos_dia, 3);
    const std::string threads = h_.Service().GetThreadsList("G");
    EXPECT_NE(threads.find("\"A_ID:G-A (line A)\""), std::string::npos) << threads;
    EXPECT_NE(threads.find("\"B_ID:G-B (line B)\""), std::string::npos) << threads;
    for (const std::string& l : h_.FileLines()) EXPECT_EQ(l.find("Group ID G ("), std::string::npos) << l;
  }

  // A reload (every plant stopped, the local copy deleted, the configuration loaded again
  // from the source) names nothing again.
  h_.FreePlants();
  std::filesystem::remove(h_.LocalDB());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), named);
  for (std::size_t i = 0; i < cases_.size(); ++i) EXPECT_EQ(h_.Status(PlantOf(i)), TClientStatus::SRunning);

  // The next run of the program names each once more, whether its local copy or the source
  // shows it first.
  h_.FreePlants();
  h_.NewRun();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  std::size_t again = 0;
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.what);
    const std::string plant = PlantOf(i);
    const auto lines = Named(c, plant);
    const std::size_t expected = c.detail.empty() ? 0u : 2u;
    ASSERT_EQ(lines.size(), expected);
    again += expected;
    for (const std::string& l : lines) EXPECT_TRUE(l == Line(c, plant) || l == Line(c, plant, "local")) << l;
    EXPECT_EQ(h_.Status(plant), TClientStatus::SRunning);
  }
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), again);
}

TEST_P(Unusable, APlantReloadedForAnotherChangeNamesOnlyWhatIsNew) {
  MAKE_SOURCE();
  PutCase(Case{"sound", Spoils::Plant, {}, "", true}, "U1");
  const Column bad{"TIMEOUT", Text("abc")};
  Spoil("t_Calvastro3_connections", "COD_ID_CONX", "U1-A", bad);
  const std::string owner = "Config Error : Connection ID U1-A of Group ID U1 (Plant_U1) found on remote DB: ";
  const std::string abc = owner + "TIMEOUT 'abc' is not a whole number" + kRefused;

  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_EQ(h_.FileCount(abc), 1);

  // Another change reloads the plant: the row that is still unusable is not named again.
  src_->SetTimestamp("U1", "2024-06-01 10:00:00");
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.Log().Count("Starting Group ID : U1 (Plant_U1)"), 2);
  EXPECT_EQ(h_.FileCount(abc), 1);

  // Another value is another mistake.
  Spoil("t_Calvastro3_connections", "COD_ID_CONX", "U1-A", Column{"TIMEOUT", Text("abd")});
  src_->SetTimestamp("U1", "2024-06-02 10:00:00");
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.FileCount(owner + "TIMEOUT 'abd' is not a whole number" + kRefused), 1);

  // Mended, the connection runs at the next reload and nothing more is said.
  Spoil("t_Calvastro3_connections", "COD_ID_CONX", "U1-A", Column{"TIMEOUT", Int(10000)});
  src_->SetTimestamp("U1", "2024-06-03 10:00:00");
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), 2u);
  EXPECT_NE(h_.Service().GetThreadsList("U1").find("\"A_ID:U1-A (line A)\""), std::string::npos);
}

// A plant row that cannot be read keeps a new plant from starting and a running plant from
// taking up its change; either is said once, however many checks find it.
TEST_P(Unusable, APlantRowThatCannotBeReadIsNamedOnce) {
  MAKE_SOURCE();
  src_->Put(CasePlant("U1"));
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  src_->Put(CasePlant("U2"));
  src_->Put(CasePlant("U3"));
  for (const char* plant : {"U1", "U2"}) Spoil("t_Calvastro3_groups", "COD_ID_GROUP", plant, {"enabled", Text("yes")});
  // Left empty, it is no more a flag than text is.
  Spoil("t_Calvastro3_groups", "COD_ID_GROUP", "U3", {"enabled", Null()});
  src_->SetTimestamp("U1", "2024-06-01 10:00:00");
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  const std::string why = " found on remote DB: ENABLED 'yes' is not a whole number";
  EXPECT_EQ(h_.FileCount("Config Error : Group ID U1 (Plant_U1)" + why + ", so its change is not taken up"), 1);
  EXPECT_EQ(h_.FileCount("Config Error : Group ID U2 (Plant_U2)" + why + ", so the Group is not started"), 1);
  EXPECT_EQ(h_.FileCount("Config Error : Group ID U3 (Plant_U3) found on remote DB: ENABLED NULL is not a whole "
                         "number, so the Group is not started"),
            1);
  // In that one form only.
  EXPECT_TRUE(h_.FileLinesStarting("Group ID ").empty());
  EXPECT_EQ(h_.Status("U1"), TClientStatus::SRunning);
  EXPECT_FALSE(h_.Registered("U2"));
  EXPECT_FALSE(h_.Registered("U3"));

  // The value was named: a reload, after which the plant is not started, says nothing more.
  const std::vector<std::string> named = h_.FileLinesStarting("Config Error : ");
  h_.FreePlants();
  std::filesystem::remove(h_.LocalDB());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_FALSE(h_.Registered("U1"));
  EXPECT_EQ(h_.FileLinesStarting("Config Error : "), named);
}

// An instance row without a console port runs the command port on its default port, and says
// so once per run.
TEST_P(Unusable, AnInstanceWithoutAConsolePortIsSaidOncePerRun) {
  MAKE_SOURCE();
  src_->Exec("UPDATE `t_Calvastro3_instances` SET `CONSOLEPORT` = NULL");
  const std::string line = "Config Error : Instance ID I1 (Calvastro3) found on remote DB: CONSOLEPORT NULL is not a "
                           "whole number, taken as 0 (port 8088)";
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_EQ(h_.FileLinesStarting("Config Error : "), std::vector<std::string>{line});
  EXPECT_EQ(h_.Thread().MainRDAP().CONSOLEPORT, 0);
  EXPECT_EQ(h_.Thread().MainRDAP().CALVASTRO3_INFO, "North instance");

  // A reload says nothing again; the next run says it once more.
  h_.FreePlants();
  std::filesystem::remove(h_.LocalDB());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_EQ(h_.FileCount(line), 1);
  h_.FreePlants();
  h_.NewRun();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_EQ(h_.FileCount(line), 2);
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), 2u);
}

// A plant identifier names the plant's report state file and keys its readings: one the
// service cannot use whole is refused with one line, however many checks find it; its
// look-alikes run.
TEST_P(Unusable, APlantIdentifierThatCannotKeyThePlantIsRefusedOnce) {
  MAKE_SOURCE();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"P/1", "holds a path separator, which no state file's name can"},
      {"P..2", "holds \"..\", which no state file's name can"},
      {"P\a3", "holds a control character"},
  };
  const Case sound{"sound", Spoils::Plant, {}, "", true};
  for (const auto& [id, why] : refused) PutCase(sound, id);
  for (const char* id : {"P.4", "P 5"}) PutCase(sound, id);
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  std::vector<std::string> expected;
  for (const auto& [id, why] : refused) {
    const std::string shown = configsql::ShownText(id);
    expected.push_back("Config Error : Group ID " + shown + " (Plant_" + configsql::CleanName(id) +
                       ") found on remote DB: COD_ID_GROUP '" + shown + "' " + why + ", so the Group is not started");
    EXPECT_FALSE(h_.Registered(id)) << shown;
  }
  std::vector<std::string> named = h_.FileLinesStarting("Config Error : ");
  std::sort(named.begin(), named.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected);
  EXPECT_TRUE(h_.FileLinesStarting("Group ID ").empty());
  for (const char* id : {"P.4", "P 5"}) EXPECT_EQ(h_.Status(id), TClientStatus::SRunning) << id;
}

// Identifiers that make the name of a state file longer than a file name can be are refused
// with one line a run, the identifier shown cut short; look-alikes of the longest length that
// fits run. A plant's identifier names its report state file, a connection's its state file
// beside its plant's.
TEST_P(Unusable, IdentifiersTooLongForAStateFileAreRefusedOncePerRun) {
  MAKE_SOURCE(SchemaOptions{.noKeys = true});
  if (src_->GetEngine() == Engine::MySQL) {
    src_->Exec("ALTER TABLE `t_Calvastro3_groups` MODIFY `COD_ID_GROUP` TEXT NOT NULL");
    src_->Exec("ALTER TABLE `t_Calvastro3_connections` MODIFY `COD_ID_CONX` TEXT NOT NULL, MODIFY `COD_ID_GROUP` "
               "TEXT NOT NULL");
    src_->Exec("ALTER TABLE `t_meter_params_iec870` MODIFY `cod_id_conx` TEXT NOT NULL, MODIFY `cod_id_group` TEXT "
               "NOT NULL");
  }
  // "Autoreport_" + plant + ".sqlite3-journal", and "IEC870_" + connection + "_" + plant
  // with the same ending, in 255 bytes.
  const std::size_t plantRoom = 255 - 11 - 16;
  const std::size_t conxRoom = 255 - 7 - 1 - 2 - 16;  // beside the plant "P1"
  struct Long {
    bool plant;
    std::size_t bytes;
    bool refused;
  };
  const std::vector<Long> cases = {
      {true, 240, true}, {true, 10000, true}, {true, plantRoom, false},
      {false, 240, true}, {false, 10000, true}, {false, conxRoom, false},
  };
  SrcPlant p1 = CasePlant("P1");
  p1.connections.resize(1);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Long& c = cases[i];
    const std::string id = std::string(c.bytes - 1, c.plant ? 'G' : 'C') + std::to_string(i);
    const std::string shown = configsql::ShownText(id);
    if (c.plant) {
      SrcPlant p = CasePlant(id);
      p.connections[0].id = Numbered('A', i);
      p.connections[1].id = Numbered('B', i);
      for (SrcConnection& conx : p.connections) {
        for (SrcMeter& m : conx.meters) m.id = conx.id + "-" + std::to_string(m.direnlace);
      }
      p.sql_connection = "OUT-P1";
      src_->Put(p);
      if (c.refused) {
        expected.push_back("Config Error : Group ID " + configsql::ShownLabel(id, "Plant_" + id) + " found on remote DB: "
                           "COD_ID_GROUP '" + shown + "' is " + std::to_string(c.bytes) + " bytes long, more than the " +
                           std::to_string(plantRoom) + " its report state file's name can hold, so the Group is not "
                           "started");
      }
    } else {
      SrcConnection conx = p1.connections[0];
      conx.id = id;
      conx.name = Numbered('L', i);
      for (SrcMeter& m : conx.meters) {
        m.id = Numbered('M', i);
        m.id += '-';
        m.id += std::to_string(m.direnlace);
      }
      p1.connections.push_back(conx);
      if (c.refused) {
        expected.push_back("Config Error : Connection ID " + shown + " of Group ID P1 (Plant_P1) found on remote DB: "
                           "COD_ID_CONX '" + shown + "' is " + std::to_string(c.bytes) + " bytes long, more than the " +
                           std::to_string(conxRoom) + " its state file's name can hold beside its Group ID, so the "
                           "connection is not started");
      }
    }
  }
  src_->Put(p1);
  src_->Put(Output("P1"));
  std::sort(expected.begin(), expected.end());
  const auto named = [&] {
    std::vector<std::string> lines = h_.FileLinesStarting("Config Error : ");
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto runs = [&] {
    const std::string threads = h_.Service().GetThreadsList("P1");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Long& c = cases[i];
      const std::string id = std::string(c.bytes - 1, c.plant ? 'G' : 'C') + std::to_string(i);
      SCOPED_TRACE(std::to_string(c.bytes) + (c.plant ? " plant" : " connection"));
      if (c.plant) {
        EXPECT_EQ(h_.Registered(id), !c.refused);
      } else {
        EXPECT_EQ(threads.find(Numbered('L', i) + "_ID:") != std::string::npos, !c.refused) << threads;
      }
    }
    EXPECT_NE(threads.find("A_ID:P1-A (line A)"), std::string::npos) << threads;
    for (const std::string& l : h_.FileLines()) EXPECT_LT(l.size(), 1000u) << l.substr(0, 200);
  };

  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(named(), expected);
  runs();

  // A reload names nothing again; a new run names each once more.
  h_.FreePlants();
  std::filesystem::remove(h_.LocalDB());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_EQ(named(), expected);
  runs();
  h_.FreePlants();
  h_.NewRun();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  std::vector<std::string> twice;
  for (const std::string& l : expected) twice.insert(twice.end(), {l, l});
  EXPECT_EQ(named(), twice);
  runs();
}

// Lines about a plant's own row and its output are said once per fault as well: a reload for
// another change does not repeat them, and a mended output is used at the next reload.
TEST_P(Unusable, PlantAndOutputLinesAreNotRepeatedAtReload) {
  MAKE_SOURCE();
  PutCase(Case{"output", Spoils::Output, {{"PORT", Text("abc")}}, "", true}, "U1");
  Spoil("t_Calvastro3_groups", "COD_ID_GROUP", "U1", {"timezone", Text("Mars/Olympus")});
  SrcPlant none = CasePlant("U2");
  none.sql_connection = "";
  src_->Put(none);
  SrcPlant missing = CasePlant("U3");
  missing.sql_connection = "NOWHERE";
  src_->Put(missing);
  const std::string u1 = "Config Error : Group ID U1 (Plant_U1) ";
  const std::string output = u1 + "has no output DB: SQL data connection 'OUT-U1' found on remote DB cannot be read: "
                                  "PORT 'abc' is not a whole number" + kKept;
  const std::string zone = u1 + "found on remote DB: TIMEZONE 'Mars/Olympus' is no time zone, taken as Europe/Madrid";
  const std::string unset =
      "Config Error : Group ID U2 (Plant_U2) has no output DB: no SQL data connection is set" + kKept;
  const auto notFound = [&](const std::string& store) {
    return "Config Error : Group ID U3 (Plant_U3) has no output DB: SQL data connection 'NOWHERE' is not found on " +
           store + " DB" + kKept;
  };

  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  for (const char* mark : {"2024-06-01 10:00:00", "2024-06-02 10:00:00"}) {
    src_->SetTimestamp("U1", mark);
    src_->SetTimestamp("U2", mark);
    ASSERT_TRUE(h_.Check());
  }
  EXPECT_EQ(h_.Log().Count("Starting Group ID : U1 (Plant_U1)"), 3);
  EXPECT_EQ(h_.Log().Count("Starting Group ID : U2 (Plant_U2)"), 3);
  EXPECT_EQ(h_.FileLinesStarting("Config Error : "), (std::vector<std::string>{zone, output, unset, notFound("remote")}));
  // The local copy keeps what the source holds: the plant names its definition, which holds its
  // port as the source does, or none.
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups WHERE COD_ID_GROUP = 'U1' AND SQL_CONNECTION = 'OUT-U1'"), 1);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_sql_config WHERE SQL_CONNECTION = 'OUT-U1' AND PORT = 'abc'"), 1);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups WHERE COD_ID_GROUP = 'U3' AND SQL_CONNECTION = 'NOWHERE'"), 1);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_sql_config WHERE SQL_CONNECTION = 'NOWHERE'"), 0);

  // Mended, the plant takes up the output its row names.
  Spoil("t_Calvastro3_sql_config", "SQL_CONNECTION", "OUT-U1", {"PORT", Int(0)});
  src_->SetTimestamp("U1", "2024-06-03 10:00:00");
  ASSERT_TRUE(h_.Check());
  EXPECT_TRUE(
      h_.Log().Has("Using SQL data Connection config : Output U1 for Group ID : U1 (Plant_U1) found on remote DB"));
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), 4u);
  h_.StopThread();
  const TReaderGroup& g = h_.Thread().LocalClnts()[static_cast<std::size_t>(h_.Thread().IndexOfLocalGroup("U1"))];
  EXPECT_EQ(g.sql_connection.SQL_CONNECTION, "OUT-U1");
  EXPECT_EQ(g.sql_connection.SQL_SERVER_TYPE, TSQL_Server_type::DBSQLite);
  EXPECT_EQ(g.sql_connection.DATABASE, Output("U1").database);

  // The next run names each once more, whichever store shows it first.
  h_.FreePlants();
  h_.NewRun();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  const std::vector<std::string> all = h_.FileLinesStarting("Config Error : ");
  std::vector<std::string> again(all.begin() + 4, all.end());
  std::vector<std::string> expected{unset, notFound("local"), zone};
  std::sort(again.begin(), again.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(again, expected);
}

// A statement on the output definitions that fails says nothing of the plant's row: the plant
// is not reloaded, as for any other statement that fails, and runs on with the output it has
// instead of being restarted without one.
TEST_P(Unusable, AFailedQueryOfTheOutputKeepsTheOutputThePlantHas) {
  MAKE_SOURCE();
  PutCase(Case{"sound", Spoils::Plant, {}, "", true}, "U1");
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  src_->Exec("ALTER TABLE `t_Calvastro3_sql_config` RENAME TO `t_sql_config_away`");
  src_->SetTimestamp("U1", "2024-06-01 10:00:00");
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.FileLinesStarting("Group ID U1 (Plant_U1) not reloaded: ERROR : ").size(), 1u);
  EXPECT_TRUE(h_.FileLinesStarting("Config Error : ").empty());
  EXPECT_EQ(h_.Log().Count("Starting Group ID : U1 (Plant_U1)"), 1);
  EXPECT_EQ(h_.Status("U1"), TClientStatus::SRunning);

  // Back, the change is taken up at the next check.
  src_->Exec("ALTER TABLE `t_sql_config_away` RENAME TO `t_Calvastro3_sql_config`");
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.Log().Count("Starting Group ID : U1 (Plant_U1)"), 2);
  EXPECT_TRUE(h_.FileLinesStarting("Config Error : ").empty());
  h_.StopThread();
  const TReaderGroup& g = h_.Thread().LocalClnts()[static_cast<std::size_t>(h_.Thread().IndexOfLocalGroup("U1"))];
  EXPECT_EQ(g.sql_connection.SQL_CONNECTION, "OUT-U1");
  EXPECT_EQ(g.sql_connection.DATABASE, Output("U1").database);
}

// Names of any length are shown cut short, as values are, wherever a line names the plant or
// the connection.
TEST_P(Unusable, LongNamesAreShownCutShort) {
  MAKE_SOURCE();
  SrcPlant p = CasePlant("L1");
  p.name = std::string(10000, 'N');
  p.connections[0].name = std::string(10000, 'C');
  p.connections[0].info = std::string(10000, 'I');
  src_->Put(p);
  src_->Put(Output("L1"));
  Spoil("t_Calvastro3_connections", "COD_ID_CONX", "L1-A", {"TIMEOUT", Int(-5)});

  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  const std::string plant = "L1 (" + std::string(configsql::kShownChars, 'N') + "...)";
  EXPECT_EQ(h_.FileCount("Config Error : Connection ID L1-A of Group ID " + plant +
                         " found on remote DB: TIMEOUT '-5' is below 0, taken as 10000"),
            1);
  EXPECT_EQ(h_.FileCount("Starting Plant ID : " + plant), 1);
  for (const std::string& l : h_.FileLines()) EXPECT_LT(l.size(), 1000u) << l.substr(0, 200);
  for (const std::string& l : h_.Log().Lines()) EXPECT_LT(l.size(), 1000u) << l.substr(0, 200);
  // The names themselves are kept whole.
  EXPECT_EQ(h_.RegisteredName("L1").size(), 10000u);
}

INSTANTIATE_TEST_SUITE_P(Engines, Unusable, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

}  // namespace
}  // namespace calv::cfgtest
