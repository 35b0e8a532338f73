/*
 * Converts between TDateTime values and the meter protocol's 5-byte type a time tag, and formats
 * the decoded fields as log text. EncodeTimeA splits a date with DecodeDateTime and packs the
 * fields under masks. DecodeTimeA unpacks them with the same masks into a TEtiquetastiempo, which
 * the Format and Tag functions then read. WinterMinute and IsoWeekDay work straight on TDateTime
 * as a day count whose fraction is the time of day.
 */
#include "iec/iec_time.h"

#include <cmath>
#include <cstdio>

#include "base/helper_wrapper.h"

namespace calv::iec {

std::string SeasonText(bool summer) { return summer ? " (Verano)" : " (Invierno)"; }

std::string DateText(TDateTime day) { return THelperWrapper().SafeDatetostr(day); }

int64_t WinterMinute(TDateTime when, bool summer) {
  // Days times 1440 gives minutes, and rounding absorbs fractional error. Example: 0.5 (noon)
  // gives 720, or 660 in summer.
  return static_cast<int64_t>(std::llround(when * 1440.0)) - (summer ? 60 : 0);
}

int IsoWeekDay(TDateTime when) {
  // Day 0 (30/12/1899) was a Saturday.
  const auto day = static_cast<int64_t>(std::floor(when));
  // C++ % keeps the dividend's sign, so the +7 and second % keep days before 1899 in 0..6.
  // Example: day 0 gives 5 and returns 6 (Saturday); day -6 gives 6 and returns 7 (Sunday).
  const int64_t fromMonday = ((day + 5) % 7 + 7) % 7;  // Monday 0
  return static_cast<int>(fromMonday) + 1;
}

TTimeA EncodeTimeA(bool summer, TDateTime when) {
  const DateTimeParts p = DecodeDateTime(when);
  // The year keeps only its last two digits (2024 gives 24); a year before 2000 wraps under the
  // 0xFF mask.
  return {
      static_cast<uint8_t>(p.minute & 0x3F),
      static_cast<uint8_t>((p.hour & 0x1F) | (summer ? 0x80 : 0x00)),
      static_cast<uint8_t>((p.day & 0x1F) | (IsoWeekDay(when) << 5)),
      static_cast<uint8_t>(p.month & 0x0F),
      static_cast<uint8_t>((p.year - 2000) & 0xFF),
  };
}

TEtiquetastiempo DecodeTimeA(std::span<const uint8_t> tag) {
  // Bytes past the end of a short tag read as 0 instead of going out of range.
  auto at = [&](size_t i) -> uint8_t { return i < tag.size() ? tag[i] : 0; };
  TEtiquetastiempo t;
  t.AMinute = at(0) & 0x3F;
  t.TIS_ON = (at(0) & 0x40) != 0;
  t.INVALIDO = (at(0) & 0x80) != 0;
  t.AHour = at(1) & 0x1F;
  t.H_verano = (at(1) & 0x80) != 0;
  t.ADay = at(2) & 0x1F;
  t.AWeekDay = at(2) >> 5;
  t.AMonth = at(3) & 0x0F;
  t.ETI = (at(3) >> 4) & 0x03;
  t.PTI = (at(3) >> 6) & 0x03;
  t.AYear = static_cast<uint16_t>(2000 + at(4));
  return t;
}

std::string FormatReadingTime(int year2, int month, int day, int hour, int minute) {
  char buf[64];
  // The year prints with four digits once 2000 is added back.
  std::snprintf(buf, sizeof buf, "%.2d-%.2d-%.2d %.2d:%.2d:00", 2000 + year2, month, day, hour, minute);
  return buf;
}

std::string FormatReadingTime(const TEtiquetastiempo& tag) {
  // Taking 2000 off here and adding it back in the callee leaves AYear unchanged.
  return FormatReadingTime(tag.AYear - 2000, tag.AMonth, tag.ADay, tag.AHour, tag.AMinute);
}

std::string FormatReadingDate(int year2, int month, int day) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2d/%.2d/%.2d", day, month, 2000 + year2);
  return buf;
}

std::string FormatReadingDate(const TEtiquetastiempo& tag) {
  return FormatReadingDate(tag.AYear - 2000, tag.AMonth, tag.ADay);
}

std::optional<TDateTime> TagDate(const TEtiquetastiempo& tag) {
  TDateTime out = 0;
  if (!EncodeDateTime({tag.AYear, tag.AMonth, tag.ADay, 0, 0, 0, 0}, out)) return std::nullopt;
  return out;
}

std::optional<TDateTime> TagDateTime(const TEtiquetastiempo& tag) {
  TDateTime out = 0;
  if (!EncodeDateTime({tag.AYear, tag.AMonth, tag.ADay, tag.AHour, tag.AMinute, 0, 0}, out)) return std::nullopt;
  return out;
}

}  // namespace calv::iec
