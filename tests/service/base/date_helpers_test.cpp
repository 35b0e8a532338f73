// Date-time values, the fixed text patterns, the parsers and the zone conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/date_time.h"
#include "base/helper_wrapper.h"

namespace calv {
namespace {

// Pattern down to the millisecond, so every text comparison checks the whole value.
constexpr const char* kFull = "dd/mm/yyyy hh:nn:ss.zzz";

// Builds a value from its fields, failing the current test when the fields are invalid. In that
// case it returns 0.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(EncodeDateTime({y, mo, d, h, mi, s, ms}, v)) << y << "-" << mo << "-" << d;
  return v;
}

// Fixes "today" at 10/03/2025 so missing and two-digit years are predictable.
class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const TDateTime today = At(2025, 3, 10, 12);
    // Every call to Now in the fixture's tests returns noon on 10/03/2025.
    SetNowOverrideForTesting([today] { return today; });
  }
  // An empty function clears the override, and Now goes back to the real clock.
  void TearDown() override { SetNowOverrideForTesting({}); }
  THelperWrapper h;
};

TEST(DateTimeValue, SerialNumbersMatchTheDayCount) {
  EXPECT_EQ(At(1899, 12, 30), 0.0);
  // Day 0 is 30/12/1899, so 31/12/1899 is 1 and 01/01/1900 is 2. The time of day is the fraction:
  // noon adds 0.5.
  EXPECT_EQ(At(1900, 1, 1), 2.0);
  EXPECT_EQ(At(2023, 5, 17), 45063.0);
  EXPECT_EQ(At(2023, 5, 17, 12), 45063.5);
}

TEST(DateTimeValue, EncodeRefusesInvalidFields) {
  // Includes 29/02 in 1900, which is not a leap year because a century must be divisible by 400.
  // The checks after the loop show that 2000 and 2024 are leap years.
  const DateTimeParts bad[] = {{2023, 2, 31, 0, 0, 0, 0},  {2023, 2, 29, 0, 0, 0, 0},
                               {1900, 2, 29, 0, 0, 0, 0},  {2023, 13, 1, 0, 0, 0, 0},
                               {2023, 0, 1, 0, 0, 0, 0},   {2023, 5, 0, 0, 0, 0, 0},
                               {2023, 5, 17, 24, 0, 0, 0}, {2023, 5, 17, 8, 60, 0, 0},
                               {2023, 5, 17, 8, 5, 60, 0}, {2023, 5, 17, 8, 5, 0, 1000}};
  for (const DateTimeParts& p : bad) {
    TDateTime v = 0;
    EXPECT_FALSE(EncodeDateTime(p, v))
        << p.year << "-" << p.month << "-" << p.day << " " << p.hour << ":" << p.minute << ":"
        << p.second << "." << p.millisecond;
  }
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
}

TEST(DateTimeValue, DecodeRoundsFloatNoiseToTheNearestMillisecond) {
  const struct {
    TDateTime value;
    const char* text;
  } cases[] = {
      {At(2023, 5, 17, 8, 5, 9, 7), "17/05/2023 08:05:09.007"},
      {At(2023, 5, 17, 8, 5) - 1e-10, "17/05/2023 08:05:00.000"},  // just under: not 08:04:59.999
      {At(2023, 5, 17) - 1e-10, "17/05/2023 00:00:00.000"},        // not 16/05 23:59:59.999
      {At(2024, 2, 29, 23, 59, 59, 999), "29/02/2024 23:59:59.999"},
      {0, "30/12/1899 00:00:00.000"},
      {-1.25, "29/12/1899 06:00:00.000"},  // negative days keep a positive time of day
  };
  // Each value is printed to the millisecond. Values just below a whole minute or day must round
  // up to it, not show 59.999.
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(kFull, c.value), c.text) << c.value;
}

TEST(DateTimeValue, BetweenCountsWholeUnitsEitherWay) {
  const TDateTime a = At(2023, 5, 17, 23, 59, 59, 500);
  const TDateTime b = At(2023, 5, 18, 0, 0, 1, 0);
  // From 23:59:59.500 to 00:00:01.000 is 1500 ms in either order. SecondsBetween drops the half
  // second and gives 1.
  EXPECT_EQ(MilliSecondsBetween(a, b), 1500);
  EXPECT_EQ(MilliSecondsBetween(b, a), 1500);
  EXPECT_EQ(SecondsBetween(a, b), 1);
  // 0.001 s built by float arithmetic must still count as one millisecond, not zero.
  EXPECT_EQ(MilliSecondsBetween(a, a + 1.0 / 86400000.0), 1);
  EXPECT_EQ(SecondsBetween(At(2023, 5, 17, 8, 5, 10), At(2023, 5, 17, 8, 5, 0)), 10);
}

TEST(DateTimeValue, NowFollowsTheOverrideUntilCleared) {
  // While the override is set, Now returns its value exactly, even a value that is not a real
  // date.
  SetNowOverrideForTesting([] { return 42.5; });
  EXPECT_EQ(Now(), 42.5);
  SetNowOverrideForTesting({});
  EXPECT_GT(Now(), At(2024, 1, 1));
}

TEST(FormatDateTime, PatternLettersAndLiterals) {
  // The 45 ms prints as "045" under "zzz".
  const TDateTime v = At(2023, 5, 7, 8, 5, 9, 45);
  const struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {kDateTimePattern, "07/05/2023 08:05:09"},
      {kDatePattern, "07/05/2023"},
      {kDateYearFirstPattern, "2023/05/07"},
      {kSortableDatePattern, "2023-05-07"},
      {kTimePattern, "08:05:09"},
      {kShortTimePattern, "08:05"},
      {"zzz", "045"},
      {"d m y h n s [x]", "d m y h n s [x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.pattern, v), c.text) << c.pattern;
  // A year below 1000 is padded to four digits: 812 gives "0812".
  EXPECT_EQ(FormatDateTime(kDatePattern, At(812, 1, 2)), "02/01/0812");
}

TEST_F(FixedClock, SafeStrToDatetimeReadsDayFirstThenYearFirst) {
  const struct {
    const char* text;
    const char* read;  // nullptr: the text gives 0
  } cases[] = {
      {"17-05-2023 08:05:00", "17/05/2023 08:05:00.000"},
      {"17/05/2023  8:05", "17/05/2023 08:05:00.000"},
      {"17/05/2023   08:05", "17/05/2023 08:05:00.000"},  // three blanks leave two
      {"2023-05-17 08:05:00", "17/05/2023 08:05:00.000"},
      {"2023/5/7", "07/05/2023 00:00:00.000"},
      {"1/2/2023", "01/02/2023 00:00:00.000"},
      {" \t17/05/2023 08:05:09\r\n", "17/05/2023 08:05:09.000"},
      {"17/05/2023 08:05:09,5", "17/05/2023 08:05:09.500"},
      {"29/02/2024 23:59:59", "29/02/2024 23:59:59.000"},
      {"17/05/23", "17/05/2023 00:00:00.000"},
      {"17/05/74", "17/05/2074 00:00:00.000"},  // window 1975..2074 in 2025
      {"17/05/75", "17/05/1975 00:00:00.000"},
      {"17/05", "17/05/2025 00:00:00.000"},
      {"17/05 08:05", "17/05/2025 08:05:00.000"},
      {"-", nullptr},
      {"NUll", nullptr},
      {"", nullptr},
      {"31/02/2023", nullptr},
      {"29/02/2023", nullptr},
      {"05/17/2023", nullptr},  // month-first is neither order
      {"17/05/2023 24:00", nullptr},
      {"17/05/2023 08:60", nullptr},
      {"17/05/2023 08:05:60", nullptr},
      {"17/05/2023 08", nullptr},
      {"17/05/2023 08:05 x", nullptr},
      {"17/05/2023x", nullptr},
      {"17/05/20231", nullptr},
      {"17", nullptr},
      {"08:05", nullptr},
      {"17.05.2023", nullptr},
  };
  for (const auto& c : cases) {
    // A refused text reads as 0, which is why the nullptr cases expect exactly 0.0.
    const TDateTime v = h.SafeStrToDatetime(c.text);
    if (c.read == nullptr) {
      EXPECT_EQ(v, 0.0) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(FormatDateTime(kFull, v), c.read) << '"' << c.text << '"';
    }
  }
}

TEST_F(FixedClock, WrittenTextsReadBackToTheSameValue) {
  const TDateTime values[] = {At(2023, 5, 17, 8, 5, 9), At(2024, 2, 29, 23, 59, 59), At(2000, 1, 1),
                              At(1975, 12, 31, 0, 0, 1)};
  for (const TDateTime v : values) {
    EXPECT_EQ(h.SafeStrToDatetime(h.SafeDatetimetostr(v)), v) << h.SafeDatetimetostr(v);
    // SafeDatetostr keeps only the date, so reading it back gives the whole day number. The cast
    // to long drops the time, and these values are positive.
    EXPECT_EQ(h.SafeStrToDatetime(h.SafeDatetostr(v)), static_cast<double>(static_cast<long>(v)))
        << h.SafeDatetostr(v);
    // Safetimetostr writes hours and minutes only, so the value read back prints with ":00"
    // seconds.
    EXPECT_EQ(FormatDateTime(kTimePattern, h.SafeStrTotime(h.Safetimetostr(v))),
              h.Safetimetostr(v) + ":00");
  }
  EXPECT_EQ(h.SafeDatetimetostr(At(2023, 5, 17, 8, 5)), "17/05/2023 08:05:00");
  EXPECT_EQ(h.SafeDatetostr(At(2023, 5, 17, 8, 5)), "17/05/2023");
  // The seconds are cut off, not rounded: 08:05:59 gives "08:05".
  EXPECT_EQ(h.Safetimetostr(At(2023, 5, 17, 8, 5, 59)), "08:05");
}

TEST(SafeStrTotime, WholeTextMustBeATimeOfDay) {
  THelperWrapper h;
  const struct {
    const char* text;
    const char* read;  // nullptr: refused
  } cases[] = {
      {"7:30", "07:30:00"},   {"07:30:15", "07:30:15"},
      {"  7  ", "07:00:00"},  {" 23:59:59 ", "23:59:59"},
      {"0:0", "00:00:00"},    {"07:30 a", nullptr},
      {"", nullptr},          {"   ", nullptr},
      {"24:00", nullptr},     {"7:60", nullptr},
      {"7:30:60", nullptr},   {"7:", nullptr},
      {"7.30", nullptr},      {"123", nullptr},
      {"7:30:00,5", nullptr}, {"17/05/2023 07:30", nullptr},
  };
  for (const auto& c : cases) {
    // t starts at -1, so a successful parse must write it, even for "0:0".
    TDateTime t = -1;
    const bool ok = h.SafeStrTotime(c.text, t);
    EXPECT_EQ(ok, c.read != nullptr) << '"' << c.text << '"';
    if (c.read != nullptr) {
      EXPECT_EQ(FormatDateTime(kTimePattern, t), c.read) << '"' << c.text << '"';
      // The one-argument form gives the same time when the text is accepted, and 0 when it is
      // refused.
      EXPECT_EQ(h.SafeStrTotime(c.text), t);
    } else {
      EXPECT_EQ(h.SafeStrTotime(c.text), 0.0) << '"' << c.text << '"';
    }
  }
}

TEST(ValidateTZID, CodesKnownNamesAndFallback) {
  THelperWrapper h;
  const struct {
    const char* zone;
    const char* resolved;
  } cases[] = {
      {"0", "Atlantic/Canary"},
      {"1", "Europe/Madrid"},
      {"Europe/Lisbon", "Europe/Lisbon"},
      {"europe/lisbon", "europe/lisbon"},  // any case, returned as written
      {"us/EASTERN", "us/EASTERN"},        // alias
      {"gb", "gb"},                        // alias
      {"Mars/Olympus", "Europe/Madrid"},
      {"", "Europe/Madrid"},
      {" 0", "Europe/Madrid"},
      {"Europe/Lisbon ", "Europe/Madrid"},
      {"localtime", "Europe/Madrid"},  // the server's own zone is not a plant zone
  };
  // The codes "0" and "1" map to fixed zone names. A known zone name in any case is kept as
  // written. An empty, padded, unknown or "localtime" zone falls back to Europe/Madrid.
  for (const auto& c : cases) EXPECT_EQ(h.ValidateTZID(c.zone), c.resolved) << '"' << c.zone << '"';
}

// Runs each case on a server whose own zone is Madrid, whatever the machine's.
class ServerInMadrid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    // tzset makes the C library read the new TZ, and TearDown restores the old value.
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was unset, so TearDown unsets it again rather than setting an empty value.
  std::optional<std::string> saved_;
  THelperWrapper h;
};

TEST_F(ServerInMadrid, GetTimeInzoneTimeConvertsWithSummerTime) {
  const struct {
    const char* zone;
    TDateTime server;
    const char* local;
  } cases[] = {
      {"0", At(2023, 7, 17, 12), "17/07/2023 11:00:00.000"},
      {"0", At(2023, 1, 15, 12), "15/01/2023 11:00:00.000"},
      {"0", At(2023, 1, 1, 0, 30, 0, 250), "31/12/2022 23:30:00.250"},
      {"europe/lisbon", At(2023, 7, 17, 12), "17/07/2023 11:00:00.000"},
      {"US/Eastern", At(2023, 7, 17, 12), "17/07/2023 06:00:00.000"},
      {"America/New_York", At(2023, 1, 15, 12), "15/01/2023 06:00:00.000"},
      {"Asia/Kolkata", At(2023, 1, 15, 12), "15/01/2023 16:30:00.000"},
      {"Asia/Kolkata", At(2023, 7, 17, 12), "17/07/2023 15:30:00.000"},
      {"1", At(2023, 7, 17, 12), "17/07/2023 12:00:00.000"},
      {"Mars/Olympus", At(2023, 7, 17, 12), "17/07/2023 12:00:00.000"},
      // 02:30 on 26/03/2023 never happened in Madrid: the value comes back unchanged.
      {"0", At(2023, 3, 26, 2, 30), "26/03/2023 02:30:00.000"},
      {"0", At(2023, 3, 26, 3, 30), "26/03/2023 02:30:00.000"},
  };
  for (const auto& c : cases) {
    // The server is in Madrid: noon in summer is 10:00 UTC, which is 11:00 on the Canaries, 06:00
    // in New York and 15:30 in Kolkata. In winter, noon is 11:00 UTC, which gives 11:00, 06:00 and
    // 16:30. 03:30 on 26/03 is 01:30 UTC, which is 02:30 on the Canaries.
    EXPECT_EQ(FormatDateTime(kFull, h.GetTimeInzoneTime(c.zone, c.server)), c.local)
        << c.zone << " at " << FormatDateTime(kFull, c.server);
  }
}

TEST(SanitizeFilename, ReplacesEveryForbiddenCharacter) {
  THelperWrapper h;
  const struct {
    std::string text;
    char with;
    std::string clean;
  } cases[] = {
      {"A/B:C", '_', "A_B_C"},
      {"a\"*<>?\\|b", '-', "a-------b"},
      {std::string("x\ty\x1f\r\n", 6) + '\0', '_', "x_y____"},
      {"Informe a\xC3\xB1o 2023-05.csv", '_', "Informe a\xC3\xB1o 2023-05.csv"},
      {"", '_', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.SanitizeFilename(c.text, c.with), c.clean) << c.text;
}

}  // namespace
}  // namespace calv
