/*
 * Builds and runs one plant entry: the constructor keeps the plant's own record and logs whether
 * it is enabled, and the registry then starts storage, forwarding and the readers in that order.
 * StartConnections stamps each active connection with the common folder and the plant's time zone
 * and hands it to CreateReader. The local-time thread runs only when some reader started. Stopping
 * goes in two groups, readers and the local-time thread before storage, and the destructor stops
 * the local-time thread before the base class shuts down the rest.
 */
#include "host/client_class.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/text.h"
#include "forwarding/forward_server.h"
#include "host/main_service.h"
#include "model/devices_helper.h"
#include "readers/reader_factory.h"
#include "storage/sql_data.h"

namespace calv {

namespace {
const std::string kStars40(40, '*');
}

// The plant identifier serves as both the object and the owner identifier, so the entry counts as
// owned by itself.
Tdata PlantIdentity(const TReaderGroup& plant) {
  Tdata id;
  id.objectID = plant.cod_id_group;
  id.Name = plant.group_name;
  id.txt = plant.group_info;
  id.OwnerID = plant.cod_id_group;
  return id;
}

TDevStateTh::TDevStateTh(const Tdata& plantIdentity, const std::string& zone)
    : TBaseThread(plantIdentity), COD_ID_GROUP(plantIdentity.OwnerID), TIMEZONE(zone) {}

// A wake other than a timeout only re-checks Terminated and keeps the same deadline: woken at
// second 20, it waits on until second 60, so a stray wake never shortens the period.
void TDevStateTh::Execute() {
  TBaseThread::Execute();
  auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Terminated()) {
    if (Wake().WaitUntil(due, false) != TWakeSignal::Woken::Timeout) continue;
    due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A failing time-zone conversion is logged and the thread keeps ticking.
    try {
      const TDateTime local = HelperWrapper.GetTimeInzoneTime(TIMEZONE, Now());
      InternalLog("Plant DateTime is " + HelperWrapper.SafeDatetimetostr(local));
      InternalLog(std::string(30, '-'));
    } catch (const std::exception& e) {
      InternalLog(std::string("Error - ") + e.what());
    }
  }
}

TClientClass::TClientClass(const TReaderGroup& plant, const std::string& appFolder,
                           const std::string& commonFolder, TDateTime startTS, IDeviceExchange& devices,
                           IPlantForwarding& forwarding)
    : TBaseClass(PlantIdentity(plant), startTS),
      Planta(plant),
      APlData(PlantIdentity(plant)),
      CommonFolder(commonFolder),
      AppFolder(appFolder),
      devices_(devices),
      forwarding_(forwarding) {
  InternalLog(kStars40);
  if (plant.enabled) {
    InternalLog("Started Plant ID : " + ShownLabel(plant.cod_id_group, plant.group_name));
  } else {
    InternalLog("Plant ID : " + ShownLabel(plant.cod_id_group, plant.group_name) + " is disabled!");
  }
  InternalLog(kStars40);
}

// Stops the local-time thread through the same hooks as a group-0 stop, before ShutdownOwner
// handles the threads the base class holds; both hooks return at once when it is already gone.
TClientClass::~TClientClass() {
  OnAskToStop(0);
  OnWaitStopped(0);
  ShutdownOwner();
}

// Only the first stop group carries the local-time thread, so it stops beside the readers;
// Terminate only asks, and OnWaitStopped does the waiting.
void TClientClass::OnAskToStop(size_t group) {
  if (group != 0 || !DevStateTh) return;
  try {
    DevStateTh->Terminate();
  } catch (const std::exception& e) {
    InternalLog(std::string("Error - ") + e.what());
  }
}

void TClientClass::OnWaitStopped(size_t group) {
  if (group != 0 || !DevStateTh) return;
  try {
    DevStateTh->WaitFor();
    // Reset only after the wait, so the thread object is never destroyed while it runs, and
    // HasLocalTimeThread turns false.
    DevStateTh.reset();
  } catch (const std::exception& e) {
    InternalLog(std::string("Error - ") + e.what());
  }
}

void TClientClass::StartSQLStorage() {
  const Tdata id = StorageIdentity(Planta);
  AddThread(std::make_unique<TSQLData>(id, Planta, AppFolder, CommonFolder, devices_));
}

// Moves the storage thread's key out of the first base group into a second group of its own,
// keeping the order of the rest: keys [R1, S, R2] give {[R1, R2], [S]}. With no storage key the
// second group is empty.
std::vector<std::vector<std::string>> TClientClass::StopGroups() const {
  std::vector<std::string> keys = TBaseClass::StopGroups().front();
  const std::string storageKey = MakeNameID(StorageIdentity(Planta));
  const auto storage = std::stable_partition(keys.begin(), keys.end(), [&](const std::string& k) { return k != storageKey; });
  std::vector<std::string> last(storage, keys.end());
  keys.erase(storage, keys.end());
  return {keys, last};
}

void TClientClass::StartForwarder() {
  const TforwardDef& fwd = Planta.FORWARD_DATA;
  // A forwarder needs both an identifier and a positive port, or the disabled banner is logged; a
  // constructor that throws is logged and the plant starts without it.
  if (!fwd.FORWARD_ID.empty() && fwd.PUERTO > 0) {
    Tdata id;
    id.Name = "Forwarder";
    id.objectID = fwd.FORWARD_ID;
    id.txt = "TCP Data Forwarder";
    id.OwnerID = Planta.cod_id_group;
    try {
      AddThread(std::make_unique<TForwardServer>(id, fwd, forwarding_));
    } catch (const std::exception& e) {
      InternalLog(e.what());
    }
    return;
  }
  InternalLog(kStars40);
  InternalLog("Forwarder Thread is disabled!");
  InternalLog(kStars40);
}

int TClientClass::StartConnections() {
  int count = 0;
  const std::string plantLabel = ShownLabel(Planta.cod_id_group, Planta.group_name);
  if (Planta.conexiones.empty()) {
    InternalLog(kStars40);
    InternalLog("No Connections assigned to this plant !");
    InternalLog(kStars40);
  } else {
    // By reference: the folder and time zone stamped here stay in the plant's own record, from
    // which CreateReader copies.
    for (auto& conx : Planta.conexiones) {
      if (!conx.CONX_ACTIVA) {
        InternalLog(kStars40);
        InternalLog("Thread ID : " + ShownLabel(conx.COD_ID_CONX, conx.CONX_NAME) + " is disabled!");
        InternalLog(kStars40);
        continue;
      }
      Tdata id;
      id.objectID = conx.COD_ID_CONX;
      id.Name = conx.CONX_NAME;
      id.txt = conx.CONX_INFO;
      id.OwnerID = Planta.cod_id_group;
      conx.folder = CommonFolder;
      conx.TIMEZONE = Planta.timezone;
      InternalLog("Plant ID : " + plantLabel + " Thread ID : " + ShownLabel(conx.COD_ID_CONX, conx.CONX_NAME) +
                  " is starting!");
      try {
        auto reader = CreateReader(id, conx);
        // A null reader is neither counted nor treated as an error.
        if (reader) {
          AddThread(std::move(reader));
          ++count;
        }
      } catch (const std::exception& e) {
        InternalLog("Error PLANTA ID  " + Planta.cod_id_group + " Thread ID " + conx.COD_ID_CONX + " - " + e.what());
      }
    }
  }
  InternalLog("Plant TimeZone is " + Planta.timezone + " - Plant DateTime is " +
              HelperWrapper.SafeDatetimetostr(HelperWrapper.GetTimeInzoneTime(Planta.timezone, Now())));
  // The local-time thread starts only when a reader started, and logs into the entry's own ring.
  if (count > 0) {
    DevStateTh = std::make_unique<TDevStateTh>(APlData, Planta.timezone);
    DevStateTh->BindLogRing(ThreadLog);
    DevStateTh->Start();
  }
  return count;
}

std::unique_ptr<TBaseThread> TClientClass::CreateReader(const Tdata& identity, const Tconnection& conx) {
  // The reader owns deep copies of the connection and its devices.
  Tconnection copy = conx;
  copy.DISPOSITIVOS = TDevicesHelper::CloneDevices(conx.DISPOSITIVOS);
  return CreateConnectionReader(identity, copy, devices_, &forwarding_);
}

}  // namespace calv
