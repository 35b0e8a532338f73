// Configuration mistakes that used to pass in silence: an output database of an unknown
// type, a plant without an output database, a meter date that names no day. Each gets one
// clear line in the service log file when the plant is loaded (at start, and when it changed),
// and the plant is still loaded as before.

#include <gtest/gtest.h>

#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

class Mistakes : public ::testing::TestWithParam<Engine> {
 protected:
  bool MakeSource() {
    src_ = SourceDb::Create(GetParam(), dir_.path(), {}, &why_);
    if (!src_) return false;
    cfg_ = std::make_unique<TSQLConfig>(ConfigIdentity(), registry_, dir_.path(), dir_ / "Calvastro3.sqlite3",
                                        src_->Config());
    cfg_->PrepareConnections();
    return true;
  }

  TReaderGroup Load(const std::string& id) {
    TReaderGroup g;
    g.cod_id_group = id;
    g.group_name = TSQLConfig::CleanName("Plant " + id);
    EXPECT_TRUE(cfg_->LoadGroup(g, false)) << id;
    return g;
  }

  test::TempDir dir_;
  LogCapture log_;
  test::RecordingRegistry registry_;
  std::string why_;
  std::unique_ptr<SourceDb> src_;
  std::unique_ptr<TSQLConfig> cfg_;
};

TEST_P(Mistakes, EachMistakeGetsOneLineInTheLogFile) {
  MAKE_SOURCE();
  src_->Standard({});
  SrcSqlConfig oracle;
  oracle.id = "ORA";
  oracle.name = "Legacy";
  oracle.type = "Oracle";
  src_->Put(oracle);
  SrcPlant p1 = MakePlant("P1", 1, 3);
  p1.sql_connection = "ORA";
  p1.connections[0].meters[0].fecha_inicio = "31/02/2026";
  p1.connections[0].meters[1].fecha_fin = "soon";
  p1.connections[0].meters[2].fecha_inicio = "";  // no date by intent
  src_->Put(p1);
  SrcPlant p2 = MakePlant("P2", 0, 0);
  p2.sql_connection = "";
  src_->Put(p2);
  SrcPlant p3 = MakePlant("P3", 0, 0);
  p3.sql_connection = "NOPE";
  src_->Put(p3);

  const TReaderGroup g1 = Load("P1");
  // Loaded as before: SQLite for the unknown type, 30/12/1899 for the dates that name no day.
  EXPECT_EQ(g1.sql_connection.SQL_SERVER_TYPE, TSQL_Server_type::DBSQLite);
  ASSERT_EQ(g1.conexiones.size(), 1u);
  ASSERT_EQ(g1.conexiones[0].DISPOSITIVOS.size(), 3u);
  EXPECT_EQ(g1.conexiones[0].DISPOSITIVOS[0].AsContador()->conf.fecha_inicio, 0);
  Load("P2");
  Load("P3");

  const std::string m1 = p1.connections[0].meters[0].id, m2 = p1.connections[0].meters[1].id;
  const std::string conx = p1.connections[0].id;
  EXPECT_EQ(registry_.logged,
            (std::vector<std::string>{
                "Config Error : SQL data connection ORA (Legacy) names the output DB type 'Oracle', which is neither "
                "DBMySQL nor DBSQLite; SQLite is used",
                "Config Error : Meter ID " + m1 + " on connection ID " + conx +
                    " of Group ID P1 (Plant_P1) found on remote DB: fecha_inicio '31/02/2026' is not a date, taken "
                    "as 30/12/1899",
                "Config Error : Meter ID " + m2 + " on connection ID " + conx +
                    " of Group ID P1 (Plant_P1) found on remote DB: fecha_fin 'soon' is not a date, taken as "
                    "30/12/1899",
                "Config Error : Group ID P2 (Plant_P2) has no output DB: no SQL data connection is set, so its "
                "readings cannot be stored",
                "Config Error : Group ID P3 (Plant_P3) has no output DB: SQL data connection 'NOPE' is not found on "
                "remote DB, so its readings cannot be stored",
            }));
}

TEST_P(Mistakes, ASoundPlantLogsNothing) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("P1", 2, 2)});
  Load("P1");
  EXPECT_TRUE(registry_.logged.empty());
}

TEST(MistakeTexts, DatesAndTypes) {
  const THelperWrapper h;
  for (const char* bad : {"31/02/2026", "2026-02-31", "soon", "00/00/0000"}) EXPECT_TRUE(configsql::NamesNoDate(h, bad)) << bad;
  for (const char* good : {"", "NUll", "28/02/2026", "2026-02-28 10:00:00", "30/12/1899", "1899-12-30"}) {
    EXPECT_FALSE(configsql::NamesNoDate(h, good)) << good;
  }
  for (const char* t : {"", "DBMySQL", "mysql", "SQLite", "DB", "L"}) EXPECT_TRUE(configsql::NamesSqlServerType(t)) << t;
  for (const char* t : {"Oracle", "Postgres", "MySQL8"}) EXPECT_FALSE(configsql::NamesSqlServerType(t)) << t;
}

INSTANTIATE_TEST_SUITE_P(Engines, Mistakes, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

}  // namespace
}  // namespace calv::cfgtest
