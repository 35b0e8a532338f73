/*
 * Decodes the 7-byte event tag and renders it as text or as a TDateTime. Bits of PTI and ETI mark
 * the day, month or year as wildcards. Only DecodeEventTag reads bytes; the text and date
 * functions read the decoded fields, so one decoded tag serves both.
 */
#include "model/event_tag.h"

#include <cstdio>

namespace calv {

namespace {

std::string TwoDigits(unsigned v) {
  char buf[8];
  // v % 100 keeps two digits.
  std::snprintf(buf, sizeof buf, "%02u", v % 100u);
  return buf;
}

bool DayIsWildcard(const TEtiquetastiempo& t) { return (t.PTI & 0x02u) != 0; }
bool MonthIsWildcard(const TEtiquetastiempo& t) { return (t.ETI & 0x02u) != 0; }
bool YearIsWildcard(const TEtiquetastiempo& t) { return (t.ETI & 0x01u) != 0 || t.AYear >= 2099; }

}  // namespace

std::optional<TEtiquetastiempo> DecodeEventTag(std::span<const uint8_t> tag) {
  if (tag.size() < kEventTagBytes) return std::nullopt;
  TEtiquetastiempo t;
  // The seconds are bits 10-15 of the leading little-endian word, below them the milliseconds.
  t.ASeg = static_cast<uint16_t>(tag[1] >> 2);
  t.AMinute = tag[2] & 0x3Fu;
  t.TIS_ON = (tag[2] & 0x40u) != 0;
  t.INVALIDO = (tag[2] & 0x80u) != 0;
  t.AHour = tag[3] & 0x1Fu;
  t.H_verano = (tag[3] & 0x80u) != 0;
  t.ADay = tag[4] & 0x1Fu;
  t.AWeekDay = static_cast<uint16_t>((tag[4] >> 5) & 0x07u);
  t.AMonth = tag[5] & 0x0Fu;
  t.ETI = static_cast<uint8_t>((tag[5] >> 4) & 0x03u);
  t.PTI = static_cast<uint8_t>((tag[5] >> 6) & 0x03u);
  // With bit 7 masked off, the year runs from 2000 to 2127.
  t.AYear = static_cast<uint16_t>((tag[6] & 0x7Fu) + 2000u);
  // RES2 is true when the reserved bit is clear.
  t.RES2 = (tag[6] & 0x80u) == 0;
  return t;
}

std::string EventDateText(const TEtiquetastiempo& t, bool withYear) {
  std::string out = DayIsWildcard(t) ? "**/" : TwoDigits(t.ADay) + "/";
  out += MonthIsWildcard(t) ? "**" : TwoDigits(t.AMonth);
  if (withYear) {
    if (YearIsWildcard(t)) {
      out += "/****";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(t.AYear));
      out += "/";
      out += buf;
    }
  }
  return out;
}

std::string EventTimeText(const TEtiquetastiempo& t) {
  // Only the date parts can show as wildcards; hour, minute and seconds always print as digits.
  return EventDateText(t, true) + "  " + TwoDigits(t.AHour) + ":" + TwoDigits(t.AMinute) + ":" + TwoDigits(t.ASeg);
}

std::optional<TDateTime> EventTagDateTime(const TEtiquetastiempo& t) {
  // A wildcard field may still hold a number the calendar accepts, so the wildcards are checked
  // before encoding.
  if (DayIsWildcard(t) || MonthIsWildcard(t) || YearIsWildcard(t)) return std::nullopt;
  TDateTime out = 0;
  if (!EncodeDateTime({t.AYear, t.AMonth, t.ADay, t.AHour, t.AMinute, t.ASeg, 0}, out)) return std::nullopt;
  return out;
}

}  // namespace calv
