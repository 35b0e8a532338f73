#include "base/helper_wrapper.h"

#include <date/tz.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace calv {

namespace {

constexpr const char* kCanaryZone = "Atlantic/Canary";
constexpr const char* kMadridZone = "Europe/Madrid";

// ---------------------------------------------------------------------------
// Text readers. They use fixed settings ("/" between date parts, ":" between time
// parts, "," before a fraction of a second) so stored texts read the same on any machine.

enum class DateOrder { DayFirst, YearFirst };

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }

  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Skips blanks; returns how many were skipped.
  size_t Blanks() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    return pos_ - start;
  }

  // Reads a run of 1..maxDigits digits. A longer run is refused rather than split.
  bool Number(int maxDigits, int& value, int& digits) {
    size_t i = pos_;
    int64_t v = 0;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') {
      if (static_cast<int>(i - pos_) == maxDigits) return false;
      v = v * 10 + (s_[i] - '0');
      ++i;
    }
    if (i == pos_) return false;
    digits = static_cast<int>(i - pos_);
    value = static_cast<int>(v);
    pos_ = i;
    return true;
  }

  // Digits after the decimal comma as milliseconds; digits past the third are dropped.
  bool Fraction(int& ms) {
    size_t i = pos_;
    int value = 0, scale = 100;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') {
      value += (s_[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == pos_) return false;
    ms = value;
    pos_ = i;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

int CurrentYear() { return DecodeDateTime(Now()).year; }

// A two-digit year falls within the hundred years that start fifty years ago.
int WindowYear(int twoDigitYear) {
  const int base = CurrentYear() - 50;
  int y = base / 100 * 100 + twoDigitYear;
  if (y < base) y += 100;
  return y;
}

// "h:n" with optional ":s" and, when allowFraction, an optional ",fraction" after the seconds.
bool ReadClock(Scanner& sc, bool minutesRequired, bool allowFraction, DateTimeParts& p) {
  int digits = 0;
  if (!sc.Number(2, p.hour, digits)) return false;
  if (!sc.Char(':')) return !minutesRequired;
  if (!sc.Number(2, p.minute, digits)) return false;
  if (!sc.Char(':')) return true;
  if (!sc.Number(2, p.second, digits)) return false;
  if (allowFraction && sc.Char(',')) return sc.Fraction(p.millisecond);
  return true;
}

std::optional<TDateTime> ReadDateTime(std::string_view text, DateOrder order) {
  Scanner sc(text);
  int n[3] = {0, 0, 0};
  int len[3] = {0, 0, 0};
  if (!sc.Number(4, n[0], len[0]) || !sc.Char('/') || !sc.Number(4, n[1], len[1])) {
    return std::nullopt;
  }
  const bool hasYear = sc.Char('/');
  if (hasYear && !sc.Number(4, n[2], len[2])) return std::nullopt;

  DateTimeParts p;
  int yearLen = 0;
  if (hasYear) {
    const int yi = order == DateOrder::DayFirst ? 2 : 0;
    const int di = order == DateOrder::DayFirst ? 0 : 2;
    p.year = n[yi];
    yearLen = len[yi];
    p.month = n[1];
    p.day = n[di];
    if (len[1] > 2 || len[di] > 2) return std::nullopt;
    if (yearLen <= 2) p.year = WindowYear(p.year);
  } else {
    // Without a year the two numbers are day and month in the order's own sequence.
    const int di = order == DateOrder::DayFirst ? 0 : 1;
    p.day = n[di];
    p.month = n[1 - di];
    if (len[0] > 2 || len[1] > 2) return std::nullopt;
    p.year = CurrentYear();
  }

  if (!sc.AtEnd()) {
    if (sc.Blanks() == 0) return std::nullopt;
    if (!ReadClock(sc, /*minutesRequired=*/true, /*allowFraction=*/true, p)) return std::nullopt;
    if (!sc.AtEnd()) return std::nullopt;
  }

  TDateTime v = 0;
  if (!EncodeDateTime(p, v)) return std::nullopt;
  return v;
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// ---------------------------------------------------------------------------
// Zone names, looked up without regard to case.

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using ZoneIndex = std::unordered_map<std::string, const date::time_zone*>;

ZoneIndex BuildZoneIndex() {
  ZoneIndex index;
  try {
    const date::tzdb& db = date::get_tzdb();
    for (const date::time_zone& z : db.zones) {
      // The OS database lists the server's own "localtime" link next to the real
      // zones; a plant configured with it would silently follow the server.
      if (z.name() == "localtime") continue;
      index.emplace(Lower(z.name()), &z);
    }
#if !USE_OS_TZDB
    for (const date::time_zone_link& l : db.links) {
      try {
        index.emplace(Lower(l.name()), db.locate_zone(l.target()));
      } catch (const std::exception&) {
        // A link to a zone the database lacks is no alias at all.
      }
    }
#endif
  } catch (const std::exception&) {
    // Without a database no zone is known; every lookup falls back to Madrid.
  }
  return index;
}

const ZoneIndex& Zones() {
  static const ZoneIndex index = BuildZoneIndex();
  return index;
}


// The server's local time as milliseconds since 1970 UTC; nullopt when that local
// time does not exist on the server (summer-time gap) or cannot be represented.
std::optional<int64_t> ServerLocalToUtcMs(TDateTime serverLocal) {
  if (!std::isfinite(serverLocal) || serverLocal < 0 || serverLocal >= 2958466.0) {
    return std::nullopt;
  }
  const DateTimeParts p = DecodeDateTime(serverLocal);
  tm local{};
  local.tm_year = p.year - 1900;
  local.tm_mon = p.month - 1;
  local.tm_mday = p.day;
  local.tm_hour = p.hour;
  local.tm_min = p.minute;
  local.tm_sec = p.second;
  local.tm_isdst = -1;
  std::unique_lock zoneLock(LocalTimeMutex());
  const time_t t = mktime(&local);
  // mktime moves a time inside a summer-time gap (and fails with -1 on overflow, which is
  // also a real instant); only a time that reads back unchanged existed on this server.
  tm back{};
  const bool readBack = localtime_r(&t, &back) != nullptr;
  zoneLock.unlock();
  if (!readBack || back.tm_year != p.year - 1900 ||
      back.tm_mon != p.month - 1 || back.tm_mday != p.day || back.tm_hour != p.hour ||
      back.tm_min != p.minute || back.tm_sec != p.second) {
    return std::nullopt;
  }
  const int64_t offsetSeconds = back.tm_gmtoff;
  const int64_t localDays =
      date::sys_days{date::year{p.year} / date::month{static_cast<unsigned>(p.month)} /
                     date::day{static_cast<unsigned>(p.day)}}
          .time_since_epoch()
          .count();
  const int64_t localSeconds = localDays * 86400 + (p.hour * 60 + p.minute) * 60 + p.second;
  return (localSeconds - offsetSeconds) * 1000 + p.millisecond;
}

}  // namespace

const date::time_zone* FindZone(const std::string& name) {
  const ZoneIndex& zones = Zones();
  const auto it = zones.find(Lower(name));
  return it == zones.end() ? nullptr : it->second;
}

std::string THelperWrapper::SafeDatetimetostr(TDateTime v) const {
  return FormatDateTime(kDateTimePattern, v);
}

std::string THelperWrapper::SafeDatetostr(TDateTime v) const {
  return FormatDateTime(kDatePattern, v);
}

std::string THelperWrapper::Safetimetostr(TDateTime v) const {
  return FormatDateTime(kShortTimePattern, v);
}

TDateTime THelperWrapper::SafeStrToDatetime(const std::string& text) const {
  std::string s = text;
  for (char& c : s) {
    if (c == '-') c = '/';
  }
  size_t first = 0, last = s.size();
  while (first < last && IsBlankOrControl(s[first])) ++first;
  while (last > first && IsBlankOrControl(s[last - 1])) --last;
  // One pass from the left: each pair of blanks becomes one, so three become two.
  std::string cleaned;
  cleaned.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    cleaned += s[i];
    if (s[i] == ' ' && i + 1 < last && s[i + 1] == ' ') ++i;
  }
  if (auto v = ReadDateTime(cleaned, DateOrder::DayFirst)) return *v;
  if (auto v = ReadDateTime(cleaned, DateOrder::YearFirst)) return *v;
  return 0;
}

bool THelperWrapper::SafeStrTotime(const std::string& text, TDateTime& out) const {
  if (text.empty()) return false;
  Scanner sc(text);
  sc.Blanks();
  DateTimeParts p;
  if (!ReadClock(sc, /*minutesRequired=*/false, /*allowFraction=*/false, p)) return false;
  sc.Blanks();
  if (!sc.AtEnd()) return false;
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return false;
  out = static_cast<double>((p.hour * 60 + p.minute) * 60 + p.second) / 86400.0;
  return true;
}

TDateTime THelperWrapper::SafeStrTotime(const std::string& text) const {
  TDateTime t = 0;
  return SafeStrTotime(text, t) ? t : 0;
}

std::string THelperWrapper::ValidateTZID(const std::string& zone) const {
  if (zone == "0") return kCanaryZone;
  if (zone == "1") return kMadridZone;
  if (!zone.empty() && FindZone(zone) != nullptr) return zone;
  return kMadridZone;
}

TDateTime THelperWrapper::GetTimeInzoneTime(const std::string& zone, TDateTime serverLocal) const {
  try {
    // The configuration may spell the zone in any case; the database wants its own spelling.
    const date::time_zone* tz = FindZone(ValidateTZID(zone));
    if (tz == nullptr) return serverLocal;
    const std::optional<int64_t> utcMs = ServerLocalToUtcMs(serverLocal);
    if (!utcMs) return serverLocal;

    const date::sys_time<std::chrono::milliseconds> utc{std::chrono::milliseconds{*utcMs}};
    const auto local = tz->to_local(utc);
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::milliseconds> tod{local - day};

    DateTimeParts p;
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    p.hour = static_cast<int>(tod.hours().count());
    p.minute = static_cast<int>(tod.minutes().count());
    p.second = static_cast<int>(tod.seconds().count());
    p.millisecond = static_cast<int>(tod.subseconds().count());
    TDateTime v = 0;
    return EncodeDateTime(p, v) ? v : serverLocal;
  } catch (const std::exception&) {
    return serverLocal;
  }
}

std::string THelperWrapper::SanitizeFilename(const std::string& text, char replacement) const {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32) {
      c = replacement;
      continue;
    }
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = replacement;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace calv
