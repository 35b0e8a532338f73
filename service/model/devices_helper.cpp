#include "model/devices_helper.h"

#include "model/held_readings.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <utility>

namespace calv {

namespace {

std::string FoldCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

TDevicesHelper::~TDevicesHelper() {
  Devices.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool TDevicesHelper::UpdateDevicesData(Tdevice& Dev, bool IgnoreComError) {
  bool result = false;
  try {
    if (Dev.COD_ID_UNIQUE.empty()) return false;
    const int index = FindDevice(Dev.COD_ID_UNIQUE);
    if (index < 0) {
      DevicePtr copy = CloneDevice(&Dev);
      if (!copy) return false;
      TContador& meter = *copy.AsContador();
      // Readings kept in a spool wait there, not here.
      if (!meter.SpoolFile.empty()) DropReadings(meter);
      CapHeld(meter);
      Devices.push_back(std::move(copy));
      return true;
    }

    DevicePtr& slot = Devices[static_cast<size_t>(index)];
    TContador* stored = slot.AsContador();
    const TContador* reported = AsContador(&Dev);
    if (Dev.MODO_OP == TModoOpstate::MODEX_UNKNOW ||
        (IgnoreComError && Dev.MODO_OP == TModoOpstate::MODEX_COMM_ERROR &&
         slot->MODO_OP != TModoOpstate::MODEX_COMM_ERROR)) {
      // The entry keeps its state, but not knowing of a spool that has the meter's readings
      // would leave them there until the plant's storage thread starts again.
      if (stored && reported && !reported->SpoolFile.empty()) stored->SpoolFile = reported->SpoolFile;
      return false;
    }

    Dev.SQLSENTTIMEMP = slot->SQLSENTTIMEMP;
    DevicePtr updated = CloneDevice(&Dev);
    if (!stored || !updated) return false;

    // Readings still waiting here have not been stored yet; a newer report of the same
    // meter must not drop them. Storage skips rows it already holds, so overlaps are
    // harmless. Built aside and swapped in, so a failure leaves the entry as it was.
    TContador& meter = *updated.AsContador();
    if (!meter.SpoolFile.empty()) DropReadings(meter);
    CombineHeld(*stored, meter);

    slot = std::move(updated);
    result = true;
  } catch (...) {
  }
  return result;
}

std::vector<DevicePtr> TDevicesHelper::GetMeters870(const std::string& ID_PLANTA) {
  std::vector<DevicePtr> result;
  for (size_t i = Devices.size(); i-- > 0;) {
    try {
      DevicePtr& slot = Devices[i];
      if (!slot.AsContador() || slot->COD_ID_GROUP != ID_PLANTA) continue;
      // The table owns the entry outright, so it is handed over rather than copied.
      result.push_back(std::move(slot));
      Devices.erase(Devices.begin() + static_cast<std::ptrdiff_t>(i));
    } catch (...) {
    }
  }
  return result;
}

void TDevicesHelper::DeletePlantDevices(const std::string& COD_ID_GROUP,
                                        const std::vector<std::string>& ADevIDAssigned) {
  std::unordered_set<std::string> assigned;
  for (const std::string& key : ADevIDAssigned) assigned.insert(FoldCase(key));
  std::erase_if(Devices, [&](const DevicePtr& dev) {
    return !dev || (dev->COD_ID_GROUP == COD_ID_GROUP && !assigned.contains(FoldCase(dev->COD_ID_UNIQUE)));
  });
}

int TDevicesHelper::FindDevice(const std::string& key) const {
  for (size_t i = 0; i < Devices.size(); ++i) {
    if (Devices[i] && Devices[i]->COD_ID_UNIQUE == key) return static_cast<int>(i);
  }
  return -1;
}

std::vector<DevicePtr> TDevicesHelper::CloneDevices(const std::vector<DevicePtr>& Devs) {
  std::vector<DevicePtr> result;
  result.reserve(Devs.size());
  for (const DevicePtr& dev : Devs) result.push_back(CloneDevice(dev.get()));
  return result;
}

DevicePtr TDevicesHelper::CloneDevice(const Tdevice* Dev) {
  if (!AsContador(Dev)) return nullptr;
  auto copy = std::make_unique<TContador>();
  CopyDevice(Dev, copy.get());
  return copy;
}

bool TDevicesHelper::CopyDevice(const Tdevice* source_Dev, Tdevice* Dest_Dev) {
  const TContador* source = AsContador(source_Dev);
  TContador* dest = AsContador(Dest_Dev);
  if (!source || !dest) return false;
  if (source != dest) *dest = *source;
  return true;
}

}  // namespace calv
