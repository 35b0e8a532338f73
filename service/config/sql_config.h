#pragma once
// The configuration thread: loads the instance and its plants from the source configuration
// database, keeps an encrypted local copy of them so plants can run while the source cannot
// be reached, starts the main services, and then checks the source periodically for changed
// plants and acts on the stop and restart requests of the command port.
//
// Everything below runs on the thread itself; the plant registry is reached only through the
// blocking hand-off to the main thread. The store and loader operations are public so they
// can be driven one by one (after PrepareConnections) by tests and benchmarks.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "config/config_sql.h"
#include "db/db.h"
#include "model/records.h"

namespace calv {

// What the log file was told about the configuration, kept by the service across reloads, so
// that a reload names only what is new or changed. One configuration thread uses it at a time.
struct TConfigFaultsTold {
  // Per plant, what its last load named of its rows.
  std::map<std::string, std::set<std::string>> rows;
  // Per plant, the last line on why it could not be started or reloaded.
  std::map<std::string, std::string> notLoaded;
  // Lists longer than the loaders take.
  std::set<std::string> cuts;
  // Keys listed twice, as the last check that compared them found them.
  std::set<std::string> conflicts;
  // Values of the instance's row named.
  std::set<std::string> instance;
};

class TSQLConfig : public TBaseThread {
 public:
  static constexpr int kCheckPeriodSec = 60;
  static constexpr int kRestartPauseMs = 3000;
  static constexpr int kStartWaitMs = 1000;

  TSQLConfig(const Tdata& id, IPlantRegistry& registry, const std::string& appFolder, const std::string& localDB,
             const TSql_config& source, int checkPeriodSec = kCheckPeriodSec, int restartPauseMs = kRestartPauseMs);

  // Timings; set them before Start().
  void SetCheckPeriod(int seconds) { checkPeriodSec_ = seconds; }
  void SetRestartPause(int ms) { restartPauseMs_ = ms; }
  void SetStartWait(int ms) { startWaitMs_ = ms; }
  // What earlier configuration threads of the service told the log file; without it the
  // thread starts knowing of nothing said. Set before Start().
  void KeepToldIn(std::shared_ptr<TConfigFaultsTold> told) {
    if (told) told_ = std::move(told);
  }
  int CheckPeriod() const { return checkPeriodSec_; }

  // Makes the next pass run the periodic check whatever the time (any thread).
  void RequestCheck() {
    checkRequested_ = true;
    Wake().Nudge();
  }
  // Periodic checks completed so far (any thread).
  int ChecksDone() const { return checksDone_.load(); }

  // Builds both connections and logs their parameters (the set-up steps of the thread).
  void PrepareConnections();
  // The loads of the thread's start: table check, local copy, then the source (one open of
  // the local copy for all of it).
  void LoadAtStart();

  // --- Local copy -----------------------------------------------------------------------
  bool CreateTables();
  bool ExecLocal(const configsql::SqlStatement& statement);
  bool ExecLocal(const std::string& statement) { return ExecLocal(configsql::SqlStatement{statement, {}}); }
  bool ReplaceInto(const std::string& table, const configsql::RowValues& rest);
  void SaveInstance();
  bool SaveSqlConfig(const TSql_config& config);
  bool SaveForward(const TforwardDef& def);
  bool SaveGroup(const TReaderGroup& group);
  bool DeleteAllLocal();
  // The local plants are gone: forgets them and has the registry stop and free every plant.
  void ForgetLocalPlants();

  // --- Loading --------------------------------------------------------------------------
  void LoadLocalData();
  void LoadRemoteData();
  bool LoadInstance(const std::string& instanceId, bool local, TRDAPInfo& info);
  static void SetDefaultInstance(TRDAPInfo& info);
  bool GetRemoteGroups();
  bool LoadGroup(TReaderGroup& group, bool local);
  // Reads the output definition into `config`, only when its whole row can be read (lines
  // about values it still uses go to `mistakes`); otherwise `config` stays without identifier
  // and the result says why the row cannot be read.
  // A row that cannot be read is given in `held` as the store holds it.
  std::string LoadSqlConfig(db::Connection& query, const std::string& sqlConnection, TSql_config& config,
                            std::vector<std::string>& mistakes,
                            std::optional<configsql::RowValues>* held = nullptr);
  void LoadForward(db::Connection& query, const std::string& forwardId, TforwardDef& def);
  void AddDevice(Tconnection& conx, DevicePtr meter);
  static int CountDevices(const Tconnection& conx, std::optional<DeviceClass> cls = std::nullopt);
  static std::string CleanName(const std::string& text) { return configsql::CleanName(text); }
  std::string NormalizeDateTime(const std::string& text) const;
  std::string NormalizeTime(const std::string& text) const;
  bool IsGroupStopped(const std::string& groupId) const;
  std::string GetLocalTimestamp(const std::string& groupId) const;
  int IndexOfLocalGroup(const std::string& groupId) const;

  // --- Synchronisation ------------------------------------------------------------------
  void StartServices();
  void Do_Stuff();
  // The periodic check itself (the first step of Do_Stuff when due); false when the source's
  // plant list could not be read.
  bool RunCheck();
  void SyncGroups();
  // Acts on the plants an operator asked to stop or restart; true when there were any.
  bool LocalClientCheck();
  void StopClientbyindex(int index);
  void RestartClient(int index, const TReaderGroup& record);
  bool ClientExists(const std::string& groupId);
  void UpdateRemoteRDAPsList();
  // Hands a call to the main thread. A registry call refused while the main thread waits
  // inside an operation is tried again shortly, until it runs or this thread is told to stop;
  // true when it ran.
  bool Handoff(const std::function<void()>& call, HandOff kind = HandOff::Registry);
  // Makes a hand-off, and makes it again while it is refused (Busy); the same result.
  bool UntilServed(const std::function<Served()>& handOff);

  // --- State ----------------------------------------------------------------------------
  // Touch these only while the thread is not running (or from its own hand-offs).
  std::vector<TReaderGroup>& LocalClnts() { return LocalClnts_; }
  std::vector<TReaderGroup>& RemoteClnts() { return RemoteClnts_; }
  TRDAPInfo& MainRDAP() { return MainRDAP_; }
  const std::string& ServiceID() const { return ServiceID_; }
  const std::string& LocalDB() const { return LocalDB_; }
  bool MainServicesStarted() const { return MainServicesStarted_.load(); }
  db::Connection* LocalConnection() const { return SQliteConnection_.get(); }
  db::Connection* RemoteConnection() const { return RemSQLConnection_.get(); }

 protected:
  void Execute() override;

 private:
  // Keeps a connection open across a chain of statements: the outermost holder closes it.
  // Opening the local copy derives its key, which is slow, so whole chains share one open.
  class Hold {
   public:
    Hold(db::Connection* conn, int& depth) : conn_(conn), depth_(depth) { ++depth_; }
    ~Hold() {
      if (--depth_ == 0 && conn_ != nullptr) conn_->Close();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    db::Connection* conn_;
    int& depth_;
  };

  // Transaction helpers of the local copy; failures are logged, not thrown.
  bool BeginLocal();
  void EndLocal(bool& ok);

  // What is wrong with the local copy file itself, as opposed to one statement.
  struct LocalFault {
    std::string reason;
    bool damaged;  // unreadable: set aside for good; otherwise it may still be read
  };
  // Reads the whole file as it is on disk; nothing when it is sound or missing.
  std::optional<LocalFault> ProbeLocalCopy();
  // Notes an error of the local copy that concerns the file rather than the statement.
  void NoteLocalError(const std::exception& e);
  // The fault noted since the last write began, or else what a probe finds.
  std::optional<LocalFault> LocalCopyFault();
  // Runs a write of the local copy; when the file is at fault, sets it aside, rebuilds it
  // once per check and runs the write again. False also while the copy cannot be written.
  bool LocalWrite(const std::function<bool()>& write);
  // Sets the file aside (renamed, never deleted) and writes a fresh one with everything
  // the thread holds; when even that fails the thread goes on without a local copy.
  bool RecoverLocalCopy(const LocalFault& fault);
  // At start: keeps what a damaged file still gives, then replaces the file.
  void RescueLocalCopy(const LocalFault& fault);
  bool WriteWholeCopy();
  bool WriteInstance();
  void EnterUnusable(const std::string& reason);
  // End of every check while the copy cannot be written: tries once more.
  void RetryLocalCopy();
  std::string SetAsideName() const;

  bool SaveGroupAs(const TReaderGroup& group, const std::string& mark);
  // The change mark written for a plant: none for one whose local rows are incomplete, or
  // whose load named rows it could not use, so the next start loads it again from the source.
  std::string StoredMark(const TReaderGroup& group) const;

  // A line for the thread's log and the service log file.
  void FileLog(const std::string& line);
  // A list longer than the loaders take: said once in the log file, with what is left out.
  void ReportCut(const std::string& what);
  // Duplicate keys: in the thread's log at every check, in the log file when new.
  void ReportConflict(const std::string& line);
  // A plant the check could not start, or whose change it could not load, in the log file
  // once per reason.
  void ReportNotLoaded(const TReaderGroup& group, bool known, const std::string& reason);
  void ReportSourceState(bool listed);
  // Every connection and meter key of the source, for the duplicate check.
  void ReadSourceKeys();

  db::Connection& Store(bool local);
  Hold HoldStore(bool local);
  std::string StoreWord(bool local) const { return local ? "local" : "remote"; }

  void ResaveLocalGroups();
  void StartMissingClients();
  // The steps of LoadGroup, in their order. Each logs its own lines; a failure of the store
  // is thrown to LoadGroup.
  struct GroupLoad;
  // The plant's own row; false (logged, and kept as the last load error) when it is missing or
  // unreadable.
  bool ReadGroupRow(const GroupLoad& at, TReaderGroup& group);
  // The plant's report settings; those that cannot be read are named in `mistakes`.
  // Refuses the plant being loaded for a fault of its row, said once in the log file; the
  // last load error is then empty.
  void RefuseGroup(const GroupLoad& at, const std::string& detail);
  static void ReadAutoReport(const db::Row& row, TAutoReport& report, std::vector<std::string>& mistakes);
  void LoadGroupForward(const GroupLoad& at, TReaderGroup& group);
  // The output definition the plant names; one without is said in the log file.
  void LoadGroupOutput(const GroupLoad& at, TReaderGroup& group);
  // A list of the plant's rows, cut to the loaders' limit (said once, as the owner's items);
  // false when it could not be read from a damaged local copy, whose loading takes what comes.
  bool ReadGroupList(const GroupLoad& at, const configsql::SqlStatement& query, const std::string& owner,
                     const std::string& items, db::ResultSet& rows);
  void LoadGroupConnections(const GroupLoad& at, TReaderGroup& group);
  void LoadConnectionMeters(const GroupLoad& at, Tconnection& conx);
  void LogGroupConnections(const GroupLoad& at, const TReaderGroup& group);
  // Mistakes of the row the connection is still read with go to `mistakes`; a row that cannot
  // be read throws.
  void ReadConnectionRow(const db::Row& row, const std::string& groupId, Tconnection& conx,
                         std::vector<std::string>& mistakes);
  // Mistakes of the row the meter is still read with go to `mistakes`.
  DevicePtr ReadMeterRow(const db::Row& row, const std::string& groupId, std::vector<std::string>& mistakes);
  // A row of the plant being loaded that cannot be used as it stands: in the thread's log at
  // every load, in the log file unless the plant's previous load named the same value already,
  // whatever follows from it this time (`consequence`).
  void ReportRowFault(const GroupLoad& at, const std::string& subject, const std::string& detail,
                      const std::string& consequence = {});
  // A line about the plant being loaded, in the log file unless its previous load named the
  // same `key`.
  void NameOnce(const GroupLoad& at, const std::string& key, const std::string& line);
  // The plant's last load named rows it could not use.
  bool HasFaultsNamed(const std::string& groupId) const;

  IPlantRegistry& registry_;
  TSql_config SQL_config_;
  std::string LocalDB_;
  std::string AppFolder_;
  std::string ServiceID_;

  std::unique_ptr<db::Connection> SQliteConnection_;
  std::unique_ptr<db::Connection> RemSQLConnection_;
  int localDepth_ = 0;
  int remoteDepth_ = 0;

  TRDAPInfo MainRDAP_;
  std::vector<TReaderGroup> LocalClnts_;
  std::vector<TReaderGroup> RemoteClnts_;
  TDateTime RemClntsTStamp_ = 0;
  std::atomic<bool> MainServicesStarted_{false};

  // A table of the local copy was dropped and created again: every plant gets written again
  // at the end of the current check, so no plant's rows stay lost.
  bool resaveAll_ = false;
  // Plants of LocalClnts whose local rows could not be read completely; their partial record
  // must not overwrite those rows.
  std::set<std::string> partialLocal_;

  // Health of the local copy.
  std::optional<LocalFault> localFault_;
  bool lastStatementFileError_ = false;       // the last failed statement failed on the file
  std::optional<LocalFault> damagedPending_;  // a damaged file that could not be set aside yet
  bool localUnusable_ = false;                // plants run from memory; written when possible
  bool recoveryTried_ = false;                // one rebuild per check at most
  bool rescuing_ = false;                     // reading a damaged file: take what comes
  bool rescued_ = false;                      // the plants came from a damaged file
  bool rebuildPending_ = false;
  bool sourceDown_ = false;
  std::string lastSourceError_;
  std::string lastLoadError_;
  std::shared_ptr<TConfigFaultsTold> told_ = std::make_shared<TConfigFaultsTold>();

  // Keys listed twice in the source, as found at the last check, and what each plant's
  // record left out when it was loaded.
  configsql::KeyConflicts keys_;
  std::map<std::string, configsql::LostKeys> lostLoaded_;
  // The output definition a plant names when it cannot be used: its identifier and its row as
  // the store it was loaded from holds it (none when that store has no such row). The local
  // copy keeps them as they are, so that the next start says the same of them.
  struct NamedOutput {
    std::string id;
    std::optional<configsql::RowValues> row;
  };
  std::map<std::string, NamedOutput> unusableOutputs_;
  // Keys listed twice found by the check under way.
  std::set<std::string> conflictsNow_;

  int checkPeriodSec_;
  int restartPauseMs_;
  int startWaitMs_ = kStartWaitMs;
  std::atomic<bool> checkRequested_{false};
  // The last look at the plants found an operator's stop or restart to act on.
  bool operatorPending_ = false;
  std::atomic<int> checksDone_{0};
};

}  // namespace calv
