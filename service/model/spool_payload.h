#pragma once
// The readings of one try as a meter state file's spool keeps them until the output
// database has them: the meter's identifier, the try's time stamp and log text, and its
// profiles, closures and events, in a versioned byte layout.
//
// A spool file is an input from disk: decoding checks every length and count against the
// limits below and the bytes that are left, and refuses anything damaged or trailing. The
// encoder refuses what the decoder would refuse, so what is written can always be read.
//
// Layout (little-endian): "CSPL", version byte 1; text COD_ID; 8-byte IEEE TIMESTAMP; text
// Log; then counted sequences: daily records, hourly days (25 slots each), quarter-hourly
// days (4 x 25 slots, quarter first), closures, events. A text or byte string is a 4-byte
// length and its bytes; a count is 4 bytes; a Boolean one byte, 0 or 1. A slot of a day is a
// byte, 0 for an untouched slot, 1 followed by its record.
//
// All functions here are pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.h"

namespace calv {

struct TSpoolLimits {
  std::size_t payloadBytes = 16u << 20;
  std::size_t idBytes = 256;
  std::size_t logBytes = 64u << 10;
  std::size_t textBytes = 64;  // record times and closure period texts
  std::size_t tagBytes = 16;   // an event's time tag
  std::size_t dailyRecords = 1000;
  std::size_t profileDays = 400;  // hourly and quarter-hourly days, each
  std::size_t closures = 10000;
  std::size_t events = 100000;
};
inline constexpr TSpoolLimits kSpoolLimits{};

// The try's readings and log text (with its TIMESTAMP) of the meter `codId`; the progress
// fields are not part of it. Empty when something is beyond the limits.
std::optional<std::string> EncodeSpooledTry(const std::string& codId, const TEmeter870_data& d);

// Fills codId and the readings, Log and TIMESTAMP of `out` (other fields are left as they
// are). False, with the reason in `why`, for a damaged payload; `out` is then unchanged.
bool DecodeSpooledTry(std::string_view bytes, std::string& codId, TEmeter870_data& out, std::string* why = nullptr);

}  // namespace calv
