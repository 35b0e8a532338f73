// The whole service against an SQLite source: start, a change picked up by the periodic
// check, and a second start from the encrypted local copy alone.
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "support/program_runner.h"

namespace calv::cfgtest {
using test::ProgramRunner;
using test::TempDir;
using test::WriteFile;
namespace {

TEST(ServiceProgram, StartsReloadsAChangedPlantAndRunsFromTheLocalCopy) {
  TempDir dir;
  ProgramRunner program(dir);
  std::string why;
  auto source = SourceDb::Create(Engine::SQLite, dir.path(), {}, &why);
  ASSERT_NE(source, nullptr) << why;
  source->Standard({MakePlant("P1"), MakePlant("P2")}, test::FreeLoopbackPort());
  WriteFile(dir / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");

  // Checks every 2 s in place of 60, so that the change below is picked up soon.
  program.Start({}, {"CALV_CONFIG_CHECK_SECONDS=2"});
  ASSERT_TRUE(program.WaitForLog("Starting Plant ID : P1 (Plant_P1)", 20));
  ASSERT_TRUE(program.WaitForLog("Starting Plant ID : P2 (Plant_P2)", 20));

  // The next periodic check reloads the changed plant only.
  source->SetTimestamp("P1", "05/06/2031 10:11:12");
  EXPECT_TRUE(program.WaitForLog("Starting Plant ID : P1 (Plant_P1)", 75, 2));
  EXPECT_EQ(program.CountLog("Plant ID : P1 (Plant_P1) has stopped"), 1);
  EXPECT_EQ(program.CountLog("Starting Plant ID : P2 (Plant_P2)"), 1);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);

  // The copy is encrypted: it does not open without its key.
  EXPECT_THROW(CountRows(*db::CreateConnection({"Database=" + (dir / "Calvastro3.sqlite3"), "DriverID=SQLite"}),
                         "select count(*) from t_Calvastro3_groups"),
               db::DbError);

  source.reset();
  std::filesystem::remove(dir / "source.db");
  program.Start();
  EXPECT_TRUE(program.WaitForLog("Starting Plant ID : P1 (Plant_P1)", 20, 3));
  EXPECT_TRUE(program.WaitForLog("Starting Plant ID : P2 (Plant_P2)", 20, 2));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
}  // namespace calv::cfgtest
