#pragma once
// A plant's storage thread: every cycle (10 seconds) it takes the plant's finished meters out
// of the device table, writes their rows into the plant's output database (MySQL or SQLite)
// and runs the plant's monthly CSV reports. Most readings reach it through the spools of the
// meter state files (storage/spool_drain.h); the device table hands over a notice for them.
//
// Readings handed over in memory (a reader without a usable state file, or a try its state
// file could not keep) are not lost when the output database cannot be reached or fails
// part-way: they stay pending in the thread, one combined entry per meter, and are written
// first in the next cycle (storage/output_writer.h says how a meter is written whole). Those
// the output refuses for a reason of its own wait apart, and so do refused spool rows in their
// files: all of them are tried again an hour after the refusal (a grant revoked for a while
// heals by itself), and by the plant's next storage thread.
//
// An output that cannot be reached is said in the log file once, with the reason, and so is
// its return, with how long it lasted; the rings hear of every cycle it is away.
//
// Stopping: when the thread is asked to stop, it runs one last cycle before it ends: it takes
// out what the readers handed over, writes everything pending and empties the spools for a
// short while (kStopDrainBudget from the stop), looked at between statements. No wait on the
// output goes on past that while either, whether the stop finds the thread connecting, waiting
// for a reply or for a lock, or idle (then the last cycle connects anew); nor does a wait for a
// meter state file that another program holds, and after the stop such a file costs a moment. What still cannot be
// written from memory goes back into the device table, where the plant's next storage thread
// (restart, reload) finds it; spooled rows wait in their files. So a plant that stops should
// stop its readers first and its storage thread after them.
//
// The thread reaches the device table only through the IDeviceExchange given to it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/outage_watch.h"
#include "db/db.h"
#include "db/sqlite_data.h"
#include "model/records.h"
#include "storage/index_builder.h"
#include "storage/output_rows.h"
#include "storage/output_tables.h"
#include "storage/output_writer.h"
#include "storage/reports.h"
#include "storage/spool_drain.h"

namespace calv {

// How long a stop lets a storage thread go on writing to its output.
inline constexpr std::chrono::seconds kStopDrainBudget{2};

struct TStorageOptions {
  // Time from the start of one cycle to the start of the next.
  std::chrono::milliseconds Period{10000};
  TConnectionFactory Connect;
  // Makes the connections of the MySQL index builder (the engine's own when empty).
  TConnectionFactory ConnectIndexBuilder;
  // A transaction is committed at the first meter boundary after this many statements; 0
  // takes the engine's own measure. SQLite pays a file sync per commit, so it commits
  // rarely; MySQL keeps the locks of a transaction until it ends, so it commits each meter.
  std::size_t StatementsPerCommit = 0;
  // How long a statement on a meter state file waits for a lock another program holds.
  int StateFileBusyTimeoutMs = kStateFileBusyTimeoutMs;
  // The clock that measures the stop's while and the hour after which refused readings are
  // tried again (the waits on the output are real waits, bounded by the real clock as well).
  std::function<std::chrono::steady_clock::time_point()> Clock = [] { return std::chrono::steady_clock::now(); };
  // How long, on the real clock, the output's waits and those on meter state files may go on
  // after a stop. Tests that measure the stop's while on a clock of their own lengthen it, so
  // that a slow disk does not end their while before their clock does.
  std::chrono::milliseconds StopWaitLimit = kStopDrainBudget;
};

class TSQLData : public TBaseThread {
 public:
  // How long after a refusal the refused readings are tried again.
  static constexpr std::chrono::hours kRefusedRetry{1};

  // AFolder is the program's folder (an SQLite output database named relatively lies
  // there); ACommonFolder holds the report state file.
  TSQLData(const Tdata& AIDdata, const TReaderGroup& APlanta, const std::string& AFolder,
           const std::string& ACommonFolder, IDeviceExchange& Devices, TStorageOptions Options = {});
  // Stops and joins the thread when its owner has not done so yet (the last cycle runs).
  ~TSQLData() override;

  // The thread's steps. The thread runs them itself; a test may run them on its own thread
  // instead of starting the thread.
  //
  // Sets up the output connection and the reports, logging what it uses. False (logged)
  // when the thread cannot work.
  bool PrepareOutput();
  // One storage cycle.
  void Do_Stuff();
  // Writes the monthly reports when they are due.
  void RunAutoReport();
  // The last cycle of a stopping thread: takes out and writes what is left; hands back to
  // the device table what cannot be written.
  void StoreBeforeEnd();

  // Meters taken out of the device table and not written yet (one entry per meter). Only on
  // the thread that runs the steps.
  std::size_t PendingMeters() const { return Pending.size(); }
  // Meter state files whose spool may hold rows of the plant. Likewise.
  std::size_t SpoolFilesKnown() const { return Drain.Known(); }

 protected:
  void Execute() override;
  // Bounds the output's waits by the stop's while, and ends an index build.
  void OnTerminate() override;

 private:
  // The output connection's parameters, as the log shows them (but the last); an SQLite
  // output's folder is made.
  std::vector<std::string> OutputParams(std::string& sqliteFolder);
  bool CreateOutputTables();
  void CreateOutputIndexes();
  // Whether the output has the index; throws db::DbError when the output fails.
  bool HasIndex(const TOutputIndex& index);
  // How far back a try's log row looks for itself: the whole table once its lookup index is
  // there, the newest rows until then. False when the output failed.
  bool ChooseLogCheck();
  // Takes the plant's meters out of the device table: notes the spools they name and holds
  // their readings in Pending, combined per meter.
  void TakeOut();
  // The cycle's writing, on an open output; false when the output was lost.
  bool WriteAll(const std::vector<std::string>& spools);
  // False when the output failed; what was not written stays pending.
  bool WritePending();
  void SettlePending(std::vector<TMeterFate>& fates);
  // Keeps a meter the output refused until it is tried again.
  void HoldRefused(DevicePtr meter, const std::string& reason);
  // When the hour since a refusal has passed: the refused readings are written again in this
  // cycle, those held here first.
  void RetryRefused();
  // After a cycle that wrote: the log file hears when the refused readings went in after all,
  // once every spool was gone through (none passed over busy, none left by a stop).
  void JudgeRetry();
  // Between statements of a drain: a stop request, or the end of the last cycle's while.
  TStopCheck DrainStop() const;
  void OutputFailed();
  void OutputReached();
  void SayRefused(const std::string& reason);
  // The plant names an output definition the configuration could use; without one nothing
  // is connected to, and what is taken out waits.
  bool HasOutput() const { return !SQL_config.SQL_CONNECTION.empty(); }
  // "Plant ID : <id> (<name>) - ", ahead of the plant's log-file lines.
  std::string PlantLine() const;

  bool InitReportTable();
  TDateTime LoadNextReportDate();
  void PrepareReports();
  // One report of one meter; false when it could not be made.
  bool WriteMeterReport(const TReportKind& kind, std::size_t m, TDateTime now, std::size_t& rowsFound);
  bool WriteCsvReport(const std::string& path, const std::string& cups, int lastIndex);
  void SaveNextReportDate(TDateTime date);

  IDeviceExchange& Devices;
  const TStorageOptions Options;

  TSql_config SQL_config;
  std::string COD_ID_PLANTA;
  std::string NombrePlanta;
  std::string AppFolder;
  std::string CommonFolder;
  std::vector<std::string> ConnectionParams;
  TOutputWriter Output;
  TSpoolDrain Drain;
  std::vector<DevicePtr> Pending;
  std::vector<DevicePtr> Refused;  // one entry per meter, until they are tried again
  bool Stopping = false;  // the last cycle runs
  std::chrono::steady_clock::time_point StopBy{};  // the end of the last cycle's while
  bool IndexesDone = false;
  bool LogIndexThere = false;
  bool NewestLogRowsSaid = false;
  // Builds a MySQL output's missing indexes beside the cycles; stopped by the stop request.
  // Made on the thread, under the lock that the stop request takes.
  std::unique_ptr<TIndexBuilder> IndexBuilder;
  std::mutex IndexBuilderMutex;
  TOutageWatch OutputWatch;
  bool RefusalSaid = false;  // a refusal went to the log file, and the output has not taken it since
  std::optional<std::chrono::steady_clock::time_point> RetryRefusedAt;  // by Options.Clock
  // Refused readings were given another try, and none was refused again since.
  bool Retrying = false;

  TAutoReport AutoReport;
  std::unique_ptr<TSQLiteData> StorageConfig;
  TDateTime reportDate = 0;
  std::vector<std::string> DevIDAssigned;
  std::vector<std::string> DevCups;
  std::vector<std::string> ReportStems;
  std::vector<std::vector<std::string>> GridMeter;
};

Tdata StorageIdentity(const TReaderGroup& plant);

}  // namespace calv
