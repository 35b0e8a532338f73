/*
 * Turns the records a meter sends for a load profile into checked hourly or quarter-hourly curves,
 * and decides whether a day is read, must be read again, or lacks records the meter says it has
 * not got. IntervalEnds gives the wall-clock interval ends of a period in the meter's zone.
 * TProfileDayBuffer takes records one at a time through Put and orders them by those ends; it
 * holds a record that arrives out of order until the next record shows which side jumped, and
 * builds the curve arrays on demand. ConcludeDay and ConcludePart weigh a finished read against
 * the TPartDue left by earlier reads and then update or clear it, and DueText and DueFromText
 * store that state as tab-separated lines. Times are TDateTime day counts, compared as whole
 * minutes through MinuteKey.
 */
#include "iec/iec_profile_day.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/helper_wrapper.h"
#include "iec/iec_time.h"

namespace calv::iec {

namespace {

// One second as a fraction of a day, the slack RecordFits allows on both edges of the period.
constexpr double kSecondDays = 1.0 / 86400;

// Any kind other than QuarterHourly, Daily included, counts as 60 minutes.
int IntervalMinutes(TCurveKind kind) { return kind == TCurveKind::QuarterHourly ? 15 : 60; }

// Rounds a day count to the nearest whole minute, so times that differ only by floating-point
// noise compare equal: 0.5 days gives 720.
int64_t MinuteKey(TDateTime v) { return static_cast<int64_t>(std::llround(v * 1440.0)); }

using LocalMinutes = date::local_time<std::chrono::minutes>;
// Day 0 of TDateTime, so ToLocal and FromLocal convert between day counts and local wall-clock
// minutes: 1.25 maps to 1899-12-31 06:00.
const date::local_days kDayZero{date::year(1899) / 12 / 30};

LocalMinutes ToLocal(TDateTime v) { return LocalMinutes(kDayZero) + std::chrono::minutes(MinuteKey(v)); }
TDateTime FromLocal(LocalMinutes t) { return static_cast<double>((t - LocalMinutes(kDayZero)).count()) / 1440.0; }

}  // namespace

// Upper bound on reply frames for a read. Daily reads get one plus the margin; curves get one per
// interval in the span, plus one, plus an hour's worth of intervals, plus the margin. A full
// hourly day gives 24 + 1 + 1 = 26 plus the margin, and a quarter-hourly day gives 96 + 1 + 4 =
// 101 plus it. A span whose end is before its start counts as zero minutes.
size_t ProfileFramesCap(TCurveKind kind, TDateTime from, TDateTime to) {
  if (kind == TCurveKind::Daily) return 1 + kReplyFramesMargin;
  const auto minutes = static_cast<size_t>(std::max<int64_t>(0, MinuteKey(to) - MinuteKey(from)));
  const auto per = static_cast<size_t>(IntervalMinutes(kind));
  return minutes / per + 1 + 60 / per + kReplyFramesMargin;
}

std::string PhaseEndText(TPhaseEnd end) {
  switch (end) {
    case TPhaseEnd::EndOfData: return "end of data";
    case TPhaseEnd::NoAnswer: return "no answer";
    case TPhaseEnd::NotEnded: return "no end of data";
    case TPhaseEnd::BadRecord: return "bad record";
    case TPhaseEnd::Cut: return "reply cut";
    case TPhaseEnd::Stopped: return "stopped";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

TRecordFit RecordFits(TDateTime when, TDateTime from, TDateTime to, TDateTime latestAllowed) {
  // The window test comes first, so a record outside the period reads OutsideWindow even when it
  // also lies past latestAllowed.
  if (when < from - kSecondDays || when > to + kSecondDays) return TRecordFit::OutsideWindow;
  if (when > latestAllowed) return TRecordFit::InFuture;
  return TRecordFit::Fits;
}

bool OnGrid(TCurveKind kind, const TEtiquetastiempo& tag) {
  // Daily curves are tested on the whole hour, as hourly ones are.
  return tag.AMinute % (kind == TCurveKind::QuarterHourly ? 15 : 60) == 0;
}

std::string RecordDroppedLine(const std::string& what, TRecordFit why) {
  switch (why) {
    case TRecordFit::InFuture: return what + " dropped: later than the meter's clock";
    case TRecordFit::OutOfOrder: return what + " dropped: not later than the record before it";
    case TRecordFit::OutOfPlace: return what + " dropped: ahead of the records the meter sent after it";
    case TRecordFit::OffGrid:
      return what + " dropped: not at the end of one of the profile's intervals";
    // OutsideWindow and any other value share this text.
    default: return what + " dropped: outside the period asked for";
  }
}

std::string RecordName(const TProfileRecord& rec) {
  if (rec.record.Fecha.empty()) return "Record without a time tag";
  return "Record " + rec.record.Fecha + SeasonText(rec.record.hora_Verano);
}

std::optional<std::string> RecordRefusedLine(const TProfileRecord& rec) {
  // A record with an empty reason gives no line.
  if (rec.reason.empty()) return std::nullopt;
  return RecordName(rec) + " refused: " + rec.reason;
}

std::string ClosureName(const TClosureRecord& rec) {
  return "Closure of contract " + std::to_string(rec.closure.contrato) + " tariff " +
         std::to_string(rec.closure.tarifa) + " ending " + FormatReadingTime(rec.end) + SeasonText(rec.end.H_verano);
}

std::string EventName(const TIncidenciaIEC& event) {
  // An event whose date EventDateTime cannot build is still named, with fixed text in place of its
  // time.
  const std::optional<TDateTime> at = EventDateTime(event);
  return "Event " + std::to_string(event.SPA) + " of " +
         (at ? FormatDateTime("yyyy-mm-dd hh:nn:ss", *at) : std::string("an impossible date"));
}

std::vector<TIntervalEnd> IntervalEnds(TCurveKind kind, TDateTime from, TDateTime to, const std::string& zone) {
  // Each end carries its wall-clock time and whether summer time applies there, and a period whose
  // end is not after its start gives none. A daily profile has one end, at to; its flag comes from
  // the zone's rule at that local time, taking the later instant if the time is ambiguous, and it
  // is winter time when the zone is unknown.
  std::vector<TIntervalEnd> out;
  if (!(to > from)) return out;
  const date::time_zone* tz = FindZone(zone);
  if (kind == TCurveKind::Daily) {
    const auto at = tz == nullptr ? std::nullopt : std::optional(tz->to_sys(ToLocal(to), date::choose::latest));
    out.push_back({to, at && tz->get_info(*at).save != std::chrono::minutes(0)});
    return out;
  }
  const std::chrono::minutes step(IntervalMinutes(kind));
  // The first end after the start, on a whole hour or quarter of the meter's clock.
  const LocalMinutes start = ToLocal(from);
  // Minutes since day zero are rounded down to a step and advanced by one step, so the first end
  // lies strictly after from: 00:00 gives 01:00 hourly, and 00:10 gives 00:15 quarter-hourly. Day
  // zero starts at midnight, so these multiples fall on whole hours and quarters.
  const LocalMinutes firstEnd = LocalMinutes((start.time_since_epoch() / step + 1) * step);
  // Without a known zone every end is winter time and the loop steps in local minutes, up to and
  // including to.
  if (tz == nullptr) {
    for (LocalMinutes t = firstEnd; t <= ToLocal(to); t += step) out.push_back({FromLocal(t), false});
    return out;
  }
  // Stepped in universal time, so the hour summer time skips has no end and the hour it
  // repeats has two.
  const auto first = tz->to_sys(firstEnd, date::choose::earliest);
  // The first end was mapped to its earlier instant and to is mapped to its later one, so both
  // passes of a repeated hour inside the period are covered.
  const auto last = tz->to_sys(ToLocal(to), date::choose::latest);
  for (auto t = first; t <= last; t += step) {
    // Each instant goes back to wall-clock time with the offset in force there, and its save field
    // sets the summer flag.
    const date::sys_info info = tz->get_info(t);
    const auto local = std::chrono::duration_cast<std::chrono::minutes>((t + info.offset).time_since_epoch());
    out.push_back({FromLocal(LocalMinutes(local)), info.save != std::chrono::minutes(0)});
  }
  return out;
}

std::string IntervalText(const TIntervalEnd& end) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", end.when) + SeasonText(end.summer);
}

std::vector<std::string> IntervalTexts(const std::vector<TIntervalEnd>& ends) {
  std::vector<std::string> out;
  out.reserve(ends.size());
  for (const TIntervalEnd& e : ends) out.push_back(IntervalText(e));
  return out;
}

TProfileDayBuffer::TProfileDayBuffer(TCurveKind kind, TDateTime from, TDateTime to, TDateTime latestAllowed,
                                     const std::string& zone)
    : kind_(kind), from_(from), to_(to), latestAllowed_(latestAllowed), zoned_(FindZone(zone) != nullptr) {
  const double step = IntervalMinutes(kind) / 1440.0;
  // The ends from the one at the period's start (the interval before it) on.
  for (const TIntervalEnd& e : IntervalEnds(kind, from - step, to, zone)) {
    // Each place keeps the minute key, the flag and WinterMinute's value, which is the order every
    // comparison below uses. Orders are in minutes, since Settle compares their gaps with the
    // step.
    ends_.push_back({MinuteKey(e.when), e.summer, WinterMinute(e.when, e.summer)});
  }
  // The stable sort by minute keeps two ends with the same wall-clock minute in the order
  // IntervalEnds produced them.
  std::stable_sort(ends_.begin(), ends_.end(),
                   [](const TEndPlace& a, const TEndPlace& b) { return a.minute < b.minute; });
  const auto start = std::lower_bound(ends_.begin(), ends_.end(), MinuteKey(from),
                                      [](const TEndPlace& e, int64_t m) { return e.minute < m; });
  // startOrder_ is the order of the end at from, or from read as winter time when no end falls
  // there; Settle measures the first record's gap from it.
  startOrder_ = start != ends_.end() && start->minute == MinuteKey(from) ? start->order : WinterMinute(from, false);
}

int64_t TProfileDayBuffer::Order(const TProfileRecord& rec, TDateTime when) const {
  // A record's place is the end at its minute with the same summer flag. Failing that, in a zone,
  // it is the only end at that minute; otherwise it is WinterMinute of the record's own time and
  // flag.
  const int64_t minute = MinuteKey(when);
  const bool summer = rec.record.hora_Verano;
  const auto [lo, hi] = std::equal_range(ends_.begin(), ends_.end(), TEndPlace{minute, false, 0},
                                         [](const TEndPlace& a, const TEndPlace& b) { return a.minute < b.minute; });
  for (auto e = lo; e != hi; ++e) {
    if (e->summer == summer) return e->order;
  }
  // A flag the zone does not give this time: the one end of that wall-clock time.
  if (zoned_ && hi - lo == 1) return lo->order;
  return WinterMinute(when, summer);
}

TRecordFit TProfileDayBuffer::Put(const TProfileRecord& rec, TDateTime when, size_t id) {
  const TRecordFit fit = RecordFits(when, from_, to_, latestAllowed_);
  if (fit != TRecordFit::Fits) return fit;
  // These bounds keep Fill's hour slot within 0-23 and its quarter index within 0-3.
  if (rec.tag.AHour > 23 || rec.tag.AMinute / 15 > 3) return TRecordFit::OutsideWindow;  // the decoder rejects these
  // A record between two interval ends would take the slot of the one before it.
  if (!OnGrid(kind_, rec.tag)) return TRecordFit::OffGrid;
  // kept is false for a record at from's own minute, the close of the interval before the period:
  // it fixes the order, but Empty, Latest, Has and Fill skip it.
  TTaken t{rec, when, Order(rec, when), id, MinuteKey(when) != MinuteKey(from_)};
  // A held record is settled before this one is placed, with this one as the witness that decides
  // it.
  if (held_) Settle(&t);
  // Any change invalidates the cached curves.
  filled_ = false;
  // Only a strictly later order extends the list, so taken_ stays in strictly rising order. A
  // record at or before the last place, a duplicate included, is held until the next Put or
  // Finish; Put still returns Fits for it, and a later refusal shows up through TakeRefused.
  if (taken_.empty() || t.order > taken_.back().order) {
    taken_.push_back(std::move(t));
  } else {
    held_ = std::move(t);
  }
  return TRecordFit::Fits;
}

void TProfileDayBuffer::Finish() {
  // Until this runs, a held record is neither taken nor refused, so it belongs after the last Put
  // and before the results or TakeRefused are read.
  if (held_) Settle(nullptr);
}

// Precondition: held_ is set. The record was held because its order is at most taken_.back()'s, so
// jumped below never reaches the end of taken_.
void TProfileDayBuffer::Settle(const TTaken* next) {
  TTaken r = std::move(*held_);
  held_.reset();
  const int64_t step = IntervalMinutes(kind_);
  // The records taken at or after its place: those it says jumped ahead, if it is right.
  const auto jumped = std::lower_bound(taken_.begin(), taken_.end(), r.order,
                                       [](const TTaken& t, int64_t order) { return t.order < order; });
  const auto refuseJumped = [&] {
    for (auto t = jumped; t != taken_.end(); ++t) Refuse(*t, TRecordFit::OutOfPlace);
    taken_.erase(jumped, taken_.end());
    filled_ = false;
  };
  bool theyJumped = false;
  if (r.order < jumped->order) {
    // It names a place no record took: the next record tells whether the meter goes on from
    // it (up to the records that jumped, or onto the place of the first of them). Without
    // one, which of them is out of place is not known, and neither is kept.
    if (next == nullptr) {
      refuseJumped();
      Refuse(r, TRecordFit::OutOfOrder);
      return;
    }
    // Example with hourly orders 60, 120 and 300 taken and a held 180, where jumped is 300: a next
    // record at 240 lies in (180, 300], so 300 is refused as out of place and 180 is kept. A next
    // record at 360 leaves 300 in place and refuses 180.
    theyJumped = next->order > r.order && next->order <= jumped->order;
  } else {
    // The place of a record taken: that one and those after it jumped when a hole lies before
    // it that this record may close, and the next record follows this one without a hole.
    const int64_t before = jumped == taken_.begin() ? startOrder_ : (jumped - 1)->order;
    // Example with 60 and 180 taken, a held 180 and a next record at 240: the gap 180 - 60 exceeds
    // 60 and 240 follows 180 by one step, so the earlier 180 is refused and the held one is kept.
    // A gap of one step refuses the held one.
    theyJumped = r.order - before > step && (next == nullptr || next->order == r.order + step);
  }
  if (!theyJumped) {
    Refuse(r, TRecordFit::OutOfOrder);
    return;
  }
  // Everything from jumped on is erased, so appending r keeps taken_ in rising order.
  refuseJumped();
  taken_.push_back(std::move(r));
}

void TProfileDayBuffer::Refuse(const TTaken& t, TRecordFit why) { refused_.push_back({t.id, RecordName(t.rec), why}); }

// Hands over the refusals gathered so far and starts a fresh list.
std::vector<TProfileDayBuffer::TRefused> TProfileDayBuffer::TakeRefused() { return std::exchange(refused_, {}); }

bool TProfileDayBuffer::Empty() const {
  // True also when the only record taken is the one at from.
  return std::none_of(taken_.begin(), taken_.end(), [](const TTaken& t) { return t.kept; });
}

TDateTime TProfileDayBuffer::Latest() const {
  // Stays 0 when no record is kept.
  TDateTime latest = 0;
  for (const TTaken& t : taken_) {
    if (t.kept && t.when > latest) latest = t.when;
  }
  return latest;
}

bool TProfileDayBuffer::Has(const TIntervalEnd& end) const {
  // An end counts only when a kept record has exactly its order, so the summer and winter ends of
  // a repeated hour are told apart.
  const int64_t order = WinterMinute(end.when, end.summer);
  return std::any_of(taken_.begin(), taken_.end(), [&](const TTaken& t) { return t.kept && t.order == order; });
}

std::vector<TIntervalEnd> TProfileDayBuffer::Missing(const std::vector<TIntervalEnd>& ends) const {
  std::vector<TIntervalEnd> missing;
  for (const TIntervalEnd& e : ends) {
    if (!Has(e)) missing.push_back(e);
  }
  return missing;
}

// Rebuilds the cached arrays from kept records only after a change, writing members that const
// methods reach. Each record goes to the slot of its hour; for quarter-hourly curves it goes into
// one of four arrays chosen by its quarter. A later record for the same slot overwrites the
// earlier one.
void TProfileDayBuffer::Fill() const {
  if (filled_) return;
  hourly_ = {};
  quarterly_ = {};
  for (const TTaken& t : taken_) {
    if (!t.kept) continue;
    const int hour = t.rec.tag.AHour;
    auto& slots = kind_ == TCurveKind::QuarterHourly ? quarterly_[static_cast<size_t>(t.rec.tag.AMinute / 15)] : hourly_;
    size_t slot = static_cast<size_t>(hour);
    const TDataCurvaDiaria& held = slots[slot];
    // When the slot already holds a summer record of the same date and this one is winter time, it
    // is the second pass of the repeated hour and goes to slot 24. Because taken_ is in time
    // order, the summer record arrives first.
    if (!held.Fecha.empty() && held.Fecha == t.rec.record.Fecha && held.hora_Verano && !t.rec.record.hora_Verano) {
      slot = 24;
    }
    slots[slot] = t.rec.record;
  }
  filled_ = true;
}

const TDataCurvaHoraria& TProfileDayBuffer::Hourly() const {
  Fill();
  return hourly_;
}

const TDataCurvaQHoraria& TProfileDayBuffer::QuarterHourly() const {
  Fill();
  return quarterly_;
}

// ---------------------------------------------------------------------------------------

namespace {

bool SameEnd(const TIntervalEnd& a, const TIntervalEnd& b) {
  // Compares whole minutes and the summer flag, so floating-point noise in when does not matter.
  return MinuteKey(a.when) == MinuteKey(b.when) && a.summer == b.summer;
}
bool Holds(const std::vector<TIntervalEnd>& ends, const TIntervalEnd& e) {
  return std::any_of(ends.begin(), ends.end(), [&](const TIntervalEnd& x) { return SameEnd(x, e); });
}
// In time order (the summer end of the repeated hour first).
void Order(std::vector<TIntervalEnd>& ends) {
  std::sort(ends.begin(), ends.end(), [](const TIntervalEnd& a, const TIntervalEnd& b) {
    return WinterMinute(a.when, a.summer) < WinterMinute(b.when, b.summer);
  });
}

std::string ReadsNotCleanText(int reads) {
  // Counts of 0 and 1 give the same singular text.
  if (reads <= 1) return "a read not clean";
  if (reads == 2) return "a second read not clean";
  return std::to_string(reads) + " reads not clean";
}

std::string WithoutAndNotKept(const std::vector<std::string>& without, const std::set<std::string>& notKept,
                              size_t atMost) {
  // Each list shows at most atMost names, and notKept comes out in the set's sorted order.
  std::string out;
  if (!without.empty()) out += ", without " + std::to_string(without.size()) + " records" + Listed(without, atMost);
  if (!notKept.empty()) out += "; not kept" + Listed(std::vector<std::string>(notKept.begin(), notKept.end()), atMost);
  return out;
}

}  // namespace

// An end is the meter's word of absence when it lies strictly between two consecutive records the
// meter sent, or before the first one. It also counts when it lies after the last record, if the
// meter ended its data and the period is over. A gap counts only if the doubt count at its start
// equals the count at the end of the phase, and every record refused inside the gap was refused by
// the read before as well. Names refused in a gap that counts go to notKept.
TMeterWord MeterSaysAbsent(const std::vector<TIntervalEnd>& ends, const TPhaseTrace& trace,
                           const std::map<std::string, std::string>& refusedBefore, bool periodOver) {
  TMeterWord word;
  // The answer the gap starts after: none yet is the confirmation.
  std::optional<int64_t> after;
  uint64_t afterDoubts = trace.startDoubts;
  bool refusedAgain = true;  // every record refused since `after` was refused at the read before
  std::set<std::string> refusedHere;
  const auto confirm = [&](std::optional<int64_t> before) {
    if (afterDoubts != trace.endDoubts || !refusedAgain) return;
    for (const TIntervalEnd& e : ends) {
      const int64_t key = WinterMinute(e.when, e.summer);
      if ((!after || key > *after) && (!before || key < *before)) word.absent.push_back(e);
    }
    word.notKept.insert(refusedHere.begin(), refusedHere.end());
  };
  for (const TPhaseTrace::TAnswer& a : trace.answers) {
    switch (a.kind) {
      case TPhaseTrace::TKind::Refused:
        // A refusal neither ends the gap nor resets the doubt count; it only decides whether the
        // gap may count.
        refusedAgain = refusedAgain && refusedBefore.count(a.key) != 0;
        refusedHere.insert(a.name);
        continue;
      case TPhaseTrace::TKind::Record:
        confirm(a.order);
        after = a.order;
        break;
      case TPhaseTrace::TKind::End:
        // Answers after the end of data are not read, and a trace without an end confirms nothing
        // after its last record.
        if (periodOver) confirm(std::nullopt);
        return word;
    }
    // Only records get here: the gap after a record starts from that record's doubt count, with no
    // refusals seen yet.
    afterDoubts = a.doubts;
    refusedAgain = true;
    refusedHere.clear();
  }
  return word;
}

// The same day when from matches to the minute.
bool TPartDue::IsDay(TDateTime day) const { return MinuteKey(from) == MinuteKey(day); }

std::pair<TDateTime, TDateTime> DueDayWindow(TCurveKind kind, TDateTime day, TDateTime from, TDateTime to,
                                             const std::string& zone, const std::optional<TPartDue>& due) {
  // Narrows a repeat read of a day so it starts shortly before the first lacking end. The full
  // window stays when nothing is due for this day, nothing lacks, the profile is daily, or no
  // lacking end is among the day's ends.
  if (!due || !due->IsDay(day) || due->lacking.empty() || kind == TCurveKind::Daily) return {from, to};
  const std::vector<TIntervalEnd> ends = IntervalEnds(kind, from, to, zone);
  const auto first =
      std::find_if(ends.begin(), ends.end(), [&](const TIntervalEnd& e) { return Holds(due->lacking, e); });
  if (first == ends.end()) return {from, to};
  // A request names wall-clock times, and the meter sends what lies within them: the read
  // starts at an end before every wall-clock time from the first lacking on, which the hour
  // repeated the night summer time ends shows again after later ones.
  int64_t earliest = MinuteKey(first->when);
  // Hourly example: the first lacking end is 05:00, so earliest is 05:00 and before steps back to
  // the 04:00 end, and the read starts at 04:00.
  for (auto e = first; e != ends.end(); ++e) earliest = std::min(earliest, MinuteKey(e->when));
  auto before = first;
  while (before != ends.begin() && MinuteKey(before->when) >= earliest) --before;
  // When every end from the start on is at or after earliest, the full window stays.
  if (MinuteKey(before->when) >= earliest) return {from, to};
  return {std::max(from, before->when), to};
}

// Weighs one read of a day against what earlier reads left due. It says whether to keep the read's
// records, whether the day is done and which lines to log, and it updates, replaces or clears due
// in place. For curves read.records must be set, and its window may be narrower than the day.
TDayConclusion ConcludeDay(TCurveKind kind, const TDayRead& read, const std::string& zone, std::optional<TPartDue>& due,
                           const std::string& meter, const std::string& what) {
  const std::vector<TIntervalEnd> dayEnds = IntervalEnds(kind, read.from, read.to, zone);
  const TProfileDayBuffer* records = read.records;
  const TDateTime readFrom = records != nullptr ? records->From() : read.from;
  const TDateTime readTo = records != nullptr ? records->To() : read.to;
  // The meter's clock must pass the read's end by kDayCloseMarginDays before its silence counts as
  // absence.
  const bool periodOver = read.meterNow >= readTo + kDayCloseMarginDays;
  if (due && !due->IsDay(read.day)) due.reset();
  // A first read of the day starts with every end of the day lacking.
  TPartDue next = due.value_or(TPartDue{DateText(read.day), read.day, dayEnds, {}, {}, {}, 0});

  // What the read took, and what the meter said it has not got.
  std::vector<TIntervalEnd> lacking;
  TMeterWord word;
  if (kind == TCurveKind::Daily) {
    // One poll, one answer: the day's record, or the meter's word that it has none (its end
    // of data, or the record it refused the read before as well).
    const bool refusedAgain =
        !read.refused.empty() && std::all_of(read.refused.begin(), read.refused.end(),
                                             [&](const auto& r) { return next.refused.count(r.first) != 0; });
    // For a daily read, refusedAgain needs at least one refusal, and each refusal must repeat one
    // from the read before.
    const bool says = read.end == TPhaseEnd::EndOfData || refusedAgain;
    if (!read.dailyTaken && says && read.trace.startDoubts == read.trace.endDoubts && periodOver) {
      word.absent = dayEnds;
      for (const auto& r : read.refused) word.notKept.insert(r.second);
    }
    // A daily record taken covers the whole day, so nothing stays lacking.
    if (!read.dailyTaken) lacking = next.lacking;
  } else {
    word = MeterSaysAbsent(IntervalEnds(kind, readFrom, readTo, zone), read.trace, next.refused, periodOver);
    // Only ends still lacking from earlier reads are checked, so ends already settled are not
    // reopened.
    for (const TIntervalEnd& e : next.lacking) {
      if (!records->Has(e)) lacking.push_back(e);
    }
  }
  std::vector<TIntervalEnd> stillLacking;
  // Each lacking end the meter confirmed absent moves to next.absent once; the rest stay lacking.
  for (const TIntervalEnd& e : lacking) {
    if (Holds(word.absent, e)) {
      if (!Holds(next.absent, e)) next.absent.push_back(e);
    } else {
      stillLacking.push_back(e);
    }
  }
  Order(next.absent);
  next.notKept.insert(word.notKept.begin(), word.notKept.end());
  next.lacking = std::move(stillLacking);
  next.refused = read.refused;
  // A stopped read is not counted as not clean.
  if (!read.clean && read.end != TPhaseEnd::Stopped) ++next.readsNotClean;

  const bool took = records != nullptr ? !records->Empty() : read.dailyTaken;
  TDayConclusion out;
  out.keep = took;
  // The day is not done, and due carries its state to the next read. lastRead is set here unless
  // an hourly read took records.
  if (!next.lacking.empty() || read.end == TPhaseEnd::Stopped) {
    if (!took || kind != TCurveKind::Hourly) out.lastRead = read.day;
    // The stand is tested in order: the day is not over on the meter's clock, the margin has not
    // yet passed, then whether the read was clean.
    const TDayStand stand = read.meterNow < readTo ? TDayStand::NotOver
                            : !periodOver          ? TDayStand::EndedRecently
                            : read.clean           ? TDayStand::ReadClean
                                                   : TDayStand::ReadNotClean;
    // When no records were taken, no line is logged.
    if (took) out.line = DayIncompleteLine(read.day, read.end, next.lacking.size(), stand);
    due = std::move(next);
    return out;
  }
  out.read = true;
  // For daily curves lastRead is midnight of read.to's day. Otherwise it is the later of the last
  // kept record and the day's last end, and the last end falls back to read.to when the day has no
  // ends.
  const TDateTime lastEnd = dayEnds.empty() ? read.to : dayEnds.back().when;
  if (kind == TCurveKind::Daily) {
    out.lastRead = std::floor(read.to);
  } else {
    out.lastRead = took ? std::max(records->Latest(), lastEnd) : lastEnd;
  }
  if (!next.absent.empty() || !next.notKept.empty()) {
    // With no unclean reads a day line is enough: all ends absent means the meter has none of the
    // day, and otherwise the line lists the absent ends. After unclean reads the verdict goes to
    // the file line, with the count.
    if (next.readsNotClean == 0) {
      out.line = next.absent.size() == dayEnds.size() ? DayWithoutRecordsLine(read.day)
                                                      : MissingRecordsLine(read.day, next.absent);
    } else {
      out.fileLine = TakenAsItStandsLine(meter, what, next.readsNotClean, IntervalTexts(next.absent), next.notKept);
    }
  }
  due.reset();
  return out;
}

// For a part read in one go, it is taken as it stands once the meter ended its data with no doubt
// and every refusal repeats one from the read before. With no refusals that last test always
// holds. Otherwise the refusals are kept in due for the next read to compare.
TPartConclusion ConcludePart(std::optional<TPartDue>& due, const std::string& part, TDateTime from,
                             const std::map<std::string, std::string>& refused, bool meterEnded, bool doubtless,
                             bool clean, const std::string& meter, const std::string& what) {
  // State for another part is dropped, so due only ever describes one part.
  if (due && due->part != part) due.reset();
  TPartDue next = due.value_or(TPartDue{part, from, {}, {}, {}, {}, 0});
  if (!clean) ++next.readsNotClean;
  const bool refusedAgain =
      std::all_of(refused.begin(), refused.end(), [&](const auto& r) { return next.refused.count(r.first) != 0; });
  TPartConclusion out;
  if (meterEnded && doubtless && refusedAgain) {
    out.taken = true;
    if (!refused.empty()) {
      std::set<std::string> notKept;
      for (const auto& r : refused) notKept.insert(r.second);
      // A line is logged only when refusals remain.
      out.fileLine = TakenAsItStandsLine(meter, what, next.readsNotClean, {}, notKept);
    }
    due.reset();
    return out;
  }
  next.refused = refused;
  due = std::move(next);
  return out;
}

std::string TakenAsItStandsLine(const std::string& meter, const std::string& what, int readsNotClean,
                                const std::vector<std::string>& without, const std::set<std::string>& notKept) {
  return "Meter " + meter + " - " + what + " taken as it stands after " + ReadsNotCleanText(readsNotClean) +
         WithoutAndNotKept(without, notKept, kListedAtMost);
}

std::string GivenUpLine(const std::string& meter, const std::string& what, int days,
                        const std::vector<std::string>& without, const std::set<std::string>& notKept) {
  // The given-up line lists every name, with no cap.
  return "Meter " + meter + " - " + what + " given up, no longer within the " + std::to_string(days) +
         " days to recover" + WithoutAndNotKept(without, notKept, without.size() + notKept.size());
}

std::string GivenUpLine(const std::string& meter, const std::string& what, int days, const TPartDue& due) {
  // Absent and still-lacking ends are listed together in time order, and refused names join those
  // not kept.
  std::vector<TIntervalEnd> without = due.absent;
  without.insert(without.end(), due.lacking.begin(), due.lacking.end());
  Order(without);
  std::set<std::string> notKept = due.notKept;
  for (const auto& r : due.refused) notKept.insert(r.second);
  return GivenUpLine(meter, what, days, IntervalTexts(without), notKept);
}

std::string NotReadLine(const std::string& meter, const std::string& what, int days) {
  return "Meter " + meter + " - " + what + " given up, no longer within the " + std::to_string(days) +
         " days to recover, not read";
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A text as one value of a line: no line or field breaks in it.
std::string Field(const std::string& text) {
  std::string out = text;
  // Replacing line and field breaks with spaces lets DueText's lines and tab-separated fields
  // parse back, at the cost of those characters.
  for (char& c : out) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  return out;
}

// Writes two uppercase digits per byte, high nibble first, so any bytes in a refused key fit on
// one line.
std::string HexOf(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

// An odd length, lowercase digits or any other character reject the whole text. The explicit zero
// test is needed because strchr finds the terminating null of kHexDigits.
std::optional<std::string> BytesOfHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const char* hi = std::strchr(kHexDigits, hex[i]);
    const char* lo = std::strchr(kHexDigits, hex[i + 1]);
    if (hex[i] == 0 || hex[i + 1] == 0 || hi == nullptr || lo == nullptr) return std::nullopt;
    out += static_cast<char>((hi - kHexDigits) << 4 | (lo - kHexDigits));
  }
  return out;
}

// The whole text must be a decimal integer: empty text, spaces, a plus sign or trailing characters
// fail, while a leading minus passes.
std::optional<int64_t> IntegerOf(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// n separators give n + 1 fields, empty ones included, and empty text gives one empty field.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next = text.find(sep); next != std::string::npos; next = text.find(sep, at)) {
    out.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  out.push_back(text.substr(at));
  return out;
}

// Stores an end as its minute key and S or W; DueFromText reads it back as minute / 1440.
std::string EndField(const TIntervalEnd& e) { return std::to_string(MinuteKey(e.when)) + (e.summer ? "\tS" : "\tW"); }

}  // namespace

// Writes one line of name, tab and value per item: part, from as a minute key, the lacking and
// absent ends, the names not kept, the refused keys in hex with their names, and the unclean
// count.
std::string DueText(const TPartDue& due) {
  std::string out = "part\t" + Field(due.part) + "\nfrom\t" + std::to_string(MinuteKey(due.from)) + "\n";
  for (const TIntervalEnd& e : due.lacking) out += "lacking\t" + EndField(e) + "\n";
  for (const TIntervalEnd& e : due.absent) out += "absent\t" + EndField(e) + "\n";
  for (const std::string& n : due.notKept) out += "notkept\t" + Field(n) + "\n";
  for (const auto& [key, name] : due.refused) out += "refused\t" + HexOf(key) + "\t" + Field(name) + "\n";
  out += "unclean\t" + std::to_string(due.readsNotClean) + "\n";
  return out;
}

std::optional<TPartDue> DueFromText(const std::string& text) {
  const TDueLimits& limits = kDueLimits;
  // A malformed line, an unknown name, an oversized field or a list past its limit rejects the
  // whole text rather than keeping part of it.
  if (text.size() > limits.textBytes) return std::nullopt;
  TPartDue due;
  bool part = false, from = false, unclean = false;
  const auto end = [](const std::vector<std::string>& f) -> std::optional<TIntervalEnd> {
    // f[1] exists because every line has at least two fields, and f[2] is read only after the size
    // check.
    const std::optional<int64_t> minute = IntegerOf(f[1]);
    if (f.size() != 3 || !minute || (f[2] != "S" && f[2] != "W")) return std::nullopt;
    return TIntervalEnd{static_cast<double>(*minute) / 1440.0, f[2] == "S"};
  };
  for (const std::string& line : Split(text, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> f = Split(line, '\t');
    // Only the last field of a line is held to nameBytes.
    if (f.size() < 2 || f.back().size() > limits.nameBytes) return std::nullopt;
    const std::string& what = f[0];
    // A repeated part, from or unclean line overwrites the earlier one, and a repeated refused key
    // keeps its last name.
    if (what == "part" && f.size() == 2) {
      due.part = f[1];
      part = true;
    } else if (what == "from" && f.size() == 2) {
      const std::optional<int64_t> minute = IntegerOf(f[1]);
      if (!minute) return std::nullopt;
      due.from = static_cast<double>(*minute) / 1440.0;
      from = true;
    } else if (what == "lacking" || what == "absent") {
      std::vector<TIntervalEnd>& ends = what == "lacking" ? due.lacking : due.absent;
      const std::optional<TIntervalEnd> e = end(f);
      if (!e || ends.size() == limits.ends) return std::nullopt;
      ends.push_back(*e);
    } else if (what == "notkept" && f.size() == 2) {
      if (due.notKept.size() == limits.records) return std::nullopt;
      due.notKept.insert(f[1]);
    } else if (what == "refused" && f.size() == 3) {
      const std::optional<std::string> key = BytesOfHex(f[1]);
      if (!key || key->size() > limits.nameBytes || due.refused.size() == limits.records) return std::nullopt;
      due.refused[*key] = f[2];
    } else if (what == "unclean" && f.size() == 2) {
      const std::optional<int64_t> n = IntegerOf(f[1]);
      // Negative counts and counts above one million are rejected.
      if (!n || *n < 0 || *n > 1000000) return std::nullopt;
      due.readsNotClean = static_cast<int>(*n);
      unclean = true;
    } else {
      return std::nullopt;
    }
  }
  // part, from and unclean lines are required; the lists may be empty.
  if (!part || !from || !unclean) return std::nullopt;
  return due;
}

// Starts with a colon and stops after atMost items with ", ...": items a, b and c with atMost 2
// give ": a, b, ...". An empty list gives ":" alone.
std::string Listed(const std::vector<std::string>& items, size_t atMost) {
  std::string out = ":";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == atMost) return out + ", ...";
    out += (i == 0 ? " " : ", ") + items[i];
  }
  return out;
}

std::string DayIncompleteLine(TDateTime day, TPhaseEnd end, size_t lacking, TDayStand stand) {
  std::string why = PhaseEndText(end);
  // Only an end of data gives the count and the day's stand; any other end gives the phase's own
  // text as the reason.
  if (end == TPhaseEnd::EndOfData) {
    why = std::to_string(lacking) + " records missing";
    switch (stand) {
      case TDayStand::NotOver: why += " and the day is not over yet"; break;
      case TDayStand::EndedRecently: why += " and the day ended too recently"; break;
      case TDayStand::ReadNotClean: why += " after a read not clean"; break;
      case TDayStand::ReadClean: why += " after a clean read"; break;
    }
  }
  return "Day " + DateText(day) + " not complete (" + why + "), read again later";
}

std::string MissingRecordsLine(TDateTime day, const std::vector<TIntervalEnd>& missing) {
  return "Day " + DateText(day) + " complete without " + std::to_string(missing.size()) + " records" +
         Listed(IntervalTexts(missing));
}

std::string DayWithoutRecordsLine(TDateTime day) {
  return "Day " + DateText(day) + " complete without records: the meter has none of it";
}

}  // namespace calv::iec
