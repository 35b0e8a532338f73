#include "iec/iec_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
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
  TProfileDayBuffer day(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29), kMadrid);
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
  TProfileDayBuffer day(TCurveKind::QuarterHourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29), kMadrid);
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

// Records come in time order. One at the place of a record taken, or before it, is held until
// the record after it tells whether it is out of order itself or the records taken from its
// place on jumped ahead of the sequence the meter goes on with; no interval keeps another's
// values, and the records after it are kept. The record at the period's start orders the
// records after it and is not kept (a read of the day before keeps it).
TEST(IecSteps, ARecordIsPlacedByTheSequenceTheMeterGoesOnWith) {
  struct Case {
    std::string name;
    TCurveKind kind;
    // The records as sent, of 11/03/2024: "13:00" the record of 13:00, "15:00<13:00" the record
    // of 13:00 tagged 15:00; "end" the meter's end of data, "cut" the read cut short.
    std::vector<std::string> sent;
    std::vector<std::string> kept;     // the slots filled, as "tag<values" where they differ
    std::vector<std::string> refused;  // as "tag<values why"
  };
  const std::vector<Case> cases = {
      {"in order", TCurveKind::Hourly, {"00:00", "01:00", "02:00", "03:00", "end"}, {"01:00", "02:00", "03:00"}, {}},
      {"a record tagged ahead", TCurveKind::Hourly,
       {"11:00", "12:00", "15:00<13:00", "14:00", "15:00", "16:00", "end"},
       {"11:00", "12:00", "14:00", "15:00", "16:00"},
       {"15:00<13:00 ahead"}},
      {"a record tagged ahead by one interval", TCurveKind::Hourly,
       {"12:00", "14:00<13:00", "14:00", "15:00", "end"},
       {"12:00", "14:00", "15:00"},
       {"14:00<13:00 ahead"}},
      {"two records tagged ahead", TCurveKind::Hourly,
       {"12:00", "15:00<13:00", "16:00<14:00", "15:00", "16:00", "17:00", "end"},
       {"12:00", "15:00", "16:00", "17:00"},
       {"15:00<13:00 ahead", "16:00<14:00 ahead"}},
      {"the last record tagged ahead by one interval", TCurveKind::Hourly,
       {"21:00", "23:00<22:00", "23:00", "end"},
       {"21:00", "23:00"},
       {"23:00<22:00 ahead"}},
      {"a record tagged back", TCurveKind::Hourly,
       {"12:00", "13:00", "13:00<14:00", "15:00", "end"},
       {"12:00", "13:00", "15:00"},
       {"13:00<14:00 order"}},
      {"a record tagged further back", TCurveKind::Hourly,
       {"11:00", "12:00", "13:00", "14:00", "12:00<15:00", "16:00", "end"},
       {"11:00", "12:00", "13:00", "14:00", "16:00"},
       {"12:00<15:00 order"}},
      {"a record tagged back into a gap of the meter's", TCurveKind::Hourly,
       {"10:00", "11:00", "13:00", "14:00", "12:00<15:00", "16:00", "end"},
       {"10:00", "11:00", "13:00", "14:00", "16:00"},
       {"12:00<15:00 order"}},
      {"a record tagged back onto one after a gap", TCurveKind::Hourly,
       {"10:00", "13:00", "13:00<14:00", "15:00", "end"},
       {"10:00", "13:00", "15:00"},
       {"13:00<14:00 order"}},
      // Which of the two is out of place is not known: neither is kept.
      {"a record tagged ahead, then the read cut", TCurveKind::Hourly,
       {"12:00", "15:00<13:00", "14:00", "cut"},
       {"12:00"},
       {"15:00<13:00 ahead", "14:00 order"}},
      {"a quarter-hour tagged two hours ahead", TCurveKind::QuarterHourly,
       {"08:15", "10:30<08:30", "08:45", "09:00", "09:15", "09:30", "09:45", "10:00", "10:15", "10:30", "10:45", "end"},
       {"08:15", "08:45", "09:00", "09:15", "09:30", "09:45", "10:00", "10:15", "10:30", "10:45"},
       {"10:30<08:30 ahead"}},
  };
  const auto minutes = [](const std::string& hhmm) { return std::stoi(hhmm.substr(0, 2)) * 60 + std::stoi(hhmm.substr(3)); };
  const auto text = [](int m) {
    const std::string h = std::to_string(m / 60), mi = std::to_string(m % 60);
    return (h.size() < 2 ? "0" + h : h) + ":" + (mi.size() < 2 ? "0" + mi : mi);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProfileDayBuffer day(c.kind, At(2024, 3, 11), At(2024, 3, 12), At(2024, 3, 13), kMadrid);
    std::vector<std::string> sent;  // by id
    std::vector<std::string> refused;
    const auto note = [&] {
      for (const TProfileDayBuffer::TRefused& r : day.TakeRefused()) {
        refused.push_back(sent.at(r.id) + (r.why == TRecordFit::OutOfPlace ? " ahead" : " order"));
      }
    };
    for (const std::string& item : c.sent) {
      if (item == "end" || item == "cut") {
        day.Finish();
        note();
        continue;
      }
      const int tag = minutes(item);
      const int values = item.size() > 5 ? minutes(item.substr(6)) : tag;
      TProfileRecord r = Rec(tag / 60, tag % 60, false, values, 11);
      r.tag.AMonth = 3;
      r.record.Fecha = FormatReadingTime(r.tag);
      sent.push_back(item);
      ASSERT_EQ(day.Put(r, *TagDateTime(r.tag), sent.size() - 1), TRecordFit::Fits) << item;
      note();
    }
    std::vector<std::string> kept;
    const auto keep = [&](const TDataCurvaDiaria& slot) {
      if (slot.Fecha.empty()) return;
      const std::string tag = slot.Fecha.substr(11, 5);
      const std::string values = text(slot.Lecturas[0]);
      kept.push_back(tag == values ? tag : tag + "<" + values);
    };
    if (c.kind == TCurveKind::Hourly) {
      for (const auto& slot : day.Hourly()) keep(slot);
    } else {
      for (int h = 0; h < 25; ++h) {
        for (int q = 0; q < 4; ++q) keep(day.QuarterHourly()[static_cast<size_t>(q)][static_cast<size_t>(h)]);
      }
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(refused, c.refused);
  }
  EXPECT_EQ(RecordDroppedLine("Record 2024-03-11 15:00:00 (Invierno)", TRecordFit::OutOfPlace),
            "Record 2024-03-11 15:00:00 (Invierno) dropped: ahead of the records the meter sent after it");
  EXPECT_EQ(RecordDroppedLine("Record 2024-10-27 06:00:00 (Invierno)", TRecordFit::OutOfOrder),
            "Record 2024-10-27 06:00:00 (Invierno) dropped: not later than the record before it");
}

// A record's place is the interval end it names: a meter that leaves the summer flag off in
// summer names the ends of the day all the same, and its day lacks nothing; the hour repeated
// the night summer time ends is told apart by the flag.
TEST(IecSteps, ARecordNamesItsIntervalEndWhateverItsSummerFlag) {
  TProfileDayBuffer july(TCurveKind::Hourly, At(2024, 7, 11), At(2024, 7, 12), At(2024, 7, 13), kMadrid);
  for (int h = 0; h <= 24; ++h) {
    TProfileRecord r = Rec(h % 24, 0, false, h, h < 24 ? 11 : 12);
    r.tag.AMonth = 7;
    r.record.Fecha = FormatReadingTime(r.tag);
    ASSERT_EQ(Put(july, r), TRecordFit::Fits);
  }
  EXPECT_TRUE(july.TakeRefused().empty());
  const auto ends = IntervalEnds(TCurveKind::Hourly, At(2024, 7, 11), At(2024, 7, 12), kMadrid);
  ASSERT_EQ(ends.size(), 24u);
  EXPECT_TRUE(ends[0].summer);
  EXPECT_EQ(july.Missing(ends).size(), 0u);
  // Stored as sent.
  EXPECT_FALSE(july.Hourly()[5].hora_Verano);

  // The repeated hour: its winter record is later than the summer one, which after it is out
  // of order.
  TProfileDayBuffer autumn(TCurveKind::Hourly, At(2024, 10, 27), At(2024, 10, 28), At(2024, 10, 29), kMadrid);
  for (const TProfileRecord& r : {Rec(2, 0, true, 1), Rec(2, 0, false, 2), Rec(2, 0, true, 5), Rec(3, 0, false, 3)}) {
    EXPECT_EQ(Put(autumn, r), TRecordFit::Fits);
  }
  autumn.Finish();
  const auto refused = autumn.TakeRefused();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].name, "Record 2024-10-27 02:00:00 (Verano)");
  EXPECT_EQ(autumn.Hourly()[2].Lecturas[0], 1);
  EXPECT_EQ(autumn.Hourly()[24].Lecturas[0], 2);
  EXPECT_EQ(autumn.Hourly()[3].Lecturas[0], 3);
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

// ---------------------------------------------------------------------------------------
// The meter's word on what it has not got.

// A record phase as a script: "r5" a record of 05:00 taken, "x" a record refused (by its
// bytes "x"), "e" the end of data, "!" a doubt of the exchange before the next answer, "?" a
// doubt in the closing polls. Hours of 11/03/2024 (from 00:00, the period's start).
TPhaseTrace Trace(const std::vector<std::string>& script) {
  TPhaseTrace t;
  uint64_t doubts = 0;
  for (const std::string& s : script) {
    if (s == "!") {
      ++doubts;
    } else if (s == "?") {
      ++doubts;
    } else if (s == "e") {
      t.answers.push_back({TPhaseTrace::TKind::End, 0, {}, {}, doubts});
    } else if (s[0] == 'r') {
      t.answers.push_back({TPhaseTrace::TKind::Record, WinterMinute(At(2024, 3, 11, std::stoi(s.substr(1))), false),
                           {}, {}, doubts});
    } else {
      t.answers.push_back({TPhaseTrace::TKind::Refused, 0, s, "Record " + s, doubts});
    }
  }
  t.endDoubts = doubts;
  return t;
}

std::vector<int> Hours(const std::vector<TIntervalEnd>& ends) {
  std::vector<int> out;
  for (const TIntervalEnd& e : ends) out.push_back(static_cast<int>(std::lround((e.when - At(2024, 3, 11)) * 24)));
  return out;
}

// Only the meter says it has no record for an interval: it answered the poll after the record
// before with a later one, or with its end of data once the period is over by its clock, and
// nothing doubtful came from there to the end of the phase. A record it refused counts only
// when it was refused at the read before as well.
TEST(IecSteps, TheMetersWordOnWhatItLacks) {
  // The hourly ends 01:00 to 06:00.
  const std::vector<TIntervalEnd> ends = IntervalEnds(TCurveKind::Hourly, At(2024, 3, 11), At(2024, 3, 11, 6), "");
  ASSERT_EQ(ends.size(), 6u);
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::map<std::string, std::string> refusedBefore;
    bool periodOver;
    std::vector<int> absent;
    std::set<std::string> notKept;
  };
  const std::map<std::string, std::string> x = {{"x", "Record x"}};
  const std::vector<Case> cases = {
      {"every record", {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "e"}, {}, true, {}, {}},
      {"a gap the meter skips", {"r0", "r1", "r2", "r4", "r5", "r6", "e"}, {}, true, {3}, {}},
      {"the first records", {"r2", "r3", "r4", "r5", "r6", "e"}, {}, true, {1}, {}},
      {"nothing but the end", {"e"}, {}, true, {1, 2, 3, 4, 5, 6}, {}},
      {"the last records, once the period is over", {"r1", "r2", "r3", "r4", "e"}, {}, true, {5, 6}, {}},
      {"the last records, before it is over", {"r1", "r2", "r3", "r4", "e"}, {}, false, {}, {}},
      {"a line lost after a gap", {"r1", "r2", "r4"}, {}, true, {3}, {}},
      {"a doubt: only what comes after it", {"r1", "r2", "!", "r4", "r6", "e"}, {}, true, {5}, {}},
      {"a doubt in the closing polls", {"r1", "r2", "r4", "e", "?"}, {}, true, {}, {}},
      {"a record refused the first time", {"r1", "r2", "x", "r4", "r5", "r6", "e"}, {}, true, {}, {}},
      {"a record refused again", {"r1", "r2", "x", "r4", "r5", "r6", "e"}, x, true, {3}, {"Record x"}},
      {"another record refused than before", {"r1", "r2", "y", "r4", "r5", "r6", "e"}, x, true, {}, {}},
      {"refused again at the end", {"r1", "r2", "r3", "r4", "r5", "x", "e"}, x, true, {6}, {"Record x"}},
      {"refused again at the end, before the period is over", {"r1", "r2", "r3", "r4", "r5", "x", "e"}, x, false, {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TMeterWord word = MeterSaysAbsent(ends, Trace(c.script), c.refusedBefore, c.periodOver);
    EXPECT_EQ(Hours(word.absent), c.absent);
    EXPECT_EQ(word.notKept, c.notKept);
  }
}

// What a day comes to across its reads: read once nothing of it is lacking, its last-read date
// then at the day's end, and what it goes without named (in the ring after one clean read, in
// the log file otherwise); due, with what it still lacks, until then.
TEST(IecSteps, WhatADayComesToAcrossItsReads) {
  const TDateTime day = At(2024, 10, 21), dayEnd = At(2024, 10, 22);
  const TDateTime over = At(2024, 10, 22, 1), recent = At(2024, 10, 22, 0, 30), notOver = At(2024, 10, 21, 23, 30);
  // One read: the hours of 21/10 whose records it takes (24 is 22/10 00:00), and its script
  // beyond them ("x" refused after the records, "e" the end, "!" a doubt at the end).
  struct Read {
    std::vector<int> hours;
    bool refused = false;  // the record of 10:00 refused, as "x"
    std::string end = "e";  // "e", "" (the line lost), "!e" (a doubt after the end), "s" (stopped)
    bool clean = true;
    TDateTime now = 0;
  };
  struct Case {
    std::string name;
    TCurveKind kind;
    std::vector<Read> reads;
    std::vector<bool> read;  // after each
    std::optional<TDateTime> lastRead;  // after the last
    std::string line, fileLine;         // of the last
    size_t lacking = 0;                 // after the last, when due
  };
  std::vector<int> all, but10, from0to19, upTo23;
  for (int h = 1; h <= 24; ++h) {
    all.push_back(h);
    if (h != 10) but10.push_back(h);
    if (h < 20) from0to19.push_back(h);
    if (h < 24) upTo23.push_back(h);
  }
  const std::string without = "Day 21/10/2024 complete without records: the meter has none of it";
  const std::vector<Case> cases = {
      {"whole", TCurveKind::Hourly, {{all, false, "e", true, recent}}, {true}, dayEnd, "", ""},
      {"a gap, over", TCurveKind::Hourly, {{but10, false, "e", true, over}}, {true}, dayEnd,
       "Day 21/10/2024 complete without 1 records: 2024-10-21 10:00:00 (Invierno)", ""},
      {"a gap on a read not clean (a slow line)", TCurveKind::Hourly, {{but10, false, "e", false, over}}, {true},
       dayEnd, "",
       "Meter M1 - Horaria profile, day 21/10/2024 taken as it stands after a read not clean, without 1 records: "
       "2024-10-21 10:00:00 (Invierno)"},
      {"the last record before the day is over", TCurveKind::Hourly, {{upTo23, false, "e", true, recent}}, {false},
       std::nullopt, "Day 21/10/2024 not complete (1 records missing and the day ended too recently), read again later",
       "", 1},
      {"the last record before the day is over, by the meter's clock", TCurveKind::Hourly,
       {{upTo23, false, "e", true, notOver}}, {false}, std::nullopt,
       "Day 21/10/2024 not complete (1 records missing and the day is not over yet), read again later", "", 1},
      {"no record, over", TCurveKind::Hourly, {{{}, false, "e", true, over}}, {true}, dayEnd, without, ""},
      {"no record, too recent", TCurveKind::QuarterHourly, {{{}, false, "e", true, recent}}, {false}, day, "", "", 96},
      {"no record, a doubt after the end", TCurveKind::Hourly, {{{}, false, "!e", true, over}}, {false}, day, "", "",
       24},
      {"the line lost at 20:00", TCurveKind::Hourly, {{from0to19, false, "", false, over}}, {false}, std::nullopt,
       "Day 21/10/2024 not complete (no answer), read again later", "", 5},
      {"the line lost at 20:00, quarter-hourly", TCurveKind::QuarterHourly, {{from0to19, false, "", false, over}},
       {false}, day, "Day 21/10/2024 not complete (no answer), read again later", "", 20},
      // The second read takes only the record at its start, which the first one kept: it keeps
      // nothing, and its last-read date is the day asked for.
      {"the line lost at 20:00, then at 20:00 again", TCurveKind::Hourly,
       {{from0to19, false, "", false, over}, {{19}, false, "", false, over}}, {false, false}, day, "", "", 5},
      {"the line lost at 20:00, then the rest read", TCurveKind::Hourly,
       {{from0to19, false, "", false, over}, {{20, 21, 22, 23, 24}, false, "e", true, over}}, {false, true}, dayEnd,
       "", ""},
      {"a record refused twice", TCurveKind::Hourly,
       {{but10, true, "e", false, over}, {{9, 11, 12}, true, "e", false, over}}, {false, true}, dayEnd, "",
       "Meter M1 - Horaria profile, day 21/10/2024 taken as it stands after a second read not clean, without 1 "
       "records: 2024-10-21 10:00:00 (Invierno); not kept: Record x"},
      {"a record refused once, then lost", TCurveKind::Hourly,
       {{but10, true, "e", false, over}, {{9}, false, "", false, over}}, {false, false}, day, "", "", 1},
      {"stopped with every record", TCurveKind::Hourly, {{all, false, "s", true, over}}, {false}, std::nullopt,
       "Day 21/10/2024 not complete (stopped), read again later", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TPartDue> due;
    std::vector<bool> read;
    TDayConclusion got;
    for (const Read& r : c.reads) {
      const auto [from, to] = DueDayWindow(c.kind, day, day, dayEnd, "", due);
      TProfileDayBuffer buffer(c.kind, from, to, r.now + kTagToleranceDays);
      TDayRead dr;
      dr.day = day;
      dr.from = day;
      dr.to = dayEnd;
      dr.records = &buffer;
      dr.clean = r.clean;
      dr.meterNow = r.now;
      for (int h : r.hours) {
        if (r.refused && h == 11) {
          dr.trace.answers.push_back({TPhaseTrace::TKind::Refused, 0, "x", "Record x", 0});
          dr.refused["x"] = "Record x";
        }
        const TProfileRecord rec = Rec(h % 24, 0, false, h, h < 24 ? 21 : 22);
        ASSERT_EQ(Put(buffer, rec), TRecordFit::Fits);
        dr.trace.answers.push_back({TPhaseTrace::TKind::Record, WinterMinute(*TagDateTime(rec.tag), false), {}, {}, 0});
      }
      if (r.end == "s") {
        dr.end = TPhaseEnd::Stopped;
      } else if (r.end.empty()) {
        dr.end = TPhaseEnd::NoAnswer;
      } else {
        dr.end = TPhaseEnd::EndOfData;
        dr.trace.answers.push_back({TPhaseTrace::TKind::End, 0, {}, {}, 0});
        dr.trace.endDoubts = r.end == "!e" ? 1 : 0;
      }
      got = ConcludeDay(c.kind, dr, "", due, "M1", "Horaria profile, day 21/10/2024");
      read.push_back(got.read);
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(got.lastRead, c.lastRead);
    EXPECT_EQ(got.line.value_or(""), c.line);
    EXPECT_EQ(got.fileLine.value_or(""), c.fileLine);
    EXPECT_EQ(due.has_value(), !read.back());
    if (due) {
      EXPECT_EQ(due->lacking.size(), c.lacking);
    }
  }
}

// Daily totals: one record per day. Without it the day is read once the meter said so (its
// end of data, or the record it refused at the read before as well) on a read without a
// doubt, and once the day is over by its clock.
TEST(IecSteps, ADayOfDailyTotalsWithoutItsRecord) {
  const TDateTime day = At(2024, 10, 21);
  const TDateTime from = At(2024, 10, 21, 23), to = At(2024, 10, 22);
  const TDateTime over = At(2024, 10, 22, 1), recent = At(2024, 10, 22, 0, 30);
  struct Read {
    TPhaseEnd end;
    bool refused;
    uint64_t doubts;
    TDateTime now;
  };
  struct Case {
    std::string name;
    std::vector<Read> reads;
    bool read;
    TDateTime lastRead;
    std::string line, fileLine;
  };
  const std::string e = "Day 21/10/2024 complete without records: the meter has none of it";
  const std::vector<Case> cases = {
      {"the meter has none", {{TPhaseEnd::EndOfData, false, 0, over}}, true, to, e, ""},
      {"the meter has none, a doubt", {{TPhaseEnd::EndOfData, false, 1, over}}, false, day, "", ""},
      {"the meter has none, the day not over", {{TPhaseEnd::EndOfData, false, 0, recent}}, false, day, "", ""},
      {"no end", {{TPhaseEnd::NotEnded, false, 0, over}}, false, day, "", ""},
      {"a record refused once", {{TPhaseEnd::BadRecord, true, 0, over}}, false, day, "", ""},
      {"a record refused twice",
       {{TPhaseEnd::BadRecord, true, 0, over}, {TPhaseEnd::BadRecord, true, 0, over}},
       true,
       to,
       "",
       "Meter M1 - Diaria profile, day 21/10/2024 taken as it stands after a second read not clean, without 1 "
       "records: 2024-10-22 00:00:00 (Invierno); not kept: Record x"},
      {"a record refused twice, the day not over",
       {{TPhaseEnd::BadRecord, true, 0, recent}, {TPhaseEnd::BadRecord, true, 0, recent}},
       false,
       day,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TPartDue> due;
    TDayConclusion got;
    for (const Read& r : c.reads) {
      TDayRead dr;
      dr.day = day;
      dr.from = from;
      dr.to = to;
      dr.end = r.end;
      dr.trace.endDoubts = r.doubts;
      dr.meterNow = r.now;
      if (r.refused) dr.refused["x"] = "Record x";
      dr.clean = !r.refused;
      got = ConcludeDay(TCurveKind::Daily, dr, "", due, "M1", "Diaria profile, day 21/10/2024");
    }
    EXPECT_EQ(got.read, c.read);
    EXPECT_FALSE(got.keep);
    EXPECT_EQ(got.lastRead, c.lastRead);
    EXPECT_EQ(got.line.value_or(""), c.line);
    EXPECT_EQ(got.fileLine.value_or(""), c.fileLine);
  }
}

// A day left due is asked for again from the interval end before the first it lacks (a
// record it has, which tells where the meter goes on) to its end.
TEST(IecSteps, ADueDayIsAskedForFromWhatItLacks) {
  const auto due = [](std::vector<TIntervalEnd> lacking) {
    TPartDue d;
    d.from = At(2024, 10, 27);
    d.lacking = std::move(lacking);
    return std::optional<TPartDue>(d);
  };
  const TDateTime day = At(2024, 10, 27), dayEnd = At(2024, 10, 28);
  using W = std::pair<TDateTime, TDateTime>;
  EXPECT_EQ(DueDayWindow(TCurveKind::Hourly, day, day, dayEnd, kMadrid, std::nullopt), (W{day, dayEnd}));
  EXPECT_EQ(DueDayWindow(TCurveKind::Hourly, day, day, dayEnd, kMadrid, due({{At(2024, 10, 27, 20), false}})),
            (W{At(2024, 10, 27, 19), dayEnd}));
  EXPECT_EQ(DueDayWindow(TCurveKind::QuarterHourly, day, day, dayEnd, kMadrid, due({{At(2024, 10, 27, 20), false}})),
            (W{At(2024, 10, 27, 19, 45), dayEnd}));
  EXPECT_EQ(DueDayWindow(TCurveKind::Hourly, day, day, dayEnd, kMadrid, due({{At(2024, 10, 27, 1), true}})),
            (W{day, dayEnd}));
  // A day due is not another day.
  EXPECT_EQ(DueDayWindow(TCurveKind::Hourly, dayEnd, dayEnd, dayEnd + 1, kMadrid, due({{At(2024, 10, 27, 20), false}})),
            (W{dayEnd, dayEnd + 1}));
  // The repeated hour: a request names wall-clock times, so a day lacking any of the repeated
  // hour is asked for from before the wall-clock times it shows again; from the hour after it,
  // as any other.
  const struct {
    TCurveKind kind;
    int hour, minute;
    TDateTime from;
  } autumn[] = {
      {TCurveKind::Hourly, 2, 0, At(2024, 10, 27, 1)},
      {TCurveKind::Hourly, 3, 0, At(2024, 10, 27, 2)},
      {TCurveKind::QuarterHourly, 2, 0, At(2024, 10, 27, 1, 45)},
      {TCurveKind::QuarterHourly, 2, 15, At(2024, 10, 27, 2)},
      {TCurveKind::QuarterHourly, 2, 30, At(2024, 10, 27, 2, 15)},
      {TCurveKind::QuarterHourly, 2, 45, At(2024, 10, 27, 2, 30)},
      {TCurveKind::QuarterHourly, 3, 0, At(2024, 10, 27, 2, 45)},
  };
  for (const auto& a : autumn) {
    SCOPED_TRACE(std::to_string(a.hour) + ":" + std::to_string(a.minute) + " winter");
    // The winter end lacking, and every one after it.
    std::vector<TIntervalEnd> lacking;
    bool from = false;
    for (const TIntervalEnd& e : IntervalEnds(a.kind, day, dayEnd, kMadrid)) {
      from = from || (e.when == At(2024, 10, 27, a.hour, a.minute) && !e.summer);
      if (from) lacking.push_back(e);
    }
    ASSERT_FALSE(lacking.empty());
    EXPECT_EQ(DueDayWindow(a.kind, day, day, dayEnd, kMadrid, due(lacking)), (W{a.from, dayEnd}));
  }
  // The summer ends of the repeated hour lacking: from the end before the first of them.
  EXPECT_EQ(DueDayWindow(TCurveKind::QuarterHourly, day, day, dayEnd, kMadrid, due({{At(2024, 10, 27, 2, 30), true}})),
            (W{At(2024, 10, 27, 1, 45), dayEnd}));
  EXPECT_EQ(DueDayWindow(TCurveKind::Daily, day, At(2024, 10, 27, 23), dayEnd, kMadrid, due({{dayEnd, false}})),
            (W{At(2024, 10, 27, 23), dayEnd}));
}

// What a part left due goes through the state file with: written and read back whole, its
// refused records' bytes whatever they hold; a text that is no such part is refused.
TEST(IecSteps, APartDueAsTheStateFileKeepsIt) {
  TPartDue due;
  due.part = "11/03/2024";
  due.from = At(2024, 3, 11, 23, 45);
  due.lacking = {{At(2024, 10, 27, 2, 15), false}, {At(2024, 10, 27, 2, 30), true}};
  due.absent = {{At(2024, 3, 11, 5), false}};
  due.notKept = {"Record 2024-03-11 05:00:00 (Invierno)"};
  due.refused = {{std::string("\x0B\x06\t\n\0\xFF", 6), "Record 2099-03-11 07:00:00 (Invierno)"}};
  due.readsNotClean = 2;
  const std::optional<TPartDue> back = DueFromText(DueText(due));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->part, due.part);
  EXPECT_EQ(back->from, due.from);
  EXPECT_EQ(IntervalTexts(back->lacking), IntervalTexts(due.lacking));
  EXPECT_EQ(IntervalTexts(back->absent), IntervalTexts(due.absent));
  EXPECT_EQ(back->notKept, due.notKept);
  EXPECT_EQ(back->refused, due.refused);
  EXPECT_EQ(back->readsNotClean, 2);
  // A name with a line or field break in it is kept on its line.
  TPartDue odd;
  odd.part = "a\tb\nc";
  EXPECT_EQ(DueFromText(DueText(odd)).value().part, "a b c");

  const std::string good = DueText(due);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"no part", "from\t100\nunclean\t0\n"},
      {"no count of reads", "part\tx\nfrom\t100\n"},
      {"an unknown line", good + "later\t1\n"},
      {"an end without its flag", good + "lacking\t100\n"},
      {"an end of another flag", good + "lacking\t100\tX\n"},
      {"bytes that are no hexadecimal", good + "refused\t0G\tRecord\n"},
      {"an odd number of digits", good + "refused\t0A1\tRecord\n"},
      {"a count below zero", "part\tx\nfrom\t100\nunclean\t-1\n"},
      {"too long", good + std::string(kDueLimits.textBytes, 'x')},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(DueFromText(text).has_value()) << name;
  std::string many = "part\tx\nfrom\t100\nunclean\t0\n";
  for (size_t i = 0; i <= kDueLimits.ends; ++i) many += "lacking\t" + std::to_string(i) + "\tW\n";
  EXPECT_FALSE(DueFromText(many).has_value());
}

// The closures and the events are taken when the meter ended them, nothing doubtful came,
// and what it refused it refused at the read before as well; a read that does not refuse it
// again is a first read once more.
TEST(IecSteps, ClosuresAndEventsAreTakenOnTheMetersWord) {
  struct Read {
    std::string part;
    std::map<std::string, std::string> refused;
    bool ended, doubtless;
    bool taken;
  };
  struct Case {
    std::string name;
    std::vector<Read> reads;
    std::string fileLine;  // of the last read
  };
  const std::map<std::string, std::string> x = {{"x", "Closure x"}};
  const std::vector<Case> cases = {
      {"read", {{"01/02", {}, true, true, true}}, ""},
      {"not ended", {{"01/02", {}, false, true, false}, {"01/02", {}, true, true, true}}, ""},
      {"a doubt", {{"01/02", {}, true, false, false}, {"01/02", {}, true, false, false}}, ""},
      {"refused twice",
       {{"01/02", x, true, true, false}, {"01/02", x, true, true, true}},
       "Meter M1 - closures taken as it stands after a second read not clean; not kept: Closure x"},
      {"refused, with a doubt the second time",
       {{"01/02", x, true, true, false}, {"01/02", x, true, false, false}, {"01/02", x, true, true, true}},
       "Meter M1 - closures taken as it stands after 3 reads not clean; not kept: Closure x"},
      {"refused, read clean without it, refused",
       {{"01/02", x, true, true, false}, {"01/02", {}, false, true, false}, {"01/02", x, true, true, false}},
       ""},
      {"another part starts afresh", {{"01/02", x, true, true, false}, {"01/03", x, true, true, false}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TPartDue> due;
    TPartConclusion got;
    for (const Read& r : c.reads) {
      got = ConcludePart(due, r.part, 0, r.refused, r.ended, r.doubtless, r.refused.empty(), "M1", "closures");
      EXPECT_EQ(got.taken, r.taken);
      EXPECT_EQ(due.has_value(), !r.taken);
    }
    EXPECT_EQ(got.fileLine.value_or(""), c.fileLine);
  }
}

TEST(IecSteps, LinesOfWhatAPartGoesWithout) {
  EXPECT_EQ(DayIncompleteLine(At(2024, 3, 11), TPhaseEnd::NoAnswer, 95),
            "Day 11/03/2024 not complete (no answer), read again later");
  const std::pair<TDayStand, std::string> stands[] = {
      {TDayStand::NotOver, "and the day is not over yet"},
      {TDayStand::EndedRecently, "and the day ended too recently"},
      {TDayStand::ReadNotClean, "after a read not clean"},
      {TDayStand::ReadClean, "after a clean read"},
  };
  for (const auto& [stand, text] : stands) {
    EXPECT_EQ(DayIncompleteLine(At(2024, 3, 11), TPhaseEnd::EndOfData, 2, stand),
              "Day 11/03/2024 not complete (2 records missing " + text + "), read again later");
  }
  EXPECT_EQ(MissingRecordsLine(At(2024, 3, 11), {{At(2024, 3, 11, 23), false}, {At(2024, 3, 12), false}}),
            "Day 11/03/2024 complete without 2 records: 2024-03-11 23:00:00 (Invierno), 2024-03-12 00:00:00 "
            "(Invierno)");
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::to_string(i));
  EXPECT_EQ(TakenAsItStandsLine("M1", "events from 26/03/2024", 2, {}, std::set<std::string>(ten.begin(), ten.end())),
            "Meter M1 - events from 26/03/2024 taken as it stands after a second read not clean; not kept: 0, 1, 2, "
            "3, 4, 5, 6, 7, ...");
  EXPECT_EQ(TakenAsItStandsLine("M1", "Horaria profile, day 11/03/2024", 1, ten, {}),
            "Meter M1 - Horaria profile, day 11/03/2024 taken as it stands after a read not clean, without 10 "
            "records: 0, 1, 2, 3, 4, 5, 6, 7, ...");
  // A part given up names all it goes without.
  TPartDue due;
  for (int h = 20; h <= 23; ++h) due.lacking.push_back({At(2024, 3, 11, h), false});
  due.absent = {{At(2024, 3, 11, 5), false}};
  due.refused = {{"x", "Record 2099-03-11 07:00:00 (Invierno)"}};
  due.notKept = {"Record 2024-03-11 05:00:00 (Invierno)"};
  EXPECT_EQ(GivenUpLine("M1", "Horaria profile, day 11/03/2024", 30, due),
            "Meter M1 - Horaria profile, day 11/03/2024 given up, no longer within the 30 days to recover, without 5 "
            "records: 2024-03-11 05:00:00 (Invierno), 2024-03-11 20:00:00 (Invierno), 2024-03-11 21:00:00 "
            "(Invierno), 2024-03-11 22:00:00 (Invierno), 2024-03-11 23:00:00 (Invierno); not kept: Record "
            "2024-03-11 05:00:00 (Invierno), Record 2099-03-11 07:00:00 (Invierno)");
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
