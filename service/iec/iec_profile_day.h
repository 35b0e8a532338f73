#pragma once
// When a day of a load profile counts as read, and which of the meter's records are taken at
// all. The meter's clock bounds what it can have recorded; the meter alone says what it has
// not got, record by record, and only once a day is over by its clock with a margin can it
// say so of the day's last records (a power cut), whether that is a few intervals or the
// whole day. What the line may have lost stays due. All of it is pure: the reader polls, and
// applies what these rules decide.

#include <cstddef>
#include <cstdint>
#include <map>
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
// The meter's end of data says it has none of a period's last records only once the period
// ended this long ago by its clock: by then the meter has closed its last interval, and what
// is missing is missing for good (a power cut).
inline constexpr double kDayCloseMarginDays = 1.0 / 24;

// Replies a record phase takes beyond what its request can need, before it is cut off (a
// meter that never stops sending would otherwise be read for ever).
inline constexpr size_t kReplyFramesMargin = 8;
// Replies a profile day's record phase takes at most: the records of the period, one more
// for its start, one more hour for the night summer time ends, and the margin.
size_t ProfileFramesCap(TCurveKind kind, TDateTime from, TDateTime to);

// How the polling of a record phase ended.
enum class TPhaseEnd {
  EndOfData,  // the meter said it has no more (its termination)
  NoAnswer,   // a poll and its repetition went unanswered
  NotEnded,   // a reply that is neither a record nor the end
  BadRecord,  // a record that could not be used
  Cut,        // more replies than the request can need
  Stopped,    // the reader is stopping
};
std::string PhaseEndText(TPhaseEnd end);

// Whether a record's date-time lies in the period asked for [from, to] and is not later than
// the meter's clock allows; within a day's records, whether it comes after the record before
// it (a record that does not is a copy or a stray, never the next one), or whether it jumped
// ahead of the records the meter went on to send; and whether its time is one of its
// profile's interval ends (whole hours, or quarters of the quarter-hourly one).
enum class TRecordFit { Fits, OutsideWindow, InFuture, OutOfOrder, OffGrid, OutOfPlace };
TRecordFit RecordFits(TDateTime when, TDateTime from, TDateTime to, TDateTime latestAllowed);
bool OnGrid(TCurveKind kind, const TEtiquetastiempo& tag);
// "Record 2099-03-11 00:15:00 (Invierno) dropped: later than the meter's clock"; `what`
// names the record ("Record 2099-03-11 00:15:00 (Invierno)").
std::string RecordDroppedLine(const std::string& what, TRecordFit why);
// "Record 2099-03-11 00:15:00 (Invierno)" for a profile record ("Record without a time tag"
// for one cut short before its tag).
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
// zone is taken without summer time. The daily totals of a period have one end, the period's.
std::vector<TIntervalEnd> IntervalEnds(TCurveKind kind, TDateTime from, TDateTime to, const std::string& zone);
// The key of an interval in the log: "2024-03-11 10:00:00 (Invierno)".
std::string IntervalText(const TIntervalEnd& end);

// One period of hourly or quarter-hourly records as they come in.
//
// A record's place is its tag on the meter's timeline: the interval end of the period it
// names (IntervalEnds in the meter's zone), its summer flag telling the two ends of the hour
// repeated the night summer time ends apart, and nothing else: a meter that leaves the flag
// off in summer names the same ends. A record at the period's start closes the interval before
// it, which a read of the period before keeps: it orders the records after it and is not kept
// here.
//
// Records come in time order. One whose place is that of a record taken, or before it, is not
// the next record as it stands: either it is out of order itself, or the records taken after
// the place it names jumped ahead of the sequence the meter now resumes (a clock fault of a
// record or a few). It is held until the record after it says which: when that one goes on
// from it below the records that jumped, or closes the hole the jump left, those are refused
// (OutOfPlace) and it is taken; otherwise it is refused (OutOfOrder). Either way no interval's
// values are ever kept under another's time, and the records after it are taken.
//
// The records kept fill slot [hour] (hourly) or [minute div 15][hour] (quarter-hourly); the
// winter record of the repeated hour goes to hour slot 24 instead of overwriting the summer
// one with the same time stamp, so both reach the output (their summer flags differ).
class TProfileDayBuffer {
 public:
  // The period asked for, the latest tag the meter's clock allows, and the meter's zone (an
  // unknown one: no summer time, and records are placed by their own flags).
  TProfileDayBuffer(TCurveKind kind, TDateTime from, TDateTime to, TDateTime latestAllowed,
                    const std::string& zone = "");

  // A good record (its hour and minute are in range), its date-time, and the caller's
  // identifier of it. A record outside the period, later than allowed or off the intervals is
  // not taken, and neither is one out of order; Fits: taken, or held until the next record.
  TRecordFit Put(const TProfileRecord& rec, TDateTime when, size_t id = 0);
  // The record phase ended: a record held is settled without a record after it.
  void Finish();
  // The records taken or held that turned out not to be kept since the last call.
  struct TRefused {
    size_t id = 0;
    std::string name;  // RecordName
    TRecordFit why = TRecordFit::OutOfOrder;
  };
  std::vector<TRefused> TakeRefused();
  // A record's place on the period's timeline (a WinterMinute): that of the interval end it
  // names.
  int64_t Order(const TProfileRecord& rec, TDateTime when) const;

  // No record kept.
  bool Empty() const;
  TCurveKind Kind() const { return kind_; }
  TDateTime From() const { return from_; }
  TDateTime To() const { return to_; }
  // The latest date-time of a record kept.
  TDateTime Latest() const;
  // Whether a record was kept for an interval end.
  bool Has(const TIntervalEnd& end) const;
  // The interval ends of the period (IntervalEnds) no record was kept for.
  std::vector<TIntervalEnd> Missing(const std::vector<TIntervalEnd>& ends) const;
  const TDataCurvaHoraria& Hourly() const;
  const TDataCurvaQHoraria& QuarterHourly() const;

 private:
  struct TTaken {
    TProfileRecord rec;
    TDateTime when = 0;
    int64_t order = 0;
    size_t id = 0;
    bool kept = true;
  };
  struct TEndPlace {
    int64_t minute = 0;  // wall clock
    bool summer = false;
    int64_t order = 0;
  };
  // Settles the record held with the record after it, when one came.
  void Settle(const TTaken* next);
  void Refuse(const TTaken& t, TRecordFit why);
  void Fill() const;

  TCurveKind kind_;
  TDateTime from_, to_, latestAllowed_;
  bool zoned_ = false;
  std::vector<TEndPlace> ends_;  // by wall-clock minute
  int64_t startOrder_ = 0;       // the period's start on the timeline
  std::vector<TTaken> taken_;    // in time order
  std::optional<TTaken> held_;
  std::vector<TRefused> refused_;
  mutable bool filled_ = false;
  mutable TDataCurvaHoraria hourly_{};
  mutable TDataCurvaQHoraria quarterly_{};
};

// ---------------------------------------------------------------------------------------
// The meter's own word on what it has not got.
//
// Only the meter says that it has no record for an interval: it answered the poll after the
// last record taken with a later record, or with its end of data, and nothing came between
// the two but copies of answers already taken. A record it refuses (a bad tag, an object
// missing) says so too once the meter sends it again at the next read. Whatever else a read
// lacks may be what the line lost: it stays due, and is asked for again.

// The answers of one record phase in the order they came, with the link exchange's doubts
// (TLinkExchange::Doubts) counted when each was taken.
struct TPhaseTrace {
  enum class TKind { Record, Refused, End };
  struct TAnswer {
    TKind kind = TKind::Record;
    int64_t order = 0;  // a record's place (TProfileDayBuffer::Order)
    std::string key;    // a record's RecordKey, which the next read compares once it is refused
    std::string name;   // a refused record's name for the log
    uint64_t doubts = 0;
  };
  uint64_t startDoubts = 0;  // when the request's confirmation was taken
  std::vector<TAnswer> answers;
  uint64_t endDoubts = 0;  // once the phase's closing polls went out
};
// What the meter's word comes to for a read: the interval ends it has no record of, and the
// names of the records it refused for them.
struct TMeterWord {
  std::vector<TIntervalEnd> absent;
  std::set<std::string> notKept;
};
// The interval ends of `ends` (those of the read's period) that lie between two answers that
// followed each other (the confirmation, a record taken, the end of data), with nothing
// doubtful from the first of them to the end of the phase, and nothing between them but
// records refused at the read before as well (`refusedBefore`, by their bytes). Ends after
// the last record count only when the meter ended the data and the period is over by its
// clock (`periodOver`): before that its last records may be still to come.
TMeterWord MeterSaysAbsent(const std::vector<TIntervalEnd>& ends, const TPhaseTrace& trace,
                           const std::map<std::string, std::string>& refusedBefore, bool periodOver);

// A part of a reading that a read left due (a day of a profile, or the closures or the
// events from their last-read date), remembered from one read of it to the next, in memory
// only: what it still lacks that the meter has not said it has none of, what the meter said
// it has none of so far and the records it refused for them, the records refused at its last
// read (by their bytes, with their names), and how many of its reads were not clean. A part
// is taken once it lacks nothing; what it goes without is then named.
struct TPartDue {
  std::string part;
  TDateTime from = 0;  // the day, or where the closures' or events' read started
  std::vector<TIntervalEnd> lacking;
  std::vector<TIntervalEnd> absent;
  std::set<std::string> notKept;
  std::map<std::string, std::string> refused;
  int readsNotClean = 0;

  // Whether it is the day asked for (to the minute, as a range carries the time of day).
  bool IsDay(TDateTime day) const;
};

// A part left due as the meter's state file keeps it across a restart, and back: lines of a
// name and its values, byte strings in hexadecimal. None for a text that is no such part or
// holds more than a part can (kDueLimits).
struct TDueLimits {
  size_t textBytes = 1u << 20;
  size_t ends = 400;      // lacking or written off
  size_t records = 2000;  // refused or not kept
  size_t nameBytes = 1000;
};
inline constexpr TDueLimits kDueLimits{};
std::string DueText(const TPartDue& due);
std::optional<TPartDue> DueFromText(const std::string& text);

// A day of a profile at one read: the day's whole period, the read's period (the day's from
// its first interval lacking), and what the read came to.
struct TDayRead {
  TDateTime day = 0;                           // as asked for, with its time of day
  TDateTime from = 0, to = 0;                  // the day's whole period
  const TProfileDayBuffer* records = nullptr;  // the read's records (daily totals: none)
  bool dailyTaken = false;                     // daily totals: its record was taken
  TPhaseEnd end = TPhaseEnd::NoAnswer;
  TPhaseTrace trace;
  std::map<std::string, std::string> refused;  // this read's, by their bytes
  bool clean = true;                           // no irregularity of the exchange, nothing refused
  TDateTime meterNow = 0;
};

// What a day's reading comes to once its record phase has ended.
struct TDayConclusion {
  bool read = false;                    // the day counts as read, and the range goes on
  bool keep = false;                    // its records go to the meter's readings (also of a day not read)
  std::optional<TDateTime> lastRead;    // the profile's new last-read date (none: as it was)
  std::optional<std::string> line;      // what the ring says of the day
  std::optional<std::string> fileLine;  // what the log file says of it: taken as it stands
};
// The period a day that is due (`due`, when it is this day) is asked for again: from the
// interval end before the first it lacks (its first record the meter has again, which tells
// where it goes on), to the day's end. The day's whole period otherwise.
std::pair<TDateTime, TDateTime> DueDayWindow(TCurveKind kind, TDateTime day, TDateTime from, TDateTime to,
                                             const std::string& zone, const std::optional<TPartDue>& due);
// A day of a profile after a read of it. It is read once nothing of it is lacking: every
// interval end had a record in one of its reads, or the meter said it has none; its last-read
// date then goes on to the day's last interval end. Otherwise it stays due, `due` remembers
// what it lacks, and it is read again; the good records every read took are kept all the
// same (the output keeps a record once, however often it is read): with records, the hourly
// last-read date stays as it was and the quarter-hourly one goes to the day asked for;
// without any, both do, and so does the daily one. What a day read goes without is named in
// the ring after a single clean read, and in the log file (`meter`, `what`) otherwise. A
// stopped read never completes a day.
TDayConclusion ConcludeDay(TCurveKind kind, const TDayRead& read, const std::string& zone, std::optional<TPartDue>& due,
                           const std::string& meter, const std::string& what);

// The closures or the events after a read of them, which the meter ended (`meterEnded`: every
// contract's closures, every group's events) or not. They are taken when the meter ended them,
// nothing doubtful came (`doubtless`), and every record refused (by their bytes, with their
// names) was refused at the read before as well; the log file then names what they go
// without (`fileLine`). Otherwise they stay due, and `due` remembers what this read refused.
struct TPartConclusion {
  bool taken = false;
  std::optional<std::string> fileLine;
};
TPartConclusion ConcludePart(std::optional<TPartDue>& due, const std::string& part, TDateTime from,
                             const std::map<std::string, std::string>& refused, bool meterEnded, bool doubtless,
                             bool clean, const std::string& meter, const std::string& what);

// The log file's line of a part taken as it stands:
// "Meter M1 - Horaria profile, day 11/03/2024 taken as it stands after a second read not
// clean, without 1 records: 2024-03-11 10:00:00 (Invierno); not kept: Record 2099-03-11
// 10:00:00 (Invierno)"; `what` names the part, `without` the intervals the meter has no
// record of and `notKept` the records refused for them (at most kListedAtMost of each).
std::string TakenAsItStandsLine(const std::string& meter, const std::string& what, int readsNotClean,
                                const std::vector<std::string>& without, const std::set<std::string>& notKept);
// The log file's line of a part no longer within the days to recover, naming every record it
// goes without: "Meter M1 - Horaria profile, day 11/03/2024 given up, no longer within the
// 30 days to recover, without 5 records: ...; not kept: ...".
std::string GivenUpLine(const std::string& meter, const std::string& what, int days,
                        const std::vector<std::string>& without, const std::set<std::string>& notKept);
// A part no longer within the days to recover: the line for it, naming all it lacks or went
// without.
std::string GivenUpLine(const std::string& meter, const std::string& what, int days, const TPartDue& due);
// The log file's line of days passed over without a read, no longer within the days to
// recover: "Meter M1 - Horaria profile, days 12/03/2024 to 13/03/2024 given up, no longer within
// the 2 days to recover, not read"; `what` names the days.
std::string NotReadLine(const std::string& meter, const std::string& what, int days);
// The texts of interval ends, in order.
std::vector<std::string> IntervalTexts(const std::vector<TIntervalEnd>& ends);

// Items a line lists at most before ", ...".
inline constexpr size_t kListedAtMost = 8;
// ": a, b, c", with at most `atMost` items listed.
std::string Listed(const std::vector<std::string>& items, size_t atMost = kListedAtMost);

// How a day stood when the meter ended its read with records lacking: not over yet by the
// meter's clock, over too recently for its last records to be given, or over, after a read
// that was not clean (the line may have lost them) or was.
enum class TDayStand { NotOver, EndedRecently, ReadNotClean, ReadClean };
// "Day 11/03/2024 not complete (no answer), read again later"; a day the meter ended with
// records lacking says how many, and how the day stood.
std::string DayIncompleteLine(TDateTime day, TPhaseEnd end, size_t lacking,
                              TDayStand stand = TDayStand::EndedRecently);
// "Day 11/03/2024 complete without 2 records: 2024-03-11 23:00:00 (Invierno), ..."
std::string MissingRecordsLine(TDateTime day, const std::vector<TIntervalEnd>& missing);
// "Day 11/03/2024 complete without records: the meter has none of it"
std::string DayWithoutRecordsLine(TDateTime day);

}  // namespace calv::iec
