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

// One profile record as decoded.
enum class TRecordVerdict {
  NotRecord,  // the reply is no record at all (the polling ends quietly)
  Bad,        // a record that cannot be used
  Good,
};
struct TProfileRecord {
  TRecordVerdict verdict = TRecordVerdict::NotRecord;
  bool parsingError = false;  // the reader logs "Parsing Error"
  TDataCurvaDiaria record;    // values, qualifiers, Fecha and hora_Verano
  TEtiquetastiempo tag;
};

// A daily-totals reply (type 8; the control field is not checked). Anything but a good
// record is Bad; "Parsing Error" is due for a record without objects and for a tag whose
// hour is above 23 or minute above 59.
TProfileRecord DecodeDailyRecord(std::span<const uint8_t> frame);
// An hourly or quarter-hourly reply (type 11). A frame shorter than 56 bytes, of another
// type, negative or without objects is NotRecord; a record whose walk did not take exactly
// six objects, or whose hour is above 23 or minute above 59, is Bad with "Parsing Error".
// The hour and minute are checked because they index the day buffer.
TProfileRecord DecodeIntervalRecord(std::span<const uint8_t> frame);

// One billing closure (type 136, at least 78 bytes, user data): the first closure object only.
struct TClosureRecord {
  TCierresFacturacion closure;
  TEtiquetastiempo start, end, maximum;
};
std::optional<TClosureRecord> DecodeClosureRecord(std::span<const uint8_t> frame, int contract);

// An event frame: at least 13 bytes, user data, type 1, cause exactly 5. None when the
// reply is anything else (the polling ends). The events are the objects (9 bytes: address,
// status, type-b tag) that lie whole inside the user data, at most as many as the frame
// announces; an object cut short by the frame's end is not taken.
std::optional<std::vector<TIncidenciaIEC>> DecodeEventFrame(std::span<const uint8_t> frame);

// The meter's identity (type 71, at least 21 bytes, user data, positive): the maker code
// letter followed by the serial number in decimal.
std::optional<std::string> DecodeSerialNumber(std::span<const uint8_t> frame);
// The maker named by the first character of a serial number text, "Desconocido..." otherwise.
std::string MakerName(const std::string& serialNumber);

}  // namespace calv::iec
