/*
 * Tests TOutageWatch and DurationText. Failed returns true only for the first failure of an
 * outage. Recovered yields its text only once after a failure, giving the outage length and how
 * many failures were counted. DurationText turns seconds into hours, minutes and seconds.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/outage_watch.h"

namespace calv {
namespace {

using std::chrono::seconds;

TEST(OutageWatch, SaysTheFirstFailureAndTheRecoveryOnceEach) {
  TOutageWatch watch;
  const auto t0 = TOutageWatch::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(watch.Recovered(t0)) << "nothing to recover from before a failure";

  EXPECT_TRUE(watch.Failed(t0));
  EXPECT_FALSE(watch.Failed(t0 + seconds(10)));
  EXPECT_FALSE(watch.Failed(t0 + seconds(20)));
  EXPECT_TRUE(watch.Down());
  // 125 s is written as 2 min 5 s, and each of the three Failed calls counts as one try.
  EXPECT_EQ(watch.Recovered(t0 + seconds(125)), "after 2 min 5 s, 3 tries waited");
  EXPECT_FALSE(watch.Down());
  EXPECT_FALSE(watch.Recovered(t0 + seconds(130)));

  // A second outage is a new one: its own first line, its own length.
  EXPECT_TRUE(watch.Failed(t0 + seconds(200)));
  EXPECT_EQ(watch.Recovered(t0 + seconds(207)), "after 7 s, 1 try waited");
}

// From an hour up, seconds are left out: 3659 s gives "1 h", and 7380 s gives "2 h 3 min".
TEST(OutageWatch, DurationText) {
  const struct {
    long long s;
    const char* text;
  } cases[] = {{0, "0 s"},         {59, "59 s"},     {60, "1 min"},         {61, "1 min 1 s"},
               {3599, "59 min 59 s"}, {3600, "1 h"}, {3600 + 59, "1 h"}, {7380, "2 h 3 min"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(seconds(c.s)), c.text) << c.s;
}

}  // namespace
}  // namespace calv
