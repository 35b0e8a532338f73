#include "metersim/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "sim_client.h"
#include "sim_time.h"

namespace calv::metersim {
namespace {

using namespace test;
using namespace iec;

const TSimMeter kMeter{1, 1, 1234, 'G', 1000};
const TSimMeter kNeighbour{1, 2, 555, 'Q', 0};

// A server whose meters' clock is set by the test.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(TSimServerOptions options = {}, TSimFaults faults = {}) {
    TSimConfig c;
    c.meters = {kMeter, kNeighbour};
    c.seed = 11;
    c.faults = faults;
    c.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); };
    server = std::make_unique<TMeterSimServer>(c, std::move(options));
    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
  }
  void SetClock(SysSeconds t) { clock = t.time_since_epoch().count(); }
  const TMeterData& Data(const TSimMeter& m) {
    return *server->WithStation([&](TMeterSimStation& s) { return s.Data(m.linkAddress, m.pm); });
  }
  SysSeconds Now() const { return SysSeconds(std::chrono::seconds(clock.load())); }

  std::atomic<int64_t> clock{MadridInstant(2024, 11, 5, 10).time_since_epoch().count()};
  std::unique_ptr<TMeterSimServer> server;
};

std::vector<std::string> Fechas(const std::vector<TProfileRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.record.Fecha + (r.record.hora_Verano ? " S" : " W"));
  return out;
}

std::vector<std::string> Expected(const std::vector<TSimProfileRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(date::format("%F %R:00", r.tag.local) + (r.tag.summer ? " S" : " W"));
  return out;
}

TEST_F(ServerTest, AWholeSessionOverTcp) {
  StartServer();
  SimLink link = SimLink::Tcp(server->Port());
  ASSERT_TRUE(link.Open());
  SimReader reader(link, MeterOf(kMeter));
  ASSERT_TRUE(reader.OpenSession());
  EXPECT_EQ(reader.ReadSerialNumber(), "G1000");

  const auto daily = reader.ReadDailyDay(Dt(2024, 11, 3));
  ASSERT_TRUE(daily);
  const auto wantDaily = Data(kMeter).Profile(TCurveKind::Daily, Local(2024, 11, 4), Local(2024, 11, 4), Now());
  EXPECT_EQ(daily->record.Fecha, "2024-11-04 00:00:00");
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(static_cast<uint32_t>(daily->record.Lecturas[k]), wantDaily[0].values[k]);
    EXPECT_EQ(daily->record.Qualificador[k], wantDaily[0].qualifiers[k]);
  }

  for (TCurveKind kind : {TCurveKind::Hourly, TCurveKind::QuarterHourly}) {
    const auto day = reader.ReadIntervalDay(kind, Dt(2024, 11, 3));
    EXPECT_TRUE(day.ok);
    EXPECT_EQ(day.latest, Dt(2024, 11, 4));
    EXPECT_EQ(Fechas(day.records), Expected(Data(kMeter).Profile(kind, Local(2024, 11, 3), Local(2024, 11, 4), Now())));
  }

  // Closures of two contracts: the month that ended on 01/11.
  for (int contract : {1, 2}) {
    const auto closures = reader.ReadClosures(contract, Dt(2024, 10, 6, 3), Dt(2024, 11, 5));
    ASSERT_EQ(closures.size(), contract == 1 ? 7u : 4u);
    EXPECT_EQ(closures[0].closure.Fin_periodo, "2024-11-01 00:00:00");
    EXPECT_EQ(closures[0].closure.contrato, contract);
    EXPECT_EQ(closures.back().closure.tarifa, contract == 1 ? 6 : 3);
  }

  // Events of two groups.
  for (auto group : {TEventTypeIEC::TArranques_y_tension_bajo_limites, TEventTypeIEC::TContrato_I}) {
    const auto got = reader.ReadEventGroup(group, Dt(2024, 10, 20), Dt(2024, 11, 5));
    const auto want = Data(kMeter).Events(group, Local(2024, 10, 20), Local(2024, 11, 5), Now());
    EXPECT_TRUE(got.confirmed);
    ASSERT_EQ(got.events.size(), want.size());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.events[0].SPA, want[0].address);
  }

  // The session ends; readings are refused afterwards.
  EXPECT_TRUE(IsAcknowledgement(*link.Exchange(BuildEndSessionFrame(1, 1))));
  link.Exchange(BuildFixedFrame(kPollFcb1, 1));
  EXPECT_FALSE(server->WithStation([](TMeterSimStation& s) { return s.SessionOpen(1, 1); }));
}

TEST_F(ServerTest, ThePseudoTerminal) {
  TSimServerOptions options;
  options.tcp = false;
  options.pty = true;
  SetClock(MadridInstant(2024, 4, 2, 9));
  StartServer(options);
  ASSERT_FALSE(server->PtyPath().empty());
  SimLink link = SimLink::Pty(server->PtyPath());
  ASSERT_TRUE(link.Open());
  SimReader reader(link, MeterOf(kMeter));
  ASSERT_TRUE(reader.OpenSession());
  const auto day = reader.ReadIntervalDay(TCurveKind::Hourly, Dt(2024, 3, 31));
  EXPECT_TRUE(day.ok);
  EXPECT_EQ(Fechas(day.records),
            Expected(Data(kMeter).Profile(TCurveKind::Hourly, Local(2024, 3, 31), Local(2024, 4, 1), Now())));
}

// Both changes of summer time through the socket, into the reader's day buffers.
TEST_F(ServerTest, SummerTimeChangesBothWays) {
  StartServer();
  SimLink link = SimLink::Tcp(server->Port());
  SimReader reader(link, MeterOf(kMeter));
  ASSERT_TRUE(reader.OpenSession());

  const auto spring = reader.ReadIntervalDay(TCurveKind::Hourly, Dt(2024, 3, 31));
  ASSERT_TRUE(spring.ok);
  EXPECT_EQ(spring.records.size(), 24u);
  EXPECT_TRUE(spring.buffer.Hourly()[2].Fecha.empty());
  EXPECT_FALSE(spring.buffer.Hourly()[1].hora_Verano);
  EXPECT_TRUE(spring.buffer.Hourly()[3].hora_Verano);
  EXPECT_TRUE(spring.buffer.Hourly()[24].Fecha.empty());

  const auto autumn = reader.ReadIntervalDay(TCurveKind::Hourly, Dt(2024, 10, 27));
  ASSERT_TRUE(autumn.ok);
  EXPECT_EQ(autumn.records.size(), 26u);
  EXPECT_EQ(autumn.buffer.Hourly()[2].Fecha, "2024-10-27 02:00:00");
  EXPECT_TRUE(autumn.buffer.Hourly()[2].hora_Verano);
  EXPECT_EQ(autumn.buffer.Hourly()[24].Fecha, "2024-10-27 02:00:00");
  EXPECT_FALSE(autumn.buffer.Hourly()[24].hora_Verano);
  EXPECT_FALSE(autumn.buffer.Hourly()[3].hora_Verano);

  const auto quarters = reader.ReadIntervalDay(TCurveKind::QuarterHourly, Dt(2024, 10, 27));
  ASSERT_TRUE(quarters.ok);
  for (int q = 0; q < 4; ++q) {
    EXPECT_TRUE(quarters.buffer.QuarterHourly()[q][2].hora_Verano) << q;
    EXPECT_FALSE(quarters.buffer.QuarterHourly()[q][24].hora_Verano) << q;
    EXPECT_EQ(quarters.buffer.QuarterHourly()[q][24].Fecha, quarters.buffer.QuarterHourly()[q][2].Fecha);
  }
}

TEST_F(ServerTest, RepetitionOverTheSocket) {
  StartServer();
  SimLink link = SimLink::Tcp(server->Port());
  SimReader reader(link, MeterOf(kMeter));
  ASSERT_TRUE(reader.OpenSession());
  ASSERT_TRUE(IsAcknowledgement(*link.Exchange(BuildProfileRequest(TCurveKind::Hourly, 1, 1, Dt(2024, 11, 1)))));
  link.Exchange(BuildFixedFrame(kPollFcb1, 1));
  const auto first = link.Exchange(BuildFixedFrame(kPollFcb0, 1));
  // The reader's retry sends the same bytes: the meter answers it again instead of moving on.
  EXPECT_EQ(link.Exchange(BuildFixedFrame(kPollFcb0, 1)), first);
  const auto second = link.Exchange(BuildFixedFrame(kPollFcb1, 1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(DecodeIntervalRecord(*second).record.Fecha, "2024-11-01 01:00:00");
}

TEST_F(ServerTest, FaultSwitchesOnTheLine) {
  StartServer();
  SimLink link = SimLink::Tcp(server->Port());
  const Bytes status = BuildFixedFrame(kRequestLinkStatus, 1);
  const Bytes reset = BuildFixedFrame(kResetRemoteLink, 1);
  auto faults = [&](auto f) { server->WithStation([&](TMeterSimStation& s) { f(s.Faults()); }); };

  faults([](TSimFaults& f) { f.silence.remaining = -1; });
  EXPECT_EQ(ExchangeExpectingSilence(link, *server, status), std::nullopt);
  faults([](TSimFaults& f) { f.silence.remaining = 0; });

  faults([](TSimFaults& f) { f.singleChar.remaining = -1; });
  link.Send(reset);
  EXPECT_EQ(link.ReadRaw(kReplyWait, 1), Bytes{kSingleCharAck});
  faults([](TSimFaults& f) { f.singleChar.remaining = 0; });

  faults([](TSimFaults& f) { f.noise.remaining = 1; });
  link.Send(status);
  const Bytes noisy = link.ReadRaw(kReplyWait, kNoiseBytes.size() + 6);
  EXPECT_EQ(noisy.size(), kNoiseBytes.size() + 6);
  faults([](TSimFaults& f) { f.noise.remaining = 1; });
  EXPECT_EQ(link.Exchange(status), BuildFixedFrame(0x0B, 1));

  // A reply with a wrong checksum is no reply; the retry gets a good one.
  faults([](TSimFaults& f) { f.badChecksum.remaining = 1; });
  EXPECT_EQ(ExchangeExpectingSilence(link, *server, status), std::nullopt);
  EXPECT_EQ(link.Exchange(status), BuildFixedFrame(0x0B, 1));

  // A wrong key, and a negative acknowledgement of the key, each refuse the session.
  faults([](TSimFaults& f) { f.wrongKey = true; });
  EXPECT_FALSE(SimReader(link, MeterOf(kMeter)).OpenSession());
  faults([](TSimFaults& f) {
    f.wrongKey = false;
    f.nack = {kTypeOpenSession};
  });
  SimReader nacked(link, MeterOf(kMeter));
  EXPECT_FALSE(nacked.OpenSession());
  EXPECT_EQ(nacked.Log(), std::vector<std::string>(2, "CONF. NEGATIVA (SESION ABIERTA ?)"));
  faults([](TSimFaults& f) { f.nack.clear(); });

  // The other meter of the link, with its own key.
  EXPECT_TRUE(SimReader(link, MeterOf(kNeighbour)).OpenSession());
  EXPECT_FALSE(server->WithStation([](TMeterSimStation& s) { return s.SessionOpen(1, 1); }));

  faults([](TSimFaults& f) { f.impossibleTags = true; });
  SimReader reader(link, MeterOf(kNeighbour));
  const auto day = reader.ReadIntervalDay(TCurveKind::Hourly, Dt(2024, 11, 1));
  EXPECT_FALSE(day.ok);
  EXPECT_TRUE(day.records.empty());
  EXPECT_EQ(reader.Log(), std::vector<std::string>{kParsingErrorLine});
}

// A slow meter: each reply comes the delay after its own request, also when the next
// request arrives before the first reply went out.
TEST_F(ServerTest, RepliesComeTheDelayAfterTheirRequest) {
  TSimServerOptions options;
  options.replyDelay = std::chrono::milliseconds(150);
  StartServer(options);
  SimLink link = SimLink::Tcp(server->Port());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.Send(BuildFixedFrame(kRequestLinkStatus, 1)));
  // Nothing by 100 ms after the request was sent (not after this thread got round to looking).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + std::chrono::milliseconds(100) -
                                                                           std::chrono::steady_clock::now());
  EXPECT_EQ(link.Receive(std::max(left, std::chrono::milliseconds(0))), std::nullopt);
  ASSERT_TRUE(link.Send(BuildFixedFrame(kResetRemoteLink, 1)));
  EXPECT_EQ(link.Receive(std::chrono::milliseconds(1000)), BuildFixedFrame(0x0B, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(150));
  EXPECT_EQ(link.Receive(std::chrono::milliseconds(1000)), BuildFixedFrame(0x00, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
}

// A line with latency: a request reaches the meter the delay after it was sent and its reply
// comes back the delay after the meter sent it, so a repetition sent before the first reply
// came back is answered with the copy of that reply.
TEST_F(ServerTest, ALineWithLatency) {
  TSimServerOptions options;
  options.lineDelay = std::chrono::milliseconds(100);
  StartServer(options);
  SimLink link = SimLink::Tcp(server->Port());
  const Bytes poll = BuildFixedFrame(kPollFcb1, 1);
  // The round trip counts from before the request went.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.Send(BuildFixedFrame(kResetRemoteLink, 1)));
  ASSERT_TRUE(link.Receive(std::chrono::milliseconds(1000)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(200));
  ASSERT_TRUE(link.Send(poll));
  ASSERT_TRUE(link.Send(poll));
  const auto first = link.Receive(std::chrono::milliseconds(1000));
  ASSERT_TRUE(first);
  EXPECT_EQ(link.Receive(std::chrono::milliseconds(1000)), first);
  EXPECT_EQ(server->WithStation([](TMeterSimStation& s) { return s.Stats().repetitions; }), 1);
}

TEST_F(ServerTest, RepliesInPiecesAndAtLineSpeed) {
  TSimServerOptions options;
  options.splitBytes = 20;
  options.splitGap = std::chrono::milliseconds(1);
  StartServer(options);
  {
    SimLink link = SimLink::Tcp(server->Port());
    SimReader reader(link, MeterOf(kMeter));
    ASSERT_TRUE(reader.OpenSession());
    const auto day = reader.ReadIntervalDay(TCurveKind::Hourly, Dt(2024, 11, 3));
    EXPECT_TRUE(day.ok);
    EXPECT_EQ(day.records.size(), 25u);
  }
  server->Stop();

  options.splitBytes = 0;
  options.byteTime = ByteTimeAtBaud(9600);
  EXPECT_EQ(options.byteTime.count(), 1042);
  StartServer(options);
  SimLink link = SimLink::Tcp(server->Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.Exchange(BuildFixedFrame(kRequestLinkStatus, 1)), BuildFixedFrame(0x0B, 1));
  // Six bytes each way at 9600 baud take at least 12.5 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(12 * 1042));
}

// The group-end poll: a meter that honours the frame-count bit refuses every group after one
// that ended on FCB 0 unless the poll flips the bit.
TEST_F(ServerTest, EventGroupsAfterAGroupEndingOnFcbZero) {
  StartServer();
  SimLink link = SimLink::Tcp(server->Port());
  for (bool mended : {false, true}) {
    SimReader reader(link, MeterOf(kMeter));
    ASSERT_TRUE(reader.OpenSession());
    // No events yet in the future: the first poll meets the end of the data (FCB 0).
    const auto empty = reader.ReadEventGroup(TEventTypeIEC::TIntrusismo, Dt(2024, 12, 1), Dt(2024, 12, 2), mended);
    EXPECT_TRUE(empty.confirmed);
    EXPECT_TRUE(empty.events.empty());
    const auto next = reader.ReadEventGroup(TEventTypeIEC::TComunicaciones, Dt(2024, 10, 1), Dt(2024, 11, 5), mended);
    const auto want = Data(kMeter).Events(TEventTypeIEC::TComunicaciones, Local(2024, 10, 1), Local(2024, 11, 5), Now());
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(next.answered);
    EXPECT_EQ(next.confirmed, mended);
    EXPECT_EQ(next.events.size(), mended ? want.size() : 0u);
  }
}

// Days of the quarter-hourly profile read the way the reading cycle reads them, one cycle a
// day: the next range starts at the last record read. `oldWindow` ends every request a
// minute short of a day.
struct MultiDay {
  std::vector<TDateTime> lastAfterCycle;
  std::set<std::string> tags;
};

class MultiDayTest : public ServerTest, public ::testing::WithParamInterface<std::tuple<int, int, bool>> {};

TEST_P(MultiDayTest, QuarterHourlyCycles) {
  const auto [month, firstDay, oldWindow] = GetParam();
  StartServer();
  SimLink link = SimLink::Tcp(server->Port());
  SimReader reader(link, MeterOf(kMeter));
  ASSERT_TRUE(reader.OpenSession());
  TIEC870Config conf;
  conf.fecha_inicio = Dt(2024, month, firstDay);
  conf.fecha_fin = Dt(2030, 1, 1);
  TDateTime last = conf.fecha_inicio - 1;
  MultiDay run;
  for (int cycle = 1; cycle <= 10; ++cycle) {
    const TDateTime today = conf.fecha_inicio + cycle;
    const DateTimeParts p = DecodeDateTime(today);
    SetClock(MadridInstant(p.year, p.month, p.day, 6));
    if (last < today - 1) {
      const TDateRange range = CurveRange(today + 0.25, last, 90, conf);
      for (TDateTime day = range.start;; day += 1) {
        std::optional<TDateTime> end;
        if (oldWindow) end = day + 1 - 1.0 / 1440;
        const auto got = reader.ReadIntervalDay(TCurveKind::QuarterHourly, day, end);
        for (const auto& f : Fechas(got.records)) run.tags.insert(f);
        last = got.ok ? got.latest : day;
        if (!got.ok || day + 1 > range.end) break;
      }
    }
    run.lastAfterCycle.push_back(last);
  }
  const TDateTime lastMidnight = conf.fecha_inicio + 10;
  const auto all = Expected(Data(kMeter).Profile(TCurveKind::QuarterHourly, Local(2024, month, firstDay),
                                                 Local(2024, month, firstDay) + date::days(10), Now()));
  if (!oldWindow) {
    // A day is due once its last-read midnight is before yesterday, so a cycle reads one or
    // two days and the last one may leave yesterday for tomorrow. Every record up to the
    // last one read came in, without a gap.
    const TDateTime final = run.lastAfterCycle.back();
    EXPECT_GE(final, lastMidnight - 1);
    const DateTimeParts f = DecodeDateTime(final);
    const auto upToFinal = Expected(Data(kMeter).Profile(TCurveKind::QuarterHourly, Local(2024, month, firstDay),
                                                         Local(f.year, f.month, f.day, f.hour, f.minute), Now()));
    EXPECT_EQ(run.tags, std::set<std::string>(upToFinal.begin(), upToFinal.end()));
    EXPECT_GE(upToFinal.size(), 9u * 96u - 4);  // nine days at least, one of 23 hours
    for (size_t i = 2; i < run.lastAfterCycle.size(); ++i) EXPECT_GT(run.lastAfterCycle[i], run.lastAfterCycle[i - 2]);
  } else {
    // Every period misses the record that closes its day, so the profile falls back a
    // quarter a day; the meter still ends every period, so no day fails and no record is
    // lost on the way.
    const auto final = run.lastAfterCycle.back();
    EXPECT_LT(final, lastMidnight);
    for (size_t i = 1; i < run.lastAfterCycle.size(); ++i) EXPECT_GT(run.lastAfterCycle[i], run.lastAfterCycle[i - 1]);
    const DateTimeParts f = DecodeDateTime(final);
    const auto upToFinal = Expected(Data(kMeter).Profile(TCurveKind::QuarterHourly, Local(2024, month, firstDay),
                                                         Local(f.year, f.month, f.day, f.hour, f.minute), Now()));
    EXPECT_EQ(run.tags, std::set<std::string>(upToFinal.begin(), upToFinal.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(BothSummerTimeChanges, MultiDayTest,
                         ::testing::Values(std::make_tuple(3, 25, false), std::make_tuple(10, 22, false),
                                           std::make_tuple(10, 22, true)));

}  // namespace
}  // namespace calv::metersim
