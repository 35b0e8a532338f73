// One wrong tag, flag or late copy costs only its own record, at any hour and on any line. A
// record tagged ahead of the sequence the meter goes on with, or back into it; a day left due
// from within the hour repeated the night summer time ends; a record refused at two reads whose
// link byte differs; a summer day whose records carry no summer flag; a line slower than its
// time-out; a restart while a day is due; a day of yesterday left due. In every case nothing
// the meter holds is written off, nothing is kept under another time, a record the meter
// spoiled costs only itself and is taken as it stands at the second read with its line, and
// the days after it are read.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
constexpr int kLimitMs = 240000;

// A profile record of `kind` whose tag names that date and time (and, when given, summer flag).
bool RecordAt(const iec::Bytes& f, TCurveKind kind, TDateTime when, std::optional<bool> summer = std::nullopt) {
  if (f.size() < iec::kProfileRecordLength || f[iec::kOffType] != iec::ProfileRecordType(kind)) return false;
  if (kind != TCurveKind::Daily && f[iec::kOffRecordAddress] != (kind == TCurveKind::Hourly ? 11 : 12)) return false;
  const TEtiquetastiempo tag = iec::DecodeTimeA(std::span<const uint8_t>(f).subspan(49, 5));
  return iec::TagDateTime(tag) == when && (!summer || tag.H_verano == *summer);
}

// A reply lost on the line: its checksum no longer holds.
void Lose(iec::Bytes& f) { f[f.size() - 2] ^= 0xFF; }
// A record tagged in 2099: the meter spoiled it.
void FarFuture(iec::Bytes& f) {
  Spoil(f, [](iec::Bytes& r) { r[53] = 99; });
}

std::string ProfileName(TCurveKind kind) { return iec::CurveKindName(static_cast<int>(kind)) + " profile"; }

// The records a meter holds as the output would keep them: times in [from, to], each under
// its tag (without the summer flag when the meter leaves it off).
std::set<Row> MeterRows(MeterLine& line, TCurveKind kind, TDateTime from, TDateTime to, bool noSummerFlag = false) {
  std::set<Row> out;
  for (Row row : RowsOf(line.Data(1, 1).Profile(kind, LocalOf(from), LocalOf(to), line.SimNow()))) {
    if (noSummerFlag) std::get<1>(row) = false;
    out.insert(row);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// A day of a profile.

struct PathCase {
  std::string name;
  TCurveKind kind;
  TDateTime day;      // the day of the fault; the meter's clock stands two days later, at 06:00
  bool slow = false;  // a line 50 ms slower than its time-out, else one the test serves
  // The meter's fault switches; replies changed on their way on a served line, at each read.
  std::function<void(metersim::TSimFaults&)> faults;
  std::function<void(iec::Bytes&, int read)> rewrite;
  int reads = 1;  // the read that takes the day; on the slow line, at most this one
  // The times of the day whose records the meter spoiled, and how the log file's one line of
  // the day ends (none: no line).
  std::vector<std::string> spoiled;
  std::string without;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AFaultCostsOnlyItsOwnRecord : public ::testing::TestWithParam<PathCase> {};

TEST_P(AFaultCostsOnlyItsOwnRecord, NothingTheMeterHoldsIsLostOrKeptUnderAnotherTime) {
  const PathCase& c = GetParam();
  const TDateTime now = c.day + 2 + 0.25;
  std::unique_ptr<MeterLine> line;
  ServedLine* served = nullptr;
  if (c.slow) {
    // Each way takes 100 ms: an answer comes 200 ms after its request, 50 ms after its wait of
    // 150 ms (a time-out of 100) ended, whatever the scheduling: in the repetition's wait, which
    // its copy for the repetition comes after.
    metersim::TSimServerOptions options;
    options.lineDelay = std::chrono::milliseconds(100);
    auto l = std::make_unique<SimLine>(Link::Tcp, std::vector{kSim}, now, options);
    ASSERT_TRUE(l->started) << l->startError;
    l->conx.TIMEOUT = 100;
    if (c.faults) l->Station([&](metersim::TMeterSimStation& s) { c.faults(s.Faults()); });
    line = std::move(l);
  } else {
    auto l = std::make_unique<ServedLine>(ServedLine::Via::Tcp, std::vector{kSim}, now);
    ASSERT_TRUE(l->ok());
    if (c.faults) l->Station([&](metersim::TMeterSimStation& s) { c.faults(s.Faults()); });
    served = l.get();
    line = std::move(l);
  }
  metersim::TSimFaults faults;
  if (c.faults) c.faults(faults);
  LogFileLines logFile;
  std::vector<bool> ok;
  TDateTime last = 0;
  std::set<Row> stored;
  ScriptRun run(
      *line, OneMeter(kSim), [&](ScriptedIecReader& r) {
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        TDateTime& progress = c.kind == TCurveKind::Hourly ? d.fecha_ult_curva_2 : d.fecha_ult_curva_1;
        progress = c.day;
        for (int read = 0; read < c.reads && (read == 0 || !ok.back()); ++read) {
          if (served != nullptr && c.rewrite) served->Rewrite([&c, read](iec::Bytes& f) { c.rewrite(f, read); });
          // A lost reply may have ended the link: each read opens it and a session anew.
          r.Disconnect();
          r.Connect();
          if (!r.OpenSession(0)) return;
          d.CurvaHoraria.clear();
          d.CurvaQHoraria.clear();
          ok.push_back(r.ReadCurveRange(0, static_cast<int>(c.kind), progress));
          for (const Row& row : RowsOf(d, c.kind)) stored.insert(row);
          r.CloseSession(0);
        }
        last = progress;
      },
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  ASSERT_FALSE(ok.empty());

  // The day is taken at the read it takes, and the day after it is read.
  EXPECT_TRUE(ok.back());
  if (!c.slow) {
    EXPECT_EQ(ok.size(), static_cast<size_t>(c.reads));
  }
  EXPECT_EQ(last, c.day + 2);
  // Every record the meter holds of the day is kept but those it spoiled, and nothing it does
  // not hold: no interval's values under another's time.
  std::set<Row> want = MeterRows(*line, c.kind, c.day + 1.0 / 1440, c.day + 1, faults.noSummerFlag);
  for (auto it = want.begin(); it != want.end();) {
    const std::string& fecha = std::get<0>(*it);
    it = std::find(c.spoiled.begin(), c.spoiled.end(), fecha) != c.spoiled.end() ? want.erase(it) : std::next(it);
  }
  const std::set<Row> held = MeterRows(*line, c.kind, c.day, c.day + 2, faults.noSummerFlag);
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), want.begin(), want.end()));
  EXPECT_TRUE(std::includes(held.begin(), held.end(), stored.begin(), stored.end()));
  // Only what the meter spoiled is written off, with one line naming it.
  const auto lines = logFile.Lines();
  if (c.without.empty()) {
    EXPECT_EQ(lines, std::vector<std::string>{});
    return;
  }
  ASSERT_EQ(lines.size(), 1u) << lines[0];
  const std::string head =
      "Meter M1 - " + ProfileName(c.kind) + ", day " + iec::DateText(c.day) + " taken as it stands after ";
  EXPECT_EQ(lines[0].rfind(c.slow ? head : head + "a second read not clean, ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" not clean, " + c.without)) << lines[0];
}

const TDateTime kMarch11 = Dt(2024, 3, 11);
const TDateTime kAutumn = Dt(2024, 10, 27);

// On the night summer time ends the first read loses the reply with the winter record of
// `hour`:`minute` and its repetition; the day is due from there.
PathCase FromTheRepeatedHour(TCurveKind kind, int hour, int minute) {
  const std::string name = std::string(kind == TCurveKind::Hourly ? "Hourly" : "QuarterHourly") + "DueFrom" +
                           std::to_string(hour) + (minute == 0 ? "00" : std::to_string(minute)) + "Winter";
  return {name,
          kind,
          kAutumn,
          false,
          {},
          [kind, hour, minute](iec::Bytes& f, int read) {
            if (read == 0 && RecordAt(f, kind, Dt(2024, 10, 27, hour, minute), false)) Lose(f);
          },
          2,
          {},
          ""};
}

const std::string kTaggedAheadQ =
    "without 1 records: 2024-03-11 08:30:00 (Invierno); not kept: Record 2024-03-11 10:30:00 (Invierno)";
const std::string kTaggedAheadH =
    "without 1 records: 2024-03-11 13:00:00 (Invierno); not kept: Record 2024-03-11 15:00:00 (Invierno)";
const std::string kTaggedBack =
    "without 1 records: 2024-03-11 14:00:00 (Invierno); not kept: Record 2024-03-11 13:00:00 (Invierno)";

void TaggedAheadQ(metersim::TSimFaults& f) {
  f.retag = {{metersim::test::Local(2024, 3, 11, 8, 30), metersim::test::Local(2024, 3, 11, 10, 30)}};
}
void TaggedAheadH(metersim::TSimFaults& f) {
  f.retag = {{metersim::test::Local(2024, 3, 11, 13), metersim::test::Local(2024, 3, 11, 15)}};
}
void TaggedBack(metersim::TSimFaults& f) {
  f.retag = {{metersim::test::Local(2024, 3, 11, 14), metersim::test::Local(2024, 3, 11, 13)}};
}

INSTANTIATE_TEST_SUITE_P(
    IecReadingPath, AFaultCostsOnlyItsOwnRecord,
    ::testing::Values(
        PathCase{"QuarterHourlyTaggedAhead", TCurveKind::QuarterHourly, kMarch11, false, TaggedAheadQ, {}, 2,
                 {"2024-03-11 08:30:00"}, kTaggedAheadQ},
        PathCase{"HourlyTaggedAhead", TCurveKind::Hourly, kMarch11, false, TaggedAheadH, {}, 2,
                 {"2024-03-11 13:00:00"}, kTaggedAheadH},
        PathCase{"HourlyTaggedBack", TCurveKind::Hourly, kMarch11, false, TaggedBack, {}, 2, {"2024-03-11 14:00:00"},
                 kTaggedBack},
        FromTheRepeatedHour(TCurveKind::QuarterHourly, 2, 0), FromTheRepeatedHour(TCurveKind::QuarterHourly, 2, 15),
        FromTheRepeatedHour(TCurveKind::QuarterHourly, 2, 30), FromTheRepeatedHour(TCurveKind::QuarterHourly, 2, 45),
        FromTheRepeatedHour(TCurveKind::QuarterHourly, 3, 0), FromTheRepeatedHour(TCurveKind::Hourly, 2, 0),
        FromTheRepeatedHour(TCurveKind::Hourly, 3, 0),
        // The meter spoiled its record of 10:00 (10:30), and sets its access-demand bit at every
        // other reading: the same record at both reads all the same.
        PathCase{"HourlyRefusedWithTheAccessDemandBitAtAlternateReads", TCurveKind::Hourly, kMarch11, false,
                 [](metersim::TSimFaults& f) { f.accessDemandAlternate = true; },
                 [](iec::Bytes& f, int) {
                   if (RecordAt(f, TCurveKind::Hourly, Dt(2024, 3, 11, 10))) FarFuture(f);
                 },
                 2, {"2024-03-11 10:00:00"},
                 "without 1 records: 2024-03-11 10:00:00 (Invierno); not kept: Record 2099-03-11 10:00:00 (Invierno)"},
        PathCase{"QuarterHourlyRefusedWithTheAccessDemandBitAtAlternateReads", TCurveKind::QuarterHourly, kMarch11,
                 false, [](metersim::TSimFaults& f) { f.accessDemandAlternate = true; },
                 [](iec::Bytes& f, int) {
                   if (RecordAt(f, TCurveKind::QuarterHourly, Dt(2024, 3, 11, 10, 30))) FarFuture(f);
                 },
                 2, {"2024-03-11 10:30:00"},
                 "without 1 records: 2024-03-11 10:30:00 (Invierno); not kept: Record 2099-03-11 10:30:00 (Invierno)"},
        PathCase{"HourlySummerDayWithoutSummerFlags", TCurveKind::Hourly, Dt(2024, 7, 11), false,
                 [](metersim::TSimFaults& f) { f.noSummerFlag = true; }, {}, 1, {}, ""},
        PathCase{"QuarterHourlySummerDayWithoutSummerFlags", TCurveKind::QuarterHourly, Dt(2024, 7, 11), false,
                 [](metersim::TSimFaults& f) { f.noSummerFlag = true; }, {}, 1, {}, ""},
        // On a busy machine a request and its repetition may still both go unanswered: a few
        // reads at most.
        PathCase{"HourlySlowLine", TCurveKind::Hourly, kMarch11, true, {}, {}, 6, {}, ""},
        PathCase{"HourlySlowLineWithARecordTaggedBack", TCurveKind::Hourly, kMarch11, true, TaggedBack, {}, 6,
                 {"2024-03-11 14:00:00"}, kTaggedBack}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The daily profile and the closures.

// A record the meter spoiled, refused at two reads whose replies carry the access-demand bit
// at one and not at the next: the same record, taken as it stands at the second read.
TEST(IecReadingPath, ARefusedRecordIsTheSameWhateverItsLinkByte) {
  struct Case {
    std::string name;
    std::function<bool(const iec::Bytes&)> spoiled;
    std::function<void(iec::Bytes&)> spoil;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"daily totals",
       [](const iec::Bytes& f) { return RecordAt(f, TCurveKind::Daily, Dt(2024, 3, 12)); }, FarFuture,
       "Meter M1 - Diaria profile, day 11/03/2024 taken as it stands after a second read not clean, without 1 "
       "records: 2024-03-12 00:00:00 (Invierno); not kept: Record 2099-03-12 00:00:00 (Invierno)"},
      {"closures",
       [](const iec::Bytes& f) {
         return f.size() >= iec::kClosureRecordLength && f[iec::kOffType] == iec::kTypeClosureRecord &&
                f[iec::kOffRecordAddress] == iec::kRecordClosuresBase + 1 && f[13] == 21;
       },
       [](iec::Bytes& f) {
         Spoil(f, [](iec::Bytes& r) { r[74] &= 0xF0; });
       },
       "Meter M1 - closures from 12/02/2024 (now up to 01/03/2024) taken as it stands after a second read not "
       "clean; not kept: Closure of contract 1 tariff 1 ending 2024-00-01 00:00:00 (Invierno)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool daily = c.name == "daily totals";
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 13, 6));
    ASSERT_TRUE(line.ok());
    line.Station([](metersim::TMeterSimStation& s) { s.Faults().accessDemandAlternate = true; });
    std::vector<uint8_t> controls;  // of the spoiled record, at each read
    line.Rewrite([&c, &controls](iec::Bytes& f) {
      if (!c.spoiled(f)) return;
      if (controls.empty() || controls.back() != f[iec::kOffControl]) controls.push_back(f[iec::kOffControl]);
      c.spoil(f);
    });
    LogFileLines logFile;
    std::vector<bool> ok;
    TDateTime last = 0;
    ScriptRun run(
        line, OneMeter(kSim, [](TContador& m) { m.conf.Contrato_1 = true; }), [&](ScriptedIecReader& r) {
          TEmeter870_data& d = r.MeterAt(0).DATAEM;
          d.fecha_ult_curva_3 = Dt(2024, 3, 11);
          d.fecha_ult_cierre = Dt(2024, 1, 1);
          r.Connect();
          if (!r.OpenSession(0)) return;
          for (int read = 0; read < 2; ++read) {
            ok.push_back(daily ? r.ReadCurveRange(0, 3, d.fecha_ult_curva_3) : r.ReadClosures(0));
          }
          last = daily ? d.fecha_ult_curva_3 : d.fecha_ult_cierre;
          r.CloseSession(0);
        },
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(controls.size(), 2u);
    EXPECT_EQ(ok, (std::vector<bool>{false, true}));
    EXPECT_EQ(last, daily ? Dt(2024, 3, 13) : Dt(2024, 3, 1));
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{c.line});
  }
}

// ---------------------------------------------------------------------------------------
// Through the reading cycle.

// The meter the cycle reads: its hourly profile from 10/03/2024 or 11/03/2024.
std::vector<DevicePtr> HourlyFrom10March() {
  return OneMeter(kSim, [](TContador& m) {
    m.conf.curva_2 = true;
    m.conf.fecha_inicio = Dt(2024, 3, 10);
  });
}
std::vector<DevicePtr> HourlyFrom11March() {
  return OneMeter(kSim, [](TContador& m) {
    m.conf.curva_2 = true;
    m.conf.fecha_inicio = Dt(2024, 3, 11);
  });
}

// What a day left due still lacks is kept with the meter's progress: a restart goes on with it.
// The record the meter spoiled, refused before the restart and again after it, is taken as it
// stands with its line; once the days to recover no longer reach the day, the day is given up
// naming exactly what it lacks, the days that waited behind it are named as not read, and the
// days after them are read.
TEST(IecReadingPath, ADayDueAtARestartIsReadOnFromWhereItStood) {
  const std::string without =
      "without 1 records: 2024-03-11 10:00:00 (Invierno); not kept: Record 2099-03-11 10:00:00 (Invierno)";
  struct Case {
    std::string name;
    int daysLater;  // of the restart
    std::vector<std::string> lines;
    TDateTime last;  // the hourly last-read date after the restart's cycle
  };
  const std::vector<Case> cases = {
      {"read on", 0,
       {"Meter M1 - Horaria profile, day 11/03/2024 taken as it stands after a second read not clean, " + without},
       Dt(2024, 3, 13)},
      {"given up", 3,
       {"Meter M1 - Horaria profile, day 11/03/2024 given up, no longer within the 2 days to recover, " + without,
        "Meter M1 - Horaria profile, days 12/03/2024 to 13/03/2024 given up, no longer within the 2 days to recover, "
        "not read"},
       Dt(2024, 3, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 13, 6));
    ASSERT_TRUE(line.ok());
    line.conx.ReadDaysLimit = 2;
    line.Rewrite([](iec::Bytes& f) {
      if (RecordAt(f, TCurveKind::Hourly, Dt(2024, 3, 11, 10))) FarFuture(f);
    });
    LogFileLines logFile;
    {
      CycleRun before(line.conx, HourlyFrom11March());
      before.Start();
      ASSERT_TRUE(before.Cycle());
      ASSERT_EQ(before.Reports().size(), 1u);
      // The hourly last-read date of a day left due stays as it was: before the first day.
      EXPECT_EQ(before.Report(0).DATAEM.fecha_ult_curva_2, Dt(2024, 3, 10));
    }
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
    line.clock.AdvanceMs(c.daysLater * 24LL * 3600000);
    CycleRun after(line.conx, HourlyFrom11March());
    after.Start();
    ASSERT_TRUE(after.Cycle());
    ASSERT_EQ(after.Reports().size(), 1u);
    EXPECT_EQ(after.Report(0).DATAEM.fecha_ult_curva_2, c.last);
    EXPECT_EQ(logFile.Lines(), c.lines);
  }
}

// Days the days to recover no longer reach, never read (the service was down), are passed over
// with one line naming them, and said once: their last-read date goes on from the first day
// read.
TEST(IecReadingPath, DaysPassedOverUnreadAreNamedOnce) {
  struct Case {
    std::string name;
    std::function<bool(ScriptedIecReader&)> read;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"hourly profile",
       [](ScriptedIecReader& r) { return r.ReadCurveRange(0, 2, r.MeterAt(0).DATAEM.fecha_ult_curva_2); },
       "Meter M1 - Horaria profile, days 01/03/2024 to 10/03/2024 given up, no longer within the 2 days to "
       "recover, not read"},
      {"events", [](ScriptedIecReader& r) { return r.ReadEvents(0, r.MeterAt(0).DATAEM.fecha_ult_evento); },
       "Meter M1 - events from 01/03/2024 up to 11/03/2024 given up, no longer within the 2 days to recover, not "
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 13, 6));
    ASSERT_TRUE(line.ok());
    line.conx.ReadDaysLimit = 2;
    LogFileLines logFile;
    std::vector<bool> ok;
    ScriptRun run(
        line, OneMeter(kSim, [](TContador& m) { m.conf.eventos = m.conf.Contrato_1 = true; }),
        [&](ScriptedIecReader& r) {
          TEmeter870_data& d = r.MeterAt(0).DATAEM;
          d.fecha_ult_curva_2 = d.fecha_ult_evento = Dt(2024, 3, 1);
          r.Connect();
          if (!r.OpenSession(0)) return;
          for (int read = 0; read < 2; ++read) ok.push_back(c.read(r));
          r.CloseSession(0);
        },
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_TRUE(ok[0]);
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{c.line});
  }
}

// A day of yesterday left due (a reply and its repetition lost), after the day before it was
// read whole, is asked for again at the next try, the same day, not a calendar day later; what
// the first try took and the rest make the days whole.
TEST(IecReadingPath, YesterdayLeftDueIsAskedForAgainAtTheNextTry) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.ok());
  int lost = 0;
  line.Rewrite([&lost](iec::Bytes& f) {
    if (lost < 2 && RecordAt(f, TCurveKind::Hourly, Dt(2024, 3, 11, 20))) {
      ++lost;
      Lose(f);
    }
  });
  LogFileLines logFile;
  CycleRun run(line.conx, HourlyFrom10March());
  run.Start();
  ASSERT_TRUE(run.Cycle(2));
  ASSERT_EQ(run.Reports().size(), 2u);
  EXPECT_EQ(run.Report(0).DATAEM.fecha_ult_curva_2, Dt(2024, 3, 11));
  EXPECT_EQ(run.Report(1).DATAEM.fecha_ult_curva_2, Dt(2024, 3, 12));
  EXPECT_EQ(run.Report(1).DATAEM.Log, " Intento #2.  Leida Curva Horaria hasta 12/03/2024 00:00:00. ");
  std::set<Row> stored;
  for (size_t i = 0; i < 2; ++i) {
    for (const Row& row : RowsOf(run.Report(i).DATAEM, TCurveKind::Hourly)) stored.insert(row);
  }
  EXPECT_EQ(stored, MeterRows(line, TCurveKind::Hourly, Dt(2024, 3, 10, 0, 1), Dt(2024, 3, 12)));
  EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace calv
