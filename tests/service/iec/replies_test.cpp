#include "iec/iec_replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iec_test_util.h"

namespace calv::iec {
namespace {

using test::Hex;
using test::Obj;
using test::RecordFrame;
using test::SixObjects;

const Bytes kWinterTag = Hex("0F 0E 45 03 18");  // 2024-03-05 14:15 winter
const Bytes kSummerTag = Hex("00 82 DB 07 18");  // 2024-07-27 02:00 summer

Bytes Interval(uint8_t vsq, const std::vector<Obj>& objs, const Bytes& tag = kWinterTag, uint8_t cause = 5) {
  return RecordFrame(kTypeIntervalRecord, vsq, cause, objs, tag);
}

TEST(IecReplies, IntervalRecordIsDecoded) {
  std::vector<Obj> objs = SixObjects();
  objs[1].value = 0xFFFFFFFF;  // a reading is signed 32 bits
  const TProfileRecord r = DecodeIntervalRecord(Interval(6, objs));
  ASSERT_EQ(r.verdict, TRecordVerdict::Good);
  EXPECT_FALSE(r.parsingError);
  EXPECT_EQ(r.record.Lecturas, (std::array<int32_t, 6>{101, -1, 103, 104, 105, 106}));
  EXPECT_EQ(r.record.Fecha, "2024-03-05 14:15:00");
  EXPECT_FALSE(r.record.hora_Verano);
  EXPECT_EQ(r.tag.AHour, 14);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.when), "2024-03-05 14:15:00");

  const TProfileRecord s = DecodeIntervalRecord(Interval(6, SixObjects(), kSummerTag));
  EXPECT_EQ(s.record.Fecha, "2024-07-27 02:00:00");
  EXPECT_TRUE(s.record.hora_Verano);
}

TEST(IecReplies, EveryQualifierBitIsKeptWithItsObject) {
  for (int bit = 0; bit < 8; ++bit) {
    std::vector<Obj> objs = SixObjects();
    const size_t k = static_cast<size_t>(bit % 6);
    objs[k].qualifier = static_cast<uint8_t>(1u << bit);
    const TProfileRecord r = DecodeIntervalRecord(Interval(6, objs));
    ASSERT_EQ(r.verdict, TRecordVerdict::Good) << bit;
    std::array<uint8_t, 6> want{};
    want[k] = static_cast<uint8_t>(1u << bit);
    EXPECT_EQ(r.record.Qualificador, want) << "bit " << bit;
  }
}

TEST(IecReplies, IntervalRecordTable) {
  using V = TRecordVerdict;
  std::vector<Obj> five = SixObjects();
  five.pop_back();
  struct Case {
    const char* name;
    Bytes frame;
    V verdict;
    bool parsingError;
  };
  const Case cases[] = {
      {"seven announced, six walked", Interval(7, SixObjects()), V::Good, false},
      {"five announced", Interval(5, SixObjects()), V::Bad, true},
      {"no objects", Interval(0, SixObjects()), V::NotRecord, false},
      {"negative", Interval(6, SixObjects(), kWinterTag, 0x45), V::NotRecord, false},
      {"other type", RecordFrame(kTypeDailyRecord, 6, 5, SixObjects(), kWinterTag), V::NotRecord, false},
      // A record one object short is a bad record, not the end of the records.
      {"five objects, six announced", Interval(6, five), V::Bad, true},
      {"five objects, five announced", Interval(5, five), V::Bad, true},
      {"fixed frame", Hex("10 09 01 00 0A 16"), V::NotRecord, false},
      {"termination", BuildUserDataFrame(0x08, 1, Hex("7B 01 0A 01 00 0B 01 06 00 00 45 03 18 00 00 66 03 18")),
       V::NotRecord, false},
      {"hour 24", Interval(6, SixObjects(), Hex("00 18 45 03 18")), V::Bad, true},
      {"hour 31 in summer", Interval(6, SixObjects(), Hex("00 9F 45 03 18")), V::Bad, true},
      {"minute 60", Interval(6, SixObjects(), Hex("3C 0E 45 03 18")), V::Bad, true},
      {"hour 23 minute 59", Interval(6, SixObjects(), Hex("3B 17 45 03 18")), V::Good, false},
      {"month 0", Interval(6, SixObjects(), Hex("0F 0E 05 00 18")), V::Bad, true},
      {"30 February", Interval(6, SixObjects(), Hex("0F 0E 1E 02 18")), V::Bad, true},
      {"29 February of a leap year", Interval(6, SixObjects(), Hex("0F 0E 1D 02 18")), V::Good, false},
      {"invalid and tariff bits are not looked at", Interval(6, SixObjects(), Hex("CF 0E 45 F3 18")), V::Good, false},
      {"the control field is not checked", RecordFrame(kTypeIntervalRecord, 6, 5, SixObjects(), kWinterTag, 0x28),
       V::Good, false},
  };
  for (const Case& c : cases) {
    const TProfileRecord r = DecodeIntervalRecord(c.frame);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.parsingError, c.parsingError) << c.name;
  }
}

// A record's six objects carry the addresses 1 to 6, each once and in any order: a missing
// address would be stored as 0 and a repeated one in place of another's value.
TEST(IecReplies, ARecordTakesEachObjectAddressOnce) {
  struct Case {
    const char* name;
    std::vector<uint8_t> addresses;
    std::string reason;  // empty: the record is good
  };
  const Case cases[] = {
      {"1 to 6", {1, 2, 3, 4, 5, 6}, ""},
      {"6 to 1", {6, 5, 4, 3, 2, 1}, ""},
      {"address 0 in place of 3", {1, 2, 0, 4, 5, 6}, "object address 0 where 1 to 6 are expected"},
      {"address 7 in place of 5", {1, 2, 3, 4, 7, 6}, "object address 7 where 1 to 6 are expected"},
      {"address 1 twice, 2 missing", {1, 1, 3, 4, 5, 6}, "object address 1 twice"},
      {"address 6 twice, 1 missing", {6, 2, 3, 4, 5, 6}, "object address 6 twice"},
  };
  const Bytes midnight = Hex("00 00 46 03 18");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Obj> objs;
    for (uint8_t a : c.addresses) objs.push_back({a, 100u + a, static_cast<uint8_t>(a)});
    for (const TProfileRecord& r : {DecodeIntervalRecord(Interval(6, objs)),
                                    DecodeDailyRecord(RecordFrame(kTypeDailyRecord, 6, 5, objs, midnight))}) {
      EXPECT_EQ(r.verdict, c.reason.empty() ? TRecordVerdict::Good : TRecordVerdict::Bad);
      EXPECT_EQ(r.parsingError, !c.reason.empty());
      EXPECT_EQ(r.reason, c.reason);
      if (c.reason.empty()) {
        EXPECT_EQ(r.record.Lecturas, (std::array<int32_t, 6>{101, 102, 103, 104, 105, 106}));
        EXPECT_EQ(r.record.Qualificador, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
      }
    }
  }
  EXPECT_EQ(DecodeIntervalRecord(Interval(5, SixObjects())).reason, "5 objects where 6 are expected");
  // One object short, its tag right after the five it has: the record is named by it.
  std::vector<Obj> five = SixObjects();
  five.pop_back();
  const TProfileRecord shortOne = DecodeIntervalRecord(Interval(5, five));
  EXPECT_EQ(shortOne.reason, "5 objects where 6 are expected");
  EXPECT_EQ(shortOne.record.Fecha, "2024-03-05 14:15:00");
  EXPECT_EQ(ProfileRecordTag(Interval(5, five))->AHour, 14);
  EXPECT_FALSE(ProfileRecordTag(Interval(6, five)).has_value());
  EXPECT_EQ(DecodeIntervalRecord(Interval(6, SixObjects(), Hex("0F 0E 1E 02 18"))).reason,
            "time 2024-02-30 14:15:00 is no real date");
}

TEST(IecReplies, DailyRecordTable) {
  using V = TRecordVerdict;
  struct Case {
    const char* name;
    Bytes frame;
    V verdict;
    bool parsingError;
  };
  const Bytes midnight = Hex("00 00 46 03 18");
  const Case cases[] = {
      {"good", RecordFrame(kTypeDailyRecord, 6, 5, SixObjects(), midnight), V::Good, false},
      {"no objects", RecordFrame(kTypeDailyRecord, 0, 5, SixObjects(), midnight), V::Bad, true},
      {"five objects", RecordFrame(kTypeDailyRecord, 5, 5, SixObjects(), midnight), V::Bad, false},
      {"hourly record", RecordFrame(kTypeIntervalRecord, 6, 5, SixObjects(), midnight), V::Bad, false},
      {"negative", RecordFrame(kTypeDailyRecord, 6, 0x45, SixObjects(), midnight), V::Bad, false},
      {"fixed frame", Hex("10 09 01 00 0A 16"), V::Bad, false},
      {"hour 25", RecordFrame(kTypeDailyRecord, 6, 5, SixObjects(), Hex("00 19 46 03 18")), V::Bad, true},
      {"month 0", RecordFrame(kTypeDailyRecord, 6, 5, SixObjects(), Hex("00 00 06 00 18")), V::Bad, true},
      {"31 April", RecordFrame(kTypeDailyRecord, 6, 5, SixObjects(), Hex("00 00 1F 04 18")), V::Bad, true},
  };
  for (const Case& c : cases) {
    const TProfileRecord r = DecodeDailyRecord(c.frame);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.parsingError, c.parsingError) << c.name;
  }
  const TProfileRecord r = DecodeDailyRecord(RecordFrame(kTypeDailyRecord, 6, 5, SixObjects(7), midnight));
  EXPECT_EQ(r.record.Fecha, "2024-03-06 00:00:00");
  EXPECT_EQ(r.record.Lecturas[5], 13);
}

TEST(IecReplies, Confirmations) {
  const Bytes conf = BuildUserDataFrame(0x08, 1, Hex("7B 01 07 01 00 0B 01 06 00 00 45 03 18 00 00 66 03 18"));
  ASSERT_EQ(conf.size(), 27u);
  EXPECT_TRUE(IsProfileConfirmation(conf, kTypeReadIntervals));
  EXPECT_FALSE(IsProfileConfirmation(conf, kTypeReadDaily));
  EXPECT_FALSE(IsProfileConfirmation(
      BuildUserDataFrame(0x08, 1, Hex("7B 01 47 01 00 0B 01 06 00 00 45 03 18 00 00 66 03 18")), kTypeReadIntervals));
  EXPECT_FALSE(IsProfileConfirmation(
      BuildUserDataFrame(0x00, 1, Hex("7B 01 07 01 00 0B 01 06 00 00 45 03 18 00 00 66 03 18")), kTypeReadIntervals));
  EXPECT_FALSE(IsProfileConfirmation(Hex("10 00 01 00 01 16"), kTypeReadIntervals));

  const Bytes closures = BuildUserDataFrame(0x08, 1, Hex("86 01 47 01 00 86 00 00 45 03 18 00 00 66 03 18"));
  ASSERT_EQ(closures.size(), 25u);
  EXPECT_TRUE(IsClosuresConfirmation(closures));  // its cause is not looked at

  EXPECT_TRUE(IsEventsConfirmation(BuildUserDataFrame(0x08, 1, Hex("66 00 07 01 00 80 00 00 45 03 18 00 00 66 03 18"))));
  EXPECT_TRUE(IsEventsConfirmation(BuildUserDataFrame(0x08, 1, Hex("66 00 87 01 00 80 00 00 45 03 18 00 00 66 03 18"))));
  EXPECT_FALSE(IsEventsConfirmation(BuildUserDataFrame(0x08, 1, Hex("66 00 47 01 00 80 00 00 45 03 18 00 00 66 03 18"))));
}

const Bytes kMaximumTag = Hex("1E 8B EE 07 18");      // 2024-07-14 11:30 summer
const Bytes kPeriodStartTag = Hex("00 80 21 07 18");  // 01/07 summer
const Bytes kPeriodEndTag = Hex("00 80 81 08 18");    // 01/08 summer

Bytes ClosureFrame(uint8_t address, const Bytes& start = kPeriodStartTag, const Bytes& end = kPeriodEndTag,
                   const Bytes& maximum = kMaximumTag, uint8_t record = 135) {
  Bytes asdu{kTypeClosureRecord, 1, 5, 1, 0, record, address};
  for (uint32_t v : {1000u, 10u}) test::PutU32(asdu, v);
  asdu.push_back(0x01);
  for (uint32_t v : {2000u, 20u}) test::PutU32(asdu, v);
  asdu.push_back(0x02);
  for (uint32_t v : {3000u, 30u}) test::PutU32(asdu, v);
  asdu.push_back(0x04);
  for (int i = 0; i < 10; ++i) asdu.push_back(0xEE);  // not read
  test::PutU32(asdu, 4000);
  asdu.insert(asdu.end(), maximum.begin(), maximum.end());
  asdu.push_back(0x08);
  test::PutU32(asdu, 4294967295u);
  asdu.push_back(0x10);
  asdu.insert(asdu.end(), start.begin(), start.end());
  asdu.insert(asdu.end(), end.begin(), end.end());
  return BuildUserDataFrame(0x08, 1, asdu);
}

TEST(IecReplies, ClosureRecordIsDecodedFieldByField) {
  const Bytes frame = ClosureFrame(23);
  ASSERT_EQ(frame.size(), kClosureRecordLength);
  const auto rec = DecodeClosureRecord(frame);
  ASSERT_TRUE(rec.has_value());
  TCierresFacturacion want;
  want.contrato = 2;
  want.tarifa = 3;
  want.A_absoluta = 1000;
  want.A_incremental = 10;
  want.CualificadorA = 0x01;
  want.Ri_absoluta = 2000;
  want.Ri_incremental = 20;
  want.CualificadorRi = 0x02;
  want.Rc_absoluta = 3000;
  want.Rc_incremental = 30;
  want.CualificadorRc = 0x04;
  want.MaxPotencia_A = 4000;
  want.FechamaxPot = "2024-07-14 11:30:00";
  want.estacionmaxPot = true;
  want.CualificadorMxPot = 0x08;
  want.ExcesoPot_A = 4294967295u;
  want.CualificadorExPot = 0x10;
  want.Inicio_periodo = "2024-07-01 00:00:00";
  want.EstacionInicio = true;
  want.Fin_periodo = "2024-08-01 00:00:00";
  want.EstacionFin = true;
  EXPECT_EQ(rec->closure, want);
  EXPECT_EQ(rec->end.AMonth, 8);

  EXPECT_EQ(DecodeClosureRecord(ClosureFrame(20))->closure.tarifa, 0);
  // The contract is the one the frame names.
  EXPECT_EQ(DecodeClosureRecord(ClosureFrame(20, kPeriodStartTag, kPeriodEndTag, kMaximumTag, 136))->closure.contrato,
            3);
  Bytes shortFrame = ClosureFrame(20);
  shortFrame.erase(shortFrame.end() - 3);
  EXPECT_FALSE(DecodeClosureRecord(shortFrame).has_value());
  EXPECT_FALSE(DecodeClosureRecord(Hex("10 09 01 00 0A 16")).has_value());
}

// A closure is kept only when its period start and end are real dates and times. A time of
// the maximum that is none (all zero in a tariff period without demand) is left empty, with
// winter time, and the closure is kept with its energies.
TEST(IecReplies, ClosuresWhoseTagsAreNoRealDateAreRefused) {
  struct Case {
    const char* name;
    Bytes start, end, maximum;
    std::string refusal;  // empty: kept
    std::string maximumNote;  // empty: the maximum's time is kept
  };
  const Case cases[] = {
      {"real dates", kPeriodStartTag, kPeriodEndTag, kMaximumTag, "", ""},
      {"tariff and invalid bits are not looked at", Hex("80 80 21 F7 18"), Hex("C0 80 81 C8 18"), kMaximumTag, "", ""},
      {"29 February of a leap year", kPeriodStartTag, Hex("00 00 1D 02 18"), kMaximumTag, "", ""},
      {"end in month 0", kPeriodStartTag, Hex("00 00 01 00 18"), kMaximumTag,
       "period end 2024-00-01 00:00:00 is no real date", ""},
      {"start at minute 63", Hex("3F 80 21 07 18"), kPeriodEndTag, kMaximumTag,
       "period start 2024-07-01 00:63:00 is no real date", ""},
      {"start at hour 24", Hex("00 18 21 07 18"), kPeriodEndTag, kMaximumTag,
       "period start 2024-07-01 24:00:00 is no real date", ""},
      {"end on day 0", kPeriodStartTag, Hex("00 80 00 08 18"), kMaximumTag,
       "period end 2024-08-00 00:00:00 is no real date", ""},
      {"maximum on 31 June", kPeriodStartTag, kPeriodEndTag, Hex("1E 8B 1F 06 18"), "",
       "time of the maximum 2024-06-31 11:30:00 is no real date, kept without it"},
      {"maximum all zero, summer bit set", kPeriodStartTag, kPeriodEndTag, Hex("00 80 00 00 00"), "",
       "time of the maximum 2000-00-00 00:00:00 is no real date, kept without it"},
      {"all three: the first is named", Hex("00 00 00 00 18"), Hex("00 00 00 00 18"), Hex("00 00 00 00 18"),
       "period start 2024-00-00 00:00:00 is no real date", "time of the maximum 2024-00-00 00:00:00 is no real date, "
                                                           "kept without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = DecodeClosureRecord(ClosureFrame(23, c.start, c.end, c.maximum));
    ASSERT_TRUE(rec.has_value());
    const std::optional<std::string> refusal = ClosureRefusal(*rec);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Closure of contract 2 tariff 3 refused: " + c.refusal);
    }
    const std::optional<std::string> note = ClosureMaximumNote(*rec);
    if (c.maximumNote.empty()) {
      EXPECT_EQ(note, std::nullopt);
      EXPECT_EQ(rec->closure.FechamaxPot, FormatReadingTime(DecodeTimeA(c.maximum)));
    } else {
      EXPECT_EQ(note, "Closure of contract 2 tariff 3: " + c.maximumNote);
      EXPECT_EQ(rec->closure.FechamaxPot, "");
      EXPECT_FALSE(rec->closure.estacionmaxPot);
    }
  }
}

Bytes EventFrame(uint8_t vsq, uint8_t cause, const Bytes& objects, uint8_t type = kTypeEvents) {
  Bytes asdu{type, vsq, cause, 1, 0, 128};
  asdu.insert(asdu.end(), objects.begin(), objects.end());
  return BuildUserDataFrame(0x08, 1, asdu);
}

TEST(IecReplies, EventFrames) {
  const Bytes two = Hex("07 05 00 2A 1E 0E 45 03 18   09 02 00 00 00 01 21 01 18");
  const auto events = DecodeEventFrame(EventFrame(2, 5, two));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], (TIncidenciaIEC{128, 7, 2, 1, Hex("00 2A 1E 0E 45 03 18")}));
  EXPECT_EQ((*events)[1], (TIncidenciaIEC{128, 9, 1, 0, Hex("00 00 00 01 21 01 18")}));

  EXPECT_EQ(DecodeEventFrame(EventFrame(2, 0x85, two))->size(), 2u);  // test bit ignored
  EXPECT_EQ(DecodeEventFrame(EventFrame(0, 5, {}))->size(), 0u);
  EXPECT_FALSE(DecodeEventFrame(EventFrame(2, 7, two)).has_value());
  EXPECT_FALSE(DecodeEventFrame(EventFrame(2, 0x45, two)).has_value());
  EXPECT_FALSE(DecodeEventFrame(EventFrame(0, 10, {}, kTypeReadEvents)).has_value());
  EXPECT_FALSE(DecodeEventFrame(Hex("10 09 01 00 0A 16")).has_value());
}

TEST(IecReplies, EventObjectsAreTakenOnlyWhole) {
  // The frame announces more objects than it holds: only whole ones are taken, never the
  // checksum and end byte as a time tag.
  const Bytes twoAndAHalf = Hex("07 05 00 2A 1E 0E 45 03 18   09 02 00 00 00 01 21 01 18   0B 03 00 00");
  EXPECT_EQ(DecodeEventFrame(EventFrame(3, 5, twoAndAHalf))->size(), 2u);
  EXPECT_EQ(DecodeEventFrame(EventFrame(9, 5, twoAndAHalf))->size(), 2u);
  const Bytes oneShortByOne = Hex("07 05 00 2A 1E 0E 45 03");
  EXPECT_EQ(DecodeEventFrame(EventFrame(1, 5, oneShortByOne))->size(), 0u);
}

TEST(IecReplies, SerialNumberAndMaker) {
  const Bytes identity = BuildUserDataFrame(0x08, 1, Hex("47 01 05 01 00 00 00 47 E8 03 00 00"));
  ASSERT_EQ(identity.size(), 21u);
  EXPECT_EQ(DecodeSerialNumber(identity), "G1000");
  EXPECT_EQ(MakerName("G1000"), "SIEMENS");
  EXPECT_EQ(DecodeSerialNumber(BuildUserDataFrame(0x08, 1, Hex("47 01 05 01 00 00 00 67 FF FF FF FF"))),
            "g4294967295");
  EXPECT_EQ(MakerName("g4294967295"), "Desconocido...");
  EXPECT_EQ(MakerName(""), "Desconocido...");
  EXPECT_EQ(MakerName("Z12"), "ZIV");
  EXPECT_EQ(MakerName("112"), "ADD GRUP");
  EXPECT_FALSE(DecodeSerialNumber(BuildUserDataFrame(0x08, 1, Hex("47 01 45 01 00 00 00 47 E8 03 00 00"))));
  EXPECT_FALSE(DecodeSerialNumber(BuildUserDataFrame(0x08, 1, Hex("47 01 05 01 00 00 00 47 E8 03 00"))));
  EXPECT_FALSE(DecodeSerialNumber(BuildUserDataFrame(0x08, 1, Hex("64 01 05 01 00 00 00 47 E8 03 00 00"))));
}

// ---------------------------------------------------------------------------------------
// Which reply answers which request.

Bytes Asdu(uint8_t type, uint8_t cause, uint16_t link = 1) {
  return BuildUserDataFrame(0x08, link, Bytes{type, 0x01, cause, 0x01, 0x00, 0x00});
}

// Only the request's termination ends its data; "no data" says no more than that nothing
// waits for this poll, also when a misplaced answer moved the meter past the records.
TEST(IecReplies, EndOfData) {
  EXPECT_FALSE(IsEndOfData(BuildFixedFrame(0x09, 1), kTypeReadIntervals));
  EXPECT_TRUE(IsEndOfData(Asdu(kTypeReadIntervals, 10), kTypeReadIntervals));
  EXPECT_TRUE(IsEndOfData(Asdu(kTypeReadIntervals, 0x8A), kTypeReadIntervals));  // test bit
  EXPECT_FALSE(IsEndOfData(Asdu(kTypeReadIntervals, 7), kTypeReadIntervals));
  EXPECT_FALSE(IsEndOfData(Asdu(kTypeReadDaily, 10), kTypeReadIntervals));
  EXPECT_FALSE(IsEndOfData(BuildFixedFrame(0x00, 1), kTypeReadIntervals));
  EXPECT_FALSE(IsEndOfData(Bytes{kSingleCharAck}, kTypeReadIntervals));
}

// A reply is taken only from the meter's link address, with a link function and an ASDU
// that answer the request, and not when it is the second copy of the reply before.
TEST(IecReplies, ReplyFilter) {
  const Bytes poll = BuildFixedFrame(kPollFcb0, 1);
  const Bytes record = Asdu(kTypeIntervalRecord, 5);
  struct Case {
    std::string name;
    Bytes request;
    std::vector<TAsduAnswer> asdus;
    Bytes reply;
    TReplyVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"the meter's record", poll, RecordsOf(123, 11), record, TReplyVerdict::Taken},
      {"another meter's record", poll, RecordsOf(123, 11), Asdu(kTypeIntervalRecord, 5, 3),
       TReplyVerdict::OtherAddress},
      {"the termination", poll, RecordsOf(123, 11), Asdu(123, 10), TReplyVerdict::Taken},
      {"no data", poll, RecordsOf(123, 11), BuildFixedFrame(0x09, 1), TReplyVerdict::Taken},
      {"a late confirmation", poll, RecordsOf(123, 11), Asdu(123, 7), TReplyVerdict::NotAnAnswer},
      {"a closure during a profile", poll, RecordsOf(123, 11), Asdu(kTypeClosureRecord, 5),
       TReplyVerdict::NotAnAnswer},
      {"the confirmation", poll, ConfirmationOf(123), Asdu(123, 7), TReplyVerdict::Taken},
      {"a refusal", poll, ConfirmationOf(123), Asdu(123, 0x47), TReplyVerdict::Taken},
      {"a refusal of an unknown type", poll, ConfirmationOf(123), Asdu(123, 0x6C), TReplyVerdict::Taken},
      {"a late termination", poll, ConfirmationOf(123), Asdu(123, 10), TReplyVerdict::NotAnAnswer},
      {"any ASDU when none is named", poll, {}, Asdu(kTypeOpenSession, 7), TReplyVerdict::Taken},
      {"a late acknowledgement to a poll", poll, {}, BuildFixedFrame(0x00, 1), TReplyVerdict::NotAnAnswer},
      {"a late link status to a reset", BuildFixedFrame(kResetRemoteLink, 1), {}, BuildFixedFrame(0x0B, 1),
       TReplyVerdict::NotAnAnswer},
      {"an acknowledgement to a request", BuildEndSessionFrame(1, 1), {}, BuildFixedFrame(0x00, 1),
       TReplyVerdict::Taken},
      {"user data to a request", BuildEndSessionFrame(1, 1), {}, Asdu(kTypeEndSession, 7),
       TReplyVerdict::NotAnAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TReplyFilter f;
    f.Expect(c.request, c.asdus);
    EXPECT_EQ(f.Check(c.reply), c.verdict);
  }
}

// A reply is awaited only from its request's sending until it is taken or its wait ends.
// What comes between (a second copy of the reply, a late answer) is passed over; what comes
// after the next request belongs to it, even with the same bytes as the reply before.
TEST(IecReplies, AnAnswerBelongsToTheRequestSentBeforeIt) {
  const Bytes noData = BuildFixedFrame(0x09, 1);
  TReplyFilter f;
  f.Expect(BuildFixedFrame(kPollFcb0, 1));
  ASSERT_EQ(f.Check(noData), TReplyVerdict::Taken);
  f.Done();
  EXPECT_EQ(f.Check(noData), TReplyVerdict::NotAwaited);
  EXPECT_EQ(f.Check(BuildFixedFrame(0x09, 3)), TReplyVerdict::OtherAddress);
  f.Expect(BuildFixedFrame(kPollFcb1, 1));
  EXPECT_EQ(f.Check(noData), TReplyVerdict::Taken);
  // A request whose wait ended without a reply: a late one is awaited by nothing.
  f.Done();
  EXPECT_EQ(f.Check(noData), TReplyVerdict::NotAwaited);

  f.Expect(BuildFixedFrame(kPollFcb0, 1));
  EXPECT_EQ(f.Line(TReplyVerdict::OtherAddress, BuildFixedFrame(0x09, 3)),
            "  Not taken << 09 03 00 0C 16 (link address 3, the meter's is 1)");
  EXPECT_EQ(f.Line(TReplyVerdict::NotAnAnswer, BuildFixedFrame(0x00, 1)),
            "  Not taken << 00 01 00 01 16 (no answer to the request)");
  EXPECT_EQ(f.Line(TReplyVerdict::NotAwaited, noData), "  Not taken << 09 01 00 0A 16 (no request awaits it)");
}

// A reply of a reading request's types answers it only when it names it: the period of its
// confirmation or termination as asked (the summer flag, the invalid bit and the day of the
// week aside) and the record address of its records. A refusal too short to name the request
// still answers it; an end of data must name it. Of its profile records, one of a period an
// earlier request asked for, or one at the time of a record taken in the read, is no answer to
// the poll awaiting one (unless the meter sends it for the poll's repetition too); one earlier
// than the last taken at a time none took is: the meter going on after a record that jumped.
TEST(IecReplies, WhatAnswersAReadingRequest) {
  const auto day = [](int d, int h = 0) {
    TDateTime out = 0;
    EncodeDateTime({2024, 3, static_cast<uint16_t>(d), static_cast<uint16_t>(h), 0, 0, 0}, out);
    return out;
  };
  const Bytes request = BuildProfileRequest(TCurveKind::Hourly, 1, 1, day(11));
  const Bytes before = BuildProfileRequest(TCurveKind::Hourly, 1, 1, day(10));
  // A frame's ASDU changed, as a reply; `cause` 0 keeps its cause.
  const auto echo = [](const Bytes& frame, uint8_t cause, const std::function<void(Bytes&)>& change = {}) {
    Bytes asdu(frame.begin() + 7, frame.end() - 2);
    if (cause != 0) asdu[2] = cause;
    if (change) change(asdu);
    return BuildUserDataFrame(0x08, 1, asdu);
  };
  const auto record = [&](int d, int h, bool summer = false) {
    TTimeA tag = EncodeTimeA(summer, day(d, h));
    return RecordFrame(kTypeIntervalRecord, 6, 5, SixObjects(), Bytes(tag.begin(), tag.end()));
  };
  // The records of 11/03 01:00, 03:00, 04:00 and 05:00 were taken.
  std::vector<int64_t> taken;
  for (int h : {1, 3, 4, 5}) taken.push_back(WinterMinute(day(11, h), false));
  struct Case {
    std::string name;
    Bytes reply;
    std::optional<std::string> other;  // another request's
    std::optional<std::string> stray;  // not the awaited poll's answer
  };
  const std::vector<Case> cases = {
      {"its confirmation", echo(request, 7), std::nullopt, std::nullopt},
      {"its confirmation with the summer flag, the invalid bit and another day of the week",
       echo(request, 7,
            [](Bytes& a) {
              a[8] |= 0x80;   // invalid bit
              a[9] |= 0x80;   // summer flag
              a[10] ^= 0xE0;  // day of the week
            }),
       std::nullopt, std::nullopt},
      {"its end of data", echo(request, 10), std::nullopt, std::nullopt},
      {"the end of data of the day before", echo(before, 10),
       "period 2024-03-10 00:00:00 to 2024-03-11 00:00:00, the request's is 2024-03-11 00:00:00 to 2024-03-12 "
       "00:00:00",
       std::nullopt},
      {"an end of data of another record address", echo(request, 10, [](Bytes& a) { a[5] = kRecordQuarterHourly; }),
       "record address 12, the request's is 11", std::nullopt},
      {"an end of data without a period", BuildUserDataFrame(0x08, 1, Bytes{123, 1, 10, 1, 0, 11}),
       "an end of data that names no period", std::nullopt},
      {"an end of data without a record address", BuildUserDataFrame(0x08, 1, Bytes{123, 1, 10, 1, 0}),
       "an end of data that names no request", std::nullopt},
      {"a refusal without a period", BuildUserDataFrame(0x08, 1, Bytes{123, 1, 0x47, 1, 0, 11}), std::nullopt,
       std::nullopt},
      {"a record of its period after the one taken last", record(11, 6), std::nullopt, std::nullopt},
      {"a record at the end of its period", record(12, 0), std::nullopt, std::nullopt},
      {"the record taken last again", record(11, 5), std::nullopt,
       "a record of 2024-03-11 05:00:00, at the time of one taken already"},
      {"a record taken before the last", record(11, 1), std::nullopt,
       "a record of 2024-03-11 01:00:00, at the time of one taken already"},
      {"a record before the last at a time none took", record(11, 2), std::nullopt, std::nullopt},
      {"a summer record an hour after it is the same time", record(11, 6, true), std::nullopt,
       "a record of 2024-03-11 06:00:00, at the time of one taken already"},
      {"a record of the day before", record(10, 5), std::nullopt,
       "a record of 2024-03-10 05:00:00, asked for by an earlier request"},
      {"a record of a time never asked for", record(20, 5), std::nullopt, std::nullopt},
      {"a record of another record address", echo(record(11, 5), 0, [](Bytes& a) { a[5] = kRecordQuarterHourly; }),
       "record address 12, the request's is 11", std::nullopt},
      {"a frame of another type", echo(BuildProfileRequest(TCurveKind::Daily, 1, 1, day(10)), 10), std::nullopt,
       std::nullopt},
  };
  const TReadingRequest earlier[] = {ReadingRequestOf(before).value()};
  const TReadingRequest awaited = ReadingRequestOf(request).value();
  EXPECT_EQ(awaited.type, kTypeReadIntervals);
  EXPECT_EQ(awaited.recordAddress, kRecordHourly);
  EXPECT_FALSE(ReadingRequestOf(BuildEndSessionFrame(1, 1)));
  EXPECT_FALSE(ReadingRequestOf(BuildFixedFrame(kPollFcb0, 1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OtherRequestReason(awaited, c.reply), c.other);
    if (!c.other) {
      EXPECT_EQ(StrayRecordReason(awaited, earlier, taken, c.reply), c.stray);
    }
  }
  // Before any record was taken, the first record of the period answers.
  EXPECT_EQ(StrayRecordReason(awaited, earlier, {}, record(11, 0)), std::nullopt);

  // The filter learns the records taken from the answers it is told of, those of the period
  // asked for only: a record the reader drops for its time orders nothing. One taken below
  // those before it is where the meter goes on: their times are free again.
  TReplyFilter f;
  f.Expect(request);
  f.Done();
  f.Expect(BuildFixedFrame(kPollFcb1, 1), RecordsOf(kTypeReadIntervals, kTypeIntervalRecord));
  EXPECT_EQ(f.Check(record(11, 5)), TReplyVerdict::Taken);
  f.Taken(record(20, 5));
  EXPECT_EQ(f.Check(record(11, 5)), TReplyVerdict::Taken);
  f.Taken(record(11, 5));
  EXPECT_EQ(f.Check(record(11, 5)), TReplyVerdict::Stray);
  EXPECT_EQ(f.Check(record(11, 6)), TReplyVerdict::Taken);
  EXPECT_EQ(f.Check(record(11, 3)), TReplyVerdict::Taken);
  f.Taken(record(11, 3));
  EXPECT_EQ(f.Check(record(11, 3)), TReplyVerdict::Stray);
  EXPECT_EQ(f.Check(record(11, 5)), TReplyVerdict::Taken);
  // The next request of user data starts anew.
  f.Done();
  f.Expect(request);
  f.Done();
  f.Expect(BuildFixedFrame(kPollFcb1, 1), RecordsOf(kTypeReadIntervals, kTypeIntervalRecord));
  EXPECT_EQ(f.Check(record(11, 5)), TReplyVerdict::Taken);
}

// An event's tag: a little-endian word with the milliseconds in bits 0-9 and the seconds in
// bits 10-15, then minute, hour, day, month, year. The date it gives is the one its stored
// time text shows; an event whose tag is no real date and time is refused.
TEST(IecReplies, EventTimeTags) {
  TDateTime at = 0;
  struct Case {
    const char* name;
    Bytes tag;
    std::optional<DateTimeParts> when;  // none: refused
    std::string refusal;
  };
  const Case cases[] = {
      {"09:56:59.377", Hex("79 ED 38 09 05 03 18"), DateTimeParts{2024, 3, 5, 9, 56, 59, 0}, ""},
      {"0.999 s", Hex("E7 03 38 09 05 03 18"), DateTimeParts{2024, 3, 5, 9, 56, 0, 0}, ""},
      {"30.512 s", Hex("00 7A 38 09 05 03 18"), DateTimeParts{2024, 3, 5, 9, 56, 30, 0}, ""},
      {"milliseconds 1023 are not looked at", Hex("FF 1F 38 09 05 03 18"), DateTimeParts{2024, 3, 5, 9, 56, 7, 0}, ""},
      {"invalid, TIS, summer and reserved bits", Hex("00 1C F8 89 05 03 98"), DateTimeParts{2024, 3, 5, 9, 56, 7, 0},
       ""},
      {"second 61", Hex("00 F4 38 09 05 03 18"), std::nullopt, "time 05/03/2024  09:56:61 is no real date"},
      {"minute 63", Hex("00 1C 3F 09 05 03 18"), std::nullopt, "time 05/03/2024  09:63:07 is no real date"},
      {"hour 24", Hex("00 1C 38 18 05 03 18"), std::nullopt, "time 05/03/2024  24:56:07 is no real date"},
      {"31 February", Hex("00 1C 38 09 1F 02 18"), std::nullopt, "time 31/02/2024  09:56:07 is no real date"},
      {"day 0", Hex("00 1C 38 09 00 03 18"), std::nullopt, "time 00/03/2024  09:56:07 is no real date"},
      {"month 0", Hex("00 1C 38 09 05 00 18"), std::nullopt, "time 05/00/2024  09:56:07 is no real date"},
      {"month 13", Hex("00 1C 38 09 05 0D 18"), std::nullopt, "time 05/13/2024  09:56:07 is no real date"},
      {"all wildcards", Hex("00 1C 38 09 05 F3 18"), std::nullopt, "time **/**/****  09:56:07 is no real date"},
      {"day wildcard", Hex("00 1C 38 09 05 83 18"), std::nullopt, "time **/03/2024  09:56:07 is no real date"},
      {"month wildcard", Hex("00 1C 38 09 05 23 18"), std::nullopt, "time 05/**/2024  09:56:07 is no real date"},
      {"year wildcard", Hex("00 1C 38 09 05 13 18"), std::nullopt, "time 05/03/****  09:56:07 is no real date"},
      {"year 2099", Hex("00 1C 38 09 05 03 63"), std::nullopt, "time 05/03/****  09:56:07 is no real date"},
      {"tag of 6 bytes", Hex("00 1C 38 09 05 03"), std::nullopt, "time tag of 6 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIncidenciaIEC e{52, 7, 0, 1, c.tag};
    if (c.when) {
      ASSERT_TRUE(EncodeDateTime(*c.when, at));
      EXPECT_EQ(EventDateTime(e), at);
      EXPECT_EQ(EventRefusal(e), std::nullopt);
    } else {
      EXPECT_EQ(EventDateTime(e), std::nullopt);
      EXPECT_EQ(EventRefusal(e), "Event 7 of record 52 refused: " + c.refusal);
    }
  }
}

}  // namespace
}  // namespace calv::iec
