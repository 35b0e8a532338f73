// Ten consecutive days of all three load profiles read from the simulated meter with a clock
// that moves a day at a time, across each change of summer time: every record arrives once,
// none is missing, and the last-read dates move on every day.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;
using iec::TCurveKind;

const metersim::TSimMeter kSim{3, 7, 4321, 'Z', 0};
constexpr int kDays = 10;
constexpr int64_t kDayMs = 86400000;

struct DayResult {
  std::array<bool, 4> ok{};         // by kind
  std::array<TDateTime, 4> last{};  // last-read date after the day, by kind
};

// Opens one session and reads each day's profiles with the clock at 06:00 of the day after.
std::vector<DayResult> ReadDays(SimLine& line, TDateTime firstDay, const std::vector<int>& kinds, bool oldWindow,
                                TEmeter870_data& out) {
  std::vector<DayResult> days;
  std::vector<DevicePtr> meters;
  meters.push_back(IecMeter(kSim, "M7"));
  ScriptRun run(
      line, std::move(meters),
      [&](ScriptedIecReader& r) {
        r.Connect();
        if (!r.OpenSession(0)) return;
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        d.fecha_ult_curva_1 = d.fecha_ult_curva_2 = d.fecha_ult_curva_3 = firstDay;
        TDateTime* last[] = {nullptr, &d.fecha_ult_curva_1, &d.fecha_ult_curva_2, &d.fecha_ult_curva_3};
        for (int k = 0; k < kDays; ++k) {
          DayResult day;
          for (int kind : kinds) {
            day.ok[static_cast<size_t>(kind)] = r.ReadCurveRange(0, kind, *last[kind]);
            day.last[static_cast<size_t>(kind)] = *last[kind];
          }
          days.push_back(day);
          line.clock.AdvanceMs(kDayMs);
        }
        r.CloseSession(0);
      },
      oldWindow, 1);
  EXPECT_TRUE(run.finished);
  out = run.Meter(0).DATAEM;
  return days;
}

class MultiDay : public ::testing::TestWithParam<std::tuple<std::string, TDateTime>> {};

TEST_P(MultiDay, EveryRecordOnceAndTheLastReadDatesMoveOnDaily) {
  const TDateTime first = std::get<1>(GetParam());
  SimLine line(Link::Tcp, {kSim}, first + 1 + 0.25);
  ASSERT_TRUE(line.started) << line.startError;
  TEmeter870_data d;
  const auto days = ReadDays(line, first, {3, 2, 1}, false, d);
  ASSERT_EQ(days.size(), static_cast<size_t>(kDays));
  for (int k = 0; k < kDays; ++k) {
    SCOPED_TRACE("day " + std::to_string(k));
    for (int kind : {1, 2, 3}) {
      EXPECT_TRUE(days[static_cast<size_t>(k)].ok[static_cast<size_t>(kind)]) << "kind " << kind;
      EXPECT_EQ(days[static_cast<size_t>(k)].last[static_cast<size_t>(kind)], first + k + 1) << "kind " << kind;
    }
  }
  const TDateTime end = first + kDays;
  const metersim::TMeterData& data = line.Data(kSim.linkAddress, kSim.pm);
  const auto now = line.SimNow();
  // Midnight to midnight; the midnight that opens the first day closes the day before it.
  for (TCurveKind kind : {TCurveKind::QuarterHourly, TCurveKind::Hourly}) {
    SCOPED_TRACE(iec::CurveKindName(static_cast<int>(kind)));
    const auto want = RowsOf(data.Profile(kind, LocalOf(first + 1.0 / 1440), LocalOf(end), now));
    const auto got = RowsOf(d, kind);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  }
  EXPECT_EQ(RowsOf(d, TCurveKind::Daily),
            RowsOf(data.Profile(TCurveKind::Daily, LocalOf(first + 1), LocalOf(end), now)));
  EXPECT_EQ(d.CurvaQHoraria.size(), static_cast<size_t>(kDays));
  EXPECT_EQ(d.CurvaHoraria.size(), static_cast<size_t>(kDays));
  EXPECT_EQ(d.CurvaDiaria.size(), static_cast<size_t>(kDays));
}

INSTANTIATE_TEST_SUITE_P(IecReader, MultiDay,
                         ::testing::Values(std::make_tuple("SummerTimeStarts", Dt(2024, 3, 26)),
                                           std::make_tuple("SummerTimeEnds", Dt(2024, 10, 22))),
                         [](const auto& info) { return std::get<0>(info.param); });

// With the quarter-hourly period ending a minute short of a day, the last record of every
// day falls outside its period: each range starts a quarter earlier than the one before. The
// meter ends each period, so every day is complete and nothing is lost, but the ranges drift.
TEST(IecMultiDay, TheQuarterHourlyPeriodAsFirstWrittenDrifts) {
  const TDateTime first = Dt(2024, 3, 5);
  SimLine line(Link::Tcp, {kSim}, first + 1 + 0.25);
  ASSERT_TRUE(line.started) << line.startError;
  TEmeter870_data d;
  const auto days = ReadDays(line, first, {1}, true, d);
  ASSERT_EQ(days.size(), static_cast<size_t>(kDays));
  for (int k = 0; k < kDays; ++k) {
    SCOPED_TRACE("day " + std::to_string(k));
    const DayResult& day = days[static_cast<size_t>(k)];
    EXPECT_TRUE(day.ok[1]);
    EXPECT_NEAR(day.last[1], Dt(2024, 3, 5 + k) + (23 * 60 + 45 - 15 * k) / 1440.0, 1e-6);
  }
  EXPECT_EQ(d.CurvaQHoraria.size(), static_cast<size_t>(kDays));
}

}  // namespace
}  // namespace calv
