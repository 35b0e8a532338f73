#pragma once
// What the layers below the host need of the running service, as narrow interfaces.
// The host implements them; tests hand small stand-ins to the configuration thread, the
// command server, the readers and the storage threads.

#include <cstdint>
#include <string>
#include <vector>

#include "base/identity.h"
#include "model/records.h"

namespace calv {

// The plant registry as the configuration thread drives it. Main thread only: the caller
// hands each call over (MainThread::Synchronize), except StartMainServices.
class IPlantRegistry {
 public:
  virtual ~IPlantRegistry() = default;

  virtual bool IsShuttingDown() const = 0;
  virtual int ClientExists(const std::string& id) const = 0;
  virtual void AddClient(const TReaderGroup& plant) = 0;
  virtual void FreeClient(const std::string& id) = 0;
  virtual void StopClientThreadSync(const std::string& id, const std::string& threadKey) = 0;
  virtual TClientStatus GetClientStatus(const std::string& id, const std::string& threadKey) const = 0;
  virtual void UpdateRemoteRDAPsList(const std::vector<TRDAPInfo>& list) = 0;
  // Appends one line to the service log file, so that what keeps plants from running is
  // seen there and not only in the in-memory rings.
  virtual void LogFile(const std::string& line) = 0;

  // Any thread: logs the instance and starts the command server and the memory check. It
  // hands its work to the main thread itself.
  virtual void StartMainServices(const TRDAPInfo& instance) = 0;
};

// The service as the command port sees it. Main thread only (the command server hands each
// command's call over).
class IConsoleService {
 public:
  virtual ~IConsoleService() = default;

  virtual bool IsShuttingDown() const = 0;
  // True while a reload is under way; a further reload request is merged into it.
  virtual bool IsReloading() const = 0;
  virtual std::string GetServerRdapVer() const = 0;
  virtual std::string GetServerinfo() const = 0;
  virtual std::string GetClientsList() const = 0;
  virtual std::string GetThreadsList(const std::string& id) const = 0;
  virtual std::string GetBufferMsgs(const std::string& id, const std::string& key, const std::string& counter) = 0;
  virtual std::string GetRemoteRDAPsList() const = 0;
  virtual TClientStatus GetClientStatus(const std::string& id, const std::string& threadKey) const = 0;
  virtual int RestartStopClientAsync(const std::string& id, const std::string& threadKey, TClientStatus status) = 0;
  virtual void ReloadService(const std::string& fileToDelete) = 0;
};

// The device table as readers and storage threads reach it. Callable from any thread: the
// host hands each call to the main thread, where the table lives.
class IDeviceExchange {
 public:
  virtual ~IDeviceExchange() = default;

  // Hands a reader's finished meter to the device table; false when it was refused or could
  // not be handed over (the service is ending).
  virtual bool UpdateDevice(Tdevice& dev, bool ignoreComError) = 0;
  // Takes a plant's finished meters out of the device table, the last handed in first.
  virtual std::vector<DevicePtr> TakeMeters(const std::string& plantId) = 0;
  // Appends one line to the service log file: what an operator must find there and not only
  // in a reader's ring (a state file set aside). Stand-ins may ignore it.
  virtual void LogFileLine(const std::string& line) { (void)line; }
};

// Plant forwarding: the byte queues between a plant's forwarding client and those readers of
// the plant that have forwarding enabled. Callable from any thread: the host hands each call
// to the main thread, where the queues live.
class IPlantForwarding {
 public:
  virtual ~IPlantForwarding() = default;

  // Bytes from the forwarding client. With forwarding on they go to the plant's forwarding
  // readers (the first call puts them into plant forwarding) and the bytes the readers
  // gathered come back; with it off the readers leave plant forwarding and nothing comes
  // back. Nothing happens for an unknown plant.
  virtual std::vector<uint8_t> GetFwdData(const std::string& plantId, const std::vector<uint8_t>& bytes,
                                          bool isFwd) = 0;
  // A reader in plant forwarding hands in the bytes from its link and takes the client's
  // bytes waiting for it.
  virtual std::vector<uint8_t> SetFwdData(const std::string& plantId, const std::string& threadKey,
                                          const std::vector<uint8_t>& bytes) = 0;
};

}  // namespace calv
