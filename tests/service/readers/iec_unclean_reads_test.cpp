// Only the meter's own word writes a record off. A record it refuses (a bad tag, an object
// short, a time off the profile's intervals) costs only itself: the good records of the read
// are kept at once, the day stays due, and when the meter sends the same record again at the
// next read the day is taken as it stands, with one log-file line naming what it goes
// without. What the line may have lost (a reply lost, a frame late or copied, a slow line) is
// asked for again, however often; nothing the meter holds is written off, and nothing is kept
// twice or under a date the meter never had.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// A simulated meter behind a slow line: each way takes 100 ms, so an answer comes 200 ms after
// its request, at least: past the first wait (150 ms with a time-out of 100) however the
// threads are scheduled, and well inside the repetition's. Every request goes out twice.
std::unique_ptr<SimLine> SlowLine(TDateTime now) {
  metersim::TSimServerOptions options;
  options.lineDelay = std::chrono::milliseconds(100);
  auto line = std::make_unique<SimLine>(Link::Tcp, std::vector{kSim}, now, options);
  line->conx.TIMEOUT = 100;
  return line;
}

// ---------------------------------------------------------------------------------------
// Profiles

// The record of 11/03 at `hour`:`minute`, found by its tag.
bool RecordAt(const iec::Bytes& f, TCurveKind kind, int hour, int minute) {
  return f.size() >= iec::kProfileRecordLength && f[iec::kOffType] == iec::kTypeIntervalRecord &&
         f[iec::kOffRecordAddress] == (kind == TCurveKind::Hourly ? 11 : 12) && (f[51] & 0x1F) == 11 &&
         (f[50] & 0x1F) == hour && (f[49] & 0x3F) == minute;
}

// The record sent with its sixth object left out, as a record of five objects.
void OneObjectShort(iec::Bytes& f) {
  iec::Bytes asdu(f.begin() + 7, f.end() - 2);
  asdu.erase(asdu.begin() + (iec::kOffObjects - 7) + 30, asdu.begin() + (iec::kOffObjects - 7) + 36);
  asdu[1] = 5;
  f = iec::BuildUserDataFrame(f[iec::kOffControl], iec::FrameLinkAddress(f), asdu);
}

// "2024-03-11 10:30:00 (Invierno)"
std::string Interval(int hour, int minute) {
  char text[40];
  std::snprintf(text, sizeof text, "2024-03-11 %02d:%02d:00 (Invierno)", hour, minute);
  return text;
}

enum class Fault { FarFuture, OutOfOrder, MissingAddress, OffGrid, OneObjectShort };

struct ProfileCase {
  std::string name;
  TCurveKind kind;
  Fault fault;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class AProfileDayWithARefusedRecord : public ::testing::TestWithParam<ProfileCase> {};

// The meter's clock is 13/03 06:00; the profile was read up to 11/03, whose record of 10:00
// (hourly) or 10:30 (quarter-hourly) is the one refused, at both reads.
TEST_P(AProfileDayWithARefusedRecord, KeepsItsGoodRecordsIsReadOnceMoreThenTakenAsItStands) {
  const ProfileCase& c = GetParam();
  const bool hourly = c.kind == TCurveKind::Hourly;
  const int badMinute = hourly ? 0 : 30;
  // The interval whose record is not kept, and the record the log names as not kept.
  int missingHour = 10;
  std::string notKept = "Record " + Interval(10, badMinute);

  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 13, 6));
  ASSERT_TRUE(line.ok());
  const TCurveKind kind = c.kind;
  switch (c.fault) {
    case Fault::FarFuture:
      notKept = "Record 2099" + Interval(10, badMinute).substr(4);
      line.Rewrite([kind, badMinute](iec::Bytes& f) {
        if (RecordAt(f, kind, 10, badMinute)) Spoil(f, [](iec::Bytes& r) { r[53] = 99; });
      });
      break;
    case Fault::OutOfOrder:
      // The record after 10:00 comes tagged 10:00 (the 11:00 record, or the 10:30 one).
      if (hourly) missingHour = 11;
      notKept = "Record " + Interval(10, 0);
      line.Rewrite([kind, hourly](iec::Bytes& f) {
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
      line.Rewrite([kind, badMinute](iec::Bytes& f) {
        if (RecordAt(f, kind, 10, badMinute)) Spoil(f, [](iec::Bytes& r) { r[iec::kOffObjects + 12] = 0; });
      });
      break;
    case Fault::OffGrid:
      // Tagged seven minutes past its interval's end: it would take that interval's slot.
      notKept = "Record " + Interval(10, badMinute + 7);
      line.Rewrite([kind, badMinute](iec::Bytes& f) {
        if (RecordAt(f, kind, 10, badMinute)) Spoil(f, [badMinute](iec::Bytes& r) {
            r[49] = static_cast<uint8_t>((r[49] & 0xC0) | (badMinute + 7));
          });
      });
      break;
    case Fault::OneObjectShort:
      line.Rewrite([kind, badMinute](iec::Bytes& f) {
        if (RecordAt(f, kind, 10, badMinute)) OneObjectShort(f);
      });
      break;
  }
  const std::string missing = Interval(missingHour, hourly ? 0 : 30);

  LogFileLines logFile;
  std::vector<bool> ok;
  std::vector<TDateTime> last;
  std::vector<int> taken;  // log-file lines after each read
  std::vector<std::vector<Row>> kept;
  ScriptRun run(
      line, OneMeter(kSim), [&](ScriptedIecReader& r) {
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
  const auto all = RowsOf(line.Data(1, 1).Profile(c.kind, LocalOf(Dt(2024, 3, 11, 0, 1)), LocalOf(Dt(2024, 3, 13)),
                                                  line.SimNow()));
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
  EXPECT_EQ(kept[0], firstDay);

  // The second read asks for the day from what it lacks, takes it as it stands, names it once
  // in the log file, and reads on.
  EXPECT_TRUE(ok[1]);
  EXPECT_EQ(last[1], Dt(2024, 3, 13));
  EXPECT_EQ(taken[1], 1);
  std::set<Row> stored;
  for (const auto& rows : kept) stored.insert(rows.begin(), rows.end());
  EXPECT_EQ(std::vector<Row>(stored.begin(), stored.end()), want);
  const std::string profile = hourly ? "Horaria" : "Cuartihoraria";
  EXPECT_EQ(logFile.Lines(), std::vector<std::string>{"Meter M1 - " + profile +
                                                      " profile, day 11/03/2024 taken as it stands after a second "
                                                      "read not clean, without 1 records: " +
                                                      missing + "; not kept: " + notKept});
}

INSTANTIATE_TEST_SUITE_P(
    IecUncleanReads, AProfileDayWithARefusedRecord,
    ::testing::Values(ProfileCase{"HourlyFarFuture", TCurveKind::Hourly, Fault::FarFuture},
                      ProfileCase{"HourlyOutOfOrder", TCurveKind::Hourly, Fault::OutOfOrder},
                      ProfileCase{"HourlyMissingAddress", TCurveKind::Hourly, Fault::MissingAddress},
                      ProfileCase{"HourlyOffGrid", TCurveKind::Hourly, Fault::OffGrid},
                      ProfileCase{"HourlyOneObjectShort", TCurveKind::Hourly, Fault::OneObjectShort},
                      ProfileCase{"QuarterHourlyFarFuture", TCurveKind::QuarterHourly, Fault::FarFuture},
                      ProfileCase{"QuarterHourlyOutOfOrder", TCurveKind::QuarterHourly, Fault::OutOfOrder},
                      ProfileCase{"QuarterHourlyMissingAddress", TCurveKind::QuarterHourly, Fault::MissingAddress},
                      ProfileCase{"QuarterHourlyOffGrid", TCurveKind::QuarterHourly, Fault::OffGrid},
                      ProfileCase{"QuarterHourlyOneObjectShort", TCurveKind::QuarterHourly, Fault::OneObjectShort}),
    [](const auto& info) { return info.param.name; });

// Faults of the line, not of the meter: a late copy of an answer the read took, replies lost
// at different records on two reads on two days, a slow line. The day is read again until
// the meter has said what it lacks; nothing the meter holds is written off, and only a genuine
// gap is, with its line.
struct LineCase {
  std::string name;
  TCurveKind kind;
  // What each read (0, 1, ...) meets on a served line; none: a slow line (SlowLine).
  std::function<void(ServedLine&, int read)> arm;
  bool gap = false;  // the meter lacks the record of 10:00 (10:30)
  int reads = 1;     // the read that takes the day (a slow line: at most this one)
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class AProfileDayOnALineThatMisleads : public ::testing::TestWithParam<LineCase> {};

// The reader's clock: 12/03 06:00 at the first read, a day later at each read after it.
TEST_P(AProfileDayOnALineThatMisleads, NothingTheMeterHoldsIsWrittenOff) {
  const LineCase& c = GetParam();
  const bool hourly = c.kind == TCurveKind::Hourly;
  const int gapMinute = hourly ? 0 : 30;
  std::unique_ptr<MeterLine> line;
  ServedLine* served = nullptr;
  if (c.arm) {
    auto l = std::make_unique<ServedLine>(ServedLine::Via::Tcp, std::vector{kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(l->ok());
    served = l.get();
    line = std::move(l);
  } else {
    auto l = SlowLine(Dt(2024, 3, 12, 6));
    ASSERT_TRUE(l->started) << l->startError;
    if (c.gap) {
      l->Station([&](metersim::TMeterSimStation& s) {
        s.Faults().gaps = {metersim::test::Local(2024, 3, 11, 10, gapMinute)};
      });
    }
    line = std::move(l);
  }
  LogFileLines logFile;
  std::vector<bool> ok;
  std::vector<TDateTime> last;
  std::set<Row> stored;
  ScriptRun run(
      *line, OneMeter(kSim), [&](ScriptedIecReader& r) {
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        TDateTime& progress = hourly ? d.fecha_ult_curva_2 : d.fecha_ult_curva_1;
        progress = Dt(2024, 3, 11);
        // On a busy machine a slow line may still lose a request and its repetition: the day
        // is then read again, a few times at most.
        const int reads = c.arm ? c.reads : 4;
        for (int read = 0; read < reads && (read == 0 || !ok.back()); ++read) {
          if (read > 0) line->clock.AdvanceMs(24 * 3600000);
          if (served != nullptr) c.arm(*served, read);
          // A lost reply may have ended the link: each read opens it and a session anew.
          r.Disconnect();
          r.Connect();
          if (!r.OpenSession(0)) return;
          d.CurvaHoraria.clear();
          d.CurvaQHoraria.clear();
          ok.push_back(r.ReadCurveRange(0, static_cast<int>(c.kind), progress));
          last.push_back(progress);
          for (const Row& row : RowsOf(d, c.kind)) stored.insert(row);
          r.CloseSession(0);
        }
      },
      false, 2, false, 4 * kLimitMs);
  ASSERT_TRUE(run.finished);
  ASSERT_FALSE(ok.empty());

  // The read that takes the day, and none before it: the progress moves only then.
  if (c.arm) {
    EXPECT_EQ(ok.size(), static_cast<size_t>(c.reads));
  }
  EXPECT_TRUE(ok.back());
  for (size_t i = 0; i + 1 < ok.size(); ++i) EXPECT_EQ(last[i], Dt(2024, 3, 11)) << "read " << i;
  // Every record the meter has of 11/03 is kept, and nothing it does not have: at most the
  // record closing 10/03 and those of the days read after it besides.
  const auto without = [&](std::vector<Row> rows) {
    const std::string gap = Interval(10, gapMinute).substr(0, 19);
    if (c.gap) {
      rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& row) { return std::get<0>(row) == gap; }),
                 rows.end());
    }
    return rows;
  };
  const auto day = without(RowsOf(line->Data(1, 1).Profile(c.kind, LocalOf(Dt(2024, 3, 11, 0, 1)),
                                                           LocalOf(Dt(2024, 3, 12)), line->SimNow())));
  const auto had = without(RowsOf(line->Data(1, 1).Profile(c.kind, LocalOf(Dt(2024, 3, 10, 23, 59)),
                                                           LocalOf(Dt(2024, 3, 20)), line->SimNow())));
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), day.begin(), day.end()));
  EXPECT_TRUE(std::includes(had.begin(), had.end(), stored.begin(), stored.end()));
  // Only a genuine gap is written off, with one line naming it.
  const auto lines = logFile.Lines();
  if (!c.gap) {
    EXPECT_EQ(lines, std::vector<std::string>{});
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Meter M1 - " + std::string(hourly ? "Horaria" : "Cuartihoraria") +
                                 " profile, day 11/03/2024 taken as it stands after ",
                             0),
              0u)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("without 1 records: " + Interval(10, gapMinute))) << lines[0];
  }
}

// Holds a copy of the reply carrying the record of 11/03 at `copyHour`:`copyMinute`, and
// sends it again just before the reply with the record at `beforeHour`:`beforeMinute`.
std::function<void(ServedLine&, int)> LateCopy(TCurveKind kind, int copyHour, int copyMinute, int beforeHour,
                                               int beforeMinute) {
  return [=](ServedLine& line, int) {
    line.Rewrite([=, copy = std::optional<iec::Bytes>()](iec::Bytes& reply) mutable {
      if (RecordAt(reply, kind, copyHour, copyMinute)) copy = reply;
      if (copy && RecordAt(reply, kind, beforeHour, beforeMinute)) {
        reply.insert(reply.begin(), copy->begin(), copy->end());
      }
    });
  };
}

// The replies with the record at 20:00, then with the one at 22:00 (a day later), and their
// repetitions are lost; the third read finds the line whole.
void LostAtDifferentRecords(ServedLine& line, int read) {
  line.Station([read](metersim::TMeterSimStation& s) {
    s.Faults().garbleAt = metersim::test::Local(2024, 3, 11, read == 0 ? 20 : 22);
    s.Faults().garble.remaining = read < 2 ? 2 : 0;
  });
}

INSTANTIATE_TEST_SUITE_P(
    IecUncleanReads, AProfileDayOnALineThatMisleads,
    ::testing::Values(LineCase{"HourlyFirstRecordLate", TCurveKind::Hourly, LateCopy(TCurveKind::Hourly, 0, 0, 4, 0)},
                      LineCase{"HourlyCopyFivePollsBack", TCurveKind::Hourly, LateCopy(TCurveKind::Hourly, 2, 0, 7, 0)},
                      LineCase{"HourlyLostAtDifferentRecords", TCurveKind::Hourly, LostAtDifferentRecords, false, 3},
                      LineCase{"HourlySlowLine", TCurveKind::Hourly, {}, false, 4},
                      LineCase{"HourlySlowLineWithGap", TCurveKind::Hourly, {}, true, 4},
                      LineCase{"QuarterHourlyFirstRecordLate", TCurveKind::QuarterHourly,
                               LateCopy(TCurveKind::QuarterHourly, 0, 0, 1, 0)},
                      LineCase{"QuarterHourlyCopyFivePollsBack", TCurveKind::QuarterHourly,
                               LateCopy(TCurveKind::QuarterHourly, 0, 30, 1, 45)},
                      LineCase{"QuarterHourlyLostAtDifferentRecords", TCurveKind::QuarterHourly,
                               LostAtDifferentRecords, false, 3},
                      LineCase{"QuarterHourlySlowLine", TCurveKind::QuarterHourly, {}, false, 4},
                      LineCase{"QuarterHourlySlowLineWithGap", TCurveKind::QuarterHourly, {}, true, 4}),
    [](const auto& info) { return info.param.name; });

// The daily totals of a day the meter has none of, on a slow line: the meter's end of data
// answers the poll after the confirmation, so the day is read, with its line, and the next
// day after it; it is not held for ever.
TEST(IecUncleanReads, ADayWithoutDailyTotalsOnASlowLineIsReadOnTheMetersWord) {
  const auto slow = SlowLine(Dt(2024, 3, 13, 6));
  SimLine& line = *slow;
  ASSERT_TRUE(line.started) << line.startError;
  // The totals of 11/03 are tagged 12/03 00:00.
  line.Station([](metersim::TMeterSimStation& s) { s.Faults().gaps = {metersim::test::Local(2024, 3, 12)}; });
  LogFileLines logFile;
  std::vector<bool> ok;
  ScriptRun run(
      line, OneMeter(kSim), [&](ScriptedIecReader& r) {
        r.Connect();
        if (!r.OpenSession(0)) return;
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        d.fecha_ult_curva_3 = Dt(2024, 3, 11);
        // A busy machine may still lose a request and its repetition: read again, a few times.
        for (int read = 0; read < 4 && (read == 0 || !ok.back()); ++read) {
          ok.push_back(r.ReadCurveRange(0, 3, d.fecha_ult_curva_3));
        }
        r.CloseSession(0);
      },
      false, 2, false, 4 * kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(ok.back());
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  EXPECT_EQ(d.fecha_ult_curva_3, Dt(2024, 3, 13));
  ASSERT_FALSE(d.CurvaDiaria.empty());
  EXPECT_EQ(d.CurvaDiaria.back().Fecha, "2024-03-13 00:00:00");
  // How many reads it took depends on how busy the machine is; the line names the record.
  const auto lines = logFile.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Meter M1 - Diaria profile, day 11/03/2024 taken as it stands after ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" not clean, without 1 records: 2024-03-12 00:00:00 (Invierno)")) << lines[0];
}

// A day read not clean before it is over by the meter's clock (and the margin its last
// record takes) lacks records the meter has yet to give: it is not taken as it stands, however
// often it is read then. Once the day is over, what it lacks is the meter's for good.
TEST(IecUncleanReads, ADayNotOverIsNotTakenAsItStands) {
  for (const TCurveKind kind : {TCurveKind::Hourly, TCurveKind::QuarterHourly}) {
    const bool hourly = kind == TCurveKind::Hourly;
    SCOPED_TRACE(hourly ? "hourly" : "quarter-hourly");
    // The meter's clock is 11/03 23:30: its records of 11/03 reach 23:00 (or 23:30).
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 11, 23, 30));
    ASSERT_TRUE(line.ok());
    const int badMinute = hourly ? 0 : 30;
    line.Rewrite([kind, badMinute](iec::Bytes& f) {
      if (RecordAt(f, kind, 10, badMinute)) Spoil(f, [](iec::Bytes& r) { r[53] = 99; });
    });
    LogFileLines logFile;
    std::vector<bool> ok;
    std::vector<TDateTime> last;
    ScriptRun run(
        line, OneMeter(kSim), [&](ScriptedIecReader& r) {
          r.Connect();
          if (!r.OpenSession(0)) return;
          TEmeter870_data& d = r.MeterAt(0).DATAEM;
          TDateTime& progress = hourly ? d.fecha_ult_curva_2 : d.fecha_ult_curva_1;
          progress = Dt(2024, 3, 11);
          for (int read = 0; read < 3; ++read) {
            // The third read, at 12/03 02:00, finds the day over.
            if (read == 2) line.clock.AdvanceMs(150 * 60000);
            ok.push_back(r.ReadCurveRange(0, static_cast<int>(kind), progress));
            last.push_back(progress);
          }
          r.CloseSession(0);
        },
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(ok, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(last, (std::vector<TDateTime>{Dt(2024, 3, 11), Dt(2024, 3, 11), Dt(2024, 3, 12)}));
    // Only the refused record is missing once the day is over; the third read asked for the
    // day from 23:00 only, and was clean.
    const std::string record = Interval(10, badMinute);
    EXPECT_EQ(logFile.Lines(),
              std::vector<std::string>{"Meter M1 - " + std::string(hourly ? "Horaria" : "Cuartihoraria") +
                                       " profile, day 11/03/2024 taken as it stands after a second read not clean, "
                                       "without 1 records: " +
                                       record + "; not kept: Record 2099-03-11 " + record.substr(11)});
  }
}

// The daily totals of a day come as one record: one tagged in 2099 is dropped and the day
// stays due; at its second read it is taken without its record, and the next day is read.
TEST(IecUncleanReads, ADailyRecordTaggedFarInTheFutureHoldsItsDayBackOnce) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 13, 6));
  ASSERT_TRUE(line.ok());
  // The totals of 11/03, tagged 12/03 00:00.
  line.Rewrite([](iec::Bytes& f) {
    if (f.size() >= iec::kProfileRecordLength && f[iec::kOffType] == iec::kTypeDailyRecord && (f[51] & 0x1F) == 12) {
      Spoil(f, [](iec::Bytes& r) { r[53] = 99; });
    }
  });
  LogFileLines logFile;
  std::vector<bool> ok;
  std::vector<TDateTime> last;
  std::vector<int> taken;
  ScriptRun run(
      line, OneMeter(kSim), [&](ScriptedIecReader& r) {
        r.Connect();
        if (!r.OpenSession(0)) return;
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        d.fecha_ult_curva_3 = Dt(2024, 3, 11);
        for (int read = 0; read < 2; ++read) {
          d.CurvaDiaria.clear();
          ok.push_back(r.ReadCurveRange(0, 3, d.fecha_ult_curva_3));
          last.push_back(d.fecha_ult_curva_3);
          taken.push_back(CountTaken(logFile));
        }
        r.CloseSession(0);
      },
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(ok, (std::vector<bool>{false, true}));
  EXPECT_EQ(last, (std::vector<TDateTime>{Dt(2024, 3, 11), Dt(2024, 3, 13)}));
  EXPECT_EQ(taken, (std::vector<int>{0, 1}));
  EXPECT_EQ(logFile.Lines(), std::vector<std::string>{"Meter M1 - Diaria profile, day 11/03/2024 taken as it stands "
                                                      "after a second read not clean, without 1 records: 2024-03-12 "
                                                      "00:00:00 (Invierno); not kept: Record 2099-03-12 00:00:00 "
                                                      "(Invierno)"});
  // Only the next day's totals were kept.
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  ASSERT_EQ(d.CurvaDiaria.size(), 1u);
  EXPECT_EQ(d.CurvaDiaria[0].Fecha, "2024-03-13 00:00:00");
}

// Through the reading cycle: the stuck day costs one more try, not the day's tries, and the
// days after it are read in that try; the log file names the day once.
TEST(IecUncleanReads, AStuckDayCostsOneMoreTryOfTheCycle) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 13, 6));
  ASSERT_TRUE(line.ok());
  line.Rewrite([](iec::Bytes& f) {
    if (RecordAt(f, TCurveKind::Hourly, 10, 0)) Spoil(f, [](iec::Bytes& r) { r[53] = 99; });
  });
  std::vector<DevicePtr> meters;
  meters.push_back(IecMeter(kSim, "M1"));
  meters[0].AsContador()->conf.curva_2 = true;
  meters[0].AsContador()->conf.fecha_inicio = Dt(2024, 3, 10);
  LogFileLines logFile;
  CycleRun run(line.conx, std::move(meters));
  run.Start();
  ASSERT_TRUE(run.Cycle(3));
  // The third cycle finds nothing due.
  ASSERT_EQ(run.Reports().size(), 2u);
  const TEmeter870_data& first = run.Report(0).DATAEM;
  EXPECT_EQ(first.Log, " Intento #1.  Error leyendo la Curva Horaria. ");
  EXPECT_EQ(first.fecha_ult_curva_2, Dt(2024, 3, 11));
  // 10/03 whole, and 11/03 without its record of 10:00.
  EXPECT_EQ(first.CurvaHoraria.size(), 2u);
  EXPECT_EQ(RowsOf(first, TCurveKind::Hourly).size(), 24u + 23u);
  const TEmeter870_data& second = run.Report(1).DATAEM;
  EXPECT_EQ(second.Log, " Intento #2.  Leida Curva Horaria hasta 13/03/2024 00:00:00. ");
  EXPECT_EQ(second.intentos_dia, 2);
  // 11/03 asked for from 09:00, the record before the one it lacks (kept already), to its
  // end; then 12/03.
  EXPECT_EQ(second.CurvaHoraria.size(), 2u);
  EXPECT_EQ(RowsOf(second, TCurveKind::Hourly).size(), 14u + 24u);
  EXPECT_EQ(CountTaken(logFile), 1);
}

// A day the days to recover no longer reach is given up, with one line naming every record
// it lacked; the days after it are read.
TEST(IecUncleanReads, ADayNoLongerWithinTheDaysToRecoverIsGivenUpWithItsLine) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.ok());
  line.conx.ReadDaysLimit = 2;
  LogFileLines logFile;
  std::vector<bool> ok;
  ScriptRun run(
      line, OneMeter(kSim), [&](ScriptedIecReader& r) {
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        d.fecha_ult_curva_2 = Dt(2024, 3, 11);
        for (int read = 0; read < 2; ++read) {
          // The replies from 22:00 on are lost at the first read; two days later the day is out
          // of reach.
          line.Station([read](metersim::TMeterSimStation& s) {
            s.Faults().garbleAt = metersim::test::Local(2024, 3, 11, 22);
            s.Faults().garble.remaining = read == 0 ? 2 : 0;
          });
          if (read > 0) line.clock.AdvanceMs(2 * 24 * 3600000);
          r.Disconnect();
          r.Connect();
          if (!r.OpenSession(0)) return;
          ok.push_back(r.ReadCurveRange(0, 2, d.fecha_ult_curva_2));
          r.CloseSession(0);
        }
      },
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(ok, (std::vector<bool>{false, true}));
  EXPECT_EQ(run.Meter(0).DATAEM.fecha_ult_curva_2, Dt(2024, 3, 14));
  EXPECT_EQ(logFile.Lines(),
            std::vector<std::string>{"Meter M1 - Horaria profile, day 11/03/2024 given up, no longer within the 2 days "
                                     "to recover, without 3 records: 2024-03-11 22:00:00 (Invierno), 2024-03-11 "
                                     "23:00:00 (Invierno), 2024-03-12 00:00:00 (Invierno)"});
}

// ---------------------------------------------------------------------------------------
// Closures and events

// The meter whose closures and events the tests below read: its events on, two contracts.
std::vector<DevicePtr> EventsOfTwoContracts() {
  return OneMeter(kSim, [](TContador& m) {
    m.conf.eventos = true;
    m.conf.Contrato_1 = m.conf.Contrato_2 = true;
  });
}

// An answer lost and asked for again costs nothing: the meter answers the repetition with
// what it answered the first send. The closures and the events are read at once.
TEST(IecUncleanReads, ARepetitionAloneLeavesNothingDue) {
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "events" : "closures");
    SimLine line(Link::Tcp, {kSim}, events ? Dt(2024, 4, 2, 6) : Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.started) << line.startError;
    line.conx.TIMEOUT = 200;
    LogFileLines logFile;
    bool ok = false;
    ScriptRun run(
        line, EventsOfTwoContracts(), [&](ScriptedIecReader& r) {
          TEmeter870_data& d = r.MeterAt(0).DATAEM;
          d.fecha_ult_cierre = Dt(2024, 1, 1);
          d.fecha_ult_evento = Dt(2024, 3, 26);
          r.Connect();
          if (!r.OpenSession(0)) return;
          // The first answer of the read is lost; its repetition is answered.
          line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 1; });
          ok = events ? r.ReadEvents(0, d.fecha_ult_evento) : r.ReadClosures(0);
          r.CloseSession(0);
        },
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    const TEmeter870_data& d = run.Meter(0).DATAEM;
    EXPECT_TRUE(ok);
    if (events) {
      auto want = ExpectedEvents(line, 1, Dt(2024, 3, 26), Dt(2024, 4, 2));
      const auto want2 = ExpectedEvents(line, 2, Dt(2024, 3, 26), Dt(2024, 4, 2));
      want.insert(want.end(), want2.begin(), want2.end());
      EXPECT_EQ(d.Eventos, want);
      EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 4, 2));
    } else {
      auto want = ExpectedClosures(line, 1, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
      const auto want2 = ExpectedClosures(line, 2, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
      want.insert(want.end(), want2.begin(), want2.end());
      EXPECT_EQ(d.CierresFact, want);
      EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 3, 1));
    }
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
  }
}

// The closures of contract 1 (tariff 0 first) as a reply carries them.
bool ClosureOf(const iec::Bytes& f, int contract, int tariff) {
  return f.size() >= iec::kClosureRecordLength && f[iec::kOffType] == iec::kTypeClosureRecord &&
         f[iec::kOffRecordAddress] == iec::kRecordClosuresBase + contract && f[13] == 20 + tariff;
}

// A late copy of an earlier closure of the read is no answer to the poll awaiting one; a
// closure of another contract is never taken, even when it comes for both sends of a poll.
// Every closure is kept once, under its own contract, and the closures are read once the line
// is whole.
TEST(IecUncleanReads, ClosuresOnALineThatMisleads) {
  struct Case {
    std::string name;
    // Changes the replies of the first read; the contract-1 closure of tariff 0 as it came.
    std::function<void(iec::Bytes&, const iec::Bytes&)> fault;
    std::vector<bool> ok;
  };
  const std::vector<Case> cases = {
      {"an earlier closure of the read, late",
       [](iec::Bytes& reply, const iec::Bytes& first) {
         if (ClosureOf(reply, 1, 3)) reply.insert(reply.begin(), first.begin(), first.end());
       },
       {true}},
      {"a closure of another contract in both waits",
       [](iec::Bytes& reply, const iec::Bytes& first) {
         if (ClosureOf(reply, 2, 0)) reply = first;
       },
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.ok());
    line.conx.TIMEOUT = 200;
    bool faulty = true;
    line.Rewrite([&c, &faulty, first = iec::Bytes()](iec::Bytes& reply) mutable {
      if (first.empty() && ClosureOf(reply, 1, 0)) first = reply;
      if (faulty && !first.empty()) c.fault(reply, first);
    });
    LogFileLines logFile;
    std::vector<bool> ok;
    std::vector<TDateTime> last;
    std::vector<TCierresFacturacion> kept;
    ScriptRun run(
        line, EventsOfTwoContracts(), [&](ScriptedIecReader& r) {
          TEmeter870_data& d = r.MeterAt(0).DATAEM;
          d.fecha_ult_cierre = Dt(2024, 1, 1);
          r.Connect();
          if (!r.OpenSession(0)) return;
          for (size_t read = 0; read < c.ok.size(); ++read) {
            if (read > 0) line.Station([&](metersim::TMeterSimStation&) { faulty = false; });
            d.CierresFact.clear();
            ok.push_back(r.ReadClosures(0));
            last.push_back(d.fecha_ult_cierre);
            kept.insert(kept.end(), d.CierresFact.begin(), d.CierresFact.end());
          }
          r.CloseSession(0);
        },
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(last.back(), Dt(2024, 3, 1));
    if (last.size() > 1) {
      EXPECT_EQ(last[0], Dt(2024, 1, 1));
    }
    // Each closure kept is one the meter has under the contract it is kept under.
    std::vector<TCierresFacturacion> want = ExpectedClosures(line, 1, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
    const auto want2 = ExpectedClosures(line, 2, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
    want.insert(want.end(), want2.begin(), want2.end());
    for (const TCierresFacturacion& k : kept) EXPECT_NE(std::find(want.begin(), want.end(), k), want.end());
    // The last read kept every one of them.
    std::vector<TCierresFacturacion> lastRead(kept.end() - static_cast<std::ptrdiff_t>(want.size()), kept.end());
    EXPECT_EQ(lastRead, want);
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
  }
}

// An event refused at a read, and again at the next, is the meter's own; a read between them
// that does not refuse it (here a clean one, which takes the events) makes the next refusal a
// first one again, and the events stay due once more.
TEST(IecUncleanReads, EventsRefusedAfterACleanReadStayDueOnce) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 4, 2, 6));
  ASSERT_TRUE(line.ok());
  bool spoil = false;
  line.Rewrite([&spoil](iec::Bytes& reply) {
    if (spoil && reply.size() > 24 && reply[iec::kOffType] == iec::kTypeEvents) {
      // The first event of the frame on 31 February.
      Spoil(reply, [](iec::Bytes& f) {
        f[19] = 0x1F;
        f[20] = 0x02;
      });
    }
  });
  LogFileLines logFile;
  std::vector<bool> ok;
  ScriptRun run(
      line, EventsOfTwoContracts(), [&](ScriptedIecReader& r) {
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        d.fecha_ult_evento = Dt(2024, 4, 2);
        r.Connect();
        if (!r.OpenSession(0)) return;
        for (const bool refused : {true, false, true}) {
          d.Eventos.clear();
          line.Station([&](metersim::TMeterSimStation&) { spoil = refused; });
          ok.push_back(r.ReadEvents(0, d.fecha_ult_evento));
        }
        r.CloseSession(0);
      },
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(ok, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(run.Meter(0).DATAEM.fecha_ult_evento, Dt(2024, 4, 2));
  EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace calv
