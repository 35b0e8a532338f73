// The real service program reads twenty simulated meters and is killed (SIGKILL) at random
// moments, ten times, with its SQLite output database locked by another program in some of
// those runs; then it runs to the end. The output database then holds exactly the meters'
// records: none missing, none twice.
//
// A kill can come anywhere: inside a session, between a try and its hand-over, inside a
// storage transaction, between the output's commit and the spool's clean-up. The seed of a
// failing run is in its message; CALV_CRASH_SEED runs that one again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "service/readers/spool_program_support.h"

namespace calv {
namespace {

using namespace std::chrono_literals;
using test::SpoolServiceRig;

TEST(CrashLoop, KilledAtRandomTheServiceStillStoresEveryReadingOnce) {
  const char* fixed = std::getenv("CALV_CRASH_SEED");
  const unsigned seed =
      fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("CALV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // A meter's first try ends about five and a half seconds after the service starts, and the
  // storage thread writes every ten seconds. Runs alternate between ending inside the first
  // sessions (or the next start's drain of the spools) and ending after the tries, before
  // the storage thread's next cycle.
  std::uniform_int_distribution<int> shortLifeMs(800, 4500);
  std::uniform_int_distribution<int> longLifeMs(6000, 8500);

  // Twenty lines of one meter each, one day back.
  SpoolServiceRig rig(20, 1, 1);
  ASSERT_TRUE(rig.Ok()) << rig.error;
  for (int round = 0; round < 10; ++round) {
    const bool locked = round % 3 == 1;
    if (locked) rig.LockOutput();
    rig.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? shortLifeMs(random) : longLifeMs(random)));
    rig.Stop(SIGKILL);
    if (locked) rig.ReleaseOutput();
  }

  rig.Start();
  const int expected = rig.ExpectedCount();
  ASSERT_GT(expected, 0);
  ASSERT_TRUE(SpoolServiceRig::WaitFor(
      [&] { return rig.AllRead() && rig.OutputCount() >= expected && rig.SpoolLeft() == 0; }, 100s))
      << rig.OutputCount() << " of " << expected << " records, " << rig.ReadCount() << " of " << rig.Meters()
      << " meters read\n"
      << rig.ThreadLog("SQLStorage_ID:SQL1");
  EXPECT_EQ(rig.Stop(SIGTERM), 0);
  rig.ExpectEveryRecordOnce();
}

}  // namespace
}  // namespace calv
