#pragma once
// Time tags of the meter protocol. Type a (5 bytes) carries minute, hour with the summer-time
// flag, day with day of the week, month and year; it travels in requests and in every
// record. Type b (7 bytes, a word of milliseconds and seconds in front) arrives only in event
// records, which keep it raw; model/event_tag.h reads it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/date_time.h"
#include "model/records.h"

namespace calv::iec {

using TTimeA = std::array<uint8_t, 5>;

// Minute; hour with bit 7 = the summer flag as passed; day with the day of the week
// (Monday 1 .. Sunday 7) in bits 5-7; month; year - 2000 as one byte. Seconds are dropped.
TTimeA EncodeTimeA(bool summer, TDateTime when);

// minute = byte 0 & 3Fh, hour = byte 1 & 1Fh, summer = byte 1 bit 7, day = byte 2 & 1Fh,
// month = byte 3 & 0Fh, year = 2000 + byte 4 (all eight bits). Also fills the day of the
// week, the invalid and tariff bits, which nothing checks. Fewer than 5 bytes read as 0.
TEtiquetastiempo DecodeTimeA(std::span<const uint8_t> tag);

// "2024-03-05 14:15:00" from a two-digit year (added to 2000) and the other fields.
std::string FormatReadingTime(int year2, int month, int day, int hour, int minute);
std::string FormatReadingTime(const TEtiquetastiempo& tag);
// "05/03/2024".
std::string FormatReadingDate(int year2, int month, int day);
std::string FormatReadingDate(const TEtiquetastiempo& tag);

// The tag's date at 00:00, or its date, hour and minute; none when the calendar cannot
// hold them (month 0, 30 February, hour 31 ...).
std::optional<TDateTime> TagDate(const TEtiquetastiempo& tag);
std::optional<TDateTime> TagDateTime(const TEtiquetastiempo& tag);

// A record's place in time order on the meter's clock, in whole minutes: its wall-clock
// minute, an hour earlier in summer time, so that the hour repeated the night summer time
// ends follows the summer one.
int64_t WinterMinute(TDateTime when, bool summer);

// " (Verano)" or " (Invierno)" after a reading time in the log.
std::string SeasonText(bool summer);
// A date as the log writes it, "05/03/2024".
std::string DateText(TDateTime day);

// The day of the week of a date, Monday 1 .. Sunday 7.
int IsoWeekDay(TDateTime when);

}  // namespace calv::iec
