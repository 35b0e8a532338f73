#include "readers/iec_reader.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace calv {

namespace {

using iec::Bytes;
using iec::TCurveKind;

const std::string kStars40(40, '*');

TDateTime Today() { return std::floor(Now()); }

}  // namespace

TIEC_60870_102_C::TIEC_60870_102_C(const Tdata& identity, const Tconnection& conx, IDeviceExchange& devices)
    : TconnectionReader(identity, conx, devices),
      SQLiteData(std::make_unique<TSQLiteData>(
          MeterStateFileName(Conexion.folder, Conexion.COD_ID_CONX, Conexion.COD_ID_GROUP))) {
  link_.SetTimeout(Conexion.TIMEOUT);
  for (auto& dev : Conexion.DISPOSITIVOS) {
    TContador* meter = dev.AsContador();
    if (meter == nullptr) continue;
    Registered.push_back({meter, false, 0, false, false, {}});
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
  WaitFor();
}

// ---------------------------------------------------------------------------------------
// Link exchange

bool TIEC_60870_102_C::SendAndReceive(const Bytes& frame, std::vector<iec::TAsduAnswer> asdus) {
  std::optional<Bytes> answer = link_.Exchange(frame, std::move(asdus));
  Data = answer ? std::move(*answer) : Bytes{};
  return answer.has_value();
}

bool TIEC_60870_102_C::SendFixed(int meter, uint8_t control, std::vector<iec::TAsduAnswer> asdus) {
  return SendAndReceive(iec::BuildFixedFrame(control, MeterAt(meter).direnlace), std::move(asdus));
}

bool TIEC_60870_102_C::SendPoll(int meter, std::vector<iec::TAsduAnswer> asdus) {
  return SendFixed(meter, link_.NextPoll(), std::move(asdus));
}

TDateTime TIEC_60870_102_C::MeterNow() const {
  return Conexion.TIMEZONE.empty() ? Now() : HelperWrapper.GetTimeInzoneTime(Conexion.TIMEZONE, Now());
}

std::string TIEC_60870_102_C::MeterZone() const { return HelperWrapper.ValidateTZID(Conexion.TIMEZONE); }

void TIEC_60870_102_C::Pause() { WaitLoop(Conexion.FRAMEPAUSE); }

void TIEC_60870_102_C::SendClosingPolls(int meter) {
  const std::vector<uint8_t> closing = link_.ClosingPolls();
  for (size_t i = 0; i < closing.size(); ++i) {
    if (i + 1 == closing.size()) Pause();
    SendFixed(meter, closing[i]);
  }
}

// ---------------------------------------------------------------------------------------
// Session

bool TIEC_60870_102_C::OpenSession(int meter) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  iec::TSessionOpening open(*reg.Cont);
  InternalLog(open.OpeningLine());
  try {
    while (!open.Finished() && CanExecuteLoop()) {
      const iec::TSessionStep s = open.Current();
      InternalLog(s.log);
      if (s.pauseBefore) Pause();
      std::optional<Bytes> reply;
      if (s.frame && SendAndReceive(*s.frame)) reply = Data;
      const iec::TStepOutcome o = open.Advance(reply);
      for (const auto& line : o.log) InternalLog(line);
      if (o.pauseAfter) Pause();
    }
  } catch (...) {
    // An attempt cut short by an error ends the opening; the outcome says so.
  }
  reg.CONT_OK = open.LinkAnswered();
  reg.step = open.Step();
  WaitLoop(Conexion.FRAMEPAUSE + 1000);
  return open.Opened();
}

void TIEC_60870_102_C::CloseSession(int meter) {
  const TContador& m = MeterAt(meter);
  InternalLog(iec::CloseSessionLine(m));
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

bool TIEC_60870_102_C::ReadCurveRange(int meter, int kind, TDateTime last) {
  const TContador& m = MeterAt(meter);
  const iec::TDateRange range = iec::CurveRange(Now(), last, Conexion.ReadDaysLimit, m.conf);
  for (const auto& line : iec::CurveRangeLines(static_cast<TCurveKind>(kind), m.COD_ID, range)) InternalLog(line);
  bool ok = false;
  try {
    TDateTime day = range.start;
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
    InternalLog(std::string("ERROR ") + e.what());
  }
  return ok;
}

bool TIEC_60870_102_C::CurveRequestPhase(int meter, TCurveKind kind, TDateTime day) {
  const TContador& m = MeterAt(meter);
  const auto [from, to] = ProfileWindow(kind, day);
  const iec::TTimeA ts = iec::EncodeTimeA(false, from);
  const iec::TTimeA te = iec::EncodeTimeA(false, to);
  Bytes request;
  switch (kind) {
    case TCurveKind::Daily: request = iec::BuildDailyRequest(m.direnlace, m.pm, ts, te); break;
    case TCurveKind::Hourly: request = iec::BuildHourlyRequest(m.direnlace, m.pm, ts, te); break;
    default: request = iec::BuildQuarterHourlyRequest(m.direnlace, m.pm, ts, te); break;
  }
  Pause();
  if (!SendAndReceive(request)) {
    SendFixed(meter, iec::kPollFcb1);
    return false;
  }
  if (!iec::IsAcknowledgement(Data)) {
    InternalLog(iec::kNegativeNoDataLine);
    return false;
  }
  Pause();
  const uint8_t type = iec::ProfileRequestType(kind);
  return SendPoll(meter, iec::ConfirmationOf(type)) && iec::IsProfileConfirmation(Data, type);
}

bool TIEC_60870_102_C::ReadDailyCurve(int meter, TDateTime day) {
  TContador& m = MeterAt(meter);
  const uint64_t irregular = link_.Irregularities();
  if (!CurveRequestPhase(meter, TCurveKind::Daily, day)) return false;
  Pause();
  if (!SendPoll(meter, iec::RecordsOf(iec::kTypeReadDaily, iec::kTypeDailyRecord))) {
    SendFixed(meter, iec::kPollFcb1);
    return false;
  }
  const auto [from, to] = ProfileWindow(TCurveKind::Daily, day);
  const iec::TProfileRecord r = iec::DecodeDailyRecord(Data);
  if (r.parsingError) InternalLog(iec::kParsingErrorLine);
  bool ok = false;
  if (TakeDailyRecord(meter, r, from, to)) {
    ok = true;
    const std::optional<TDateTime> date = iec::TagDate(r.tag);
    if (!date) {
      // The record stays; the day is asked for again.
      InternalLog("Error " + iec::TagDateError(r.tag));
      return false;
    }
    m.DATAEM.fecha_ult_curva_3 = *date;
  } else {
    const iec::TPhaseEnd end = iec::IsEndOfData(Data, iec::kTypeReadDaily) ? iec::TPhaseEnd::EndOfData
                                                                           : iec::TPhaseEnd::NotEnded;
    // A good record not taken (refused) makes the read unclean.
    const bool clean = r.verdict != iec::TRecordVerdict::Good && link_.Irregularities() == irregular;
    ok = ApplyDay(meter, TCurveKind::Daily, iec::ConcludeDailyDayWithoutRecord(end, day, to, MeterNow(), clean),
                  nullptr);
  }
  SendFixed(meter, iec::kPollFcb1);
  return ok;
}

bool TIEC_60870_102_C::TakeDailyRecord(int meter, const iec::TProfileRecord& r, TDateTime from, TDateTime to) {
  if (r.verdict != iec::TRecordVerdict::Good) return false;
  // A record tagged outside the day asked for, or later than the meter's clock, would move
  // the progress to its date: it is dropped and the day asked for again.
  if (const std::optional<TDateTime> when = iec::TagDateTime(r.tag)) {
    const iec::TRecordFit fit = iec::RecordFits(*when, from, to, MeterNow() + iec::kTagToleranceDays);
    if (fit != iec::TRecordFit::Fits) {
      InternalLog(iec::RecordDroppedLine(iec::RecordName(r), fit));
      return false;
    }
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
  const uint64_t irregular = link_.Irregularities();
  if (!CurveRequestPhase(meter, kind, day)) return false;
  const auto [from, to] = ProfileWindow(kind, day);
  const TDateTime meterNow = MeterNow();
  iec::TProfileDayBuffer buffer(kind, from, to, meterNow + iec::kTagToleranceDays);
  bool refused = false;
  const std::optional<iec::TPhaseEnd> end = PollDayRecords(meter, buffer, refused);
  if (!end) return false;
  SendClosingPolls(meter);
  // Only the meter says when a day is over, and only a clean read says that what it lacks
  // is the meter's: a day whose reading ended any other way is read again whole, and
  // nothing of it is kept or moves the progress.
  const bool clean = !refused && link_.Irregularities() == irregular;
  return ApplyDay(meter, kind, iec::ConcludeIntervalDay(buffer, *end, day, MeterZone(), meterNow, clean), &buffer);
}

std::optional<iec::TPhaseEnd> TIEC_60870_102_C::PollDayRecords(int meter, iec::TProfileDayBuffer& buffer,
                                                                bool& refused) {
  const uint8_t requestType = iec::ProfileRequestType(buffer.Kind());
  const std::vector<iec::TAsduAnswer> records = iec::RecordsOf(requestType, iec::ProfileRecordType(buffer.Kind()));
  const size_t cap = iec::ProfileFramesCap(buffer.Kind(), buffer.From(), buffer.To());
  for (size_t frames = 0;; ++frames) {
    if (frames == cap) {
      InternalLog(iec::ReplyCutLine(frames));
      return iec::TPhaseEnd::Cut;
    }
    Pause();
    if (!SendPoll(meter, records)) return iec::TPhaseEnd::NoAnswer;
    const iec::TProfileRecord r = iec::DecodeIntervalRecord(Data);
    if (r.verdict == iec::TRecordVerdict::NotRecord) {
      return iec::IsEndOfData(Data, requestType) ? iec::TPhaseEnd::EndOfData : iec::TPhaseEnd::NotEnded;
    }
    if (r.verdict == iec::TRecordVerdict::Bad) {
      InternalLog(iec::kParsingErrorLine);
      return iec::TPhaseEnd::BadRecord;
    }
    const std::optional<TDateTime> when = iec::TagDateTime(r.tag);
    if (!when) {
      // The day fails without its closing polls.
      InternalLog(iec::IntervalRecordLine(r));
      InternalLog(iec::Rule(40));
      InternalLog(iec::TagDateError(r.tag));
      return std::nullopt;
    }
    const iec::TRecordFit fit = buffer.Put(r, *when);
    if (fit == iec::TRecordFit::Fits) {
      InternalLog(iec::IntervalRecordLine(r));
      InternalLog(iec::Rule(40));
    } else {
      refused = true;
      InternalLog(iec::RecordDroppedLine(iec::RecordName(r), fit));
    }
    if (!CanExecuteLoop()) return iec::TPhaseEnd::Stopped;
  }
}

bool TIEC_60870_102_C::ApplyDay(int meter, TCurveKind kind, const iec::TDayConclusion& day,
                                const iec::TProfileDayBuffer* records) {
  TEmeter870_data& d = MeterAt(meter).DATAEM;
  if (day.line) InternalLog(*day.line);
  if (day.keep && records != nullptr) {
    if (kind == TCurveKind::QuarterHourly) {
      d.CurvaQHoraria.push_back(records->QuarterHourly());
    } else {
      d.CurvaHoraria.push_back(records->Hourly());
    }
    InternalLog(iec::Rule(40));
    InternalLog(iec::kCurveOkLine);
    InternalLog(iec::Rule(40));
  }
  if (day.lastRead) {
    TDateTime& last = kind == TCurveKind::QuarterHourly ? d.fecha_ult_curva_1
                      : kind == TCurveKind::Hourly      ? d.fecha_ult_curva_2
                                                        : d.fecha_ult_curva_3;
    last = *day.lastRead;
  }
  return day.read;
}

// ---------------------------------------------------------------------------------------
// Billing closures

bool TIEC_60870_102_C::ReadClosures(int meter) {
  TContador& m = MeterAt(meter);
  const iec::TDateRange range = iec::ClosuresRange(Now(), m.DATAEM.fecha_ult_cierre, m.conf);
  const bool enabled[3] = {m.conf.Contrato_1, m.conf.Contrato_2, m.conf.Contrato_3};
  // One last-read date serves every contract: it moves once all of them are read, to where
  // the last one read ended, so that a contract that fails (a stop, a lost answer) is asked
  // for again with those before it (what they gave twice, the output keeps once).
  std::optional<TDateTime> last;
  for (int contract = 1; contract <= 3; ++contract) {
    if (!enabled[contract - 1]) continue;
    last = ReadContractClosures(meter, contract, range.start, range.end);
    if (!last) return false;
  }
  if (last) m.DATAEM.fecha_ult_cierre = *last;
  return true;
}

std::optional<TDateTime> TIEC_60870_102_C::ReadContractClosures(int meter, int contract, TDateTime start,
                                                                TDateTime end) {
  TContador& m = MeterAt(meter);
  for (const auto& line : iec::ClosuresHeaderLines(contract, {start, end})) InternalLog(line);
  try {
    const iec::TDateRange window = iec::ClosuresRequestWindow({start, end});
    Pause();
    if (!SendFixed(meter, iec::kPollFcb1)) return std::nullopt;
    Pause();
    if (!SendAndReceive(iec::BuildClosuresRequest(m.direnlace, m.pm, iec::EncodeTimeA(false, window.start),
                                                  iec::EncodeTimeA(false, window.end), contract))) {
      return std::nullopt;
    }
    if (!iec::IsAcknowledgement(Data)) {
      InternalLog(iec::kNegativeNoDataLine);
      return std::nullopt;
    }
    Pause();
    if (!SendPoll(meter, iec::ConfirmationOf(iec::kTypeReadClosures)) || !iec::IsClosuresConfirmation(Data)) {
      return std::nullopt;
    }

    std::optional<TDateTime> latest;
    const iec::TPhaseEnd ended = ReadClosureRecords(meter, contract, window, latest);
    // A closure whose period end the calendar cannot hold fails the contract at once.
    if (ended == iec::TPhaseEnd::BadRecord) return std::nullopt;
    SendClosingPolls(meter);
    // A meter that stops answering part-way, or never stops, has not said that its closures
    // are all sent, and neither has one whose reading a stop ended.
    if (ended != iec::TPhaseEnd::EndOfData || m.DATAEM.CierresFact.empty() || !latest) return std::nullopt;
    InternalLog(iec::kClosureOkLine);
    return latest;
  } catch (const std::exception& e) {
    InternalLog(e.what());
    return std::nullopt;
  }
}

iec::TPhaseEnd TIEC_60870_102_C::ReadClosureRecords(int meter, int contract, const iec::TDateRange& window,
                                                    std::optional<TDateTime>& latest) {
  TEmeter870_data& d = MeterAt(meter).DATAEM;
  const std::vector<iec::TAsduAnswer> records = iec::RecordsOf(iec::kTypeReadClosures, iec::kTypeClosureRecord);
  const TDateTime latestAllowed = MeterNow() + iec::kTagToleranceDays;
  const size_t cap = iec::ClosureFramesCap(window.start, window.end);
  for (size_t frames = 0;; ++frames) {
    if (frames == cap) {
      InternalLog(iec::ReplyCutLine(frames));
      return iec::TPhaseEnd::Cut;
    }
    Pause();
    if (!SendPoll(meter, records)) return iec::TPhaseEnd::NoAnswer;
    // Where a decoded closure is taken. Anything but a closure ends them; only the meter's
    // termination ends them as sent.
    const std::optional<iec::TClosureRecord> rec = iec::DecodeClosureRecord(Data, contract);
    if (!rec) {
      return iec::IsEndOfData(Data, iec::kTypeReadClosures) ? iec::TPhaseEnd::EndOfData : iec::TPhaseEnd::NotEnded;
    }
    // A closure ending outside the period asked for, or later than the meter's clock, would
    // move the progress to its month: it is dropped.
    const std::optional<TDateTime> endsAt = iec::TagDateTime(rec->end);
    const iec::TRecordFit fit = endsAt ? iec::RecordFits(*endsAt, std::floor(window.start), window.end, latestAllowed)
                                       : iec::TRecordFit::Fits;
    if (fit != iec::TRecordFit::Fits) {
      InternalLog(iec::RecordDroppedLine(iec::ClosureName(*rec), fit));
    } else {
      d.CierresFact.push_back(rec->closure);
      InternalLog(iec::ClosureRecordLine(*rec));
      InternalLog(iec::Rule(40));
      const std::optional<TDateTime> periodEnd = iec::TagDate(rec->end);
      if (!periodEnd) {
        InternalLog(iec::TagDateError(rec->end));
        return iec::TPhaseEnd::BadRecord;
      }
      if (!latest || *periodEnd > *latest) latest = *periodEnd;
    }
    if (!CanExecuteLoop()) return iec::TPhaseEnd::Stopped;
  }
}

// ---------------------------------------------------------------------------------------
// Events

bool TIEC_60870_102_C::ReadEvents(int meter, TDateTime last) {
  TContador& m = MeterAt(meter);
  const iec::TDateRange range = iec::EventsRange(Now(), last, Conexion.ReadDaysLimit, m.conf);
  InternalLog(iec::Rule(40));
  InternalLog(iec::kEventsStartLine);
  const bool enabled[3] = {m.conf.Contrato_1, m.conf.Contrato_2, m.conf.Contrato_3};
  bool ok = CanExecuteLoop();
  for (int contract = 1; contract <= 3 && ok; ++contract) {
    if (enabled[contract - 1]) {
      ok = ReadEventGroups(meter, contract, iec::EventGroupsOfContract(contract), range.start, range.end);
    }
  }
  if (ok) {
    m.DATAEM.fecha_ult_evento = range.end;
    InternalLog(iec::kEventsDoneLine);
  }
  return ok;
}

// How the groups of a contract went: a group's request was answered, and a group was left with
// events not read (no answer part-way, a reply cut, a stop).
struct TIEC_60870_102_C::TEventsRead {
  bool answered = false;
  bool cutShort = false;
};

bool TIEC_60870_102_C::ReadEventGroups(int meter, int contract, const std::vector<TEventTypeIEC>& groups,
                                       TDateTime start, TDateTime end) {
  TEventsRead read;
  try {
    for (int value = 0; value <= 9; ++value) {
      const auto group = static_cast<TEventTypeIEC>(value);
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) continue;
      // A stop leaves this group and those after it unread: the contract is read again on
      // the next try rather than counted as read.
      if (!CanExecuteLoop()) {
        read.cutShort = true;
        break;
      }
      ReadEventGroup(meter, contract, group, {start, end}, read);
    }
  } catch (const std::exception& e) {
    InternalLog(std::string("Error ") + e.what());
    read.answered = false;
  }
  const bool result = read.answered && !read.cutShort;
  InternalLog(iec::EventsContractLine(contract, result));
  return result;
}

void TIEC_60870_102_C::ReadEventGroup(int meter, int contract, TEventTypeIEC group, const iec::TDateRange& range,
                                      TEventsRead& read) {
  const TContador& m = MeterAt(meter);
  InternalLog(iec::Rule(30));
  InternalLog(iec::EventGroupLine(group, range, contract));
  Pause();
  if (!SendAndReceive(iec::BuildReadEvents(m.direnlace, m.pm, range.start, range.end, group))) {
    // A group left without an answer may hold events not read yet.
    read.cutShort = true;
    return;
  }
  read.answered = true;
  if (!iec::IsAcknowledgement(Data)) {
    InternalLog(iec::kEventsNegativeLine);
  } else {
    Pause();
    if (!SendPoll(meter, iec::ConfirmationOf(iec::kTypeReadEvents))) {
      read.cutShort = true;
    } else if (iec::IsEventsConfirmation(Data)) {
      InternalLog(iec::kEventsPositiveLine);
      if (!ReadEventRecords(meter, range)) read.cutShort = true;
    }
  }
  Pause();
  if (const auto extra = link_.GroupEndPoll()) SendFixed(meter, *extra);
}

bool TIEC_60870_102_C::ReadEventRecords(int meter, const iec::TDateRange& range) {
  TEmeter870_data& d = MeterAt(meter).DATAEM;
  const std::vector<iec::TAsduAnswer> records = iec::RecordsOf(iec::kTypeReadEvents, iec::kTypeEvents);
  const TDateTime latestAllowed = MeterNow() + iec::kTagToleranceDays;
  const size_t cap = iec::EventFramesCap(range.start, range.end);
  for (size_t frames = 0;; ++frames) {
    if (frames == cap) {
      InternalLog(iec::ReplyCutLine(frames));
      return false;
    }
    Pause();
    if (!SendPoll(meter, records)) return false;
    // Where the decoded events are taken. Anything but events ends the group's; only the
    // meter's termination ends them as sent.
    const auto events = iec::DecodeEventFrame(Data);
    if (!events) return iec::IsEndOfData(Data, iec::kTypeReadEvents);
    for (const TIncidenciaIEC& e : *events) {
      // An event from the meter's future would be stored as such; it is dropped.
      const std::optional<TDateTime> at = iec::EventDateTime(e);
      if (at && *at > latestAllowed) {
        InternalLog(iec::RecordDroppedLine(iec::EventName(e), iec::TRecordFit::InFuture));
        continue;
      }
      d.Eventos.push_back(e);
    }
    // Stopped before the meter said the group's events are all sent.
    if (!CanExecuteLoop()) return false;
  }
}

// ---------------------------------------------------------------------------------------
// Reading cycle

void TIEC_60870_102_C::Do_Stuff() {
  InternalLog(kStars40);
  InternalLog("  IEC 60870-102  --- CURVAS CIERRES EVENTOS --- ");
  InternalLog(kStars40);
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
  for (size_t i = 0; i < Registered.size() && !due; ++i) {
    if (Registered[i].progressKnown) due = CheckPendingReads(static_cast<int>(i), false);
  }
  if (due && CanExecuteLoop()) ReadMeters();
}

bool TIEC_60870_102_C::CheckPendingReads(int meter, bool quiet) {
  const TContador& m = MeterAt(meter);
  const TIEC870Config& c = m.conf;
  const TEmeter870_data& d = m.DATAEM;
  const TDateTime today = Today();
  const TDateTime yesterday = today - 1;
  GetSerialNumber = d.SerialNumber.empty();
  GetEventos = c.eventos && d.fecha_ult_evento < yesterday;
  GetCurvaDiaria = c.curva_3 && d.fecha_ult_curva_3 < yesterday;
  GetCurvaHoraria = c.curva_2 && d.fecha_ult_curva_2 < yesterday;
  GetCurvaQHoraria = c.curva_1 && d.fecha_ult_curva_1 < yesterday;
  // Compared by year and month: a closure read in this month of an earlier year is old.
  const DateTimeParts now = DecodeDateTime(today);
  const DateTimeParts closure = DecodeDateTime(d.fecha_ult_cierre);
  GetCierre = c.cierres && now.day >= c.cierres_dia && (c.Contrato_1 || c.Contrato_2 || c.Contrato_3) &&
              (closure.month != now.month || closure.year != now.year);

  if (!quiet) {
    const THelperWrapper& h = HelperWrapper;
    InternalLog(d.SerialNumber.empty() ? "Meter : " + m.COD_ID + "    preparando la recogida de datos...."
                                       : "Meter : " + m.COD_ID + "    Numero de serie : " + d.SerialNumber);
    std::string line;
    if (c.eventos) line += " f_ult_evento : " + h.SafeDatetostr(d.fecha_ult_evento);
    if (GetEventos) line += " - Eventos Set ";
    if (c.cierres) {
      line += "     Dia cierres : " + std::to_string(c.cierres_dia) +
              "    f_ult_Cierre : " + h.SafeDatetostr(d.fecha_ult_cierre);
    }
    if (GetCierre) line += " - Cierre Set ";
    if (!line.empty()) InternalLog(line);
    line.clear();
    if (c.curva_3) line += " f_ult_C.Diaria : " + h.SafeDatetostr(d.fecha_ult_curva_3);
    if (GetCurvaDiaria) line += " -  C.Diaria Set ";
    if (c.curva_2) line += " f_ult_C.Horaria : " + h.SafeDatetostr(d.fecha_ult_curva_2);
    if (GetCurvaHoraria) line += " -  C.Horaria Set ";
    if (c.curva_1) line += " f_ult_C.QHoraria : " + h.SafeDatetostr(d.fecha_ult_curva_1);
    if (GetCurvaQHoraria) line += " - C.QHoraria Set ";
    if (!line.empty()) InternalLog(line);
  }
  return GetSerialNumber || GetEventos || GetCurvaDiaria || GetCurvaHoraria || GetCurvaQHoraria || GetCierre;
}

std::string TIEC_60870_102_C::ReadingOutcome(int what, bool ok, const TEmeter870_data& d) const {
  const THelperWrapper& h = HelperWrapper;
  switch (what) {
    case 3:
      if (!ok) return " Error leyendo la Curva Diaria. ";
      return d.CurvaDiaria.empty()
                 ? " No existen datos de curva diaria hasta el " + h.SafeDatetostr(d.fecha_ult_curva_3) + ". "
                 : " Leida Curva Diaria hasta " + h.SafeDatetimetostr(d.fecha_ult_curva_3) + ". ";
    case 2:
      if (!ok) return " Error leyendo la Curva Horaria. ";
      return d.CurvaHoraria.empty()
                 ? " No existen datos de curva Horaria hasta el " + h.SafeDatetostr(d.fecha_ult_curva_2) + ". "
                 : " Leida Curva Horaria hasta " + h.SafeDatetimetostr(d.fecha_ult_curva_2) + ". ";
    case 1:
      if (!ok) return " Error leyendo la Curva Cuartihoraria. ";
      return d.CurvaQHoraria.empty()
                 ? " No existen datos de curva Cuartihoraria hasta el " + h.SafeDatetostr(d.fecha_ult_curva_1) + ". "
                 : " Leida Curva Cuartihoraria hasta " + h.SafeDatetimetostr(d.fecha_ult_curva_1) + ". ";
    case 4:
      if (!ok) return " Error leyendo Cierres mensuales. ";
      return d.CierresFact.empty()
                 ? " No existen Cierres mensuales hasta el " + h.SafeDatetostr(d.fecha_ult_cierre) + ". "
                 : " Leido/s Cierre/s mensuales hasta " + h.SafeDatetostr(d.fecha_ult_cierre) + ". ";
    default:
      if (!ok) return " Error leyendo Eventos. ";
      return d.Eventos.empty() ? " No existen Eventos hasta el " + h.SafeDatetostr(d.fecha_ult_evento) + ". "
                               : " Leido/s evento/s hasta el " + h.SafeDatetostr(d.fecha_ult_evento) + ". ";
  }
}

void TIEC_60870_102_C::ReadMeters() {
  Disconnect();
  bool linked = false;
  // The link is closed (and a modem hung up) however the cycle ends.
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
    if (today <= c.fecha_inicio || today > c.fecha_fin) {
      outcome = "Fuera de fechas de lectura - Inicio :" + HelperWrapper.SafeDatetostr(c.fecha_inicio) +
                "  Fin :" + HelperWrapper.SafeDatetostr(c.fecha_fin);
    } else if (!CheckPendingReads(meter, true)) {
      outcome = "Datos al dia";
    } else if (d.intentos_dia < c.reintentos_dia) {
      ++d.intentos_dia;
      outcome = " Intento #" + std::to_string(d.intentos_dia) + ". ";
      if (!linked) {
        if (!Connect()) {
          outcome += "No se puede conectar. ";
        } else if (DoModemDial(true)) {
          linked = true;
        } else {
          outcome += "Modem no puede conectar. ";
        }
      }
      if (linked) {
        d.CurvaDiaria.clear();
        d.CurvaHoraria.clear();
        d.CurvaQHoraria.clear();
        d.CierresFact.clear();
        d.Eventos.clear();
        if (OpenSession(meter)) {
          m.MODO_OP = TModoOpstate::MODEX_OK;
          if (GetSerialNumber && !ReadSerialNumber(meter)) outcome += " Error leyendo Serial. ";
          if (GetCurvaDiaria) outcome += ReadingOutcome(3, ReadCurveRange(meter, 3, d.fecha_ult_curva_3), d);
          if (GetCurvaHoraria) outcome += ReadingOutcome(2, ReadCurveRange(meter, 2, d.fecha_ult_curva_2), d);
          if (GetCurvaQHoraria) outcome += ReadingOutcome(1, ReadCurveRange(meter, 1, d.fecha_ult_curva_1), d);
          if (GetCierre) outcome += ReadingOutcome(4, ReadClosures(meter), d);
          if (GetEventos) outcome += ReadingOutcome(5, ReadEvents(meter, d.fecha_ult_evento), d);
          InternalLog(iec::Rule(40));
          CloseSession(meter);
        } else {
          CloseSession(meter);
          m.MODO_OP = TModoOpstate::MODEX_ERR;
          if (reg.CONT_OK) {
            outcome += "No se puede abrir sesion en el contador. ";
            d.COD_ERROR = "16384";
          } else {
            d.COD_ERROR = "128";
            outcome += "No responde el contador en la línea Serial remota. ";
          }
        }
      }
      InternalLog(iec::Rule(40));
      StoreMeterResult(outcome, meter);
      outcome.clear();
    } else {
      outcome = "Intentos de lectura del dia superados";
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
    if (!outcome.empty()) {
      InternalLog(d.SerialNumber.empty()
                      ? "METER ID  : " + m.COD_ID + " - " + outcome
                      : "METER ID  : " + m.COD_ID + "    Serial : " + d.SerialNumber + " - " + outcome);
    }
  }
}

void TIEC_60870_102_C::StoreMeterResult(const std::string& outcome, int meter) {
  TContador& m = MeterAt(meter);
  m.DATAEM.Log = outcome;
  m.DATAEM.TIMESTAMP = Now();
  // Spooled, the readings reach the output from the state file; the device table then only
  // learns which file holds them.
  const bool spooled = SaveProgress(meter, true);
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
  if (!iec::IsAcknowledgement(Data)) {
    InternalLog(iec::kNegativeNoDataLine);
    return false;
  }
  Pause();
  if (!SendFixed(meter, iec::kPollFcb1, {{iec::kTypeIdentity, 0}, {iec::kTypeReadIdentity, 0}})) return false;
  const std::optional<std::string> serial = iec::DecodeSerialNumber(Data);
  if (!serial) return false;
  m.DATAEM.SerialNumber = *serial;
  InternalLog(iec::SerialNumberLine(*serial));
  return true;
}

}  // namespace calv
