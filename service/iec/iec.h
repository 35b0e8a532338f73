#pragma once
// The meter protocol (IEC 60870-5-102 as the meters of this system speak it):
//   iec_link.h      FT1.2 frames, checksums, reassembly from a byte stream
//   iec_time.h      type-a time tags and the reading-time texts
//   iec_requests.h  every request the master sends, event groups, request periods
//   iec_replies.h   what a reply means; decoders into the reading records
//   iec_profile_day.h  which records count, and when a profile day is read: day buffers,
//                   completeness, the day without records
//   iec_steps.h     the master's step logic: frame-count bit, session opening, date
//                   ranges, what is due, log lines
//   iec_exchange.h  the link exchange (the primary station): send, repetition, the copy a
//                   repetition brings, which request an answer belongs to, the frame-count
//                   bit, and the irregularities a read counts
// Nothing here owns a thread, a transport or a clock: the exchange reaches the link through
// a port its owner gives it. The reader (`TIEC_60870_102_C`, a connection reader) gives it
// its transport and sequences these calls:
//
// SendAndReceive(frame, asdus): TLinkExchange::Exchange; `Data` := the answer (empty: none).
//   A poll is sent with the exchange's NextPoll(); a record phase ends with its
//   ClosingPolls(), an event group with its GroupEndPoll(). A read notes the exchange's
//   Irregularities() and Doubts() before its request: it is clean when the irregularities
//   did not change and nothing was refused, and only doubts say that the line may have lost
//   or mixed up an answer of the meter's (TPhaseTrace records them answer by answer).
//
// OpenSession(meter): TSessionOpening drives steps 1..12; see the loop in iec_steps.h.
//   Then WaitLoop(FRAMEPAUSE + 1000); CONT_OK := LinkAnswered(), step := Step().
// CloseSession(meter): CloseSessionLine; 5Bh; pause; 7Bh; if answered: pause,
//   BuildEndSessionFrame; if answered: pause, 7Bh; if answered: kSessionClosedLine.
//
// ReadCurveRange(meter, kind, last): CurveRange(Now(), last, ReadDaysLimit, conf); a day left
//   due that the range no longer reaches is given up (GivenUpLine), and the days before the
//   range's start not read are named (NotReadLine), the last-read date going to the start;
//   log CurveRangeLines, then one day reader per day (day + 1 with the time of day kept) while
//   the day succeeds, day <= end and CanExecuteLoop.
// Request phase of a day (all profiles): pause; BuildProfileRequest(kind, ...); no reply:
//   send 7Bh and fail; !IsAcknowledgement: kNegativeNoDataLine, fail; pause; send the next
//   poll (7Bh); IsProfileConfirmation(reply, ProfileRequestType(kind)) or fail without
//   sending more.
// ReadDailyCurve: request phase; pause; send the next poll (5Bh). No reply: send 7Bh, fail.
//   A reply: DecodeDailyRecord; parsingError -> kParsingErrorLine, and RecordRefusedLine
//   when the decoder says why; a good record outside the day's window, from the meter's
//   future or not on a whole hour -> RecordDroppedLine, taken for no record; Good ->
//   DailyRecordLine, Rule(40), append record, Rule(40), kCurveOkLine, Rule(40), success,
//   fecha_ult_curva_3 := the record's date. Then send 7Bh. No record taken: ConcludeDay (read
//   without its record on the meter's word: its end of data, or the record it refused at the
//   read before as well, on a read without doubts, for a day that is over).
// ReadHourlyCurve / ReadQuarterHourlyCurve: the day's window, or the part of it still due
//   (DueDayWindow); request phase for it (the confirmation poll takes ConfirmationOf(type));
//   TProfileDayBuffer buf(kind, window, meter's now + kTagToleranceDays, zone); loop, at most
//   ProfileFramesCap polls (then ReplyCutLine, end Cut) { pause; send the next poll taking
//   RecordsOf(...); no reply -> end NoAnswer; r = DecodeIntervalRecord; NotRecord -> end
//   EndOfData when IsEndOfData (the termination), else NotEnded; Bad -> kParsingErrorLine,
//   then RecordRefusedLine (the polling goes on); buf.Put(r, r.when, its answer's number)
//   fits: IntervalRecordLine, Rule(40), else RecordDroppedLine; every answer goes to the
//   read's TPhaseTrace (a record by its buf.Order() and RecordKey), and the records the
//   buffer refuses later (TakeRefused: out of order, or ahead of the sequence the meter went
//   on with) become refusals there, with their RecordDroppedLine; stop unless CanExecuteLoop
//   }; buf.Finish(). Closing: for each of ClosingPolls() (pause before the last one) send it.
//   Then ConcludeDay: what the day still lacks after the records kept and what the meter
//   said it has none of; its ring line, or its log-file line when taken as it stands; when
//   kept (also a day not read), append Hourly()/QuarterHourly(), and for a day read
//   Rule(40), kCurveOkLine, Rule(40); its last-read date; success when nothing is lacking.
//   What a day left due lacks is kept with the meter's progress in the state file (DueText),
//   and the day is due again at the next try (DueReadings with TLeftDue).
//
// ReadClosures(meter): ClosuresRange; contracts 1..3 with their flags, stopping after a
//   failure; once every enabled contract was read, fecha_ult_cierre := where the last one
//   ended, if no doubt came and every closure refused was refused at the read before as well
//   (ConcludePart, its line when some were). ReadContractClosures: ClosuresHeaderLines;
//   w := ClosuresRequestWindow;
//   pause; 7Bh (no reply: fail); pause; BuildClosuresRequest(EncodeTimeA(false, w.start),
//   EncodeTimeA(false, w.end), contract) (no reply: fail; !IsAcknowledgement:
//   kNegativeNoDataLine, fail); pause; the next poll (7Bh) must give
//   IsClosuresConfirmation; loop, at most ClosureFramesCap polls (then ReplyCutLine, the
//   contract fails) { pause; send the next poll (no reply: the contract fails after the
//   closing polls); DecodeClosureRecord or end (the contract fails unless it is the
//   termination); ClosureRefusal (a period start or end that is no real date): its line,
//   next, that closure alone not kept; ClosureMaximumNote: its line (the decoder left the
//   time of the maximum empty); a period end outside [w.start's day,
//   w.end] or from the meter's future: RecordDroppedLine, next; append, ClosureRecordLine,
//   Rule(40); latest := max(latest, the period end's date); a stop ends it and the contract
//   fails }; ClosingPolls as above; success when a record came: kClosureOkLine, latest.
//
// ReadEvents(meter, last): EventsRange; Rule(40), kEventsStartLine; per enabled contract
//   ReadEventGroups with EventGroupsOfContract(contract); all ok: fecha_ult_evento :=
//   today, kEventsDoneLine. ReadEventGroups, per group while CanExecuteLoop: Rule(30),
//   EventGroupLine; pause; BuildReadEvents; no reply: next group (nothing more sent);
//   result := true; !IsAcknowledgement: kEventsNegativeLine, group end; pause; send the
//   next poll (7Bh); IsEventsConfirmation or group end; kEventsPositiveLine; loop, at most
//   EventFramesCap polls (then ReplyCutLine) { pause; send the next poll; DecodeEventFrame
//   or end; append the events, but those EventRefusal refuses (its line) and those from the
//   meter's future (RecordDroppedLine) }. Group end: pause; send GroupEndPoll() when it
//   gives one. A request or poll left without reply, a reply cut, an end other than the
//   termination, or a stop before the last group's end of data, fails the contract: events
//   may be left unread. A doubt, or an event refused that was not refused at the read before,
//   leaves the events' last-read date where it was (ConcludePart).
//   Finally EventsContractLine(contract, result).
//
// ReadSerialNumber(meter): pause; BuildReadManufacturer (no reply: fail;
//   !IsAcknowledgement: kNegativeNoDataLine, fail); pause; 7Bh; DecodeSerialNumber or
//   fail; SerialNumber := it; SerialNumberLine.

#include "iec/iec_exchange.h"
#include "iec/iec_link.h"
#include "iec/iec_profile_day.h"
#include "iec/iec_replies.h"
#include "iec/iec_requests.h"
#include "iec/iec_steps.h"
#include "iec/iec_time.h"
