/*
 * Converts between calendar fields and day-count values, and formats them with patterns. Encoding
 * goes through DaysFromCivil plus a shift to the 1899 origin. Decoding maps a value to whole
 * milliseconds on a straight line with ToTimelineMs, splits off the time of day and calls
 * CivilFromDays. Now reads the system clock as local time unless a test clock was set; g_now_mutex
 * guards that override, and LocalTimeMutex serialises localtime_r.
 */
#include "base/date_time.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace calv {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Day number of 30/12/1899 counted from 01/01/1970.
constexpr int64_t kEpochOffsetDays = -25569;
// Values outside 01/01/0001 .. 31/12/9999 have no calendar date.
constexpr double kMinValue = -693593.0;
// These bounds are also the clamping range of ToTimelineMs, while DecodeDateTime refuses kMaxValue
// itself.
constexpr double kMaxValue = 2958466.0;

// Days since 01/01/1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last in the year. Trace for 01/01/1970: y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 + 135080 − 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // The inverse of DaysFromCivil: it shifts to the same origin, splits into eras, and turns the
  // March-based month back, adding a year for January and February.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Milliseconds on a straight time line starting at 30/12/1899 00:00. Negative values keep
// the time of day as a positive fraction after the (negative) day, so -1.25 is 29/12/1899 06:00.
int64_t ToTimelineMs(TDateTime v) {
  if (!std::isfinite(v)) return 0;
  if (v < kMinValue) v = kMinValue;
  if (v > kMaxValue) v = kMaxValue;
  if (v >= 0) return std::llround(v * static_cast<double>(kMsPerDay));
  const double days = std::trunc(v);
  // Here days − v is the positive fraction of a negative value: -2.75 gives days -2 and 0.75 of a
  // day, that is 18:00 two days before the origin.
  const int64_t tod = std::llround((days - v) * static_cast<double>(kMsPerDay));
  return static_cast<int64_t>(days) * kMsPerDay + tod;
}

std::mutex g_now_mutex;
std::function<TDateTime()> g_now_override;

// Every log line is stamped, so this stays off the printf machinery.
void AppendNumber(std::string& out, int value, int width) {
  char buf[16];
  int n = 0;
  const bool negative = value < 0;
  // Negating through unsigned keeps the lowest int from overflowing.
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out += '-';
  // Zeros fill up to the width, counting the sign: -5 at width 3 gives "-05", and 123 at width 2
  // stays "123".
  for (int pad = width - n - (negative ? 1 : 0); pad > 0; --pad) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

bool EncodeDateTime(const DateTimeParts& p, TDateTime& out) {
  if (!IsValidDate(p.year, p.month, p.day)) return false;
  if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59 ||
      p.millisecond < 0 || p.millisecond > 999) {
    return false;
  }
  const int64_t days = DaysFromCivil(p.year, p.month, p.day) - kEpochOffsetDays;
  // The time of day as a fraction of 86 400 000 ms, so 18:00 gives 0.75.
  const double time =
      static_cast<double>(((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond) /
      static_cast<double>(kMsPerDay);
  // Before the origin the time is subtracted, matching ToTimelineMs: 28/12/1899 18:00 has days -2
  // and encodes as -2.75.
  out = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

DateTimeParts DecodeDateTime(TDateTime v) {
  DateTimeParts p;
  if (!std::isfinite(v) || v < kMinValue || v >= kMaxValue) return p;
  const int64_t ms = ToTimelineMs(v);
  int64_t days = ms / kMsPerDay;
  int64_t tod = ms % kMsPerDay;
  // Division truncates toward zero, so a negative value needs this borrow. For -2.75, ms is -1.25
  // days, giving days -1 and tod a quarter day below zero; after the borrow that becomes days -2
  // at 18:00.
  if (tod < 0) {
    tod += kMsPerDay;
    --days;
  }
  CivilFromDays(days + kEpochOffsetDays, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(tod % 1000);
  tod /= 1000;
  p.second = static_cast<int>(tod % 60);
  tod /= 60;
  p.minute = static_cast<int>(tod % 60);
  p.hour = static_cast<int>(tod / 60);
  return p;
}

std::mutex& LocalTimeMutex() {
  static std::mutex m;
  return m;
}

TDateTime Now() {
  std::function<TDateTime()> clock;
  {
    std::lock_guard<std::mutex> lock(g_now_mutex);
    // Copied under the lock and called outside it, so a slow test clock never blocks
    // SetNowOverrideForTesting.
    clock = g_now_override;
  }
  if (clock) return clock();

  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds become milliseconds 0..999 by truncation.
  return LocalDateTime(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime LocalDateTime(std::time_t t, int ms) {
  tm local{};
  {
    std::lock_guard<std::mutex> lock(LocalTimeMutex());
    localtime_r(&t, &local);
  }
  DateTimeParts p;
  p.year = local.tm_year + 1900;
  p.month = local.tm_mon + 1;
  p.day = local.tm_mday;
  p.hour = local.tm_hour;
  p.minute = local.tm_min;
  // A leap second shows as :60; hold it at :59 rather than lose the reading.
  p.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  p.millisecond = ms;
  TDateTime v = 0;
  // An encoding refused here leaves v at 0, the value for no date.
  EncodeDateTime(p, v);
  return v;
}

void SetNowOverrideForTesting(std::function<TDateTime()> clock) {
  std::lock_guard<std::mutex> lock(g_now_mutex);
  g_now_override = std::move(clock);
}

int64_t WallClockWaitMs(int64_t ms) {
  std::lock_guard<std::mutex> lock(g_now_mutex);
  return g_now_override ? std::min<int64_t>(ms, 20) : ms;
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  // Each value is rounded to the millisecond first, so float noise in the
  // fractions never turns 1000 ms into 999.
  const int64_t d = ToTimelineMs(a) - ToTimelineMs(b);
  return d < 0 ? -d : d;
}

// Truncates, so 1999 ms gives 1.
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }

std::string FormatDateTime(const std::string& pattern, TDateTime v) {
  const DateTimeParts p = DecodeDateTime(v);
  std::string out;
  out.reserve(pattern.size() + 4);
  size_t i = 0;
  auto at = [&](const char* token) {
    return pattern.compare(i, std::char_traits<char>::length(token), token) == 0;
  };
  // Tokens are tried at each position in this order, with no regard to context: "hh:mm" gives the
  // hour and then the month, and a lone "y" or "yy" is copied as text.
  while (i < pattern.size()) {
    if (at("yyyy")) {
      AppendNumber(out, p.year, 4);
      i += 4;
    } else if (at("zzz")) {
      AppendNumber(out, p.millisecond, 3);
      i += 3;
    } else if (at("dd")) {
      AppendNumber(out, p.day, 2);
      i += 2;
    } else if (at("mm") || at("MM")) {
      AppendNumber(out, p.month, 2);
      i += 2;
    } else if (at("hh")) {
      AppendNumber(out, p.hour, 2);
      i += 2;
    } else if (at("nn")) {
      AppendNumber(out, p.minute, 2);
      i += 2;
    } else if (at("ss")) {
      AppendNumber(out, p.second, 2);
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace calv
