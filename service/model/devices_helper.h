#pragma once
// The service-wide device table: where finished readings wait between the connection
// readers that produce them and the storage threads that write them.
//
// One instance lives as long as the service object; reloads and plant restarts keep it,
// so readings handed in and not yet taken out survive them. It has no lock: every call
// except construction and destruction runs on the main thread (readers and storage
// threads reach it through the blocking main-thread hand-off).

#include <cstddef>
#include <string>
#include <vector>

#include "model/records.h"

namespace calv {

class TDevicesHelper {
 public:
  TDevicesHelper() = default;
  // Frees every entry (readings not taken out are lost), then waits 100 ms.
  ~TDevicesHelper();

  TDevicesHelper(const TDevicesHelper&) = delete;
  TDevicesHelper& operator=(const TDevicesHelper&) = delete;

  // Hands a device's latest state to the table, keyed by COD_ID_UNIQUE (exact case).
  // Refused (false, table unchanged): an empty key; a device that is not a meter; for a
  // key already present, a report in MODEX_UNKNOW, or, with IgnoreComError, a report in
  // MODEX_COMM_ERROR over an entry that is not. A first report is stored whatever its
  // state.
  // An accepted update takes every field of the report, but keeps the readings still
  // waiting in the entry (profiles, closures, events: earlier ones first) and its log
  // texts (each apart, earlier first), so nothing handed in is lost before a take-out; the
  // entry stays within the limits of model/held_readings.h. A report that names a spool
  // file brings no readings of its own: they are kept in that file, and the entry notes it
  // (also when the report is refused). The entry's SQLSENTTIMEMP survives the update and is
  // written back into Dev.
  // True when the table changed. Never throws.
  bool UpdateDevicesData(Tdevice& Dev, bool IgnoreComError);

  // Take-out: removes the plant's meters (exact plant identifier) and returns them, the
  // last inserted first. Entries of other plants keep their order. Never throws.
  std::vector<DevicePtr> GetMeters870(const std::string& ID_PLANTA);

  // Removes the plant's entries whose key is not listed; the list is matched without
  // regard to letter case. Entries of other plants are never touched.
  void DeletePlantDevices(const std::string& COD_ID_GROUP, const std::vector<std::string>& ADevIDAssigned);

  // Index of the first entry with exactly this key, -1 when none.
  int FindDevice(const std::string& key) const;
  size_t Count() const { return Devices.size(); }

  // One CloneDevice per element, same length and order; an element that is not a meter
  // becomes an empty holder.
  static std::vector<DevicePtr> CloneDevices(const std::vector<DevicePtr>& Devs);
  // A new meter with a full copy of Dev; empty when Dev is null or not a meter.
  static DevicePtr CloneDevice(const Tdevice* Dev);
  // Copies every field of the source meter into the destination meter. False, and
  // nothing copied, when either is null or either is not a meter.
  static bool CopyDevice(const Tdevice* source_Dev, Tdevice* Dest_Dev);

 private:
  std::vector<DevicePtr> Devices;
};

}  // namespace calv
