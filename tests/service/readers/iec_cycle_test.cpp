// The IEC reader's reading cycle against the simulated meter: what is due, the tries of the
// day, one link per cycle, the outcome of every try and its hand-over to the device table.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite_data.h"
#include "readers/reader_factory.h"
#include "service/readers/iec_test_support.h"
#include "service/transports/modem_support.h"
#include "support/free_port.h"

namespace calv {
namespace {

using namespace test;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};
const std::string kRule40(40, '-');

// The lines after the n-th (1-based) occurrence of a line.
std::vector<std::string> After(const std::vector<std::string>& lines, const std::string& mark, int n) {
  auto it = lines.begin();
  for (int i = 0; i < n; ++i) {
    it = std::find(it, lines.end(), mark);
    if (it == lines.end()) return {};
    ++it;
  }
  return {it, lines.end()};
}
const std::string kCycleHead = "  IEC 60870-102  --- CURVAS CIERRES EVENTOS --- ";

// A meter that reads everything, starting on 10/03/2024.
DevicePtr FullMeter(const metersim::TSimMeter& sim, const std::string& id) {
  DevicePtr d = IecMeter(sim, id);
  TIEC870Config& c = d.AsContador()->conf;
  c.eventos = c.curva_1 = c.curva_2 = c.curva_3 = c.cierres = c.Contrato_1 = true;
  c.cierres_dia = 1;
  c.fecha_inicio = Dt(2024, 3, 10);
  return d;
}

DevicePtr DailyMeter(const metersim::TSimMeter& sim, const std::string& id) {
  DevicePtr d = IecMeter(sim, id);
  TIEC870Config& c = d.AsContador()->conf;
  c.curva_3 = true;
  c.fecha_inicio = Dt(2024, 3, 10);
  return d;
}

std::vector<DevicePtr> Meters(std::initializer_list<DevicePtr> list) { return {list}; }

// ---------------------------------------------------------------------------------------

TEST(IecCycle, TheFactoryGivesProtocolTwoTheMeterReader) {
  FakeDevices devices;
  const Tconnection c = Conx("1", TTipoConexion::CRemoteServer, "127.0.0.1:1", "2");
  const auto reader = CreateConnectionReader(Identity(c), c, devices);
  EXPECT_NE(dynamic_cast<TIEC_60870_102_C*>(reader.get()), nullptr);
}

TEST(IecCycle, AMeterReadEndToEndOverTcp) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  CycleRun run(line.conx, Meters({FullMeter(kSim, "M1")}));
  run.Start();
  ASSERT_TRUE(run.Cycle());

  ASSERT_EQ(run.Reports().size(), 1u);
  const TContador& m = run.Report(0);
  const std::string outcome =
      " Intento #1. "
      " Leida Curva Diaria hasta 12/03/2024 00:00:00. "
      " Leida Curva Horaria hasta 12/03/2024 00:00:00. "
      " Leida Curva Cuartihoraria hasta 12/03/2024 00:00:00. "
      " Leido/s Cierre/s mensuales hasta 01/03/2024. "
      " Leido/s evento/s hasta el 12/03/2024. ";
  EXPECT_EQ(m.DATAEM.Log, outcome);
  EXPECT_EQ(m.MODO_OP, TModoOpstate::MODEX_OK);
  EXPECT_EQ(m.DATAEM.COD_ERROR, "0");
  EXPECT_EQ(m.DATAEM.SerialNumber, "G1000");
  EXPECT_EQ(m.DATAEM.intentos_dia, 1);
  // Two days of each profile: from the first day of the meter to yesterday.
  EXPECT_EQ(m.DATAEM.CurvaDiaria.size(), 2u);
  EXPECT_EQ(m.DATAEM.CurvaHoraria.size(), 2u);
  EXPECT_EQ(m.DATAEM.CurvaQHoraria.size(), 2u);
  EXPECT_EQ(m.DATAEM.CierresFact.size(), 7u);
  EXPECT_FALSE(m.DATAEM.Eventos.empty());
  EXPECT_EQ(m.DATAEM.fecha_ult_curva_1, Dt(2024, 3, 12));
  EXPECT_EQ(m.DATAEM.fecha_ult_cierre, Dt(2024, 3, 1));
  EXPECT_EQ(m.DATAEM.fecha_ult_evento, Dt(2024, 3, 12));
  EXPECT_EQ(m.DATAEM.TIMESTAMP, line.clock.Now());

  const auto lines = run.Lines();
  EXPECT_EQ(CountOf(lines, "Meter : M1    preparando la recogida de datos...."), 1);
  EXPECT_EQ(CountOf(lines,
                    " f_ult_evento : 09/03/2024 - Eventos Set      Dia cierres : 1    f_ult_Cierre : "
                    "10/02/2024 - Cierre Set "),
            1);
  EXPECT_EQ(CountOf(lines,
                    " f_ult_C.Diaria : 09/03/2024 -  C.Diaria Set  f_ult_C.Horaria : 09/03/2024 -  C.Horaria "
                    "Set  f_ult_C.QHoraria : 09/03/2024 - C.QHoraria Set "),
            1);
  EXPECT_EQ(CountOf(lines, "* SESSION OPENED *"), 1);
  EXPECT_EQ(CountOf(lines, "* SESSION CLOSED *"), 1);
  EXPECT_EQ(CountOf(lines, "New Data from Energy Meter ID M1"), 1);
  EXPECT_EQ(CountOf(lines, "   " + outcome), 1);

  // Nothing is due the next time round: only the check lines, no session.
  ASSERT_TRUE(run.Cycle());
  auto second = After(run.Lines(), kCycleHead, 2);
  second.resize(std::min<size_t>(second.size(), 6));
  EXPECT_EQ(second,
            (std::vector<std::string>{
                std::string(40, '*'), "1 Meters to read on list", kRule40, "Meter : M1    Numero de serie : G1000",
                " f_ult_evento : 12/03/2024     Dia cierres : 1    f_ult_Cierre : 01/03/2024",
                " f_ult_C.Diaria : 12/03/2024 f_ult_C.Horaria : 12/03/2024 f_ult_C.QHoraria : 12/03/2024"}));
  EXPECT_EQ(run.Reports().size(), 1u);
}

TEST(IecCycle, AMeterReadOverADirectSerialLine) {
  SimLine line(Link::Pty, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  DevicePtr meter = DailyMeter(kSim, "M1");
  meter.AsContador()->conf.cierres = meter.AsContador()->conf.Contrato_2 = true;
  CycleRun run(line.conx, Meters({std::move(meter)}));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(
      run.Report(0).DATAEM.Log,
      " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00.  Leido/s Cierre/s mensuales hasta 01/03/2024. ");
  EXPECT_EQ(run.Report(0).DATAEM.CierresFact.size(), 4u);
  EXPECT_EQ(CountStarting(run.Lines(), "Opening serial port "), 1);
  EXPECT_EQ(CountOf(run.Lines(), "Serial port closed..."), 1);
}

// Several due meters share one link opening; the link is closed when the cycle ends.
TEST(IecCycle, OneLinkOpeningServesEveryDueMeter) {
  const metersim::TSimMeter a{1, 1, 11, 'A', 1}, b{2, 2, 22, 'B', 2}, c{3, 3, 33, 'C', 3};
  SimLine line(Link::Tcp, {a, b, c}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  CycleRun run(line.conx, Meters({DailyMeter(a, "A"), DailyMeter(b, "B"), DailyMeter(c, "C")}));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  const auto lines = run.Lines();
  EXPECT_EQ(CountStarting(lines, "Connecting to remote host on  127.0.0.1 : "), 1);
  EXPECT_EQ(CountOf(lines, "Disconnected from remote host..."), 1);
  EXPECT_EQ(CountOf(lines, "* SESSION OPENED *"), 3);
  ASSERT_EQ(run.Reports().size(), 3u);
  const char* serials[] = {"A1", "B2", "C3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.Report(i).DATAEM.SerialNumber, serials[i]);
    EXPECT_EQ(run.Report(i).DATAEM.Log, " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00. ");
  }
}

// A dial-up line: dialled once for the cycle, hung up at its end; a failed dial leaves the
// link to the next due meter, which dials again.
TEST(IecCycle, AModemLineIsDialledAgainByTheNextMeterAfterAFailedDial) {
  const metersim::TSimMeter a{1, 1, 11, 'A', 1}, b{2, 2, 22, 'B', 2};
  ServedLine line(ServedLine::Via::Modem, {a, b}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.ok());
  line.FailDials(1);
  CycleRun run(line.conx, Meters({DailyMeter(a, "A"), DailyMeter(b, "B")}));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 2u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, " Intento #1. Modem no puede conectar. ");
  EXPECT_EQ(run.Report(0).MODO_OP, TModoOpstate::MODEX_WAIT);
  EXPECT_EQ(run.Report(0).DATAEM.intentos_dia, 1);
  EXPECT_EQ(run.Report(1).DATAEM.Log, " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00. ");
  EXPECT_EQ(run.Report(1).MODO_OP, TModoOpstate::MODEX_OK);
  EXPECT_EQ(line.Commands(), (std::vector<std::string>{"AT&FE0\r", "ATD 123\r", "ATH0\r", "AT&FE0\r", "ATD 123\r",
                                                       "+++", "+++", "\r", "ATH0\r"}));
  EXPECT_EQ(CountOf(run.Lines(), "llamada desconectada...."), 1);
}

// A link lost during a meter's try (the TCP peer closes, the modem's call ends) is not taken
// for open: the next due meter opens it again, or dials again, and is read; and a call that is
// gone is not hung up at the end of the cycle.
TEST(IecCycle, ALinkLostDuringATryIsOpenedAgainByTheNextMeter) {
  using Via = ServedLine::Via;
  const metersim::TSimMeter a{1, 1, 11, 'A', 1}, b{2, 2, 22, 'B', 2};
  const std::string read = " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00. ";
  const std::string lost = " Intento #1.  Error leyendo la Curva Diaria. ";
  const std::vector<std::string> dial = {"AT&FE0\r", "ATD 123\r"};
  const std::vector<std::string> dialAgainAndHangUp = {"AT&FE0\r", "ATD 123\r", "AT&FE0\r", "ATD 123\r",
                                                       "+++",      "+++",       "\r",       "ATH0\r"};
  struct Case {
    std::string name;
    Via via;
    int32_t lostAt;  // the link address of the meter whose daily request the link ends at
    std::vector<std::string> logs;
    int opened;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"TCP, first meter", Via::Tcp, 1, {lost, read}, 2, {}},
      {"TCP, last meter", Via::Tcp, 2, {read, lost}, 1, {}},
      {"modem, first meter", Via::Modem, 1, {lost, read}, 2, dialAgainAndHangUp},
      {"modem, last meter", Via::Modem, 2, {read, lost}, 1, dial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedLine line(c.via, {a, b}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.ok());
    line.EndLinkAt([&c](const iec::Bytes& f) {
      return f[0] == iec::kStartVariable && f.size() > 7 && f[7] == iec::kTypeReadDaily &&
             iec::FrameLinkAddress(f) == c.lostAt;
    });
    CycleRun run(line.conx, Meters({DailyMeter(a, "A"), DailyMeter(b, "B")}));
    run.reader->SetModemTimings(QuickModem());
    run.Start();
    ASSERT_TRUE(run.Cycle());
    ASSERT_EQ(run.Reports().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(run.Report(i).DATAEM.Log, c.logs[i]) << i;
      EXPECT_EQ(run.Report(i).MODO_OP, TModoOpstate::MODEX_OK) << i;
    }
    EXPECT_EQ(line.Opened(), c.opened);
    EXPECT_EQ(line.Commands(), c.commands);
    EXPECT_EQ(CountOf(run.Lines(), "Atencion! - El modem puede estar ya desconectado..."), 0);
  }
}

// ---------------------------------------------------------------------------------------

struct OutcomeCase {
  std::string name;
  void (*meter)(TIEC870Config&);
  void (*faults)(metersim::TSimFaults&);
  bool closedPort;
  std::string log;
  TModoOpstate mode;
  std::string codError;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, StoredAndHandedOnWithItsStateAndCode) {
  const OutcomeCase& c = GetParam();
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.Station([&](metersim::TMeterSimStation& s) { c.faults(s.Faults()); });
  line.conx.TIMEOUT = 300;
  BoundPort unused;  // bound, never listening: every connect to it is refused
  if (c.closedPort) line.conx.CONX_PARAMS = "127.0.0.1:" + std::to_string(unused.port());
  DevicePtr meter = IecMeter(kSim, "M1");
  meter.AsContador()->conf.fecha_inicio = Dt(2024, 3, 10);
  c.meter(meter.AsContador()->conf);
  CycleRun run(line.conx, Meters({std::move(meter)}));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, c.log);
  EXPECT_EQ(run.Report(0).MODO_OP, c.mode);
  EXPECT_EQ(run.Report(0).DATAEM.COD_ERROR, c.codError);
  EXPECT_EQ(CountOf(run.Lines(), "   " + c.log), 1);
}

void Everything(TIEC870Config& c) {
  c.eventos = c.curva_1 = c.curva_2 = c.curva_3 = c.cierres = c.Contrato_1 = true;
  c.cierres_dia = 1;
}

INSTANTIATE_TEST_SUITE_P(
    IecCycle, Outcome,
    ::testing::Values(
        // Refused requests: each reading adds its error; events whose groups are all refused
        // were asked for and came back empty.
        OutcomeCase{
            "EveryReadingRefused", Everything,
            [](metersim::TSimFaults& f) {
              f.nack = {iec::kTypeReadIdentity, iec::kTypeReadDaily, iec::kTypeReadIntervals, iec::kTypeReadClosures,
                        iec::kTypeReadEvents};
            },
            false,
            " Intento #1.  Error leyendo Serial.  Error leyendo la Curva Diaria.  Error leyendo la Curva Horaria. "
            " Error leyendo la Curva Cuartihoraria.  Error leyendo Cierres mensuales. "
            " No existen Eventos hasta el 12/03/2024. ",
            TModoOpstate::MODEX_OK, "0"},
        // Events due, but no contract: nothing to ask for.
        OutcomeCase{"EventsWithoutContract", [](TIEC870Config& c) { c.eventos = true; }, [](metersim::TSimFaults&) {},
                    false, " Intento #1.  No existen Eventos hasta el 12/03/2024. ", TModoOpstate::MODEX_OK, "0"},
        OutcomeCase{"SessionRefused", Everything, [](metersim::TSimFaults& f) { f.wrongKey = true; }, false,
                    " Intento #1. No se puede abrir sesion en el contador. ", TModoOpstate::MODEX_ERR, "16384"},
        OutcomeCase{"MeterSilent", Everything, [](metersim::TSimFaults& f) { f.silence.remaining = -1; }, false,
                    " Intento #1. No responde el contador en la línea Serial remota. ", TModoOpstate::MODEX_ERR, "128"},
        OutcomeCase{"LinkRefused", Everything, [](metersim::TSimFaults&) {}, true,
                    " Intento #1. No se puede conectar. ", TModoOpstate::MODEX_WAIT, "0"}),
    [](const auto& info) { return info.param.name; });

// A reading cut short by a time-out part-way reports its error, not an empty success.
TEST(IecCycle, EventsCutShortReportTheirError) {
  SimLine* self = nullptr;
  metersim::TSimServerOptions options;
  options.onExchange = [&](const iec::Bytes& request, const iec::Bytes&) {
    if (request.size() > 7 && request[0] == iec::kStartVariable && request[7] == iec::kTypeReadEvents) {
      self->Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = -1; });
    }
  };
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6), options);
  self = &line;
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 200;
  DevicePtr meter = IecMeter(kSim, "M1");
  meter.AsContador()->conf.eventos = meter.AsContador()->conf.Contrato_1 = true;
  meter.AsContador()->conf.fecha_inicio = Dt(2024, 3, 10);
  CycleRun run(line.conx, Meters({std::move(meter)}));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, " Intento #1.  Error leyendo Eventos. ");
  EXPECT_EQ(run.Report(0).DATAEM.fecha_ult_evento, Dt(2024, 3, 9));
}

// Keeps the reader's lines in place of the test's line sink, and acts from inside the
// reader's own log call at the first line `at` picks (by default: stops the reader), so the
// act comes at that very step.
class AtLine {
 public:
  AtLine(TBaseThread& reader, std::function<bool(const std::string&)> at, std::function<void()> act = {}) {
    if (!act) act = [&reader] { reader.Terminate(); };
    SetThreadLogSink([this, at = std::move(at), act = std::move(act)](const std::string&, const std::string&,
                                                                     const std::string& line) {
      lines.push_back(line);
      if (!done && at(line)) {
        done = true;
        act();
      }
    });
  }
  ~AtLine() { SetThreadLogSink(nullptr); }
  AtLine(const AtLine&) = delete;
  AtLine& operator=(const AtLine&) = delete;

  // Main thread only.
  std::vector<std::string> lines;
  bool done = false;
};

std::function<bool(const std::string&)> IsLine(const std::string& wanted) {
  return [wanted](const std::string& line) { return line == wanted; };
}

// The frame of a "  Got << " line; empty for any other line.
iec::Bytes GotFrame(const std::string& line) {
  const std::string head = "  Got << ";
  if (line.rfind(head, 0) != 0) return {};
  iec::Bytes frame{iec::kStartVariable};
  for (size_t i = head.size(); i + 1 < line.size(); i += 3) {
    frame.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return frame;
}

// A reply of the given type (and, but for 0, record address and cause) was taken.
std::function<bool(const std::string&)> AtReply(uint8_t type, uint8_t recordAddress = 0, uint8_t cause = 0) {
  return [=](const std::string& line) {
    const iec::Bytes f = GotFrame(line);
    return f.size() > iec::kOffRecordAddress && f[3] == iec::kStartVariable && f[iec::kOffType] == type &&
           (recordAddress == 0 || f[iec::kOffRecordAddress] == recordAddress) &&
           (cause == 0 || (f[iec::kOffCause] & 0x3F) == cause);
  };
}

// A stop while the meter is read is a failed read of the step it cuts short, never a way to
// skip the rest of that step as if it were read: a stop inside an event group or between two
// groups leaves the events unread from where they were, and one after a closure record the
// closures. The try is kept with the progress where it was; and a stop is the service's, not
// the meter's: the try says it was stopped, costs no try of the day and sets no error on the
// meter, wherever it falls (opening the link or the session included).
TEST(IecCycle, AStopCutsTheReadingItFallsIntoShort) {
  enum class Reading { Events, Closures, Daily };
  struct Case {
    std::string name;
    Reading reading;
    std::function<bool(const std::string&)> at;
    TModoOpstate mode;  // the session opened or not
  };
  const auto group = [](int g) { return iec::EventGroupRecordAddress(static_cast<TEventTypeIEC>(g)); };
  const TModoOpstate opened = TModoOpstate::MODEX_OK, notOpened = TModoOpstate::MODEX_WAIT;
  const std::vector<Case> cases = {
      {"inside the first group", Reading::Events, AtReply(iec::kTypeEvents, group(0)), opened},
      {"after the first group", Reading::Events,
       AtReply(iec::kTypeReadEvents, group(0), iec::kCauseActivationTermination), opened},
      {"inside the fourth group", Reading::Events, AtReply(iec::kTypeEvents, group(3)), opened},
      {"after the fifth group", Reading::Events,
       AtReply(iec::kTypeReadEvents, group(4), iec::kCauseActivationTermination), opened},
      {"after the last common group", Reading::Events,
       AtReply(iec::kTypeReadEvents, group(6), iec::kCauseActivationTermination), opened},
      {"inside the contract's own group", Reading::Events, AtReply(iec::kTypeEvents, group(7)), opened},
      {"after a closure", Reading::Closures, AtReply(iec::kTypeClosureRecord), opened},
      {"before the link is opened", Reading::Daily, IsLine("Verificando rango de fechas..."), notOpened},
      {"on the session's first step", Reading::Daily,
       IsLine(" - STEP #1 (SOLICITUD DE ESTADO DE ENLACE) - Intento 1"), notOpened},
      {"on the access key", Reading::Daily, IsLine(" - STEP #8 (INICIAR SESION Y ENVIAR CLAVE DE ACCESO)"),
       notOpened},
      {"before a day's record", Reading::Daily,
       AtReply(iec::kTypeReadDaily, 0, iec::kCauseActivationConfirmation), opened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.started) << line.startError;
    DevicePtr meter = IecMeter(kSim, "M1");
    TIEC870Config& conf = meter.AsContador()->conf;
    conf.fecha_inicio = Dt(2024, 3, 5);
    conf.Contrato_1 = true;
    conf.eventos = c.reading == Reading::Events;
    conf.cierres = c.reading == Reading::Closures;
    conf.curva_3 = c.reading == Reading::Daily;
    conf.cierres_dia = 1;
    CycleRun run(line.conx, Meters({std::move(meter)}));
    AtLine stop(*run.reader, c.at);
    run.Start();
    ASSERT_TRUE(run.Cycle());
    ASSERT_TRUE(stop.done);
    run.Stop();
    ASSERT_EQ(run.Reports().size(), 1u);
    const TContador& m = run.Report(0);
    const TEmeter870_data& d = m.DATAEM;
    TSQLiteData file(MeterStateFileName(line.conx.folder, "1", "P1"));
    TMeterProgress saved;
    ASSERT_EQ(file.getMeter("CONM1", saved), TMeterRowResult::Found) << file.Errmsg;
    EXPECT_EQ(d.Log, " Intento #1.  Lectura detenida. ");
    EXPECT_EQ(d.intentos_dia, 0);
    EXPECT_EQ(saved.intentos_dia, 0);
    EXPECT_EQ(m.MODO_OP, c.mode);
    EXPECT_EQ(d.COD_ERROR, "0");
    EXPECT_EQ(d.fecha_ult_evento, Dt(2024, 3, 4));
    EXPECT_EQ(saved.fecha_ult_evento, Dt(2024, 3, 4));
    EXPECT_EQ(d.fecha_ult_cierre, Dt(2024, 2, 5));
    EXPECT_EQ(saved.fecha_ult_cierre, Dt(2024, 2, 5));
    EXPECT_EQ(d.fecha_ult_curva_3, Dt(2024, 3, 4));
    EXPECT_EQ(saved.fecha_ult_curva_3, Dt(2024, 3, 4));
    EXPECT_EQ(CountOf(stop.lines, "-- Eventos consultados --"), 0);
  }
}

// The closures of every enabled contract share one last-read date: a stop or a lost answer
// at a later contract's closures leaves it where it was, and the next try reads them all
// again; the output keeps what it gets twice once.
TEST(IecCycle, ClosuresMoveOnOnlyWithEveryContract) {
  struct Case {
    std::string name;
    int contract;  // where it goes wrong
    bool stop;     // else the answers there are lost
  };
  const std::vector<Case> cases = {
      {"a stop at contract 2", 2, true},
      {"a stop at contract 3", 3, true},
      {"a lost answer at contract 2", 2, false},
      {"a lost answer at contract 3", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
    ASSERT_TRUE(line.started) << line.startError;
    line.conx.TIMEOUT = 200;
    const auto meter = [] {
      DevicePtr m = IecMeter(kSim, "M1");
      TIEC870Config& conf = m.AsContador()->conf;
      conf.fecha_inicio = Dt(2024, 3, 5);
      conf.cierres = conf.Contrato_1 = conf.Contrato_2 = conf.Contrato_3 = true;
      conf.cierres_dia = 1;
      return m;
    };
    // Outlives every reader of the case: a reader may be handing a line to it until it ends.
    std::unique_ptr<AtLine> wrong;
    auto first = std::make_unique<CycleRun>(line.conx, Meters({meter()}));
    {
      const std::string at = "Cierres mensuales - Contrato " + std::to_string(c.contract);
      std::function<void()> act;
      if (!c.stop) {
        // The contract's first poll and its repetition go unanswered.
        act = [&] { line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 2; }); };
      }
      wrong = std::make_unique<AtLine>(*first->reader, IsLine(at), act);
      first->Start();
      ASSERT_TRUE(first->Cycle());
      ASSERT_TRUE(wrong->done);
    }
    if (c.stop) first->Stop();
    ASSERT_EQ(first->Reports().size(), 1u);
    const TEmeter870_data& tried = first->Report(0).DATAEM;
    TSQLiteData file(MeterStateFileName(line.conx.folder, "1", "P1"));
    TMeterProgress saved;
    ASSERT_EQ(file.getMeter("CONM1", saved), TMeterRowResult::Found) << file.Errmsg;
    EXPECT_EQ(tried.fecha_ult_cierre, Dt(2024, 2, 5));
    EXPECT_EQ(saved.fecha_ult_cierre, Dt(2024, 2, 5));
    EXPECT_EQ(tried.Log,
              c.stop ? " Intento #1.  Lectura detenida. " : " Intento #1.  Error leyendo Cierres mensuales. ");
    // What the contracts before it gave is kept with the try.
    EXPECT_TRUE(std::any_of(tried.CierresFact.begin(), tried.CierresFact.end(),
                            [](const TCierresFacturacion& f) { return f.contrato == 1; }));

    // The next try: the same reader after a lost answer, a new one after a stop.
    std::unique_ptr<CycleRun> next;
    if (c.stop) {
      first.reset();
      next = std::make_unique<CycleRun>(line.conx, Meters({meter()}));
      next->Start();
    }
    CycleRun& again = next ? *next : *first;
    ASSERT_TRUE(again.Cycle());
    ASSERT_EQ(again.Reports().size(), next ? 1u : 2u);
    const TEmeter870_data& read = again.Report(again.Reports().size() - 1).DATAEM;
    EXPECT_EQ(read.fecha_ult_cierre, Dt(2024, 3, 1));
    EXPECT_EQ(read.Log, std::string(" Intento #") + (c.stop ? "1" : "2") +
                            ".  Leido/s Cierre/s mensuales hasta 01/03/2024. ");
    for (int contract = 1; contract <= 3; ++contract) {
      EXPECT_TRUE(std::any_of(read.CierresFact.begin(), read.CierresFact.end(),
                              [&](const TCierresFacturacion& f) { return f.contrato == contract; }))
          << "contract " << contract;
    }
  }
}

// A meter outside its dates and a meter with nothing due are told so; a due meter is read.
TEST(IecCycle, DateWindowAndUpToDateMeters) {
  const metersim::TSimMeter a{1, 1, 11, 'A', 1}, b{2, 2, 22, 'B', 2}, c{3, 3, 33, 'C', 3};
  SimLine line(Link::Tcp, {a, b, c}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  DevicePtr early = DailyMeter(b, "B");
  early.AsContador()->conf.fecha_inicio = Dt(2024, 3, 12);  // starts today: read from tomorrow
  DevicePtr ended = DailyMeter(c, "C");
  ended.AsContador()->conf.fecha_inicio = Dt(2020, 1, 1);
  ended.AsContador()->conf.fecha_fin = Dt(2024, 3, 11);
  CycleRun run(line.conx, Meters({DailyMeter(a, "A"), std::move(early), std::move(ended)}));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  const std::vector<std::string> outside = {
      "METER ID  : B - Fuera de fechas de lectura - Inicio :12/03/2024  Fin :01/01/2099",
      "METER ID  : C - Fuera de fechas de lectura - Inicio :01/01/2020  Fin :11/03/2024"};
  auto lines = run.Lines();
  // The check stops at the first due meter.
  EXPECT_EQ(CountStarting(lines, "Meter : "), 1);
  for (const auto& l : outside) EXPECT_EQ(CountOf(lines, l), 1) << l;
  ASSERT_EQ(run.Reports().size(), 1u);

  // A is up to date now; B and C still have their serial number due, so the meters are gone
  // through again.
  ASSERT_TRUE(run.Cycle());
  lines = After(run.Lines(), kCycleHead, 2);
  EXPECT_EQ(CountOf(lines, "METER ID  : A    Serial : A1 - Datos al dia"), 1);
  for (const auto& l : outside) EXPECT_EQ(CountOf(lines, l), 1) << l;
  EXPECT_EQ(CountStarting(lines, "Meter : "), 2);
  EXPECT_EQ(run.Reports().size(), 1u);
  // Nothing to read: the link is not opened.
  EXPECT_EQ(CountStarting(lines, "Connecting to remote host"), 0);
}

// ---------------------------------------------------------------------------------------

// The tries of a day are counted whatever their outcome; when they are used up the meter is
// reported once as not communicating, and the first cycle of a later day starts counting anew.
TEST(IecCycle, TheTriesOfTheDay) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = -1; });
  line.conx.TIMEOUT = 200;
  DevicePtr meter = DailyMeter(kSim, "M1");
  meter.AsContador()->conf.reintentos_dia = 2;
  CycleRun run(line.conx, Meters({std::move(meter)}));
  run.Start();
  ASSERT_TRUE(run.Cycle(4));
  ASSERT_EQ(run.Reports().size(), 3u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, " Intento #1. No responde el contador en la línea Serial remota. ");
  EXPECT_EQ(run.Report(1).DATAEM.Log, " Intento #2. No responde el contador en la línea Serial remota. ");
  EXPECT_EQ(run.Report(2).DATAEM.Log, "Intentos de lectura del dia superados");
  EXPECT_EQ(run.Report(2).MODO_OP, TModoOpstate::MODEX_COMM_ERROR);
  EXPECT_EQ(run.Report(2).DATAEM.intentos_dia, 3);
  auto lines = run.Lines();
  EXPECT_EQ(CountOf(lines, "No communication from Energy Meter ID M1"), 1);
  EXPECT_EQ(CountOf(lines, "METER ID  : M1 - Intentos de lectura del dia superados"), 2);

  // The next day: the first cycle resets the count without a try, the second one tries.
  line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 0; });
  line.clock.AdvanceMs(86400000);
  ASSERT_TRUE(run.Cycle());
  EXPECT_EQ(run.Reports().size(), 3u);
  EXPECT_EQ(CountOf(run.Lines(), "METER ID  : M1 - Intentos de lectura del dia superados"), 3);
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 4u);
  EXPECT_EQ(run.Report(3).DATAEM.Log, " Intento #1.  Leida Curva Diaria hasta 13/03/2024 00:00:00. ");
  EXPECT_EQ(run.Report(3).MODO_OP, TModoOpstate::MODEX_OK);
  EXPECT_EQ(run.Report(3).DATAEM.intentos_dia, 1);
  EXPECT_EQ(run.Report(3).DATAEM.fecha_ult_intento, Dt(2024, 3, 13));
}

// ---------------------------------------------------------------------------------------

struct DueCase {
  std::string name;
  TDateTime today;
  void (*set)(TContador&);
  bool serial, events, daily, hourly, quarterly, closures;
};
void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

class Due : public ::testing::TestWithParam<DueCase> {};

TEST_P(Due, FlagsOfTheMeterInHand) {
  const DueCase& c = GetParam();
  FakeClock clock(c.today + 0.5);
  FakeDevices devices;
  Tconnection conx = Conx("1", TTipoConexion::CRemoteServer, "127.0.0.1:1", "2");
  conx.folder = "/nonexistent-folder";
  conx.DISPOSITIVOS.push_back(IecMeter(kSim, "M1"));
  TIEC_60870_102_C reader(Identity(conx), conx, devices);
  TContador& m = reader.MeterAt(0);
  m.DATAEM.SerialNumber = "G1000";
  c.set(m);
  reader.CheckPendingReads(0, true);
  EXPECT_EQ(reader.GetSerialNumber, c.serial);
  EXPECT_EQ(reader.GetEventos, c.events);
  EXPECT_EQ(reader.GetCurvaDiaria, c.daily);
  EXPECT_EQ(reader.GetCurvaHoraria, c.hourly);
  EXPECT_EQ(reader.GetCurvaQHoraria, c.quarterly);
  EXPECT_EQ(reader.GetCierre, c.closures);
}

const TDateTime kToday = Dt(2024, 3, 12);

void ClosuresOn(TContador& m) {
  m.conf.cierres = m.conf.Contrato_3 = true;
  m.conf.cierres_dia = 10;
  m.DATAEM.fecha_ult_cierre = Dt(2024, 2, 1);
}

INSTANTIATE_TEST_SUITE_P(
    IecCycle, Due,
    ::testing::Values(
        DueCase{"NothingAsked", kToday, [](TContador&) {}, false, false, false, false, false, false},
        DueCase{"SerialNumberUnknown", kToday, [](TContador& m) { m.DATAEM.SerialNumber.clear(); }, true, false, false,
                false, false, false},
        DueCase{"EverythingTwoDaysOld", kToday,
                [](TContador& m) {
                  m.conf.eventos = m.conf.curva_1 = m.conf.curva_2 = m.conf.curva_3 = true;
                  m.DATAEM.fecha_ult_evento = m.DATAEM.fecha_ult_curva_1 = m.DATAEM.fecha_ult_curva_2 =
                      m.DATAEM.fecha_ult_curva_3 = kToday - 2;
                },
                false, true, true, true, true, false},
        // Up to yesterday is up to date, also for a profile read up to yesterday's midnight.
        DueCase{"EverythingReadUpToYesterday", kToday,
                [](TContador& m) {
                  m.conf.eventos = m.conf.curva_1 = m.conf.curva_2 = m.conf.curva_3 = true;
                  m.DATAEM.fecha_ult_evento = m.DATAEM.fecha_ult_curva_1 = m.DATAEM.fecha_ult_curva_2 =
                      m.DATAEM.fecha_ult_curva_3 = kToday - 1;
                },
                false, false, false, false, false, false},
        DueCase{"OldDatesWithoutTheirFlags", kToday,
                [](TContador& m) {
                  m.DATAEM.fecha_ult_evento = m.DATAEM.fecha_ult_curva_1 = m.DATAEM.fecha_ult_curva_2 =
                      m.DATAEM.fecha_ult_curva_3 = m.DATAEM.fecha_ult_cierre = kToday - 100;
                  m.conf.Contrato_1 = true;
                },
                false, false, false, false, false, false},
        DueCase{"ClosuresBeforeTheirDay", Dt(2024, 3, 9), ClosuresOn, false, false, false, false, false, false},
        DueCase{"ClosuresOnTheirDay", Dt(2024, 3, 10), ClosuresOn, false, false, false, false, false, true},
        DueCase{"ClosuresLaterInTheMonth", Dt(2024, 3, 31), ClosuresOn, false, false, false, false, false, true},
        DueCase{"ClosuresReadThisMonth", Dt(2024, 3, 12),
                [](TContador& m) {
                  ClosuresOn(m);
                  m.DATAEM.fecha_ult_cierre = Dt(2024, 3, 1);
                },
                false, false, false, false, false, false},
        // Read in March of last year: this March's closures are still due.
        DueCase{"ClosuresReadInThisMonthOfLastYear", Dt(2024, 3, 12),
                [](TContador& m) {
                  ClosuresOn(m);
                  m.DATAEM.fecha_ult_cierre = Dt(2023, 3, 1);
                },
                false, false, false, false, false, true},
        DueCase{"ClosuresWithoutContract", Dt(2024, 3, 12),
                [](TContador& m) {
                  ClosuresOn(m);
                  m.conf.Contrato_3 = false;
                },
                false, false, false, false, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace calv
