#pragma once
// Readings that wait in memory for the output database: in the device table between a
// reader and its plant's storage thread, and in the storage thread while the output cannot
// be reached. A meter has at most one waiting entry; a newer report of the same meter is
// combined with it, so nothing handed in is lost before it is stored, and the entry stays
// bounded however long the output is away.
//
// What waits here is only what could not be kept in a state file's spool: readings whose
// progress did not move (the reader reads them again) or of a reader that keeps no progress
// at all (a restart reads them again). Dropping the oldest of them when an entry is full is
// therefore safe: a newer try of the same meter covers them, or will.
//
// All functions here are pure.

#include <cstddef>

#include "model/records.h"

namespace calv {

// Most elements one waiting entry holds of each kind. A try reads at most 91 days back, so
// a profile holds more than a whole try even when a try is repeated.
struct THeldLimits {
  std::size_t dailyRecords = 400;
  std::size_t hourlyDays = 100;
  std::size_t quarterHourlyDays = 100;
  std::size_t closures = 2000;
  std::size_t events = 20000;
  std::size_t logs = 200;  // log texts, the latest one included
};
inline constexpr THeldLimits kHeldLimits{};

// Profiles, closures or events.
bool HasReadings(const TEmeter870_data& d);
// Readings or a log text to store.
bool HoldsSomething(const TContador& meter);
// Turns a report whose readings are kept elsewhere (in a spool) into a notice: the state
// of the meter without readings or log texts.
void DropReadings(TContador& meter);

// `later` is a newer report of the meter `earlier` holds: `later` keeps its own state and
// takes the readings still waiting in `earlier` ahead of its own, and the log texts of both,
// each apart. A spool file named by either is kept (the newer one wins). Then the entry is
// capped. Returns how many elements the cap dropped (oldest first).
std::size_t CombineHeld(const TContador& earlier, TContador& later, const THeldLimits& limits = kHeldLimits);
// Drops the oldest elements beyond the limits; returns how many.
std::size_t CapHeld(TContador& meter, const THeldLimits& limits = kHeldLimits);

}  // namespace calv
