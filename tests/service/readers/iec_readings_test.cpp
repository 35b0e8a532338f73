// The IEC reader's readings inside a session against the simulated meter: one day of each
// load profile, billing closures, events and the meter's identity.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;
using iec::TCurveKind;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};

// ---------------------------------------------------------------------------------------

class ProfileDay : public ::testing::TestWithParam<std::tuple<Link, TCurveKind>> {};

TEST_P(ProfileDay, OneDayReadWholeWithItsLastReadDate) {
  const auto [link, kind] = GetParam();
  SimLine line(link, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  bool ok = false;
  ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
    r.Connect();
    if (r.OpenSession(0)) ok = r.ReadCurveRange(0, static_cast<int>(kind), Dt(2024, 3, 11));
    r.CloseSession(0);
  });
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(ok);

  const TEmeter870_data& d = run.Meter(0).DATAEM;
  // Daily totals are asked for from 23:00 and tagged with the midnight that ends their day;
  // the other two profiles from midnight to midnight, the first record closing the day before.
  const auto want =
      kind == TCurveKind::Daily
          ? line.Data(1, 1).Profile(kind, LocalOf(Dt(2024, 3, 12)), LocalOf(Dt(2024, 3, 12)), line.SimNow())
          : line.Data(1, 1).Profile(kind, LocalOf(Dt(2024, 3, 11, 0, 1)), LocalOf(Dt(2024, 3, 12)), line.SimNow());
  ASSERT_EQ(want.size(), kind == TCurveKind::Daily ? 1u : kind == TCurveKind::Hourly ? 24u : 96u);
  EXPECT_EQ(RowsOf(d, kind), RowsOf(want));

  const TDateTime* last[] = {nullptr, &d.fecha_ult_curva_1, &d.fecha_ult_curva_2, &d.fecha_ult_curva_3};
  EXPECT_EQ(*last[static_cast<int>(kind)], Dt(2024, 3, 12));
  EXPECT_EQ(d.CurvaDiaria.size() + d.CurvaHoraria.size() + d.CurvaQHoraria.size(), 1u);

  const auto told = run.Told();
  const std::string name = iec::CurveKindName(static_cast<int>(kind));
  const auto head = std::find(told.begin(), told.end(), "Iniciando Lectura de curva " + name);
  ASSERT_NE(head, told.end());
  EXPECT_EQ(*(head - 1), std::string(40, '-'));
  EXPECT_EQ(*(head + 1), "Meter ID : M1  Fecha inicio Lectura : 11/03/2024  Fecha fin : 11/03/2024");
  EXPECT_EQ(*(head + 2), std::string(40, '-'));
  EXPECT_EQ(CountOf(told, " ---> Curva OK <--- "), 1);
  if (kind == TCurveKind::Daily) {
    EXPECT_EQ(CountOf(told, "Lectura 2024-03-12 00:00:00 (Invierno) OK"), 1);
  } else {
    EXPECT_EQ(CountStarting(told, "Lectura OK - "), kind == TCurveKind::Hourly ? 25 : 97);
    EXPECT_EQ(CountOf(told, "Lectura OK - 2024-03-11 23:45:00 (Invierno)"), kind == TCurveKind::QuarterHourly);
  }
}

INSTANTIATE_TEST_SUITE_P(IecReader, ProfileDay,
                         ::testing::Combine(::testing::Values(Link::Tcp, Link::Pty),
                                            ::testing::Values(TCurveKind::Daily, TCurveKind::Hourly,
                                                              TCurveKind::QuarterHourly)),
                         [](const auto& info) {
                           return LinkName(std::get<0>(info.param)) + "_" +
                                  iec::CurveKindName(static_cast<int>(std::get<1>(info.param)));
                         });

// A record tagged at an hour the day has not got is a bad record, not a slot outside the day:
// the log says why after "Parsing Error", nothing of the day is kept and it is asked for again.
// The daily record ends its day's reading; an hourly or quarter-hourly one does not, since
// the records after it are read on.
TEST(IecReadings, ARecordAtAnImpossibleHourIsAParsingError) {
  struct Case {
    TCurveKind kind;
    std::string refused;  // the line after the first "Parsing Error"
    int parsingErrors;    // every record of the day asked for is bad
  };
  const Case cases[] = {
      {TCurveKind::Daily, "Record 2024-03-12 31:00:00 (Invierno) refused: time 2024-03-12 31:00:00 is no real date", 1},
      {TCurveKind::QuarterHourly,
       "Record 2024-03-11 31:00:00 (Invierno) refused: time 2024-03-11 31:00:00 is no real date", 97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(iec::CurveKindName(static_cast<int>(c.kind)));
    SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.started) << line.startError;
    line.Station([](metersim::TMeterSimStation& s) { s.Faults().impossibleTags = true; });
    bool ok = true;
    ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
      r.Connect();
      if (r.OpenSession(0)) {
        ok = c.kind == TCurveKind::Daily ? r.ReadDailyCurve(0, Dt(2024, 3, 11))
                                         : r.ReadQuarterHourlyCurve(0, Dt(2024, 3, 11));
      }
      r.CloseSession(0);
    });
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(ok);
    const TEmeter870_data& d = run.Meter(0).DATAEM;
    EXPECT_TRUE(d.CurvaDiaria.empty());
    EXPECT_TRUE(d.CurvaQHoraria.empty());
    // No record was taken: the day is asked for again.
    EXPECT_EQ(c.kind == TCurveKind::Daily ? d.fecha_ult_curva_3 : d.fecha_ult_curva_1, Dt(2024, 3, 11));
    const auto told = run.Told();
    EXPECT_EQ(CountOf(told, "Parsing Error"), c.parsingErrors);
    const auto parsingError = std::find(told.begin(), told.end(), "Parsing Error");
    ASSERT_LT(parsingError + 1, told.end());
    EXPECT_EQ(*(parsingError + 1), c.refused);
    // The daily polling ended at the bad record and closed the phase; the quarter-hourly one
    // polled on past every bad record (the count above) to the meter's end of its data.
    const auto sent = run.Sent();
    const auto at = std::find(sent.begin(), sent.end(), c.kind == TCurveKind::Daily ? "53:7A" : "53:7B");
    ASSERT_LT(at + 3, sent.end());
    if (c.kind == TCurveKind::Daily) {
      EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{"7B", "5B", "7B"}));
    } else {
      // The confirmation's poll, one per record, the one the end of data answered.
      EXPECT_GE(sent.end() - at, 1 + c.parsingErrors + 1);
    }
  }
}

// ---------------------------------------------------------------------------------------

void TwoContracts(TContador& m) { m.conf.Contrato_1 = m.conf.Contrato_2 = true; }

// Reads the closures of the meter in a session of its own, from their last-read date `last`.
ScriptedIecReader::Script ReadClosuresFrom(TDateTime last, bool& ok) {
  return [last, &ok](ScriptedIecReader& r) {
    // Registration blanks the reading record; progress is set on the reader's thread.
    r.MeterAt(0).DATAEM.fecha_ult_cierre = last;
    r.Connect();
    if (r.OpenSession(0)) ok = r.ReadClosures(0);
    r.CloseSession(0);
  };
}

TEST(IecReadings, ClosuresOfTwoContracts) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  bool ok = false;
  ScriptRun run(line, OneMeter(kSim, TwoContracts), ReadClosuresFrom(Dt(2024, 1, 1), ok));
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(ok);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  // At most 30 days back: from 11/02 at 03:00 up to today.
  auto want = ExpectedClosures(line, 1, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
  const auto want2 = ExpectedClosures(line, 2, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
  ASSERT_EQ(want.size(), 7u);
  ASSERT_EQ(want2.size(), 4u);
  want.insert(want.end(), want2.begin(), want2.end());
  EXPECT_EQ(d.CierresFact, want);
  EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 3, 1));

  const auto told = run.Told();
  for (int contract : {1, 2}) {
    const auto head = std::find(told.begin(), told.end(), "Cierres mensuales - Contrato " + std::to_string(contract));
    ASSERT_NE(head, told.end());
    EXPECT_EQ(*(head + 1), "Inicio Lectura desde 11/02/2024  hasta 12/03/2024");
  }
  EXPECT_EQ(CountOf(told, "Lectura Contrato 1  Tarifa 0  de 01/02/2024 (Invierno) hasta 01/03/2024 (Invierno) OK"), 1);
  EXPECT_EQ(CountOf(told, "Lectura Contrato 2  Tarifa 3  de 01/02/2024 (Invierno) hasta 01/03/2024 (Invierno) OK"), 1);
  EXPECT_EQ(CountOf(told, " ---> Cierre OK <--- "), 2);
  EXPECT_EQ(CountOf(run.Sent(), "53:86"), 2);
}

// A meter that stops answering in the middle of its closures has not sent them all: the
// contract fails and keeps its last-read date, so the closures are asked for again.
TEST(IecReadings, ClosuresCutShortByATimeOutCountAsFailed) {
  SimLine* self = nullptr;
  std::atomic<int> records{0};
  metersim::TSimServerOptions options;
  options.onExchange = [&](const iec::Bytes&, const iec::Bytes& reply) {
    if (reply.size() > 7 && reply[7] == iec::kTypeClosureRecord && ++records == 3) {
      self->Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = -1; });
    }
  };
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6), options);
  self = &line;
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 300;
  bool ok = true;
  ScriptRun run(line, OneMeter(kSim, TwoContracts), [&](ScriptedIecReader& r) {
    r.MeterAt(0).DATAEM.fecha_ult_cierre = Dt(2024, 2, 1);
    r.Connect();
    if (r.OpenSession(0)) ok = r.ReadClosures(0);
  });
  ASSERT_TRUE(run.finished);
  EXPECT_FALSE(ok);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  EXPECT_EQ(d.CierresFact.size(), 3u);
  EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 2, 1));
  EXPECT_EQ(CountOf(run.Told(), " ---> Cierre OK <--- "), 0);
  // The next contract is not asked for after a failed one.
  EXPECT_EQ(CountOf(run.Sent(), "53:87"), 0);
}

// A closure whose time of the maximum is no real date (all zero in a tariff period without
// demand) is kept, with that time left empty. One whose period has no real date is not kept,
// and it alone: the contract's other closures and the next contract are read and kept. The
// last-read date then stays for one more read, which takes the closures as they stand and
// names them once in the log file.
TEST(IecReadings, AClosureWithoutARealDateLosesOnlyItself) {
  struct Case {
    std::string name;
    std::function<void(iec::Bytes&)> spoil;  // of contract 1's closure of tariff 1
    std::string line;                        // what the read log says of it
    std::string notKept;                     // as the log file names it; empty: kept
  };
  const Case cases[] = {
      {"time of the maximum all zero", [](iec::Bytes& f) { std::fill(f.begin() + 55, f.begin() + 60, uint8_t{0}); },
       "Closure of contract 1 tariff 1: time of the maximum 2000-00-00 00:00:00 is no real date, kept without it", ""},
      {"period end in month 0", [](iec::Bytes& f) { f[74] &= 0xF0; },
       "Closure of contract 1 tariff 1 refused: period end 2024-00-01 00:00:00 is no real date",
       "Closure of contract 1 tariff 1 ending 2024-00-01 00:00:00 (Invierno)"},
      {"period start at minute 63", [](iec::Bytes& f) { f[66] = static_cast<uint8_t>((f[66] & 0xC0) | 63); },
       "Closure of contract 1 tariff 1 refused: period start 2024-02-01 00:63:00 is no real date",
       "Closure of contract 1 tariff 1 ending 2024-03-01 00:00:00 (Invierno)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.ok());
    line.Rewrite([&c](iec::Bytes& reply) {
      if (reply.size() >= iec::kClosureRecordLength && reply[7] == iec::kTypeClosureRecord && reply[12] == 134 &&
          reply[13] == 21) {
        Spoil(reply, c.spoil);
      }
    });
    const bool refused = !c.notKept.empty();
    LogFileLines logFile;
    std::vector<bool> ok;
    std::vector<TDateTime> last;
    std::vector<std::vector<TCierresFacturacion>> kept;
    std::vector<size_t> logged;  // log-file lines after each read
    ScriptRun run(line, OneMeter(kSim, TwoContracts), [&](ScriptedIecReader& r) {
      TEmeter870_data& d = r.MeterAt(0).DATAEM;
      d.fecha_ult_cierre = Dt(2024, 1, 1);
      r.Connect();
      if (!r.OpenSession(0)) return;
      for (int read = 0; read < (refused ? 2 : 1); ++read) {
        d.CierresFact.clear();
        ok.push_back(r.ReadClosures(0));
        last.push_back(d.fecha_ult_cierre);
        kept.push_back(d.CierresFact);
        logged.push_back(logFile.Lines().size());
      }
      r.CloseSession(0);
    });
    ASSERT_TRUE(run.finished);
    auto want = ExpectedClosures(line, 1, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
    const auto want2 = ExpectedClosures(line, 2, Dt(2024, 2, 11, 3), Dt(2024, 3, 12));
    ASSERT_EQ(want[1].tarifa, 1);
    if (refused) {
      want.erase(want.begin() + 1);
    } else {
      want[1].FechamaxPot.clear();
      want[1].estacionmaxPot = false;
    }
    want.insert(want.end(), want2.begin(), want2.end());
    const auto told = run.Told();
    EXPECT_EQ(CountOf(told, c.line), refused ? 2 : 1);
    ASSERT_EQ(ok.size(), refused ? 2u : 1u);
    EXPECT_EQ(kept[0], want);
    if (!refused) {
      EXPECT_TRUE(ok[0]);
      EXPECT_EQ(last[0], Dt(2024, 3, 1));
      EXPECT_EQ(logged[0], 0u);
      EXPECT_EQ(CountOf(told, " ---> Cierre OK <--- "), 2);
      continue;
    }
    // The first read keeps the good closures of both contracts, and the date stays.
    EXPECT_FALSE(ok[0]);
    EXPECT_EQ(last[0], Dt(2024, 1, 1));
    EXPECT_EQ(logged[0], 0u);
    // The second takes them as they stand.
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(kept[1], want);
    EXPECT_EQ(last[1], Dt(2024, 3, 1));
    // Named by the day the read started at, 30 days back.
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{"Meter M1 - closures from 11/02/2024 (now up to 01/03/2024) "
                                                        "taken as it stands after a second read not clean; not kept: " +
                                                        c.notKept});
    // Both contracts asked for at both reads.
    EXPECT_EQ(CountOf(run.Sent(), "53:86"), 4);
    EXPECT_EQ(CountOf(told, " ---> Cierre OK <--- "), 2);
    EXPECT_EQ(CountOf(told, "* SESSION CLOSED *"), 1);
  }
}

// ---------------------------------------------------------------------------------------

// Across the groups of a contract the frame-count bit keeps alternating, so every group's
// request is new to the meter and every group is read.
TEST(IecReadings, EventsOfEveryGroupOfAContract) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 4, 2, 6));
  ASSERT_TRUE(line.started) << line.startError;
  bool ok = false;
  ScriptRun run(line, OneMeter(kSim, [](TContador& m) {
                  m.conf.eventos = true;
                  m.conf.Contrato_1 = true;
                }),
                [&](ScriptedIecReader& r) {
                  r.Connect();
                  if (r.OpenSession(0)) ok = r.ReadEvents(0, Dt(2024, 3, 26));
                  r.CloseSession(0);
                });
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(ok);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  const auto want = ExpectedEvents(line, 1, Dt(2024, 3, 26), Dt(2024, 4, 2));
  // The change to summer time on 31/03 is among them.
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const TIncidenciaIEC& e) { return e.SPA == 50; }));
  EXPECT_EQ(d.Eventos, want);
  EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 4, 2));

  const auto told = run.Told();
  EXPECT_EQ(CountOf(told, "Iniciando Lectura de eventos"), 1);
  EXPECT_EQ(CountOf(told, "Confirmacion positiva - recuperando datos"), 8);
  EXPECT_EQ(CountOf(told,
                    "Leyendo Evento Arranques_y_tension_bajo_limites     desde 26/03/2024 hasta 02/04/2024 - "
                    "Contrato 1"),
            1);
  EXPECT_EQ(CountOf(told, "Lectura OK incidencias Contrato 1"), 1);
  EXPECT_EQ(CountOf(told, "-- Eventos consultados --"), 1);

  // Each group: request, confirmation poll, record polls alternating, and an extra 7Bh when
  // the last poll went out with FCB 0.
  const auto sent = run.Sent();
  for (size_t i = 1; i < sent.size(); ++i) {
    if (sent[i] == "53:66") {
      EXPECT_EQ(sent[i - 1], "7B") << "before request " << i;
    }
  }
}

TEST(IecReadings, EventsCutShortByATimeOutCountAsFailed) {
  SimLine* self = nullptr;
  std::atomic<int> groups{0};
  metersim::TSimServerOptions options;
  options.onExchange = [&](const iec::Bytes& request, const iec::Bytes&) {
    // The meter falls silent once the second group's confirmation is out.
    if (request.size() > 7 && request[7] == iec::kTypeReadEvents && ++groups == 2) {
      self->Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = -1; });
    }
  };
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 4, 2, 6), options);
  self = &line;
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 200;
  bool ok = true;
  ScriptRun run(line, OneMeter(kSim, [](TContador& m) {
                  m.conf.eventos = true;
                  m.conf.Contrato_1 = true;
                  m.conf.Contrato_2 = true;
                }),
                [&](ScriptedIecReader& r) {
                  r.MeterAt(0).DATAEM.fecha_ult_evento = Dt(2024, 3, 26);
                  r.Connect();
                  if (r.OpenSession(0)) ok = r.ReadEvents(0, Dt(2024, 3, 26));
                });
  ASSERT_TRUE(run.finished);
  EXPECT_FALSE(ok);
  const TEmeter870_data& d = run.Meter(0).DATAEM;
  EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 3, 26));
  const auto told = run.Told();
  EXPECT_EQ(CountOf(told, "Error recuperando incidencias Contrato 1"), 1);
  EXPECT_EQ(CountOf(told, "-- Eventos consultados --"), 0);
  // Contract 2 is not read after contract 1 failed.
  EXPECT_EQ(CountStarting(told, "Leyendo Evento"), 8);
}

// An event whose tag forms no real date is not kept. The other events of its frame, of the
// contract's other groups and of the next contract are read and kept: the output keeps an
// event once however often it is read. The events' last-read date stays for one more read,
// which takes them as they stand and names the event once in the log file, and the day their
// read started at: the days to recover reach back only that far, and the days before it are
// named once as not read.
TEST(IecReadings, AnEventWithoutARealDateIsNotKeptAndHoldsTheEventsBackOnce) {
  struct Case {
    std::string name;
    iec::Bytes tag;  // of the first event the meter sends
    std::string time;
  };
  const Case cases[] = {
      {"31 February", {0x00, 0x78, 0x14, 0x0A, 0x1F, 0x02, 0x18}, "31/02/2024  10:20:30"},
      {"month 0", {0x00, 0x78, 0x14, 0x0A, 0x05, 0x00, 0x18}, "05/00/2024  10:20:30"},
      {"day, month and year as wildcards", {0x00, 0x78, 0x14, 0x0A, 0x05, 0xB3, 0x18}, "**/**/****  10:20:30"},
      {"minute 63", {0x00, 0x78, 0x3F, 0x0A, 0x05, 0x03, 0x18}, "05/03/2024  10:63:30"},
      {"year 99", {0x00, 0x78, 0x14, 0x0A, 0x05, 0x03, 0x63}, "05/03/****  10:20:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 4, 2, 6));
    ASSERT_TRUE(line.ok());
    line.conx.ReadDaysLimit = 7;
    // The first event frame's user data, as the meter sends it at every read.
    std::optional<iec::Bytes> first;
    line.Rewrite([&c, &first](iec::Bytes& reply) {
      if (reply.size() <= 9 || reply[7] != iec::kTypeEvents) return;
      const iec::Bytes asdu(reply.begin() + 7, reply.end() - 2);
      if (!first) first = asdu;
      if (asdu == *first) Spoil(reply, [&](iec::Bytes& f) { std::copy(c.tag.begin(), c.tag.end(), f.begin() + 15); });
    });
    LogFileLines logFile;
    std::vector<bool> ok;
    std::vector<TDateTime> last;
    std::vector<std::vector<TIncidenciaIEC>> kept;
    std::vector<size_t> logged;
    ScriptRun run(line, OneMeter(kSim, [](TContador& m) {
                    m.conf.eventos = true;
                    m.conf.Contrato_1 = m.conf.Contrato_2 = true;
                  }),
                  [&](ScriptedIecReader& r) {
                    TEmeter870_data& d = r.MeterAt(0).DATAEM;
                    d.fecha_ult_evento = Dt(2024, 3, 20);
                    r.Connect();
                    if (!r.OpenSession(0)) return;
                    for (int read = 0; read < 2; ++read) {
                      d.Eventos.clear();
                      ok.push_back(r.ReadEvents(0, d.fecha_ult_evento));
                      last.push_back(d.fecha_ult_evento);
                      kept.push_back(d.Eventos);
                      logged.push_back(logFile.Lines().size());
                    }
                    r.CloseSession(0);
                  });
    ASSERT_TRUE(run.finished);
    auto want = ExpectedEvents(line, 1, Dt(2024, 3, 26), Dt(2024, 4, 2));
    ASSERT_FALSE(want.empty());
    const TIncidenciaIEC refused = want.front();
    // The refused event shares its frame with others.
    ASSERT_GT(std::count_if(want.begin(), want.end(),
                            [&](const TIncidenciaIEC& e) { return e.DRIncidencia == refused.DRIncidencia; }),
              1);
    want.erase(want.begin());
    // The common groups are read for each contract: the event is refused in both.
    auto want2 = ExpectedEvents(line, 2, Dt(2024, 3, 26), Dt(2024, 4, 2));
    ASSERT_EQ(want2.front(), refused);
    want2.erase(want2.begin());
    want.insert(want.end(), want2.begin(), want2.end());
    ASSERT_EQ(ok.size(), 2u);
    const std::string refusal = "Event " + std::to_string(refused.SPA) + " of record " +
                                std::to_string(refused.DRIncidencia) + " refused: time " + c.time + " is no real date";
    // The first read keeps every other event of both contracts; the date stays.
    EXPECT_FALSE(ok[0]);
    EXPECT_EQ(kept[0], want);
    EXPECT_EQ(last[0], Dt(2024, 3, 26));
    EXPECT_EQ(logged[0], 1u);
    // The second takes them as they stand.
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(kept[1], want);
    EXPECT_EQ(last[1], Dt(2024, 4, 2));
    EXPECT_EQ(logFile.Lines(),
              (std::vector<std::string>{"Meter M1 - events from 20/03/2024 up to 26/03/2024 given up, no longer within "
                                        "the 7 days to recover, not read",
                                        "Meter M1 - events from 26/03/2024 taken as it stands after a second read not "
                                        "clean; not kept: " +
                                            refusal}));
    const auto told = run.Told();
    EXPECT_EQ(CountOf(told, refusal), 4);
    EXPECT_EQ(CountOf(told, "-- Eventos consultados --"), 1);
    // Every group of both contracts, at both reads.
    EXPECT_EQ(CountStarting(told, "Leyendo Evento"), 32);
    EXPECT_EQ(CountOf(told, "* SESSION CLOSED *"), 1);
  }
}

// ---------------------------------------------------------------------------------------

TEST(IecReadings, TheMetersIdentity) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  bool ok = false;
  ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
    r.Connect();
    if (r.OpenSession(0)) ok = r.ReadSerialNumber(0);
    r.CloseSession(0);
  });
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(ok);
  EXPECT_EQ(run.Meter(0).DATAEM.SerialNumber, "G1000");
  EXPECT_EQ(CountOf(run.Told(), "Serial Contador : G1000 - Fabricante : SIEMENS"), 1);
  const auto sent = run.Sent();
  const auto at = std::find(sent.begin(), sent.end(), "53:64");
  ASSERT_NE(at, sent.end());
  EXPECT_EQ(*(at + 1), "7B");
}

}  // namespace
}  // namespace calv
