/*
 * Drives one reader thread through IEC 60870-5-102 meter readings. The constructor registers each
 * device that is a meter, and Do_Stuff runs one cycle: it restores and re-saves progress through
 * the state file, checks whether any meter has reads due and, if one does, calls ReadMeters.
 * ReadMeters keeps one link open across meters, and TryMeter opens a session per due meter, reads
 * what is due through ReadDue and stores the result. Every exchange goes through SendAndReceive,
 * which leaves the reply in Data, so each decoder must run right after the send that filled it. A
 * profile day flows from CurveRequestPhase through record polling and ConcludeDay into ApplyDay,
 * which keeps the records and moves the last-read date.
 */
#include "readers/iec_reader.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace calv {

namespace {

using iec::Bytes;
using iec::TCurveKind;

// Forty asterisks, logged above and below the cycle heading in Do_Stuff.
const std::string kStars40(40, '*');

}  // namespace

// Drops the fraction (the time of day) from the service clock, so 45000.75 becomes 45000.0, the
// start of that same day.
TDateTime TIEC_60870_102_C::Today() { return std::floor(Now()); }

// Only devices for which AsContador returns non-null are registered, in DISPOSITIVOS order, so a
// meter index everywhere in this class is a position in Registered. The state-file name is built
// from folder, connection and group, and StoreMeterResult hands the same name to the device table.
TIEC_60870_102_C::TIEC_60870_102_C(const Tdata& identity, const Tconnection& conx, IDeviceExchange& devices)
    : TconnectionReader(identity, conx, devices),
      SQLiteData(std::make_unique<TSQLiteData>(
          MeterStateFileName(Conexion.folder, Conexion.COD_ID_CONX, Conexion.COD_ID_GROUP))) {
  // Set once, before any exchange, so every exchange of the link uses the connection's time-out.
  link_.SetTimeout(Conexion.TIMEOUT);
  for (auto& dev : Conexion.DISPOSITIVOS) {
    TContador* meter = dev.AsContador();
    if (meter == nullptr) continue;
    TContadorIEC870_C reg;
    reg.Cont = meter;
    Registered.push_back(std::move(reg));
    try {
      BlankEmeterData(meter->DATAEM);
      meter->MODO_OP = TModoOpstate::MODEX_WAIT;
    } catch (...) {
      // The meter stays registered as far as it got.
    }
  }
}

TIEC_60870_102_C::~TIEC_60870_102_C() {
  // The thread runs in this class's cycle: it must end before any of it goes.
  Terminate();
  // Terminate comes first so that the loop's CanExecuteLoop checks let the thread return; WaitFor
  // then blocks until it has.
  WaitFor();
}

// ---------------------------------------------------------------------------------------
// Link exchange

bool TIEC_60870_102_C::SendAndReceive(const Bytes& frame, std::vector<iec::TAsduAnswer> asdus) {
  // When no answer came, Data is cleared, so a decoder never reads a stale reply left by an
  // earlier exchange.
  std::optional<Bytes> answer = link_.Exchange(frame, std::move(asdus));
  Data = answer ? std::move(*answer) : Bytes{};
  return answer.has_value();
}

bool TIEC_60870_102_C::SendFixed(int meter, uint8_t control, std::vector<iec::TAsduAnswer> asdus) {
  // `meter` indexes Registered through MeterAt, which uses at(), so a bad index throws
  // std::out_of_range.
  return SendAndReceive(iec::BuildFixedFrame(control, MeterAt(meter).direnlace), std::move(asdus));
}

bool TIEC_60870_102_C::SendPoll(int meter, std::vector<iec::TAsduAnswer> asdus) {
  return SendFixed(meter, link_.NextPoll(), std::move(asdus));
}

TDateTime TIEC_60870_102_C::MeterNow() const {
  // Without a configured TIMEZONE, the server's clock stands for the meter's.
  return Conexion.TIMEZONE.empty() ? Now() : HelperWrapper.GetTimeInzoneTime(Conexion.TIMEZONE, Now());
}

std::string TIEC_60870_102_C::MeterZone() const { return HelperWrapper.ValidateTZID(Conexion.TIMEZONE); }

void TIEC_60870_102_C::Pause() { WaitLoop(Conexion.FRAMEPAUSE); }

std::optional<iec::TPhaseEnd> TIEC_60870_102_C::PollRecordPhase(int meter, const std::vector<iec::TAsduAnswer>& records,
                                                                 size_t frames, size_t cap) {
  // The cap is checked before polling. With cap 3, frames 0, 1 and 2 each send a poll, and at
  // frames 3 Cut is returned without sending, so no more than cap polls go out.
  if (frames == cap) {
    InternalLog(iec::ReplyCutLine(frames));
    return iec::TPhaseEnd::Cut;
  }
  Pause();
  if (!SendPoll(meter, records)) return iec::TPhaseEnd::NoAnswer;
  // No value means the reply is in Data for the caller to decode.
  return std::nullopt;
}

void TIEC_60870_102_C::SendClosingPolls(int meter) {
  const std::vector<uint8_t> closing = link_.ClosingPolls();
  for (size_t i = 0; i < closing.size(); ++i) {
    // Only the last closing poll waits first. With two polls, the first goes at once, then the
    // pause, then the second. The answers are not checked.
    if (i + 1 == closing.size()) Pause();
    SendFixed(meter, closing[i]);
  }
}

// ---------------------------------------------------------------------------------------
// Session

bool TIEC_60870_102_C::OpenSession(int meter) {
  // Taken outside the try, so a bad index throws to the caller.
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  // The opening is a step machine: each step's reply (or none) is fed to Advance until it reports
  // Finished or the reader stops.
  iec::TSessionOpening open(*reg.Cont);
  InternalLog(open.OpeningLine());
  try {
    while (!open.Finished() && CanExecuteLoop()) {
      const iec::TSessionStep s = open.Current();
      InternalLog(s.log);
      if (s.pauseBefore) Pause();
      std::optional<Bytes> reply;
      // Data is copied into reply because the next exchange overwrites it. A step without a frame,
      // or one left unanswered, passes no reply to Advance.
      if (s.frame && SendAndReceive(*s.frame)) reply = Data;
      const iec::TStepOutcome o = open.Advance(reply);
      for (const auto& line : o.log) InternalLog(line);
      if (o.pauseAfter) Pause();
    }
  } catch (...) {
    // An attempt cut short by an error ends the opening; the outcome says so.
  }
  // Recorded even when a stop or an exception ended the loop. TryMeter uses CONT_OK to choose
  // between error codes 16384 and 128.
  reg.CONT_OK = open.LinkAnswered();
  reg.step = open.Step();
  // The wait is FRAMEPAUSE plus 1000, longer than the pause between frames, before the first
  // request of the session.
  WaitLoop(Conexion.FRAMEPAUSE + 1000);
  return open.Opened();
}

void TIEC_60870_102_C::CloseSession(int meter) {
  const TContador& m = MeterAt(meter);
  InternalLog(iec::CloseSessionLine(m));
  // This first poll's answer is ignored. After it, the sequence stops at the first unanswered
  // exchange, so the closed line is logged only when all three later exchanges were answered.
  SendFixed(meter, iec::kPollFcb0);
  Pause();
  if (!SendFixed(meter, iec::kPollFcb1)) return;
  Pause();
  if (!SendAndReceive(iec::BuildEndSessionFrame(m.direnlace, m.pm))) return;
  Pause();
  if (SendFixed(meter, iec::kPollFcb1)) InternalLog(iec::kSessionClosedLine);
}

// ---------------------------------------------------------------------------------------
// Load profiles

std::pair<TDateTime, TDateTime> TIEC_60870_102_C::ProfileWindow(TCurveKind kind, TDateTime day) const {
  return iec::ProfileRequestWindow(kind, day);
}

std::string TIEC_60870_102_C::DayPart(TCurveKind kind, TDateTime day) {
  return iec::CurveKindName(static_cast<int>(kind)) + " profile, day " + iec::DateText(day);
}

TDateTime& TIEC_60870_102_C::LastRead(TEmeter870_data& d, TCurveKind kind) {
  // Kinds other than QuarterHourly and Hourly all map to fecha_ult_curva_3. A reference is
  // returned so that callers can assign through it.
  return kind == TCurveKind::QuarterHourly ? d.fecha_ult_curva_1
         : kind == TCurveKind::Hourly      ? d.fecha_ult_curva_2
                                           : d.fecha_ult_curva_3;
}

bool TIEC_60870_102_C::GiveUpBefore(int meter, std::optional<iec::TPartDue>& due, TDateTime reach,
                                    const std::string& what, int days) {
  // Half a minute: the range's start carries the time of day of the day left due.
  if (!due || reach < due->from + 0.5 / 1440) return false;
  FileLog(iec::GivenUpLine(MeterAt(meter).COD_ID, what, days, *due));
  // The optional reset is the caller's own (the entry in Registered), so the part is not asked for
  // again.
  due.reset();
  return true;
}

void TIEC_60870_102_C::PassOverUnread(int meter, TDateTime& lastRead, TDateTime first, TDateTime start,
                                      const std::function<std::string(TDateTime, TDateTime)>& what, int days) {
  // Example: with first at 10.4 and start at 13.2, first becomes 10 and lastDay 12, so days 10 to
  // 12 are logged as not read. With first at 13, first is past lastDay and nothing is logged or
  // moved.
  first = std::floor(first);
  const TDateTime lastDay = std::floor(start) - 1;
  if (first > lastDay) return;
  FileLog(iec::NotReadLine(MeterAt(meter).COD_ID, what(first, lastDay), days));
  // Said once: the last-read date goes on from the start, whatever the read comes to.
  if (lastRead < start) lastRead = start;
}

bool TIEC_60870_102_C::ReadCurveRange(int meter, int kind, TDateTime last) {
  const TContador& m = MeterAt(meter);
  const iec::TDateRange range = iec::CurveRange(Now(), last, Conexion.ReadDaysLimit, m.conf);
  // Only kinds 1 to 3 get the due and pass-over handling. Any other kind still logs its range
  // lines, and then the loop's default case returns false.
  if (kind >= 1 && kind <= 3) {
    const auto k = static_cast<TCurveKind>(kind);
    std::optional<iec::TPartDue>& due = Registered.at(static_cast<size_t>(meter)).due.day.at(static_cast<size_t>(kind));
    // The days after a day left due waited behind it: they are not read either. None before
    // the meter's first day is.
    TDateTime first = std::max(last, m.conf.fecha_inicio);
    if (due) {
      // The due day is copied before GiveUpBefore resets the optional it comes from.
      const TDateTime dueDay = due->from;
      if (GiveUpBefore(meter, due, range.start, DayPart(k, dueDay), Conexion.ReadDaysLimit)) {
        // The given-up day is already named by its own line, so the not-read line starts on the
        // day after it. A due day of 20.3 makes first at least 21.
        first = std::max(first, std::floor(dueDay) + 1);
      }
    }
    PassOverUnread(meter, LastRead(MeterAt(meter).DATAEM, k), first, range.start,
                   [k](TDateTime from, TDateTime to) {
                     return iec::CurveKindName(static_cast<int>(k)) + " profile, " +
                            (from == to ? "day " + iec::DateText(from)
                                        : "days " + iec::DateText(from) + " to " + iec::DateText(to));
                   },
                   Conexion.ReadDaysLimit);
  }
  for (const auto& line : iec::CurveRangeLines(static_cast<TCurveKind>(kind), m.COD_ID, range)) InternalLog(line);
  bool ok = false;
  try {
    TDateTime day = range.start;
    // The first day is read before the end is checked, so one day is always attempted. The loop
    // then stops on the first failure, past range.end, or on a stop.
    for (;;) {
      switch (kind) {
        case 1: ok = ReadQuarterHourlyCurve(meter, day); break;
        case 2: ok = ReadHourlyCurve(meter, day); break;
        case 3: ok = ReadDailyCurve(meter, day); break;
        default: ok = false; break;
      }
      day += 1.0;
      if (!ok || day > range.end || !CanExecuteLoop()) break;
    }
  } catch (const std::exception& e) {
    // An exception during a day leaves ok at the previous day's value, so the method can still
    // return true if the days before it were read.
    InternalLog(std::string("ERROR ") + e.what());
  }
  return ok;
}

bool TIEC_60870_102_C::CurveRequestPhase(int meter, TCurveKind kind, TDateTime from, TDateTime to) {
  const TContador& m = MeterAt(meter);
  const iec::TTimeA ts = iec::EncodeTimeA(false, from);
  const iec::TTimeA te = iec::EncodeTimeA(false, to);
  Bytes request;
  // The default case serves QuarterHourly.
  switch (kind) {
    case TCurveKind::Daily: request = iec::BuildDailyRequest(m.direnlace, m.pm, ts, te); break;
    case TCurveKind::Hourly: request = iec::BuildHourlyRequest(m.direnlace, m.pm, ts, te); break;
    default: request = iec::BuildQuarterHourlyRequest(m.direnlace, m.pm, ts, te); break;
  }
  Pause();
  // When the request is unanswered, an FCB1 poll is still sent, its answer ignored, and the phase
  // fails.
  if (!SendAndReceive(request)) {
    SendFixed(meter, iec::kPollFcb1);
    return false;
  }
  // A reply that is not an acknowledgement ends the phase without a poll.
  if (!iec::IsAcknowledgement(Data)) {
    InternalLog(iec::kNegativeNoDataLine);
    return false;
  }
  Pause();
  const uint8_t type = iec::ProfileRequestType(kind);
  // Short-circuit: the confirmation check only runs when the poll was answered, so Data holds that
  // poll's reply.
  return SendPoll(meter, iec::ConfirmationOf(type)) && iec::IsProfileConfirmation(Data, type);
}

bool TIEC_60870_102_C::ReadDailyCurve(int meter, TDateTime day) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  // A snapshot of the link's irregularity count. The day counts as clean only if no irregularity
  // was added during its read.
  const uint64_t irregular = link_.Irregularities();
  const auto [from, to] = ProfileWindow(TCurveKind::Daily, day);
  if (!CurveRequestPhase(meter, TCurveKind::Daily, from, to)) return false;
  iec::TDayRead read;
  read.day = day;
  read.from = from;
  read.to = to;
  read.meterNow = MeterNow();
  read.trace.startDoubts = link_.Doubts();
  Pause();
  if (!SendPoll(meter, iec::RecordsOf(iec::kTypeReadDaily, iec::kTypeDailyRecord))) {
    SendFixed(meter, iec::kPollFcb1);
    return false;
  }
  // Decoded before the end-of-data checks. LogRefusal reports a parse error or a bad record
  // whichever branch follows.
  const iec::TProfileRecord r = iec::DecodeDailyRecord(Data);
  LogRefusal(r);
  read.dailyTaken = TakeDailyRecord(meter, r, from, to);
  if (read.dailyTaken) {
    // A taken record is the day's only one, so the phase counts as ended by the data.
    read.end = iec::TPhaseEnd::EndOfData;
  } else if (iec::IsEndOfData(Data, iec::kTypeReadDaily)) {
    read.end = iec::TPhaseEnd::EndOfData;
  } else if (iec::IsUserData(Data, iec::kTypeDailyRecord)) {
    // The day's only record, not taken: the meter's own once it sends it again.
    read.end = iec::TPhaseEnd::BadRecord;
    read.refused[iec::RecordKey(Data)] = iec::RecordName(r);
  } else {
    read.end = iec::TPhaseEnd::NotEnded;
  }
  // The closing FCB1 poll goes out whatever the phase came to.
  SendFixed(meter, iec::kPollFcb1);
  read.trace.endDoubts = link_.Doubts();
  read.clean = read.refused.empty() && link_.Irregularities() == irregular;
  if (read.dailyTaken) {
    // A taken record settles the day: its due entry is cleared, and the last-read date goes to the
    // day of the record's own tag. ConcludeDay is skipped.
    reg.due.day.at(static_cast<size_t>(TCurveKind::Daily)).reset();
    MeterAt(meter).DATAEM.fecha_ult_curva_3 = std::floor(r.when);
    return true;
  }
  // Not taken: ConcludeDay decides from the trace. The null buffer means ApplyDay keeps no records
  // for the daily profile.
  const iec::TDayConclusion concluded =
      iec::ConcludeDay(TCurveKind::Daily, read, MeterZone(), reg.due.day.at(static_cast<size_t>(TCurveKind::Daily)),
                       reg.Cont->COD_ID, DayPart(TCurveKind::Daily, day));
  return ApplyDay(meter, TCurveKind::Daily, concluded, nullptr);
}

bool TIEC_60870_102_C::TakeDailyRecord(int meter, const iec::TProfileRecord& r, TDateTime from, TDateTime to) {
  // Only a Good verdict can be taken; bad and unparsed records were already logged by LogRefusal.
  if (r.verdict != iec::TRecordVerdict::Good) return false;
  // A record tagged outside the day asked for, or later than the meter's clock, would move
  // the progress to its date: it is dropped and the day asked for again.
  iec::TRecordFit fit = iec::RecordFits(r.when, from, to, MeterNow() + iec::kTagToleranceDays);
  // The interval grid is checked only for a record already inside the window, and turns that Fits
  // into OffGrid.
  if (fit == iec::TRecordFit::Fits && !iec::OnGrid(TCurveKind::Daily, r.tag)) fit = iec::TRecordFit::OffGrid;
  if (fit != iec::TRecordFit::Fits) {
    InternalLog(iec::RecordDroppedLine(iec::RecordName(r), fit));
    return false;
  }
  InternalLog(iec::DailyRecordLine(r));
  InternalLog(iec::Rule(40));
  MeterAt(meter).DATAEM.CurvaDiaria.push_back(r.record);
  InternalLog(iec::Rule(40));
  InternalLog(iec::kCurveOkLine);
  InternalLog(iec::Rule(40));
  return true;
}

bool TIEC_60870_102_C::ReadHourlyCurve(int meter, TDateTime day) {
  return ReadIntervalCurve(meter, TCurveKind::Hourly, day);
}

bool TIEC_60870_102_C::ReadQuarterHourlyCurve(int meter, TDateTime day) {
  return ReadIntervalCurve(meter, TCurveKind::QuarterHourly, day);
}

bool TIEC_60870_102_C::ReadIntervalCurve(int meter, TCurveKind kind, TDateTime day) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  // A reference into Registered, so DueDayWindow and ConcludeDay see and change the meter's own
  // due entry for this kind.
  std::optional<iec::TPartDue>& due = reg.due.day.at(static_cast<size_t>(kind));
  const uint64_t irregular = link_.Irregularities();
  const std::string zone = MeterZone();
  const auto [from, to] = ProfileWindow(kind, day);
  // A day left due is asked for again from what it lacks.
  const auto [readFrom, readTo] = iec::DueDayWindow(kind, day, from, to, zone, due);
  if (!CurveRequestPhase(meter, kind, readFrom, readTo)) return false;
  iec::TDayRead read;
  read.day = day;
  read.from = from;
  read.to = to;
  read.meterNow = MeterNow();
  // The buffer judges each record against the narrowed window and the meter clock plus tolerance.
  // read.records points at this local buffer, which both ConcludeDay and ApplyDay use before it
  // goes out of scope.
  iec::TProfileDayBuffer buffer(kind, readFrom, readTo, read.meterNow + iec::kTagToleranceDays, zone);
  read.records = &buffer;
  read.trace.startDoubts = link_.Doubts();
  read.end = PollDayRecords(meter, buffer, read);
  // Finish comes before NoteRefused so that refusals found while finishing reach the trace and
  // read.refused before the clean check.
  buffer.Finish();
  NoteRefused(buffer, read);
  // Closing polls are sent whatever the record phase came to, stop included.
  SendClosingPolls(meter);
  read.trace.endDoubts = link_.Doubts();
  // The good records it took are kept in any case; only the meter says what the day lacks.
  read.clean = read.refused.empty() && link_.Irregularities() == irregular;
  const iec::TDayConclusion concluded = iec::ConcludeDay(kind, read, zone, due, reg.Cont->COD_ID, DayPart(kind, day));
  return ApplyDay(meter, kind, concluded, &buffer);
}

iec::TPhaseEnd TIEC_60870_102_C::PollDayRecords(int meter, iec::TProfileDayBuffer& buffer, iec::TDayRead& read) {
  const uint8_t requestType = iec::ProfileRequestType(buffer.Kind());
  const std::vector<iec::TAsduAnswer> records = iec::RecordsOf(requestType, iec::ProfileRecordType(buffer.Kind()));
  // The cap is derived from the kind and the window, bounding how many polls PollRecordPhase
  // allows.
  const size_t cap = iec::ProfileFramesCap(buffer.Kind(), buffer.From(), buffer.To());
  using TKind = iec::TPhaseTrace::TKind;
  for (size_t frames = 0;; ++frames) {
    if (const auto cut = PollRecordPhase(meter, records, frames, cap)) return *cut;
    const iec::TProfileRecord r = iec::DecodeIntervalRecord(Data);
    // A reply that is not a record either ends the data for this request type or leaves the phase
    // NotEnded.
    if (r.verdict == iec::TRecordVerdict::NotRecord) {
      if (!iec::IsEndOfData(Data, requestType)) return iec::TPhaseEnd::NotEnded;
      read.trace.answers.push_back({TKind::End, 0, {}, {}, link_.Doubts()});
      return iec::TPhaseEnd::EndOfData;
    }
    // One record the meter spoiled says nothing of the records after it: they are read.
    LogRefusal(r);
    // The index this answer will take in the trace. Put stores it so that a later refusal
    // (TRefused::id) can point back at this entry.
    const size_t id = read.trace.answers.size();
    const iec::TRecordFit fit =
        r.verdict == iec::TRecordVerdict::Good ? buffer.Put(r, r.when, id) : iec::TRecordFit::OutsideWindow;
    if (fit == iec::TRecordFit::Fits) {
      InternalLog(iec::IntervalRecordLine(r));
      InternalLog(iec::Rule(40));
      read.trace.answers.push_back({TKind::Record, buffer.Order(r, r.when), iec::RecordKey(Data), {}, link_.Doubts()});
    } else {
      if (r.verdict == iec::TRecordVerdict::Good) InternalLog(iec::RecordDroppedLine(iec::RecordName(r), fit));
      std::string key = iec::RecordKey(Data);
      // Keyed by the reply bytes' key, so a repeated key overwrites the earlier name and the map
      // holds one name per key.
      read.refused[key] = iec::RecordName(r);
      read.trace.answers.push_back({TKind::Refused, 0, std::move(key), iec::RecordName(r), link_.Doubts()});
    }
    // A record may show that records taken before it jumped ahead, or be shown out of order.
    NoteRefused(buffer, read);
    // Checked after each reply, so a stop ends the phase as Stopped after at most one more record.
    if (!CanExecuteLoop()) return iec::TPhaseEnd::Stopped;
  }
}

void TIEC_60870_102_C::NoteRefused(iec::TProfileDayBuffer& buffer, iec::TDayRead& read) {
  for (const iec::TProfileDayBuffer::TRefused& r : buffer.TakeRefused()) {
    // at() throws if a refusal carries an id beyond the trace.
    iec::TPhaseTrace::TAnswer& answer = read.trace.answers.at(r.id);
    answer.kind = iec::TPhaseTrace::TKind::Refused;
    answer.name = r.name;
    // Keyed by the stored answer's key, the same key PollDayRecords used for that reply.
    read.refused[answer.key] = r.name;
    InternalLog(iec::RecordDroppedLine(r.name, r.why));
  }
}

void TIEC_60870_102_C::LogRefusal(const iec::TProfileRecord& r) {
  // Logged on any verdict, independently of the refusal line below.
  if (r.parsingError) InternalLog(iec::kParsingErrorLine);
  if (r.verdict == iec::TRecordVerdict::Bad) {
    if (const std::optional<std::string> why = iec::RecordRefusedLine(r)) InternalLog(*why);
  }
}

bool TIEC_60870_102_C::ApplyDay(int meter, TCurveKind kind, const iec::TDayConclusion& day,
                                const iec::TProfileDayBuffer* records) {
  TEmeter870_data& d = MeterAt(meter).DATAEM;
  if (day.line) InternalLog(*day.line);
  if (day.fileLine) FileLog(*day.fileLine);
  // Records are kept only when the conclusion says keep and a buffer was given. Daily days pass
  // none, so they add nothing here.
  if (day.keep && records != nullptr) {
    if (kind == TCurveKind::QuarterHourly) {
      // Any kind other than QuarterHourly goes into CurvaHoraria.
      d.CurvaQHoraria.push_back(records->QuarterHourly());
    } else {
      d.CurvaHoraria.push_back(records->Hourly());
    }
    if (day.read) {
      InternalLog(iec::Rule(40));
      InternalLog(iec::kCurveOkLine);
      InternalLog(iec::Rule(40));
    }
  }
  // The last-read date moves only when the conclusion carries one.
  if (day.lastRead) LastRead(d, kind) = *day.lastRead;
  return day.read;
}

// ---------------------------------------------------------------------------------------
// Reading cycle

void TIEC_60870_102_C::Do_Stuff() {
  InternalLog(kStars40);
  InternalLog("  IEC 60870-102  --- CURVAS CIERRES EVENTOS --- ");
  InternalLog(kStars40);
  // Without meters, the cycle waits 5000 and returns before the state file is opened.
  if (Registered.empty()) {
    InternalLog("- No Energy Meters to read -");
    WaitLoop(5000);
    return;
  }
  if (!stateFileOpened_) OpenStateFile();
  // Progress not read yet (or not readable before) is read, and what could not be written
  // before is written, before anything is checked.
  for (size_t i = 0; i < Registered.size(); ++i) {
    if (!Registered[i].progressKnown) RestoreProgress(static_cast<int>(i));
    if (Registered[i].unsaved) SaveProgress(static_cast<int>(i), false);
  }
  InternalLog(std::to_string(Registered.size()) + " Meters to read on list");
  InternalLog(iec::Rule(40));
  bool due = false;
  // The scan stops at the first meter with anything due. The flags it sets are recomputed for each
  // meter in ReadMeters.
  for (size_t i = 0; i < Registered.size() && !due; ++i) {
    if (Registered[i].progressKnown) due = CheckPendingReads(static_cast<int>(i), false);
  }
  if (due && CanExecuteLoop()) ReadMeters();
}

bool TIEC_60870_102_C::CheckPendingReads(int meter, bool quiet) {
  const TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  const TContador& m = *reg.Cont;
  // A kind counts as left due when its entry in the due array holds a value.
  const auto left = [&](TCurveKind kind) { return reg.due.day.at(static_cast<size_t>(kind)).has_value(); };
  const iec::TLeftDue leftDue{left(TCurveKind::Daily), left(TCurveKind::Hourly), left(TCurveKind::QuarterHourly),
                              reg.due.closures.has_value(), reg.due.events.has_value()};
  const iec::TDueReadings due = iec::DueReadings(m, Today(), leftDue);
  // These fields describe only the meter last checked. ReadDue reads them, so CheckPendingReads
  // must run for the same meter just before ReadDue, as ReadMeters does.
  GetSerialNumber = due.serial;
  GetEventos = due.events;
  GetCurvaDiaria = due.daily;
  GetCurvaHoraria = due.hourly;
  GetCurvaQHoraria = due.quarterly;
  GetCierre = due.closures;
  if (!quiet) {
    for (const auto& line : iec::DueLines(m, due)) InternalLog(line);
  }
  return due.Any();
}

void TIEC_60870_102_C::ReadMeters() {
  // Each cycle starts from a closed link.
  Disconnect();
  bool linked = false;
  // The link is closed (and a modem call still up hung up) however the cycle ends.
  struct LinkEnd {
    TIEC_60870_102_C& self;
    bool& linked;
    ~LinkEnd() {
      try {
        if (linked) self.DoModemHang(true);
        self.Disconnect();
      } catch (...) {
      }
    }
  } linkEnd{*this, linked};

  for (size_t i = 0; i < Registered.size(); ++i) {
    // continue rather than break: after a stop, the remaining meters are skipped without any work.
    if (!CanExecuteLoop()) continue;
    TContadorIEC870_C& reg = Registered[i];
    if (!reg.progressKnown) continue;
    const int meter = static_cast<int>(i);
    TContador& m = *reg.Cont;
    TEmeter870_data& d = m.DATAEM;
    const TIEC870Config& c = m.conf;
    InternalLog("Verificando rango de fechas...");
    std::string outcome;
    const TDateTime today = Today();
    // Example: with fecha_inicio 100, a today of 100 is out of dates and 101 is inside. A today
    // past fecha_fin is out.
    if (today <= c.fecha_inicio || today > c.fecha_fin) {
      outcome = "Fuera de fechas de lectura - Inicio :" + HelperWrapper.SafeDatetostr(c.fecha_inicio) +
                "  Fin :" + HelperWrapper.SafeDatetostr(c.fecha_fin);
    } else if (!CheckPendingReads(meter, true)) {
      outcome = "Datos al dia";
    } else if (d.intentos_dia < c.reintentos_dia) {
      TryMeter(meter, linked);
      // A link lost during the try (the peer closed, the call ended) is open no more: the next
      // due meter opens it (dials) again rather than spend its try on writes that cannot go
      // out, and a call that is gone is not hung up. On a stop the link is left as it is, to
      // be closed below.
      if (linked && CanExecuteLoop() && !IsConnected()) linked = false;
    } else {
      outcome = "Intentos de lectura del dia superados";
      // On the first cycle of a new day past the limit, the count restarts at 0, so the meter is
      // tried again next cycle.
      if (d.fecha_ult_intento < today) {
        // Tried again in the next cycle; nothing is stored now.
        d.fecha_ult_intento = today;
        d.intentos_dia = 0;
      } else if (d.intentos_dia == c.reintentos_dia) {
        ++d.intentos_dia;
        m.MODO_OP = TModoOpstate::MODEX_COMM_ERROR;
        StoreMeterResult(outcome, meter);
      }
    }
    InternalLog(iec::Rule(40));
    // Only the branches that set an outcome log it here; a try's outcome is stored by TryMeter.
    if (!outcome.empty()) {
      InternalLog(d.SerialNumber.empty()
                      ? "METER ID  : " + m.COD_ID + " - " + outcome
                      : "METER ID  : " + m.COD_ID + "    Serial : " + d.SerialNumber + " - " + outcome);
    }
  }
}

void TIEC_60870_102_C::TryMeter(int meter, bool& linked) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  TContador& m = *reg.Cont;
  TEmeter870_data& d = m.DATAEM;
  // Counted before connecting, and taken back further down when a stop cut the try short.
  ++d.intentos_dia;
  std::string outcome = " Intento #" + std::to_string(d.intentos_dia) + ". ";
  // Whatever fails once the reader is stopping failed for the stop, not for the meter.
  if (!linked) {
    if (!Connect()) {
      if (CanExecuteLoop()) outcome += "No se puede conectar. ";
    } else if (DoModemDial(true)) {
      // linked becomes true only after a successful dial, so a failed dial is not hung up by
      // LinkEnd.
      linked = true;
    } else if (CanExecuteLoop()) {
      outcome += "Modem no puede conectar. ";
    }
  }
  if (linked) {
    // Cleared before the session, so what is stored holds only this try's readings.
    d.CurvaDiaria.clear();
    d.CurvaHoraria.clear();
    d.CurvaQHoraria.clear();
    d.CierresFact.clear();
    d.Eventos.clear();
    if (OpenSession(meter)) {
      m.MODO_OP = TModoOpstate::MODEX_OK;
      outcome += ReadDue(meter);
      InternalLog(iec::Rule(40));
      CloseSession(meter);
    } else {
      // Close frames are sent even when opening failed.
      CloseSession(meter);
      if (CanExecuteLoop()) {
        m.MODO_OP = TModoOpstate::MODEX_ERR;
        // The meter answered the link but the session did not open: code 16384. No answer at all:
        // code 128.
        if (reg.CONT_OK) {
          outcome += "No se puede abrir sesion en el contador. ";
          d.COD_ERROR = "16384";
        } else {
          d.COD_ERROR = "128";
          outcome += "No responde el contador en la línea Serial remota. ";
        }
      }
    }
  }
  if (!CanExecuteLoop()) {
    --d.intentos_dia;
    outcome += iec::kTryStoppedText;
  }
  InternalLog(iec::Rule(40));
  StoreMeterResult(outcome, meter);
}

std::string TIEC_60870_102_C::ReadDue(int meter) {
  const TEmeter870_data& d = MeterAt(meter).DATAEM;
  std::string outcome;
  const auto read = [&](bool due, iec::TReading what, const std::function<bool()>& reading) {
    if (!due || !CanExecuteLoop()) return;
    const bool ok = reading();
    // A failure while stopping adds nothing. A success is reported even after a stop.
    if (ok || CanExecuteLoop()) outcome += iec::ReadingOutcome(what, ok, d);
  };
  if (GetSerialNumber && CanExecuteLoop() && !ReadSerialNumber(meter) && CanExecuteLoop()) {
    outcome += " Error leyendo Serial. ";
  }
  // Fixed order: daily (kind 3), hourly (2), quarter-hourly (1), closures, events. Each lambda
  // reads the last-read date from the live DATAEM when it runs.
  read(GetCurvaDiaria, iec::TReading::Daily, [&] { return ReadCurveRange(meter, 3, d.fecha_ult_curva_3); });
  read(GetCurvaHoraria, iec::TReading::Hourly, [&] { return ReadCurveRange(meter, 2, d.fecha_ult_curva_2); });
  read(GetCurvaQHoraria, iec::TReading::QuarterHourly,
       [&] { return ReadCurveRange(meter, 1, d.fecha_ult_curva_1); });
  read(GetCierre, iec::TReading::Closures, [&] { return ReadClosures(meter); });
  read(GetEventos, iec::TReading::Events, [&] { return ReadEvents(meter, d.fecha_ult_evento); });
  return outcome;
}

void TIEC_60870_102_C::StoreMeterResult(const std::string& outcome, int meter) {
  TContador& m = MeterAt(meter);
  // Set before saving so that the log text and time go into the spool with the readings.
  m.DATAEM.Log = outcome;
  m.DATAEM.TIMESTAMP = Now();
  // Spooled, the readings reach the output from the state file; the device table then only
  // learns which file holds them.
  const bool spooled = SaveProgress(meter, true);
  // The file name is passed only when the readings are in the spool; otherwise it is an empty
  // string.
  updateDeviceData(m.COD_ID_UNIQUE, m.MODO_OP, m.DATAEM,
                   spooled ? MeterStateFileName(Conexion.folder, Conexion.COD_ID_CONX, Conexion.COD_ID_GROUP)
                           : std::string());
}

// ---------------------------------------------------------------------------------------
// Identity

bool TIEC_60870_102_C::ReadSerialNumber(int meter) {
  TContador& m = MeterAt(meter);
  Pause();
  if (!SendAndReceive(iec::BuildReadManufacturer(m.direnlace, m.pm))) return false;
  // The manufacturer request must be acknowledged before polling for the identity.
  if (!iec::IsAcknowledgement(Data)) {
    InternalLog(iec::kNegativeNoDataLine);
    return false;
  }
  Pause();
  // The poll names the identity and read-identity ASDUs as the answers it accepts.
  if (!SendFixed(meter, iec::kPollFcb1, {{iec::kTypeIdentity, 0}, {iec::kTypeReadIdentity, 0}})) return false;
  const std::optional<std::string> serial = iec::DecodeSerialNumber(Data);
  // When the reply yields no serial, the stored SerialNumber is left unchanged.
  if (!serial) return false;
  m.DATAEM.SerialNumber = *serial;
  InternalLog(iec::SerialNumberLine(*serial));
  return true;
}

}  // namespace calv
