#pragma once
// The master's step logic, where the protocol fixes it exactly: which control byte goes
// next, what a reply means for the session, where a record lands in a day, which days and
// periods are asked for, and the log lines. All of it is pure: the reader thread sends,
// waits, pauses and logs; these objects only tell it what and decide on what came back.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/date_time.h"
#include "iec/iec_link.h"
#include "iec/iec_profile_day.h"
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
  // A frame went out: one with FCV set is the one the next poll flips from; after a reset of
  // the remote link the next poll carries FCB 1. Others leave the bit as it was.
  void Sent(uint8_t control);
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
// Replies a closures or events record phase takes at most: every tariff of every month end
// in the period, and a generous number of frames per day of the period, with the margin
// (profile days: ProfileFramesCap).
size_t ClosureFramesCap(TDateTime from, TDateTime to);
size_t EventFramesCap(TDateTime from, TDateTime to);
// "Reply cut after 109 frames, more than the request can need"
std::string ReplyCutLine(size_t frames);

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

// Closures: from fecha_ult_cierre but at most kClosuresDaysBack whole days before today, up to
// today or fecha_fin when that is earlier.
inline constexpr int kClosuresDaysBack = 30;
TDateRange ClosuresRange(TDateTime now, TDateTime lastClosure, const TIEC870Config& conf);
// The request period of a closures range: the start's date at 03:00 .. the end.
TDateRange ClosuresRequestWindow(const TDateRange& range);

// Events: from the last events date, but no earlier than ReadDaysLimit days before today
// nor than fecha_inicio, no later than yesterday, at 00:00; up to today.
TDateRange EventsRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf);
// The groups a contract reads: the seven common ones and its own.
std::vector<TEventTypeIEC> EventGroupsOfContract(int contract);

// ---------------------------------------------------------------------------------------
// What is due for a meter, and what its readings add to the outcome of a try.

struct TDueReadings {
  bool serial = false;     // the maker code and serial number are not known yet
  bool events = false;     // events, read up to before yesterday
  bool daily = false;      // each profile, read up to before yesterday
  bool hourly = false;
  bool quarterly = false;
  bool closures = false;   // the closures' day of the month is here and this month's are not read
  bool Any() const { return serial || events || daily || hourly || quarterly || closures; }
};
// What a read left due (a day of a profile, the closures, the events): asked for again at the
// next try, whatever its last-read date says (a day of yesterday left due would otherwise
// wait for the next calendar day).
struct TLeftDue {
  bool daily = false;
  bool hourly = false;
  bool quarterly = false;
  bool closures = false;
  bool events = false;
};
// `today`: the machine's date at 00:00. Closures are compared by year and month.
TDueReadings DueReadings(const TContador& meter, TDateTime today, const TLeftDue& left = {});
// What the cycle logs of the meter it checks: its identity, then events and closures, then
// the profiles (each of the last two lines only when it says anything).
std::vector<std::string> DueLines(const TContador& meter, const TDueReadings& due);

enum class TReading { QuarterHourly = 1, Hourly = 2, Daily = 3, Closures = 4, Events = 5 };
// The text a finished reading adds to the outcome of the try, from its result and the
// reading record after it (" Leida Curva Diaria hasta ...", " Error leyendo Eventos. ").
std::string ReadingOutcome(TReading what, bool ok, const TEmeter870_data& d);
// What a try cut short by a stop adds to its outcome.
inline constexpr const char* kTryStoppedText = " Lectura detenida. ";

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
