// Rows of the source that the service cannot use as they stand: a connection whose column
// cannot be read is refused whole, a meter alone; settings no reader could work with are
// loaded as before. Each is named in the log file once per start, with its owner, column and
// value, and the rest of its plant loads and runs. On both engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "model/spool_payload.h"
#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

// The connection or meter a case spoils: connection A of its plant, or A's first meter.
enum class Spoils { Connection, Meter };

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
};

db::Value Text(const std::string& v) { return db::Value(v); }
db::Value Int(int64_t v) { return db::Value(v); }

const std::string kRefused = ", so the connection is not started";
const std::string kLeftOut = ", so the meter is not read";
const std::string kNoProtocol = " is no protocol (1 loop-back test, 2 IEC 60870-5-102), so none of its meters is read";
const std::string kNoLink = ", so its link cannot be opened";

// Plant U<n>: connection A with meters A1 and A2 (the case spoils A or A1), and a sound
// connection B with meter B1. Outside the readers' daily window, so they start and idle.
SrcPlant CasePlant(const std::string& id) {
  SrcPlant p = MakePlant(id, 2, 0);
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
  };
}

class Unusable : public HarnessWithSource {
 protected:
  bool MakeSource() {
    if (!CreateSource()) return false;
    src_->Standard({}, test::FreeLoopbackPort());
    return true;
  }

  // On MySQL the spoiled columns take text (and keys longer identifiers), as SQLite's do.
  void Spoil(const std::string& table, const std::string& keyColumn, const std::string& key, const Column& c) {
    if (src_->GetEngine() == Engine::MySQL) {
      const std::string type = c.name == "id_cnt" ? "VARCHAR(300) NOT NULL" : "TEXT";
      src_->Exec("ALTER TABLE `" + table + "` MODIFY `" + c.name + "` " + type);
    }
    src_->Exec("UPDATE `" + table + "` SET `" + c.name + "` = ? WHERE `" + keyColumn + "` = ?", {c.value, key});
  }

  // The identifier of the case's spoiled meter.
  static std::string MeterId(const Case& c, const std::string& plant) {
    for (const Column& col : c.columns) {
      if (col.name == "id_cnt") return std::get<std::string>(col.value);
    }
    return plant + "-A1";
  }

  // The log line of the case, or empty when it names nothing.
  static std::string Line(const Case& c, const std::string& plant, const std::string& store = "remote") {
    return c.detail.empty() ? std::string() : Owner(c, plant) + " found on " + store + " DB: " + c.detail;
  }

  static std::string Owner(const Case& c, const std::string& plant) {
    const std::string group = "Group ID " + plant + " (Plant_" + plant + ")";
    if (c.spoils == Spoils::Connection) return "Config Error : Connection ID " + plant + "-A of " + group;
    const std::string on = " on connection ID " + plant + "-A of " + group;
    const std::string id = MeterId(c, plant);
    return id.empty() ? "Config Error : A meter" + on : "Config Error : Meter ID " + configsql::ShownText(id) + on;
  }

  // Log-file lines about the case's connection or meter, from either store.
  std::vector<std::string> Named(const Case& c, const std::string& plant) const {
    std::vector<std::string> out;
    for (const std::string& l : h_.FileLines()) {
      if (l.rfind(Owner(c, plant) + " found on ", 0) == 0) out.push_back(l);
    }
    return out;
  }

  std::vector<Case> cases_ = Cases();
};

std::string PlantOf(std::size_t i) { return "U" + std::to_string(i + 1); }

TEST_P(Unusable, EachRowIsNamedOncePerStartAndTheRestOfItsPlantRuns) {
  MAKE_SOURCE();
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    const std::string plant = PlantOf(i);
    src_->Put(CasePlant(plant));
    for (const Column& col : c.columns) {
      if (c.spoils == Spoils::Connection) {
        Spoil("t_Calvastro3_connections", "COD_ID_CONX", plant + "-A", col);
      } else {
        Spoil("t_meter_params_iec870", "id_cnt", plant + "-A1", col);
      }
    }
  }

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

    // The plant runs: B always, A unless it was refused.
    EXPECT_EQ(h_.Status(plant), TClientStatus::SRunning);
    const std::string threads = h_.Service().GetThreadsList(plant);
    EXPECT_NE(threads.find("\"B_ID:" + plant + "-B (line B)\""), std::string::npos) << threads;
    const bool readerA = threads.find("\"A_ID:" + plant + "-A (line A)\"") != std::string::npos;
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
  }

  // The next start names each once more, whether its local copy or the source shows it first.
  h_.FreePlants();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.what);
    const std::string plant = PlantOf(i);
    const auto lines = Named(c, plant);
    ASSERT_EQ(lines.size(), c.detail.empty() ? 0u : 2u);
    for (const std::string& l : lines) EXPECT_TRUE(l == Line(c, plant) || l == Line(c, plant, "local")) << l;
    EXPECT_EQ(h_.Status(plant), TClientStatus::SRunning);
  }
  EXPECT_EQ(h_.FileLinesStarting("Config Error : ").size(), 2 * named);
}

TEST_P(Unusable, APlantReloadedForAnotherChangeNamesOnlyWhatIsNew) {
  MAKE_SOURCE();
  SrcPlant plant = CasePlant("U1");
  src_->Put(plant);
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
  for (const char* plant : {"U1", "U2"}) Spoil("t_Calvastro3_groups", "COD_ID_GROUP", plant, {"enabled", Text("yes")});
  src_->SetTimestamp("U1", "2024-06-01 10:00:00");
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  const std::string why = ": Config Error : ENABLED 'yes' is not a whole number";
  EXPECT_EQ(h_.FileCount("Group ID U1 (Plant_U1) not reloaded" + why), 1);
  EXPECT_EQ(h_.FileCount("Group ID U2 (Plant_U2) not started" + why), 1);
  EXPECT_EQ(h_.Status("U1"), TClientStatus::SRunning);
  EXPECT_FALSE(h_.Registered("U2"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Unusable, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

}  // namespace
}  // namespace calv::cfgtest
