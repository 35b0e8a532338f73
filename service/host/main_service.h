#pragma once
// The process-wide service object, reached as MainService: the registry of entries
// (entry 0 the service, then one per plant), start, stop and reload, and the routing of
// worker log lines to their rings.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base_class.h"
#include "model/devices_helper.h"
#include "model/records.h"

namespace calv {

class TMainClass;

class TMainService {
 public:
  explicit TMainService(const std::string& programPath);
  ~TMainService();
  TMainService(const TMainService&) = delete;
  TMainService& operator=(const TMainService&) = delete;

  // Service host.
  void ServiceIsStarting();
  void StartMainServices(const TRDAPInfo& instance);
  void ReloadService(const std::string& fileToDelete);
  void StopAll();

  // Logging.
  void LogFile(const std::string& message, bool alsoRing = true);
  void LogError(const std::string& message) { LogFile(message, false); }
  void LogInternal(const std::string& line);
  void ClientLog(const std::string& owner, const std::string& key, const std::string& line);

  // Registry.
  int ClientExists(const std::string& id) const;
  void AddClient(const TReaderGroup& plant);
  void FreeClient(const std::string& id);
  int RestartStopClientAsync(const std::string& id, const std::string& threadKey, TClientStatus status);
  void StopClientThreadSync(const std::string& id, const std::string& threadKey);
  void StopImeis(const std::string& id);
  TClientStatus GetClientStatus(const std::string& id, const std::string& threadKey) const;

  // Queries of the command port.
  std::string GetServerRdapVer() const;
  std::string GetServerinfo() const;
  std::string GetClientsList() const;
  std::string GetThreadsList(const std::string& id) const;
  std::string GetBufferMsgs(const std::string& id, const std::string& key, const std::string& counter);
  std::string GetRemoteRDAPsList() const;
  void UpdateRemoteRDAPsList(const std::vector<TRDAPInfo>& list);

  TMainClass* MainEntry() const;
  TBaseClass* Entry(int index) const;
  int EntryCount() const { return static_cast<int>(BaseClients.size()); }

  // The pauses of stop and reload go through this, so tests can watch them.
  void SetPauseForTesting(std::function<void(int)> pause) { pause_ = std::move(pause); }

  TDateTime StartTS;
  TSysConfig SysConfig;
  TSysinfo RdapVersion;
  std::atomic<bool> ShuttingDown{false};
  std::string AppFolder;
  std::string CommonFolder;
  std::vector<TRDAPInfo> RDAPInfos;
  std::unique_ptr<TDevicesHelper> DevicesHelper;

 private:
  void Pause(int ms) const;

  std::vector<std::unique_ptr<TBaseClass>> BaseClients;
  std::function<void(int)> pause_;
  std::atomic<bool> destroying_{false};
};

// The one service object of the process, null when none exists.
extern TMainService* MainService;

// Program version and operating-system text.
TSysinfo GetSysinfo();

}  // namespace calv
