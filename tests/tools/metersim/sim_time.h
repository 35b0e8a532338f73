#pragma once
// Wall-clock times of the simulated meters' zone for the tests.

#include <chrono>

#include <date/tz.h>

#include "base/date_time.h"
#include "metersim/meter_data.h"

namespace calv::metersim::test {

inline const date::time_zone* Madrid() { return date::locate_zone("Europe/Madrid"); }

inline LocalSeconds Local(int y, int mo, int d, int h = 0, int mi = 0) {
  return LocalSeconds(date::local_days(date::year(y) / mo / d)) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

// The instant a Madrid wall-clock time names (the earlier one when it names two).
inline SysSeconds MadridInstant(int y, int mo, int d, int h = 0, int mi = 0) {
  return Madrid()->to_sys(Local(y, mo, d, h, mi), date::choose::earliest);
}

inline TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0) {
  TDateTime v = 0;
  EncodeDateTime({y, mo, d, h, mi, 0, 0}, v);
  return v;
}

}  // namespace calv::metersim::test
