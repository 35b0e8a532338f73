#pragma once
// The process-wide service object, reached as MainService: the registry of entries
// (entry 0 the service, then one per plant), start, stop and reload, and the routing of
// worker log lines to their rings.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_class.h"
#include "host/settings.h"
#include "model/devices_helper.h"
#include "model/records.h"
#include "tm2/imei_helper.h"

namespace calv {

class TMainClass;
struct TConfigFaultsTold;

class TMainService : public IPlantRegistry, public IConsoleService, public IDeviceExchange, public IPlantForwarding {
 public:
  explicit TMainService(const std::string& programPath);
  ~TMainService() override;
  TMainService(const TMainService&) = delete;
  TMainService& operator=(const TMainService&) = delete;

  // Service host. Registry operations run on the main thread.
  void ServiceIsStarting();
  Served StartMainServices(const TRDAPInfo& instance) override;
  // Queues a reload for the main thread and returns at once. A request made while a reload
  // is under way is merged into it: its file is deleted too when that step is still ahead.
  void ReloadService(const std::string& fileToDelete) override;
  bool IsReloading() const override { return reloading_.load(); }
  // Any thread: a stop is coming. A reload under way gives up at its next pause, so the stop
  // does not wait for the whole reload.
  void RequestStop() { stop_requested_.store(true); }
  // What the host does when the service cannot go on (a reload that failed): the reason is in
  // the log file by then; the host stops the process with a failure status, so systemd
  // starts it again.
  void SetFatalHandler(std::function<void()> handler) { fatal_ = std::move(handler); }
  void StopAll();
  bool IsShuttingDown() const override { return ShuttingDown.load(); }

  // Logging.
  void LogFile(const std::string& message, bool alsoRing);
  void LogFile(const std::string& message) override { LogFile(message, true); }
  void LogError(const std::string& message) { LogFile(message, false); }
  void LogInternal(const std::string& line);

  // Registry.
  int ClientExists(const std::string& id) const override;
  // The entry an identifier given on the command port names: its own identifier, or else the
  // identifier as the command port shows it when it shows only that one (NamedBy); -1 as
  // ClientExists.
  int ClientNamed(const std::string& id) const;
  void AddClient(const TReaderGroup& plant) override;
  void FreeClient(const std::string& id) override;
  int RestartStopClientAsync(const std::string& id, const std::string& threadKey, TClientStatus status) override;
  void StopClientThreadSync(const std::string& id, const std::string& threadKey) override;
  void StopImeis(const std::string& id);
  TClientStatus GetClientStatus(const std::string& id, const std::string& threadKey) const override;

  // Queries of the command port.
  std::string GetServerRdapVer() const override;
  std::string GetServerinfo() const override;
  std::string GetClientsList() const override;
  std::string GetThreadsList(const std::string& id) const override;
  std::string GetBufferMsgs(const std::string& id, const std::string& key, const std::string& counter) override;
  std::string GetRemoteRDAPsList() const override;
  void UpdateRemoteRDAPsList(const std::vector<TRDAPInfo>& list) override;

  // The device table for readers and storage threads (any thread).
  bool UpdateDevice(Tdevice& dev, bool ignoreComError) override;
  std::vector<DevicePtr> TakeMeters(const std::string& plantId) override;

  // Plant forwarding queues for the forwarding threads and readers (any thread).
  std::vector<uint8_t> GetFwdData(const std::string& plantId, const std::vector<uint8_t>& bytes, bool isFwd) override;
  std::vector<uint8_t> SetFwdData(const std::string& plantId, const std::string& threadKey,
                                  const std::vector<uint8_t>& bytes) override;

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
  // The TM2 device registry; main thread only, like the plant registry.
  std::unique_ptr<TIMEIHelper> IMEIHelper;

 private:
  // Waits on the main thread, serving what may run meanwhile. A pause of a reload ends
  // early, with false, once a stop is requested.
  bool Pause(int ms, bool reloadStep = false) const;
  void RunReload();
  // Stops every thread of the entries at those indexes (all present), all at once.
  void StopEntries(const std::vector<int>& indexes);
  // Asks the readers of every plant to stop, without waiting for them: from then on nothing
  // goes out on their links but the end of a call. Their plants stop in order afterwards.
  void AskReadersToStop();
  // Writes the reason to the log file (also when entry 0 is gone) and calls the fatal handler.
  void Fail(const std::string& reason);
  // The service log file, beside the program.
  std::string LogPath() const { return ChangeFileExt(SysConfig.ExeName, ".log"); }

  std::vector<std::unique_ptr<TBaseClass>> BaseClients;
  std::function<void(int)> pause_;
  std::function<void()> fatal_;
  std::atomic<bool> reloading_{false};
  std::atomic<bool> stop_requested_{false};
  // What the configuration threads told the log file: a reload names only what is new.
  std::shared_ptr<TConfigFaultsTold> configTold_;
  std::string reload_file_;
  bool reload_file_deleted_ = false;
  // Posted reloads hold a weak reference: one that runs after the object is gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The one service object of the process, null when none exists.
extern TMainService* MainService;

// Program version and operating-system text.
TSysinfo GetSysinfo();

}  // namespace calv
