/*
 * Tests the simulated meter's readings in Madrid time. They cover hourly, quarter-hourly and daily
 * profile windows, the two daylight-saving changes, and whether the three profiles add up. They
 * also check that no period is reported before it ends, that readings and serial numbers depend on
 * the seed, and the monthly closures per contract and the events. Each record's tag marks the end
 * of its period, with a summer flag that tells the doubled autumn hour apart. A final group
 * round-trips tags through the IEC time encodings.
 */
#include "metersim/meter_data.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "sim_time.h"

namespace calv::metersim {
namespace {

using namespace test;
using iec::TCurveKind;

// Renders each tag as local "date hour:minute" plus " S" or " W" from its summer flag, so that the
// two 02:00 hours of the autumn change compare as different strings.
std::vector<std::string> Tags(const std::vector<TSimProfileRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    out.push_back(date::format("%F %R", r.tag.local) + (r.tag.summer ? " S" : " W"));
  }
  return out;
}

class MeterDataTest : public ::testing::Test {
 protected:
  // Every test uses seed 7. The instant `later` falls after every window the tests ask for, so the
  // current time never cuts a profile short unless a test passes its own instant.
  TMeterData data{TSimMeter{}, 7, Madrid()};
  const SysSeconds later = MadridInstant(2025, 6, 1);
};

TEST_F(MeterDataTest, OrdinaryDayWindows) {
  const auto hourly = data.Profile(TCurveKind::Hourly, Local(2024, 3, 5), Local(2024, 3, 6), later);
  ASSERT_EQ(hourly.size(), 25u);  // both ends included
  EXPECT_EQ(Tags(hourly).front(), "2024-03-05 00:00 W");
  EXPECT_EQ(Tags(hourly).back(), "2024-03-06 00:00 W");
  // Both midnights are included, so a day has 24 * 4 + 1 = 97 quarters.
  EXPECT_EQ(data.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 5), Local(2024, 3, 6), later).size(), 97u);
  // An end of 23:44 lies off a quarter boundary, so 23:45 on the 6th is not reached and the count
  // drops from 97 to 96.
  EXPECT_EQ(data.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 5, 23, 45), Local(2024, 3, 6, 23, 44), later).size(),
            96u);
  // A window from 23:00 to midnight holds only the daily record tagged at the midnight that ends 5
  // March.
  const auto daily = data.Profile(TCurveKind::Daily, Local(2024, 3, 5, 23), Local(2024, 3, 6), later);
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(Tags(daily)[0], "2024-03-06 00:00 W");
  // A window whose start is after its end gives nothing.
  EXPECT_TRUE(data.Profile(TCurveKind::Hourly, Local(2024, 3, 6), Local(2024, 3, 5), later).empty());
}

TEST_F(MeterDataTest, SummerTimeStarts) {
  const auto hourly = Tags(data.Profile(TCurveKind::Hourly, Local(2024, 3, 31), Local(2024, 4, 1), later));
  ASSERT_EQ(hourly.size(), 24u);  // the hour from 02:00 to 03:00 never happens
  EXPECT_EQ(hourly[1], "2024-03-31 01:00 W");
  EXPECT_EQ(hourly[2], "2024-03-31 03:00 S");
  EXPECT_EQ(hourly.back(), "2024-04-01 00:00 S");
  const auto quarters = Tags(data.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 31), Local(2024, 4, 1), later));
  // The skipped hour removes four quarters: 97 - 4 = 93. Index 7 is 01:45 and index 8 jumps
  // straight to 03:00 summer time.
  ASSERT_EQ(quarters.size(), 93u);
  EXPECT_EQ(quarters[7], "2024-03-31 01:45 W");
  EXPECT_EQ(quarters[8], "2024-03-31 03:00 S");
}

TEST_F(MeterDataTest, SummerTimeEnds) {
  const auto hourly = Tags(data.Profile(TCurveKind::Hourly, Local(2024, 10, 27), Local(2024, 10, 28), later));
  ASSERT_EQ(hourly.size(), 26u);  // the hour from 02:00 to 03:00 happens twice
  EXPECT_EQ(hourly[2], "2024-10-27 02:00 S");
  EXPECT_EQ(hourly[3], "2024-10-27 02:00 W");
  EXPECT_EQ(hourly[4], "2024-10-27 03:00 W");
  const auto quarters = Tags(data.Profile(TCurveKind::QuarterHourly, Local(2024, 10, 27), Local(2024, 10, 28), later));
  // The repeated hour adds four quarters: 97 + 4 = 101. Index 11 is the last summer quarter (02:45
  // S), and the winter 02:00 follows it.
  ASSERT_EQ(quarters.size(), 101u);
  EXPECT_EQ(quarters[11], "2024-10-27 02:45 S");
  EXPECT_EQ(quarters[12], "2024-10-27 02:00 W");
  const auto daily = data.Profile(TCurveKind::Daily, Local(2024, 10, 26, 23), Local(2024, 10, 27), later);
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_TRUE(daily[0].tag.summer);  // the midnight before the change
}

TEST_F(MeterDataTest, ProfilesAddUp) {
  // Each hour is its four quarters, each day its hours, also on a 25-hour day.
  for (const auto day : {Local(2024, 3, 5), Local(2024, 10, 27), Local(2024, 3, 31)}) {
    const auto next = day + date::days(1);
    // Tags mark period ends, so each window starts one period after midnight and ends at the next
    // midnight. It then holds exactly the periods of `day`, and the daily record tagged at `next`
    // covers the same span.
    const auto quarters = data.Profile(TCurveKind::QuarterHourly, day + std::chrono::minutes(15), next, later);
    const auto hours = data.Profile(TCurveKind::Hourly, day + std::chrono::hours(1), next, later);
    const auto daily = data.Profile(TCurveKind::Daily, next, next, later);
    ASSERT_EQ(daily.size(), 1u);
    // The six value channels are checked one by one.
    for (size_t k = 0; k < 6; ++k) {
      uint64_t q = 0, h = 0;
      for (const auto& r : quarters) q += r.values[k];
      for (const auto& r : hours) h += r.values[k];
      EXPECT_EQ(q, h) << k;
      EXPECT_EQ(h, daily[0].values[k]) << k;
    }
  }
}

TEST_F(MeterDataTest, NothingBeforeItsPeriodEnds) {
  // At 14:20, the last quarter that has ended is the one tagged 14:15, and the day of 5 March has
  // not ended yet.
  const SysSeconds now = MadridInstant(2024, 3, 5, 14, 20);
  const auto quarters = Tags(data.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 5), Local(2024, 3, 6), now));
  EXPECT_EQ(quarters.back(), "2024-03-05 14:15 W");
  EXPECT_TRUE(data.Profile(TCurveKind::Daily, Local(2024, 3, 5, 23), Local(2024, 3, 6), now).empty());
  EXPECT_TRUE(data.Closures(1, Local(2024, 3, 1), Local(2024, 4, 1), now).size() == 7u);  // March not closed
}

TEST_F(MeterDataTest, SameSeedSameReadings) {
  const TMeterData twin(TSimMeter{}, 7, Madrid());
  const TMeterData other(TSimMeter{}, 8, Madrid());
  const auto a = data.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 5), Local(2024, 3, 6), later);
  const auto b = twin.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 5), Local(2024, 3, 6), later);
  const auto c = other.Profile(TCurveKind::QuarterHourly, Local(2024, 3, 5), Local(2024, 3, 6), later);
  ASSERT_EQ(a.size(), b.size());
  size_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].values, b[i].values);
    differ += a[i].values != c[i].values ? 1 : 0;
  }
  // A different seed must change more than half of the quarter values, not just a few.
  EXPECT_GT(differ, a.size() / 2);
  EXPECT_EQ(data.SerialNumber(), twin.SerialNumber());
  EXPECT_NE(data.SerialNumber(), other.SerialNumber());
  EXPECT_EQ(TMeterData(TSimMeter{1, 1, 1, 'G', 1000}, 7, Madrid()).SerialNumber(), "G1000");
}

TEST_F(MeterDataTest, ClosuresOfThreeContracts) {
  // Read on 05/03/2024 from 04/02: only the closure ending 01/03/2024 00:00.
  const SysSeconds now = MadridInstant(2024, 3, 5, 10);
  for (int contract : {1, 2, 3}) {
    // The window starts after 1 February, yet the February closure is still returned because its
    // end, 1 March, lies in the window. Contract 1 gives 7 records, contract 2 gives 4 and
    // contract 3 gives 2, one per tariff in tariff order.
    const auto closures = data.Closures(contract, Local(2024, 2, 4, 3), Local(2024, 3, 5), now);
    ASSERT_EQ(closures.size(), contract == 1 ? 7u : contract == 2 ? 4u : 2u) << contract;
    for (size_t i = 0; i < closures.size(); ++i) {
      EXPECT_EQ(closures[i].tariff, static_cast<int>(i));
      EXPECT_EQ(closures[i].start.local, Local(2024, 2, 1));
      EXPECT_EQ(closures[i].end.local, Local(2024, 3, 1));
      EXPECT_GE(closures[i].activeAbs, closures[i].activeInc);
    }
  }
  // A period across the start of summer time: starts in winter, ends in summer.
  const auto april = data.Closures(3, Local(2024, 4, 1), Local(2024, 4, 2), later);
  ASSERT_FALSE(april.empty());
  EXPECT_FALSE(april[0].start.summer);
  EXPECT_TRUE(april[0].end.summer);
  // Contract 4 gives no closures over a whole year.
  EXPECT_TRUE(data.Closures(4, Local(2024, 1, 1), Local(2024, 12, 31), later).empty());
}

TEST_F(MeterDataTest, EventsInTheWindowAndBothTimeChanges) {
  const auto changes =
      data.Events(TEventTypeIEC::TSincronizacion_y_cambio_de_hora, Local(2024, 1, 1), Local(2024, 12, 31), later);
  std::vector<std::string> seen;
  for (const auto& e : changes) {
    // Only records at address 50 or above are kept. The test expects exactly the two clock changes
    // there, each tagged with the first local time after the change.
    if (e.address >= 50) {
      seen.push_back(std::to_string(e.address) + " " + date::format("%F %R", e.tag.local) + (e.tag.summer ? " S" : " W"));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"50 2024-03-31 03:00 S", "51 2024-10-27 02:00 W"}));
  const auto week = data.Events(TEventTypeIEC::TIntrusismo, Local(2024, 3, 1), Local(2024, 3, 8), later);
  EXPECT_FALSE(week.empty());
  // Every event of the week lies within the window, both ends included, and the events come in
  // non-decreasing time order.
  for (size_t i = 0; i < week.size(); ++i) {
    EXPECT_GE(week[i].tag.local, Local(2024, 3, 1));
    EXPECT_LE(week[i].tag.local, Local(2024, 3, 8));
    if (i > 0) {
      EXPECT_LE(week[i - 1].tag.local, week[i].tag.local);
    }
  }
}

TEST(MeterDataTags, Encodings) {
  const TSimTag tag{Local(2024, 3, 5, 14, 15), false};
  EXPECT_EQ(EncodeTagA(tag), (iec::TTimeA{0x0F, 0x0E, 0x45, 0x03, 0x18}));
  EXPECT_EQ(EncodeTagA({Local(2024, 10, 27, 2, 0), true}), (iec::TTimeA{0x00, 0x82, 0xFB, 0x0A, 0x18}));
  // 42 seconds in bits 10-15 of the leading little-endian word.
  EXPECT_EQ(EncodeTagB(tag, 42), (std::array<uint8_t, 7>{0x00, 0xA8, 0x0F, 0x0E, 0x45, 0x03, 0x18}));
  LocalSeconds back;
  // Decoding an encoded tag gives back the same local time.
  ASSERT_TRUE(DecodeTagA(iec::DecodeTimeA(EncodeTagA(tag)), back));
  EXPECT_EQ(back, tag.local);
  // DecodeTagA must refuse both of these hand-made five-byte tags.
  EXPECT_FALSE(DecodeTagA(iec::DecodeTimeA(std::array<uint8_t, 5>{0, 0, 5, 0, 0x18}), back));
  EXPECT_FALSE(DecodeTagA(iec::DecodeTimeA(std::array<uint8_t, 5>{0, 24, 5, 3, 0x18}), back));
}

}  // namespace
}  // namespace calv::metersim
