/*
 * Keeps the registry of entries: slot 0 holds the service's own entry and each later slot a plant
 * entry. Registry operations run on the main thread inside an operation scope, while threads reach
 * devices and forwarding queues through synchronous hand-offs to it. AddClient builds and starts a
 * plant; FreeClient and StopEntries stop entries group by group, leaving empty slots behind. A
 * reload is posted to the main thread, stops everything with pauses between steps, may delete a
 * file and builds entry 0 again. ShuttingDown makes lookups and lists answer empty meanwhile.
 */
#include "host/main_service.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/main_thread.h"
#include "base/text.h"
#include "config/sql_config.h"
#include "host/client_class.h"
#include "host/log_file.h"
#include "host/main_class.h"
#include "host/settings.h"
#include "version.h"

namespace calv {

TMainService* MainService = nullptr;

namespace {
const std::string kStars40(40, '*');
const std::string kStars45(45, '*');

std::string PlantLabel(const TBaseClass& entry) {
  return "Plant ID : " + ShownLabel(entry.ID.objectID, entry.ID.Name);
}
}  // namespace

// Version from the build constants, operating system from uname and build time from the running
// executable's modification time; a failing call leaves that field as it was.
TSysinfo GetSysinfo() {
  TSysinfo info;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d", CALV_VERSION_MAJOR, CALV_VERSION_MINOR, CALV_VERSION_PATCH);
  info.AppVersion = buf;
  struct utsname u {};
  if (uname(&u) == 0) info.OS = std::string(u.sysname) + " " + u.release + " (" + u.version + ")";
  info.DeviceType.clear();
  struct stat st {};
  if (stat("/proc/self/exe", &st) == 0) info.BuildTime = LocalDateTime(st.st_mtime);
  return info;
}

// The ini name, application folder and common data folder all derive from the program path; a
// failure to create the common folder is ignored through the error code.
TMainService::TMainService(const std::string& programPath) {
  SysConfig.ExeName = programPath;
  SysConfig.IniName = ChangeFileExt(programPath, ".ini");
  ReadServiceID(SysConfig);
  RdapVersion = GetSysinfo();
  IMEIHelper = std::make_unique<TIMEIHelper>([this](const std::string& line) { LogInternal(line); });
  AppFolder = ExtractFileDir(programPath);
  CommonFolder = AppFolder + "/CommonData";
  DevicesHelper = std::make_unique<TDevicesHelper>();
  std::error_code ec;
  std::filesystem::create_directories(CommonFolder, ec);
  RDAPInfos.clear();
  StartTS = Now();
  configTold_ = std::make_shared<TConfigFaultsTold>();
  SetLogFileSink([path = LogPath()](const std::string& line) { AppendLogLine(path, line); });
}

// Expiring alive_ first makes any reload already posted return without running.
TMainService::~TMainService() {
  MainThread::OperationScope operation;
  alive_.reset();
  // Before anything else, so that no request, dial or frame goes out during the pauses of
  // the stop; in the same step as ShuttingDown, so whoever sees the service stopping sees
  // its readers told.
  AskReadersToStop();
  ShuttingDown = true;
  Pause(100);
  StopAll();
  // The helpers are released only after every entry has stopped; afterwards UpdateDevice answers
  // false and TakeMeters an empty list.
  DevicesHelper.reset();
  IMEIHelper.reset();
  SetLogFileSink(nullptr);
}

// Returns false when a reload step should be abandoned, at once or after the wait. On the main
// thread the wait ends early on a stop request during a reload step; the pause_ hook and the plain
// sleep run their full length. Outside reload steps it always returns true.
bool TMainService::Pause(int ms, bool reloadStep) const {
  if (reloadStep && stop_requested_.load()) return false;
  if (pause_) {
    pause_(ms);
  } else if (MainThread::Instance().IsMainThread()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MainThread::Instance().WaitUntil(
        [&] { return std::chrono::steady_clock::now() >= until || (reloadStep && stop_requested_.load()); });
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return !(reloadStep && stop_requested_.load());
}

TMainClass* TMainService::MainEntry() const {
  // The cast relies on slot 0 being filled only by ServiceIsStarting with a TMainClass; the result
  // is null before the first start and while entry 0 is being destroyed.
  return BaseClients.empty() ? nullptr : static_cast<TMainClass*>(BaseClients[0].get());
}

TBaseClass* TMainService::Entry(int index) const {
  if (index < 0 || index >= EntryCount()) return nullptr;
  return BaseClients[index].get();
}

void TMainService::ServiceIsStarting() {
  MainThread::OperationScope operation;
  // Shrinking to one slot drops the empty plant slots left by the last stop; the old entry 0 is
  // destroyed before the new one is built, so two main entries never exist together.
  BaseClients.resize(1);
  BaseClients[0].reset();
  BaseClients[0] = std::make_unique<TMainClass>(SysConfig, StartTS, *this, *this, configTold_);
  ShuttingDown = false;
}

Served TMainService::StartMainServices(const TRDAPInfo& instance) {
  // Called on the configuration thread: entry 0 is only touched on the main thread, so the
  // whole step is handed over there.
  return MainThread::Instance().Call([&] {
    TMainClass* main = MainEntry();
    if (main == nullptr) return;
    main->FileLog(kStars45, true);
    main->FileLog("info : " + instance.CALVASTRO3_INFO, true);
    main->FileLog("Console Port : " + std::to_string(instance.CONSOLEPORT == 0 ? 8088 : instance.CONSOLEPORT),
                  true);
    main->FileLog(kStars45, true);
    main->StartConsole(instance.CONSOLEPORT);
    main->StartmemInfo();
  });
}

// Plants stop first through FreeClient, then entry 0; moving it out of its slot makes MainEntry
// null, so LogFile writes nothing during its teardown. Exceptions from that teardown are
// swallowed.
void TMainService::StopAll() {
  MainThread::OperationScope operation;
  LogFile("*** Shutting down ***");
  FreeClient("");
  Pause(100);
  if (!BaseClients.empty() && BaseClients[0]) {
    try {
      StopEntries({0});
      auto main = std::move(BaseClients[0]);
      main.reset();
    } catch (...) {
    }
  }
}

void TMainService::StopEntries(const std::vector<int>& indexes) {
  // Every thread of a group, in every entry, is asked first and waited for after: the stop
  // takes as long as the slowest thread, not the sum of them.
  size_t groups = 0;
  // The group count is the largest over the entries: with plant A stopping in two groups and B in
  // one, both are asked for groups 0 and 1. Every index must name a filled slot.
  for (int i : indexes) groups = std::max(groups, BaseClients[i]->StopGroupCount());
  for (size_t g = 0; g < groups; ++g) {
    for (int i : indexes) {
      try {
        BaseClients[i]->AskToStop(g);
      } catch (const std::exception& e) {
        LogError("Error while stopping " + PlantLabel(*BaseClients[i]) + "  - " + e.what());
      }
    }
    for (int i : indexes) {
      try {
        BaseClients[i]->WaitStopped(g);
      } catch (const std::exception& e) {
        LogError("Error while stopping " + PlantLabel(*BaseClients[i]) + "  - " + e.what());
      }
    }
  }
}

void TMainService::AskReadersToStop() {
  // Only asks and never waits; entry 0 and empty slots are skipped.
  for (int i = 1; i < EntryCount(); ++i) {
    if (!BaseClients[i]) continue;
    try {
      // The first stop group: the plant's readers and forwarding, not its storage, which
      // keeps what they hand in at their end.
      BaseClients[i]->AskToStop(0);
    } catch (const std::exception& e) {
      LogError("Error while stopping " + PlantLabel(*BaseClients[i]) + "  - " + e.what());
    }
  }
}

void TMainService::ReloadService(const std::string& fileToDelete) {
  // The exchange lets one reload run at a time; a later request only replaces the file to delete,
  // and only until that file has been deleted. An empty name never clears a file already set.
  if (reloading_.exchange(true)) {
    // Merged into the reload under way.
    if (!fileToDelete.empty() && !reload_file_deleted_) reload_file_ = fileToDelete;
    return;
  }
  reload_file_ = fileToDelete;
  reload_file_deleted_ = false;
  // The weak copy lets the posted task see that the service was destroyed before it ran.
  std::weak_ptr<int> alive = alive_;
  MainThread::Instance().Post([this, alive] {
    if (alive.expired()) return;
    try {
      RunReload();
    } catch (const std::exception& e) {
      Fail(std::string("Service restart failed - ") + e.what());
    } catch (...) {
      Fail("Service restart failed - unknown error");
    }
  });
}

void TMainService::Fail(const std::string& reason) {
  // Straight into the file: entry 0, the usual way there, may be gone by now.
  AppendLogLine(LogPath(), reason);
  if (fatal_) fatal_();
}

void TMainService::RunReload() {
  MainThread::OperationScope operation;
  // Clears reloading_ on every way out, early returns and exceptions included, so a later
  // ReloadService can start anew.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{reloading_};
  // Each pause abandons the reload on a stop request; with none, the pauses add to seven seconds:
  // 1000 + 1000 + 4000 + 1000 ms.
  if (stop_requested_.load()) return;
  LogFile("Service restart required...", false);
  if (!Pause(1000, true)) return;
  ShuttingDown = true;
  if (!Pause(1000, true)) return;
  StopAll();
  if (!Pause(4000, true)) return;
  if (!reload_file_.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(reload_file_, ec)) std::filesystem::remove(reload_file_, ec);
  }
  // Marked deleted even when no file was named, so a request merged after this point no longer
  // sets one.
  reload_file_deleted_ = true;
  if (!Pause(1000, true)) return;
  ServiceIsStarting();
}

void TMainService::LogFile(const std::string& message, bool alsoRing) {
  if (TMainClass* main = MainEntry()) main->FileLog(message, alsoRing);
}

void TMainService::LogInternal(const std::string& line) {
  // Lines arriving while the service shuts down are dropped.
  if (ShuttingDown) return;
  if (TMainClass* main = MainEntry()) main->InternalLog(line);
}

int TMainService::ClientExists(const std::string& id) const {
  // Slot 0 also matches, by the service identifier; callers wanting plants only check for an index
  // of at least 1.
  if (ShuttingDown || id.empty()) return -1;
  for (size_t i = 0; i < BaseClients.size(); ++i) {
    if (BaseClients[i] && BaseClients[i]->ID.objectID == id) return static_cast<int>(i);
  }
  return -1;
}

int TMainService::ClientNamed(const std::string& id) const {
  if (ShuttingDown) return -1;
  // Empty slots pass a null identifier to NamedBy.
  return NamedBy(
      id, BaseClients.size(), [&](size_t i) { return BaseClients[i] ? &BaseClients[i]->ID.objectID : nullptr; },
      [&](size_t i) { return ShownWord(BaseClients[i]->ID.objectID); });
}

void TMainService::AddClient(const TReaderGroup& plant) {
  MainThread::OperationScope operation;
  // Refuses a plant while shutting down, one without an identifier and a duplicate, all without a
  // message.
  if (ShuttingDown || plant.cod_id_group.empty() || ClientExists(plant.cod_id_group) >= 0) return;
  BaseClients.emplace_back();
  const size_t slot = BaseClients.size() - 1;
  LogInternal(kStars40);
  auto entry = std::make_unique<TClientClass>(plant, AppFolder, CommonFolder, StartTS, *this, *this);
  TClientClass* client = entry.get();
  BaseClients[slot] = std::move(entry);
  const std::string label = "Plant ID : " + ShownLabel(plant.cod_id_group, plant.group_name);
  // A disabled plant keeps its slot with status SDisabled but starts no threads.
  if (!plant.enabled) {
    client->Status = TClientStatus::SDisabled;
    LogInternal(label + " is disabled!");
    LogInternal(kStars40);
    return;
  }
  LogFile("Starting " + label);
  // Collects the unique identifiers of the devices the plant's connections carry, skipping null
  // pointers, for DeletePlantDevices.
  std::vector<std::string> assigned;
  for (const auto& conx : plant.conexiones) {
    for (const auto& dev : conx.DISPOSITIVOS) {
      if (dev) assigned.push_back(dev->COD_ID_UNIQUE);
    }
  }
  DevicesHelper->DeletePlantDevices(plant.cod_id_group, assigned);
  client->StartSQLStorage();
  client->StartForwarder();
  const int count = client->StartConnections();
  // The IMEI list is updated for the active connections only when at least one reader started.
  if (count > 0) {
    LogInternal(label + " - " + std::to_string(count) + " Connection/s assigned ");
    for (const auto& conx : plant.conexiones) {
      if (conx.CONX_ACTIVA) IMEIHelper->UpdateImeiList(conx.TIPO_CONX, plant.cod_id_group, conx.COD_ID_CONX, conx.CONX_PARAMS);
    }
  } else {
    LogInternal(label + " - No Connections assigned ");
  }
  LogInternal(kStars40);
}

void TMainService::FreeClient(const std::string& id) {
  MainThread::OperationScope operation;
  // An empty identifier stops every plant: gathered from the last slot down, stopped together
  // group by group, then destroyed one by one, their slots left empty.
  if (id.empty()) {
    LogFile("Request to stop all plants...");
    std::vector<int> plants;
    for (int i = EntryCount() - 1; i >= 1; --i) {
      if (BaseClients[i]) plants.push_back(i);
    }
    StopEntries(plants);
    for (int i : plants) {
      const std::string label = PlantLabel(*BaseClients[i]);
      try {
        auto entry = std::move(BaseClients[i]);
        entry.reset();
        LogFile(label + " has stopped");
      } catch (const std::exception& e) {
        LogError("Error while stopping " + label + "  - " + e.what());
      }
    }
    return;
  }
  const int idx = ClientExists(id);
  // Index 0 is refused along with unknown names: entry 0 stops only through StopAll.
  if (idx < 1) {
    LogFile("Requesting to stop main service / already stopped or non existen client - " + id);
    return;
  }
  const std::string label = PlantLabel(*BaseClients[idx]);
  try {
    LogFile("Request to stop " + label);
    StopEntries({idx});
    // Moved out first, so the slot is already empty while the entry tears down.
    auto entry = std::move(BaseClients[idx]);
    entry.reset();
    Pause(100);
    StopImeis(id);
    LogFile(label + " has stopped");
  } catch (const std::exception& e) {
    LogError("Error while stopping " + label + "  - " + e.what());
  }
}

int TMainService::RestartStopClientAsync(const std::string& shownId, const std::string& shownKey,
                                         TClientStatus status) {
  MainThread::OperationScope operation;
  // Returns -1 for a refused request, 0 for one aimed at the service and the plant's index
  // otherwise.
  if (status != TClientStatus::SMustStop && status != TClientStatus::SMustRestart) return -1;
  // A restart of the service asked for while it reloads joins that reload.
  // The service is named by its identifier, or by that as the command port shows it when no
  // entry has the word for its own.
  const bool namesService = shownId == SysConfig.ServiceID ||
                            (shownId == ShownWord(SysConfig.ServiceID) && ClientExists(shownId) < 0);
  if (IsReloading() && namesService && shownKey.empty()) {
    if (status == TClientStatus::SMustRestart) ReloadService("");
    return 0;
  }
  // The identifiers as the command port shows them stand for the entry and thread they show,
  // and for nothing else.
  const int idx = ClientNamed(shownId);
  if (idx < 0) return -1;
  const std::string id = BaseClients[idx]->ID.objectID;
  std::string threadKey;
  if (!shownKey.empty()) {
    const std::optional<std::string> key = BaseClients[idx]->ThreadKeyNamed(shownKey);
    if (!key) return -1;
    threadKey = *key;
  }
  // A stop aimed at the service is accepted and does nothing; a restart reloads it.
  if (idx == 0) {
    if (!threadKey.empty()) return -1;
    if (status == TClientStatus::SMustRestart) ReloadService("");
    return 0;
  }
  // A single thread can only be stopped, and that happens at once; restarting one thread is
  // refused.
  if (!threadKey.empty()) {
    if (status != TClientStatus::SMustStop) return -1;
    StopClientThreadSync(id, threadKey);
    return idx;
  }
  TBaseClass& entry = *BaseClients[idx];
  const std::string label = PlantLabel(entry);
  LogFile(status == TClientStatus::SMustStop ? "Trying to stop " + label : "Trying to restart " + label);
  // For a whole plant only the status is set; the nudged configuration thread acts on it.
  entry.Status = status;
  if (TMainClass* main = MainEntry()) main->NudgeConfigThread();
  return idx;
}

void TMainService::StopClientThreadSync(const std::string& id, const std::string& threadKey) {
  MainThread::OperationScope operation;
  const int idx = ClientExists(id);
  if (idx < 1) return;
  TBaseClass& entry = *BaseClients[idx];
  // An empty key stops every thread of the entry, and only then can the entry be marked SStopped.
  const bool allStopped = entry.StopThread(threadKey);
  if (threadKey.empty() && allStopped) entry.Status = TClientStatus::SStopped;
  StopImeis(id);
}

void TMainService::StopImeis(const std::string& id) {
  if (IMEIHelper) IMEIHelper->StopPlantImeis(id);
}

TClientStatus TMainService::GetClientStatus(const std::string& id, const std::string& threadKey) const {
  const int idx = ClientNamed(id);
  // An unknown entry or thread name gives SUnknow.
  if (idx < 0) return TClientStatus::SUnknow;
  const TBaseClass& entry = *BaseClients[idx];
  if (threadKey.empty()) return entry.Status;
  const std::optional<std::string> key = entry.ThreadKeyNamed(threadKey);
  return key ? entry.GetThreadStatus(*key) : TClientStatus::SUnknow;
}

std::string TMainService::GetServerRdapVer() const { return RdapVersion.AppVersion; }

std::string TMainService::GetServerinfo() const {
  return SysConfig.ServiceID + " Version " + RdapVersion.AppVersion + "  Runnning on " + RdapVersion.OS;
}

std::string TMainService::GetClientsList() const {
  if (ShuttingDown) return "";
  std::vector<std::string> items;
  for (size_t i = 0; i < BaseClients.size(); ++i) {
    if (!BaseClients[i]) continue;
    const Tdata& id = BaseClients[i]->ID;
    // An entry counts as named when its shown word resolves back to its own slot; the others carry
    // the kPlantNotNamed marker.
    const bool named = ClientNamed(ShownWord(id.objectID)) == static_cast<int>(i);
    items.push_back(ShownIdentityLine(id, named ? "" : kPlantNotNamed));
  }
  return CommaText(items);
}

std::string TMainService::GetThreadsList(const std::string& id) const {
  const int idx = ClientNamed(id);
  if (idx < 0) return "";
  return BaseClients[idx]->GetThreadsList();
}

std::string TMainService::GetBufferMsgs(const std::string& id, const std::string& key,
                                        const std::string& counter) {
  // The whole counter must parse as base 10: "12x" or empty text gives an empty answer; zero or a
  // negative value is passed on as -1.
  int64_t value = 0;
  try {
    size_t used = 0;
    value = std::stoll(counter, &used, 10);
    if (used != counter.size()) return "";
  } catch (...) {
    return "";
  }
  const int idx = ClientNamed(id);
  if (idx < 0) return "";
  TBaseClass& entry = *BaseClients[idx];
  const std::optional<std::string> thread = entry.ThreadKeyNamed(key);
  return thread ? entry.GetBufferMsgs(*thread, value <= 0 ? -1 : value) : std::string();
}

std::string TMainService::GetRemoteRDAPsList() const {
  if (ShuttingDown) return "";
  std::vector<std::string> items;
  for (const auto& r : RDAPInfos) {
    items.push_back(r.CALVASTRO3_NAME + "_ID:" + r.COD_ID + " (" + r.CALVASTRO3_INFO + ") " + r.HOSTNAME + ":" +
                    std::to_string(r.CONSOLEPORT));
  }
  return CommaText(items);
}

void TMainService::UpdateRemoteRDAPsList(const std::vector<TRDAPInfo>& list) { RDAPInfos = list; }

bool TMainService::UpdateDevice(Tdevice& dev, bool ignoreComError) {
  bool accepted = false;
  // Runs on the main thread through a reentrant hand-off; once DevicesHelper is gone the answer is
  // false.
  MainThread::Instance().Synchronize(
      [&] {
        if (DevicesHelper) accepted = DevicesHelper->UpdateDevicesData(dev, ignoreComError);
      },
      HandOff::Reentrant);
  return accepted;
}

std::vector<DevicePtr> TMainService::TakeMeters(const std::string& plantId) {
  std::vector<DevicePtr> meters;
  MainThread::Instance().Synchronize(
      [&] {
        if (DevicesHelper) meters = DevicesHelper->GetMeters870(plantId);
      },
      HandOff::Reentrant);
  return meters;
}

// The queues live in the plant entries, on the main thread. These hand-offs only move bytes
// and switch readers' modes, so they are served also while a registry operation waits: a
// forwarding client must not hold up a plant stop that waits for it.
std::vector<uint8_t> TMainService::GetFwdData(const std::string& plantId, const std::vector<uint8_t>& bytes,
                                              bool isFwd) {
  std::vector<uint8_t> out;
  MainThread::Instance().Synchronize(
      [&] {
        // Entry 0 and unknown plants get an empty answer; with isFwd false the plant's forwarding
        // is stopped and the answer stays empty.
        const int idx = ClientExists(plantId);
        if (idx < 1) return;
        if (isFwd) {
          out = BaseClients[static_cast<size_t>(idx)]->GetFwdData(bytes);
        } else {
          BaseClients[static_cast<size_t>(idx)]->StopFwd();
        }
      },
      HandOff::Reentrant);
  return out;
}

std::vector<uint8_t> TMainService::SetFwdData(const std::string& plantId, const std::string& threadKey,
                                              const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  MainThread::Instance().Synchronize(
      [&] {
        const int idx = ClientExists(plantId);
        if (idx >= 1) out = BaseClients[static_cast<size_t>(idx)]->SetFwdData(threadKey, bytes);
      },
      HandOff::Reentrant);
  return out;
}

}  // namespace calv
