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
    // Every answer comes after the time-out: every request goes out twice. The line takes
    // 100 ms each way, so an answer comes 200 ms after its request, at least: past the first
    // wait (150 ms) however the threads are scheduled, and well inside the repetition's.
    metersim::TSimServerOptions options;
    options.lineDelay = std::chrono::milliseconds(100);
    auto sim = std::make_unique<SimLine>(Link::Tcp, std::vector{kSim}, Dt(2024, 3, 13, 6), options);
    ASSERT_TRUE(sim->started) << sim->startError;
    sim->conx.TIMEOUT = 100;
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
        // On a busy machine a slow line may still lose a request and its repetition: the
        // read then ends without the meter's end and says nothing of the day, so it is read
        // on until taken, a few times at most.
        const int reads = slow == nullptr ? 2 : 4;
        for (int read = 0; read < reads && (read == 0 || !ok.back()); ++read) {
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
      false, 2, false, slow == nullptr ? kLimitMs : 4 * kLimitMs);
  ASSERT_TRUE(run.finished);
  ASSERT_GE(ok.size(), 2u);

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
    // A slow line may lose records of its own; what it kept is the meter's, each once.
    EXPECT_TRUE(std::includes(firstDay.begin(), firstDay.end(), kept[0].begin(), kept[0].end()));
    EXPECT_FALSE(kept[0].empty());
  }

  // The second read takes the day as it stands, names it once in the log file, and reads on.
  if (slow == nullptr) {
    ASSERT_EQ(ok.size(), 2u);
  }
  EXPECT_TRUE(ok.back());
  EXPECT_EQ(last.back(), Dt(2024, 3, 13));
  EXPECT_EQ(taken.back(), 1);
  std::set<Row> stored;
  for (const auto& rows : kept) stored.insert(rows.begin(), rows.end());
  if (slow == nullptr) {
    EXPECT_EQ(std::vector<Row>(stored.begin(), stored.end()), want);
  } else {
    // Every record the meter has is kept; what a late frame brought besides is the meter's
    // record as it has it.
    const auto had = RowsOf(line->Data(1, 1).Profile(c.kind, LocalOf(Dt(2024, 3, 10, 23, 59)),
                                                     LocalOf(Dt(2024, 3, 13)), line->SimNow()));
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), want.begin(), want.end()));
    EXPECT_TRUE(std::includes(had.begin(), had.end(), stored.begin(), stored.end()));
  }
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
    // Only the refused record is missing once the day is over.
    const std::string record = "2024-03-11 10:" + std::string(hourly ? "00" : "30") + ":00 (Invierno)";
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
                                                      "after a second read not clean; not kept: Record 2099-03-12 "
                                                      "00:00:00 (Invierno)"});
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
  EXPECT_EQ(second.CurvaHoraria.size(), 2u);
  EXPECT_EQ(RowsOf(second, TCurveKind::Hourly).size(), 23u + 24u);
  EXPECT_EQ(CountTaken(logFile), 1);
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

// An answer lost and asked for again makes the closures' or the events' read not clean: what
// it took is kept and their last-read date stays. A second such read takes them as they stand,
// with one log-file line, and moves the date.
TEST(IecUncleanReads, ClosuresAndEventsReadWithARepetitionStayDueOnce) {
  struct Case {
    std::string name;
    bool events;
    std::string line;
  };
  const Case cases[] = {
      {"closures", false,
       "Meter M1 - closures from 01/01/2024 (now up to 01/03/2024) taken as it stands after a second read not clean"},
      {"events", true, "Meter M1 - events from 26/03/2024 taken as it stands after a second read not clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLine line(Link::Tcp, {kSim}, c.events ? Dt(2024, 4, 2, 6) : Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.started) << line.startError;
    line.conx.TIMEOUT = 200;
    LogFileLines logFile;
    std::vector<bool> ok;
    std::vector<TDateTime> last;
    std::vector<size_t> kept;
    std::vector<int> taken;
    ScriptRun run(
        line, EventsOfTwoContracts(), [&](ScriptedIecReader& r) {
          TEmeter870_data& d = r.MeterAt(0).DATAEM;
          d.fecha_ult_cierre = Dt(2024, 1, 1);
          d.fecha_ult_evento = Dt(2024, 3, 26);
          r.Connect();
          if (!r.OpenSession(0)) return;
          for (int read = 0; read < 2; ++read) {
            d.CierresFact.clear();
            d.Eventos.clear();
            // The first answer of the read is lost; its repetition is answered.
            line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 1; });
            ok.push_back(c.events ? r.ReadEvents(0, d.fecha_ult_evento) : r.ReadClosures(0));
            last.push_back(c.events ? d.fecha_ult_evento : d.fecha_ult_cierre);
            kept.push_back(c.events ? d.Eventos.size() : d.CierresFact.size());
            taken.push_back(CountTaken(logFile));
          }
          r.CloseSession(0);
        },
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(ok.size(), 2u);
    size_t want = 0;
    for (int contract : {1, 2}) {
      want += c.events ? ExpectedEvents(line, contract, Dt(2024, 3, 26), Dt(2024, 4, 2)).size()
                       : ExpectedClosures(line, contract, Dt(2024, 2, 11, 3), Dt(2024, 3, 12)).size();
    }
    EXPECT_EQ(ok, (std::vector<bool>{false, true}));
    EXPECT_EQ(kept, (std::vector<size_t>{want, want}));
    EXPECT_EQ(last, c.events ? (std::vector<TDateTime>{Dt(2024, 3, 26), Dt(2024, 4, 2)})
                             : (std::vector<TDateTime>{Dt(2024, 1, 1), Dt(2024, 3, 1)}));
    EXPECT_EQ(taken, (std::vector<int>{0, 1}));
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{c.line});
  }
}

// The events are read clean between two reads not clean (a second try of the day, their
// last-read date staying today's): the second is the first since the clean one, and leaves
// them due once more.
TEST(IecUncleanReads, EventsReadNotCleanAfterACleanReadStayDueOnce) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 4, 2, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 200;
  LogFileLines logFile;
  std::vector<bool> ok;
  std::vector<TDateTime> last;
  ScriptRun run(
      line, EventsOfTwoContracts(), [&](ScriptedIecReader& r) {
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        d.fecha_ult_evento = Dt(2024, 4, 2);
        r.Connect();
        if (!r.OpenSession(0)) return;
        // An answer lost and asked for again, none, then again one.
        for (const bool lost : {true, false, true}) {
          d.Eventos.clear();
          if (lost) line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 1; });
          ok.push_back(r.ReadEvents(0, d.fecha_ult_evento));
          last.push_back(d.fecha_ult_evento);
        }
        r.CloseSession(0);
      },
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(ok, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(last, (std::vector<TDateTime>{Dt(2024, 4, 2), Dt(2024, 4, 2), Dt(2024, 4, 2)}));
  EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace calv
