// The IEC reader's link exchange and session against the simulated meter, over TCP and over
// a pseudo-terminal standing in for a serial line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;

const metersim::TSimMeter kSim{1, 1, 1234, 'Q', 0};

// The lines from the first one that starts with `prefix`.
std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& prefix) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return {it, lines.end()};
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> Attempt(int n, std::vector<std::string> after) {
  std::vector<std::string> out{" - STEP #1 (SOLICITUD DE ESTADO DE ENLACE) - Intento " + std::to_string(n)};
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

const std::vector<std::string> kUpToStep8 = {" - STEP #2 (CONTADOR ENCONTRADO)",
                                             " - STEP #3",
                                             " - STEP #4",
                                             " - STEP #5",
                                             " - STEP #6",
                                             " - STEP #7",
                                             " - STEP #8 (INICIAR SESION Y ENVIAR CLAVE DE ACCESO)"};
const std::vector<std::string> kSentUpToKey = {"49", "40", "49", "7B", "53:BB", "7B", "53:B7"};
const std::string kOpening = "Abriendo sesion  de Meter ID : M1  PM : 1  Pass : ****  DirEnl. : 1";
const std::string kClosing = "TRY TO CLOSE SESSION  -  DE : 1  - ID: M1";

struct SessionCase {
  std::string name;
  void (*faults)(metersim::TSimFaults&);
  int timeoutMs;
  bool opened;
  bool linkAnswered;
  int step;
  std::vector<std::string> sent;  // opening, then closing
  std::vector<std::string> told;  // from the opening line on
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

std::vector<SessionCase> SessionCases() {
  const auto refusedKey = Join({kUpToStep8, {" - STEP #9", "CONF. NEGATIVA  - PARAMETROS PTO.MEDIDA/PASS ERRONEOS"}});
  const auto nackedKey = Join({kUpToStep8, {"CONF. NEGATIVA (SESION ABIERTA ?)"}});
  const std::vector<std::string> opened = Join({{kOpening},
                                                Attempt(1, kUpToStep8),
                                                {" - STEP #9", " - STEP #10 CLAVE DE ACCESO OK", " - STEP #11",
                                                 "* SESSION OPENED *", kClosing, "* SESSION CLOSED *"}});
  const std::vector<std::string> sentOpened = Join({kSentUpToKey, {"7B", "5B", "7B"}, {"5B", "7B", "53:BB", "7B"}});
  return {
      {"Success", [](metersim::TSimFaults&) {}, 2000, true, true, 12, sentOpened, opened},
      {"WrongKey", [](metersim::TSimFaults& f) { f.wrongKey = true; }, 2000, false, true, 9,
       Join({kSentUpToKey, {"7B"}, kSentUpToKey, {"7B"}, {"5B", "7B", "53:BB", "7B"}}),
       Join({{kOpening}, Attempt(1, refusedKey), Attempt(2, refusedKey), {kClosing, "* SESSION CLOSED *"}})},
      // Every request goes out twice, with the same bytes; nothing else is logged.
      {"Silence",
       [](metersim::TSimFaults& f) { f.silence.remaining = -1; },
       300,
       false,
       false,
       1,
       {"49", "49", "49", "49", "5B", "5B", "7B", "7B"},
       Join({{kOpening}, Attempt(1, {}), Attempt(2, {}), {kClosing}})},
      // The single character is no frame: the reset is sent twice per attempt and fails.
      {"SingleCharacterE5",
       [](metersim::TSimFaults& f) { f.singleChar.remaining = -1; },
       1000,
       false,
       true,
       2,
       {"49", "40", "40", "49", "40", "40", "5B", "5B", "7B", "7B"},
       Join({{kOpening},
             Attempt(1, {" - STEP #2 (CONTADOR ENCONTRADO)"}),
             Attempt(2, {" - STEP #2 (CONTADOR ENCONTRADO)"}),
             {kClosing}})},
      {"NegativeConfirmation", [](metersim::TSimFaults& f) { f.nack = {iec::kTypeOpenSession}; }, 2000, false, true, 8,
       Join({kSentUpToKey, kSentUpToKey, {"5B", "7B", "53:BB", "7B"}}),
       Join({{kOpening}, Attempt(1, nackedKey), Attempt(2, nackedKey), {kClosing, "* SESSION CLOSED *"}})},
      // Stray bytes, a header whose lengths disagree and a bad fixed frame before every
      // reply cost nothing.
      {"Noise", [](metersim::TSimFaults& f) { f.noise.remaining = -1; }, 2000, true, true, 12, sentOpened, opened},
  };
}

class SessionTrace : public ::testing::TestWithParam<std::tuple<Link, SessionCase>> {};

TEST_P(SessionTrace, ControlBytesAndLogLines) {
  const auto& [link, c] = GetParam();
  SimLine line(link, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.Station([&](metersim::TMeterSimStation& s) { c.faults(s.Faults()); });
  line.conx.TIMEOUT = c.timeoutMs;

  bool connected = false, opened = false;
  TContadorIEC870_C progress;
  ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
    connected = r.Connect();
    opened = r.OpenSession(0);
    progress = r.RegisteredMeters()[0];
    r.CloseSession(0);
  });
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(connected);
  EXPECT_EQ(opened, c.opened);
  EXPECT_EQ(progress.CONT_OK, c.linkAnswered);
  EXPECT_EQ(progress.step, c.step);
  EXPECT_EQ(run.Sent(), c.sent);
  EXPECT_EQ(From(run.Told(), "Abriendo sesion"), c.told);
}

INSTANTIATE_TEST_SUITE_P(IecReader, SessionTrace,
                         ::testing::Combine(::testing::Values(Link::Tcp, Link::Pty),
                                            ::testing::ValuesIn(SessionCases())),
                         [](const auto& info) {
                           return LinkName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A reply counts only when it is complete within the time-out: on a line slow enough that
// no reply can be whole in time every request goes out twice and the meter counts as silent;
// with time enough a line opens the session.
TEST(IecExchange, TheTimeOutBoundsTheWaitForAReply) {
  const struct {
    int timeoutMs;
    int byteMs;
  } cases[] = {
      // 6 bytes in, 6 bytes out: no fixed reply is whole before 1200 ms, long after the wait,
      // however late a busy machine lets the reader look.
      {100, 100},
      // Whole after 240 ms.
      {3000, 20},
  };
  for (const auto& c : cases) {
    const int timeoutMs = c.timeoutMs;
    SCOPED_TRACE(timeoutMs);
    metersim::TSimServerOptions options;
    options.byteTime = std::chrono::milliseconds(c.byteMs);
    SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6), options);
    ASSERT_TRUE(line.started) << line.startError;
    line.conx.TIMEOUT = timeoutMs;
    bool opened = false;
    TContadorIEC870_C progress;
    ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
      r.Connect();
      opened = r.OpenSession(0);
      progress = r.RegisteredMeters()[0];
    });
    ASSERT_TRUE(run.finished);
    if (timeoutMs < 12 * c.byteMs) {
      EXPECT_FALSE(opened);
      EXPECT_FALSE(progress.CONT_OK);
      EXPECT_EQ(run.Sent(), (std::vector<std::string>{"49", "49", "49", "49"}));
    } else {
      EXPECT_TRUE(opened);
    }
  }
}

// A retry repeats the frame byte for byte, the frame-count bit included: a meter that took
// the poll and whose reply was lost answers the repetition with that same reply, so no
// record is lost and none is read twice.
TEST(IecExchange, ALostReplyIsRecoveredByTheIdenticalRetry) {
  SimLine* self = nullptr;
  std::atomic<int> frames{0};
  metersim::TSimServerOptions options;
  options.onExchange = [&](const iec::Bytes&, const iec::Bytes&) {
    // The reply after the 20th frame is lost: the 10th record or so of the day.
    if (++frames == 20) self->Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = 1; });
  };
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6), options);
  self = &line;
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.TIMEOUT = 300;
  bool opened = false, hourly = false;
  ScriptRun run(line, OneMeter(kSim), [&](ScriptedIecReader& r) {
    r.Connect();
    opened = r.OpenSession(0);
    hourly = r.ReadHourlyCurve(0, Dt(2024, 3, 11));
  });
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(hourly);

  const std::vector<std::string> sent = run.Sent();
  int repeats = 0;
  for (size_t i = 1; i < sent.size(); ++i) repeats += sent[i] == sent[i - 1] && (sent[i] == "5B" || sent[i] == "7B");
  // The one lost reply, and the closing 5Bh 7Bh pair is no repetition.
  EXPECT_EQ(repeats, 1);

  const TContador& m = run.Meter(0);
  ASSERT_EQ(m.DATAEM.CurvaHoraria.size(), 1u);
  const auto want = line.Data(1, 1).Profile(iec::TCurveKind::Hourly, LocalOf(Dt(2024, 3, 11, 0, 1)),
                                            LocalOf(Dt(2024, 3, 12)), line.SimNow());
  ASSERT_EQ(want.size(), 24u);
  for (const auto& rec : want) {
    const TDataCurvaDiaria& slot =
        m.DATAEM.CurvaHoraria[0][static_cast<size_t>(rec.tag.local.time_since_epoch() / std::chrono::hours(1) % 24)];
    EXPECT_EQ(slot.Fecha, FechaOf(rec.tag));
    EXPECT_EQ(static_cast<uint32_t>(slot.Lecturas[0]), rec.values[0]);
  }
  EXPECT_EQ(m.DATAEM.fecha_ult_curva_2, Dt(2024, 3, 12));
}

}  // namespace
}  // namespace calv
