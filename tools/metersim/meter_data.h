#pragma once
// What a simulated meter holds: its load profiles, billing closures, event logs and
// identity, all computed on demand from a seed, so two runs with the same seed and clock
// answer byte for byte the same. Times are wall-clock times of the meter's zone with the
// summer-time flag of the moment, as a meter tags its records; a record exists once the
// period it closes has ended.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <date/tz.h>

#include "iec/iec_requests.h"

namespace calv::metersim {

using SysSeconds = date::sys_seconds;
using LocalSeconds = date::local_seconds;

// One meter behind the simulated link.
struct TSimMeter {
  int32_t linkAddress = 1;
  int32_t pm = 1;  // measuring point: the common address of its ASDUs
  int32_t accessKey = 1;
  // Maker code letter and serial number; serial 0 takes one from the seed.
  char maker = 'Q';
  uint32_t serial = 0;
};

// A wall-clock time of the meter's zone and whether summer time was in force.
struct TSimTag {
  LocalSeconds local{};
  bool summer = false;

  bool operator==(const TSimTag&) const = default;
};

struct TSimProfileRecord {
  TSimTag tag;
  std::array<uint32_t, 6> values{};
  std::array<uint8_t, 6> qualifiers{};
};

struct TSimClosure {
  int tariff = 0;  // 0 the total, 1..6 the periods
  uint32_t activeAbs = 0, activeInc = 0, inductiveAbs = 0, inductiveInc = 0, capacitiveAbs = 0, capacitiveInc = 0;
  uint32_t maxDemand = 0, excess = 0;
  uint8_t activeQ = 0, inductiveQ = 0, capacitiveQ = 0, maxQ = 0, excessQ = 0;
  TSimTag start, end, maxTime;
};

struct TSimEvent {
  uint8_t address = 0;  // the event code
  uint8_t status = 0;   // qualifier in bits 1-7, the event's state in bit 0
  TSimTag tag;
  int second = 0;
};

class TMeterData {
 public:
  TMeterData(const TSimMeter& meter, uint64_t seed, const date::time_zone* zone);

  const TSimMeter& Meter() const { return meter_; }
  // Maker code letter followed by the serial number.
  std::string SerialNumber() const;
  uint32_t Serial() const;

  // Records of a profile whose time tags lie in [from, to] (wall-clock, both ends
  // included) and whose period ended at or before `now`, in the order they were taken.
  // Daily records are tagged with the midnight that closes their day, hourly and
  // quarter-hourly ones with the end of their hour or quarter.
  std::vector<TSimProfileRecord> Profile(iec::TCurveKind kind, LocalSeconds from, LocalSeconds to,
                                         SysSeconds now) const;
  // Monthly closures of contract 1..3 whose period end lies in [from, to] and has passed.
  std::vector<TSimClosure> Closures(int contract, LocalSeconds from, LocalSeconds to, SysSeconds now) const;
  // Events of a group that happened in [from, to] and before `now`, oldest first. The
  // group of time changes also records both changes of summer time.
  std::vector<TSimEvent> Events(TEventTypeIEC group, LocalSeconds from, LocalSeconds to, SysSeconds now) const;

  // The tag of an instant in the meter's zone.
  TSimTag TagOf(SysSeconds t) const;

 private:
  uint32_t QuarterValue(SysSeconds end, int object) const;
  uint8_t Qualifier(SysSeconds end, int kind) const;
  uint64_t Hash(uint64_t a, uint64_t b, uint64_t c = 0) const;

  TSimMeter meter_;
  uint64_t seed_;
  const date::time_zone* zone_;
};

// Type-a (5 bytes) and type-b (7 bytes, a word of milliseconds and seconds in front)
// encodings of a tag.
iec::TTimeA EncodeTagA(const TSimTag& tag);
std::array<uint8_t, 7> EncodeTagB(const TSimTag& tag, int second);
// The wall-clock time of a received type-a tag; false for a date the calendar cannot hold.
bool DecodeTagA(const TEtiquetastiempo& tag, LocalSeconds& out);

}  // namespace calv::metersim
