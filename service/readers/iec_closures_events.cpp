// The IEC reader's billing closures and events inside an open session: the requests of each
// enabled contract, the records they bring (decoded by iec/ and taken here), and the
// last-read dates they move once every contract is read.

#include <algorithm>
#include <cmath>
#include <exception>

#include "readers/iec_reader.h"

namespace calv {

// ---------------------------------------------------------------------------------------
// Billing closures

bool TIEC_60870_102_C::ReadClosures(int meter) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  TContador& m = *reg.Cont;
  const iec::TDateRange range = iec::ClosuresRange(Now(), m.DATAEM.fecha_ult_cierre, m.conf);
  if (reg.due.closures) {
    GiveUpBefore(meter, reg.due.closures, range.start,
                 "closures from " + iec::DateText(reg.due.closures->from) + " up to " + iec::DateText(range.start),
                 iec::kClosuresDaysBack);
  }
  const bool enabled[3] = {m.conf.Contrato_1, m.conf.Contrato_2, m.conf.Contrato_3};
  const uint64_t irregular = link_.Irregularities();
  const uint64_t doubts = link_.Doubts();
  closuresRefused_.clear();
  // One last-read date serves every contract: it moves once all of them are read, to where
  // the last one read ended, so that a contract that fails (a stop, a lost answer) is asked
  // for again with those before it (what they gave twice, the output keeps once).
  std::optional<TDateTime> last;
  bool ended = true;
  for (int contract = 1; contract <= 3 && ended; ++contract) {
    if (!enabled[contract - 1]) continue;
    const size_t refusedBefore = closuresRefused_.size();
    const std::optional<TDateTime> latest = ReadContractClosures(meter, contract, range.start, range.end);
    // A contract whose only closures were refused was still read to the meter's end.
    ended = latest || (contractEnded_ && closuresRefused_.size() != refusedBefore);
    if (latest) last = latest;
  }
  // A read with a closure refused, or with an answer the line may have lost, keeps what it
  // took but moves the last-read date only once the meter has said what it has: it sends the
  // refused closures again, and nothing doubtful comes. The part is known by its last-read
  // date, and named by the day the read started at.
  const std::string part = HelperWrapper.SafeDatetostr(m.DATAEM.fecha_ult_cierre);
  const TDateTime upTo = last.value_or(std::floor(range.end));
  const iec::TPartConclusion concluded = iec::ConcludePart(
      reg.due.closures, part, range.start, closuresRefused_, ended, link_.Doubts() == doubts,
      closuresRefused_.empty() && link_.Irregularities() == irregular, m.COD_ID,
      "closures from " + iec::DateText(range.start) + " (now up to " + HelperWrapper.SafeDatetostr(upTo) + ")");
  if (concluded.fileLine) FileLog(*concluded.fileLine);
  if (!concluded.taken) return false;
  if (!closuresRefused_.empty()) last = upTo;
  if (last) m.DATAEM.fecha_ult_cierre = *last;
  return true;
}

std::optional<TDateTime> TIEC_60870_102_C::ReadContractClosures(int meter, int contract, TDateTime start,
                                                                TDateTime end) {
  TContador& m = MeterAt(meter);
  contractEnded_ = false;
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
    const size_t refusedBefore = closuresRefused_.size();
    const iec::TPhaseEnd ended = ReadClosureRecords(meter, window, latest);
    SendClosingPolls(meter);
    // A meter that stops answering part-way, or never stops, has not said that its closures
    // are all sent, and neither has one whose reading a stop ended.
    contractEnded_ = ended == iec::TPhaseEnd::EndOfData;
    if (!contractEnded_ || !latest) return std::nullopt;
    if (closuresRefused_.size() == refusedBefore) InternalLog(iec::kClosureOkLine);
    return latest;
  } catch (const std::exception& e) {
    InternalLog(e.what());
    return std::nullopt;
  }
}

iec::TPhaseEnd TIEC_60870_102_C::ReadClosureRecords(int meter, const iec::TDateRange& window,
                                                    std::optional<TDateTime>& latest) {
  TEmeter870_data& d = MeterAt(meter).DATAEM;
  const std::vector<iec::TAsduAnswer> records = iec::RecordsOf(iec::kTypeReadClosures, iec::kTypeClosureRecord);
  const TDateTime latestAllowed = MeterNow() + iec::kTagToleranceDays;
  const size_t cap = iec::ClosureFramesCap(window.start, window.end);
  for (size_t frames = 0;; ++frames) {
    if (const auto cut = PollRecordPhase(meter, records, frames, cap)) return *cut;
    // Where a decoded closure is taken. Anything but a closure ends them; only the meter's
    // termination ends them as sent.
    const std::optional<iec::TClosureRecord> rec = iec::DecodeClosureRecord(Data);
    if (!rec) {
      return iec::IsEndOfData(Data, iec::kTypeReadClosures) ? iec::TPhaseEnd::EndOfData : iec::TPhaseEnd::NotEnded;
    }
    // A closure whose period has no real date cannot be put to its period: it alone is not
    // kept, and the contract's other closures are read on.
    if (const std::optional<std::string> refusal = iec::ClosureRefusal(*rec)) {
      InternalLog(*refusal);
      closuresRefused_[iec::RecordKey(Data)] = iec::ClosureName(*rec);
      if (!CanExecuteLoop()) return iec::TPhaseEnd::Stopped;
      continue;
    }
    if (const std::optional<std::string> note = iec::ClosureMaximumNote(*rec)) InternalLog(*note);
    // A closure ending outside the period asked for, or later than the meter's clock, would
    // move the progress to its month: it is dropped.
    const TDateTime endsAt = iec::TagDateTime(rec->end).value();
    const iec::TRecordFit fit = iec::RecordFits(endsAt, std::floor(window.start), window.end, latestAllowed);
    if (fit != iec::TRecordFit::Fits) {
      InternalLog(iec::RecordDroppedLine(iec::ClosureName(*rec), fit));
    } else {
      d.CierresFact.push_back(rec->closure);
      InternalLog(iec::ClosureRecordLine(*rec));
      InternalLog(iec::Rule(40));
      const TDateTime periodEnd = std::floor(endsAt);
      if (!latest || periodEnd > *latest) latest = periodEnd;
    }
    if (!CanExecuteLoop()) return iec::TPhaseEnd::Stopped;
  }
}

// ---------------------------------------------------------------------------------------
// Events

bool TIEC_60870_102_C::ReadEvents(int meter, TDateTime last) {
  TContadorIEC870_C& reg = Registered.at(static_cast<size_t>(meter));
  TContador& m = *reg.Cont;
  const iec::TDateRange range = iec::EventsRange(Now(), last, Conexion.ReadDaysLimit, m.conf);
  const auto stretch = [](TDateTime from, TDateTime to) {
    return "events from " + iec::DateText(from) + " up to " + iec::DateText(to + 1);
  };
  // What was left due, or else not read, before the range is passed over with its line; none
  // before the meter's first day.
  if (!(reg.due.events && GiveUpBefore(meter, reg.due.events, range.start,
                                       stretch(reg.due.events->from, range.start - 1), Conexion.ReadDaysLimit))) {
    PassOverUnread(meter, m.DATAEM.fecha_ult_evento, std::max(last, m.conf.fecha_inicio), range.start, stretch,
                   Conexion.ReadDaysLimit);
  }
  InternalLog(iec::Rule(40));
  InternalLog(iec::kEventsStartLine);
  const bool enabled[3] = {m.conf.Contrato_1, m.conf.Contrato_2, m.conf.Contrato_3};
  const uint64_t irregular = link_.Irregularities();
  const uint64_t doubts = link_.Doubts();
  eventsRefused_.clear();
  bool ok = CanExecuteLoop();
  for (int contract = 1; contract <= 3 && ok; ++contract) {
    if (enabled[contract - 1]) {
      ok = ReadEventGroups(meter, contract, iec::EventGroupsOfContract(contract), range.start, range.end);
    }
  }
  // A read with an event refused, or with an answer the line may have lost, keeps what it took
  // but moves the last-read date only once the meter has said what it has: it sends the
  // refused events again, and nothing doubtful comes. The part is known by its last-read
  // date, and named by the day the read started at.
  const std::string part = HelperWrapper.SafeDatetostr(m.DATAEM.fecha_ult_evento);
  const iec::TPartConclusion concluded = iec::ConcludePart(
      reg.due.events, part, range.start, eventsRefused_, ok, link_.Doubts() == doubts,
      eventsRefused_.empty() && link_.Irregularities() == irregular, m.COD_ID, "events from " + iec::DateText(range.start));
  if (concluded.fileLine) FileLog(*concluded.fileLine);
  if (!concluded.taken) return false;
  m.DATAEM.fecha_ult_evento = range.end;
  InternalLog(iec::kEventsDoneLine);
  return true;
}

// How the groups of a contract went: a group's request was answered, and a group was left
// with events not read (no answer part-way, a reply cut, a stop).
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
  // An event refused leaves the contract read: ReadEvents decides what the refusal costs.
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
      ReadEventRecords(meter, range, read);
    }
  }
  Pause();
  if (const auto extra = link_.GroupEndPoll()) SendFixed(meter, *extra);
}

void TIEC_60870_102_C::ReadEventRecords(int meter, const iec::TDateRange& range, TEventsRead& read) {
  TEmeter870_data& d = MeterAt(meter).DATAEM;
  const std::vector<iec::TAsduAnswer> records = iec::RecordsOf(iec::kTypeReadEvents, iec::kTypeEvents);
  const TDateTime latestAllowed = MeterNow() + iec::kTagToleranceDays;
  const size_t cap = iec::EventFramesCap(range.start, range.end);
  for (size_t frames = 0;; ++frames) {
    if (PollRecordPhase(meter, records, frames, cap)) {
      read.cutShort = true;
      return;
    }
    // Where the decoded events are taken. Anything but events ends the group's; only the
    // meter's termination ends them as sent.
    const auto events = iec::DecodeEventFrame(Data);
    if (!events) {
      if (!iec::IsEndOfData(Data, iec::kTypeReadEvents)) read.cutShort = true;
      return;
    }
    for (const TIncidenciaIEC& e : *events) {
      // An event whose tag forms no real date is not kept, and the events are asked for
      // again until the meter sends it at two reads running; the group's other events are
      // read and kept all the same (the output keeps an event once, however often it is
      // read), or a meter holding such an event would never have any of its events stored.
      if (const std::optional<std::string> refusal = iec::EventRefusal(e)) {
        InternalLog(*refusal);
        eventsRefused_[iec::RecordKey(e)] = *refusal;
        continue;
      }
      // An event from the meter's future would be stored as such; it is dropped.
      if (iec::EventDateTime(e).value() > latestAllowed) {
        InternalLog(iec::RecordDroppedLine(iec::EventName(e), iec::TRecordFit::InFuture));
        continue;
      }
      d.Eventos.push_back(e);
    }
    // Stopped before the meter said the group's events are all sent.
    if (!CanExecuteLoop()) {
      read.cutShort = true;
      return;
    }
  }
}

}  // namespace calv
