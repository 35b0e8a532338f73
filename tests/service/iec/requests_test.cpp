/*
 * Checks the IEC request builders byte for byte and the helpers that map event groups, curve kinds
 * and request windows. At turns calendar fields into a TDateTime, and kTs/kTe are the encoded
 * window ends shared by several request cases. ProfileWindows ties BuildProfileRequest to the
 * per-kind builders, so a change in ProfileRequestWindow shows up in both tests.
 */
#include "iec/iec_requests.h"

#include <gtest/gtest.h>

#include "iec_test_util.h"

namespace calv::iec {
namespace {

using test::Hex;

// On fields EncodeDateTime rejects, the current test is marked failed and 0 is returned instead of
// stopping; the last two fields are always zero.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(EncodeDateTime({y, mo, d, h, mi, 0, 0}, v));
  return v;
}

// Ts = 2024-03-05 00:00 (Tuesday), Te = 2024-03-06 00:00 (Wednesday).
const TTimeA kTs = EncodeTimeA(false, At(2024, 3, 5));
const TTimeA kTe = EncodeTimeA(false, At(2024, 3, 6));

TEST(IecRequests, EveryRequestByteForByte) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* bytes;
  };
  // Variable frames take the form 68h, length, length, 68h, body, checksum, 16h; the checksum is
  // the low byte of the body's sum, e.g. 53+01+BB+06+01 = 278 = 116h gives 16 for end session.
  // Keys go low byte first, so 0x04030201 becomes 01 02 03 04. Only the low 16 bits of each
  // address appear: 0x1FFFF gives FF FF and 0x10002 gives 02 00.
  const Case cases[] = {
      {"end session, pm 1, link 1", BuildEndSessionFrame(1, 1), "68 09 09 68 53 01 00 BB 00 06 01 00 00 16 16"},
      {"access key 0x04030201", BuildAccessKeyFrame(1, 1, 0x04030201),
       "68 0D 0D 68 53 01 00 B7 01 06 01 00 00 01 02 03 04 1D 16"},
      {"daily totals", BuildDailyRequest(1, 1, kTs, kTe),
       "68 15 15 68 53 01 00 7A 01 06 01 00 15 01 06 00 00 45 03 18 00 00 66 03 18 D3 16"},
      {"hourly totals", BuildHourlyRequest(1, 1, kTs, kTe),
       "68 15 15 68 53 01 00 7B 01 06 01 00 0B 01 06 00 00 45 03 18 00 00 66 03 18 CA 16"},
      {"quarter-hourly totals", BuildQuarterHourlyRequest(1, 1, kTs, kTe),
       "68 15 15 68 53 01 00 7B 01 06 01 00 0C 01 06 00 00 45 03 18 00 00 66 03 18 CB 16"},
      {"closures of contract 2", BuildClosuresRequest(1, 1, kTs, kTe, 2),
       "68 13 13 68 53 01 00 86 01 06 01 00 87 00 00 45 03 18 00 00 66 03 18 4A 16"},
      {"maker and serial", BuildReadManufacturer(1, 1), "68 09 09 68 53 01 00 64 00 05 01 00 00 BE 16"},
      {"events of the intrusion group", BuildReadEvents(1, 1, At(2024, 3, 5), At(2024, 3, 6), TEventTypeIEC::TIntrusismo),
       "68 13 13 68 53 01 00 66 00 06 01 00 80 00 00 45 03 18 00 00 66 03 18 22 16"},
      {"negative access key and wide addresses", BuildAccessKeyFrame(0x1FFFF, 0x10002, -1),
       "68 0D 0D 68 53 FF FF B7 01 06 02 00 00 FF FF FF FF 0D 16"},
  };
  // EXPECT_EQ keeps going after a mismatch, so each failing case is reported with its name.
  for (const Case& c : cases) EXPECT_EQ(c.frame, Hex(c.bytes)) << c.name;
}

// Groups 0 to 3 sit at records 52 to 55 and groups 4 to 9 at 128 to 133; both directions are
// checked, and 56 falls in the gap between them.
TEST(IecRequests, EventGroupRecordAddresses) {
  const uint8_t want[] = {52, 53, 54, 55, 128, 129, 130, 131, 132, 133};
  for (int g = 0; g < 10; ++g) {
    const auto group = static_cast<TEventTypeIEC>(g);
    EXPECT_EQ(EventGroupRecordAddress(group), want[g]);
    EXPECT_EQ(EventGroupOfRecordAddress(want[g]), group);
  }
  EXPECT_EQ(EventGroupOfRecordAddress(56), std::nullopt);
  EXPECT_EQ(EventGroupName(TEventTypeIEC::TArranques_y_tension_bajo_limites), "TArranques_y_tension_bajo_limites");
}

TEST(IecRequests, ProfileWindows) {
  struct Case {
    TCurveKind kind;
    TDateTime day;
    TDateTime from, to;
  };
  // A daily window starts at 23:00 of the day; hourly and quarter-hourly ones start at the day as
  // given. Each ends one day after the day.
  const Case cases[] = {
      {TCurveKind::Daily, At(2024, 3, 5), At(2024, 3, 5, 23), At(2024, 3, 6)},
      {TCurveKind::Hourly, At(2024, 3, 5), At(2024, 3, 5), At(2024, 3, 6)},
      {TCurveKind::QuarterHourly, At(2024, 3, 5), At(2024, 3, 5), At(2024, 3, 6)},
      // The day's time of day is carried into both ends; the quarter-hourly period still
      // spans a full day, so the record closing it is read.
      {TCurveKind::QuarterHourly, At(2024, 3, 5, 23, 45), At(2024, 3, 5, 23, 45), At(2024, 3, 6, 23, 45)},
      {TCurveKind::Hourly, At(2024, 3, 5, 23), At(2024, 3, 5, 23), At(2024, 3, 6, 23)},
  };
  for (const Case& c : cases) {
    const auto [from, to] = ProfileRequestWindow(c.kind, c.day);
    EXPECT_EQ(EncodeTimeA(false, from), EncodeTimeA(false, c.from));
    EXPECT_EQ(EncodeTimeA(false, to), EncodeTimeA(false, c.to));
  }
  EXPECT_EQ(BuildProfileRequest(TCurveKind::QuarterHourly, 1, 1, At(2024, 3, 5)),
            BuildQuarterHourlyRequest(1, 1, kTs, kTe));
  EXPECT_EQ(BuildProfileRequest(TCurveKind::Daily, 1, 1, At(2024, 3, 5)),
            BuildDailyRequest(1, 1, EncodeTimeA(false, At(2024, 3, 5, 23)), kTe));
  // TCurveKind::None yields an empty frame, not a request.
  EXPECT_TRUE(BuildProfileRequest(TCurveKind::None, 1, 1, At(2024, 3, 5)).empty());
}

TEST(IecRequests, CurveKindNames) {
  EXPECT_EQ(CurveKindName(0), "None");
  EXPECT_EQ(CurveKindName(1), "Cuartihoraria");
  EXPECT_EQ(CurveKindName(2), "Horaria");
  EXPECT_EQ(CurveKindName(3), "Diaria");
  // Kinds past 3 have no name and give an empty string.
  EXPECT_EQ(CurveKindName(4), "");
}

}  // namespace
}  // namespace calv::iec
