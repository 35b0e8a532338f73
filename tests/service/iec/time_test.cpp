#include "iec/iec_time.h"

#include <gtest/gtest.h>

#include "iec_test_util.h"

namespace calv::iec {
namespace {

using test::Hex;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(EncodeDateTime({y, mo, d, h, mi, s, 0}, v));
  return v;
}

Bytes Tag(const TTimeA& t) { return Bytes(t.begin(), t.end()); }

TEST(IecTime, EncodeTypeA) {
  // Tuesday: day of the week 2 in bits 5-7 of the day byte; seconds dropped.
  EXPECT_EQ(Tag(EncodeTimeA(false, At(2024, 3, 5, 14, 15, 40))), Hex("0F 0E 45 03 18"));
  EXPECT_EQ(Tag(EncodeTimeA(true, At(2024, 3, 5, 14, 15, 40))), Hex("0F 8E 45 03 18"));
  // Sunday 7, Monday 1, midnight.
  EXPECT_EQ(Tag(EncodeTimeA(false, At(2024, 10, 27, 23, 59))), Hex("3B 17 FB 0A 18"));
  EXPECT_EQ(Tag(EncodeTimeA(false, At(2024, 10, 28))), Hex("00 00 3C 0A 18"));
  // The year is one byte: 2300 wraps to 44.
  EXPECT_EQ(Tag(EncodeTimeA(false, At(2300, 1, 1))).back(), 44);
}

TEST(IecTime, DecodeTypeAMasksItsFields) {
  const TEtiquetastiempo t = DecodeTimeA(Hex("CF 8E 45 F3 18"));
  EXPECT_EQ(t.AMinute, 15);
  EXPECT_TRUE(t.INVALIDO);
  EXPECT_TRUE(t.TIS_ON);
  EXPECT_EQ(t.AHour, 14);
  EXPECT_TRUE(t.H_verano);
  EXPECT_EQ(t.ADay, 5);
  EXPECT_EQ(t.AWeekDay, 2);
  EXPECT_EQ(t.AMonth, 3);
  EXPECT_EQ(t.AYear, 2024);
  // All eight bits of the year byte count.
  EXPECT_EQ(DecodeTimeA(Hex("00 00 01 01 FF")).AYear, 2255);
  // A short tag reads its missing bytes as 0.
  EXPECT_EQ(DecodeTimeA(Hex("05")).AMinute, 5);
  EXPECT_EQ(DecodeTimeA(Hex("05")).AMonth, 0);
}

TEST(IecTime, RoundTrip) {
  for (TDateTime v : {At(2024, 3, 31, 1, 45), At(2024, 10, 27, 2, 0), At(2000, 1, 1), At(2099, 12, 31, 23, 59)}) {
    for (bool summer : {false, true}) {
      const TTimeA tag = EncodeTimeA(summer, v);
      const TEtiquetastiempo t = DecodeTimeA(tag);
      EXPECT_EQ(t.H_verano, summer);
      EXPECT_EQ(TagDateTime(t), v);
    }
  }
}

TEST(IecTime, ReadingTexts) {
  EXPECT_EQ(FormatReadingTime(24, 3, 5, 14, 15), "2024-03-05 14:15:00");
  EXPECT_EQ(FormatReadingTime(5, 1, 2, 0, 0), "2005-01-02 00:00:00");
  EXPECT_EQ(FormatReadingDate(24, 3, 5), "05/03/2024");
  EXPECT_EQ(FormatReadingTime(DecodeTimeA(Hex("0F 8E 45 03 18"))), "2024-03-05 14:15:00");
  // Impossible fields are printed as they came.
  EXPECT_EQ(FormatReadingTime(DecodeTimeA(Hex("3F 1F 00 00 18"))), "2024-00-00 31:63:00");
}

TEST(IecTime, TagDatesTheCalendarCannotHold) {
  EXPECT_EQ(TagDate(DecodeTimeA(Hex("0F 0E 45 03 18"))), At(2024, 3, 5));
  EXPECT_EQ(TagDateTime(DecodeTimeA(Hex("0F 0E 45 03 18"))), At(2024, 3, 5, 14, 15));
  EXPECT_EQ(TagDate(DecodeTimeA(Hex("00 00 05 00 18"))), std::nullopt);  // month 0
  EXPECT_EQ(TagDate(DecodeTimeA(Hex("00 00 1E 02 18"))), std::nullopt);  // 30 February
  EXPECT_EQ(TagDateTime(DecodeTimeA(Hex("00 18 05 03 18"))), std::nullopt);  // hour 24
}

}  // namespace
}  // namespace calv::iec
