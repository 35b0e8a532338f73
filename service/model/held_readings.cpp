/*
 * Merges and bounds the readings a meter entry holds. CombineHeld puts each vector of the earlier
 * entry ahead of the later report's through PrependEarlier and gathers the log texts into
 * EarlierLogs. CapHeld then trims each vector from the front with KeepNewest, so the oldest
 * elements are dropped first. HasReadings and HoldsSomething test for content, and DropReadings
 * empties it.
 */
#include "model/held_readings.h"

#include <iterator>
#include <utility>
#include <vector>

namespace calv {

namespace {

// `now` becomes `earlier` followed by its own elements.
template <class T>
void PrependEarlier(const std::vector<T>& earlier, std::vector<T>& now) {
  // With nothing earlier, `now` is left as it is and no copy is made.
  if (earlier.empty()) return;
  std::vector<T> joined;
  joined.reserve(earlier.size() + now.size());
  joined.insert(joined.end(), earlier.begin(), earlier.end());
  // `earlier` is const and is copied; `now`'s own elements are moved.
  joined.insert(joined.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
  now = std::move(joined);
}

template <class T>
std::size_t KeepNewest(std::vector<T>& v, std::size_t limit) {
  // Example: 105 hourly days against a limit of 100 drops the first 5.
  if (v.size() <= limit) return 0;
  const std::size_t drop = v.size() - limit;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

}  // namespace

bool HasReadings(const TEmeter870_data& d) {
  return !d.CurvaDiaria.empty() || !d.CurvaHoraria.empty() || !d.CurvaQHoraria.empty() || !d.CierresFact.empty() ||
         !d.Eventos.empty();
}

bool HoldsSomething(const TContador& meter) {
  return HasReadings(meter.DATAEM) || !meter.DATAEM.Log.empty() || !meter.EarlierLogs.empty();
}

void DropReadings(TContador& meter) {
  TEmeter870_data& d = meter.DATAEM;
  d.CurvaDiaria.clear();
  d.CurvaHoraria.clear();
  d.CurvaQHoraria.clear();
  d.CierresFact.clear();
  d.Eventos.clear();
  d.Log.clear();
  meter.EarlierLogs.clear();
}

std::size_t CombineHeld(const TContador& earlier, TContador& later, const THeldLimits& limits) {
  const TEmeter870_data& e = earlier.DATAEM;
  TEmeter870_data& d = later.DATAEM;
  PrependEarlier(e.CurvaDiaria, d.CurvaDiaria);
  PrependEarlier(e.CurvaHoraria, d.CurvaHoraria);
  PrependEarlier(e.CurvaQHoraria, d.CurvaQHoraria);
  PrependEarlier(e.CierresFact, d.CierresFact);
  PrependEarlier(e.Eventos, d.Eventos);
  // Every try keeps its own log row: the earlier texts go ahead of the later report's own.
  std::vector<std::string> logs = earlier.EarlierLogs;
  // The earlier report's current Log goes after its own earlier texts. The later report's Log
  // stays in DATAEM.Log and is not added to EarlierLogs.
  if (!e.Log.empty()) logs.push_back(e.Log);
  if (!logs.empty()) PrependEarlier(logs, later.EarlierLogs);
  // The later report's spool wins; the earlier one only fills an empty name.
  if (later.SpoolFile.empty()) later.SpoolFile = earlier.SpoolFile;
  return CapHeld(later, limits);
}

std::size_t CapHeld(TContador& meter, const THeldLimits& limits) {
  TEmeter870_data& d = meter.DATAEM;
  std::size_t dropped = KeepNewest(d.CurvaDiaria, limits.dailyRecords);
  dropped += KeepNewest(d.CurvaHoraria, limits.hourlyDays);
  dropped += KeepNewest(d.CurvaQHoraria, limits.quarterHourlyDays);
  dropped += KeepNewest(d.CierresFact, limits.closures);
  dropped += KeepNewest(d.Eventos, limits.events);
  // The limit counts the current Log. Example: with logs 200 and a non-empty Log, 199 earlier
  // texts are kept. With logs 0, none are kept.
  const std::size_t logLimit = limits.logs > 0 ? limits.logs - (d.Log.empty() ? 0 : 1) : 0;
  dropped += KeepNewest(meter.EarlierLogs, logLimit);
  return dropped;
}

}  // namespace calv
