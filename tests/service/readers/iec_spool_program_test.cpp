// The real service program reads two meters while another program keeps the SQLite output
// database locked, and is then stopped, or killed, before it could write a row. Started again
// with the output free, it brings every reading to the output database, once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "service/readers/spool_program_support.h"

namespace calv {
namespace {

using namespace std::chrono_literals;
using test::SpoolServiceRig;

class SpoolProgram : public ::testing::TestWithParam<int> {};

TEST_P(SpoolProgram, ReadingsOfAnOutputOutageLandOnceAfterARestart) {
  SpoolServiceRig rig(1, 2, 2);
  ASSERT_TRUE(rig.Ok()) << rig.error;
  rig.LockOutput();
  rig.Start();
  ASSERT_TRUE(SpoolServiceRig::WaitFor([&] { return rig.AllRead(); }, 90s));
  rig.Stop(GetParam());
  rig.ReleaseOutput();
  EXPECT_EQ(rig.OutputCount(), 0) << "the output database was locked all along";
  // A stopped plant's storage tells in the log file what waits for the next start.
  if (GetParam() == SIGTERM) {
    EXPECT_EQ(rig.CountLog("Plant ID : P1 (Plant_P1) - Stopping: readings kept in 1 spool/s wait for the next start"), 1)
        << rig.LogText();
  }

  rig.Start();
  const int expected = rig.ExpectedCount();
  ASSERT_GT(expected, 0);
  ASSERT_TRUE(SpoolServiceRig::WaitFor([&] { return rig.OutputCount() >= expected && rig.SpoolLeft() == 0; }, 60s))
      << rig.OutputCount() << " of " << expected << " records\n"
      << rig.ThreadLog("SQLStorage_ID:SQL1");
  EXPECT_EQ(rig.Stop(SIGTERM), 0);
  rig.ExpectEveryRecordOnce();
}

INSTANTIATE_TEST_SUITE_P(IecSpool, SpoolProgram, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(info.param == SIGKILL ? "Killed" : "Stopped"); });

}  // namespace
}  // namespace calv
