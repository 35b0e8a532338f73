// The IEC reader against simulated meters that mislead it: answers from another link address,
// records tagged in 2099, readings that never end, a lost reply in the middle of a day, a day
// the meter truly lacks records of, and replies that come just after the time-out. None of
// them may store a reading under the wrong meter, move the progress past what was read, or
// keep the reader from finishing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;
using iec::TCurveKind;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};
// A reader that reads for ever fails the test after this, instead of holding it up.
constexpr int kLimitMs = 60000;

// The script's steps inside one session.
ScriptedIecReader::Script InSession(std::function<void(ScriptedIecReader&)> steps, bool* opened = nullptr) {
  return [steps = std::move(steps), opened](ScriptedIecReader& r) {
    r.Connect();
    const bool ok = r.OpenSession(0);
    if (opened != nullptr) *opened = ok;
    if (ok) steps(r);
    r.CloseSession(0);
  };
}

// ---------------------------------------------------------------------------------------

// A reply from another link address is no reply of this meter: on a shared line it would be
// a neighbour's, and its readings would be stored under this meter. One stray answer costs a
// repetition and the day is read whole; a meter answering only from another address is not
// read at all.
TEST(IecFaultyMeter, RepliesFromAnotherLinkAddressAreNotTaken) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 200;
  bool onceOk = false, alwaysOk = true;
  ScriptRun run(
      line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) {
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().otherAddress.remaining = 1; });
        onceOk = r.ReadHourlyCurve(0, Dt(2024, 3, 10));
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().otherAddress.remaining = -1; });
        alwaysOk = r.ReadHourlyCurve(0, Dt(2024, 3, 11));
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().otherAddress.remaining = 0; });
      }),
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(onceOk);
  EXPECT_FALSE(alwaysOk);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  EXPECT_EQ(RowsOf(d, TCurveKind::Hourly),
            RowsOf(line.Data(1, 1).Profile(TCurveKind::Hourly, LocalOf(Dt(2024, 3, 10, 0, 1)),
                                           LocalOf(Dt(2024, 3, 11)), line.SimNow())));
  EXPECT_EQ(d.fecha_ult_curva_2, Dt(2024, 3, 11));
  EXPECT_GE(CountOf(run.Lines(), "  Not taken << 00 02 00 02 16 (link address 2, the meter's is 1)"), 3);
}

// A record tagged in 2099 is dropped and logged; it neither lands in the output nor moves
// the progress, so the meter is read again the next day.
TEST(IecFaultyMeter, ARecordFromTheFutureNeverMovesTheProgress) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  bool quarterOk = false, dailyOk = true, closuresOk = true;
  ScriptRun run(
      line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) {
        // The day's first record (00:00, the one closing the day before) is tagged 2099.
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().futureTags.remaining = 1; });
        quarterOk = r.ReadQuarterHourlyCurve(0, Dt(2024, 3, 11));
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().futureTags.remaining = 1; });
        dailyOk = r.ReadDailyCurve(0, Dt(2024, 3, 11));
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().futureTags.remaining = -1; });
        closuresOk = r.ReadContractClosures(0, 1, Dt(2024, 2, 12), Dt(2024, 3, 12)).has_value();
        line.Station([](metersim::TMeterSimStation& s) { s.Faults().futureTags.remaining = 0; });
      }),
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  const auto told = run.Told();

  EXPECT_TRUE(quarterOk);
  EXPECT_EQ(d.fecha_ult_curva_1, Dt(2024, 3, 12));
  EXPECT_EQ(RowsOf(d, TCurveKind::QuarterHourly).size(), 96u);
  EXPECT_EQ(CountOf(told, "Record 2099-03-11 00:00:00 (Invierno) dropped: outside the period asked for"), 1);

  EXPECT_FALSE(dailyOk);
  EXPECT_TRUE(d.CurvaDiaria.empty());
  EXPECT_EQ(d.fecha_ult_curva_3, Dt(2024, 3, 11));
  EXPECT_EQ(CountOf(told, "Record 2099-03-12 00:00:00 (Invierno) dropped: outside the period asked for"), 1);

  EXPECT_FALSE(closuresOk);
  EXPECT_TRUE(d.CierresFact.empty());
  EXPECT_EQ(d.fecha_ult_cierre, 0);
  EXPECT_GE(CountStarting(told, "Closure of contract 1 tariff 0 ending 2099-03-01 00:00:00"), 1);
}

// A meter that never ends its reply: what comes round again as it was is a copy of what the
// read took, and spends no poll; what comes round changed (here a year later each round)
// is refused, and the reply is cut off after what the request can need. The closures and the
// events then count as not read, and their progress stays; the day, whose every record came
// before, is read.
TEST(IecFaultyMeter, AReplyThatNeverEndsIsCutOff) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.ok());
  line.Station([](metersim::TMeterSimStation& s) { s.Faults().endless = true; });
  line.Rewrite([seen = std::map<std::string, int>()](iec::Bytes& reply) mutable {
    if (reply.size() <= iec::kOffType || reply[0] != iec::kStartVariable) return;
    const uint8_t type = reply[iec::kOffType];
    const int round = seen[std::string(reply.begin(), reply.end())]++;
    if (round == 0) return;
    // A year later, and for closures and events a byte that tells the rounds apart.
    Spoil(reply, [&](iec::Bytes& r) {
      if (type == iec::kTypeIntervalRecord) r[53] = static_cast<uint8_t>(r[53] + round);
      if (type == iec::kTypeClosureRecord) {
        r[75] = static_cast<uint8_t>(r[75] + 1);
        r[41] = static_cast<uint8_t>(round);  // not read
      }
      if (type == iec::kTypeEvents) {
        for (size_t at = iec::kOffObjects; at + 9 <= r.size() - 2; at += 9) {
          r[at + 2] = static_cast<uint8_t>(round);  // milliseconds
          r[at + 3] = static_cast<uint8_t>((r[at + 3] & 0xFC) | ((round >> 8) & 0x03));
          r[at + 8] = static_cast<uint8_t>(r[at + 8] + 1);
        }
      }
    });
  });
  bool hourlyOk = false, closuresOk = true, eventsOk = true;
  ScriptRun run(
      line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) {
        hourlyOk = r.ReadHourlyCurve(0, Dt(2024, 3, 11));
        closuresOk = r.ReadContractClosures(0, 1, Dt(2024, 2, 12), Dt(2024, 3, 12)).has_value();
        eventsOk = r.ReadEventGroups(0, 1, {TEventTypeIEC::TArranques_y_tension_bajo_limites}, Dt(2024, 3, 1),
                                     Dt(2024, 3, 12));
      }),
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  EXPECT_TRUE(hourlyOk);
  EXPECT_EQ(RowsOf(d, TCurveKind::Hourly),
            RowsOf(line.Data(1, 1).Profile(TCurveKind::Hourly, LocalOf(Dt(2024, 3, 11, 0, 1)),
                                           LocalOf(Dt(2024, 3, 12)), line.SimNow())));
  EXPECT_EQ(d.fecha_ult_curva_2, Dt(2024, 3, 12));
  EXPECT_FALSE(closuresOk);
  EXPECT_EQ(d.fecha_ult_cierre, 0);
  EXPECT_FALSE(eventsOk);
  const auto told = run.Told();
  EXPECT_EQ(CountOf(told, iec::ReplyCutLine(iec::ProfileFramesCap(TCurveKind::Hourly, Dt(2024, 3, 11),
                                                                    Dt(2024, 3, 12)))),
            1);
  EXPECT_EQ(CountOf(told, iec::ReplyCutLine(iec::ClosureFramesCap(Dt(2024, 2, 12, 3), Dt(2024, 3, 12)))), 1);
  const size_t eventCap = iec::EventFramesCap(Dt(2024, 3, 1), Dt(2024, 3, 12));
  EXPECT_EQ(CountOf(told, iec::ReplyCutLine(eventCap)), 1);
  // Each closure and each event was kept once: the changed ones are from the meter's future.
  EXPECT_EQ(d.CierresFact, ExpectedClosures(line, 1, Dt(2024, 2, 12, 3), Dt(2024, 3, 12)));
  EXPECT_EQ(d.Eventos.size(), line.Data(1, 1)
                                  .Events(TEventTypeIEC::TArranques_y_tension_bajo_limites, LocalOf(Dt(2024, 3, 1)),
                                          LocalOf(Dt(2024, 3, 12)), line.SimNow())
                                  .size());
}

// The replies with a record in the middle of a day, and their repetition, are lost: the day
// is not complete and the progress stays, so the next try reads it whole. The first read took
// only the record at midnight closing 10/03, which a whole read of 11/03 does not keep either:
// it keeps nothing.
TEST(IecFaultyMeter, ALostReplyLeavesTheDayToBeReadAgain) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 200;
  std::vector<bool> ok;
  std::vector<TDateTime> last;
  std::vector<size_t> days;  // days kept after each read
  ScriptRun run(
      line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) {
        TEmeter870_data& d = r.MeterAt(0).DATAEM;
        for (const TCurveKind kind : {TCurveKind::QuarterHourly, TCurveKind::Hourly}) {
          const bool quarterly = kind == TCurveKind::QuarterHourly;
          line.Station([&](metersim::TMeterSimStation& s) {
            s.Faults().garbleAt = metersim::test::Local(2024, 3, 11, quarterly ? 0 : 1, quarterly ? 15 : 0);
            s.Faults().garble.remaining = 2;
          });
          TDateTime& progress = quarterly ? d.fecha_ult_curva_1 : d.fecha_ult_curva_2;
          progress = Dt(2024, 3, 11);
          for (int attempt = 0; attempt < 2; ++attempt) {
            ok.push_back(r.ReadCurveRange(0, static_cast<int>(kind), progress));
            last.push_back(progress);
            days.push_back(d.CurvaQHoraria.size() + d.CurvaHoraria.size());
          }
        }
      }),
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  EXPECT_EQ(ok, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(last, (std::vector<TDateTime>{Dt(2024, 3, 11), Dt(2024, 3, 12), Dt(2024, 3, 11), Dt(2024, 3, 12)}));
  EXPECT_EQ(days, (std::vector<size_t>{0, 1, 1, 2}));
  EXPECT_EQ(RowsOf(d, TCurveKind::QuarterHourly).size(), 96u);
  EXPECT_EQ(RowsOf(d, TCurveKind::Hourly).size(), 24u);
}

// A meter that truly lacks records of a day (a power cut) says so: it answers the poll after
// the last record it has with a later one, and the missing ones are written off at once; or,
// at the day's end, it ends the data without them, and they are written off once the day
// ended an hour ago by its clock (before that, it may have yet to close them). The missing
// times are logged, and the profile goes on with the next day. What each read took is kept
// (the output keeps a record once).
TEST(IecFaultyMeter, ADayTheMeterLacksRecordsOfIsCompleteOnItsWord) {
  struct Case {
    std::string name;
    std::vector<int> gaps;  // hours of 11/03 (24: 12/03 00:00)
    std::vector<bool> ok;   // a read at 00:30, then one at 01:30
    std::string tooRecent, complete;
  };
  const std::vector<Case> cases = {
      {"in the day", {22, 23}, {true}, "",
       "Day 11/03/2024 complete without 2 records: 2024-03-11 22:00:00 (Invierno), 2024-03-11 23:00:00 (Invierno)"},
      {"at its end", {23, 24}, {false, true},
       "Day 11/03/2024 not complete (2 records missing and the day ended too recently), read again later",
       "Day 11/03/2024 complete without 2 records: 2024-03-11 23:00:00 (Invierno), 2024-03-12 00:00:00 (Invierno)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 0, 30));
    ASSERT_TRUE(line.started) << line.startError;
    // The test clock is the meter's wall clock; without a zone the reader takes it as such,
    // whatever zone this machine is in.
    line.conx.TIMEZONE.clear();
    line.Station([&](metersim::TMeterSimStation& s) {
      for (int h : c.gaps) s.Faults().gaps.insert(metersim::test::Local(2024, 3, 11, 0) + std::chrono::hours(h));
    });
    std::vector<bool> ok;
    std::vector<TDateTime> last;
    ScriptRun run(
        line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) {
          TDateTime& progress = r.MeterAt(0).DATAEM.fecha_ult_curva_2;
          progress = Dt(2024, 3, 11);
          for (size_t read = 0; read < 2 && (read == 0 || !ok.back()); ++read) {
            line.clock.AdvanceMs(read == 0 ? 0 : 3600000);
            ok.push_back(r.ReadHourlyCurve(0, progress));
            last.push_back(progress);
          }
        }),
        false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(last.back(), Dt(2024, 3, 12));
    std::set<Row> kept;
    for (const auto& day : run.Meter(0).DATAEM.CurvaHoraria) {
      TEmeter870_data one;
      one.CurvaHoraria = {day};
      for (const Row& row : RowsOf(one, TCurveKind::Hourly)) kept.insert(row);
    }
    // Every record the meter has of the day, and at most the one at its start besides.
    const auto has = [&](TDateTime from) {
      std::vector<Row> rows;
      for (const Row& row : RowsOf(line.Data(1, 1).Profile(TCurveKind::Hourly, LocalOf(from),
                                                           LocalOf(Dt(2024, 3, 12)), line.SimNow()))) {
        const bool gap = std::any_of(c.gaps.begin(), c.gaps.end(), [&](int h) {
          const TDateTime at = h < 24 ? Dt(2024, 3, 11, h) : Dt(2024, 3, 12);
          return std::get<0>(row) == FormatDateTime("yyyy-mm-dd hh:nn:ss", at);
        });
        if (!gap) rows.push_back(row);
      }
      return rows;
    };
    const auto had = has(Dt(2024, 3, 10, 23, 59));
    const auto day = has(Dt(2024, 3, 11, 0, 1));
    EXPECT_TRUE(std::includes(kept.begin(), kept.end(), day.begin(), day.end()));
    EXPECT_TRUE(std::includes(had.begin(), had.end(), kept.begin(), kept.end()));
    const auto told = run.Told();
    EXPECT_EQ(CountStarting(told, "Day 11/03/2024 not complete"), c.tooRecent.empty() ? 0 : 1);
    if (!c.tooRecent.empty()) {
      EXPECT_EQ(CountOf(told, c.tooRecent), 1);
    }
    EXPECT_EQ(CountOf(told, c.complete), 1);
  }
}

// A meter without supply for a whole day has no record of it and says so. Once the day is
// over by its clock and the margin, the day counts as read with no records and one line
// naming it, and the profile goes on to the days after it; before that, and for a day whose
// reply was lost, the day is read again later and holds back the days after it.
TEST(IecFaultyMeter, ADayWithoutAnyRecordIsReadOnceItIsOver) {
  struct Case {
    std::string name;
    TCurveKind kind;
    TDateTime now;      // the meters' clock
    bool lostReply;     // the meter does not answer for the silent day
    bool ok;
    TDateTime last;     // the last-read date after the range
    size_t days;        // days of records kept
  };
  // No records from 10/03 00:00 to 11/03 00:00 (the first closes the day before); read from 10/03.
  const std::vector<Case> cases = {
      {"daily", TCurveKind::Daily, Dt(2024, 3, 13, 6), false, true, Dt(2024, 3, 13), 2},
      {"hourly", TCurveKind::Hourly, Dt(2024, 3, 13, 6), false, true, Dt(2024, 3, 13), 2},
      {"quarter-hourly", TCurveKind::QuarterHourly, Dt(2024, 3, 13, 6), false, true, Dt(2024, 3, 13), 2},
      {"hourly, the day not over by the margin", TCurveKind::Hourly, Dt(2024, 3, 11, 0, 30), false, false,
       Dt(2024, 3, 10), 0},
      {"hourly, the reply lost", TCurveKind::Hourly, Dt(2024, 3, 13, 6), true, false, Dt(2024, 3, 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLine line(Link::Tcp, {kSim}, c.now);
    ASSERT_TRUE(line.started) << line.startError;
    line.conx.TIMEOUT = 200;
    // The test clock is the meter's wall clock.
    line.conx.TIMEZONE.clear();
    line.Station([](metersim::TMeterSimStation& s) {
      for (auto t = metersim::test::Local(2024, 3, 10); t <= metersim::test::Local(2024, 3, 11);
           t += std::chrono::minutes(15)) {
        s.Faults().gaps.insert(t);
      }
    });
    bool ok = !c.ok;
    ScriptRun run(line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) {
                    const int kind = static_cast<int>(c.kind);
                    TEmeter870_data& d = r.MeterAt(0).DATAEM;
                    TDateTime* last[] = {nullptr, &d.fecha_ult_curva_1, &d.fecha_ult_curva_2, &d.fecha_ult_curva_3};
                    *last[kind] = Dt(2024, 3, 10);
                    if (c.lostReply) {
                      // The meter answers nothing at all.
                      line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = -1; });
                      ok = r.ReadCurveRange(0, kind, *last[kind]);
                      line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 0; });
                    } else {
                      ok = r.ReadCurveRange(0, kind, *last[kind]);
                    }
                  }),
                  false, 2, false, kLimitMs);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(ok, c.ok);
    const TEmeter870_data& d = run.Meter(0).DATAEM;
    const TDateTime got[] = {0, d.fecha_ult_curva_1, d.fecha_ult_curva_2, d.fecha_ult_curva_3};
    EXPECT_EQ(got[static_cast<int>(c.kind)], c.last);
    EXPECT_EQ(d.CurvaDiaria.size() + d.CurvaHoraria.size() + d.CurvaQHoraria.size(), c.days);
    EXPECT_EQ(CountOf(run.Told(), "Day 10/03/2024 complete without records: the meter has none of it"), c.ok ? 1 : 0);
  }
}

// After a request whose first answer was lost, the answer to its repetition is taken; the
// next request's answer, byte for byte the same (an acknowledgement, "no data"), is that
// request's own and is taken at its first send.
TEST(IecFaultyMeter, AnAnswerLikeTheOneBeforeIsTheNewRequestsOwn) {
  struct Case {
    std::string name;
    iec::Bytes first, second;
  };
  const std::vector<Case> cases = {
      {"no data to two polls", iec::BuildFixedFrame(iec::kPollFcb0, 1), iec::BuildFixedFrame(iec::kPollFcb1, 1)},
      {"acknowledgements of a reset and a request", iec::BuildFixedFrame(iec::kResetRemoteLink, 1),
       iec::BuildEndSessionFrame(1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.started) << line.startError;
    line.conx.TIMEOUT = 300;
    bool firstOk = false, secondOk = false;
    ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
      r.Connect();
      line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 1; });
      firstOk = r.SendAndReceive(c.first);
      secondOk = r.SendAndReceive(c.second);
    });
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    const auto lines = run.Lines();
    EXPECT_EQ(CountOf(lines, iec::SentLine(c.first)), 2);
    EXPECT_EQ(CountOf(lines, iec::SentLine(c.second)), 1);
    EXPECT_EQ(CountStarting(lines, "  Not taken << "), 0);
  }
}

// Every reply comes 100 ms after the connection's time-out: each request is answered after
// its repetition went out, and a second copy of the answer follows. The copies and the late
// answers to earlier requests are not taken for the answers to later ones, so the session
// opens and the day is read.
TEST(IecFaultyMeter, RepliesJustAfterTheTimeOutStillOpenTheSession) {
  metersim::TSimServerOptions options;
  options.replyDelay = std::chrono::milliseconds(250);
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6), options);
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 150;
  bool opened = false, ok = false;
  ScriptRun run(line, OneMeter(kSim),
                InSession([&](ScriptedIecReader& r) { ok = r.ReadDailyCurve(0, Dt(2024, 3, 11)); }, &opened), false,
                2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(ok);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  ASSERT_EQ(d.CurvaDiaria.size(), 1u);
  EXPECT_EQ(d.fecha_ult_curva_3, Dt(2024, 3, 12));
  EXPECT_GE(CountStarting(run.Lines(), "  Not taken << "), 5);
}

// ---------------------------------------------------------------------------------------
// Answers that come just past the time-out: every request goes out twice and the meter
// answers both, the second answer a copy of the first, which comes after the next request
// went out. Whether the lateness is the meter's or the line's, each reading either takes
// every record once or leaves its progress where it was, to be read again.

enum class Reading { Daily, Hourly, QuarterHourly, Closures, Events };
struct LateCase {
  std::string name;
  Reading reading;
  bool line;  // the line's latency, else a slow meter
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class AnswersPastTheTimeOut : public ::testing::TestWithParam<LateCase> {};

TEST_P(AnswersPastTheTimeOut, EveryRecordOnceOrTheReadingStillDue) {
  const LateCase& c = GetParam();
  metersim::TSimServerOptions options;
  // The waits end 50 ms after each send; every answer comes 80 ms after it.
  (c.line ? options.lineDelay : options.replyDelay) = std::chrono::milliseconds(c.line ? 40 : 80);
  const bool events = c.reading == Reading::Events;
  SimLine line(Link::Tcp, {kSim}, events ? Dt(2024, 4, 2, 6) : Dt(2024, 3, 12, 6), options);
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 0;
  bool ok = false;
  ScriptRun run(line, OneMeter(kSim, [](TContador& m) { m.conf.Contrato_1 = m.conf.Contrato_2 = true; }),
                [&](ScriptedIecReader& r) {
                  TEmeter870_data& d = r.MeterAt(0).DATAEM;
                  d.fecha_ult_cierre = Dt(2024, 1, 1);
                  d.fecha_ult_evento = Dt(2024, 3, 26);
                  d.fecha_ult_curva_1 = d.fecha_ult_curva_2 = d.fecha_ult_curva_3 = Dt(2024, 3, 11);
                  r.Connect();
                  // A busy machine may keep the answers from coming even on the repetition.
                  if (r.OpenSession(0)) {
                    switch (c.reading) {
                      case Reading::Closures: ok = r.ReadClosures(0); break;
                      case Reading::Events: ok = r.ReadEvents(0, d.fecha_ult_evento); break;
                      default: {
                        const int kind = c.reading == Reading::Daily ? 3 : c.reading == Reading::Hourly ? 2 : 1;
                        ok = r.ReadCurveRange(0, kind, Dt(2024, 3, 11));
                      }
                    }
                  }
                  r.CloseSession(0);
                },
                false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  const auto told = run.Told();
  SCOPED_TRACE(ok ? "read" : "not read");
  switch (c.reading) {
    case Reading::Closures: {
      auto want = ExpectedClosures(line, 1, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
      const auto want2 = ExpectedClosures(line, 2, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
      want.insert(want.end(), want2.begin(), want2.end());
      if (ok) {
        EXPECT_EQ(d.CierresFact, want);
        EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 3, 1));
      } else {
        EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 1, 1));
      }
      break;
    }
    case Reading::Events: {
      auto want = ExpectedEvents(line, 1, Dt(2024, 3, 26), Dt(2024, 4, 2));
      const auto want2 = ExpectedEvents(line, 2, Dt(2024, 3, 26), Dt(2024, 4, 2));
      want.insert(want.end(), want2.begin(), want2.end());
      if (ok) {
        EXPECT_EQ(d.Eventos, want);
        EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 4, 2));
      } else {
        EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 3, 26));
      }
      break;
    }
    default: {
      const TCurveKind kind = c.reading == Reading::Daily    ? TCurveKind::Daily
                              : c.reading == Reading::Hourly ? TCurveKind::Hourly
                                                             : TCurveKind::QuarterHourly;
      // The day's first record (the one closing the day before) is asked for too; the last
      // one takes its slot.
      const TDateTime from = kind == TCurveKind::Daily ? Dt(2024, 3, 12) : Dt(2024, 3, 11);
      const auto sent = line.Data(1, 1).Profile(kind, LocalOf(from), LocalOf(Dt(2024, 3, 12)), line.SimNow());
      const auto kept = std::vector<metersim::TSimProfileRecord>(sent.begin() + (kind == TCurveKind::Daily ? 0 : 1),
                                                                 sent.end());
      const TDateTime last[] = {0, d.fecha_ult_curva_1, d.fecha_ult_curva_2, d.fecha_ult_curva_3};
      if (ok) {
        EXPECT_EQ(RowsOf(d, kind), RowsOf(kept));
        // Each record was taken once.
        EXPECT_EQ(CountStarting(told, kind == TCurveKind::Daily ? "Lectura 2024" : "Lectura OK - "),
                  static_cast<int>(sent.size()));
        EXPECT_EQ(last[static_cast<int>(kind)], Dt(2024, 3, 12));
      } else {
        // What the read took is kept, each record once and as the meter has it; a day cut
        // short keeps the record at its start too, which the day's last one would overwrite.
        const auto rows = RowsOf(d, kind);
        const auto want = RowsOf(sent);
        EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
        EXPECT_TRUE(std::includes(want.begin(), want.end(), rows.begin(), rows.end()));
        EXPECT_EQ(last[static_cast<int>(kind)], Dt(2024, 3, 11));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    IecFaultyMeter, AnswersPastTheTimeOut,
    ::testing::Values(LateCase{"DailySlowMeter", Reading::Daily, false}, LateCase{"DailyLine", Reading::Daily, true},
                      LateCase{"HourlySlowMeter", Reading::Hourly, false},
                      LateCase{"HourlyLine", Reading::Hourly, true},
                      LateCase{"QuarterHourlySlowMeter", Reading::QuarterHourly, false},
                      LateCase{"QuarterHourlyLine", Reading::QuarterHourly, true},
                      LateCase{"ClosuresSlowMeter", Reading::Closures, false},
                      LateCase{"ClosuresLine", Reading::Closures, true},
                      LateCase{"EventsSlowMeter", Reading::Events, false},
                      LateCase{"EventsLine", Reading::Events, true}),
    [](const auto& info) { return info.param.name; });

// A line that holds back the end of data of one day (its copy, which the poll's repetition
// brings, ends the day) and delivers it just before the first record of the next day: it
// names the day before and ends nothing. The next day is read whole and its
// progress moves on, where taking that end of data would have ended the day without records.
TEST(IecFaultyMeter, ALateEndOfDataOfTheDayBeforeEndsNothing) {
  ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.ok());
  line.Rewrite([late = iec::Bytes(), held = false](iec::Bytes& reply) mutable {
    if (reply.size() <= iec::kOffCause || reply[0] != iec::kStartVariable) return;
    const uint8_t type = reply[iec::kOffType];
    if (type == iec::kTypeReadIntervals && (reply[iec::kOffCause] & 0x3F) == iec::kCauseActivationTermination &&
        !held) {
      late = reply;  // the first day's end of data, held by the line
      held = true;
      reply.clear();
      return;
    }
    if (type == iec::kTypeIntervalRecord && !late.empty() && held && reply.size() >= 56) {
      // The first record of the second day comes right behind it.
      reply.insert(reply.begin(), late.begin(), late.end());
      late.clear();
    }
  });
  bool ok = false;
  ScriptRun run(
      line, OneMeter(kSim), InSession([&](ScriptedIecReader& r) { ok = r.ReadCurveRange(0, 2, Dt(2024, 3, 10)); }),
      false, 2, false, kLimitMs);
  ASSERT_TRUE(run.finished);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  const auto told = run.Told();
  const std::string passedOver = "(period 2024-03-10 00:00:00 to 2024-03-11 00:00:00, the request's is 2024-03-11 "
                                 "00:00:00 to 2024-03-12 00:00:00)";
  EXPECT_EQ(std::count_if(told.begin(), told.end(),
                          [&](const std::string& l) {
                            return l.rfind("  Not taken << ", 0) == 0 && l.ends_with(passedOver);
                          }),
            1);
  EXPECT_EQ(CountStarting(told, "Day 11/03/2024"), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.fecha_ult_curva_2, Dt(2024, 3, 12));
  EXPECT_EQ(RowsOf(d, TCurveKind::Hourly),
            RowsOf(line.Data(1, 1).Profile(TCurveKind::Hourly, LocalOf(Dt(2024, 3, 10, 0, 1)),
                                           LocalOf(Dt(2024, 3, 12)), line.SimNow())));
}

}  // namespace
}  // namespace calv
