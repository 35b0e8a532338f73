#include "iec/iec_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/helper_wrapper.h"
#include "iec_test_util.h"

namespace calv::iec {
namespace {

using test::Hex;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(EncodeDateTime({y, mo, d, h, mi, 0, 0}, v));
  return v;
}

// ---------------------------------------------------------------------------------------
// Frame-count bit.

TEST(IecSteps, PollsAlternateFromTheRequest) {
  TPollSequence p;
  EXPECT_EQ(p.Next(), kPollFcb1);  // the confirmation poll after a request (FCB 0)
  EXPECT_EQ(p.Next(), kPollFcb0);
  EXPECT_EQ(p.Next(), kPollFcb1);
  EXPECT_EQ(p.ClosingPolls(), (std::vector<uint8_t>{kPollFcb0, kPollFcb1}));
  p.Next();
  EXPECT_EQ(p.Last(), kPollFcb0);
  EXPECT_EQ(p.ClosingPolls(), (std::vector<uint8_t>{kPollFcb1}));
  EXPECT_EQ(p.Last(), kPollFcb1);
}

TEST(IecSteps, EventGroupEndPoll) {
  TPollSequence afterRequest;  // negative acknowledgement: nothing polled yet
  EXPECT_EQ(afterRequest.GroupEndPoll(), kPollFcb1);
  TPollSequence afterFcb0;
  afterFcb0.Next();
  afterFcb0.Next();
  EXPECT_EQ(afterFcb0.GroupEndPoll(), kPollFcb1);
  TPollSequence afterFcb1;
  afterFcb1.Next();
  EXPECT_EQ(afterFcb1.GroupEndPoll(), std::nullopt);
}

// A meter that honours the bit sees every frame with FCV set carry the other FCB than the
// one before it. Drives event groups ending in every way and checks exactly that.
TEST(IecSteps, EventGroupsKeepTheBitAlternating) {
  // How a group ends: after the request (negative ack), after the confirmation poll (no
  // confirmation), or after n polls of the record phase.
  for (int firstEnd = -2; firstEnd <= 3; ++firstEnd) {
    for (int secondEnd = -2; secondEnd <= 3; ++secondEnd) {
      std::vector<uint8_t> sent;
      for (int end : {firstEnd, secondEnd}) {
        TPollSequence poll;
        sent.push_back(kSendUserData);
        if (end >= -1) sent.push_back(poll.Next());
        for (int i = 0; i < end; ++i) sent.push_back(poll.Next());
        if (auto extra = poll.GroupEndPoll()) sent.push_back(*extra);
      }
      for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_NE(sent[i] & kFcbBit, sent[i - 1] & kFcbBit)
            << "groups ending at " << firstEnd << " and " << secondEnd << ", frame " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Session opening.

std::string Describe(const Bytes& f) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", f[0] == kStartFixed ? f[1] : f[7]);
  return std::string("send ") + buf;
}

// A meter that answers the session the way the field's meters do, with switches for the
// ways it can go wrong.
struct ScriptedMeter {
  int32_t key = 1234;
  bool silent = false;
  bool statusBits = false;   // ACD and DFC set on the link status
  bool resetAckLost = false; // the reset is answered by E5h, which is no frame
  bool keyNack = false;      // the access key frame gets a negative acknowledgement
  bool keySilent = false;
  bool confirmationFixed = false;  // a fixed frame where the key confirmation belongs
  std::optional<Bytes> queued;

  std::optional<Bytes> operator()(const Bytes& f) {
    if (silent) return std::nullopt;
    if (f[0] == kStartFixed) {
      switch (f[1]) {
        case kRequestLinkStatus:
          return BuildFixedFrame(statusBits ? 0x3B : 0x0B, 1);
        case kResetRemoteLink:
          if (resetAckLost) return std::nullopt;
          return BuildFixedFrame(0x00, 1);
        default: {
          auto r = queued ? *queued : BuildFixedFrame(0x09, 1);
          queued.reset();
          return r;
        }
      }
    }
    const uint8_t type = f[7];
    Bytes asdu(f.begin() + 7, f.end() - 2);
    asdu[2] = kCauseActivationConfirmation;
    if (type == kTypeOpenSession) {
      if (keySilent) return std::nullopt;
      if (keyNack) return BuildFixedFrame(0x01, 1);
      if (FrameU32(f, 13) != static_cast<uint32_t>(key)) asdu[2] |= kCauseNegativeBit;
    }
    queued = confirmationFixed && type == kTypeOpenSession ? BuildFixedFrame(0x09, 1) : BuildUserDataFrame(0x08, 1, asdu);
    return BuildFixedFrame(0x00, 1);
  }
};

TContador Meter(int32_t key = 1234) {
  TContador m;
  m.COD_ID = "M1";
  m.pm = 7;
  m.direnlace = 3;
  m.password = key;
  return m;
}

std::vector<std::string> Drive(TSessionOpening& open, const std::function<std::optional<Bytes>(const Bytes&)>& meter) {
  std::vector<std::string> trace{open.OpeningLine()};
  while (!open.Finished()) {
    const TSessionStep s = open.Current();
    trace.push_back(s.log);
    if (s.pauseBefore) trace.push_back("pause");
    std::optional<Bytes> reply;
    if (s.frame) {
      trace.push_back(Describe(*s.frame));
      reply = meter(*s.frame);
    }
    const TStepOutcome o = open.Advance(reply);
    trace.insert(trace.end(), o.log.begin(), o.log.end());
    if (o.pauseAfter) trace.push_back("pause");
  }
  return trace;
}

std::vector<std::string> StepsUpTo9(int attempt) {
  return {" - STEP #1 (SOLICITUD DE ESTADO DE ENLACE) - Intento " + std::to_string(attempt),
          "send 49",
          " - STEP #2 (CONTADOR ENCONTRADO)",
          "pause",
          "send 40",
          " - STEP #3",
          "pause",
          "send 49",
          " - STEP #4",
          "pause",
          "send 7B",
          " - STEP #5",
          "pause",
          "send BB",
          " - STEP #6",
          "pause",
          "send 7B",
          " - STEP #7",
          "pause",
          " - STEP #8 (INICIAR SESION Y ENVIAR CLAVE DE ACCESO)",
          "send B7",
          " - STEP #9",
          "pause",
          "send 7B"};
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kOpening = "Abriendo sesion  de Meter ID : M1  PM : 7  Pass : ****  DirEnl. : 3";

TEST(IecSteps, SessionOpensWithEveryStep) {
  TSessionOpening open(Meter());
  ScriptedMeter meter;
  const auto trace = Drive(open, std::ref(meter));
  EXPECT_EQ(trace, Concat({{kOpening},
                           StepsUpTo9(1),
                           {" - STEP #10 CLAVE DE ACCESO OK", "pause", "send 5B", " - STEP #11", "pause", "send 7B",
                            "* SESSION OPENED *"}}));
  EXPECT_TRUE(open.Opened());
  EXPECT_TRUE(open.LinkAnswered());
  EXPECT_EQ(open.Step(), 12);
  EXPECT_EQ(open.Attempt(), 1);
}

TEST(IecSteps, SessionFramesCarryTheMetersAddressesAndKey) {
  TSessionOpening open(Meter(0x01020304));
  std::vector<Bytes> sent;
  ScriptedMeter meter;
  meter.key = 0x01020304;
  Drive(open, [&](const Bytes& f) {
    sent.push_back(f);
    return meter(f);
  });
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0], BuildFixedFrame(0x49, 3));
  EXPECT_EQ(sent[4], BuildEndSessionFrame(3, 7));
  EXPECT_EQ(sent[6], BuildAccessKeyFrame(3, 7, 0x01020304));
  EXPECT_TRUE(open.Opened());
}

TEST(IecSteps, WrongKeyFailsBothAttemptsWithTheTwoBlankLine) {
  TSessionOpening open(Meter(999));
  ScriptedMeter meter;
  const auto trace = Drive(open, std::ref(meter));
  const std::string refused = "CONF. NEGATIVA  - PARAMETROS PTO.MEDIDA/PASS ERRONEOS";
  EXPECT_EQ(trace, Concat({{kOpening}, StepsUpTo9(1), {refused}, StepsUpTo9(2), {refused}}));
  EXPECT_FALSE(open.Opened());
  EXPECT_TRUE(open.LinkAnswered());
  EXPECT_EQ(open.Step(), 9);
}

TEST(IecSteps, SessionFailuresTable) {
  struct Case {
    const char* name;
    std::function<void(ScriptedMeter&)> setup;
    bool opened, linkAnswered;
    int step;
    std::vector<std::string> linesAfterEachAttempt;  // what follows the last step's frame
  };
  const Case cases[] = {
      {"silence", [](ScriptedMeter& m) { m.silent = true; }, false, false, 1, {}},
      {"E5h for the reset", [](ScriptedMeter& m) { m.resetAckLost = true; }, false, true, 2, {}},
      {"ACD and DFC on the link status", [](ScriptedMeter& m) { m.statusBits = true; }, true, true, 12,
       {"* SESSION OPENED *"}},
      {"negative acknowledgement of the key", [](ScriptedMeter& m) { m.keyNack = true; }, false, true, 8,
       {"CONF. NEGATIVA (SESION ABIERTA ?)", "pause"}},
      {"no answer to the key", [](ScriptedMeter& m) { m.keySilent = true; }, false, true, 8,
       {"SIN RESPUESTA...(SESION ABIERTA ?)", "pause"}},
      {"a fixed frame for the confirmation", [](ScriptedMeter& m) { m.confirmationFixed = true; }, false, true, 9,
       {"CONF. NEGATIVA - PARAMETROS PTO.MEDIDA/PASS ERRONEOS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSessionOpening open(Meter());
    ScriptedMeter meter;
    c.setup(meter);
    const auto trace = Drive(open, std::ref(meter));
    EXPECT_EQ(open.Opened(), c.opened);
    EXPECT_EQ(open.LinkAnswered(), c.linkAnswered);
    EXPECT_EQ(open.Step(), c.step);
    // Every failing attempt ends right after the step's frame with the expected lines.
    std::vector<std::string> tail(trace.end() - static_cast<std::ptrdiff_t>(c.linesAfterEachAttempt.size()),
                                  trace.end());
    EXPECT_EQ(tail, c.linesAfterEachAttempt);
    if (!c.opened) {
      EXPECT_EQ(std::count(trace.begin(), trace.end(), " - STEP #1 (SOLICITUD DE ESTADO DE ENLACE) - Intento 2"), 1);
      EXPECT_EQ(open.Attempt(), 2);
    }
  }
}

TEST(IecSteps, CloseSessionLine) {
  EXPECT_EQ(CloseSessionLine(Meter()), "TRY TO CLOSE SESSION  -  DE : 3  - ID: M1");
}

// ---------------------------------------------------------------------------------------
// Day buffers.

TProfileRecord Rec(int hour, int minute, bool summer, int32_t value, int day = 27) {
  TProfileRecord r;
  r.verdict = TRecordVerdict::Good;
  r.tag.AYear = 2024;
  r.tag.AMonth = 10;
  r.tag.ADay = static_cast<uint16_t>(day);
  r.tag.AHour = static_cast<uint16_t>(hour);
  r.tag.AMinute = static_cast<uint16_t>(minute);
  r.tag.H_verano = summer;
  r.record.Lecturas[0] = value;
  r.record.Fecha = FormatReadingTime(r.tag);
  r.record.hora_Verano = summer;
  return r;
}

TRecordFit Put(TProfileDayBuffer& b, const TProfileRecord& r) { return b.Put(r, *TagDateTime(r.tag)); }

const std::string kMadrid = "Europe/Madrid";

TEST(IecSteps, HourlyDayWhenSummerTimeEnds) {
  TProfileDayBuffer day(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29));
  EXPECT_TRUE(day.Empty());
  Put(day, Rec(0, 0, true, 100));
  Put(day, Rec(1, 0, true, 101));
  Put(day, Rec(2, 0, true, 102));
  Put(day, Rec(2, 0, false, 202));  // the repeated hour, now in winter time
  Put(day, Rec(3, 0, false, 103));
  Put(day, Rec(0, 0, false, 300, 28));  // the record closing the day overwrites slot 0
  EXPECT_EQ(day.Hourly()[2].Lecturas[0], 102);
  EXPECT_TRUE(day.Hourly()[2].hora_Verano);
  EXPECT_EQ(day.Hourly()[24].Lecturas[0], 202);
  EXPECT_FALSE(day.Hourly()[24].hora_Verano);
  EXPECT_EQ(day.Hourly()[24].Fecha, "2024-10-27 02:00:00");
  EXPECT_EQ(day.Hourly()[0].Lecturas[0], 300);
  EXPECT_EQ(day.Latest(), At(2024, 10, 28));
  // The day has 25 hours; five of them came (the record at its start is not one of them).
  const auto missing = day.Missing(IntervalEnds(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), kMadrid));
  ASSERT_EQ(missing.size(), 20u);
  EXPECT_EQ(missing.front().when, At(2024, 10, 27, 4));
  EXPECT_EQ(missing.back().when, At(2024, 10, 27, 23));
}

TEST(IecSteps, QuarterHourlyDayWhenSummerTimeEnds) {
  TProfileDayBuffer day(TCurveKind::QuarterHourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29));
  for (bool summer : {true, false}) {
    for (int m : {0, 15, 30, 45}) Put(day, Rec(2, m, summer, (summer ? 100 : 200) + m));
  }
  for (int q = 0; q < 4; ++q) {
    EXPECT_EQ(day.QuarterHourly()[q][2].Lecturas[0], 100 + 15 * q);
    EXPECT_EQ(day.QuarterHourly()[q][24].Lecturas[0], 200 + 15 * q);
    EXPECT_FALSE(day.QuarterHourly()[q][24].hora_Verano);
  }
  Put(day, Rec(23, 45, false, 1));
  EXPECT_EQ(day.QuarterHourly()[3][23].Lecturas[0], 1);
  EXPECT_EQ(day.Missing(IntervalEnds(TCurveKind::QuarterHourly, At(2024, 10, 27), At(2024, 10, 28), kMadrid)).size(),
            100u - 9u);
}

// Records come in time order: one that does not move forward from the record before it (a
// copy, or a stray from another request) is never the next record and fills no slot.
TEST(IecSteps, ARecordNotLaterThanTheOneBeforeIsNotTaken) {
  TProfileDayBuffer day(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29));
  EXPECT_EQ(Put(day, Rec(5, 0, false, 1)), TRecordFit::Fits);
  EXPECT_EQ(Put(day, Rec(5, 0, false, 2)), TRecordFit::OutOfOrder);
  EXPECT_EQ(Put(day, Rec(4, 0, false, 2)), TRecordFit::OutOfOrder);
  EXPECT_EQ(Put(day, Rec(22, 0, false, 3)), TRecordFit::Fits);
  EXPECT_EQ(Put(day, Rec(6, 0, false, 4)), TRecordFit::OutOfOrder);
  EXPECT_EQ(day.Hourly()[5].Lecturas[0], 1);
  EXPECT_TRUE(day.Hourly()[4].Fecha.empty());
  EXPECT_TRUE(day.Hourly()[24].Fecha.empty());
  EXPECT_EQ(day.Latest(), At(2024, 10, 27, 22));
  EXPECT_EQ(RecordDroppedLine(RecordName(Rec(6, 0, false, 4)), TRecordFit::OutOfOrder),
            "Record 2024-10-27 06:00:00 (Invierno) dropped: not later than the record before it");
  // The repeated hour of the night summer time ends is later in winter time than the
  // summer hour of the same wall-clock time, and earlier than the summer hour after it.
  TProfileDayBuffer autumn(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29));
  EXPECT_EQ(Put(autumn, Rec(2, 0, false, 1)), TRecordFit::Fits);
  EXPECT_EQ(Put(autumn, Rec(3, 0, true, 2)), TRecordFit::OutOfOrder);
}

// Records outside the period asked for, or later than the meter's clock allows, are not
// taken: they neither fill a slot nor move the latest date-time.
TEST(IecSteps, ADayTakesOnlyRecordsOfItsPeriodAndNotFromTheFuture) {
  TProfileDayBuffer day(TCurveKind::QuarterHourly, At(2024, 3, 11), At(2024, 3, 12), At(2024, 3, 12, 6));
  TProfileRecord future = Rec(0, 15, false, 9, 11);
  future.tag.AYear = 2099;
  future.tag.AMonth = 3;
  future.record.Fecha = FormatReadingTime(future.tag);
  EXPECT_EQ(Put(day, future), TRecordFit::OutsideWindow);
  TProfileRecord before = Rec(23, 45, false, 8, 10);
  before.tag.AMonth = 3;
  EXPECT_EQ(Put(day, before), TRecordFit::OutsideWindow);
  EXPECT_TRUE(day.Empty());
  EXPECT_EQ(RecordDroppedLine(RecordName(future), TRecordFit::OutsideWindow),
            "Record 2099-03-11 00:15:00 (Invierno) dropped: outside the period asked for");

  // A day that has not ended yet: its later records would be from the future.
  TProfileDayBuffer today(TCurveKind::Hourly, At(2024, 3, 12), At(2024, 3, 13), At(2024, 3, 12, 7));
  TProfileRecord soon = Rec(7, 0, false, 1, 12);
  soon.tag.AMonth = 3;
  TProfileRecord later = Rec(8, 0, false, 1, 12);
  later.tag.AMonth = 3;
  EXPECT_EQ(Put(today, soon), TRecordFit::Fits);
  EXPECT_EQ(Put(today, later), TRecordFit::InFuture);
  EXPECT_EQ(today.Latest(), At(2024, 3, 12, 7));
  EXPECT_EQ(RecordDroppedLine("Record x", TRecordFit::InFuture), "Record x dropped: later than the meter's clock");
}

TEST(IecSteps, IntervalEndsOfADayInTheMetersZone) {
  struct Case {
    TCurveKind kind;
    TDateTime from, to;
    std::string zone;
    size_t count;
    TDateTime first, last;
  };
  const std::vector<Case> cases = {
      {TCurveKind::Hourly, At(2024, 3, 11), At(2024, 3, 12), kMadrid, 24, At(2024, 3, 11, 1), At(2024, 3, 12)},
      {TCurveKind::QuarterHourly, At(2024, 3, 11), At(2024, 3, 12), kMadrid, 96, At(2024, 3, 11, 0, 15),
       At(2024, 3, 12)},
      // Summer time starts: 02:00 becomes 03:00, so the hour from 01:00 ends at 03:00.
      {TCurveKind::Hourly, At(2024, 3, 31), At(2024, 4, 1), kMadrid, 23, At(2024, 3, 31, 1), At(2024, 4, 1)},
      {TCurveKind::QuarterHourly, At(2024, 3, 31), At(2024, 4, 1), kMadrid, 92, At(2024, 3, 31, 0, 15),
       At(2024, 4, 1)},
      {TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), kMadrid, 25, At(2024, 10, 27, 1), At(2024, 10, 28)},
      {TCurveKind::QuarterHourly, At(2024, 10, 27), At(2024, 10, 28), kMadrid, 100, At(2024, 10, 27, 0, 15),
       At(2024, 10, 28)},
      // A period that starts in the evening, as a range that carries a time of day does.
      {TCurveKind::QuarterHourly, At(2024, 3, 11, 23, 45), At(2024, 3, 12, 23, 45), kMadrid, 96, At(2024, 3, 12),
       At(2024, 3, 12, 23, 45)},
      {TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), "No/Such_Zone", 24, At(2024, 10, 27, 1),
       At(2024, 10, 28)},
      // The configuration may spell a zone in any case.
      {TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), "europe/MADRID", 25, At(2024, 10, 27, 1),
       At(2024, 10, 28)},
      // Ends fall on whole quarters whatever minute the period starts at.
      {TCurveKind::QuarterHourly, At(2024, 3, 11, 23, 59), At(2024, 3, 12, 23, 58), kMadrid, 96, At(2024, 3, 12),
       At(2024, 3, 12, 23, 45)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(THelperWrapper().SafeDatetimetostr(c.from) + " " + c.zone);
    const auto ends = IntervalEnds(c.kind, c.from, c.to, c.zone);
    ASSERT_EQ(ends.size(), c.count);
    EXPECT_EQ(ends.front().when, c.first);
    EXPECT_EQ(ends.back().when, c.last);
  }
  // The hour summer time repeats ends twice, first in summer time.
  const auto autumn = IntervalEnds(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), kMadrid);
  EXPECT_EQ(autumn[1].when, At(2024, 10, 27, 2));
  EXPECT_TRUE(autumn[1].summer);
  EXPECT_EQ(autumn[2].when, At(2024, 10, 27, 2));
  EXPECT_FALSE(autumn[2].summer);
}

// A day counts as complete only when the meter ended it, and with records missing only once
// the day ended long enough ago that they will not come any more, and only from a clean read:
// after a repetition or a frame passed over, what is missing may be what the line lost.
TEST(IecSteps, WhenADayIsComplete) {
  const TDateTime end = At(2024, 3, 12);
  struct Case {
    TPhaseEnd how;
    size_t missing;
    TDateTime now;
    bool clean;
    bool complete;
  };
  const std::vector<Case> cases = {
      {TPhaseEnd::EndOfData, 0, At(2024, 3, 12, 0, 5), true, true},
      {TPhaseEnd::EndOfData, 0, At(2024, 3, 12, 0, 5), false, true},
      {TPhaseEnd::EndOfData, 2, At(2024, 3, 12, 0, 59), true, false},
      {TPhaseEnd::EndOfData, 2, At(2024, 3, 12, 1), true, true},
      {TPhaseEnd::EndOfData, 2, At(2024, 3, 20), false, false},
      {TPhaseEnd::EndOfData, 96, At(2024, 3, 20), false, false},
      {TPhaseEnd::NoAnswer, 0, At(2024, 3, 20), true, false},
      {TPhaseEnd::NoAnswer, 95, At(2024, 3, 20), true, false},
      {TPhaseEnd::NotEnded, 0, At(2024, 3, 20), true, false},
      {TPhaseEnd::BadRecord, 0, At(2024, 3, 20), true, false},
      {TPhaseEnd::Cut, 0, At(2024, 3, 20), true, false},
      {TPhaseEnd::Stopped, 0, At(2024, 3, 20), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PhaseEndText(c.how) + " " + std::to_string(c.missing) + (c.clean ? " clean" : " not clean"));
    EXPECT_EQ(DayComplete(c.how, c.missing, end, c.now, c.clean), c.complete);
  }
  EXPECT_EQ(DayIncompleteLine(At(2024, 3, 11), TPhaseEnd::NoAnswer, 95),
            "Day 11/03/2024 not complete (no answer), read again later");
  EXPECT_EQ(DayIncompleteLine(At(2024, 3, 11), TPhaseEnd::EndOfData, 2),
            "Day 11/03/2024 not complete (2 records missing and the day ended too recently), read again later");
  EXPECT_EQ(DayIncompleteLine(At(2024, 3, 11), TPhaseEnd::EndOfData, 2, false),
            "Day 11/03/2024 not complete (2 records missing after a read not clean), read again later");
  EXPECT_EQ(MissingRecordsLine(At(2024, 3, 11), {{At(2024, 3, 11, 23), false}, {At(2024, 3, 12), false}}),
            "Day 11/03/2024 complete without 2 records: 2024-03-11 23:00:00 (Invierno), 2024-03-12 00:00:00 "
            "(Invierno)");
}

// What a day comes to once its polling ended: read with its records, read without any once
// the meter ended a day that is over (a day without supply), or read again later.
TEST(IecSteps, WhatADayComesTo) {
  const TDateTime day = At(2024, 10, 21), dayEnd = At(2024, 10, 22);
  const TDateTime over = At(2024, 10, 22, 1), recent = At(2024, 10, 22, 0, 30);
  struct Case {
    std::string name;
    TCurveKind kind;
    int records;  // hourly records from 01:00 on (in a zone without summer time)
    TPhaseEnd end;
    TDateTime now;
    bool clean;
    bool read, keep;
    std::optional<TDateTime> lastRead;
    std::string line;
  };
  const std::string without = "Day 21/10/2024 complete without records: the meter has none of it";
  const std::vector<Case> cases = {
      {"whole", TCurveKind::Hourly, 24, TPhaseEnd::EndOfData, recent, true, true, true, dayEnd, ""},
      {"whole, not clean", TCurveKind::Hourly, 24, TPhaseEnd::EndOfData, recent, false, true, true, dayEnd, ""},
      {"no record, over", TCurveKind::Hourly, 0, TPhaseEnd::EndOfData, over, true, true, false, dayEnd, without},
      {"no record, quarter-hourly, over", TCurveKind::QuarterHourly, 0, TPhaseEnd::EndOfData, over, true, true, false,
       dayEnd, without},
      {"no record, over, not clean", TCurveKind::Hourly, 0, TPhaseEnd::EndOfData, over, false, false, false, day, ""},
      {"no record, too recent", TCurveKind::Hourly, 0, TPhaseEnd::EndOfData, recent, true, false, false, day, ""},
      {"no record, no answer", TCurveKind::Hourly, 0, TPhaseEnd::NoAnswer, At(2024, 10, 30), true, false, false, day,
       ""},
      {"no record, stopped", TCurveKind::QuarterHourly, 0, TPhaseEnd::Stopped, At(2024, 10, 30), true, false, false,
       day, ""},
      {"records missing, over", TCurveKind::Hourly, 22, TPhaseEnd::EndOfData, over, true, true, true, dayEnd,
       "Day 21/10/2024 complete without 2 records: 2024-10-21 23:00:00 (Invierno), 2024-10-22 00:00:00 (Invierno)"},
      {"records missing, over, not clean", TCurveKind::Hourly, 22, TPhaseEnd::EndOfData, over, false, false, true,
       std::nullopt, "Day 21/10/2024 not complete (2 records missing after a read not clean), read again later"},
      {"records missing, over, not clean, quarter-hourly", TCurveKind::QuarterHourly, 22, TPhaseEnd::EndOfData, over,
       false, false, true, day,
       "Day 21/10/2024 not complete (74 records missing after a read not clean), read again later"},
      {"records, no end", TCurveKind::Hourly, 10, TPhaseEnd::NotEnded, over, true, false, true, std::nullopt,
       "Day 21/10/2024 not complete (no end of data), read again later"},
      {"records, no end, quarter-hourly", TCurveKind::QuarterHourly, 10, TPhaseEnd::NotEnded, over, true, false,
       true, day, "Day 21/10/2024 not complete (no end of data), read again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProfileDayBuffer buffer(c.kind, day, dayEnd, c.now + kTagToleranceDays);
    for (int h = 1; h <= c.records; ++h) Put(buffer, Rec(h % 24, 0, false, h, h < 24 ? 21 : 22));
    const TDayConclusion got = ConcludeIntervalDay(buffer, c.end, day, "", c.now, c.clean);
    EXPECT_EQ(got.read, c.read);
    EXPECT_EQ(got.keep, c.keep);
    EXPECT_EQ(got.lastRead, c.lastRead);
    EXPECT_EQ(got.line.value_or(""), c.line);
  }

  // Daily totals: the record of 21/10 is tagged 22/10 00:00.
  const TDayConclusion none = ConcludeDailyDayWithoutRecord(TPhaseEnd::EndOfData, day, dayEnd, over, true);
  EXPECT_TRUE(none.read);
  EXPECT_FALSE(none.keep);
  EXPECT_EQ(none.lastRead, dayEnd);
  EXPECT_EQ(none.line, without);
  for (const auto& [end, now, clean] : {std::tuple{TPhaseEnd::EndOfData, recent, true},
                                        std::tuple{TPhaseEnd::NotEnded, over, true},
                                        std::tuple{TPhaseEnd::EndOfData, over, false}}) {
    const TDayConclusion again = ConcludeDailyDayWithoutRecord(end, day, dayEnd, now, clean);
    EXPECT_FALSE(again.read);
    EXPECT_EQ(again.lastRead, day);
    EXPECT_FALSE(again.line);
  }
}

// A part that a read not clean left due is taken as it stands on its next read not clean
// when the meter ended its data, when that read took none of what the one before missed, or
// on a later day; otherwise the part is read once more, remembering what is still missing.
TEST(IecSteps, APartReadNotCleanIsTakenAsItStandsOnItsSecondRead) {
  const TDateTime today = At(2024, 3, 12);
  struct Read {
    std::string part;
    std::set<std::string> missing;
    TDateTime on;
    bool meterEnded;
    bool taken;
  };
  struct Case {
    std::string name;
    std::vector<Read> reads;
    std::set<std::string> stillMissing;  // after the last read
  };
  const std::set<std::string> ab = {"a", "b"}, b = {"b"};
  const std::vector<Case> cases = {
      {"the meter ended both reads", {{"11/03", ab, today, true, false}, {"11/03", b, today, true, true}}, b},
      {"nothing gained, no end", {{"11/03", ab, today, false, false}, {"11/03", ab, today, false, true}}, ab},
      {"gained, no end, same day",
       {{"11/03", ab, today, false, false}, {"11/03", b, today, false, false}, {"11/03", b, today, false, true}},
       b},
      {"lost earlier, no end, same day",
       {{"11/03", b, today, false, false}, {"11/03", ab, today, false, false}, {"11/03", b, today, false, true}},
       b},
      {"gained, no end, the next day",
       {{"11/03", ab, today, false, false}, {"11/03", b, today + 1, false, true}}, b},
      {"another part starts afresh", {{"10/03", ab, today, true, false}, {"11/03", ab, today, true, false}}, ab},
      {"nothing missing, only frames passed over", {{"01/02", {}, today, true, false}, {"01/02", {}, today, true, true}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TUncleanRead> memory;
    for (const Read& r : c.reads) EXPECT_EQ(TakeAsItStands(memory, r.part, r.missing, r.on, r.meterEnded), r.taken);
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->missing, c.stillMissing);
  }
  EXPECT_EQ(TakenAsItStandsLine("M1", "Horaria profile, day 11/03/2024", {"2024-03-11 10:00:00 (Invierno)"},
                                {"Record 2099-03-11 10:00:00 (Invierno)"}),
            "Meter M1 - Horaria profile, day 11/03/2024 taken as it stands after a second read not clean, without 1 "
            "records: 2024-03-11 10:00:00 (Invierno); not kept: Record 2099-03-11 10:00:00 (Invierno)");
  std::set<std::string> many;
  for (int i = 0; i < 10; ++i) many.insert(std::to_string(i));
  EXPECT_EQ(TakenAsItStandsLine("M1", "events from 26/03/2024", {}, many),
            "Meter M1 - events from 26/03/2024 taken as it stands after a second read not clean; not kept: 0, 1, 2, "
            "3, 4, 5, 6, 7, ...");
  EXPECT_EQ(TakenAsItStandsLine("M1", "closures from 01/02/2024", {}, {}),
            "Meter M1 - closures from 01/02/2024 taken as it stands after a second read not clean");
}

// A reply is cut after what its request can need: a day's records and a margin, a month
// end's closures per month, and events by the days asked for.
TEST(IecSteps, FramesARequestCanNeed) {
  EXPECT_EQ(ProfileFramesCap(TCurveKind::Hourly, At(2024, 3, 11), At(2024, 3, 12)), 24u + 1 + 1 + 8);
  EXPECT_EQ(ProfileFramesCap(TCurveKind::QuarterHourly, At(2024, 3, 11), At(2024, 3, 12)), 96u + 1 + 4 + 8);
  EXPECT_EQ(ProfileFramesCap(TCurveKind::Daily, At(2024, 3, 11, 23), At(2024, 3, 12)), 9u);
  EXPECT_EQ(ClosureFramesCap(At(2024, 2, 4, 3), At(2024, 3, 5)), 3u * 10 + 8);
  EXPECT_EQ(EventFramesCap(At(2024, 3, 4), At(2024, 3, 11)), 8u * 50 + 8);
  EXPECT_EQ(ReplyCutLine(109), "Reply cut after 109 frames, more than the request can need");
}

// ---------------------------------------------------------------------------------------
// Date ranges.

TIEC870Config Conf(TDateTime inicio, TDateTime fin) {
  TIEC870Config c;
  c.fecha_inicio = inicio;
  c.fecha_fin = fin;
  return c;
}

TEST(IecSteps, CurveRanges) {
  const TDateTime now = At(2024, 3, 25, 10, 30);
  const TIEC870Config open = Conf(At(2020, 1, 1), At(2030, 1, 1));
  struct Case {
    const char* name;
    TDateTime last;
    int limit;
    TIEC870Config conf;
    TDateTime start, end;
  };
  const Case cases[] = {
      {"20 days old, limit 7", At(2024, 3, 5, 14), 7, open, At(2024, 3, 18), At(2024, 3, 24)},
      {"inside the limit keeps its time of day", At(2024, 3, 20, 14), 7, open, At(2024, 3, 20, 14), At(2024, 3, 24)},
      {"fecha_inicio later", At(2024, 3, 5), 30, Conf(At(2024, 3, 22, 6), At(2030, 1, 1)), At(2024, 3, 22, 6),
       At(2024, 3, 24)},
      {"fecha_fin in the past", At(2024, 3, 10), 30, Conf(At(2020, 1, 1), At(2024, 3, 15)), At(2024, 3, 10),
       At(2024, 3, 15)},
      {"fecha_fin today means yesterday", At(2024, 3, 20), 30, Conf(At(2020, 1, 1), At(2024, 3, 25)),
       At(2024, 3, 20), At(2024, 3, 24)},
      {"last read later than yesterday", At(2024, 3, 25), 7, open, At(2024, 3, 25), At(2024, 3, 25)},
  };
  for (const Case& c : cases) {
    const TDateRange r = CurveRange(now, c.last, c.limit, c.conf);
    EXPECT_EQ(r.start, c.start) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
  }
}

TEST(IecSteps, ClosureRanges) {
  const TDateTime now = At(2024, 3, 5, 10);
  const TIEC870Config open = Conf(At(2020, 1, 1), At(2030, 1, 1));
  TDateRange r = ClosuresRange(now, At(2023, 12, 6), open);  // 90 days
  EXPECT_EQ(r.start, At(2024, 2, 4));
  EXPECT_EQ(r.end, At(2024, 3, 5));
  const TDateRange w = ClosuresRequestWindow(r);
  EXPECT_EQ(EncodeTimeA(false, w.start), EncodeTimeA(false, At(2024, 2, 4, 3)));
  EXPECT_EQ(w.end, At(2024, 3, 5));
  // 30 whole days and a half stay as they are; a closure read later than today too.
  EXPECT_EQ(ClosuresRange(now, At(2024, 2, 3, 12), open).start, At(2024, 2, 3, 12));
  EXPECT_EQ(ClosuresRange(now, At(2024, 2, 2, 12), open).start, At(2024, 2, 3, 12));
  EXPECT_EQ(ClosuresRange(now, At(2024, 3, 9), open).start, At(2024, 3, 9));
  EXPECT_EQ(ClosuresRange(now, 0, open).start, At(2024, 2, 4));
  EXPECT_EQ(ClosuresRange(now, At(2024, 3, 1), Conf(At(2020, 1, 1), At(2024, 3, 2))).end, At(2024, 3, 2));
}

TEST(IecSteps, EventRanges) {
  const TDateTime now = At(2024, 3, 25, 10, 30);
  const TIEC870Config open = Conf(At(2020, 1, 1), At(2030, 1, 1));
  EXPECT_EQ(EventsRange(now, At(2024, 3, 1, 15), 7, open).start, At(2024, 3, 18));
  EXPECT_EQ(EventsRange(now, At(2024, 3, 20, 15), 7, open).start, At(2024, 3, 20));
  EXPECT_EQ(EventsRange(now, At(2024, 3, 25, 9), 7, open).start, At(2024, 3, 24));
  EXPECT_EQ(EventsRange(now, At(2024, 3, 1), 30, Conf(At(2024, 3, 22, 6), At(2030, 1, 1))).start, At(2024, 3, 22));
  EXPECT_EQ(EventsRange(now, At(2024, 3, 20), 7, open).end, At(2024, 3, 25));
  using G = TEventTypeIEC;
  EXPECT_EQ(EventGroupsOfContract(2), (std::vector<G>{G::TArranques_y_tension_bajo_limites,
                                                      G::TSincronizacion_y_cambio_de_hora, G::TCambio_de_parametros,
                                                      G::TErrores_internos, G::TIntrusismo, G::TComunicaciones,
                                                      G::TClave_privada, G::TContrato_II}));
}

// ---------------------------------------------------------------------------------------
// Log lines.

TEST(IecSteps, LogLines) {
  const THelperWrapper h;
  const TDateRange range{At(2024, 3, 1, 3), At(2024, 3, 5)};
  EXPECT_EQ(CurveRangeLines(TCurveKind::QuarterHourly, "M1", range),
            (std::vector<std::string>{Rule(40), "Iniciando Lectura de curva Cuartihoraria",
                                      "Meter ID : M1  Fecha inicio Lectura : " + h.SafeDatetostr(range.start) +
                                          "  Fecha fin : " + h.SafeDatetostr(range.end),
                                      Rule(40)}));
  EXPECT_EQ(Rule(30), "------------------------------");
  EXPECT_EQ(DailyRecordLine(Rec(0, 0, false, 1)), "Lectura 2024-10-27 00:00:00 (Invierno) OK");
  EXPECT_EQ(IntervalRecordLine(Rec(2, 0, true, 1)), "Lectura OK - 2024-10-27 02:00:00 (Verano)");
  EXPECT_EQ(ClosuresHeaderLines(2, range),
            (std::vector<std::string>{Rule(40), "Cierres mensuales - Contrato 2",
                                      "Inicio Lectura desde " + h.SafeDatetostr(range.start) + "  hasta " +
                                          h.SafeDatetostr(range.end),
                                      Rule(40)}));
  TClosureRecord c;
  c.closure.contrato = 1;
  c.closure.tarifa = 3;
  c.start = DecodeTimeA(Hex("00 00 21 02 18"));
  c.end = DecodeTimeA(Hex("00 80 21 03 18"));
  EXPECT_EQ(ClosureRecordLine(c), "Lectura Contrato 1  Tarifa 3  de 01/02/2024 (Invierno) hasta 01/03/2024 (Verano) OK");
  EXPECT_EQ(EventGroupLine(TEventTypeIEC::TArranques_y_tension_bajo_limites, range, 1),
            "Leyendo Evento Arranques_y_tension_bajo_limites     desde " + h.SafeDatetostr(range.start) + " hasta " +
                h.SafeDatetostr(range.end) + " - Contrato 1");
  EXPECT_EQ(EventsContractLine(3, true), "Lectura OK incidencias Contrato 3");
  EXPECT_EQ(EventsContractLine(3, false), "Error recuperando incidencias Contrato 3");
  EXPECT_EQ(SerialNumberLine("G1000"), "Serial Contador : G1000 - Fabricante : SIEMENS");
  EXPECT_EQ(SerialNumberLine("g1"), "Serial Contador : g1 - Fabricante : Desconocido...");
}

}  // namespace
}  // namespace calv::iec
