// The IEC reader's state file: the meters' progress read when the file is opened, written with
// each try's readings after every try, and what an outage of the file tells the log file.

#include <cmath>
#include <exception>
#include <filesystem>
#include <map>

#include "model/held_readings.h"
#include "model/spool_payload.h"
#include "readers/iec_reader.h"

namespace calv {

namespace {

// The same day and time a number of calendar months away; a day the month has not got
// becomes its last day (31/03 one month back is 29/02 or 28/02).
TDateTime IncMonth(TDateTime v, int months) {
  DateTimeParts p = DecodeDateTime(v);
  const int index = p.year * 12 + (p.month - 1) + months;
  p.year = index / 12;
  p.month = index % 12 + 1;
  while (p.day > 28 && !IsValidDate(p.year, p.month, p.day)) --p.day;
  TDateTime out = v;
  EncodeDateTime(p, out);
  return out;
}

TMeterProgress ProgressOf(const TEmeter870_data& d) {
  TMeterProgress p;
  p.fecha_ult_intento = d.fecha_ult_intento;
  p.fecha_ult_curva_1 = d.fecha_ult_curva_1;
  p.fecha_ult_curva_2 = d.fecha_ult_curva_2;
  p.fecha_ult_curva_3 = d.fecha_ult_curva_3;
  p.fecha_ult_cierre = d.fecha_ult_cierre;
  p.fecha_ult_evento = d.fecha_ult_evento;
  p.intentos_dia = d.intentos_dia;
  return p;
}

// The last-read dates of `p`; the tries of the day stay as they are.
void ApplyReadDates(const TMeterProgress& p, TEmeter870_data& d) {
  d.fecha_ult_curva_1 = p.fecha_ult_curva_1;
  d.fecha_ult_curva_2 = p.fecha_ult_curva_2;
  d.fecha_ult_curva_3 = p.fecha_ult_curva_3;
  d.fecha_ult_cierre = p.fecha_ult_cierre;
  d.fecha_ult_evento = p.fecha_ult_evento;
}

bool ReadDatesDiffer(const TMeterProgress& p, const TEmeter870_data& d) {
  TMeterProgress q = ProgressOf(d);
  q.fecha_ult_intento = p.fecha_ult_intento;
  q.intentos_dia = p.intentos_dia;
  return !(q == p);
}

void ApplyProgress(const TMeterProgress& p, TEmeter870_data& d) {
  ApplyReadDates(p, d);
  d.fecha_ult_intento = p.fecha_ult_intento;
  d.intentos_dia = p.intentos_dia;
}

}  // namespace

void TIEC_60870_102_C::StateFileFailed(const std::string& why, const std::string& consequence) {
  if (stateFileOutage_.Failed()) {
    FileLog("State file " + SQLiteData->DBName + " cannot be " + why + ": " + consequence);
  }
}

void TIEC_60870_102_C::StateFileWorked(const char* done) {
  if (const std::optional<std::string> after = stateFileOutage_.Recovered()) {
    FileLog("State file " + SQLiteData->DBName + " " + done + " again " + *after);
  }
}

void TIEC_60870_102_C::OpenStateFile() {
  std::string result;
  try {
    result = SQLiteData->SQLiteInit();
    if (result == "OK" && (!SQLiteData->SpoolInit() || !SQLiteData->DuePartsInit())) result = SQLiteData->Errmsg;
  } catch (const std::exception& e) {
    result = e.what();
  }
  if (!SQLiteData->SetAsideName.empty()) {
    FileLog("State file " + SQLiteData->DBName + " is damaged (" + SQLiteData->Damage + "), set aside as " +
            SQLiteData->SetAsideName + "; its meters start from their configuration in a new file");
  }
  SQLiteOK = result == "OK";
  stateFileOpened_ = true;
  if (SQLiteOK) {
    StateFileWorked("opened");
    return;
  }
  std::error_code ec;
  if (std::filesystem::exists(SQLiteData->DBName, ec)) {
    // A file that is there but cannot be opened now (locked by another program, say) may
    // hold progress: its meters wait, and it is opened again at the next cycle.
    stateFileOpened_ = false;
    InternalLog("State file " + SQLiteData->DBName + " cannot be opened, its meters are not read in this cycle - " +
                result);
    StateFileFailed("opened (" + result + ")", "its meters are not read until it can be");
    return;
  }
  // Never tried again: the reader runs without a file until it is made anew.
  FileLog("State file " + SQLiteData->DBName + " cannot be used, progress is not kept - " + result);
}

void TIEC_60870_102_C::RestoreProgress(int meter) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  TEmeter870_data& d = reg.Cont->DATAEM;
  if (!stateFileOpened_) {
    reg.progressKnown = false;
    return;
  }
  if (SQLiteOK) {
    TMeterProgress saved;
    const TMeterRowResult found = SQLiteData->getMeter(reg.Cont->COD_ID_UNIQUE, saved);
    std::map<int, std::string> dueTexts;
    // Not taken for a missing row: defaults written after a try would replace what is saved;
    // and what is due is written with the progress: unread, the next write would lose it.
    if (found == TMeterRowResult::Error ||
        (found == TMeterRowResult::Found && !SQLiteData->GetDueParts(reg.Cont->COD_ID_UNIQUE, dueTexts))) {
      reg.progressKnown = false;
      InternalLog("State file error, meter " + reg.Cont->COD_ID + " is not read in this cycle - " +
                  SQLiteData->Errmsg);
      StateFileFailed("read (" + SQLiteData->Errmsg + ")", "its meters are not read until it can be");
      return;
    }
    StateFileWorked("read");
    if (found == TMeterRowResult::Found) {
      ApplyProgress(saved, d);
      reg.durable = saved;
      reg.due = reg.durableDue = DueOfFile(meter, dueTexts);
      reg.dueInFile = !dueTexts.empty();
      reg.progressKnown = true;
      return;
    }
  }
  const TIEC870Config& c = reg.Cont->conf;
  d.fecha_ult_intento = std::floor(Now());
  d.intentos_dia = 0;
  d.fecha_ult_curva_1 = c.fecha_inicio - 1;
  d.fecha_ult_curva_2 = c.fecha_inicio - 1;
  d.fecha_ult_curva_3 = c.fecha_inicio - 1;
  d.fecha_ult_evento = c.fecha_inicio - 1;
  d.fecha_ult_cierre = IncMonth(c.fecha_inicio, -1);
  // A file without the meter's row gives these same defaults at every start; what it may
  // still hold as due of the meter is no longer so, and goes at the first write.
  reg.durable = ProgressOf(d);
  reg.due = reg.durableDue = {};
  reg.dueInFile = SQLiteOK;
  reg.progressKnown = true;
}

namespace {

// The readings as the state file numbers what is due of them (iec::TReading).
constexpr int kDueClosures = static_cast<int>(iec::TReading::Closures);
constexpr int kDueEvents = static_cast<int>(iec::TReading::Events);

std::map<int, std::string> DueTexts(const TMeterDue& due) {
  std::map<int, std::string> texts;
  for (size_t kind = 1; kind < due.day.size(); ++kind) {
    if (due.day[kind]) texts[static_cast<int>(kind)] = iec::DueText(*due.day[kind]);
  }
  if (due.closures) texts[kDueClosures] = iec::DueText(*due.closures);
  if (due.events) texts[kDueEvents] = iec::DueText(*due.events);
  return texts;
}

std::string DueName(int reading) {
  if (reading == kDueClosures) return "the closures";
  if (reading == kDueEvents) return "the events";
  return "the " + iec::CurveKindName(reading) + " profile";
}

}  // namespace

TMeterDue TIEC_60870_102_C::DueOfFile(int meter, const std::map<int, std::string>& texts) {
  TMeterDue due;
  for (const auto& [reading, text] : texts) {
    std::optional<iec::TPartDue> part = iec::DueFromText(text);
    std::optional<iec::TPartDue>* place = reading == kDueClosures ? &due.closures
                                          : reading == kDueEvents ? &due.events
                                          : reading >= 1 && reading < static_cast<int>(due.day.size())
                                              ? &due.day[static_cast<size_t>(reading)]
                                              : nullptr;
    if (!part || place == nullptr) {
      FileLog("State file " + SQLiteData->DBName + ": what meter " + MeterAt(meter).COD_ID + " left due of " +
              (place == nullptr ? "reading " + std::to_string(reading) : DueName(reading)) +
              " cannot be read, so it is read as its last-read date stands");
      continue;
    }
    *place = std::move(part);
  }
  return due;
}

bool TIEC_60870_102_C::SaveProgress(int meter, bool withTry) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  if (!SQLiteOK) return false;
  TContador& m = *reg.Cont;
  TEmeter870_data& d = m.DATAEM;
  const bool spool = withTry && (HasReadings(d) || !d.Log.empty());
  std::optional<TSpoolRow> row;
  if (spool) {
    if (std::optional<std::string> payload = EncodeSpooledTry(m.COD_ID, d)) {
      row.emplace();
      row->plantId = Conexion.COD_ID_GROUP;
      row->meterKey = m.COD_ID_UNIQUE;
      row->payload = std::move(*payload);
      row->created = HelperWrapper.SafeDatetimetostr(d.TIMESTAMP);
    } else {
      SQLiteData->Errmsg = "the try's readings are beyond what a spool row holds";
    }
  }
  // What is due is written when there is any, or when the file still holds some.
  const std::map<int, std::string> due = DueTexts(reg.due);
  const bool withDue = !due.empty() || reg.dueInFile;
  if ((!spool || row) &&
      SQLiteData->SaveTry(m.COD_ID_UNIQUE, ProgressOf(d), row ? &*row : nullptr, withDue ? &due : nullptr)) {
    reg.durable = ProgressOf(d);
    reg.durableDue = reg.due;
    reg.dueInFile = !due.empty();
    reg.unsaved = false;
    StateFileWorked("written");
    return spool;
  }
  // Nothing of the try is kept: progress must not run ahead of what is, so the last-read
  // dates and what is due go back and the readings are read again. The tries counter stays as
  // it is.
  const bool movedBack = ReadDatesDiffer(reg.durable, d);
  ApplyReadDates(reg.durable, d);
  reg.due = reg.durableDue;
  reg.unsaved = true;
  InternalLog("State file error, progress of meter " + m.COD_ID + " is written again later - " + SQLiteData->Errmsg);
  if (movedBack) InternalLog("Meter " + m.COD_ID + " is read again from its last kept dates");
  StateFileFailed("written (" + SQLiteData->Errmsg + ")", "progress is written again later");
  return false;
}

void TIEC_60870_102_C::Execute() {
  TconnectionReader::Execute();
  for (size_t i = 0; i < Registered.size(); ++i) {
    if (!Registered[i].unsaved) continue;
    SaveProgress(static_cast<int>(i), false);
    // A file still locked would hold up the stop once more for every meter.
    if (Registered[i].unsaved) break;
  }
}

}  // namespace calv
