/*
 * Decides whether a forwarding client's address may connect and describes the rules for the log.
 * The constructor parses the comma-separated white and black lists and the from/to time lists
 * once. Allow checks addresses only at times inside a valid window when windows are set, and
 * GetFilterInfo reports the same rules in words, marking the windows that Allow ignores.
 */
#include "forwarding/ip_filtering.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace calv {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  // Every byte up to and including a space counts as blank, so control characters are cut as well.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::vector<std::string> Parts(const std::string& text) {
  std::vector<std::string> out;
  const std::string lower = Lower(text);
  size_t start = 0;
  for (;;) {
    const size_t comma = lower.find(',', start);
    const std::string part = Trim(lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Milliseconds since midnight of a date-time value.
int64_t TimeOfDayMs(TDateTime v) {
  constexpr int64_t kDayMs = 86400000;
  const double day = std::floor(v);
  // The day fraction 0.5 gives 43200000. Rounding just below midnight can reach a whole day, which
  // the next line turns back to 0.
  auto ms = static_cast<int64_t>(std::llround((v - day) * static_cast<double>(kDayMs)));
  return ms >= kDayMs ? ms - kDayMs : ms;
}

}  // namespace

TIPFiltering::TIPFiltering(const TIPFilterDef& def) {
  WHITELIST = Parts(def.WHITELIST);
  BLACKLIST = Parts(def.BLACKLIST);
  IPFiltered = !WHITELIST.empty() || !BLACKLIST.empty();
  for (const auto& part : Parts(def.TIMEFILTERFROM)) {
    TDateTime t = 0;
    // Times that do not parse are dropped, so the two lists can end up with different lengths.
    if (HelperWrapper.SafeStrTotime(part, t)) ATIMEFILTERFROM.push_back(t);
  }
  for (const auto& part : Parts(def.TIMEFILTERTO)) {
    TDateTime t = 0;
    if (HelperWrapper.SafeStrTotime(part, t)) ATIMEFILTERTO.push_back(t);
  }
  // Windows pair from and to by position. "08:00,20:00" against "12:00" gives two against one, so
  // no time filtering applies.
  TimeFiltered = !ATIMEFILTERFROM.empty() && ATIMEFILTERFROM.size() == ATIMEFILTERTO.size();
}

bool TIPFiltering::Matches(const std::string& entry, const std::string& address) {
  if (entry.empty() || address.size() < entry.size() || address.compare(0, entry.size(), entry) != 0) return false;
  if (address.size() == entry.size() || entry.back() == '.') return true;
  return address[entry.size()] == '.';
}

bool TIPFiltering::Allow(const std::string& address) const { return Allow(address, Now()); }

bool TIPFiltering::Allow(const std::string& address, TDateTime now) const {
  const std::string a = Trim(Lower(address));
  if (TimeFiltered) {
    const int64_t t = TimeOfDayMs(now);
    bool inside = false;
    for (size_t i = 0; i < ATIMEFILTERFROM.size() && !inside; ++i) {
      const int64_t from = TimeOfDayMs(ATIMEFILTERFROM[i]);
      const int64_t to = TimeOfDayMs(ATIMEFILTERTO[i]);
      // A window that crosses midnight or has equal ends does not count.
      inside = to > from && from <= t && t <= to;
    }
    // Outside every window the address rules do not apply, so with a window from 08:00 to 18:00
    // any client is allowed at 20:00.
    if (!inside) return true;
  }
  auto any = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return Matches(e, a); });
  };
  // An empty whitelist lets in everyone not on the blacklist. Otherwise the blacklist still
  // overrides a whitelist match.
  if (WHITELIST.empty()) return !any(BLACKLIST);
  return any(WHITELIST) && !any(BLACKLIST);
}

std::vector<std::string> TIPFiltering::GetFilterInfo() const {
  std::vector<std::string> out;
  if (IPFiltered && WHITELIST.empty()) {
    out.push_back("All IP/s-range/s are accepted to connect except : ");
    for (const auto& e : BLACKLIST) out.push_back("  -> " + e);
  } else if (IPFiltered) {
    out.push_back("Only this IP/s-range/s is/are accepted to connect : ");
    for (const auto& e : WHITELIST) out.push_back("  -> " + e);
    if (!BLACKLIST.empty()) {
      out.push_back("This IP/s-range/s is/are blocked : ");
      for (const auto& e : BLACKLIST) out.push_back("  -> " + e);
    }
  } else {
    out.push_back("No IP filtering rules defined!");
  }
  out.push_back(std::string(30, '-'));
  if (TimeFiltered) {
    out.push_back("Filering is only applied on this timetable:");
    for (size_t i = 0; i < ATIMEFILTERFROM.size(); ++i) {
      // Uses the same rule as Allow, so a window whose end is not after its start is marked as
      // ignored.
      const bool ignored = TimeOfDayMs(ATIMEFILTERTO[i]) <= TimeOfDayMs(ATIMEFILTERFROM[i]);
      out.push_back(std::string(ignored ? "  -> Ignoring rule From " : "  -> From ") +
                    HelperWrapper.Safetimetostr(ATIMEFILTERFROM[i]) + "hs To " +
                    HelperWrapper.Safetimetostr(ATIMEFILTERTO[i]) + "hs");
    }
  } else if (ATIMEFILTERFROM.empty() && ATIMEFILTERTO.empty()) {
    out.push_back("No time filtering rules defined!");
  } else {
    // Reached when only one list has entries or the parsed lists differ in length, the cases where
    // TimeFiltered stays false.
    out.push_back("Elements does not match on time filter window configuration, No time filtering active ! ");
  }
  return out;
}

}  // namespace calv
