#pragma once
// The master's step logic, where the protocol fixes it exactly: which control byte goes
// next, what a reply means for the session, where a record lands in a day, which days and
// periods are asked for, and the log lines. All of it is pure: the reader thread sends,
// waits, pauses and logs; these objects only tell it what and decide on what came back.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/date_time.h"
#include "iec/iec_link.h"
#include "iec/iec_replies.h"
#include "iec/iec_requests.h"
#include "model/records.h"

namespace calv::iec {

// ---------------------------------------------------------------------------------------
// Frame-count bit of the class-2 polls.
//
// A meter takes a request whose FCB equals that of the request before it for a repetition
// and answers it with its previous reply. Every send/confirm frame goes out with FCB 0
// (53h), so the poll after one carries FCB 1 (7Bh) and the polls then alternate.
class TPollSequence {
 public:
  // `lastSent`: the control byte of the frame sent last (53h after a request).
  explicit TPollSequence(uint8_t lastSent = kSendUserData) : last_(lastSent) {}

  // The next poll: FCB flipped from the frame sent last.
  uint8_t Next();
  uint8_t Last() const { return last_; }
  // Polls that end a record phase: 5Bh then 7Bh after a 7Bh, 7Bh alone otherwise, so the
  // phase always ends on FCB 1 and the next request (FCB 0) is new to the meter.
  std::vector<uint8_t> ClosingPolls();
  // The extra poll at the end of an event group: 7Bh when the frame sent last had FCB 0,
  // none otherwise. (A second 5Bh would be a repetition to the meter, and so would the
  // next group's request after it: every later group of the contract would be refused.)
  std::optional<uint8_t> GroupEndPoll();

 private:
  uint8_t last_;
};

// ---------------------------------------------------------------------------------------
// Opening a session: two attempts of steps 1 to 11 (link status, reset, end of any old
// session, access key, confirmation), then step 12, the open session.
//
//   TSessionOpening open(meter);
//   log(open.OpeningLine());
//   while (!open.Finished() && CanExecuteLoop()) {
//     const TSessionStep s = open.Current();   // meter.step := s.step
//     log(s.log); if (s.pauseBefore) pause;
//     reply := s.frame ? exchange(*s.frame) : none;
//     const TStepOutcome o = open.Advance(reply);
//     log each of o.log; if (o.pauseAfter) pause;
//   }
//   CONT_OK := open.LinkAnswered(); step := open.Step(); pause FRAMEPAUSE + 1000 ms;
//   return open.Opened();
struct TSessionStep {
  int step = 0;
  std::string log;
  bool pauseBefore = false;
  std::optional<Bytes> frame;  // step 7 sends nothing
};
struct TStepOutcome {
  std::vector<std::string> log;
  bool pauseAfter = false;
};

class TSessionOpening {
 public:
  explicit TSessionOpening(const TContador& meter);

  // "Abriendo sesion ..." with the access key written as "****".
  std::string OpeningLine() const;
  const TSessionStep& Current() const { return current_; }
  TStepOutcome Advance(const std::optional<Bytes>& reply);

  bool Finished() const { return finished_; }
  bool Opened() const { return opened_; }
  // The meter answered the link-status request in some attempt.
  bool LinkAnswered() const { return linkAnswered_; }
  // The last step reached (12 once the session is open).
  int Step() const { return opened_ ? 12 : current_.step; }
  int Attempt() const { return attempt_; }

 private:
  void Begin(int step);
  TStepOutcome Fail(std::vector<std::string> log = {}, bool pause = false);

  int32_t link_, ca_, key_, pm_;
  std::string codId_;
  int attempt_ = 1;
  bool linkAnswered_ = false;
  bool opened_ = false;
  bool finished_ = false;
  TSessionStep current_;
};

// Closing a session: 5Bh (outcome ignored), pause, 7Bh; if answered: pause, end of session
// (187); if answered: pause, 7Bh; if answered: log kSessionClosedLine.
std::string CloseSessionLine(const TContador& meter);
inline constexpr const char* kSessionClosedLine = "* SESSION CLOSED *";

// ---------------------------------------------------------------------------------------
// What a meter may send back for a request, and when the sending is over.

// A record counts when its tag lies in the period asked for and is not later than the
// meter's clock (the plant's zone) plus this much; others are logged and dropped.
inline constexpr double kTagToleranceDays = 1.0 / 24;
// A day the meter ended with records missing is complete once it ended this long ago by the
// meter's clock: by then the meter has closed its last interval, and what is missing is
// missing for good (a power cut).
inline constexpr double kDayCloseMarginDays = 1.0 / 24;

// Replies a record phase takes at most: what the period asked for can need, and a margin.
// A meter that sends more is cut off there (it would otherwise be read for ever).
// Profiles: the records of the period (one more for its start, one more hour for the night
// summer time ends); closures: every tariff of every month end in the period; events: a
// generous number of frames per day of the period.
size_t ProfileFramesCap(TCurveKind kind, TDateTime from, TDateTime to);
size_t ClosureFramesCap(TDateTime from, TDateTime to);
size_t EventFramesCap(TDateTime from, TDateTime to);
// "Reply cut after 109 frames, more than the request can need"
std::string ReplyCutLine(size_t frames);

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
// the meter's clock allows.
enum class TRecordFit { Fits, OutsideWindow, InFuture };
TRecordFit RecordFits(TDateTime when, TDateTime from, TDateTime to, TDateTime latestAllowed);
// "Record 2099-03-11 00:15:00 (Invierno) dropped: later than the meter's clock"; `what`
// names the record ("Record 2099-03-11 00:15:00 (Invierno)").
std::string RecordDroppedLine(const std::string& what, TRecordFit why);
// "Record 2099-03-11 00:15:00 (Invierno)" for a profile record.
std::string RecordName(const TProfileRecord& rec);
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
// with the same time stamp, so both reach the output (their summer flags differ).
class TProfileDayBuffer {
 public:
  // The period asked for, and the latest tag the meter's clock allows.
  TProfileDayBuffer(TCurveKind kind, TDateTime from, TDateTime to, TDateTime latestAllowed);

  // A good record (its hour and minute are in range) and its date-time. A record outside
  // the period or later than allowed is not taken.
  TRecordFit Put(const TProfileRecord& rec, TDateTime when);

  bool Empty() const { return !taken_; }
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
  std::set<std::pair<int64_t, bool>> tags_;  // minutes and summer flag of every record taken
  TDataCurvaHoraria hourly_{};
  TDataCurvaQHoraria quarterly_{};
};

// A day is complete only when the meter ended its data, and then when nothing is missing or
// the day ended at least kDayCloseMarginDays ago by the meter's clock. `dayEnd` is the end
// of the period asked for.
bool DayComplete(TPhaseEnd end, size_t missing, TDateTime dayEnd, TDateTime meterNow);

// "Day 11/03/2024 not complete (no answer), read again later"
std::string DayIncompleteLine(TDateTime day, TPhaseEnd end, size_t missing);
// "Day 11/03/2024 complete without 2 records: 2024-03-11 23:00:00 (Invierno), ..."
std::string MissingRecordsLine(TDateTime day, const std::vector<TIntervalEnd>& missing);

// ---------------------------------------------------------------------------------------
// Which days and periods are read. `now` is the machine's local date-time; today is its
// date at 00:00.

struct TDateRange {
  TDateTime start = 0;
  TDateTime end = 0;
};

// Days of a profile: from the last-read date-time, but no earlier than ReadDaysLimit days
// before today nor than fecha_inicio (the winner's time of day kept), up to yesterday or
// fecha_fin when that is earlier; never ending before it starts.
TDateRange CurveRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf);

// Closures: from fecha_ult_cierre but at most 30 whole days before today, up to today or
// fecha_fin when that is earlier.
TDateRange ClosuresRange(TDateTime now, TDateTime lastClosure, const TIEC870Config& conf);
// The request period of a closures range: the start's date at 03:00 .. the end.
TDateRange ClosuresRequestWindow(const TDateRange& range);

// Events: from the last events date, but no earlier than ReadDaysLimit days before today
// nor than fecha_inicio, no later than yesterday, at 00:00; up to today.
TDateRange EventsRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf);
// The groups a contract reads: the seven common ones and its own.
std::vector<TEventTypeIEC> EventGroupsOfContract(int contract);

// ---------------------------------------------------------------------------------------
// Log lines.

inline constexpr const char* kNegativeNoDataLine = "CONF. NEGATIVA - DATOS NO DISPONIBLES";
inline constexpr const char* kParsingErrorLine = "Parsing Error";
inline constexpr const char* kCurveOkLine = " ---> Curva OK <--- ";
inline constexpr const char* kClosureOkLine = " ---> Cierre OK <--- ";
inline constexpr const char* kEventsStartLine = "Iniciando Lectura de eventos";
inline constexpr const char* kEventsNegativeLine = "Confirmacion negativa - Datos no Disponibles";
inline constexpr const char* kEventsPositiveLine = "Confirmacion positiva - recuperando datos";
inline constexpr const char* kEventsDoneLine = "-- Eventos consultados --";
// A line of n dashes: 40 around readings and closures, 30 before an event group.
std::string Rule(int n);

// The four header lines of a profile range.
std::vector<std::string> CurveRangeLines(TCurveKind kind, const std::string& codId, const TDateRange& range);
// "Lectura 2024-03-05 00:00:00 (Invierno) OK" for a daily record.
std::string DailyRecordLine(const TProfileRecord& rec);
// "Lectura OK - 2024-03-05 14:00:00 (Invierno)" for an hourly or quarter-hourly record.
std::string IntervalRecordLine(const TProfileRecord& rec);

// The four header lines of one contract's closures.
std::vector<std::string> ClosuresHeaderLines(int contract, const TDateRange& range);
// "Lectura Contrato 1  Tarifa 0  de 01/02/2024 (Invierno) hasta 01/03/2024 (Invierno) OK"
std::string ClosureRecordLine(const TClosureRecord& rec);

// "Leyendo Evento Arranques_y_tension_bajo_limites     desde ... hasta ... - Contrato 1"
std::string EventGroupLine(TEventTypeIEC group, const TDateRange& range, int contract);
// "Lectura OK incidencias Contrato n" or "Error recuperando incidencias Contrato n".
std::string EventsContractLine(int contract, bool ok);

// "Serial Contador : G1000 - Fabricante : SIEMENS"
std::string SerialNumberLine(const std::string& serialNumber);

}  // namespace calv::iec
