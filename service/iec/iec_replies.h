#pragma once
// What a reply means, and the decoders of the records the meter sends into the reading
// records of the service. Every function takes a whole frame as the assembler hands it out
// (start byte at offset 0) and never reads past its end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iec/iec_link.h"
#include "iec/iec_requests.h"
#include "iec/iec_time.h"
#include "model/records.h"

namespace calv::iec {

// Offsets of the ASDU fields in a variable frame.
inline constexpr size_t kOffControl = 4;
inline constexpr size_t kOffType = 7;
inline constexpr size_t kOffVsq = 8;
inline constexpr size_t kOffCause = 9;
inline constexpr size_t kOffRecordAddress = 12;
inline constexpr size_t kOffObjects = 13;

// Whole lengths of the fixed-layout replies.
inline constexpr size_t kProfileRecordLength = 56;
inline constexpr size_t kClosureRecordLength = 78;

// A variable frame carrying user data (control field masked = 8) of the given type.
bool IsUserData(std::span<const uint8_t> frame, uint8_t type);
// The cause of transmission has its negative-confirmation bit set.
bool IsNegative(std::span<const uint8_t> frame);

// Positive activation confirmations that open the record phase of a request.
// Profiles: at least 27 bytes, user data, the request's type (122 or 123), positive.
bool IsProfileConfirmation(std::span<const uint8_t> frame, uint8_t requestType);
// Closures: at least 25 bytes, user data, type 134 (the cause is not looked at).
bool IsClosuresConfirmation(std::span<const uint8_t> frame);
// Events: at least 25 bytes, user data, type 102, cause exactly 7.
bool IsEventsConfirmation(std::span<const uint8_t> frame);

// ---------------------------------------------------------------------------------------
// Which reply answers which request.

// An ASDU a class-2 poll may bring back: its type, and its cause (0: any). The cause is
// compared without the negative-confirmation and test bits, and a negative confirmation
// of the type always answers (a refusal is an answer).
struct TAsduAnswer {
  uint8_t type = 0;
  uint8_t cause = 0;
};
// The poll right after a request: the request's activation confirmation.
std::vector<TAsduAnswer> ConfirmationOf(uint8_t requestType);
// The polls after the confirmation: the records, and the request's termination.
std::vector<TAsduAnswer> RecordsOf(uint8_t requestType, uint8_t recordType);

// A reading request (daily or interval totals, closures, events of a group) as it goes out,
// and as the meter names it again in its activation confirmation and termination, which echo
// its ASDU: its type, its record address and the period asked for. Every answer of a reading
// request belongs to it by these: the confirmation and the termination by all of them, the
// records by their record address (a closure's the contract's, an event frame's the group's)
// and a load-profile record by its time.
struct TReadingRequest {
  uint8_t type = 0;
  uint8_t recordAddress = 0;
  size_t periodAt = 0;  // frame offset of the period's first tag (the second follows it)
  TEtiquetastiempo start, end;
};
// The reading request a frame sent by the master carries; none for any other frame.
std::optional<TReadingRequest> ReadingRequestOf(std::span<const uint8_t> request);
// Why a reply does not answer the reading request `awaited` though its type is that of the
// request or of its records; none when it answers it, or when its type is neither (the ASDUs
// a poll names decide on those). Compared where the reply carries them: the record address;
// the period of a confirmation or termination, tag by tag without the summer flag, the
// invalid bit and the day of the week; a termination must carry both, or it ends nothing.
// Such a reply answers another request, and is never taken for this one.
std::optional<std::string> OtherRequestReason(const TReadingRequest& awaited, std::span<const uint8_t> reply);
// Why a profile record of the request awaited is not the answer to the poll that awaits it:
// its time is that of a record taken already in this read (`taken`, their WinterMinutes in
// order: the meter sends each interval once), or it lies outside the period asked for but
// inside that of an earlier request of the same records (`earlier`), as a late record of that
// request does. None otherwise: a record earlier than the last taken but at a time not taken
// is the meter going on where a record before it jumped ahead, which the reader sorts out; a
// record whose time lies in no period asked for is left to the reader, which drops it (a
// meter's clock can be wrong, and the records after it are still to be read). Unlike a reply
// of another request, such a record is the meter's own answer to the poll when it comes again
// for the poll's repetition.
std::optional<std::string> StrayRecordReason(const TReadingRequest& awaited, std::span<const TReadingRequest> earlier,
                                             std::span<const int64_t> taken, std::span<const uint8_t> reply);

// The meter has said it has nothing more for the request: the request's activation
// termination. "No data" (fixed frame, function 9) says only that nothing waits for this
// poll, which is also what a meter says once a lost or misplaced answer moved it past the
// request's records: it is no end of the request's data.
bool IsEndOfData(std::span<const uint8_t> frame, uint8_t requestType);

// Decides, from the frame alone, whether a frame received after a request can be its reply.
// Frames of another link address, frames that cannot answer the request (another link
// function, another ASDU type or cause), and frames that come while no request is awaited are
// not taken; the caller logs them and goes on waiting. On a shared line that keeps a late
// answer of one meter from being stored under another. A request is awaited from the moment
// it goes out until its reply is taken or its wait ends: what arrives after that (an answer
// that came too late) is passed over before the next request goes out.
//
// The filter keeps the reading requests that went out (TReadingRequest): the polls after a
// reading request continue it until the next request goes out, and a poll that names its
// ASDUs takes of the reading request's types only what answers that request
// (OtherRequestReason, StrayRecordReason): a confirmation, termination or record of another
// request is passed over, and so is a profile record at the time of one taken already in the
// read. It knows nothing of the bytes of the answers before: a frame that arrives after the
// next request and can answer it passes, even with the bytes of an earlier answer. Whether it
// is such an answer's copy is decided by the link exchange (TLinkExchange in iec_exchange.h),
// which keeps the answers and the frame-count bit.
enum class TReplyVerdict { Taken, OtherAddress, NotAnAnswer, NotAwaited, OtherRequest, Stray };
class TReplyFilter {
 public:
  // Earlier reading requests kept, to know their late records.
  static constexpr size_t kEarlierRequests = 8;

  // The request about to go out (the meter's link address is the one it carries) and, for
  // a poll, the ASDUs that answer it (none: any).
  void Expect(std::span<const uint8_t> request, std::vector<TAsduAnswer> asdus = {});
  TReplyVerdict Check(std::span<const uint8_t> frame);
  // The answer taken: the time of a profile record of the period asked for is taken, and
  // those after it no longer are (the meter goes on from it: they jumped ahead).
  void Taken(std::span<const uint8_t> answer);
  // The request's reply was taken, or its wait ended without one.
  void Done() { awaiting_ = false; }

  // "  Not taken << 0B 05 00 10 16 (link address 5, the meter's is 1)"; for OtherRequest and
  // Stray, the reason of the frame checked last.
  std::string Line(TReplyVerdict verdict, std::span<const uint8_t> frame) const;

 private:
  uint8_t control_ = 0;
  uint16_t link_ = 0;
  std::vector<TAsduAnswer> asdus_;
  bool awaiting_ = false;
  // The reading request the polls continue, and those before it, latest first.
  std::optional<TReadingRequest> reading_;
  std::vector<TReadingRequest> earlier_;
  // The times of the profile records taken since the reading request went out, in order
  // (WinterMinutes).
  std::vector<int64_t> takenRecords_;
  std::string otherRequest_;
};

// One profile record as decoded.
enum class TRecordVerdict {
  NotRecord,  // the reply is no record at all (the polling ends quietly)
  Bad,        // a record that cannot be used
  Good,
};
struct TProfileRecord {
  TRecordVerdict verdict = TRecordVerdict::NotRecord;
  bool parsingError = false;  // the reader logs "Parsing Error"
  std::string reason;         // why a record is Bad, when the decoder can say
  TDataCurvaDiaria record;    // values, qualifiers, Fecha and hora_Verano
  TEtiquetastiempo tag;
  TDateTime when = 0;         // a good record's tag as a date and time
};

// A record is good only when its walk takes exactly six objects (objects beyond the sixth
// are not read) whose addresses are 1 to 6, each once: a missing address would be stored
// as 0 and a repeated one in place of another's value. Its tag must be a real date and
// time (the hour and minute also index the day buffer). A record of fewer objects is shorter
// than 56 bytes; its tag follows the objects it has.

// A daily-totals reply (type 8; the control field is not checked). Anything but a good
// record is Bad; "Parsing Error" is due for a record without objects, for object addresses
// that are not 1 to 6 once each, and for a tag that is no real date and time.
TProfileRecord DecodeDailyRecord(std::span<const uint8_t> frame);
// An hourly or quarter-hourly reply (type 11). A frame of another type, negative or without
// objects is NotRecord; any other record that is not good (one object short included) is Bad
// with "Parsing Error".
TProfileRecord DecodeIntervalRecord(std::span<const uint8_t> frame);
// The tag of a profile record of either type, as decoded; none when the frame is no record
// or holds no whole tag.
std::optional<TEtiquetastiempo> ProfileRecordTag(std::span<const uint8_t> frame);

// One billing closure (type 136, at least 78 bytes, user data): the first closure object only.
// Its contract is the one the frame names (record address 133 + n).
struct TClosureRecord {
  TCierresFacturacion closure;
  TEtiquetastiempo start, end, maximum;
};
std::optional<TClosureRecord> DecodeClosureRecord(std::span<const uint8_t> frame);
// A closure is kept only when its period start and end are real dates and times; the
// tariff and invalid bits of a tag are not looked at. The log line that says why it is
// refused, or none.
std::optional<std::string> ClosureRefusal(const TClosureRecord& rec);
// A time of the maximum that is no real date (a tariff period without demand in the month
// carries an all-zero one) is left empty, with winter time, by the decoder: the closure's
// energies are good. The line that says so, or none.
std::optional<std::string> ClosureMaximumNote(const TClosureRecord& rec);

// An event frame: at least 13 bytes, user data, type 1, cause exactly 5. None when the
// reply is anything else (the polling ends). The events are the objects (9 bytes: address,
// status, type-b tag) that lie whole inside the user data, at most as many as the frame
// announces; an object cut short by the frame's end is not taken.
std::optional<std::vector<TIncidenciaIEC>> DecodeEventFrame(std::span<const uint8_t> frame);

// The date and time of an event's tag (model/event_tag.h), seconds included; none when a
// part of its date is a wildcard or the calendar cannot hold it.
std::optional<TDateTime> EventDateTime(const TIncidenciaIEC& event);
// An event is kept only when its tag has 7 bytes and gives a real date and time, which is
// what its stored time text then shows. The log line that says why it is refused, or none.
std::optional<std::string> EventRefusal(const TIncidenciaIEC& event);

// What identifies a record the meter sent, whatever the link's control byte (its
// access-demand bit) and checksum around it: its ASDU as the frame carries it (type, number of
// objects, cause, addresses, objects and time tag). An event is identified the same way by
// its record address and its object (address, status and tag).
std::string RecordKey(std::span<const uint8_t> frame);
std::string RecordKey(const TIncidenciaIEC& event);

// The meter's identity (type 71, at least 21 bytes, user data, positive): the maker code
// letter followed by the serial number in decimal.
std::optional<std::string> DecodeSerialNumber(std::span<const uint8_t> frame);
// The maker named by the first character of a serial number text, "Desconocido..." otherwise.
std::string MakerName(const std::string& serialNumber);

}  // namespace calv::iec
