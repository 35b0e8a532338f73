/*
 * Sorts the frames a meter sends back against the request that went out, and decodes profile,
 * closure, event and identity replies into the service's records. TReplyFilter holds the state:
 * Expect stores the outgoing request's control byte, link address and acceptable ASDUs, and, for a
 * variable-frame reading request, opens a read. Check gives each arriving frame a verdict, using
 * OtherRequestReason and StrayRecordReason while a read is open. Taken records the time of each
 * accepted profile record so that repeats can be spotted, and Done ends the wait. The decoders
 * read fixed offsets of the variable frame and report Bad or none for frames that do not fit.
 */
#include "iec/iec_replies.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/base_thread.h"
#include "model/event_tag.h"

namespace calv::iec {

namespace {

// In a full record, the six objects of 6 bytes each start at offset 13, so the tag starts at 13 +
// 36 = 49. The 5-byte tag ends at 54, and the checksum and end byte make 56.
constexpr size_t kOffRecordTag = 49;
// A profile object is an address byte, a 4-byte value and a qualifier byte, as WalkRecord reads
// them.
constexpr size_t kObjectSize = 6;
// An event object is an address byte, a status byte and its time tag.
constexpr size_t kEventObjectSize = 9;

// The low seven bits of the variable structure qualifier count the objects, so a frame announces 0
// to 127.
uint8_t Objects(std::span<const uint8_t> frame) { return FrameByte(frame, kOffVsq) & 0x7F; }

// Where a profile record's tag starts: at offset 49 in a record of 56 bytes or more, right
// after the objects of a shorter one; none when the frame holds no whole tag there.
std::optional<size_t> RecordTagAt(std::span<const uint8_t> frame) {
  if (frame.size() >= kProfileRecordLength) return kOffRecordTag;
  // For example, 4 objects put the tag at 13 + 24 = 37. The frame then needs at least 37 + 5 + 2 =
  // 44 bytes.
  const size_t at = kOffObjects + kObjectSize * Objects(frame);
  // The tag, then the checksum and the end byte.
  if (at + 5 + 2 > frame.size()) return std::nullopt;
  return at;
}

// The object walk and the tag of a record whose type and cause were checked. Returns whether
// the record is good; reason says why not.
bool WalkRecord(std::span<const uint8_t> frame, TProfileRecord& out) {
  const std::optional<size_t> tagAt = RecordTagAt(frame);
  // Objects end where the tag starts, or before the checksum of a frame without a whole tag.
  const size_t objectsEnd = tagAt ? *tagAt : std::max(frame.size(), size_t{2}) - 2;
  const unsigned n = Objects(frame);
  unsigned taken = 0;
  std::array<bool, 6> seen{};
  size_t off = kOffObjects;
  // The walk stops at the announced count or at the first object that would overrun objectsEnd.
  // For example, 7 objects in a 56-byte frame stop at the seventh (49 + 6 > 49), so taken is 6.
  while (taken < n && off + kObjectSize <= objectsEnd) {
    const uint8_t address = frame[off];
    if (address < 1 || address > 6) {
      // Only the first address problem is kept, but the walk goes on so that taken counts every
      // object that fits.
      if (out.reason.empty()) out.reason = "object address " + std::to_string(address) + " where 1 to 6 are expected";
    } else if (seen[address - 1]) {
      if (out.reason.empty()) out.reason = "object address " + std::to_string(address) + " twice";
    } else {
      seen[address - 1] = true;
      // The four value bytes are read unsigned and stored as signed.
      out.record.Lecturas[address - 1] = static_cast<int32_t>(FrameU32(frame, off + 1));
      out.record.Qualificador[address - 1] = frame[off + 5];
    }
    off += kObjectSize;
    ++taken;
  }
  // The tag is decoded even for a record that will be refused, so that the refusal can show its
  // Fecha.
  if (tagAt) {
    out.tag = DecodeTimeA(frame.subspan(*tagAt, 5));
    out.record.Fecha = FormatReadingTime(out.tag);
    out.record.hora_Verano = out.tag.H_verano;
  }
  if (taken != 6) {
    // A wrong object count replaces any address reason kept during the walk.
    out.reason = std::to_string(taken) + " objects where 6 are expected";
    return false;
  }
  if (!out.reason.empty()) return false;
  // A tag that decodes but names an impossible date or time gives no TDateTime.
  const std::optional<TDateTime> when = TagDateTime(out.tag);
  if (!when) {
    out.reason = "time " + out.record.Fecha + " is no real date";
    return false;
  }
  out.when = *when;
  return true;
}

// A positive reply of a profile record type that carries objects, whatever its length.
bool IsRecordOfType(std::span<const uint8_t> frame, uint8_t type) {
  return frame.size() > kOffObjects && FrameByte(frame, kOffType) == type && !IsNegative(frame) && Objects(frame) > 0;
}

// The type of a reading request's records.
uint8_t RecordTypeOf(uint8_t requestType) {
  // Any other request type gives 0, which callers compare against a frame's type byte.
  switch (requestType) {
    case kTypeReadDaily: return kTypeDailyRecord;
    case kTypeReadIntervals: return kTypeIntervalRecord;
    case kTypeReadClosures: return kTypeClosureRecord;
    case kTypeReadEvents: return kTypeEvents;
    default: return 0;
  }
}

// Two tags name the same time: minute, hour, day, month and year.
bool SameTime(const TEtiquetastiempo& a, const TEtiquetastiempo& b) {
  // The summer flag, invalid bit and weekday are left out, so echoes that differ only in those
  // still match.
  return a.AMinute == b.AMinute && a.AHour == b.AHour && a.ADay == b.ADay && a.AMonth == b.AMonth &&
         a.AYear == b.AYear;
}

std::string PeriodText(const TEtiquetastiempo& start, const TEtiquetastiempo& end) {
  return FormatReadingTime(start) + " to " + FormatReadingTime(end);
}

// Whether a time lies in a request's period, both ends included (tags count whole minutes).
bool InPeriod(TDateTime when, const TReadingRequest& r) {
  // TDateTime counts days, so half a minute is 0.5 / 1440. Widening each end by this lets a tag
  // that falls exactly on a bound pass, whatever the rounding. For example, a record at 01:00 lies
  // in a period ending at 01:00.
  constexpr double kHalfMinuteDays = 0.5 / 1440;
  const std::optional<TDateTime> from = TagDateTime(r.start);
  const std::optional<TDateTime> to = TagDateTime(r.end);
  // If either end of the period is no real date, no time lies in it.
  return from && to && when > *from - kHalfMinuteDays && when < *to + kHalfMinuteDays;
}

}  // namespace

bool IsUserData(std::span<const uint8_t> frame, uint8_t type) {
  return frame.size() > kOffType && (frame[kOffControl] & kReplyMask) == kReplyUserData && frame[kOffType] == type;
}

bool IsNegative(std::span<const uint8_t> frame) { return (FrameByte(frame, kOffCause) & kCauseNegativeBit) != 0; }

bool IsProfileConfirmation(std::span<const uint8_t> frame, uint8_t requestType) {
  return frame.size() >= 27 && IsUserData(frame, requestType) && !IsNegative(frame);
}

bool IsClosuresConfirmation(std::span<const uint8_t> frame) {
  return frame.size() >= 25 && IsUserData(frame, kTypeReadClosures);
}

bool IsEventsConfirmation(std::span<const uint8_t> frame) {
  return frame.size() >= 25 && IsUserData(frame, kTypeReadEvents) &&
         IsCause(frame[kOffCause], kCauseActivationConfirmation);
}

std::vector<TAsduAnswer> ConfirmationOf(uint8_t requestType) {
  return {{requestType, kCauseActivationConfirmation}};
}

std::vector<TAsduAnswer> RecordsOf(uint8_t requestType, uint8_t recordType) {
  return {{recordType, 0}, {requestType, kCauseActivationTermination}};
}

bool IsEndOfData(std::span<const uint8_t> frame, uint8_t requestType) {
  // The 0x3F mask drops the negative-confirmation and test bits before the cause is compared.
  return IsUserData(frame, requestType) && (FrameByte(frame, kOffCause) & 0x3F) == kCauseActivationTermination;
}

std::optional<TReadingRequest> ReadingRequestOf(std::span<const uint8_t> request) {
  // Only variable frames carry an ASDU. Anything shorter than the record address is no reading
  // request.
  if (request.size() <= kOffRecordAddress || request[0] != kStartVariable) return std::nullopt;
  TReadingRequest r;
  r.type = request[kOffType];
  r.recordAddress = request[kOffRecordAddress];
  // Profiles name the objects asked for (first and last) before the period.
  if (r.type == kTypeReadDaily || r.type == kTypeReadIntervals) {
    // Two bytes for the first and last object addresses come first, so the period starts at 15.
    r.periodAt = kOffObjects + 2;
  } else if (r.type == kTypeReadClosures || r.type == kTypeReadEvents) {
    r.periodAt = kOffObjects;
  } else {
    return std::nullopt;
  }
  // The two tags, then the checksum and the end byte.
  if (request.size() < r.periodAt + 12) return std::nullopt;
  r.start = DecodeTimeA(request.subspan(r.periodAt, 5));
  r.end = DecodeTimeA(request.subspan(r.periodAt + 5, 5));
  return r;
}

std::optional<std::string> OtherRequestReason(const TReadingRequest& awaited, std::span<const uint8_t> reply) {
  // Fixed frames carry no ASDU, so they never count as another request's reply.
  if (reply.size() <= kOffType || reply[0] != kStartVariable) return std::nullopt;
  const uint8_t type = reply[kOffType];
  const bool ofTheRequest = type == awaited.type;
  if (!ofTheRequest && type != RecordTypeOf(awaited.type)) return std::nullopt;
  // A termination that is too short to compare is refused. Any other short reply is let through.
  const bool termination = ofTheRequest && (FrameByte(reply, kOffCause) & 0x3F) == kCauseActivationTermination;
  // The record address, then the checksum and the end byte.
  if (reply.size() < kOffRecordAddress + 3) {
    if (termination) return "an end of data that names no request";
    return std::nullopt;
  }
  const uint8_t address = reply[kOffRecordAddress];
  if (address != awaited.recordAddress) {
    return "record address " + std::to_string(address) + ", the request's is " +
           std::to_string(awaited.recordAddress);
  }
  // Records are matched by address only; the period is compared only on the request's own
  // confirmation or termination.
  if (!ofTheRequest) return std::nullopt;
  // The awaited request's periodAt is used because the reply echoes the request's ASDU layout.
  if (reply.size() < awaited.periodAt + 12) {
    if (termination) return "an end of data that names no period";
    return std::nullopt;
  }
  const TEtiquetastiempo start = DecodeTimeA(reply.subspan(awaited.periodAt, 5));
  const TEtiquetastiempo end = DecodeTimeA(reply.subspan(awaited.periodAt + 5, 5));
  if (!SameTime(start, awaited.start) || !SameTime(end, awaited.end)) {
    return "period " + PeriodText(start, end) + ", the request's is " + PeriodText(awaited.start, awaited.end);
  }
  return std::nullopt;
}

std::optional<std::string> StrayRecordReason(const TReadingRequest& awaited, std::span<const TReadingRequest> earlier,
                                             std::span<const int64_t> taken, std::span<const uint8_t> reply) {
  if (reply.size() <= kOffType || reply[0] != kStartVariable) return std::nullopt;
  const uint8_t type = reply[kOffType];
  // Only daily and interval records carry a time that can be compared with the period.
  if (type != RecordTypeOf(awaited.type) || (type != kTypeDailyRecord && type != kTypeIntervalRecord)) {
    return std::nullopt;
  }
  const std::optional<TEtiquetastiempo> tag = ProfileRecordTag(reply);
  const std::optional<TDateTime> when = tag ? TagDateTime(*tag) : std::nullopt;
  // A record without a real time is left to the reader.
  if (!when) return std::nullopt;
  if (InPeriod(*when, awaited)) {
    // binary_search needs taken in ascending order, which TReplyFilter::Taken keeps.
    if (std::binary_search(taken.begin(), taken.end(), WinterMinute(*when, tag->H_verano))) {
      return "a record of " + FormatReadingTime(*tag) + ", at the time of one taken already";
    }
    return std::nullopt;
  }
  // earlier is latest first, and the first request whose period holds the time decides.
  for (const TReadingRequest& before : earlier) {
    if (before.type == awaited.type && before.recordAddress == awaited.recordAddress && InPeriod(*when, before)) {
      return "a record of " + FormatReadingTime(*tag) + ", asked for by an earlier request";
    }
  }
  return std::nullopt;
}

void TReplyFilter::Expect(std::span<const uint8_t> request, std::vector<TAsduAnswer> asdus) {
  // Every request, polls included, resets the awaited control, link and ASDUs.
  control_ = FrameControl(request);
  link_ = FrameLinkAddress(request);
  asdus_ = std::move(asdus);
  awaiting_ = true;
  // A request of user data starts what the polls after it continue.
  if (!request.empty() && request[0] == kStartVariable) {
    if (reading_) {
      // earlier_ keeps the newest first and drops the oldest past kEarlierRequests, so at most 8
      // are kept.
      earlier_.insert(earlier_.begin(), *reading_);
      if (earlier_.size() > kEarlierRequests) earlier_.pop_back();
    }
    // A variable request that is not a reading gives none here. The polls after it are then not
    // checked against any read, and the previous read still goes into earlier_.
    reading_ = ReadingRequestOf(request);
    // Record times count per read, so a new reading request starts with none taken.
    takenRecords_.clear();
  }
}

void TReplyFilter::Taken(std::span<const uint8_t> answer) {
  // Frames other than variable ones, and anything arriving while no read is open, leave the taken
  // times unchanged.
  if (!reading_ || answer.size() <= kOffType || answer[0] != kStartVariable) return;
  if (answer[kOffType] != RecordTypeOf(reading_->type)) return;
  const std::optional<TEtiquetastiempo> tag = ProfileRecordTag(answer);
  const std::optional<TDateTime> when = tag ? TagDateTime(*tag) : std::nullopt;
  // A record the reader drops for its time (outside the period) orders nothing.
  if (!when || !InPeriod(*when, *reading_)) return;
  // The key comes from WinterMinute applied to the time and its summer flag, the same key
  // StrayRecordReason searches for.
  const int64_t key = WinterMinute(*when, tag->H_verano);
  // Keys at or after the new one are dropped, then it is appended, which keeps the list sorted and
  // unique. For example, {10, 20, 30} taking 20 becomes {10, 20}.
  takenRecords_.erase(std::lower_bound(takenRecords_.begin(), takenRecords_.end(), key), takenRecords_.end());
  takenRecords_.push_back(key);
}

TReplyVerdict TReplyFilter::Check(std::span<const uint8_t> frame) {
  // The link address is checked before the awaiting flag, so a frame for another meter is reported
  // as such even when nothing is awaited.
  if (FrameLinkAddress(frame) != link_) return TReplyVerdict::OtherAddress;
  if (!awaiting_) return TReplyVerdict::NotAwaited;
  if (!AnswersRequest(control_, frame)) return TReplyVerdict::NotAnAnswer;
  // An empty ASDU list accepts any answer, and fixed frames skip the ASDU test.
  if (!asdus_.empty() && frame[0] == kStartVariable) {
    const uint8_t type = FrameByte(frame, kOffType);
    const uint8_t cause = FrameByte(frame, kOffCause);
    const bool answers = std::any_of(asdus_.begin(), asdus_.end(), [&](const TAsduAnswer& a) {
      // A negative confirmation of a listed type matches whatever its cause, and a listed cause of
      // 0 matches any cause.
      return a.type == type && (a.cause == 0 || (cause & 0x3F) == a.cause || (cause & kCauseNegativeBit) != 0);
    });
    if (!answers) return TReplyVerdict::NotAnAnswer;
    // Read checks run only on frames that already match an ASDU, and the request's own mismatch is
    // reported before a stray record.
    if (reading_) {
      if (std::optional<std::string> why = OtherRequestReason(*reading_, frame)) {
        // The reason is kept for Line, so Line shows the reason of the last frame checked.
        otherRequest_ = std::move(*why);
        return TReplyVerdict::OtherRequest;
      }
      if (std::optional<std::string> why = StrayRecordReason(*reading_, earlier_, takenRecords_, frame)) {
        otherRequest_ = std::move(*why);
        return TReplyVerdict::Stray;
      }
    }
  }
  return TReplyVerdict::Taken;
}

std::string TReplyFilter::Line(TReplyVerdict verdict, std::span<const uint8_t> frame) const {
  std::string why;
  switch (verdict) {
    case TReplyVerdict::OtherAddress:
      why = "link address " + std::to_string(FrameLinkAddress(frame)) + ", the meter's is " + std::to_string(link_);
      break;
    case TReplyVerdict::NotAnAnswer: why = "no answer to the request"; break;
    case TReplyVerdict::NotAwaited: why = "no request awaits it"; break;
    case TReplyVerdict::OtherRequest:
    case TReplyVerdict::Stray:
      why = otherRequest_;
      break;
    case TReplyVerdict::Taken: break;
  }
  // The start byte is left out of the logged bytes.
  return "  Not taken << " + TBaseThread::Debug_txt(frame.empty() ? Bytes{} : Bytes(frame.begin() + 1, frame.end())) +
         "(" + why + ")";
}

std::optional<TDateTime> EventDateTime(const TIncidenciaIEC& event) {
  const std::optional<TEtiquetastiempo> tag = DecodeEventTag(event.IECDate);
  if (!tag) return std::nullopt;
  return EventTagDateTime(*tag);
}

std::optional<std::string> EventRefusal(const TIncidenciaIEC& event) {
  const std::string what =
      "Event " + std::to_string(event.SPA) + " of record " + std::to_string(event.DRIncidencia) + " refused: ";
  const std::optional<TEtiquetastiempo> tag = DecodeEventTag(event.IECDate);
  // A tag that does not decode is reported by its byte count.
  if (!tag) return what + "time tag of " + std::to_string(event.IECDate.size()) + " bytes";
  if (!EventTagDateTime(*tag)) return what + "time " + EventTimeText(*tag) + " is no real date";
  return std::nullopt;
}

std::optional<std::string> ClosureRefusal(const TClosureRecord& rec) {
  // Start is checked before end, and the first bad tag is the one reported.
  const std::pair<const char*, const TEtiquetastiempo*> tags[] = {{"period start", &rec.start},
                                                                   {"period end", &rec.end}};
  for (const auto& [name, tag] : tags) {
    if (!TagDateTime(*tag)) {
      return "Closure of contract " + std::to_string(rec.closure.contrato) + " tariff " +
             std::to_string(rec.closure.tarifa) + " refused: " + name + " " + FormatReadingTime(*tag) +
             " is no real date";
    }
  }
  return std::nullopt;
}

std::optional<std::string> ClosureMaximumNote(const TClosureRecord& rec) {
  if (TagDateTime(rec.maximum)) return std::nullopt;
  return "Closure of contract " + std::to_string(rec.closure.contrato) + " tariff " +
         std::to_string(rec.closure.tarifa) + ": time of the maximum " + FormatReadingTime(rec.maximum) +
         " is no real date, kept without it";
}

TProfileRecord DecodeDailyRecord(std::span<const uint8_t> frame) {
  TProfileRecord out;
  out.verdict = TRecordVerdict::Bad;
  // Here a wrong type, a negative reply or a frame too short for objects is Bad, whereas
  // DecodeIntervalRecord reports NotRecord.
  if (frame.size() <= kOffObjects || FrameByte(frame, kOffType) != kTypeDailyRecord || IsNegative(frame)) return out;
  if (Objects(frame) == 0) {
    out.parsingError = true;
    return out;
  }
  if (!WalkRecord(frame, out)) {
    // Too few objects pass without "Parsing Error"; the refusal still says why.
    out.parsingError = Objects(frame) >= 6;
    return out;
  }
  out.verdict = TRecordVerdict::Good;
  return out;
}

TProfileRecord DecodeIntervalRecord(std::span<const uint8_t> frame) {
  TProfileRecord out;
  if (!IsRecordOfType(frame, kTypeIntervalRecord)) return out;
  out.verdict = TRecordVerdict::Bad;
  // This is set before the walk, so every record the walk refuses carries "Parsing Error"; it is
  // cleared only when the record is good.
  out.parsingError = true;
  if (!WalkRecord(frame, out)) return out;
  out.verdict = TRecordVerdict::Good;
  out.parsingError = false;
  return out;
}

std::optional<TEtiquetastiempo> ProfileRecordTag(std::span<const uint8_t> frame) {
  const uint8_t type = FrameByte(frame, kOffType);
  if ((type != kTypeDailyRecord && type != kTypeIntervalRecord) || !IsRecordOfType(frame, type)) return std::nullopt;
  const std::optional<size_t> at = RecordTagAt(frame);
  if (!at) return std::nullopt;
  return DecodeTimeA(frame.subspan(*at, 5));
}

std::optional<TClosureRecord> DecodeClosureRecord(std::span<const uint8_t> frame) {
  if (frame.size() < kClosureRecordLength || !IsUserData(frame, kTypeClosureRecord)) return std::nullopt;
  TClosureRecord out;
  TCierresFacturacion& c = out.closure;
  // The contract is the record address minus kRecordClosuresBase.
  c.contrato = static_cast<int32_t>(frame[kOffRecordAddress]) - kRecordClosuresBase;
  c.tarifa = static_cast<int32_t>(frame[13]) - 20;
  c.A_absoluta = FrameU32(frame, 14);
  c.A_incremental = FrameU32(frame, 18);
  c.CualificadorA = frame[22];
  c.Ri_absoluta = FrameU32(frame, 23);
  c.Ri_incremental = FrameU32(frame, 27);
  c.CualificadorRi = frame[31];
  c.Rc_absoluta = FrameU32(frame, 32);
  c.Rc_incremental = FrameU32(frame, 36);
  c.CualificadorRc = frame[40];
  // Bytes 41 to 50 are not read.
  c.MaxPotencia_A = FrameU32(frame, 51);
  out.maximum = DecodeTimeA(frame.subspan(55, 5));
  c.CualificadorMxPot = frame[60];
  c.ExcesoPot_A = FrameU32(frame, 61);
  c.CualificadorExPot = frame[65];
  out.start = DecodeTimeA(frame.subspan(66, 5));
  out.end = DecodeTimeA(frame.subspan(71, 5));
  // An undated maximum gets empty text and the winter flag.
  const bool maximumDated = TagDateTime(out.maximum).has_value();
  c.FechamaxPot = maximumDated ? FormatReadingTime(out.maximum) : std::string();
  c.estacionmaxPot = maximumDated && out.maximum.H_verano;
  c.Inicio_periodo = FormatReadingTime(out.start);
  c.EstacionInicio = out.start.H_verano;
  c.Fin_periodo = FormatReadingTime(out.end);
  c.EstacionFin = out.end.H_verano;
  return out;
}

std::optional<std::vector<TIncidenciaIEC>> DecodeEventFrame(std::span<const uint8_t> frame) {
  if (frame.size() < 13 || !IsUserData(frame, kTypeEvents) || !IsCause(frame[kOffCause], kCauseRequest)) {
    return std::nullopt;
  }
  std::vector<TIncidenciaIEC> events;
  // The checksum and end byte close every frame; an object must end before them.
  const size_t userDataEnd = frame.size() - 2;
  const unsigned n = Objects(frame);
  size_t off = kOffObjects;
  // For example, a 31-byte frame ends its user data at 29. The objects at 13 and 22 need up to 22
  // and 31, so one event is taken even when the frame announces two.
  for (unsigned i = 0; i < n && off + kEventObjectSize <= userDataEnd; ++i, off += kEventObjectSize) {
    TIncidenciaIEC e;
    // Every event of the frame carries the frame's record address.
    e.DRIncidencia = frame[kOffRecordAddress];
    e.SPA = frame[off];
    // The status byte holds SPQ in its top seven bits and SPI in its lowest bit.
    e.SPQ = static_cast<uint8_t>(frame[off + 1] >> 1);
    e.SPI = frame[off + 1] & 0x01;
    e.IECDate.assign(frame.begin() + static_cast<std::ptrdiff_t>(off + 2),
                     frame.begin() + static_cast<std::ptrdiff_t>(off + 2 + kEventTagBytes));
    events.push_back(std::move(e));
  }
  return events;
}

std::string RecordKey(std::span<const uint8_t> frame) {
  // The ASDU starts after the control byte and the link address; the checksum and the end
  // byte close the frame.
  if (frame.size() <= kOffType + 2 || frame[0] != kStartVariable) return std::string(frame.begin(), frame.end());
  // Four bytes from the start, from the type byte up to just before the checksum. Frames that are
  // not variable are keyed by all their bytes.
  return std::string(frame.begin() + kOffType, frame.end() - 2);
}

std::string RecordKey(const TIncidenciaIEC& event) {
  std::string key{static_cast<char>(kTypeEvents), static_cast<char>(event.DRIncidencia), static_cast<char>(event.SPA),
                  static_cast<char>(event.SPQ << 1 | event.SPI)};
  key.append(event.IECDate.begin(), event.IECDate.end());
  return key;
}

std::optional<std::string> DecodeSerialNumber(std::span<const uint8_t> frame) {
  if (frame.size() < 21 || !IsUserData(frame, kTypeIdentity) || IsNegative(frame)) return std::nullopt;
  std::string serial = std::to_string(FrameU32(frame, 15));
  // The maker byte goes in front of the decimal value: a byte c with value 12345 gives c followed
  // by "12345".
  serial.insert(serial.begin(), static_cast<char>(frame[14]));
  return serial;
}

std::string MakerName(const std::string& serialNumber) {
  static const std::map<char, const char*> kMakers = {
      {'1', "ADD GRUP"},
      {'9', "VARIOS"},
      {'A', "AEG"},
      {'B', "CDC/ACTAR/ITRON/SCHLUM"},
      {'C', "LANDIS GYR"},
      {'D', "METREGA/ISKRA"},
      {'E', "ROMANILLOS"},
      {'F', "ROMO"},
      {'G', "SIEMENS"},
      {'H', "ACLARA"},
      {'I', "SAGEMCOM"},
      {'J', "ELSTER"},
      {'K', "ORBIS"},
      {'L', "SACI"},
      {'M', "SISTELTRON"},
      {'N', "ELIOP"},
      {'O', "AMPY"},
      {'P', "INDRA-TARCON"},
      {'Q', "CIRCUTOR"},
      {'R', "KAMSTRUP"},
      {'S', "ABENCOR/KRIZIK"},
      {'T', "JANZ"},
      {'U', "GRIDSPERTISE/ENEL/E-DISTR"},
      {'V', "VSE"},
      {'W', "OSAKI"},
      {'X', "KAIFA"},
      {'Y', "SOGECAM INDUSTRIAL"},
      {'Z', "ZIV"},
  };
  // An empty serial, or a first character not in the table, gives the same unknown text.
  if (serialNumber.empty()) return "Desconocido...";
  const auto it = kMakers.find(serialNumber[0]);
  return it == kMakers.end() ? "Desconocido..." : it->second;
}

}  // namespace calv::iec
