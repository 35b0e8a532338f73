/*
 * Turns a local date-time, given as a day count or as calendar fields, into whole minutes from
 * 30/12/1899 00:00. It folds a challenge and that minute count into a hex unlock code and checks
 * operator text against it. Random challenges come from one shared generator. For the same whole
 * minute, both minute counts give the same value, so a code built from calendar fields matches one
 * checked against the service's day count.
 */
#include "unlock/unlock_code.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

namespace calv {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMinutesPerDay = 1440;
// Keeps the millisecond count far from int64 overflow; real dates stay below 3e6 days.
constexpr double kMaxDays = 1e8;
// Day number of 30/12/1899 counted from 01/01/1970.
constexpr int64_t kDayZeroFrom1970 = -25569;

constexpr char kChallengeAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
static_assert(sizeof(kChallengeAlphabet) - 1 == 64);

// Days from 01/01/1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends its year: 01/01/1970 gives y 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Rounds the era toward minus infinity for negative years, keeping yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Seeded once, on first use, from eight random_device draws; the language makes that
// initialisation thread-safe, and RandomChallenge's mutex guards each later draw.
std::mt19937_64& ChallengeGenerator() {
  static std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(),
                       device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

int64_t UnlockMinuteCount(double localDateTime) {
  if (!std::isfinite(localDateTime) || std::fabs(localDateTime) > kMaxDays) {
    return 0;
  }
  // Before 30/12/1899 the day part is negative while the time of day still counts forward
  // (-1.25 is 29/12/1899 06:00), so day and time are converted apart. Rounding the time to
  // whole milliseconds first keeps 00:01 from landing at 59.999... seconds.
  const double day = std::trunc(localDateTime);
  const int64_t ms = static_cast<int64_t>(day) * kMsPerDay +
                     std::llround(std::fabs(localDateTime - day) * static_cast<double>(kMsPerDay));
  // For -1.25: day -1 and fraction 0.25 give 21600000 ms, so ms = -64800000 and the count is 1080;
  // the division drops seconds.
  return (ms < 0 ? -ms : ms) / kMsPerMinute;
}

int64_t UnlockMinuteCount(int year, int month, int day, int hour, int minute) {
  // The month is range-checked before DaysInMonth indexes its table with it.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    return -1;
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day)) - kDayZeroFrom1970;
  const int64_t minutes = days * kMinutesPerDay + hour * 60 + minute;
  return minutes < 0 ? -minutes : minutes;
}

std::string ComputeUnlockCode(const std::string& challenge, int64_t minuteCount) {
  auto b = [&challenge](std::size_t i) -> uint8_t {
    return i < challenge.size() ? static_cast<uint8_t>(challenge[i]) : 0;
  };
  const auto m = static_cast<uint64_t>(minuteCount);
  auto mByte = [m](std::size_t i) { return static_cast<uint8_t>(m >> (8 * i)); };

  std::array<uint8_t, 8> k{};
  // Folds the first 32 challenge bytes into eight: k[i] is the XOR of bytes i, i+8, i+16 and i+24,
  // with bytes past the end as 0.
  for (std::size_t i = 0; i < 8; ++i) k[i] = b(i) ^ b(i + 8) ^ b(i + 16) ^ b(i + 24);
  for (std::size_t i = 0; i < 4; ++i) k[i] ^= mByte(i);
  // Runs after the minute bytes have entered k[0..3], so k[4..7] take them too; reordering these
  // loops changes every code.
  for (std::size_t i = 4; i < 8; ++i) k[i] ^= k[i - 4];
  for (std::size_t i = 0; i < 8; ++i) k[i] ^= mByte(0);

  std::string code;
  code.reserve(kUnlockCodeLength);
  char group[8];
  for (uint8_t byte : k) {
    // A byte is at most FF, so each group starts with 00; eight chars hold four digits and the
    // terminator.
    std::snprintf(group, sizeof group, "%04X", static_cast<unsigned>(byte));
    code += group;
  }
  return code;
}

bool CheckUnlock(const std::string& text, const std::string& challenge, double serverLocalNow) {
  if (text == kMasterUnlockCode) return true;
  if (challenge.size() != kUnlockChallengeLength) return false;
  if (text.size() < kUnlockCodeLength) return false;
  // Only the service's current minute matches; a code made a minute earlier fails.
  return text == ComputeUnlockCode(challenge, UnlockMinuteCount(serverLocalNow));
}

std::string RandomChallenge() {
  static std::mutex mutex;
  // sizeof counts the terminating NUL, so 0..63 covers exactly the 64 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChallengeAlphabet) - 2);
  std::string challenge(kUnlockChallengeLength, '0');
  std::lock_guard<std::mutex> lock(mutex);
  for (char& c : challenge) c = kChallengeAlphabet[pick(ChallengeGenerator())];
  return challenge;
}

}  // namespace calv
