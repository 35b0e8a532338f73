// The real service program reads while another program keeps its SQLite output database
// locked, and then lets it go: the log file says once that the output cannot be reached,
// with the reason, and once that it is back; the live log keeps its line of every cycle.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "service/readers/spool_program_support.h"

namespace calv {
namespace {

using namespace std::chrono_literals;
using test::SpoolServiceRig;

// Log-file lines that begin and end so.
int Count(const SpoolServiceRig& rig, const std::string& head, const std::string& tail = "") {
  int n = 0;
  for (const std::string& line : test::LogMessages(rig.Program().LogPath())) {
    n += line.rfind(head, 0) == 0 && line.ends_with(tail) ? 1 : 0;
  }
  return n;
}

TEST(OutputOutageProgram, AnOutageAndItsEndGiveALogFileLineEach) {
  SpoolServiceRig rig(1, 2, 2);
  ASSERT_TRUE(rig.Ok()) << rig.error;
  const std::string down = "Plant ID : P1 (Plant_P1) - Output DB not reached (";
  const std::string why = "database is locked): readings are kept until it is back";
  const std::string up = "Plant ID : P1 (Plant_P1) - Output DB reached again after ";
  rig.LockOutput();
  rig.Start();
  ASSERT_TRUE(SpoolServiceRig::WaitFor([&] { return Count(rig, down, why) == 1; }, 90s)) << rig.LogText();
  // The live log has its line of the cycle.
  EXPECT_NE(rig.ThreadLog("SQLStorage_ID:SQL1").find("Output DB not reached: "), std::string::npos);

  rig.ReleaseOutput();
  ASSERT_TRUE(SpoolServiceRig::WaitFor([&] { return Count(rig, up, " waited") == 1; }, 60s)) << rig.LogText();
  EXPECT_EQ(rig.Stop(SIGTERM), 0);
  EXPECT_EQ(Count(rig, down), 1) << rig.LogText();
  EXPECT_EQ(Count(rig, up), 1) << rig.LogText();
  EXPECT_EQ(Count(rig, "Plant ID : P1 (Plant_P1) - Output DB"), 2) << rig.LogText();
}

}  // namespace
}  // namespace calv
