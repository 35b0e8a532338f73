// One bad record, closure or event, or a line slower than its time-out, makes a read not
// clean. The good readings of such a read are kept at once, and what it left due is read once
// more; on its second read not clean it is taken as it stands, the log file names it once,
// and the readings after it go on. Nothing is kept under a date the meter never had, and no
// progress moves past what was kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;
using iec::TCurveKind;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};
constexpr int kLimitMs = 120000;

int CountTaken(const LogFileLines& logFile) {
  const auto lines = logFile.Lines();
  return CountStarting(lines, "Meter M1 - ");
}

// ---------------------------------------------------------------------------------------
// Profiles

// The record of 11/03 at `hour`:`minute`, found by its tag.
bool RecordAt(const iec::Bytes& f, TCurveKind kind, int hour, int minute) {
  return f.size() >= iec::kProfileRecordLength && f[iec::kOffType] == iec::kTypeIntervalRecord &&
         f[iec::kOffRecordAddress] == (kind == TCurveKind::Hourly ? 11 : 12) && (f[51] & 0x1F) == 11 &&
         (f[50] & 0x1F) == hour && (f[49] & 0x3F) == minute;
}

enum class Fault { FarFuture, OutOfOrder, MissingAddress, SlowLineWithGap };

struct ProfileCase {
  std::string name;
  TCurveKind kind;
  Fault fault;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class AProfileDayReadNotClean : public ::testing::TestWithParam<ProfileCase> {};

// The meter's clock is 13/03 06:00; the profile was read up to 11/03, whose record of 10:00
// (hourly) or 10:30 (quarter-hourly) is the bad one.
TEST_P(AProfileDayReadNotClean, KeepsItsGoodRecordsIsReadOnceMoreThenTakenAsItStands) {
  const ProfileCase& c = GetParam();
  const bool hourly = c.kind == TCurveKind::Hourly;
  const int badMinute = hourly ? 0 : 30;
  // The interval whose record is not kept, and the record the log names as not kept.
  int missingHour = 10;
  std::string notKept = "Record 2024-03-11 10:" + std::string(hourly ? "00" : "30") + ":00 (Invierno)";

  std::unique_ptr<MeterLine> line;
  SimLine* slow = nullptr;
  if (c.fault == Fault::SlowLineWithGap) {
    // Every answer comes after the time-out: every request goes out twice.
    metersim::TSimServerOptions options;
    options.lineDelay = std::chrono::milliseconds(40);
    auto sim = std::make_unique<SimLine>(Link::Tcp, std::vector{kSim}, Dt(2024, 3, 13, 6), options);
    ASSERT_TRUE(sim->started) << sim->startError;
    sim->conx.TIMEOUT = 0;
    sim->Station([&](metersim::TMeterSimStation& s) {
      s.Faults().gaps = {metersim::test::Local(2024, 3, 11, 10, badMinute)};
    });
    slow = sim.get();
    notKept.clear();
    line = std::move(sim);
  } else {
    auto served = std::make_unique<ServedLine>(ServedLine::Via::Tcp, std::vector{kSim}, Dt(2024, 3, 13, 6));
    ASSERT_TRUE(served->ok());
    const TCurveKind kind = c.kind;
    switch (c.fault) {
      case Fault::FarFuture:
        notKept = "Record 2099-03-11 10:" + std::string(hourly ? "00" : "30") + ":00 (Invierno)";
        served->Rewrite([kind, badMinute](iec::Bytes& f) {
          if (RecordAt(f, kind, 10, badMinute)) Spoil(f, [](iec::Bytes& r) { r[53] = 99; });
        });
        break;
      case Fault::OutOfOrder:
        // The record after 10:00 comes tagged 10:00 (the 11:00 record, or the 10:30 one).
        if (hourly) missingHour = 11;
        notKept = "Record 2024-03-11 10:00:00 (Invierno)";
        served->Rewrite([kind, hourly](iec::Bytes& f) {
          if (RecordAt(f, kind, hourly ? 11 : 10, hourly ? 0 : 30)) {
            Spoil(f, [hourly](iec::Bytes& r) {
              if (hourly) {
                r[50] = static_cast<uint8_t>((r[50] & 0xE0) | 10);
              } else {
                r[49] = static_cast<uint8_t>(r[49] & 0xC0);
              }
            });
          }
        });
        break;
      case Fault::MissingAddress:
        // The third object comes without its address.
        served->Rewrite([kind, badMinute](iec::Bytes& f) {
          if (RecordAt(f, kind, 10, badMinute)) Spoil(f, [](iec::Bytes& r) { r[iec::kOffObjects + 12] = 0; });
        });
        break;
      case Fault::SlowLineWithGap: break;
    }
    line = std::move(served);
  }
  const std::string missing =
      "2024-03-11 " + std::string(missingHour < 10 ? "0" : "") + std::to_string(missingHour) + ":" +
      (hourly ? "00" : "30") + ":00 (Invierno)";

  LogFileLines logFile;
  std::vector<bool> ok;
  std::vector<TDateTime> last;
  std::vector<int> taken;  // log-file lines after each read
  std::vector<std::vector<Row>> kept;
  ScriptRun run(
      *line, OneMeter(kSim), [&](ScriptedIecReader& r) {
        r.Connect();
        if (!r.OpenSession(0)) return;
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        TDateTime& progress = hourly ? d.fecha_ult_curva_2 : d.fecha_ult_curva_1;
        progress = Dt(2024, 3, 11);
        for (int read = 0; read < 2; ++read) {
          // Each try starts with empty readings.
          d.CurvaHoraria.clear();
          d.CurvaQHoraria.clear();
          ok.push_back(r.ReadCurveRange(0, static_cast<int>(c.kind), progress));
          last.push_back(progress);
          taken.push_back(CountTaken(logFile));
          kept.push_back(RowsOf(d, c.kind));
        }
        r.CloseSession(0);
      },
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(ok.size(), 2u);

  // What the meter has of 11/03 and 12/03 (the first record closes 10/03, and is not asked for
  // as the day's own), without the interval whose record is not kept.
  const auto all = RowsOf(line->Data(1, 1).Profile(c.kind, LocalOf(Dt(2024, 3, 11, 0, 1)), LocalOf(Dt(2024, 3, 13)),
                                                   line->SimNow()));
  std::vector<Row> want;
  std::copy_if(all.begin(), all.end(), std::back_inserter(want),
               [&](const Row& row) { return std::get<0>(row) != missing.substr(0, 19); });
  ASSERT_EQ(want.size(), all.size() - 1);
  // The records of 11/03 as its read takes them: up to the one at midnight closing it.
  std::vector<Row> firstDay;
  std::copy_if(want.begin(), want.end(), std::back_inserter(firstDay),
               [](const Row& row) { return std::get<0>(row) <= "2024-03-12 00:00:00"; });

  // The first read: the day stays due, its good records are kept, nothing in the log file.
  EXPECT_FALSE(ok[0]);
  EXPECT_EQ(last[0], Dt(2024, 3, 11));
  EXPECT_EQ(taken[0], 0);
  if (slow == nullptr) {
    EXPECT_EQ(kept[0], firstDay);
  } else {
    // A slow line may lose a record of its own; what it kept is the meter's, each once.
    EXPECT_TRUE(std::includes(firstDay.begin(), firstDay.end(), kept[0].begin(), kept[0].end()));
    EXPECT_GE(kept[0].size() + 2, firstDay.size());
  }

  // The second read takes the day as it stands, names it once in the log file, and reads on.
  EXPECT_TRUE(ok[1]);
  EXPECT_EQ(last[1], Dt(2024, 3, 13));
  EXPECT_EQ(taken[1], 1);
  std::set<Row> stored(kept[0].begin(), kept[0].end());
  stored.insert(kept[1].begin(), kept[1].end());
  EXPECT_EQ(std::vector<Row>(stored.begin(), stored.end()), want);
  const std::string day = "Meter M1 - " + std::string(hourly ? "Horaria" : "Cuartihoraria") +
                          " profile, day 11/03/2024 taken as it stands after a second read not clean, without 1 "
                          "records: " +
                          missing;
  EXPECT_EQ(logFile.Lines(),
            std::vector<std::string>{notKept.empty() ? day : day + "; not kept: " + notKept});
}

INSTANTIATE_TEST_SUITE_P(
    IecUncleanReads, AProfileDayReadNotClean,
    ::testing::Values(ProfileCase{"HourlyFarFuture", TCurveKind::Hourly, Fault::FarFuture},
                      ProfileCase{"HourlyOutOfOrder", TCurveKind::Hourly, Fault::OutOfOrder},
                      ProfileCase{"HourlyMissingAddress", TCurveKind::Hourly, Fault::MissingAddress},
                      ProfileCase{"HourlySlowLineWithGap", TCurveKind::Hourly, Fault::SlowLineWithGap},
                      ProfileCase{"QuarterHourlyFarFuture", TCurveKind::QuarterHourly, Fault::FarFuture},
                      ProfileCase{"QuarterHourlyOutOfOrder", TCurveKind::QuarterHourly, Fault::OutOfOrder},
                      ProfileCase{"QuarterHourlyMissingAddress", TCurveKind::QuarterHourly, Fault::MissingAddress},
                      ProfileCase{"QuarterHourlySlowLineWithGap", TCurveKind::QuarterHourly, Fault::SlowLineWithGap}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace calv
