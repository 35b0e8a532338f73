// A meter state file that is no database (random bytes) does not stop the connection: it is
// set aside, a new one is made, the service log file names both, and the meters are read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/sqlite_data.h"
#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};

TEST(IecStateDamage, AStateFileOfRandomBytesIsSetAsideAndTheMetersAreRead) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  const std::string file = MeterStateFileName(line.conx.folder, "1", "P1") + ".sqlite3";
  std::string rubbish(4096, '\0');
  std::mt19937 rng(3);
  for (char& c : rubbish) c = static_cast<char>(rng() & 0xFF);
  std::ofstream(file, std::ios::binary) << rubbish;

  LogFileLines logFile;
  CycleRun run(line.conx, OneMeter(kSim, [](TContador& m) {
                 m.conf.curva_3 = true;
                 m.conf.fecha_inicio = Dt(2024, 3, 10);
               }));
  run.Start();
  ASSERT_TRUE(run.Cycle(2));

  // Read in the first cycle, and kept in the new file.
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(run.Report(0).MODO_OP, TModoOpstate::MODEX_OK);
  TSQLiteData state(MeterStateFileName(line.conx.folder, "1", "P1"));
  TMeterProgress saved;
  ASSERT_EQ(state.getMeter("CONM1", saved), TMeterRowResult::Found) << state.Errmsg;
  EXPECT_EQ(saved.fecha_ult_curva_3, Dt(2024, 3, 12));

  // One line in the service log file, naming both files; the old bytes are kept.
  const std::vector<std::string> fileLines = logFile.Lines();
  ASSERT_EQ(fileLines.size(), 1u);
  const std::string& told = fileLines[0];
  const std::string prefix = "State file " + file + " is damaged (";
  EXPECT_EQ(told.rfind(prefix, 0), 0u) << told;
  const std::string marker = "set aside as ";
  const size_t at = told.find(marker);
  ASSERT_NE(at, std::string::npos) << told;
  const std::string aside = told.substr(at + marker.size(), told.find(';', at) - at - marker.size());
  EXPECT_EQ(aside.rfind(file + ".damaged-", 0), 0u) << aside;
  std::ifstream in(aside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), rubbish);
  EXPECT_EQ(CountOf(run.Lines(), told), 1);
}

}  // namespace
}  // namespace calv
