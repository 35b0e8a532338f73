#include "iec/iec_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "iec_test_util.h"

namespace calv::iec {
namespace {

using std::chrono::milliseconds;

// A frame arriving `ms` after the write that caused it.
struct Timed {
  int ms;
  Bytes frame;
};

// A line with a meter behind it, on a clock of its own: each write is answered with what the
// case scripts for it (by the write's number, from 1), after its delay. Receive hands the
// arrivals over in time order and moves the clock to each of them, or to the deadline,
// without waiting; a stop can be set at a time of the line's clock.
class TimedLine : public ILinkPort {
 public:
  explicit TimedLine(std::map<int, std::vector<Timed>> script) : script_(std::move(script)) {}

  bool Write(const Bytes& frame) override {
    ++writes;
    written.push_back(frame);
    if (refuse.count(writes) != 0) return false;
    for (const Timed& t : script_[writes]) arrivals_.push_back({now + milliseconds(t.ms), t.frame});
    std::stable_sort(arrivals_.begin(), arrivals_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
  }
  void Receive(size_t, TLinkTime deadline, const std::function<bool(std::span<const uint8_t>)>& take) override {
    const TLinkTime end = stopAt && *stopAt < deadline ? *stopAt : deadline;
    while (!arrivals_.empty() && arrivals_.front().first <= end) {
      now = std::max(now, arrivals_.front().first);
      const Bytes frame = arrivals_.front().second;
      arrivals_.erase(arrivals_.begin());
      if (take(frame)) return;
    }
    now = std::max(now, end);
  }
  bool CanGoOn() const override { return !stopAt || now < *stopAt; }
  void Log(const std::string& line) override { lines.push_back(line); }

  TLinkTime now{};
  std::optional<TLinkTime> stopAt;
  std::set<int> refuse;  // writes (by number) the link refuses
  int writes = 0;
  std::vector<Bytes> written;
  std::vector<std::string> lines;

 private:
  std::map<int, std::vector<Timed>> script_;
  std::vector<std::pair<TLinkTime, Bytes>> arrivals_;
};

// The meter at link address 1: polls, the answers to them, and a send/confirm request.
const Bytes kPoll0 = BuildFixedFrame(kPollFcb0, 1);
const Bytes kPoll1 = BuildFixedFrame(kPollFcb1, 1);
const Bytes kRequest = BuildEndSessionFrame(1, 1);
const Bytes kNoData = BuildFixedFrame(0x09, 1);
const Bytes kAck = BuildFixedFrame(0x00, 1);
Bytes Record(uint8_t n) { return BuildUserDataFrame(0x08, 1, Bytes{kTypeIntervalRecord, 0x01, 0x05, 0x01, 0x00, n}); }
const Bytes kNeighbour = BuildFixedFrame(0x09, 2);
// Bytes of a frame from `at`, `n` of them (all the rest by default).
Bytes Part(const Bytes& frame, size_t at, size_t n = SIZE_MAX) {
  return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
               frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + std::min(n, frame.size()))));
}
// A user-data frame with the access-demand bit (ACD) of its control byte set, summed again.
Bytes WithAccessDemand(Bytes frame) {
  frame[4] |= 0x20;
  frame[frame.size() - 2] = FrameChecksum(std::span<const uint8_t>(frame).subspan(4, frame.size() - 6));
  return frame;
}

struct Step {
  Bytes request;
  std::optional<Bytes> answer;  // expected
  int sends;                    // expected writes of the request
  bool irregular;               // expected: the exchange went otherwise than asked
  int pauseMs = 0;              // the line's clock moves this much before the request
  std::vector<TAsduAnswer> asdus = {};  // what answers the request (none: any)
  bool doubt = false;           // expected: an answer of the meter's may be lost or taken for another
};

struct Case {
  std::string name;
  std::map<int, std::vector<Timed>> meter;  // by write number
  std::vector<Step> steps;
  std::vector<std::string> notTaken;  // the reasons of the frames passed over, in order
};

// Runs the exchanges of a case, with a time-out of 400 ms (waits end at 450 ms, the first
// 50 ms step past it), and checks each answer and the frames passed over.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TimedLine line(c.meter);
  TLinkExchange link(line, [&line] { return line.now; });
  link.SetTimeout(400);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const Step& s = c.steps[i];
    line.now += milliseconds(s.pauseMs);
    const int writesBefore = line.writes;
    const uint64_t irregularBefore = link.Irregularities();
    const uint64_t doubtsBefore = link.Doubts();
    EXPECT_EQ(link.Exchange(s.request, s.asdus), s.answer);
    EXPECT_EQ(line.writes - writesBefore, s.sends);
    EXPECT_EQ(link.Irregularities() != irregularBefore, s.irregular);
    EXPECT_EQ(link.Doubts() != doubtsBefore, s.doubt);
  }
  std::vector<std::string> reasons;
  for (const auto& l : line.lines) {
    const size_t why = l.rfind('(');
    if (l.rfind("  Not taken << ", 0) == 0) reasons.push_back(l.substr(why + 1, l.size() - why - 2));
  }
  EXPECT_EQ(reasons, c.notTaken);
}

// Exchanges of timed frames.
TEST(IecExchange, TimedFrames) {
  const std::string copy = "a copy of the answer before", nobody = "no request awaits it";
  const std::vector<Case> cases = {
      {"answers on time",
       {{1, {{100, Record(1)}}}, {2, {{100, Record(2)}}}},
       {{kPoll0, Record(1), 1, false}, {kPoll1, Record(2), 1, false}},
       {}},
      {"an answer that just makes the time-out",
       {{1, {{450, Record(1)}}}},
       {{kPoll0, Record(1), 1, false}},
       {}},
      // A line whose answers come as the time-out ends: every request goes out twice and is
      // answered twice; each copy comes after the next request went out and is passed over.
      {"answers just after the time-out",
       {{1, {{460, Record(1)}}},
        {2, {{460, Record(1)}}},
        {3, {{460, Record(2)}}},
        {4, {{460, Record(2)}}},
        {5, {{460, Record(3)}}},
        {6, {{460, Record(3)}}}},
       {{kPoll0, Record(1), 2, true}, {kPoll1, Record(2), 2, true}, {kPoll0, Record(3), 2, true}},
       {copy, copy}},
      // The answer to the first send whole only in the repetition's wait: what came of it in
      // the first wait stays, and it is taken; the repetition's copy is passed over.
      {"an answer cut by the end of the first wait",
       {{1, {{440, Part(Record(1), 0, 10)}, {460, Part(Record(1), 10)}}}, {2, {{460, Record(1)}}}, {3, {{300, Record(2)}}}},
       {{kPoll0, Record(1), 2, true}, {kPoll1, Record(2), 1, true, 200}},
       {copy}},
      // The meter sets its access-demand bit in the copy for the repetition: the same answer.
      {"the copy of an answer with the access-demand bit set",
       {{1, {{460, Record(1)}}}, {2, {{460, WithAccessDemand(Record(1))}}}, {3, {{300, Record(2)}}}},
       {{kPoll0, Record(1), 2, true}, {kPoll1, Record(2), 1, true, 200}},
       {copy}},
      {"a copy before the next request goes out",
       {{1, {{460, Record(1)}}}, {2, {{100, Record(1)}}}, {3, {{100, Record(2)}}}},
       {{kPoll0, Record(1), 2, true}, {kPoll1, Record(2), 1, true, 200}},
       {copy}},
      // The meter heard only the repetition: no copy comes, and the next answer is taken at
      // its first send.
      {"no copy after a repetition",
       {{2, {{100, Record(1)}}}, {3, {{100, Record(2)}}}},
       {{kPoll0, Record(1), 2, true}, {kPoll1, Record(2), 1, false}},
       {}},
      {"an answer to nobody",
       {{1, {{100, Record(1)}, {200, Record(9)}}}, {2, {{100, Record(2)}}}},
       {{kPoll0, Record(1), 1, false}, {kPoll1, Record(2), 1, true, 300, {}, true}},
       {nobody}},
      // A request left without answer may be answered after the next one went out: what is
      // taken then may be that late answer, so it counts; its copy is passed over.
      {"answers to a request left without one",
       {{1, {{1000, Record(1)}}}, {2, {{1000, Record(1)}}}, {3, {{1000, Record(2)}}}},
       {{kPoll0, std::nullopt, 2, true},
        {kPoll1, Record(1), 1, true, 0, {}, true},
        {kPoll0, std::nullopt, 2, true, 2000, {}, true}},
       {copy, nobody}},
      {"another station's frame",
       {{1, {{50, kNeighbour}, {100, Record(1)}}}},
       {{kPoll0, Record(1), 1, true}},
       {"link address 2, the meter's is 1"}},
      // "No data" to two polls, byte for byte the same: the second is its poll's own.
      {"a fixed answer like the one before",
       {{1, {{100, kNoData}}}, {2, {{100, kNoData}}}},
       {{kPoll0, kNoData, 1, false}, {kPoll1, kNoData, 1, false}},
       {}},
      // After a repetition the same fixed answer may be the copy or the new request's own:
      // it is taken, and counted.
      {"a fixed answer like the one before, after a repetition",
       {{2, {{100, kNoData}}}, {3, {{100, kNoData}}}},
       {{kPoll0, kNoData, 2, true}, {kPoll1, kNoData, 1, true}},
       {}},
      {"the copy of an acknowledgement during a poll",
       {{1, {{460, kAck}}}, {2, {{100, kAck}}}, {3, {{100, Record(1)}}}},
       {{kRequest, kAck, 2, true}, {kPoll1, Record(1), 1, true}},
       {copy}},
      // A poll with the frame-count bit of the poll before is a repetition to the meter: its
      // answer is the copy of the one before, and it is taken.
      {"a poll the meter takes for a repetition",
       {{1, {{100, Record(1)}}}, {2, {{100, Record(1)}}}},
       {{kPoll1, Record(1), 1, false}, {kPoll1, Record(1), 1, false}},
       {}},
      {"no answer at all",
       {},
       {{kPoll0, std::nullopt, 2, true}},
       {}},
  };
  for (const Case& c : cases) RunCase(c);
}

// What a meter sends in reply to reading requests, built for the cases below.
TDateTime Day(int day, int hour = 0) {
  TDateTime out = 0;
  EncodeDateTime({2024, 3, static_cast<uint16_t>(day), static_cast<uint16_t>(hour), 0, 0, 0}, out);
  return out;
}
Bytes HourlyRequest(int day) { return BuildProfileRequest(TCurveKind::Hourly, 1, 1, Day(day)); }
Bytes ClosuresRequest(int contract) {
  return BuildClosuresRequest(1, 1, EncodeTimeA(false, Day(1, 3)), EncodeTimeA(false, Day(12)), contract);
}
Bytes EventsRequest(TEventTypeIEC group) { return BuildReadEvents(1, 1, Day(1), Day(12), group); }
// The request's ASDU sent back with another cause: its confirmation (7) or termination (10).
Bytes Echo(const Bytes& request, uint8_t cause) {
  Bytes asdu(request.begin() + 7, request.end() - 2);
  asdu[2] = cause;
  return BuildUserDataFrame(0x08, 1, asdu);
}
Bytes HourlyRecord(int day, int hour, uint32_t values = 100) {
  const TTimeA tag = EncodeTimeA(false, Day(day, hour));
  return test::RecordFrame(kTypeIntervalRecord, 6, kCauseRequest, test::SixObjects(values),
                           Bytes(tag.begin(), tag.end()));
}
Bytes Closure(int contract, int tariff) {
  Bytes asdu{kTypeClosureRecord, 1, kCauseRequest, 1, 0, static_cast<uint8_t>(kRecordClosuresBase + contract),
             static_cast<uint8_t>(20 + tariff)};
  asdu.resize(kClosureRecordLength - 9, 0);  // the frame's 78 bytes
  return BuildUserDataFrame(0x08, 1, asdu);
}
Bytes Events(TEventTypeIEC group, uint8_t address) {
  const Bytes tag = {0x00, 0x78, 0x14, 0x0A, 0x05, 0x03, 0x18};
  Bytes asdu{kTypeEvents, 1, kCauseRequest, 1, 0, EventGroupRecordAddress(group), address, 0x02};
  asdu.insert(asdu.end(), tag.begin(), tag.end());
  return BuildUserDataFrame(0x08, 1, asdu);
}

struct LateStep {
  Bytes request;
  std::vector<TAsduAnswer> asdus;
  std::optional<Bytes> answer;  // expected
  int sends = 1;                // expected writes of the request
  bool irregular = false;       // expected
  bool doubt = false;           // expected
};
struct LateCase {
  std::string name;
  std::map<int, std::vector<Timed>> meter;  // by write number
  std::vector<LateStep> steps;
  std::vector<std::string> notTaken;  // the reasons of the frames passed over, in order
};

void RunLateCase(const LateCase& c) {
  Case run{c.name, c.meter, {}, c.notTaken};
  for (const LateStep& l : c.steps) {
    run.steps.push_back({l.request, l.answer, l.sends, l.irregular, 0, l.asdus, l.doubt});
  }
  RunCase(run);
}

// A line that delivers some frames late (a relay holding them past the time-out of 400 ms):
// a frame that answers an earlier request comes in the wait of a later one, before its own
// answer. It is passed over, the read counts as not clean, and the answer that comes after
// it is taken: nothing the meter sent for the requests is lost.
TEST(IecExchange, LateFramesOfEarlierRequests) {
  const Bytes ack = BuildFixedFrame(0x00, 1);
  const std::vector<TAsduAnswer> hourlyConf = ConfirmationOf(kTypeReadIntervals);
  const std::vector<TAsduAnswer> hourlyRecs = RecordsOf(kTypeReadIntervals, kTypeIntervalRecord);
  const std::vector<TAsduAnswer> closureConf = ConfirmationOf(kTypeReadClosures);
  const std::vector<TAsduAnswer> closureRecs = RecordsOf(kTypeReadClosures, kTypeClosureRecord);
  const std::vector<TAsduAnswer> eventConf = ConfirmationOf(kTypeReadEvents);
  const std::vector<TAsduAnswer> eventRecs = RecordsOf(kTypeReadEvents, kTypeEvents);
  const auto g0 = TEventTypeIEC::TArranques_y_tension_bajo_limites;
  const auto g1 = TEventTypeIEC::TSincronizacion_y_cambio_de_hora;
  const std::string day10 = "2024-03-10 00:00:00 to 2024-03-11 00:00:00";
  const std::string day11 = "2024-03-11 00:00:00 to 2024-03-12 00:00:00";
  const std::vector<LateCase> cases = {
      {"an end of data of the previous request",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(10), 7)}}},
        {3, {{100, Echo(HourlyRequest(10), 10)}}},
        {4, {{100, ack}}},
        {5, {{100, Echo(HourlyRequest(11), 7)}}},
        {6, {{50, Echo(HourlyRequest(10), 10)}, {100, HourlyRecord(11, 1)}}},
        {7, {{100, Echo(HourlyRequest(11), 10)}}}},
       {{HourlyRequest(10), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(10), 7)},
        {kPoll0, hourlyRecs, Echo(HourlyRequest(10), 10)},
        {HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 1), 1, true},
        {kPoll1, hourlyRecs, Echo(HourlyRequest(11), 10)}},
       {"period " + day10 + ", the request's is " + day11}},
      {"a confirmation of the previous request",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(10), 7)}}},
        {3, {{100, ack}}},
        {4, {{50, Echo(HourlyRequest(10), 7)}, {100, Echo(HourlyRequest(11), 7)}}}},
       {{HourlyRequest(10), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(10), 7)},
        {HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7), 1, true}},
       {"period " + day10 + ", the request's is " + day11}},
      {"a record of the period of the previous request",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(10), 7)}}},
        {3, {{100, Echo(HourlyRequest(10), 10)}}},
        {4, {{100, ack}}},
        {5, {{100, Echo(HourlyRequest(11), 7)}}},
        {6, {{50, HourlyRecord(10, 23)}, {100, HourlyRecord(11, 1)}}}},
       {{HourlyRequest(10), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(10), 7)},
        {kPoll0, hourlyRecs, Echo(HourlyRequest(10), 10)},
        {HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 1), 1, true, true}},
       {"a record of 2024-03-10 23:00:00, asked for by an earlier request"}},
      // The meter's own answer, sent again for the repetition, is its answer whatever it
      // names; and a record of a time no request asked for is left to the reader.
      {"a record of an earlier period that the meter sends twice",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(10), 7)}}},
        {3, {{100, ack}}},
        {4, {{100, Echo(HourlyRequest(11), 7)}}},
        {5, {{100, HourlyRecord(10, 23)}}},
        {6, {{100, HourlyRecord(10, 23)}}},
        {7, {{100, HourlyRecord(20, 1)}}}},
       {{HourlyRequest(10), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(10), 7)},
        {HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(10, 23), 2, true},
        {kPoll1, hourlyRecs, HourlyRecord(20, 1)}},
       {"a record of 2024-03-10 23:00:00, asked for by an earlier request"}},
      // Tariff 1 is answered only at the repetition; its first answer comes after tariff 2's.
      {"the late original of a closure older than the last",
       {{1, {{100, ack}}},
        {2, {{100, Echo(ClosuresRequest(1), 7)}}},
        {3, {{100, Closure(1, 0)}}},
        {5, {{100, Closure(1, 1)}}},
        {6, {{100, Closure(1, 2)}}},
        {7, {{50, Closure(1, 1)}, {100, Closure(1, 3)}}},
        {8, {{100, Echo(ClosuresRequest(1), 10)}}}},
       {{ClosuresRequest(1), {}, ack},
        {kPoll1, closureConf, Echo(ClosuresRequest(1), 7)},
        {kPoll0, closureRecs, Closure(1, 0)},
        {kPoll1, closureRecs, Closure(1, 1), 2, true},
        {kPoll0, closureRecs, Closure(1, 2)},
        {kPoll1, closureRecs, Closure(1, 3), 1, true},
        {kPoll0, closureRecs, Echo(ClosuresRequest(1), 10)}},
       {"the late original or copy of an earlier answer"}},
      {"a closure of another contract",
       {{1, {{100, ack}}},
        {2, {{100, Echo(ClosuresRequest(2), 7)}}},
        {3, {{50, Closure(1, 6)}, {100, Closure(2, 0)}}}},
       {{ClosuresRequest(2), {}, ack},
        {kPoll1, closureConf, Echo(ClosuresRequest(2), 7)},
        {kPoll0, closureRecs, Closure(2, 0), 1, true, true}},
       {"record address 134, the request's is 135"}},
      {"an event of another group",
       {{1, {{100, ack}}},
        {2, {{100, Echo(EventsRequest(g1), 7)}}},
        {3, {{50, Events(g0, 4)}, {100, Events(g1, 5)}}},
        {4, {{50, Echo(EventsRequest(g0), 10)}, {100, Echo(EventsRequest(g1), 10)}}}},
       {{EventsRequest(g1), {}, ack},
        {kPoll1, eventConf, Echo(EventsRequest(g1), 7)},
        {kPoll0, eventRecs, Events(g1, 5), 1, true, true},
        {kPoll1, eventRecs, Echo(EventsRequest(g1), 10), 1, true, true}},
       {"record address 52, the request's is 53", "record address 52, the request's is 53"}},
      // The same events of the same group asked for by the next contract are new answers.
      {"the same events asked for again",
       {{1, {{100, ack}}},
        {2, {{100, Echo(EventsRequest(g0), 7)}}},
        {3, {{100, Events(g0, 4)}}},
        {4, {{100, ack}}},
        {5, {{100, Echo(EventsRequest(g0), 7)}}},
        {6, {{100, Events(g0, 4)}}}},
       {{EventsRequest(g0), {}, ack},
        {kPoll1, eventConf, Echo(EventsRequest(g0), 7)},
        {kPoll0, eventRecs, Events(g0, 4)},
        {EventsRequest(g0), {}, ack},
        {kPoll1, eventConf, Echo(EventsRequest(g0), 7)},
        {kPoll0, eventRecs, Events(g0, 4)}},
       {}},
  };
  for (const LateCase& c : cases) RunLateCase(c);
}

// Within one read, a record phase's poll takes only its own answer: a copy of any answer taken
// earlier in the read is passed over (not only the copy a repetition brings), and so is a
// record at the time of one taken, while the poll goes on waiting. Neither leaves a doubt when
// it is a copy, and a record the meter sends for both sends of a poll, or the only one that
// came for either, is its answer. A frame of another request is never taken, even when it
// comes in both waits.
TEST(IecExchange, APollTakesOnlyItsOwnAnswer) {
  const Bytes ack = BuildFixedFrame(0x00, 1);
  const std::vector<TAsduAnswer> hourlyConf = ConfirmationOf(kTypeReadIntervals);
  const std::vector<TAsduAnswer> hourlyRecs = RecordsOf(kTypeReadIntervals, kTypeIntervalRecord);
  const std::vector<TAsduAnswer> closureConf = ConfirmationOf(kTypeReadClosures);
  const std::vector<TAsduAnswer> closureRecs = RecordsOf(kTypeReadClosures, kTypeClosureRecord);
  const std::string earlier = "the late original or copy of an earlier answer";
  std::vector<LateCase> cases;
  // The copy of the read's first closure comes 2 to 8 polls later, just before the answer.
  for (int back = 2; back <= 8; ++back) {
    LateCase c{"a copy of the answer " + std::to_string(back) + " polls back", {}, {}, {earlier}};
    c.meter[1] = {{100, ack}};
    c.meter[2] = {{100, Echo(ClosuresRequest(1), 7)}};
    c.steps = {{ClosuresRequest(1), {}, ack}, {kPoll1, closureConf, Echo(ClosuresRequest(1), 7)}};
    for (int tariff = 0; tariff <= back; ++tariff) {
      c.meter[3 + tariff] = {{100, Closure(1, tariff)}};
      if (tariff == back) c.meter[3 + tariff].insert(c.meter[3 + tariff].begin(), Timed{50, Closure(1, 0)});
      c.steps.push_back({tariff % 2 == 0 ? kPoll0 : kPoll1, closureRecs, Closure(1, tariff), 1, tariff == back});
    }
    cases.push_back(c);
  }
  cases.push_back(
      {"the day's first record late, before the fifth",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(11), 7)}}},
        {3, {{100, HourlyRecord(11, 0)}}},
        {4, {{100, HourlyRecord(11, 1)}}},
        {5, {{100, HourlyRecord(11, 2)}}},
        {6, {{100, HourlyRecord(11, 3)}}},
        {7, {{50, HourlyRecord(11, 0)}, {100, HourlyRecord(11, 4)}}}},
       {{HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 0)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 1)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 2)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 3)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 4), 1, true}},
       {earlier}});
  cases.push_back(
      {"a record at the time of one taken, from somewhere else",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(11), 7)}}},
        {3, {{100, HourlyRecord(11, 1)}}},
        {4, {{100, HourlyRecord(11, 2)}}},
        {5, {{50, HourlyRecord(11, 2, 900)}, {100, HourlyRecord(11, 3)}}}},
       {{HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 1)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 2)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 3), 1, true, true}},
       {"a record of 2024-03-11 02:00:00, at the time of one taken already"}});
  // The meter's own record out of order: it comes again for the repetition, and is taken (the
  // reader refuses it); the read goes on.
  cases.push_back(
      {"a record at the time of one taken that the meter sends for both sends",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(11), 7)}}},
        {3, {{100, HourlyRecord(11, 2)}}},
        {4, {{100, HourlyRecord(11, 2, 900)}}},
        {5, {{100, HourlyRecord(11, 2, 900)}}},
        {6, {{100, HourlyRecord(11, 4)}}}},
       {{HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 2)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 2, 900), 2, true},
        {kPoll0, hourlyRecs, HourlyRecord(11, 4)}},
       {"a record of 2024-03-11 02:00:00, at the time of one taken already"}});
  // On a line slower than the time-out the record comes only in the repetition's wait, and
  // its copy for the repetition after that wait: it is the poll's answer all the same, and the
  // copy is passed over.
  cases.push_back(
      {"a record at the time of one taken, the only answer on a slow line",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(11), 7)}}},
        {3, {{100, HourlyRecord(11, 2)}}},
        {4, {{600, HourlyRecord(11, 2, 900)}}},
        {5, {{600, HourlyRecord(11, 2, 900)}}},
        {6, {{300, HourlyRecord(11, 4)}}}},
       {{HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 2)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 2, 900), 2, true},
        {kPoll0, hourlyRecs, HourlyRecord(11, 4), 1, true}},
       {"a record of 2024-03-11 02:00:00, at the time of one taken already", "a copy of the answer before"}});
  // The meter going on below the last record taken, at a time none took, after a record that
  // jumped ahead: its answer at once.
  cases.push_back(
      {"a record earlier than the last at a time none took",
       {{1, {{100, ack}}},
        {2, {{100, Echo(HourlyRequest(11), 7)}}},
        {3, {{100, HourlyRecord(11, 1)}}},
        {4, {{100, HourlyRecord(11, 5)}}},
        {5, {{100, HourlyRecord(11, 2)}}},
        {6, {{100, HourlyRecord(11, 3)}}}},
       {{HourlyRequest(11), {}, ack},
        {kPoll1, hourlyConf, Echo(HourlyRequest(11), 7)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 1)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 5)},
        {kPoll0, hourlyRecs, HourlyRecord(11, 2)},
        {kPoll1, hourlyRecs, HourlyRecord(11, 3)}},
       {}});
  cases.push_back(
      {"a closure of another contract in both waits",
       {{1, {{100, ack}}},
        {2, {{100, Echo(ClosuresRequest(2), 7)}}},
        {3, {{100, Closure(1, 6)}}},
        {4, {{100, Closure(1, 6)}}}},
       {{ClosuresRequest(2), {}, ack},
        {kPoll1, closureConf, Echo(ClosuresRequest(2), 7)},
        {kPoll0, closureRecs, std::nullopt, 2, true, true}},
       {"record address 134, the request's is 135", "record address 134, the request's is 135"}});
  for (const LateCase& c : cases) RunLateCase(c);
}

// The log of one exchange: what went out, each time, and what came back, without its start
// byte.
TEST(IecExchange, LogLines) {
  TimedLine line({{2, {{10, kNoData}}}});
  TLinkExchange link(line, [&line] { return line.now; });
  link.SetTimeout(0);
  line.refuse = {1};
  ASSERT_EQ(link.Exchange(kPoll0), kNoData);
  EXPECT_EQ(line.lines, (std::vector<std::string>{"  ** Error sending data... **", "  Sent >> 10 5B 01 00 5C 16 ",
                                                  "  Got << 09 01 00 0A 16 "}));
}

// A stop ends the wait at once: the request is not repeated and nothing is taken.
TEST(IecExchange, AStopEndsTheWait) {
  TimedLine line({{1, {{1000, Record(1)}}}});
  TLinkExchange link(line, [&line] { return line.now; });
  link.SetTimeout(10000);
  line.stopAt = TLinkTime{} + milliseconds(200);
  EXPECT_EQ(link.Exchange(kPoll0), std::nullopt);
  EXPECT_EQ(line.writes, 1);
  EXPECT_EQ(line.now, TLinkTime{} + milliseconds(200));
  EXPECT_EQ(link.Exchange(kPoll1), std::nullopt);
  EXPECT_EQ(line.writes, 1);
}

// The frame-count bit: a poll flips it from the frame with FCV set sent before, a
// repetition keeps it, and after a reset of the remote link the next poll carries FCB 1.
TEST(IecExchange, TheFrameCountBitAcrossRepetitions) {
  TimedLine line(
      {{2, {{10, kNoData}}}, {3, {{10, kAck}}}, {4, {{10, kAck}}}, {5, {{10, BuildFixedFrame(kReplyLinkStatus, 1)}}}});
  TLinkExchange link(line, [&line] { return line.now; });
  link.SetTimeout(100);
  EXPECT_EQ(link.NextPoll(), kPollFcb1);  // nothing sent yet: as after a request (FCB 0)
  ASSERT_TRUE(link.Exchange(BuildFixedFrame(link.NextPoll(), 1)));  // 7Bh, repeated once
  EXPECT_EQ(line.written.at(0), line.written.at(1));
  EXPECT_EQ(link.NextPoll(), kPollFcb0);
  EXPECT_EQ(link.ClosingPolls(), (std::vector<uint8_t>{kPollFcb0, kPollFcb1}));
  EXPECT_EQ(link.GroupEndPoll(), std::nullopt);
  ASSERT_TRUE(link.Exchange(kRequest));  // send/confirm, FCB 0
  EXPECT_EQ(link.NextPoll(), kPollFcb1);
  EXPECT_EQ(link.ClosingPolls(), (std::vector<uint8_t>{kPollFcb1}));
  EXPECT_EQ(link.GroupEndPoll(), kPollFcb1);
  ASSERT_TRUE(link.Exchange(BuildFixedFrame(kResetRemoteLink, 1)));
  EXPECT_EQ(link.NextPoll(), kPollFcb1);
  ASSERT_TRUE(link.Exchange(BuildFixedFrame(kRequestLinkStatus, 1)));  // FCV 0: the bit stays
  EXPECT_EQ(link.NextPoll(), kPollFcb1);
}

}  // namespace
}  // namespace calv::iec
