#pragma once
// The console's own login: a locked console connection is opened by a code computed from
// the greeting's challenge and the service's local minute, or by the fixed master code.
// Server and operator programs compute the code alike, so this library depends on nothing
// else of the project. A date-time is a double: days since 30/12/1899 00:00, local time.

#include <cstdint>
#include <string>

namespace calv {

inline constexpr char kMasterUnlockCode[] = "K7T2W9PQ4M";

// Length of a challenge and of a computed code.
inline constexpr std::size_t kUnlockChallengeLength = 32;
inline constexpr std::size_t kUnlockCodeLength = 32;

// Whole minutes from 30/12/1899 00:00 to the given local date-time (absolute distance).
// A value that is not a finite date (NaN, infinity, far out of any calendar) gives 0.
int64_t UnlockMinuteCount(double localDateTime);

// The same count for a calendar date and a time of day; -1 when the fields do not form a
// valid date (years 1..9999) and time (hour 0..23, minute 0..59).
int64_t UnlockMinuteCount(int year, int month, int day, int hour, int minute);

// The 32-character code (eight groups of four upper-case hex digits) for a challenge and
// minute count. Only the first 32 bytes of the challenge count; missing bytes count as 0.
std::string ComputeUnlockCode(const std::string& challenge, int64_t minuteCount);

// Whether `text` (the first parameter of `unlock`) opens a connection whose server run
// shows `challenge`, judged at the service's local time `serverLocalNow`.
bool CheckUnlock(const std::string& text, const std::string& challenge, double serverLocalNow);

// A fresh 32-character challenge from the alphabet 0-9 A-Z a-z + /. Thread-safe.
std::string RandomChallenge();

}  // namespace calv
