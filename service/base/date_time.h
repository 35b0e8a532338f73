#pragma once
// Date-time values of the service: days since 30/12/1899 00:00 as a double, the
// fraction being the time of day, in the server's local time unless said otherwise.
// 0 stands for "no date" wherever a parser gives up.

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace calv {

using TDateTime = double;

// Calendar fields of a date-time value.
struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Fixed patterns of the service.
inline constexpr const char* kDatePattern = "dd/mm/yyyy";
inline constexpr const char* kDateYearFirstPattern = "yyyy/mm/dd";
inline constexpr const char* kSortableDatePattern = "yyyy-MM-dd";
inline constexpr const char* kTimePattern = "hh:nn:ss";
inline constexpr const char* kShortTimePattern = "hh:nn";
// Time stamps of log lines, rings, state files and configuration copies.
inline constexpr const char* kDateTimePattern = "dd/mm/yyyy hh:nn:ss";

// Encoding and decoding; EncodeDateTime returns false for an invalid date or time.
bool EncodeDateTime(const DateTimeParts& p, TDateTime& out);
DateTimeParts DecodeDateTime(TDateTime v);
bool IsValidDate(int year, int month, int day);

// The local wall clock, as a date-time value with millisecond precision.
// Tests may replace it; an empty function restores the real clock.
TDateTime Now();
// The local date and time of a moment since the epoch, `ms` its milliseconds. A leap second
// reads as :59.
TDateTime LocalDateTime(std::time_t t, int ms = 0);
void SetNowOverrideForTesting(std::function<TDateTime()> clock);
// How long to sleep towards a wall-clock moment `ms` away: all of it, or, while a test clock
// stands in for the real one (it moves without waking anybody), a short slice after which
// the waiter looks at the clock again.
int64_t WallClockWaitMs(int64_t ms);

// The C library keeps its time-zone state in globals that mktime resets; every conversion
// of the server's local time in our code holds this lock, so they never overlap.
std::mutex& LocalTimeMutex();

// Whole milliseconds between two values (absolute difference), as the log rings count them.
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
// Whole seconds and minutes between two values (absolute difference).
int64_t SecondsBetween(TDateTime a, TDateTime b);

// Formats with a pattern made of dd, mm/MM, yyyy, hh, nn, ss, zzz and literal characters.
// Dates are always written with "/" and times with ":", whatever the machine's locale,
// so every stored text reads back with the parsers below.
std::string FormatDateTime(const std::string& pattern, TDateTime v);

}  // namespace calv
