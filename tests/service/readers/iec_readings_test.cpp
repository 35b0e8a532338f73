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

// Changes a reply on its way with `spoil` and sums it again, so that it still reads as a frame.
void Spoil(iec::Bytes& reply, const std::function<void(iec::Bytes&)>& spoil) {
  spoil(reply);
  reply[reply.size() - 2] = iec::FrameChecksum(std::span<const uint8_t>(reply).subspan(4, reply.size() - 6));
}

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
TEST(IecReadings, ARecordAtAnImpossibleHourEndsTheDayAsAParsingError) {
  struct Case {
    TCurveKind kind;
    std::string refused;  // the line after "Parsing Error"
  };
  const Case cases[] = {
      {TCurveKind::Daily, "Record 2024-03-12 31:00:00 (Invierno) refused: time 2024-03-12 31:00:00 is no real date"},
      {TCurveKind::QuarterHourly,
       "Record 2024-03-11 31:00:00 (Invierno) refused: time 2024-03-11 31:00:00 is no real date"},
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
    EXPECT_EQ(CountOf(told, "Parsing Error"), 1);
    const auto parsingError = std::find(told.begin(), told.end(), "Parsing Error");
    ASSERT_LT(parsingError + 1, told.end());
    EXPECT_EQ(*(parsingError + 1), c.refused);
    // The polling ended at the bad record and closed the phase.
    const auto sent = run.Sent();
    const auto at = std::find(sent.begin(), sent.end(), c.kind == TCurveKind::Daily ? "53:7A" : "53:7B");
    ASSERT_LT(at + 3, sent.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{"7B", "5B", "7B"}));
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

// A closure whose tags form no real date fails its contract: nothing the contract gave in that
// read is kept, the last-read date stays, the contracts after it are not asked for, and the
// session goes on to its end.
TEST(IecReadings, AClosureWithoutARealDateFailsItsContract) {
  struct Case {
    std::string name;
    std::function<void(iec::Bytes&)> spoil;  // of the contract's second closure
    std::string refused;
  };
  const Case cases[] = {
      {"period end in month 0", [](iec::Bytes& f) { f[74] &= 0xF0; },
       "Closure of contract 1 tariff 1 refused: period end 2024-00-01 00:00:00 is no real date"},
      {"period start at minute 63", [](iec::Bytes& f) { f[66] = static_cast<uint8_t>((f[66] & 0xC0) | 63); },
       "Closure of contract 1 tariff 1 refused: period start 2024-02-01 00:63:00 is no real date"},
      {"maximum on 30 February",
       [](iec::Bytes& f) {
         f[57] = static_cast<uint8_t>((f[57] & 0xE0) | 30);
         f[58] = static_cast<uint8_t>((f[58] & 0xF0) | 2);
       },
       "Closure of contract 1 tariff 1 refused: time of the maximum 2024-02-30 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(ServedLine::Via::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.ok());
    line.Rewrite([&c, closures = 0](iec::Bytes& reply) mutable {
      if (reply.size() > 7 && reply[7] == iec::kTypeClosureRecord && ++closures == 2) Spoil(reply, c.spoil);
    });
    bool ok = true;
    ScriptRun run(line, OneMeter(kSim, TwoContracts), ReadClosuresFrom(Dt(2024, 1, 1), ok));
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(ok);
    const TEmeter870_data& d = run.Meter(0).DATAEM;
    EXPECT_TRUE(d.CierresFact.empty());
    EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 1, 1));
    const auto told = run.Told();
    EXPECT_EQ(CountStarting(told, c.refused), 1);
    EXPECT_EQ(CountOf(told, "Lectura Contrato 1  Tarifa 0  de 01/02/2024 (Invierno) hasta 01/03/2024 (Invierno) OK"),
              1);
    EXPECT_EQ(CountOf(told, " ---> Cierre OK <--- "), 0);
    EXPECT_EQ(CountOf(told, "* SESSION CLOSED *"), 1);
    EXPECT_EQ(CountOf(run.Sent(), "53:87"), 0);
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

// An event whose tag forms no real date is not kept and fails its contract's events: their
// last-read date stays and the next contract is not asked for. The other events of its frame
// and of the contract's other groups are read and kept: the output keeps an event once however
// often it is read, and a meter that holds such an event would otherwise never have any of its
// events stored.
TEST(IecReadings, AnEventWithoutARealDateIsNotKeptAndFailsItsContract) {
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
    line.Rewrite([&c, first = true](iec::Bytes& reply) mutable {
      if (first && reply.size() > 7 && reply[7] == iec::kTypeEvents) {
        first = false;
        Spoil(reply, [&](iec::Bytes& f) { std::copy(c.tag.begin(), c.tag.end(), f.begin() + 15); });
      }
    });
    bool ok = true;
    ScriptRun run(line, OneMeter(kSim, [](TContador& m) {
                    m.conf.eventos = true;
                    m.conf.Contrato_1 = m.conf.Contrato_2 = true;
                  }),
                  [&](ScriptedIecReader& r) {
                    r.MeterAt(0).DATAEM.fecha_ult_evento = Dt(2024, 3, 26);
                    r.Connect();
                    if (r.OpenSession(0)) ok = r.ReadEvents(0, Dt(2024, 3, 26));
                    r.CloseSession(0);
                  });
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(ok);
    auto want = ExpectedEvents(line, 1, Dt(2024, 3, 26), Dt(2024, 4, 2));
    ASSERT_FALSE(want.empty());
    const TIncidenciaIEC refused = want.front();
    // The refused event shares its frame with others.
    ASSERT_GT(std::count_if(want.begin(), want.end(),
                            [&](const TIncidenciaIEC& e) { return e.DRIncidencia == refused.DRIncidencia; }),
              1);
    want.erase(want.begin());
    const TEmeter870_data& d = run.Meter(0).DATAEM;
    EXPECT_EQ(d.Eventos, want);
    EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 3, 26));
    const auto told = run.Told();
    EXPECT_EQ(CountOf(told, "Event " + std::to_string(refused.SPA) + " of record " +
                                std::to_string(refused.DRIncidencia) + " refused: time " + c.time + " is no real date"),
              1);
    EXPECT_EQ(CountOf(told, "Error recuperando incidencias Contrato 1"), 1);
    EXPECT_EQ(CountOf(told, "-- Eventos consultados --"), 0);
    // Every group of contract 1, none of contract 2.
    EXPECT_EQ(CountStarting(told, "Leyendo Evento"), 8);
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
