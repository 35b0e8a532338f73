/*
 * Holds the master's pure step logic; nothing here sends a frame or waits. TPollSequence remembers
 * the control byte sent last so that each poll flips its FCB. TSessionOpening is a step machine:
 * the caller sends Current().frame, then hands the reply to Advance, which judges it, moves on, or
 * restarts once from step 1. The range functions turn now, the last-read dates and the
 * configuration into request periods. DueReadings decides what a meter still needs, and the
 * remaining functions only build log and outcome text.
 */
#include "iec/iec_steps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/helper_wrapper.h"

namespace calv::iec {

namespace {

// Success at this step opens the session; Step() then reports 12.
constexpr int kLastStep = 11;

bool HasFcb(uint8_t control) { return (control & kFcbBit) != 0; }

// The whole part of a TDateTime is the date, so flooring it gives that day at 00:00.
TDateTime Today(TDateTime now) { return std::floor(now); }

}  // namespace

// ---------------------------------------------------------------------------------------

uint8_t TPollSequence::Next() {
  // After 53h (FCB 0) the next poll is kPollFcb1; after a poll with FCB set it is kPollFcb0.
  last_ = HasFcb(last_) ? kPollFcb0 : kPollFcb1;
  return last_;
}

void TPollSequence::Sent(uint8_t control) {
  if ((control & kFcvBit) != 0) {
    last_ = control;
  } else if ((control & 0x0F) == 0) {
    last_ = kPollFcb0;
  }
}

std::vector<uint8_t> TPollSequence::ClosingPolls() {
  std::vector<uint8_t> polls;
  // After 7Bh this sends 5Bh first, so the closing 7Bh is a real flip: last 7Bh gives {5Bh, 7Bh},
  // while last 53h or 5Bh gives {7Bh}.
  if (last_ == kPollFcb1) polls.push_back(kPollFcb0);
  polls.push_back(kPollFcb1);
  last_ = kPollFcb1;
  return polls;
}

std::optional<uint8_t> TPollSequence::GroupEndPoll() {
  // When the last frame already had FCB 1, the group ends with no extra poll and last_ is left as
  // it was.
  if (HasFcb(last_)) return std::nullopt;
  last_ = kPollFcb1;
  return last_;
}

// ---------------------------------------------------------------------------------------

TSessionOpening::TSessionOpening(const TContador& meter)
    : link_(meter.direnlace), ca_(meter.pm), key_(meter.password), pm_(meter.pm), codId_(meter.COD_ID) {
  // Every opening starts at step 1 of attempt 1.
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
  // Steps 1 and 8 go out at once, and every other step waits for a pause first.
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
      // Step 5 ends any session the meter may still hold before the access key is sent.
      s.frame = BuildEndSessionFrame(link_, ca_);
      break;
    case 4:
    case 6:
    case 9:
    case 11:
      // These steps all poll with FCB 1; step 10 uses FCB 0, so the polls alternate across steps 9
      // to 11.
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
  // A failure in attempt 1 restarts at step 1 as attempt 2. A failure in attempt 2 finishes with
  // opened_ false. The log and pause go back to the caller in both cases.
  if (attempt_ >= 2) {
    finished_ = true;
  } else {
    ++attempt_;
    Begin(1);
  }
  return {std::move(log), pause};
}

TStepOutcome TSessionOpening::Advance(const std::optional<Bytes>& reply) {
  // Once the opening has finished, further calls change nothing and return an empty outcome.
  if (finished_) return {};
  // A missing reply counts as length 0 against an empty buffer, so every length check fails before
  // f[1] is read.
  const size_t len = reply ? reply->size() : 0;
  const Bytes empty;
  const Bytes& f = reply ? *reply : empty;
  const int step = current_.step;
  switch (step) {
    case 1:
      // Byte 1 is the control field. linkAnswered_ stays true even if a later step fails and the
      // attempt restarts.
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
      // At step 8, silence and a non-acknowledgement both suggest a session that is still open;
      // they log that and ask for a pause. A short reply fails without a message.
      if (!reply) return Fail({"SIN RESPUESTA...(SESION ABIERTA ?)"}, true);
      if (len < 6) return Fail();
      if ((f[1] & kReplyMask) != kReplyAck) return Fail({"CONF. NEGATIVA (SESION ABIERTA ?)"}, true);
      break;
    case 9:
      if (!reply) return Fail();
      // A reply too short for user data at step 9 is read as refused parameters (measuring point
      // or key).
      if (len < 7) return Fail({"CONF. NEGATIVA - PARAMETROS PTO.MEDIDA/PASS ERRONEOS"});
      if (!IsUserData(f, kTypeOpenSession)) return Fail();
      if (IsNegative(f)) return Fail({"CONF. NEGATIVA  - PARAMETROS PTO.MEDIDA/PASS ERRONEOS"});
      break;
    default:  // 5: outcome ignored; 7: nothing sent
      break;
  }
  // Steps 5 and 7 never fail, so the session opens only after steps 1 to 11 all pass in the same
  // attempt.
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

constexpr size_t kClosuresPerMonth = 10;  // the total and the tariffs of one month end
constexpr size_t kEventFramesPerDay = 50;
// One second expressed in days.
constexpr double kSecondDays = 1.0 / 86400;

size_t WholeDays(TDateTime from, TDateTime to) {
  // Subtracting a second keeps an exact number of days from rounding up: 0 to 2.0 gives 2, 0 to
  // 2.5 gives 3, and an empty or reversed span gives 0.
  return to > from ? static_cast<size_t>(std::ceil(to - from - kSecondDays)) : 0;
}

}  // namespace

size_t ClosureFramesCap(TDateTime from, TDateTime to) {
  // Months are counted in 28-day blocks plus two for partial ones. For example, 60 days gives (2 +
  // 2) * 10 frames plus the margin.
  return (WholeDays(from, to) / 28 + 2) * kClosuresPerMonth + kReplyFramesMargin;
}

size_t EventFramesCap(TDateTime from, TDateTime to) {
  // For example, a 2-day span allows (2 + 1) * 50 = 150 frames plus the margin.
  return (WholeDays(from, to) + 1) * kEventFramesPerDay + kReplyFramesMargin;
}

std::string ReplyCutLine(size_t frames) {
  return "Reply cut after " + std::to_string(frames) + " frames, more than the request can need";
}

// ---------------------------------------------------------------------------------------

TDateRange CurveRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf) {
  const TDateTime today = Today(now);
  TDateRange r;
  r.start = last;
  // The start is the latest of the last-read date-time, today minus the limit, and fecha_inicio.
  // With today 100, last 90.5 and limit 5, it becomes 95.0.
  if (today - readDaysLimit > r.start) r.start = today - readDaysLimit;
  if (conf.fecha_inicio > r.start) r.start = conf.fecha_inicio;
  // A fecha_fin of today or later is capped to yesterday.
  r.end = conf.fecha_fin >= today ? today - 1 : conf.fecha_fin;
  // An up-to-date profile collapses to a single day at its start rather than to a reversed range.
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
    // When more than kClosuresDaysBack whole days have passed, the start moves forward by the
    // excess and keeps its time of day. With a start at 0.25 and today 40, there are 39 whole
    // days, so the start becomes 9.25.
    const int64_t whole = ms / 86400000;
    if (whole > kClosuresDaysBack) r.start += static_cast<double>(whole - kClosuresDaysBack);
  }
  // Unlike profiles, closures run up to today itself, and the range is not guarded against ending
  // before it starts.
  r.end = conf.fecha_fin >= today ? today : conf.fecha_fin;
  return r;
}

TDateRange ClosuresRequestWindow(const TDateRange& range) {
  // The start's date at 03:00: a start of 9.25 gives 9.125.
  return {std::floor(range.start) + 3.0 / 24.0, range.end};
}

TDateRange EventsRange(TDateTime now, TDateTime last, int readDaysLimit, const TIEC870Config& conf) {
  const TDateTime today = Today(now);
  TDateRange r;
  r.start = last;
  if (today - readDaysLimit > r.start) r.start = today - readDaysLimit;
  if (conf.fecha_inicio > r.start) r.start = conf.fecha_inicio;
  // A last date of today or later still rereads yesterday. The start is then floored, so the range
  // always begins at midnight.
  if (r.start > today - 1) r.start = today - 1;
  r.start = std::floor(r.start);
  r.end = today;
  return r;
}

std::vector<TEventTypeIEC> EventGroupsOfContract(int contract) {
  std::vector<TEventTypeIEC> groups;
  // Groups 0..6 are common to every contract; contract n adds group 6 + n (7, 8 or 9), and any
  // other number adds none.
  for (int g = 0; g <= 6; ++g) groups.push_back(static_cast<TEventTypeIEC>(g));
  if (contract >= 1 && contract <= 3) groups.push_back(static_cast<TEventTypeIEC>(6 + contract));
  return groups;
}

// ---------------------------------------------------------------------------------------

TDueReadings DueReadings(const TContador& meter, TDateTime today, const TLeftDue& left) {
  const TIEC870Config& c = meter.conf;
  const TEmeter870_data& d = meter.DATAEM;
  const TDateTime yesterday = today - 1;
  TDueReadings due;
  due.serial = d.SerialNumber.empty();
  // Each reading is due when it is enabled and its last date is before yesterday, or when the
  // previous try left it due.
  due.events = c.eventos && (d.fecha_ult_evento < yesterday || left.events);
  due.daily = c.curva_3 && (d.fecha_ult_curva_3 < yesterday || left.daily);
  due.hourly = c.curva_2 && (d.fecha_ult_curva_2 < yesterday || left.hourly);
  due.quarterly = c.curva_1 && (d.fecha_ult_curva_1 < yesterday || left.quarterly);
  // A closure read in this month of an earlier year is old.
  const DateTimeParts now = DecodeDateTime(today);
  const DateTimeParts closure = DecodeDateTime(d.fecha_ult_cierre);
  const bool contracts = c.Contrato_1 || c.Contrato_2 || c.Contrato_3;
  // With cierres_dia 5, nothing is due on day 3 unless it was left due. From day 5 on, closures
  // are due until one dated in this month and year is recorded.
  due.closures = c.cierres && contracts &&
                 ((now.day >= c.cierres_dia && (closure.month != now.month || closure.year != now.year)) ||
                  left.closures);
  return due;
}

std::vector<std::string> DueLines(const TContador& meter, const TDueReadings& due) {
  const TIEC870Config& c = meter.conf;
  const TEmeter870_data& d = meter.DATAEM;
  std::vector<std::string> lines;
  lines.push_back(d.SerialNumber.empty() ? "Meter : " + meter.COD_ID + "    preparando la recogida de datos...."
                                         : "Meter : " + meter.COD_ID + "    Numero de serie : " + d.SerialNumber);
  std::string line;
  if (c.eventos) line += " f_ult_evento : " + DateText(d.fecha_ult_evento);
  if (due.events) line += " - Eventos Set ";
  if (c.cierres) {
    line += "     Dia cierres : " + std::to_string(c.cierres_dia) +
            "    f_ult_Cierre : " + DateText(d.fecha_ult_cierre);
  }
  if (due.closures) line += " - Cierre Set ";
  // Each of the last two lines is added only when it has some text.
  if (!line.empty()) lines.push_back(line);
  line.clear();
  if (c.curva_3) line += " f_ult_C.Diaria : " + DateText(d.fecha_ult_curva_3);
  if (due.daily) line += " -  C.Diaria Set ";
  if (c.curva_2) line += " f_ult_C.Horaria : " + DateText(d.fecha_ult_curva_2);
  if (due.hourly) line += " -  C.Horaria Set ";
  if (c.curva_1) line += " f_ult_C.QHoraria : " + DateText(d.fecha_ult_curva_1);
  if (due.quarterly) line += " - C.QHoraria Set ";
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string ReadingOutcome(TReading what, bool ok, const TEmeter870_data& d) {
  const THelperWrapper h;
  // A failed read gives its error text. A successful one reports either no data up to the last
  // date or the date reached. Profiles show a date-time there, while closures and events show only
  // a date.
  switch (what) {
    case TReading::Daily:
      if (!ok) return " Error leyendo la Curva Diaria. ";
      return d.CurvaDiaria.empty()
                 ? " No existen datos de curva diaria hasta el " + h.SafeDatetostr(d.fecha_ult_curva_3) + ". "
                 : " Leida Curva Diaria hasta " + h.SafeDatetimetostr(d.fecha_ult_curva_3) + ". ";
    case TReading::Hourly:
      if (!ok) return " Error leyendo la Curva Horaria. ";
      return d.CurvaHoraria.empty()
                 ? " No existen datos de curva Horaria hasta el " + h.SafeDatetostr(d.fecha_ult_curva_2) + ". "
                 : " Leida Curva Horaria hasta " + h.SafeDatetimetostr(d.fecha_ult_curva_2) + ". ";
    case TReading::QuarterHourly:
      if (!ok) return " Error leyendo la Curva Cuartihoraria. ";
      return d.CurvaQHoraria.empty()
                 ? " No existen datos de curva Cuartihoraria hasta el " + h.SafeDatetostr(d.fecha_ult_curva_1) + ". "
                 : " Leida Curva Cuartihoraria hasta " + h.SafeDatetimetostr(d.fecha_ult_curva_1) + ". ";
    case TReading::Closures:
      if (!ok) return " Error leyendo Cierres mensuales. ";
      return d.CierresFact.empty()
                 ? " No existen Cierres mensuales hasta el " + h.SafeDatetostr(d.fecha_ult_cierre) + ". "
                 : " Leido/s Cierre/s mensuales hasta " + h.SafeDatetostr(d.fecha_ult_cierre) + ". ";
    case TReading::Events:
      if (!ok) return " Error leyendo Eventos. ";
      return d.Eventos.empty() ? " No existen Eventos hasta el " + h.SafeDatetostr(d.fecha_ult_evento) + ". "
                               : " Leido/s evento/s hasta el " + h.SafeDatetostr(d.fecha_ult_evento) + ". ";
  }
  // Reached only for a value outside the enum.
  return "";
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
  // snprintf truncates the contract and tariff head to the 64-byte buffer.
  std::snprintf(head, sizeof head, "Contrato %d  Tarifa %d ", rec.closure.contrato, rec.closure.tarifa);
  return "Lectura " + std::string(head) + " de " + FormatReadingDate(rec.start) + SeasonText(rec.start.H_verano) +
         " hasta " + FormatReadingDate(rec.end) + SeasonText(rec.end.H_verano) + " OK";
}

std::string EventGroupLine(TEventTypeIEC group, const TDateRange& range, int contract) {
  const std::string name = EventGroupName(group);
  // The group's declared name is logged without its first character.
  return "Leyendo Evento " + (name.empty() ? name : name.substr(1)) + "  " + "   desde " + DateText(range.start) +
         " hasta " + DateText(range.end) + " - Contrato " + std::to_string(contract);
}

std::string EventsContractLine(int contract, bool ok) {
  return (ok ? "Lectura OK incidencias Contrato " : "Error recuperando incidencias Contrato ") +
         std::to_string(contract);
}

std::string SerialNumberLine(const std::string& serialNumber) {
  // The maker name is derived from the serial number itself.
  return "Serial Contador : " + serialNumber + " - Fabricante : " + MakerName(serialNumber);
}

}  // namespace calv::iec
