#include "metersim/station.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iec/iec.h"
#include "sim_time.h"

namespace calv::metersim {
namespace {

using namespace test;
using namespace iec;

// A station whose clock stands still at 2024-11-05 10:00 in Madrid, with two meters behind
// link address 1 and one behind link address 9.
class StationTest : public ::testing::Test {
 protected:
  static TSimConfig Config() {
    TSimConfig c;
    c.meters = {{1, 1, 1234, 'G', 1000}, {1, 2, 555, 'Q', 0}, {9, 3, 777, 'Z', 42}};
    c.seed = 3;
    const auto now = MadridInstant(2024, 11, 5, 10);
    c.clock = [now] { return now; };
    return c;
  }

  // Sends a frame; the first whole frame of the reply, as the reader would take it.
  std::optional<Bytes> Send(const Bytes& frame) {
    lastRaw = station.OnFrame(frame);
    TFrameAssembler a;
    a.Feed(lastRaw);
    return a.Take();
  }
  std::optional<Bytes> Poll(uint8_t control, int32_t link = 1) { return Send(BuildFixedFrame(control, link)); }

  TContador Meter(int32_t link, int32_t pm, int32_t key) {
    TContador m;
    m.direnlace = link;
    m.pm = pm;
    m.password = key;
    return m;
  }
  bool Open(int32_t link, int32_t pm, int32_t key) {
    TSessionOpening open(Meter(link, pm, key));
    while (!open.Finished()) {
      std::optional<Bytes> reply;
      if (open.Current().frame) reply = Send(*open.Current().frame);
      open.Advance(reply);
    }
    return open.Opened();
  }
  Bytes HourlyDay(int32_t link, int32_t pm, TDateTime day) {
    return BuildProfileRequest(TCurveKind::Hourly, link, pm, day);
  }

  TMeterSimStation station{Config()};
  Bytes lastRaw;
};

TEST_F(StationTest, SessionNeedsTheAccessKey) {
  EXPECT_FALSE(Open(1, 1, 999));
  EXPECT_EQ(station.Stats().keysRefused, 2);
  EXPECT_FALSE(station.SessionOpen(1, 1));
  // Readings are refused without a session: acknowledged, then a negative confirmation.
  ASSERT_TRUE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 11, 1)))));
  const auto refused = Poll(kPollFcb1);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(IsUserData(*refused, kTypeReadIntervals));
  EXPECT_TRUE(IsNegative(*refused));

  EXPECT_TRUE(Open(1, 1, 1234));
  EXPECT_TRUE(station.SessionOpen(1, 1));
  EXPECT_FALSE(station.SessionOpen(1, 2));  // the other meter of the link has its own session
  ASSERT_TRUE(IsAcknowledgement(*Send(BuildEndSessionFrame(1, 1))));
  EXPECT_FALSE(station.SessionOpen(1, 1));
}

TEST_F(StationTest, AnUnchangedFrameCountBitGetsThePreviousReply) {
  ASSERT_TRUE(Open(1, 1, 1234));
  ASSERT_TRUE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 11, 1)))));
  const auto conf = Poll(kPollFcb1);
  ASSERT_TRUE(conf && IsProfileConfirmation(*conf, kTypeReadIntervals));
  const auto first = Poll(kPollFcb0);
  const int repetitionsBefore = station.Stats().repetitions;
  EXPECT_EQ(Poll(kPollFcb0), first);  // repeated: the same record, nothing consumed
  EXPECT_EQ(station.Stats().repetitions, repetitionsBefore + 1);
  const auto second = Poll(kPollFcb1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(DecodeIntervalRecord(*first).record.Fecha, "2024-11-01 00:00:00");
  EXPECT_EQ(DecodeIntervalRecord(*second).record.Fecha, "2024-11-01 01:00:00");
  // A request with FCB 0 right after a poll with FCB 0 is a repetition too.
  Poll(kPollFcb0);
  EXPECT_EQ(Send(HourlyDay(1, 1, Dt(2024, 11, 2))), Poll(kPollFcb0));
  EXPECT_FALSE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 11, 2)))));
}

TEST_F(StationTest, ResetMakesFcbOneTheNextNewFrame) {
  ASSERT_TRUE(IsAcknowledgement(*Poll(kResetRemoteLink)));
  const int before = station.Stats().repetitions;
  Poll(kPollFcb1);
  Poll(kPollFcb0);
  Poll(kPollFcb1);
  EXPECT_EQ(station.Stats().repetitions, before);
  Poll(kResetRemoteLink);
  Poll(kPollFcb0);  // nothing to repeat after a reset: answered as new
  Poll(kPollFcb0);
  EXPECT_EQ(station.Stats().repetitions, before + 1);
}

TEST_F(StationTest, OneDayOfHourlyRecordsInItsWindow) {
  ASSERT_TRUE(Open(1, 1, 1234));
  ASSERT_TRUE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 10, 27)))));
  TPollSequence poll;
  ASSERT_TRUE(IsProfileConfirmation(*Poll(poll.Next()), kTypeReadIntervals));
  std::vector<std::string> tags;
  std::optional<Bytes> reply;
  while ((reply = Poll(poll.Next())) && DecodeIntervalRecord(*reply).verdict == TRecordVerdict::Good) {
    const auto r = DecodeIntervalRecord(*reply);
    tags.push_back(r.record.Fecha.substr(11, 5) + (r.record.hora_Verano ? "S" : "W"));
  }
  ASSERT_EQ(tags.size(), 26u);
  EXPECT_EQ(tags[2], "02:00S");
  EXPECT_EQ(tags[3], "02:00W");
  EXPECT_EQ(tags.back(), "00:00W");
  // The record phase ends with a termination of the request, then "no data".
  EXPECT_TRUE(IsUserData(*reply, kTypeReadIntervals));
  EXPECT_EQ((*reply)[kOffCause], kCauseActivationTermination);
  EXPECT_EQ(Poll(poll.Next()), BuildFixedFrame(0x09, 1));
}

TEST_F(StationTest, IdentityAndSeveralMeters) {
  auto identity = [&](int32_t link, int32_t pm) -> std::optional<std::string> {
    if (!IsAcknowledgement(*Send(BuildReadManufacturer(link, pm)))) return std::nullopt;
    const auto reply = Poll(kPollFcb1, link);
    return reply ? DecodeSerialNumber(*reply) : std::nullopt;
  };
  EXPECT_EQ(identity(1, 1), "G1000");
  EXPECT_EQ(identity(9, 3), "Z42");
  EXPECT_EQ(identity(1, 2), station.Data(1, 2)->SerialNumber());
  EXPECT_EQ(identity(1, 3), std::nullopt);  // nobody at measuring point 3 of link 1
  // Frames for a link address nobody has are not answered.
  const int frames = station.Stats().frames;
  EXPECT_TRUE(station.OnFrame(BuildFixedFrame(kRequestLinkStatus, 5)).empty());
  EXPECT_EQ(station.Stats().frames, frames);
  EXPECT_TRUE(Open(9, 3, 777));
  EXPECT_FALSE(Open(9, 3, 1234));
}

TEST_F(StationTest, FaultSwitches) {
  const Bytes status = BuildFixedFrame(kRequestLinkStatus, 1);
  const Bytes reset = BuildFixedFrame(kResetRemoteLink, 1);

  station.Faults().silence.remaining = 1;
  EXPECT_EQ(Send(status), std::nullopt);
  EXPECT_TRUE(lastRaw.empty());
  EXPECT_EQ(Send(status), BuildFixedFrame(0x0B, 1));  // a count of 1 acts once

  station.Faults().singleChar.remaining = -1;
  EXPECT_EQ(Send(status), BuildFixedFrame(0x0B, 1));  // the link status is no acknowledgement
  EXPECT_EQ(Send(reset), std::nullopt);
  EXPECT_EQ(lastRaw, Bytes{kSingleCharAck});
  EXPECT_EQ(Poll(kPollFcb1), std::nullopt);  // "no data" too
  EXPECT_EQ(lastRaw, Bytes{kSingleCharAck});
  station.Faults().singleChar.remaining = 0;

  station.Faults().noise.remaining = 1;
  EXPECT_EQ(Send(status), BuildFixedFrame(0x0B, 1));
  EXPECT_EQ(Bytes(lastRaw.begin(), lastRaw.begin() + static_cast<std::ptrdiff_t>(kNoiseBytes.size())), kNoiseBytes);

  station.Faults().badChecksum.remaining = 1;
  EXPECT_EQ(Send(status), std::nullopt);
  EXPECT_EQ(lastRaw.size(), 6u);
  EXPECT_EQ(Send(status), BuildFixedFrame(0x0B, 1));

  station.Faults().nack = {kTypeReadDaily, kTypeOpenSession};
  EXPECT_EQ(Send(BuildAccessKeyFrame(1, 1, 1234)), BuildFixedFrame(0x01, 1));
  EXPECT_FALSE(Open(1, 1, 1234));
  station.Faults().nack.clear();
  ASSERT_TRUE(Open(1, 1, 1234));
  station.Faults().nack = {kTypeReadDaily};
  EXPECT_EQ(Send(BuildProfileRequest(TCurveKind::Daily, 1, 1, Dt(2024, 11, 1))), BuildFixedFrame(0x01, 1));
  EXPECT_TRUE(IsAcknowledgement(*Send(BuildProfileRequest(TCurveKind::Hourly, 1, 1, Dt(2024, 11, 1)))));
  station.Faults().nack.clear();

  station.Faults().wrongKey = true;
  EXPECT_FALSE(Open(1, 1, 1234));
}

// The switches of a misleading meter: a neighbour's answers, records from 2099, a reading
// that never ends, records the meter lacks, and one record's reply lost with its repetition.
TEST_F(StationTest, MisleadingMeterSwitches) {
  const Bytes status = BuildFixedFrame(kRequestLinkStatus, 1);
  station.Faults().otherAddress.remaining = 1;
  EXPECT_EQ(Send(status), BuildFixedFrame(0x0B, 2));
  EXPECT_EQ(Send(BuildFixedFrame(kRequestLinkStatus, 0xFFFF)), std::nullopt);  // no meter there
  EXPECT_EQ(Send(status), BuildFixedFrame(0x0B, 1));
  ASSERT_TRUE(Open(1, 1, 1234));

  // Reads one hourly day; the records' tags, and whether the meter ended the reading.
  const auto day = [&](bool& ended) {
    std::vector<std::string> tags;
    EXPECT_TRUE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 11, 1)))));
    TPollSequence poll;
    EXPECT_TRUE(IsProfileConfirmation(*Poll(poll.Next()), kTypeReadIntervals));
    ended = false;
    for (int i = 0; i < 60; ++i) {
      auto reply = Poll(poll.Next());
      if (!reply) reply = Poll(poll.Last());  // the repetition
      if (!reply) {
        tags.push_back("lost");
        continue;
      }
      const TProfileRecord r = DecodeIntervalRecord(*reply);
      if (r.verdict != TRecordVerdict::Good) {
        ended = IsEndOfData(*reply, kTypeReadIntervals);
        break;
      }
      tags.push_back(r.record.Fecha);
    }
    for (uint8_t c : poll.ClosingPolls()) Poll(c);
    return tags;
  };
  bool ended = false;
  station.Faults().futureTags.remaining = 1;
  auto tags = day(ended);
  ASSERT_EQ(tags.size(), 25u);
  EXPECT_EQ(tags[0], "2099-11-01 00:00:00");
  EXPECT_EQ(tags[1], "2024-11-01 01:00:00");
  EXPECT_TRUE(ended);

  station.Faults().gaps = {Local(2024, 11, 1, 23), Local(2024, 11, 2)};
  tags = day(ended);
  EXPECT_EQ(tags.size(), 23u);
  EXPECT_EQ(tags.back(), "2024-11-01 22:00:00");
  station.Faults().gaps.clear();

  // The reply with the 05:00 record and the answer to its repetition go out with a wrong
  // sum; the next poll (a new frame-count bit) gets the next record.
  station.Faults().garbleAt = Local(2024, 11, 1, 5);
  station.Faults().garble.remaining = 2;
  tags = day(ended);
  ASSERT_EQ(tags.size(), 25u);
  EXPECT_EQ(tags[5], "lost");
  EXPECT_EQ(tags[6], "2024-11-01 06:00:00");
  EXPECT_EQ(station.Faults().garble.remaining, 0);

  // A record tagged ahead of its sequence, and one tagged back into it.
  station.Faults().retag = {{Local(2024, 11, 1, 5), Local(2024, 11, 1, 7)},
                            {Local(2024, 11, 1, 9), Local(2024, 11, 1, 8)}};
  tags = day(ended);
  ASSERT_EQ(tags.size(), 25u);
  EXPECT_EQ(tags[5], "2024-11-01 07:00:00");
  EXPECT_EQ(tags[6], "2024-11-01 06:00:00");
  EXPECT_EQ(tags[9], "2024-11-01 08:00:00");
  station.Faults().retag.clear();

  station.Faults().endless = true;
  tags = day(ended);
  EXPECT_EQ(tags.size(), 60u);  // round and round until the client gives up
  EXPECT_FALSE(ended);
  EXPECT_EQ(tags[25], tags[0]);
}

// The link byte and the summer flag of a meter that sets its access-demand bit at every other
// reading, and leaves the summer flag off.
TEST_F(StationTest, AccessDemandAtEveryOtherReadingAndNoSummerFlag) {
  station.Faults().accessDemandAlternate = true;
  station.Faults().noSummerFlag = true;
  ASSERT_TRUE(Open(1, 1, 1234));
  std::vector<bool> demand;
  for (int reading = 0; reading < 3; ++reading) {
    ASSERT_TRUE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 7, 1)))));
    TPollSequence poll;
    const auto confirmation = Poll(poll.Next());
    ASSERT_TRUE(confirmation);
    const auto record = Poll(poll.Next());
    ASSERT_TRUE(record);
    EXPECT_EQ(FrameControl(*confirmation), FrameControl(*record));
    demand.push_back((FrameControl(*record) & 0x20) != 0);
    const TProfileRecord r = DecodeIntervalRecord(*record);
    ASSERT_EQ(r.verdict, TRecordVerdict::Good);
    EXPECT_EQ(r.record.Fecha, "2024-07-01 00:00:00");
    EXPECT_FALSE(r.record.hora_Verano);
    for (uint8_t c : poll.ClosingPolls()) Poll(c);
  }
  EXPECT_EQ(demand, (std::vector<bool>{true, false, true}));
}

TEST_F(StationTest, ImpossibleTags) {
  station.Faults().impossibleTags = true;
  ASSERT_TRUE(Open(1, 1, 1234));
  ASSERT_TRUE(IsAcknowledgement(*Send(HourlyDay(1, 1, Dt(2024, 11, 1)))));
  TPollSequence poll;
  Poll(poll.Next());
  const TProfileRecord r = DecodeIntervalRecord(*Poll(poll.Next()));
  EXPECT_EQ(r.verdict, TRecordVerdict::Bad);
  EXPECT_TRUE(r.parsingError);
  EXPECT_EQ(r.tag.AHour, 31);
  for (uint8_t c : poll.ClosingPolls()) Poll(c);

  Poll(kPollFcb1);
  ASSERT_TRUE(IsAcknowledgement(*Send(BuildClosuresRequest(1, 1, EncodeTimeA(false, Dt(2024, 10, 6, 3)),
                                                           EncodeTimeA(false, Dt(2024, 11, 5)), 1))));
  TPollSequence cpoll;
  ASSERT_TRUE(IsClosuresConfirmation(*Poll(cpoll.Next())));
  const auto closure = DecodeClosureRecord(*Poll(cpoll.Next()));
  ASSERT_TRUE(closure);
  EXPECT_EQ(closure->end.AMonth, 0);
  EXPECT_EQ(TagDate(closure->end), std::nullopt);
}

TEST_F(StationTest, EventFramesCarryTheGroupsEvents) {
  ASSERT_TRUE(Open(1, 1, 1234));
  ASSERT_TRUE(IsAcknowledgement(*Send(BuildReadEvents(1, 1, Dt(2024, 10, 1), Dt(2024, 11, 5),
                                                      TEventTypeIEC::TSincronizacion_y_cambio_de_hora))));
  TPollSequence poll;
  ASSERT_TRUE(IsEventsConfirmation(*Poll(poll.Next())));
  std::vector<TIncidenciaIEC> events;
  while (auto reply = Poll(poll.Next())) {
    const auto got = DecodeEventFrame(*reply);
    if (!got) break;
    events.insert(events.end(), got->begin(), got->end());
  }
  const auto want = station.Data(1, 1)->Events(TEventTypeIEC::TSincronizacion_y_cambio_de_hora, Local(2024, 10, 1),
                                               Local(2024, 11, 5), MadridInstant(2024, 11, 5, 10));
  ASSERT_EQ(events.size(), want.size());
  ASSERT_GT(events.size(), 6u);  // more than one frame
  bool sawEnd = false;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].DRIncidencia, 53);
    EXPECT_EQ(events[i].SPA, want[i].address);
    EXPECT_EQ(events[i].SPQ, want[i].status >> 1);
    EXPECT_EQ(events[i].SPI, want[i].status & 1);
    const auto b = EncodeTagB(want[i].tag, want[i].second);
    EXPECT_EQ(events[i].IECDate, Bytes(b.begin(), b.end()));
    sawEnd = sawEnd || events[i].SPA == 51;
  }
  EXPECT_TRUE(sawEnd);  // the end of summer time on 27/10
}

}  // namespace
}  // namespace calv::metersim
