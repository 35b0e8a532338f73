#include "iec/iec_profile_day.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "base/helper_wrapper.h"
#include "iec/iec_time.h"

namespace calv::iec {

namespace {

constexpr double kSecondDays = 1.0 / 86400;

int IntervalMinutes(TCurveKind kind) { return kind == TCurveKind::QuarterHourly ? 15 : 60; }

int64_t MinuteKey(TDateTime v) { return static_cast<int64_t>(std::llround(v * 1440.0)); }

using LocalMinutes = date::local_time<std::chrono::minutes>;
const date::local_days kDayZero{date::year(1899) / 12 / 30};

LocalMinutes ToLocal(TDateTime v) { return LocalMinutes(kDayZero) + std::chrono::minutes(MinuteKey(v)); }
TDateTime FromLocal(LocalMinutes t) { return static_cast<double>((t - LocalMinutes(kDayZero)).count()) / 1440.0; }

}  // namespace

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
  return "";
}

TRecordFit RecordFits(TDateTime when, TDateTime from, TDateTime to, TDateTime latestAllowed) {
  if (when < from - kSecondDays || when > to + kSecondDays) return TRecordFit::OutsideWindow;
  if (when > latestAllowed) return TRecordFit::InFuture;
  return TRecordFit::Fits;
}

std::string RecordDroppedLine(const std::string& what, TRecordFit why) {
  switch (why) {
    case TRecordFit::InFuture: return what + " dropped: later than the meter's clock";
    case TRecordFit::OutOfOrder: return what + " dropped: not later than the record before it";
    default: return what + " dropped: outside the period asked for";
  }
}

std::string RecordName(const TProfileRecord& rec) {
  return "Record " + rec.record.Fecha + SeasonText(rec.record.hora_Verano);
}

std::optional<std::string> RecordRefusedLine(const TProfileRecord& rec) {
  if (rec.reason.empty()) return std::nullopt;
  return RecordName(rec) + " refused: " + rec.reason;
}

std::string ClosureName(const TClosureRecord& rec) {
  return "Closure of contract " + std::to_string(rec.closure.contrato) + " tariff " +
         std::to_string(rec.closure.tarifa) + " ending " + FormatReadingTime(rec.end) + SeasonText(rec.end.H_verano);
}

std::string EventName(const TIncidenciaIEC& event) {
  const std::optional<TDateTime> at = EventDateTime(event);
  return "Event " + std::to_string(event.SPA) + " of " +
         (at ? FormatDateTime("yyyy-mm-dd hh:nn:ss", *at) : std::string("an impossible date"));
}

std::vector<TIntervalEnd> IntervalEnds(TCurveKind kind, TDateTime from, TDateTime to, const std::string& zone) {
  std::vector<TIntervalEnd> out;
  if (kind == TCurveKind::Daily || !(to > from)) return out;
  const std::chrono::minutes step(IntervalMinutes(kind));
  const date::time_zone* tz = FindZone(zone);
  // The first end after the start, on a whole hour or quarter of the meter's clock.
  const LocalMinutes start = ToLocal(from);
  const LocalMinutes firstEnd = LocalMinutes((start.time_since_epoch() / step + 1) * step);
  if (tz == nullptr) {
    for (LocalMinutes t = firstEnd; t <= ToLocal(to); t += step) out.push_back({FromLocal(t), false});
    return out;
  }
  // Stepped in universal time, so the hour summer time skips has no end and the hour it
  // repeats has two.
  const auto first = tz->to_sys(firstEnd, date::choose::earliest);
  const auto last = tz->to_sys(ToLocal(to), date::choose::latest);
  for (auto t = first; t <= last; t += step) {
    const date::sys_info info = tz->get_info(t);
    const auto local = std::chrono::duration_cast<std::chrono::minutes>((t + info.offset).time_since_epoch());
    out.push_back({FromLocal(LocalMinutes(local)), info.save != std::chrono::minutes(0)});
  }
  return out;
}

TProfileDayBuffer::TProfileDayBuffer(TCurveKind kind, TDateTime from, TDateTime to, TDateTime latestAllowed)
    : kind_(kind), from_(from), to_(to), latestAllowed_(latestAllowed) {}

TRecordFit TProfileDayBuffer::Put(const TProfileRecord& rec, TDateTime when) {
  const TRecordFit fit = RecordFits(when, from_, to_, latestAllowed_);
  if (fit != TRecordFit::Fits) return fit;
  const int hour = rec.tag.AHour;
  const int quarter = rec.tag.AMinute / 15;
  if (hour > 23 || quarter > 3) return TRecordFit::OutsideWindow;  // the decoder already rejects these records
  const int64_t winterMinute = MinuteKey(when) - (rec.record.hora_Verano ? 60 : 0);
  if (taken_ && winterMinute <= lastWinterMinute_) return TRecordFit::OutOfOrder;
  auto& slots = kind_ == TCurveKind::QuarterHourly ? quarterly_[quarter] : hourly_;
  int slot = hour;
  const TDataCurvaDiaria& held = slots[hour];
  if (!held.Fecha.empty() && held.Fecha == rec.record.Fecha && held.hora_Verano && !rec.record.hora_Verano) {
    slot = 24;
  }
  slots[slot] = rec.record;
  if (!taken_ || when > latest_) latest_ = when;
  taken_ = true;
  lastWinterMinute_ = winterMinute;
  tags_.insert({MinuteKey(when), rec.record.hora_Verano});
  return TRecordFit::Fits;
}

std::vector<TIntervalEnd> TProfileDayBuffer::Missing(const std::vector<TIntervalEnd>& ends) const {
  std::vector<TIntervalEnd> missing;
  for (const TIntervalEnd& e : ends) {
    if (tags_.count({MinuteKey(e.when), e.summer}) == 0) missing.push_back(e);
  }
  return missing;
}

bool DayComplete(TPhaseEnd end, size_t missing, TDateTime dayEnd, TDateTime meterNow, bool clean) {
  if (end != TPhaseEnd::EndOfData) return false;
  return missing == 0 || (clean && meterNow >= dayEnd + kDayCloseMarginDays);
}

TDayConclusion ConcludeIntervalDay(const TProfileDayBuffer& day, TPhaseEnd end, TDateTime requested,
                                   const std::string& zone, TDateTime meterNow, bool clean) {
  const std::vector<TIntervalEnd> ends = IntervalEnds(day.Kind(), day.From(), day.To(), zone);
  const std::vector<TIntervalEnd> missing = day.Missing(ends);
  if (!DayComplete(end, missing.size(), day.To(), meterNow, clean)) {
    TDayConclusion out;
    out.keep = !day.Empty();
    if (day.Empty() || day.Kind() == TCurveKind::QuarterHourly) out.lastRead = requested;
    if (!day.Empty()) out.line = DayIncompleteLine(requested, end, missing.size(), clean);
    return out;
  }
  TDayConclusion out = TakeIntervalDay(day, zone);
  if (day.Empty()) {
    out.line = DayWithoutRecordsLine(requested);
  } else if (!missing.empty()) {
    out.line = MissingRecordsLine(requested, missing);
  }
  return out;
}

TDayConclusion TakeIntervalDay(const TProfileDayBuffer& day, const std::string& zone) {
  const std::vector<TIntervalEnd> ends = IntervalEnds(day.Kind(), day.From(), day.To(), zone);
  TDayConclusion out;
  out.read = true;
  out.keep = !day.Empty();
  const TDateTime lastEnd = ends.empty() ? day.To() : ends.back().when;
  out.lastRead = day.Empty() ? lastEnd : std::max(day.Latest(), lastEnd);
  return out;
}

bool TakeAsItStands(std::optional<TUncleanRead>& memory, const std::string& part, const std::set<std::string>& missing,
                    TDateTime today, bool meterEnded) {
  if (!memory || memory->part != part) {
    memory = TUncleanRead{part, missing, today};
    return false;
  }
  // Without the meter's end, only a read that stops short at the same records as before says
  // they cannot be had: a line lost earlier this time says nothing of them.
  const bool sameAsBefore = missing == memory->missing;
  std::set<std::string> still;
  std::set_intersection(memory->missing.begin(), memory->missing.end(), missing.begin(), missing.end(),
                        std::inserter(still, still.end()));
  memory->missing = std::move(still);
  return meterEnded || sameAsBefore || memory->firstOn < today;
}

namespace {

// ": a, b, c" with at most 8 listed.
std::string Listed(const std::set<std::string>& items) {
  constexpr size_t kListed = 8;
  std::string out = ":";
  size_t i = 0;
  for (const std::string& item : items) {
    if (i == kListed) return out + ", ...";
    out += (i++ == 0 ? " " : ", ") + item;
  }
  return out;
}

}  // namespace

std::string TakenAsItStandsLine(const std::string& meter, const std::string& what, const std::set<std::string>& missing,
                                const std::set<std::string>& refused) {
  std::string line = "Meter " + meter + " - " + what + " taken as it stands after a second read not clean";
  if (!missing.empty()) line += ", without " + std::to_string(missing.size()) + " records" + Listed(missing);
  if (!refused.empty()) line += "; not kept" + Listed(refused);
  return line;
}

std::string IntervalText(const TIntervalEnd& end) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", end.when) + SeasonText(end.summer);
}

TDayConclusion ConcludeDailyDayWithoutRecord(TPhaseEnd end, TDateTime requested, TDateTime periodEnd,
                                             TDateTime meterNow, bool clean) {
  TDayConclusion out;
  if (!DayComplete(end, 1, periodEnd, meterNow, clean)) {
    out.lastRead = requested;
    return out;
  }
  out.read = true;
  out.lastRead = std::floor(periodEnd);
  out.line = DayWithoutRecordsLine(requested);
  return out;
}

std::string DayIncompleteLine(TDateTime day, TPhaseEnd end, size_t missing, bool clean) {
  std::string why = PhaseEndText(end);
  if (end == TPhaseEnd::EndOfData) {
    why = std::to_string(missing) +
          (clean ? " records missing and the day ended too recently" : " records missing after a read not clean");
  }
  return "Day " + DateText(day) + " not complete (" + why + "), read again later";
}

std::string MissingRecordsLine(TDateTime day, const std::vector<TIntervalEnd>& missing) {
  constexpr size_t kListed = 8;
  std::string line = "Day " + DateText(day) + " complete without " + std::to_string(missing.size()) + " records:";
  for (size_t i = 0; i < missing.size() && i < kListed; ++i) {
    line += (i == 0 ? " " : ", ") + IntervalText(missing[i]);
  }
  if (missing.size() > kListed) line += ", ...";
  return line;
}

std::string DayWithoutRecordsLine(TDateTime day) {
  return "Day " + DateText(day) + " complete without records: the meter has none of it";
}

}  // namespace calv::iec
