/*
 * Computes every reading of a simulated meter from the seed, the meter's link address and
 * measuring point, and the quarter, day or month asked for, so repeated calls give the same answer
 * and nothing is stored between them. Hash chains SplitMix over these inputs. QuarterValue and
 * Qualifier draw per-quarter numbers from it, Profile sums them into quarter, hourly or daily
 * records, and Closures and Events draw monthly and daily figures the same way. Windows are given
 * in wall-clock time, so each method scans the UTC instants around a window, tags each instant
 * through the zone with TagOf and keeps those whose tag falls inside. The free functions pack and
 * unpack tags in the 5- and 7-byte layouts.
 */
#include "metersim/meter_data.h"

#include <algorithm>

#include "base/date_time.h"

namespace calv::metersim {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr seconds kQuarter{900};
// Wall clocks stray at most this far from UTC, so a wall-clock window maps into the
// instants between its ends widened by this much.
constexpr hours kZoneReach{15};

// Scrambles a 64-bit value by adding a constant, then twice xoring in its high bits and
// multiplying, then xoring once more, so a change in one input bit spreads over the whole result.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Reads a wall-clock time as if it were UTC, with no offset; callers widen the result by
// kZoneReach to cover every real instant that could carry that wall-clock time.
SysSeconds AsSys(LocalSeconds t) { return SysSeconds(t.time_since_epoch()); }

// Rounds down to a multiple of 900 s, also before the epoch, where C++ division truncates toward
// zero: s = -1 gives (-1 - 900 + 1) / 900 = -1, so -900 rather than 0.
SysSeconds FloorQuarter(SysSeconds t) {
  const auto s = t.time_since_epoch().count();
  const auto q = kQuarter.count();
  return SysSeconds(seconds((s >= 0 ? s / q : (s - q + 1) / q) * q));
}

int64_t QuarterIndex(SysSeconds t) { return t.time_since_epoch().count() / kQuarter.count(); }

// Both ends are inclusive and only the wall-clock time is compared; the summer flag is ignored, so
// in a repeated autumn hour both instants with the same wall-clock time match.
bool InWindow(const TSimTag& tag, LocalSeconds from, LocalSeconds to) { return tag.local >= from && tag.local <= to; }

// Contract 1 bills six periods and their total, contract 2 three, contract 3 one.
int TariffsOf(int contract) { return contract == 1 ? 6 : contract == 2 ? 3 : 1; }

}  // namespace

// Keeps the zone pointer, which must stay valid and non-null while any method that tags times is
// called.
TMeterData::TMeterData(const TSimMeter& meter, uint64_t seed, const date::time_zone* zone)
    : meter_(meter), seed_(seed), zone_(zone) {}

// Folds in the seed, the low 32 bits of the link address, the measuring point shifted left one
// bit, then a, b and c, each with its own SplitMix round. b and c are scaled by different
// constants first, so the same number in different slots mixes differently. Callers give b or c
// separate ranges (10 + object, 20 + kind, contract * 16 + tariff) to get independent streams for
// the same a.
uint64_t TMeterData::Hash(uint64_t a, uint64_t b, uint64_t c) const {
  uint64_t h = SplitMix(seed_);
  h = SplitMix(h ^ static_cast<uint32_t>(meter_.linkAddress));
  h = SplitMix(h ^ (static_cast<uint64_t>(static_cast<uint32_t>(meter_.pm)) << 1));
  h = SplitMix(h ^ a);
  h = SplitMix(h ^ (b * 0x100000001B3ull));
  return SplitMix(h ^ (c * 0xC2B2AE3D27D4EB4Full));
}

// A configured non-zero serial is returned unchanged; otherwise the hash is reduced to
// 0..89,999,999 and raised by 10,000,000, giving an eight-digit number that stays fixed for the
// seed and meter.
uint32_t TMeterData::Serial() const {
  return meter_.serial != 0 ? meter_.serial : static_cast<uint32_t>(Hash(1, 2, 3) % 90000000u) + 10000000u;
}

// Maker 'Q' and serial 12345678 give "Q12345678".
std::string TMeterData::SerialNumber() const {
  std::string serial = std::to_string(Serial());
  serial.insert(serial.begin(), meter_.maker);
  return serial;
}

// Adds the UTC offset in force at t; the summer flag is set whenever that period has a non-zero
// daylight-saving amount.
TSimTag TMeterData::TagOf(SysSeconds t) const {
  const date::sys_info info = zone_->get_info(t);
  return {LocalSeconds((t + info.offset).time_since_epoch()), info.save != minutes(0)};
}

// object must be 0..5 to index kRange. Each value is the hash of the quarter and object reduced
// below its range, so active import lies in 0..399, and export is zero whenever the hash is not a
// multiple of 3.
uint32_t TMeterData::QuarterValue(SysSeconds end, int object) const {
  // Active import, active export, the four reactive quadrants (Wh and varh per quarter).
  static constexpr uint32_t kRange[6] = {400, 60, 150, 20, 10, 40};
  const uint64_t h = Hash(static_cast<uint64_t>(QuarterIndex(end)), 10 + static_cast<uint64_t>(object));
  if (object == 1 && h % 3 != 0) return 0;  // export only now and then
  return static_cast<uint32_t>(h % kRange[object]);
}

// About one quarter in 40 gets a qualifier with exactly one bit set, bit (h >> 8) % 8; all others
// get 0.
uint8_t TMeterData::Qualifier(SysSeconds end, int kind) const {
  const uint64_t h = Hash(static_cast<uint64_t>(QuarterIndex(end)), 20 + static_cast<uint64_t>(kind));
  return h % 40 == 0 ? static_cast<uint8_t>(1u << ((h >> 8) % 8)) : 0;
}

std::vector<TSimProfileRecord> TMeterData::Profile(iec::TCurveKind kind, LocalSeconds from, LocalSeconds to,
                                                   SysSeconds now) const {
  std::vector<TSimProfileRecord> out;
  if (to < from || kind == iec::TCurveKind::None) return out;
  // Only quarters already ended by now count; the far end is widened because a wall-clock time can
  // lie up to kZoneReach from its instant.
  const SysSeconds last = std::min(now, AsSys(to) + kZoneReach);
  // Starts on a quarter boundary kZoneReach before from read as UTC, so the earliest instant whose
  // tag can equal from is never skipped.
  for (SysSeconds t = FloorQuarter(AsSys(from) - kZoneReach); t <= last; t += kQuarter) {
    const TSimTag tag = TagOf(t);
    if (!InWindow(tag, from, to)) continue;
    const auto timeOfDay = tag.local - date::floor<days>(tag.local);
    SysSeconds first = t;  // the first quarter the record covers
    // Hourly records keep only tags on the full hour and sum that quarter and the three before, so
    // a record tagged 10:00 covers quarters ending 09:15 to 10:00.
    if (kind == iec::TCurveKind::Hourly) {
      if (timeOfDay % hours(1) != seconds(0)) continue;
      first = t - 3 * kQuarter;
    } else if (kind == iec::TCurveKind::Daily) {
      // Daily records keep only local midnight and sum from the quarter after the previous local
      // midnight up to t: the record tagged 2 March 00:00 covers quarters ending 1 March 00:15 to
      // 2 March 00:00, which is 96 on a plain day and fewer or more when summer time starts or
      // ends.
      if (timeOfDay != seconds(0)) continue;
      const LocalSeconds dayBefore = date::floor<days>(tag.local) - days(1);
      first = zone_->to_sys(dayBefore, date::choose::earliest) + kQuarter;
    }
    TSimProfileRecord rec;
    rec.tag = tag;
    // Each quarter's value is a fixed hash, so an hourly record equals the sum of its four quarter
    // records.
    for (SysSeconds q = first; q <= t; q += kQuarter) {
      for (int k = 0; k < 6; ++k) rec.values[static_cast<size_t>(k)] += QuarterValue(q, k);
    }
    for (int k = 0; k < 6; ++k) {
      // Qualifiers come from the closing quarter only; kind * 8 + k keeps each curve kind's
      // streams apart.
      rec.qualifiers[static_cast<size_t>(k)] = Qualifier(t, static_cast<int>(kind) * 8 + k);
    }
    out.push_back(rec);
  }
  return out;
}

std::vector<TSimClosure> TMeterData::Closures(int contract, LocalSeconds from, LocalSeconds to, SysSeconds now) const {
  std::vector<TSimClosure> out;
  if (to < from || contract < 1 || contract > 3) return out;
  using date::months;
  const date::year_month_day a{date::floor<days>(from)};
  const date::year_month_day b{date::floor<days>(to)};
  // Starts one month before from's month, because a month's closure ends on the first of the next
  // month: with from = 1 March 00:00, the February closure, ending exactly then, is the first one
  // inside the window.
  for (date::year_month m = a.year() / a.month() - months(1); m <= b.year() / b.month(); m += months(1)) {
    const LocalSeconds startLocal{date::local_days(m / 1)};
    const LocalSeconds endLocal{date::local_days((m + months(1)) / 1)};
    const SysSeconds start = zone_->to_sys(startLocal, date::choose::earliest);
    const SysSeconds end = zone_->to_sys(endLocal, date::choose::earliest);
    // Kept only if the month's wall-clock end is inside the window and its instant has passed.
    if (endLocal < from || endLocal > to || end > now) continue;
    // A running month count, year * 12 + month, that seeds the month's hashes and makes the
    // absolute registers grow from month to month.
    const auto monthIndex = static_cast<uint64_t>(static_cast<int>(m.year()) * 12 + static_cast<unsigned>(m.month()));
    // Tariff 0 is the total, so the loop runs TariffsOf + 1 times: seven closures for contract 1,
    // four for contract 2 and two for contract 3.
    for (int tariff = 0; tariff <= TariffsOf(contract); ++tariff) {
      auto h = [&](uint64_t what) { return Hash(monthIndex, static_cast<uint64_t>(contract * 16 + tariff), what); };
      TSimClosure c;
      c.tariff = tariff;
      c.activeInc = static_cast<uint32_t>(h(1) % 300000);
      // An absolute register is a month-driven base wrapped below 100,000,000, computed in 64 bits
      // before narrowing, plus this month's increment.
      c.activeAbs = static_cast<uint32_t>(monthIndex * 250000 % 100000000) + c.activeInc;
      c.inductiveInc = static_cast<uint32_t>(h(2) % 80000);
      c.inductiveAbs = static_cast<uint32_t>(monthIndex * 60000 % 100000000) + c.inductiveInc;
      c.capacitiveInc = static_cast<uint32_t>(h(3) % 20000);
      c.capacitiveAbs = static_cast<uint32_t>(monthIndex * 15000 % 100000000) + c.capacitiveInc;
      c.maxDemand = static_cast<uint32_t>(h(4) % 15000);
      c.excess = h(5) % 4 == 0 ? static_cast<uint32_t>(h(6) % 500) : 0;
      c.activeQ = Qualifier(end, 100 + tariff);
      c.start = TagOf(start);
      c.end = TagOf(end);
      const auto quarters = (end - start) / kQuarter;
      // A 31-day month with no time change has 2976 quarters, so 1 + h(7) % 2976 puts the maximum
      // somewhere from the end of the first quarter to the end of the month.
      c.maxTime = TagOf(start + kQuarter * static_cast<int64_t>(1 + h(7) % static_cast<uint64_t>(quarters)));
      out.push_back(c);
    }
  }
  return out;
}

std::vector<TSimEvent> TMeterData::Events(TEventTypeIEC group, LocalSeconds from, LocalSeconds to,
                                          SysSeconds now) const {
  std::vector<std::pair<SysSeconds, TSimEvent>> found;
  if (to < from) return {};
  const auto g = static_cast<uint64_t>(group);
  const SysSeconds lo = AsSys(from) - kZoneReach;
  const SysSeconds hi = std::min(now, AsSys(to) + kZoneReach);
  // add drops instants outside [lo, hi] first, then those whose tag falls outside the wall-clock
  // window; second is the instant's seconds within its minute.
  auto add = [&](SysSeconds t, uint8_t address, uint8_t status) {
    if (t < lo || t > hi) return;
    TSimEvent e;
    e.tag = TagOf(t);
    if (!InWindow(e.tag, from, to)) return;
    e.address = address;
    e.status = status;
    e.second = static_cast<int>((t.time_since_epoch() % std::chrono::minutes(1)).count());
    found.emplace_back(t, e);
  };
  // A few events a day; the contracts' own groups more rarely.
  const int perDay = g >= 7 ? 2 : 3;
  // One pass per UTC day touching [lo, hi]: the day gets 0 to perDay - 1 events, each with a
  // second of the day, a code 1..20 and a status 0..7, all drawn from separate c values of the
  // day's hash.
  for (auto d = date::floor<days>(lo); d <= hi; d += days(1)) {
    const auto day = static_cast<uint64_t>(d.time_since_epoch().count());
    const int n = static_cast<int>(Hash(day, g, 1) % static_cast<uint64_t>(perDay));
    for (int i = 0; i < n; ++i) {
      const auto at = static_cast<int64_t>(Hash(day, g, 10 + static_cast<uint64_t>(i)) % 86400);
      const auto address = static_cast<uint8_t>(1 + Hash(day, g, 20 + static_cast<uint64_t>(i)) % 20);
      const auto status = static_cast<uint8_t>(Hash(day, g, 30 + static_cast<uint64_t>(i)) % 8);
      add(SysSeconds(d) + seconds(at), address, status);
    }
  }
  if (group == TEventTypeIEC::TSincronizacion_y_cambio_de_hora) {
    // Changes of summer time: code 50 when it starts, 51 when it ends.
    for (date::sys_info info = zone_->get_info(lo); info.end <= hi; info = zone_->get_info(info.end)) {
      const bool summerNext = zone_->get_info(info.end).save != minutes(0);
      add(info.end, summerNext ? 50 : 51, 1);
    }
  }
  // Daily events come out in random order within their day and the time changes are appended last,
  // so a stable sort by instant is needed for oldest first.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<TSimEvent> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Minute in 6 bits, hour in 5 bits with the summer flag in bit 7, day in 5 bits with the ISO
// weekday 1..7 in bits 5-7, month in 4 bits, then year minus 2000; Friday 15 March 2024 gives a
// day byte of 15 | 5 << 5 = 0xAF.
iec::TTimeA EncodeTagA(const TSimTag& tag) {
  const auto day = date::floor<days>(tag.local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{tag.local - day};
  const unsigned weekday = date::weekday{day}.iso_encoding();
  return {
      static_cast<uint8_t>(hms.minutes().count() & 0x3F),
      static_cast<uint8_t>((hms.hours().count() & 0x1F) | (tag.summer ? 0x80 : 0x00)),
      static_cast<uint8_t>((static_cast<unsigned>(ymd.day()) & 0x1F) | (weekday << 5)),
      static_cast<uint8_t>(static_cast<unsigned>(ymd.month()) & 0x0F),
      static_cast<uint8_t>((static_cast<int>(ymd.year()) - 2000) & 0xFF),
  };
}

// Second 37 puts 37 << 2 = 0x94 in the second byte; the year byte is cut to 7 bits.
std::array<uint8_t, 7> EncodeTagB(const TSimTag& tag, int second) {
  const iec::TTimeA a = EncodeTagA(tag);
  // The leading little-endian word: milliseconds (always 0 here) in bits 0-9, seconds in 10-15.
  return {0, static_cast<uint8_t>((second & 0x3F) << 2), a[0], a[1], a[2], a[3], static_cast<uint8_t>(a[4] & 0x7F)};
}

// A type-a tag has no seconds, so the result falls on a whole minute; out is left untouched when
// false is returned.
bool DecodeTagA(const TEtiquetastiempo& tag, LocalSeconds& out) {
  if (!IsValidDate(tag.AYear, tag.AMonth, tag.ADay) || tag.AHour > 23 || tag.AMinute > 59) return false;
  const date::year_month_day ymd{date::year(tag.AYear), date::month(tag.AMonth), date::day(tag.ADay)};
  out = LocalSeconds(date::local_days(ymd)) + hours(tag.AHour) + minutes(tag.AMinute);
  return true;
}

}  // namespace calv::metersim
