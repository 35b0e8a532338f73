/*
 * Tests the unlock code routines: ComputeUnlockCode turns a challenge and a minute count into 32
 * upper-case hex digits, UnlockMinuteCount gives that minute count from a date-time value or from
 * calendar fields, CheckUnlock accepts a typed code against a challenge and the current time, and
 * RandomChallenge draws new challenges. The tests pin exact codes and counts, so any change to the
 * folding, the byte order of M or the day origin shows up here first.
 */
#include "unlock/unlock_code.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace calv {
namespace {

// 01/01/2024 00:00 as a date-time value.
constexpr double kNewYear2024 = 45292.0;
// Days times 1440 minutes a day, so 45292 days give 65220480 minutes; adding h*60+m gives a time
// of that day, as 630 for 10:30.
constexpr int64_t kNewYear2024Minutes = 45292LL * 1440;

const std::string kChallenge = "q8+Zr/3KfT0mWb7YxLc2NvHs9Ae1Pu4G";

TEST(UnlockCodeTest, WorkedExample) {
  // Blocks 1 and 2 cancel, so the fold is 00 01 02 03 04 05 06 07 ("0".."7" XOR "0").
  // M = 0x12345678: M0..M3 = 78 56 34 12.
  //   step 2: k0..k3 = 00^78=78, 01^56=57, 02^34=36, 03^12=11
  //   step 3: k4..k7 = 04^78=7C, 05^57=52, 06^36=30, 07^11=16
  //   step 4 (^78): 00 2F 4E 69 04 2A 48 6E
  EXPECT_EQ(ComputeUnlockCode("ABCDEFGHABCDEFGH0123456700000000", 0x12345678),
            "0000002F004E00690004002A0048006E");
}

// Codes for one fixed challenge at four minute counts. In each pair of neighbours, groups one and
// five stay the same while the others change.
TEST(UnlockCodeTest, KnownCodes) {
  struct Case {
    int64_t minutes;
    const char* code;
  };
  const Case cases[] = {
      {0, "00560061001D0034006D002F00650012"},
      {2880, "0056002A005D0074006D006400250052"},
      {kNewYear2024Minutes + 630, "005600A6000800C1006D00E8007000E7"},  // 10:30
      {kNewYear2024Minutes + 631, "005600A7000900C0006D00E9007100E6"},  // 10:31
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeUnlockCode(kChallenge, c.minutes), c.code) << "M=" << c.minutes;
  }
}

// From the worked example, byte 0 ends as fold0^M0^M0 and byte 4 as fold4^k0^M0, that is
// fold4^fold0. Neither depends on M, so only groups one and five agree between 10:30 and 10:31.
TEST(UnlockCodeTest, NeighbouringMinutesShareOnlyGroupsOneAndFive) {
  const std::string a = ComputeUnlockCode(kChallenge, kNewYear2024Minutes + 630);
  const std::string b = ComputeUnlockCode(kChallenge, kNewYear2024Minutes + 631);
  for (std::size_t group = 0; group < 8; ++group) {
    const bool same = a.substr(group * 4, 4) == b.substr(group * 4, 4);
    EXPECT_EQ(same, group == 0 || group == 4) << "group " << group + 1;
  }
}

// Minutes step by 977, so the 50 runs reach about 47873 minutes past the start. Each of the 8
// result bytes is written as four digits with a leading "00".
TEST(UnlockCodeTest, EveryGroupStartsWithTwoZeros) {
  for (int run = 0; run < 50; ++run) {
    const std::string code = ComputeUnlockCode(RandomChallenge(), kNewYear2024Minutes + run * 977);
    ASSERT_EQ(code.size(), 32u);
    for (std::size_t group = 0; group < 8; ++group) {
      EXPECT_EQ(code.substr(group * 4, 2), "00") << code;
    }
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
  }
}

// Seconds are dropped, so 59.999 s is still minute 0. A value within a tiny margin of the next day
// gives that midnight. NaN and infinity give 0, and -1.25 gives 1080, the same count as the
// calendar fields for 29/12/1899 06:00.
TEST(UnlockCodeTest, MinuteCountOfDateTimes) {
  struct Case {
    double value;
    int64_t minutes;
    const char* what;
  };
  const Case cases[] = {
      {0.0, 0, "30/12/1899 00:00"},
      {1.0 / 1440, 1, "30/12/1899 00:01"},
      {59.999 / 86400, 0, "30/12/1899 00:00:59.999"},
      {2.0, 2880, "01/01/1900"},
      {kNewYear2024, kNewYear2024Minutes, "01/01/2024"},
      {kNewYear2024 + 1.0 / 1440, kNewYear2024Minutes + 1, "01/01/2024 00:01"},
      {kNewYear2024 + 630.0 / 1440, kNewYear2024Minutes + 630, "01/01/2024 10:30"},
      {kNewYear2024 + 1439.0 / 1440, kNewYear2024Minutes + 1439, "01/01/2024 23:59"},
      {kNewYear2024 + 0.9999999999, kNewYear2024Minutes + 1440, "rounds to next midnight"},
      {-1.25, 1080, "29/12/1899 06:00"},
      {-0.25, 360, "30/12/1899 06:00, negative zero day"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "NaN"},
      {std::numeric_limits<double>::infinity(), 0, "infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnlockMinuteCount(c.value), c.minutes) << c.what;
  }
}

// Any field out of range gives -1: 29 February of a non-leap year, month 13, 31 April, hour 24 or
// -1, minute 60. For 29/02/2024, the 31 days of January and 28 of February come to 59 days past
// 01/01.
TEST(UnlockCodeTest, MinuteCountOfCalendarFields) {
  struct Case {
    int year, month, day, hour, minute;
    int64_t minutes;
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 1, 1},
      {1900, 1, 1, 0, 0, 2880},
      {1899, 12, 29, 6, 0, 1080},
      {2024, 1, 1, 10, 30, kNewYear2024Minutes + 630},
      {2024, 2, 29, 23, 59, (45292LL + 59) * 1440 + 1439},
      {2023, 2, 29, 0, 0, -1},
      {2024, 13, 1, 0, 0, -1},
      {2024, 4, 31, 0, 0, -1},
      {2024, 1, 1, 24, 0, -1},
      {2024, 1, 1, 0, 60, -1},
      {2024, 1, 1, -1, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnlockMinuteCount(c.year, c.month, c.day, c.hour, c.minute), c.minutes)
        << c.day << "/" << c.month << "/" << c.year << " " << c.hour << ":" << c.minute;
  }
}

// At 10:30:25, 34 more seconds is 10:30:59, still the same minute, while 35 reaches 10:31:00 and
// fails. Only the current minute's code passes, not the previous one.
TEST(UnlockCodeTest, CheckUnlockAcceptance) {
  const double now = kNewYear2024 + 630.0 / 1440 + 25.0 / 86400;  // 10:30:25
  const std::string correct = ComputeUnlockCode(kChallenge, kNewYear2024Minutes + 630);
  std::string lowerCase = correct;
  for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string shortChallenge = kChallenge.substr(0, 31);

  struct Case {
    std::string text;
    std::string challenge;
    double now;
    bool accepted;
    const char* what;
  };
  // The master code passes with any challenge and time, even an empty challenge at 0.0. Other
  // codes must match exactly in length and case, and a 31-character challenge is refused even when
  // the code was made from it.
  const Case cases[] = {
      {kMasterUnlockCode, kChallenge, now, true, "master code"},
      {kMasterUnlockCode, "", 0.0, true, "master code without challenge, any time"},
      {"K7T2W9pQ4M", kChallenge, now, false, "master code with a lower-case letter"},
      {std::string(kMasterUnlockCode) + " ", kChallenge, now, false, "master code plus blank"},
      {correct, kChallenge, now, true, "code of this minute"},
      {correct, kChallenge, now + 34.0 / 86400, true, "same minute, 10:30:59"},
      {correct, kChallenge, now + 35.0 / 86400, false, "next minute"},
      {ComputeUnlockCode(kChallenge, kNewYear2024Minutes + 629), kChallenge, now, false,
       "previous minute's code"},
      {correct.substr(0, 31), kChallenge, now, false, "31 characters"},
      {correct + "0", kChallenge, now, false, "one extra character"},
      {lowerCase, kChallenge, now, false, "lower-case hex digits"},
      {"", kChallenge, now, false, "empty"},
      {ComputeUnlockCode(RandomChallenge(), kNewYear2024Minutes + 630), kChallenge, now, false,
       "challenge of another server run"},
      {ComputeUnlockCode(shortChallenge, kNewYear2024Minutes + 630), shortChallenge, now, false,
       "challenge of 31 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckUnlock(c.text, c.challenge, c.now), c.accepted) << c.what;
  }
}

TEST(UnlockCodeTest, RandomChallengeUsesTheWholeAlphabet) {
  const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
  std::set<char> seen;
  std::set<std::string> challenges;
  for (int i = 0; i < 500; ++i) {
    const std::string challenge = RandomChallenge();
    ASSERT_EQ(challenge.size(), 32u);
    ASSERT_EQ(challenge.find_first_not_of(alphabet), std::string::npos) << challenge;
    seen.insert(challenge.begin(), challenge.end());
    challenges.insert(challenge);
  }
  // 16000 draws miss one of 64 characters with probability about 64 * e^-250.
  EXPECT_EQ(seen.size(), 64u);
  // 500 challenges of 32 characters each should all differ.
  EXPECT_EQ(challenges.size(), 500u);
}

}  // namespace
}  // namespace calv
