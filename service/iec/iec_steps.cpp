#include "iec/iec_steps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <date/tz.h>

#include "base/helper_wrapper.h"

namespace calv::iec {

namespace {

constexpr int kLastStep = 11;

bool HasFcb(uint8_t control) { return (control & kFcbBit) != 0; }

TDateTime Today(TDateTime now) { return std::floor(now); }

std::string SeasonText(bool summer) { return summer ? " (Verano)" : " (Invierno)"; }

std::string DateText(TDateTime v) { return THelperWrapper().SafeDatetostr(v); }

}  // namespace

// ---------------------------------------------------------------------------------------

uint8_t TPollSequence::Next() {
  last_ = HasFcb(last_) ? kPollFcb0 : kPollFcb1;
  return last_;
}

std::vector<uint8_t> TPollSequence::ClosingPolls() {
  std::vector<uint8_t> polls;
  if (last_ == kPollFcb1) polls.push_back(kPollFcb0);
  polls.push_back(kPollFcb1);
  last_ = kPollFcb1;
  return polls;
}

std::optional<uint8_t> TPollSequence::GroupEndPoll() {
  if (HasFcb(last_)) return std::nullopt;
  last_ = kPollFcb1;
  return last_;
}

// ---------------------------------------------------------------------------------------

TSessionOpening::TSessionOpening(const TContador& meter)
    : link_(meter.direnlace), ca_(meter.pm), key_(meter.password), pm_(meter.pm), codId_(meter.COD_ID) {
  Begin(1);
}

std::string TSessionOpening::OpeningLine() const {
  // The access key opens the meter to anyone on the line: it stays out of the log.
  return "Abriendo sesion  de Meter ID : " + codId_ + "  PM : " + std::to_string(pm_) + "  Pass : ****" +
         "  DirEnl. : " + std::to_string(link_);
}

void TSessionOpening::Begin(int step) {
  TSessionStep s;
  s.step = step;
  s.log = " - STEP #" + std::to_string(step);
  s.pauseBefore = step != 1 && step != 8;
  switch (step) {
    case 1:
      s.log += " (SOLICITUD DE ESTADO DE ENLACE) - Intento " + std::to_string(attempt_);
      s.frame = BuildFixedFrame(kRequestLinkStatus, link_);
      break;
    case 2:
      s.log += " (CONTADOR ENCONTRADO)";
      s.frame = BuildFixedFrame(kResetRemoteLink, link_);
      break;
    case 3:
      s.frame = BuildFixedFrame(kRequestLinkStatus, link_);
      break;
    case 5:
      s.frame = BuildEndSessionFrame(link_, ca_);
      break;
    case 4:
    case 6:
    case 9:
    case 11:
      s.frame = BuildFixedFrame(kPollFcb1, link_);
      break;
    case 7:
      break;
    case 8:
      s.log += " (INICIAR SESION Y ENVIAR CLAVE DE ACCESO)";
      s.frame = BuildAccessKeyFrame(link_, ca_, key_);
      break;
    case 10:
      s.log += " CLAVE DE ACCESO OK";
      s.frame = BuildFixedFrame(kPollFcb0, link_);
      break;
    default:
      break;
  }
  current_ = std::move(s);
}

TStepOutcome TSessionOpening::Fail(std::vector<std::string> log, bool pause) {
  if (attempt_ >= 2) {
    finished_ = true;
  } else {
    ++attempt_;
    Begin(1);
  }
  return {std::move(log), pause};
}

TStepOutcome TSessionOpening::Advance(const std::optional<Bytes>& reply) {
  if (finished_) return {};
  const size_t len = reply ? reply->size() : 0;
  const Bytes empty;
  const Bytes& f = reply ? *reply : empty;
  const int step = current_.step;
  switch (step) {
    case 1:
      if (len < 6 || (f[1] & kReplyMask) != kReplyLinkStatus) return Fail();
      linkAnswered_ = true;
      break;
    case 2:
      if (!IsAcknowledgement(f)) return Fail();
      break;
    case 3:
    case 11:
      if (!reply) return Fail();
      break;
    case 4:
    case 6:
    case 10:
      if (len < 6) return Fail();
      break;
    case 8:
      if (!reply) return Fail({"SIN RESPUESTA...(SESION ABIERTA ?)"}, true);
      if (len < 6) return Fail();
      if ((f[1] & kReplyMask) != kReplyAck) return Fail({"CONF. NEGATIVA (SESION ABIERTA ?)"}, true);
      break;
    case 9:
      if (!reply) return Fail();
      if (len < 7) return Fail({"CONF. NEGATIVA - PARAMETROS PTO.MEDIDA/PASS ERRONEOS"});
      if (!IsUserData(f, kTypeOpenSession)) return Fail();
      if (IsNegative(f)) return Fail({"CONF. NEGATIVA  - PARAMETROS PTO.MEDIDA/PASS ERRONEOS"});
      break;
    default:  // 5: outcome ignored; 7: nothing sent
      break;
  }
  if (step == kLastStep) {
    opened_ = true;
    finished_ = true;
    return {{"* SESSION OPENED *"}, false};
  }
  Begin(step + 1);
  return {};
}

std::string CloseSessionLine(const TContador& meter) {
  return "TRY TO CLOSE SESSION  -  DE : " + std::to_string(meter.direnlace) + "  - ID: " + meter.COD_ID;
}

// ---------------------------------------------------------------------------------------

namespace {

constexpr size_t kFramesMargin = 8;
constexpr size_t kClosuresPerMonth = 10;  // the total and the tariffs of one month end
constexpr size_t kEventFramesPerDay = 50;
constexpr double kSecondDays = 1.0 / 86400;

int IntervalMinutes(TCurveKind kind) { return kind == TCurveKind::QuarterHourly ? 15 : 60; }

int64_t MinuteKey(TDateTime v) { return static_cast<int64_t>(std::llround(v * 1440.0)); }

size_t WholeDays(TDateTime from, TDateTime to) {
  return to > from ? static_cast<size_t>(std::ceil(to - from - kSecondDays)) : 0;
}

using LocalMinutes = date::local_time<std::chrono::minutes>;
const date::local_days kDayZero{date::year(1899) / 12 / 30};

LocalMinutes ToLocal(TDateTime v) { return LocalMinutes(kDayZero) + std::chrono::minutes(MinuteKey(v)); }
TDateTime FromLocal(LocalMinutes t) { return static_cast<double>((t - LocalMinutes(kDayZero)).count()) / 1440.0; }

}  // namespace

size_t ProfileFramesCap(TCurveKind kind, TDateTime from, TDateTime to) {
  if (kind == TCurveKind::Daily) return 1 + kFramesMargin;
  const auto minutes = static_cast<size_t>(std::max<int64_t>(0, MinuteKey(to) - MinuteKey(from)));
  const auto per = static_cast<size_t>(IntervalMinutes(kind));
  return minutes / per + 1 + 60 / per + kFramesMargin;
}

size_t ClosureFramesCap(TDateTime from, TDateTime to) {
  return (WholeDays(from, to) / 28 + 2) * kClosuresPerMonth + kFramesMargin;
}

size_t EventFramesCap(TDateTime from, TDateTime to) {
  return (WholeDays(from, to) + 1) * kEventFramesPerDay + kFramesMargin;
}

std::string ReplyCutLine(size_t frames) {
  return "Reply cut after " + std::to_string(frames) + " frames, more than the request can need";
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

TRecordFit RecordFits(TDateTime when, TDateTime from, TDateTime to, TDateTime latestAllowed) {
  if (when < from - kSecondDays || when > to + kSecondDays) return TRecordFit::OutsideWindow;
  if (when > latestAllowed) return TRecordFit::InFuture;
  return TRecordFit::Fits;
}

std::string RecordDroppedLine(const std::string& what, TRecordFit why) {
  return what + " dropped: " +
         (why == TRecordFit::InFuture ? "later than the meter's clock" : "outside the period asked for");
}

std::string RecordName(const TProfileRecord& rec) {
  return "Record " + rec.record.Fecha + SeasonText(rec.record.hora_Verano);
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

TRecordFit TProfileDayBuffer::Put(const TProfileRecord& rec, TDateTime when) {
  const TRecordFit fit = RecordFits(when, from_, to_, latestAllowed_);
  if (fit != TRecordFit::Fits) return fit;
  const int hour = rec.tag.AHour;
  const int quarter = rec.tag.AMinute / 15;
  if (hour > 23 || quarter > 3) return TRecordFit::OutsideWindow;  // the decoder already rejects these records
  auto& slots = kind_ == TCurveKind::QuarterHourly ? quarterly_[quarter] : hourly_;
  int slot = hour;
  const TDataCurvaDiaria& held = slots[hour];
  if (!held.Fecha.empty() && held.Fecha == rec.record.Fecha && held.hora_Verano && !rec.record.hora_Verano) {
    slot = 24;
  }
  slots[slot] = rec.record;
  if (!taken_ || when > latest_) latest_ = when;
  taken_ = true;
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

bool DayComplete(TPhaseEnd end, size_t missing, TDateTime dayEnd, TDateTime meterNow) {
  if (end != TPhaseEnd::EndOfData) return false;
  return missing == 0 || meterNow >= dayEnd + kDayCloseMarginDays;
}

std::string DayIncompleteLine(TDateTime day, TPhaseEnd end, size_t missing) {
  std::string why = PhaseEndText(end);
  if (end == TPhaseEnd::EndOfData) why = std::to_string(missing) + " records missing and the day ended too recently";
  return "Day " + DateText(day) + " not complete (" + why + "), read again later";
}

std::string MissingRecordsLine(TDateTime day, const std::vector<TIntervalEnd>& missing) {
  constexpr size_t kListed = 8;
  std::string line = "Day " + DateText(day) + " complete without " + std::to_string(missing.size()) + " records:";
  for (size_t i = 0; i < missing.size() && i < kListed; ++i) {
    line += (i == 0 ? " " : ", ") + FormatDateTime("yyyy-mm-dd hh:nn:ss", missing[i].when) + SeasonText(missing[i].summer);
  }
  if (missing.size() > kListed) line += ", ...";
  return line;
}

// ---------------------------------------------------------------------------------------

TDateRange CurveRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf) {
  const TDateTime today = Today(now);
  TDateRange r;
  r.start = last;
  if (today - readDaysLimit > r.start) r.start = today - readDaysLimit;
  if (conf.fecha_inicio > r.start) r.start = conf.fecha_inicio;
  r.end = conf.fecha_fin >= today ? today - 1 : conf.fecha_fin;
  if (r.start > r.end) r.end = r.start;
  return r;
}

TDateRange ClosuresRange(TDateTime now, TDateTime lastClosure, const TIEC870Config& conf) {
  const TDateTime today = Today(now);
  TDateRange r;
  r.start = lastClosure;
  if (r.start < today) {
    // Whole days between the start and today, counted to the millisecond.
    const int64_t ms = MilliSecondsBetween(today, r.start);
    const int64_t whole = ms / 86400000;
    if (whole > 30) r.start += static_cast<double>(whole - 30);
  }
  r.end = conf.fecha_fin >= today ? today : conf.fecha_fin;
  return r;
}

TDateRange ClosuresRequestWindow(const TDateRange& range) {
  return {std::floor(range.start) + 3.0 / 24.0, range.end};
}

TDateRange EventsRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf) {
  const TDateTime today = Today(now);
  TDateRange r;
  r.start = last;
  if (today - readDaysLimit > r.start) r.start = today - readDaysLimit;
  if (conf.fecha_inicio > r.start) r.start = conf.fecha_inicio;
  if (r.start > today - 1) r.start = today - 1;
  r.start = std::floor(r.start);
  r.end = today;
  return r;
}

std::vector<TEventTypeIEC> EventGroupsOfContract(int contract) {
  std::vector<TEventTypeIEC> groups;
  for (int g = 0; g <= 6; ++g) groups.push_back(static_cast<TEventTypeIEC>(g));
  if (contract >= 1 && contract <= 3) groups.push_back(static_cast<TEventTypeIEC>(6 + contract));
  return groups;
}

// ---------------------------------------------------------------------------------------

std::string Rule(int n) { return std::string(static_cast<size_t>(n), '-'); }

std::vector<std::string> CurveRangeLines(TCurveKind kind, const std::string& codId, const TDateRange& range) {
  return {Rule(40), "Iniciando Lectura de curva " + CurveKindName(static_cast<int>(kind)),
          "Meter ID : " + codId + "  Fecha inicio Lectura : " + DateText(range.start) +
              "  Fecha fin : " + DateText(range.end),
          Rule(40)};
}

std::string DailyRecordLine(const TProfileRecord& rec) {
  return "Lectura " + rec.record.Fecha + SeasonText(rec.record.hora_Verano) + " OK";
}

std::string IntervalRecordLine(const TProfileRecord& rec) {
  return "Lectura OK - " + rec.record.Fecha + SeasonText(rec.record.hora_Verano);
}

std::vector<std::string> ClosuresHeaderLines(int contract, const TDateRange& range) {
  return {Rule(40), "Cierres mensuales - Contrato " + std::to_string(contract),
          "Inicio Lectura desde " + DateText(range.start) + "  hasta " + DateText(range.end), Rule(40)};
}

std::string ClosureRecordLine(const TClosureRecord& rec) {
  char head[64];
  std::snprintf(head, sizeof head, "Contrato %d  Tarifa %d ", rec.closure.contrato, rec.closure.tarifa);
  return "Lectura " + std::string(head) + " de " + FormatReadingDate(rec.start) + SeasonText(rec.start.H_verano) +
         " hasta " + FormatReadingDate(rec.end) + SeasonText(rec.end.H_verano) + " OK";
}

std::string EventGroupLine(TEventTypeIEC group, const TDateRange& range, int contract) {
  const std::string name = EventGroupName(group);
  return "Leyendo Evento " + (name.empty() ? name : name.substr(1)) + "  " + "   desde " + DateText(range.start) +
         " hasta " + DateText(range.end) + " - Contrato " + std::to_string(contract);
}

std::string EventsContractLine(int contract, bool ok) {
  return (ok ? "Lectura OK incidencias Contrato " : "Error recuperando incidencias Contrato ") +
         std::to_string(contract);
}

std::string SerialNumberLine(const std::string& serialNumber) {
  return "Serial Contador : " + serialNumber + " - Fabricante : " + MakerName(serialNumber);
}

}  // namespace calv::iec
