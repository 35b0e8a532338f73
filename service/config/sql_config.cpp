// The configuration thread's own life: set-up, the periodic check against the source
// database, and the stop and restart requests of the command port.

#include "config/sql_config.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include "base/main_thread.h"

namespace calv {

namespace {
const std::string kDashes30(30, '-');
const std::string kStars40(40, '*');

}  // namespace

TSQLConfig::TSQLConfig(const Tdata& id, IPlantRegistry& registry, const std::string& appFolder,
                       const std::string& localDB, const TSql_config& source, int checkPeriodSec, int restartPauseMs)
    : TBaseThread(id),
      registry_(registry),
      SQL_config_(source),
      LocalDB_(localDB),
      AppFolder_(appFolder),
      ServiceID_(id.OwnerID),
      checkPeriodSec_(checkPeriodSec),
      restartPauseMs_(restartPauseMs) {}

bool TSQLConfig::Handoff(const std::function<void()>& call, HandOff kind) {
  return UntilServed([&] { return MainThread::Instance().Call(call, kind); });
}

bool TSQLConfig::UntilServed(const std::function<Served()>& handOff) {
  for (;;) {
    const Served served = handOff();
    if (served != Served::Busy) return served == Served::Done;
    // The operation that refused it waits for threads to end, this one perhaps among them.
    if (Terminated()) return false;
    Dormir(100);
  }
}

void TSQLConfig::PrepareConnections() {
  SQliteConnection_.reset();
  RemSQLConnection_.reset();
  localDepth_ = 0;
  remoteDepth_ = 0;
  MainRDAP_.CALVASTRO3_NAME.clear();
  LocalClnts_.clear();
  RemoteClnts_.clear();
  partialLocal_.clear();
  resaveAll_ = false;
  localFault_.reset();
  damagedPending_.reset();
  localUnusable_ = false;
  recoveryTried_ = false;
  rescuing_ = false;
  rescued_ = false;
  rebuildPending_ = false;
  sourceDown_ = false;
  lastSourceError_.clear();
  lastLoadError_.clear();
  keys_ = {};
  lostLoaded_.clear();
  unusableOutputs_.clear();
  conflictsNow_.clear();
  // A day back, so the first check is due at once.
  RemClntsTStamp_ = Now() - 1.0;

  const std::vector<std::string> source = configsql::SourceParams(SQL_config_, AppFolder_);
  if (SQL_config_.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    InternalLog("Using MySQL as source configuration DB:");
  } else {
    const std::string path = configsql::SourceSqlitePath(SQL_config_, AppFolder_);
    std::error_code ec;
    const bool found = std::filesystem::is_regular_file(path, ec);
    InternalLog("Using SQLite as source configuration DB:");
    InternalLog(kDashes30);
    InternalLog(found ? "Database File found..." : "Defined Database file Not found...");
    InternalLog(kDashes30);
  }
  InternalLog(kDashes30);
  InternalLog("Source configuration DB Parameters:");
  for (std::size_t i = 0; i + 1 < source.size(); ++i) InternalLog("    " + db::MaskPasswords(source[i]));
  InternalLog(kDashes30);
  RemSQLConnection_ = db::CreateConnection(source);

  InternalLog("Internal SQLite DB Parameters:");
  const std::vector<std::string> local = configsql::LocalParams(LocalDB_);
  for (std::size_t i = 0; i < 4 && i < local.size(); ++i) InternalLog("    " + local[i]);
  InternalLog(kDashes30);
  SQliteConnection_ = db::CreateConnection(local);
}

void TSQLConfig::Execute() {
  TBaseThread::Execute();
  if (startWaitMs_ > 0) Dormir(startWaitMs_);
  if (Terminated()) return;
  try {
    PrepareConnections();
    LoadAtStart();
    StartServices();
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
  }

  while (!Terminated() && MainServicesStarted_) {
    try {
      Do_Stuff();
    } catch (const std::exception& e) {
      InternalLog(std::string("Error : ") + e.what());
    }
  }

  if (RemSQLConnection_) RemSQLConnection_->Close();
  RemSQLConnection_.reset();
  if (SQliteConnection_) SQliteConnection_->Close();
  SQliteConnection_.reset();
}

void TSQLConfig::LoadAtStart() {
  InternalLog("Checking SQLite config table....");
  auto hold = HoldStore(true);
  recoveryTried_ = false;
  if (const std::optional<LocalFault> damage = ProbeLocalCopy()) {
    RescueLocalCopy(*damage);
  } else if (LocalWrite([this] { return CreateTables(); })) {
    LoadLocalData();
  } else {
    InternalLog("SQLite Table error!!!");
  }
  LoadRemoteData();
}

void TSQLConfig::FileLog(const std::string& line) {
  InternalLog(line);
  Handoff([&] { registry_.LogFile(line); }, HandOff::Reentrant);
}

void TSQLConfig::ReportCut(const std::string& what) {
  if (!told_->cuts.insert(what).second) return;
  FileLog("Config Error : " + what + "; only the first " + std::to_string(db::kDefaultMaxRows) + " are loaded");
}

void TSQLConfig::ReportConflict(const std::string& line) {
  conflictsNow_.insert(line);
  if (told_->conflicts.count(line) > 0) {
    InternalLog(line);
  } else {
    FileLog(line);
  }
}

void TSQLConfig::ReportNotLoaded(const TReaderGroup& group, bool known, const std::string& reason) {
  // A running plant goes on with what it has; its change waits until it can be loaded.
  const std::string line = "Group ID " + configsql::ShownLabel(group.cod_id_group, group.group_name) + " " +
                           (known ? "not reloaded: " : "not started: ") + reason;
  std::string& last = told_->notLoaded[group.cod_id_group];
  if (last == line) return;
  last = line;
  FileLog(line);
}

void TSQLConfig::ReportSourceState(bool listed) {
  const std::string plants = std::to_string(LocalClnts_.size()) + " Group/s";
  if (!listed) {
    if (sourceDown_) return;
    sourceDown_ = true;
    FileLog("Remote DB cannot be read (" + lastSourceError_ + "): " + plants +
            (rescued_ ? " run from what could be read of the damaged local DB" : " run from the local DB"));
    return;
  }
  if (sourceDown_) {
    sourceDown_ = false;
    FileLog("Remote DB read again");
  }
  rescued_ = false;
  if (rebuildPending_ && !localUnusable_) {
    rebuildPending_ = false;
    FileLog("Local DB " + LocalDB_ + " rebuilt from remote DB: " + plants);
  }
}

void TSQLConfig::StartServices() {
  InternalLog(kDashes30);
  InternalLog("Starting MainServices for instance (" + ServiceID_ + ")");
  // The service object hands this call to the main thread itself.
  UntilServed([this] { return registry_.StartMainServices(MainRDAP_); });
  InternalLog(kDashes30);
  MainServicesStarted_ = true;
}

void TSQLConfig::Do_Stuff() {
  const bool requested = checkRequested_.exchange(false);
  if (requested || SecondsBetween(RemClntsTStamp_, Now()) >= checkPeriodSec_) RunCheck();
  // Asleep until the next check is due, or until an operator's stop or restart (or a check
  // asked for) nudges the thread: every mark of the command port comes with a nudge, and a
  // nudge that comes while the thread is busy ends its next wait. A stop that did not take is
  // tried again shortly.
  const int64_t sinceCheck = MilliSecondsBetween(RemClntsTStamp_, Now());
  const int64_t toCheck = std::max<int64_t>(0, int64_t{checkPeriodSec_} * 1000 - sinceCheck);
  const int64_t wait = operatorPending_ ? 100 : std::max<int64_t>(WallClockWaitMs(toCheck), 1);
  Wake().WaitFor(std::chrono::milliseconds(wait));
  operatorPending_ = LocalClientCheck();
}

bool TSQLConfig::RunCheck() {
  InternalLog(kDashes30);
  RemClntsTStamp_ = Now();
  recoveryTried_ = false;
  conflictsNow_.clear();
  InternalLog("Starting periodic config sync check...");
  bool listed = false;
  {
    // Both stores stay open for the whole check.
    auto localHold = HoldStore(true);
    auto remoteHold = HoldStore(false);
    listed = GetRemoteGroups();
    if (listed) {
      if (!RemoteClnts_.empty()) {
        ReadSourceKeys();
        SyncGroups();
      } else {
        InternalLog("No groups assigned on remote DB to this Server...");
        if (!LocalClnts_.empty()) {
          InternalLog("Stopping and removing groups from local config ...");
          if (localUnusable_) {
            // Nothing to delete from: the plants go as they would with the rows.
            ForgetLocalPlants();
          } else if (!LocalWrite([this] { return DeleteAllLocal(); })) {
            InternalLog("Error deleting local info...");
          }
        }
      }
      UpdateRemoteRDAPsList();
      told_->conflicts = std::move(conflictsNow_);
      conflictsNow_.clear();
    }
    // Otherwise nothing was compared: what was reported stays reported.
    ResaveLocalGroups();
    RetryLocalCopy();
  }
  ReportSourceState(listed);
  StartMissingClients();
  InternalLog("Next check in " + std::to_string(checkPeriodSec_) + " seconds");
  ++checksDone_;
  return listed;
}

void TSQLConfig::ResaveLocalGroups() {
  if (!resaveAll_ || localUnusable_) return;
  resaveAll_ = false;
  InternalLog("Rewriting every local Group after an internal table repair...");
  for (const TReaderGroup& g : LocalClnts_) {
    // A record whose local rows could not be read would overwrite them with less.
    if (partialLocal_.count(g.cod_id_group) > 0) continue;
    SaveGroup(g);
  }
}

void TSQLConfig::StartMissingClients() {
  for (const TReaderGroup& rec : LocalClnts_) {
    if (Terminated()) return;
    if (ClientExists(rec.cod_id_group)) continue;
    Handoff([&] {
      if (registry_.IsShuttingDown()) return;
      InternalLog("Starting Group ID : " + configsql::ShownLabel(rec.cod_id_group, rec.group_name));
      registry_.AddClient(rec);
    });
  }
}

void TSQLConfig::SyncGroups() {
  for (std::size_t r = 0; r < RemoteClnts_.size(); ++r) {
    // A thread told to stop leaves the rest to the next start.
    if (Terminated()) return;
    TReaderGroup copy = RemoteClnts_[r];
    const std::string& gid = copy.cod_id_group;
    const bool known = IndexOfLocalGroup(gid) >= 0;
    const bool sameMark = known && GetLocalTimestamp(gid) == copy.updated_timestamp;
    // Another plant taking or giving back a key this one lists changes it as well.
    const configsql::LostKeys lost = keys_.LostBy(gid);
    const auto before = lostLoaded_.find(gid);
    const bool sameKeys = before == lostLoaded_.end() ? lost.Empty() : before->second == lost;
    if (sameMark && sameKeys) continue;

    if (!sameMark) {
      InternalLog(kStars40);
      InternalLog("Group ID : " + configsql::ShownLabel(gid, copy.group_name) + " updated on remote server on " +
                  configsql::ShownText(copy.updated_timestamp));
      InternalLog(kStars40);
    } else {
      InternalLog("Group ID : " + configsql::ShownLabel(gid, copy.group_name) +
                  " reloaded: its duplicated keys on remote server changed");
    }
    if (!LoadGroup(copy, false)) {
      // A row the service refused has been named already.
      if (!lastLoadError_.empty()) ReportNotLoaded(copy, known, lastLoadError_);
      continue;
    }
    // A plant that leaves keys out, or rows it cannot use, is stored without its mark: the
    // next start loads it again from the source, where the conflict may be gone by then, and
    // names those rows again.
    const std::string mark = lost.Empty() && !HasFaultsNamed(gid) ? copy.updated_timestamp : std::string();
    if (!LocalWrite([&] { return SaveGroupAs(copy, mark); }) && !localUnusable_) {
      // Tried again at the next check; a copy that cannot be written at all does not hold
      // the plants back.
      if (!known) ReportNotLoaded(copy, false, "it cannot be written into the local DB");
      continue;
    }
    if (lost.Empty()) {
      lostLoaded_.erase(gid);
    } else {
      lostLoaded_[gid] = lost;
    }
    told_->notLoaded.erase(gid);
    partialLocal_.erase(gid);

    const int idx = IndexOfLocalGroup(gid);
    if (idx >= 0) {
      TReaderGroup& localRec = LocalClnts_[static_cast<std::size_t>(idx)];
      if (localRec.stopped) {
        // Stopped from the command port: the new settings wait for the next start.
        copy.stopped = true;
        localRec = copy;
      } else if (ClientExists(gid)) {
        RestartClient(idx, copy);
      } else {
        localRec = copy;
      }
    } else {
      LocalClnts_.push_back(copy);
    }
  }
}

bool TSQLConfig::LocalClientCheck() {
  if (LocalClnts_.empty()) return false;
  std::vector<std::string> ids;
  ids.reserve(LocalClnts_.size());
  for (const TReaderGroup& g : LocalClnts_) ids.push_back(g.cod_id_group);
  std::vector<TClientStatus> status(ids.size(), TClientStatus::SUnknow);
  Handoff([&] {
    for (std::size_t i = 0; i < ids.size(); ++i) status[i] = registry_.GetClientStatus(ids[i], "");
  }, HandOff::Reentrant);
  bool acted = false;
  for (std::size_t i = 0; i < status.size() && i < LocalClnts_.size(); ++i) {
    if (status[i] == TClientStatus::SMustStop) {
      StopClientbyindex(static_cast<int>(i));
      acted = true;
    } else if (status[i] == TClientStatus::SMustRestart) {
      RestartClient(static_cast<int>(i), LocalClnts_[i]);
      acted = true;
    }
  }
  return acted;
}

void TSQLConfig::StopClientbyindex(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= LocalClnts_.size()) return;
  TReaderGroup& rec = LocalClnts_[static_cast<std::size_t>(index)];
  rec.stopped = true;
  const std::string id = rec.cod_id_group;
  Handoff([&] { registry_.StopClientThreadSync(id, ""); });
}

void TSQLConfig::RestartClient(int index, const TReaderGroup& record) {
  const TReaderGroup keep = record;
  if (index < 0 || static_cast<std::size_t>(index) >= LocalClnts_.size()) return;
  const std::string id = LocalClnts_[static_cast<std::size_t>(index)].cod_id_group;
  bool shuttingDown = true;
  Handoff([&] {
    shuttingDown = registry_.IsShuttingDown();
    if (!shuttingDown) registry_.FreeClient(id);
  });
  Dormir(restartPauseMs_);
  if (Terminated() || shuttingDown) return;
  Handoff([&] {
    TReaderGroup& rec = LocalClnts_[static_cast<std::size_t>(index)];
    rec = keep;
    // A restart runs the plant again, so it no longer counts as stopped by an operator.
    rec.stopped = false;
    InternalLog("Starting Group ID : " + configsql::ShownLabel(rec.cod_id_group, rec.group_name));
    registry_.AddClient(rec);
  });
}

bool TSQLConfig::ClientExists(const std::string& groupId) {
  if (groupId.empty()) return false;
  int idx = -1;
  Handoff([&] { idx = registry_.ClientExists(groupId); }, HandOff::Reentrant);
  return idx >= 0;
}

void TSQLConfig::UpdateRemoteRDAPsList() {
  // The list of other instances is not read from the configuration database; the service's
  // list stays empty.
}

}  // namespace calv
