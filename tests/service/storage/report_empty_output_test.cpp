// The first report run of a plant whose output database has never been written to: nothing
// to report is said so, and the run ends like any other.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite_data.h"
#include "service/storage/storage_test_support.h"
#include "storage/sql_data.h"
#include "support/fake_clock.h"

namespace calv::storagetest {
namespace {

// Runs automatic reporting once against an output database that has only been prepared, under each
// engine, and checks what the run logs and which files it leaves. An engine that cannot be set up
// skips the case with its reason. The clock is fixed at 10 March 2024 08:00, so file names carry
// the stamp 20240310_080000. With report day 5 already passed, the logged next date is 05/04/2024.
// Only the hourly profile and the closures are selected, so exactly two header-only files must
// appear, one for each selected kind.
class EmptyOutput : public ::testing::TestWithParam<Engine> {};

TEST_P(EmptyOutput, AReportRunOnANewOutputDatabaseEndsWithAClearLine) {
  std::string why;
  const auto out = OutputDb::Make(GetParam(), &why);
  if (!out) GTEST_SKIP() << why;
  PlantLayout layout;
  layout.meters = {{"017", "ES00017"}};
  layout.report.AutoReportDay = 5;
  layout.report.AutoReportFolder = out->Folder() + "/informes";
  // AutoReport_2 yields the "Horario" file and AutoReport_C the "Mensual" one, which is why the
  // folder must end up with exactly those two names.
  layout.report.AutoReport_2 = layout.report.AutoReport_C = true;
  TDateTime now = 0;
  EncodeDateTime({2024, 3, 10, 8, 0, 0, 0}, now);
  test::FakeClock clock(now);
  FakeDevices devices;
  LogLines log;

  const TReaderGroup plant = MakePlant(layout, out->Config());
  TSQLData s(StorageIdentity(plant), plant, out->Folder(), out->Folder(), devices, {});
  ASSERT_TRUE(s.PrepareOutput());
  s.Do_Stuff();  // no readings yet: nothing is written and no table is made
  s.RunAutoReport();

  EXPECT_FALSE(log.AnyContains("SQL Error"));
  EXPECT_TRUE(log.Has("Nothing to report: the output database holds no readings of this plant's meters for the "
                      "reported period; the report files hold their headers only."));
  EXPECT_TRUE(log.Has("Reporte/s generado/s correctamente."));
  EXPECT_FALSE(log.Has("Error al generar uno o mas reportes."));
  EXPECT_TRUE(log.Has("El proximo reporte mensual se generara a partir del dia 05/04/2024"));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(layout.report.AutoReportFolder)) {
    files.push_back(e.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Planta Norte_ES00017_Horario_20240310_080000.csv",
                                             "Planta Norte_ES00017_Mensual_20240310_080000.csv"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, EmptyOutput, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

}  // namespace
}  // namespace calv::storagetest
