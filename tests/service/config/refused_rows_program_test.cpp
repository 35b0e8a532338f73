// The real service program with a configuration that holds values it cannot key by (empty
// numbers, identifiers too long or not kept whole by the output among them) beside
// good look-alikes: each refused value gets one log-file line and reaches nothing (no meter is
// read at another address, no state file lands outside the service's folder), and every good
// meter's readings land in the output exactly as the simulated meter holds them.

#include <date/tz.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "config_test_support.h"
#include "db/db.h"
#include "db/sqlite_data.h"
#include "iec/iec.h"
#include "metersim/server.h"
#include "service/readers/output_records.h"
#include "support/program_runner.h"

namespace calv::cfgtest {
namespace {

using test::ProfileRecord;

metersim::LocalSeconds Local(TDateTime v) {
  const date::local_days base{date::year(1899) / 12 / 30};
  return metersim::LocalSeconds(base) + std::chrono::seconds(std::llround(v * 86400.0));
}

TEST(RefusedRowsProgram, EveryGoodMeterLandsExactlyBesideTheRefusedValues) {
  const date::time_zone* zone = date::current_zone();
  const TDateTime today = std::floor(Now());
  const TDateTime first = today - 2;
  // The meters' clock stands a minute into today: they hold every record up to its midnight.
  const metersim::SysSeconds simNow = zone->to_sys(Local(today + 1.0 / 1440), date::choose::earliest);
  metersim::TSimConfig sim;
  sim.zone = zone->name();
  sim.clock = [simNow] { return simNow; };
  // The good meters; the one a link address of 70000 would reach when cut to two bytes; those
  // an empty link address, measuring point or access key would reach when read as 0.
  sim.meters = {metersim::TSimMeter{1, 1, 7, 'Z', 1},  metersim::TSimMeter{65535, 2, 7, 'Z', 2},
                metersim::TSimMeter{4464, 3, 7, 'Z', 3}, metersim::TSimMeter{0, 4, 7, 'Z', 4},
                metersim::TSimMeter{5, 0, 7, 'Z', 5},    metersim::TSimMeter{6, 6, 0, 'Z', 6},
                metersim::TSimMeter{7, 7, 7, 'Z', 7},    metersim::TSimMeter{8, 8, 7, 'Z', 8}};
  metersim::TMeterSimServer server(sim, {});
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;

  test::TempDir dir;
  test::ProgramRunner program(dir);
  auto source = SourceDb::Create(Engine::SQLite, dir.path(), {}, &why);
  ASSERT_NE(source, nullptr) << why;
  test::WriteFile(dir / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");

  const auto line = [&](const std::string& id) {
    SrcConnection conx;
    conx.id = id;
    conx.name = "Line";
    conx.hora_inicio = conx.hora_fin = "00:00";  // no reading window
    conx.tipo = 1;
    conx.params = "127.0.0.1:" + std::to_string(server.Port());
    conx.timeout = 3000;
    conx.framepause = 0;
    conx.endpause = 3600000;
    conx.readDays = 5;
    conx.fulllog = 0;
    return conx;
  };
  const auto meter = [&](const std::string& id, int link, int pm) {
    SrcMeter m;
    m.id = id;
    m.direnlace = link;
    m.pm = pm;
    m.eventos = m.curva_1 = m.curva_2 = m.cierres = 0;
    m.curva_3 = 1;
    m.fecha_inicio = FormatDateTime(kSortableDatePattern, first);
    return m;
  };
  SrcPlant plant;
  plant.id = "P1";
  plant.name = "Plant_P1";
  const std::string accents = "M\xC3\xA9\xE2\x82\xAC";  // "Mé€"
  const std::string smiley = "M\xF0\x9F\x98\x80";
  SrcConnection good = line("C1");
  good.meters = {meter("A B/..", 1, 1),       meter("M65535", 65535, 2),         meter("M70000", 70000, 3),
                 meter(std::string("A\0B", 3), 1, 1), meter("NoLink", 0, 4),     meter("NoPoint", 5, 0),
                 meter("NoKey", 6, 6),          meter(accents, 7, 7),           meter(smiley, 7, 7),
                 meter("M\xFF" "7", 7, 7)};
  SrcConnection away = line("c87/../../../x");
  away.meters = {meter("X1", 1, 1)};
  // The longest identifier a state file's name holds beside "P1", and one longer.
  SrcConnection longest = line(std::string(229, 'L'));
  longest.name = "Longest";
  longest.meters = {meter("M8", 8, 8)};
  SrcConnection tooLong = line(std::string(240, 'T'));
  tooLong.meters = {meter("X2", 1, 1)};
  plant.connections = {good, away, longest, tooLong};
  SrcSqlConfig output;
  output.type = "DBSQLite";
  output.database = dir / "readings.db";
  output.password.clear();  // a plain file the test reads
  source->Put(output);
  source->Put(plant);
  for (const auto& [id, column] : {std::pair{"NoLink", "direnlace"}, {"NoPoint", "pm"}, {"NoKey", "password"}}) {
    source->Exec(std::string("UPDATE `t_meter_params_iec870` SET `") + column + "` = NULL WHERE `id_cnt` = ?",
                 {std::string(id)});
  }
  SrcInstance instance;
  instance.consoleport = test::FreeLoopbackPort();
  source->Put(instance);

  // The records each good meter holds for the days read: from the first day's end up to
  // today's midnight.
  const auto expected = [&](int link, int pm) {
    const metersim::TMeterData& data =
        *server.WithStation([&](metersim::TMeterSimStation& s) { return s.Data(link, pm); });
    return test::SimProfileRecords(data.Profile(iec::TCurveKind::Daily, Local(first + 1), Local(today), simNow));
  };
  const auto landed = [&](const std::string& id) {
    try {
      auto out = db::CreateConnection(
          {"Database=" + std::string(dir / "readings.db"), "OpenMode=ReadWrite", "BusyTimeout=200", "DriverID=SQLite"});
      return test::OutputProfileRecords(*out, "t_dat_iec870_load_profile_3", id);
    } catch (const db::DbError&) {
      return std::vector<ProfileRecord>{};  // not made yet, or busy
    }
  };
  // Each good meter, and what it holds.
  const std::vector<std::pair<std::string, std::vector<ProfileRecord>>> goodMeters = {
      {"A B/..", expected(1, 1)}, {"M65535", expected(65535, 2)}, {accents, expected(7, 7)}, {"M8", expected(8, 8)}};
  ASSERT_FALSE(goodMeters[0].second.empty());
  const auto allLanded = [&] {
    for (const auto& [id, records] : goodMeters) {
      if (landed(id).size() < records.size()) return false;
    }
    return true;
  };

  program.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!allLanded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);

  for (const auto& [id, records] : goodMeters) EXPECT_EQ(landed(id), records) << id;
  {
    auto out = db::CreateConnection({"Database=" + std::string(dir / "readings.db"), "DriverID=SQLite"});
    EXPECT_EQ(out->Query("SELECT DISTINCT id_cnt FROM t_dat_iec870_load_profile_3", {}, db::kNoRowLimit).RowCount(),
              goodMeters.size());
  }

  const std::string group = " of Group ID P1 (Plant_P1) found on remote DB: ";
  std::vector<std::string> named;
  for (const std::string& l : test::LogMessages(program.LogPath())) {
    if (l.rfind("Config Error : ", 0) == 0) named.push_back(l);
  }
  std::sort(named.begin(), named.end());
  const std::string longId = configsql::ShownText(std::string(240, 'T'));
  const std::string notRead = ", so the meter is not read";
  std::vector<std::string> refused = {
      "Config Error : Connection ID c87/../../../x" + group +
          "COD_ID_CONX 'c87/../../../x' holds a path separator, which no state file's name can, so the connection "
          "is not started",
      "Config Error : Connection ID " + longId + group + "COD_ID_CONX '" + longId +
          "' is 240 bytes long, more than the 229 its state file's name can hold beside its Group ID, so the "
          "connection is not started",
      "Config Error : Meter ID M70000 on connection ID C1" + group +
          "direnlace '70000' is no link address from 0 to 65535" + notRead,
      "Config Error : Meter ID A?B on connection ID C1" + group + "id_cnt 'A?B' holds a control character" + notRead,
      "Config Error : Meter ID NoLink on connection ID C1" + group + "direnlace NULL is not a whole number" + notRead,
      "Config Error : Meter ID NoPoint on connection ID C1" + group + "pm NULL is not a whole number" + notRead,
      "Config Error : Meter ID NoKey on connection ID C1" + group + "password NULL is not a whole number" + notRead,
      "Config Error : Meter ID " + smiley + " on connection ID C1" + group + "id_cnt '" + smiley +
          "' holds a character of four bytes in UTF-8, which a MySQL output cannot keep" + notRead,
      "Config Error : Meter ID M?7 on connection ID C1" + group +
          "id_cnt 'M?7' holds bytes that are not UTF-8, which no output keeps whole" + notRead,
  };
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(named, refused);
  // The log file is UTF-8 throughout.
  const std::string raw = test::ReadFile(program.LogPath());
  EXPECT_TRUE(IsUtf8(raw));
  // The connection whose identifier is as long as a state file's name allows has its file.
  const std::string longestFile = MeterStateFileName(dir / "CommonData", std::string(229, 'L'), "P1");
  EXPECT_TRUE(std::filesystem::exists(longestFile + ".sqlite3"));
  // Every state file is where the service keeps them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("IEC870_", 0) == 0) {
      EXPECT_EQ(entry.path().parent_path(), std::filesystem::path(dir / "CommonData")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace calv::cfgtest
