#pragma once
// When a day of a load profile counts as read, and which of the meter's records are taken at
// all. The meter's clock bounds what it can have recorded; the meter alone says when it has
// sent everything; and once a day is over by its clock with a margin, what it has not got is
// missing for good (a power cut), whether that is a few intervals or the whole day. All of it
// is pure: the reader polls, and applies what these rules decide.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/date_time.h"
#include "iec/iec_replies.h"
#include "iec/iec_requests.h"
#include "model/records.h"

namespace calv::iec {

// A record counts when its tag lies in the period asked for and is not later than the
// meter's clock (the plant's zone) plus this much; others are logged and dropped.
inline constexpr double kTagToleranceDays = 1.0 / 24;
// A day the meter ended with records missing is complete once it ended this long ago by the
// meter's clock: by then the meter has closed its last interval, and what is missing is
// missing for good (a power cut).
inline constexpr double kDayCloseMarginDays = 1.0 / 24;

// Replies a record phase takes beyond what its request can need, before it is cut off (a
// meter that never stops sending would otherwise be read for ever).
inline constexpr size_t kReplyFramesMargin = 8;
// Replies a profile day's record phase takes at most: the records of the period, one more
// for its start, one more hour for the night summer time ends, and the margin.
size_t ProfileFramesCap(TCurveKind kind, TDateTime from, TDateTime to);

// How the polling of a record phase ended.
enum class TPhaseEnd {
  EndOfData,  // the meter said it has no more (its termination, or "no data")
  NoAnswer,   // a poll and its repetition went unanswered
  NotEnded,   // a reply that is neither a record nor the end
  BadRecord,  // a record that could not be used
  Cut,        // more replies than the request can need
  Stopped,    // the reader is stopping
};
std::string PhaseEndText(TPhaseEnd end);

// Whether a record's date-time lies in the period asked for [from, to] and is not later than
// the meter's clock allows; and, within a day's records, whether it comes after the record
// before it (a record that does not is a copy or a stray, never the next one).
enum class TRecordFit { Fits, OutsideWindow, InFuture, OutOfOrder };
TRecordFit RecordFits(TDateTime when, TDateTime from, TDateTime to, TDateTime latestAllowed);
// "Record 2099-03-11 00:15:00 (Invierno) dropped: later than the meter's clock"; `what`
// names the record ("Record 2099-03-11 00:15:00 (Invierno)").
std::string RecordDroppedLine(const std::string& what, TRecordFit why);
// "Record 2099-03-11 00:15:00 (Invierno)" for a profile record.
std::string RecordName(const TProfileRecord& rec);
// "Record 2024-03-11 07:00:00 (Invierno) refused: object address 7 where 1 to 6 are expected",
// what the log says after "Parsing Error" of a record the decoder would not take; none when
// the decoder cannot say why (a record without objects).
std::optional<std::string> RecordRefusedLine(const TProfileRecord& rec);
// "Closure of contract 1 tariff 0 ending 2099-03-01 00:00:00 (Invierno)"
std::string ClosureName(const TClosureRecord& rec);
// "Event 7 of 2099-03-01 00:00:00"
std::string EventName(const TIncidenciaIEC& event);

// The wall-clock end of an interval the meter keeps a record for, with its summer flag.
struct TIntervalEnd {
  TDateTime when = 0;
  bool summer = false;
};
// The interval ends of a profile period after its start up to its end, as the meter tags
// them in its zone (whole hours or quarters): a whole day has 24 hourly (96 quarter-hourly)
// ends, 23 (92) on the day summer time starts and 25 (100) on the day it ends. An unknown
// zone is taken without summer time.
std::vector<TIntervalEnd> IntervalEnds(TCurveKind kind, TDateTime from, TDateTime to, const std::string& zone);

// One period of hourly or quarter-hourly records as they come in.
//
// A record fills slot [hour] (hourly) or [minute div 15][hour] (quarter-hourly); a later
// record of the same slot overwrites it, except on the night summer time ends: the winter
// record of the repeated hour goes to hour slot 24 instead of overwriting the summer one
// with the same time stamp, so both reach the output (their summer flags differ). Records
// come in time order: one that is not later than the record taken before it (in winter
// time, so the repeated hour of that night counts as later) is not taken.
class TProfileDayBuffer {
 public:
  // The period asked for, and the latest tag the meter's clock allows.
  TProfileDayBuffer(TCurveKind kind, TDateTime from, TDateTime to, TDateTime latestAllowed);

  // A good record (its hour and minute are in range) and its date-time. A record outside
  // the period, later than allowed or out of order is not taken.
  TRecordFit Put(const TProfileRecord& rec, TDateTime when);

  bool Empty() const { return !taken_; }
  TCurveKind Kind() const { return kind_; }
  TDateTime From() const { return from_; }
  TDateTime To() const { return to_; }
  // The latest record date-time taken.
  TDateTime Latest() const { return latest_; }
  // The interval ends of the period (IntervalEnds) no record was taken for.
  std::vector<TIntervalEnd> Missing(const std::vector<TIntervalEnd>& ends) const;
  const TDataCurvaHoraria& Hourly() const { return hourly_; }
  const TDataCurvaQHoraria& QuarterHourly() const { return quarterly_; }

 private:
  TCurveKind kind_;
  TDateTime from_, to_, latestAllowed_;
  bool taken_ = false;
  TDateTime latest_ = 0;
  int64_t lastWinterMinute_ = 0;  // of the record taken last
  std::set<std::pair<int64_t, bool>> tags_;  // minutes and summer flag of every record taken
  TDataCurvaHoraria hourly_{};
  TDataCurvaQHoraria quarterly_{};
};

// A day is complete only when the meter ended its data, and then when nothing is missing,
// or when the read was clean and the day ended at least kDayCloseMarginDays ago by the
// meter's clock. `dayEnd` is the end of the period asked for. A read is clean when every
// exchange of it went as asked and no record was refused: after a repetition, a frame passed
// over or a record out of order or refused, a missing record may be one the line lost, so
// only a clean read says a gap is the meter's. A day without any record is no exception:
// the meter has none of it (no supply all day), and a lost reply never counts as its end.
bool DayComplete(TPhaseEnd end, size_t missing, TDateTime dayEnd, TDateTime meterNow, bool clean);

// What a day's reading comes to once its record phase has ended.
struct TDayConclusion {
  bool read = false;                    // the day counts as read, and the range goes on
  bool keep = false;                    // its records go to the meter's readings (also of a day not read)
  std::optional<TDateTime> lastRead;    // the profile's new last-read date (none: as it was)
  std::optional<std::string> line;      // what the log says of the day
};
// A day of hourly or quarter-hourly records, `requested` being the day asked for. A day read
// goes on to the last interval its period holds, whether or not its record came. A day not
// complete is read again whole, but the good records it took are kept all the same (the
// output keeps a record once, however often it is read): with records, the hourly
// last-read date stays as it was and the quarter-hourly one goes to the day asked for;
// without any, both do.
TDayConclusion ConcludeIntervalDay(const TProfileDayBuffer& day, TPhaseEnd end, TDateTime requested,
                                   const std::string& zone, TDateTime meterNow, bool clean);
// A day not complete that is taken as it stands (TakeAsItStands): read, with what it took,
// and its last-read date where a complete day's would go.
TDayConclusion TakeIntervalDay(const TProfileDayBuffer& day, const std::string& zone);

// A part of a reading that a read not clean left due (a day of a profile, or the closures or
// the events from their last-read date), remembered for its next read: what was missing of
// it (intervals not taken, records or closures refused), and the day of the first such read.
struct TUncleanRead {
  std::string part;
  std::set<std::string> missing;
  TDateTime firstOn = 0;
};
// The rule that keeps a part due after a read that was not clean is bounded: the part is
// taken as it stands at its second read not clean when the meter ended this read's data,
// or when this read missed just what the reads before it missed, or when the first of them
// was on an earlier day (`today`). What stays missing across the reads (what
// none of them took) is left in `memory` for the log line; otherwise `memory` remembers
// this read. Every read's good records are kept, so a second read adds what the first
// one missed.
bool TakeAsItStands(std::optional<TUncleanRead>& memory, const std::string& part, const std::set<std::string>& missing,
                    TDateTime today, bool meterEnded);
// The log file's line of a part taken as it stands:
// "Meter M1 - Horaria profile, day 11/03/2024 taken as it stands after a second read not
// clean, without 1 records: 2024-03-11 10:00:00 (Invierno); not kept: Record 2099-03-11
// 10:00:00 (Invierno)"; `what` names the part, `missing` the intervals none of the reads
// took and `refused` what the last read refused (at most 8 of each listed).
std::string TakenAsItStandsLine(const std::string& meter, const std::string& what, const std::set<std::string>& missing,
                                const std::set<std::string>& refused);
// The key of an interval in TUncleanRead::missing: "2024-03-11 10:00:00 (Invierno)".
std::string IntervalText(const TIntervalEnd& end);
// A day of daily totals whose record did not come: read without it when the meter said it
// has no more, the read was clean and the period is over by its clock (its last-read date
// then goes to the period's end, as the record's tag would have taken it); otherwise it
// stays on the day.
TDayConclusion ConcludeDailyDayWithoutRecord(TPhaseEnd end, TDateTime requested, TDateTime periodEnd,
                                             TDateTime meterNow, bool clean);

// "Day 11/03/2024 not complete (no answer), read again later"; a day the meter ended with
// records missing says how many, and whether the read was not clean or the day too recent.
std::string DayIncompleteLine(TDateTime day, TPhaseEnd end, size_t missing, bool clean = true);
// "Day 11/03/2024 complete without 2 records: 2024-03-11 23:00:00 (Invierno), ..."
std::string MissingRecordsLine(TDateTime day, const std::vector<TIntervalEnd>& missing);
// "Day 11/03/2024 complete without records: the meter has none of it"
std::string DayWithoutRecordsLine(TDateTime day);

}  // namespace calv::iec
