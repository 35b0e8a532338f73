#pragma once
// An event's time tag as the meter sends it and the event record keeps it (7 bytes): one
// little-endian word with the milliseconds in bits 0-9 and the seconds in bits 10-15, then
// the minute (bit 6 TIS, bit 7 invalid), the hour (bit 7 summer time), the day (bits 5-7 day
// of the week), the month (bits 4-5 ETI, bits 6-7 PTI) and the year less 2000 (bits 0-6; bit
// 7 reserved). The protocol's check of an event's date and storage's time text of the event
// are both made with these, so the date an event is kept for is the one its row shows.
//
// All functions here are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "model/records.h"

namespace calv {

inline constexpr std::size_t kEventTagBytes = 7;

// The fields of the first 7 bytes of the tag, as sent (no field is bounded; the
// milliseconds are not kept); none when it has fewer.
std::optional<TEtiquetastiempo> DecodeEventTag(std::span<const uint8_t> tag);

// "dd/mm" and, with the year, "/yyyy"; a wildcard shows as "**" or "****": the day when bit
// 1 of PTI is set, the month when bit 1 of ETI is set, the year when bit 0 of ETI is set or
// it is 2099 or later.
std::string EventDateText(const TEtiquetastiempo& t, bool withYear);
// "dd/mm/yyyy  hh:nn:ss" (two blanks), wildcards as in EventDateText.
std::string EventTimeText(const TEtiquetastiempo& t);

// The tag's date and time, seconds included; none when a part of the date is a wildcard or
// the calendar cannot hold it (31 February, minute 63, second 61 ...).
std::optional<TDateTime> EventTagDateTime(const TEtiquetastiempo& t);

}  // namespace calv
