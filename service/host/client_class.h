#pragma once
// A plant entry of the registry: the plant's own copy of its record, its threads (storage,
// forwarding, one reader per active connection) and its local-time thread.

#include <memory>
#include <string>

#include "api/service_api.h"
#include "base/base_class.h"
#include "model/records.h"

namespace calv {

// Logs the plant's local date and time every 60 seconds. It carries the plant's own identity,
// so its lines go into the plant's ring; it is not one of the plant's thread records.
class TDevStateTh : public TBaseThread {
 public:
  TDevStateTh(const Tdata& plantIdentity, const std::string& zone);

  const std::string COD_ID_GROUP;
  const std::string TIMEZONE;

 protected:
  void Execute() override;
};

class TClientClass : public TBaseClass {
 public:
  // The plant's readers and storage thread reach the device table through `devices`; its
  // forwarding thread and readers reach the forwarding queues through `forwarding`.
  TClientClass(const TReaderGroup& plant, const std::string& appFolder, const std::string& commonFolder,
               TDateTime startTS, IDeviceExchange& devices, IPlantForwarding& forwarding);
  ~TClientClass() override;

  void StartSQLStorage();
  void StartForwarder();
  // Returns how many readers were started.
  int StartConnections();
  // The reader for a connection; null when none can be made yet.
  std::unique_ptr<TBaseThread> CreateReader(const Tdata& identity, const Tconnection& conx);

  bool HasLocalTimeThread() const { return DevStateTh != nullptr; }

 protected:
  // Readers (and the local-time thread) first, the storage thread after them: what the
  // readers handed over on their way out still reaches the output database.
  std::vector<std::vector<std::string>> StopGroups() const override;
  void OnAskToStop(size_t group) override;
  void OnWaitStopped(size_t group) override;

 public:
  TReaderGroup Planta;
  Tdata APlData;
  std::string CommonFolder;
  std::string AppFolder;
  THelperWrapper HelperWrapper;

 private:
  IDeviceExchange& devices_;
  IPlantForwarding& forwarding_;
  std::unique_ptr<TDevStateTh> DevStateTh;
};

// The identity of a plant entry: its identifier, name and information, owned by itself.
Tdata PlantIdentity(const TReaderGroup& plant);

}  // namespace calv
