#pragma once
// A plant's storage thread: every cycle (10 seconds) it takes the plant's finished meters out
// of the device table, writes their rows into the plant's output database (MySQL or SQLite)
// and runs the plant's monthly CSV reports.
//
// Most readings do not travel through the device table: a reader keeps each try in the
// spool of its connection's meter state file and hands over only a notice naming that file.
// The thread writes a spool's rows to the output database in id order, in small batches,
// and removes them from the spool only once the output database has committed them. It
// empties the spools the notices name, and at its start every meter state file of its plant
// found in the common data folder; a spool that still has rows when the output cannot be
// reached is tried again in the next cycle. Only rows of its own plant are taken; a row that
// cannot be read is set aside (kept in the file, logged once), and readings of meters the
// plant no longer has are dropped, as the device table drops them.
//
// Readings handed over in memory (a reader without a usable state file, or a try its state
// file could not keep) are not lost when the output database cannot be reached or fails
// part-way: they stay pending in the thread, one combined entry per meter, and are written
// first in the next cycle. Rows are written in transactions that end at a meter's boundary,
// so a failure part-way through a meter writes none of its rows and the meter is written
// whole (its log rows once) later.
//
// Stopping: when the thread is asked to stop, it runs one last cycle before it ends: it takes
// out what the readers handed over, writes everything pending and empties the spools for a
// short while. What still cannot be written from memory goes back into the device table,
// where the plant's next storage thread (restart, reload) finds it; spooled rows wait in their
// files. So a plant that stops should stop its readers first and its storage thread after
// them.
//
// The thread reaches the device table only through the IDeviceExchange given to it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "db/db.h"
#include "db/sqlite_data.h"
#include "model/records.h"
#include "storage/output_rows.h"

namespace calv {

// Makes a connection from its parameter lines; db::CreateConnection unless a test wraps it.
using TConnectionFactory = std::function<std::unique_ptr<db::Connection>(const std::vector<std::string>&)>;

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
};

class TIndexBuilder;

class TSQLData : public TBaseThread {
 public:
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
  std::size_t SpoolFilesKnown() const { return SpoolFiles.size(); }

 protected:
  void Execute() override;

 private:
  bool OpenOutput();
  void CloseOutput();
  // False when the connection failed: nothing more can be written in this cycle.
  bool ExecStatements(std::vector<TSqlStatement>&& statements);
  bool ExecText(const std::string& sql);
  bool CreateOutputTables();
  void CreateOutputIndexes();
  bool IsConnectionFailure(const db::DbError& e) const;

  // Takes the plant's meters out of the device table: notes the spools they name and holds
  // their readings in Pending, combined per meter.
  void TakeOut();
  // Writes the meters in transactions ending at a meter's boundary; `committed` counts the
  // meters from the front that the database has. False when the output failed part-way.
  bool WriteMeters(std::vector<DevicePtr>& meters, std::size_t& committed);
  // False when the output failed; what was not written stays pending.
  bool WritePending();
  void FindSpoolFiles();
  // The known spools that hold rows of the plant; spools without any are forgotten.
  std::vector<std::string> SpoolFilesWithRows();
  // Writes a spool's rows to the output and removes them from the spool. False when the
  // output failed.
  bool DrainSpool(const std::string& file, std::optional<std::chrono::steady_clock::time_point> until);

  bool InitReportTable();
  TDateTime LoadNextReportDate();
  void PrepareReports();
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
  std::string SqliteFolder;  // folder of an SQLite output database, made when missing
  std::unique_ptr<db::Connection> RemSQLConnection;
  TMeterTimeHelper MeterTimeHelper;
  std::vector<DevicePtr> Pending;
  std::set<std::string> SpoolFiles;  // meter state files without extension
  std::set<std::string> SpoolUnreadable;  // logged once until they can be read again
  std::unordered_set<std::string> ConfiguredKeys;  // the plant's meters, keys in lower case
  bool Stopping = false;  // the last cycle runs
  bool IndexesDone = false;
  // Builds a MySQL output's missing indexes beside the cycles; stopped with the object.
  std::unique_ptr<TIndexBuilder> IndexBuilder;

  TAutoReport AutoReport;
  std::unique_ptr<TSQLiteData> StorageConfig;
  TDateTime reportDate = 0;
  std::vector<std::string> DevIDAssigned;
  std::vector<std::string> DevCups;
  std::vector<std::string> ReportStems;
  std::vector<std::vector<std::string>> GridMeter;
};

// The storage thread's identity: "SQLStorage", the output connection's identifier and name,
// owned by the plant.
Tdata StorageIdentity(const TReaderGroup& plant);

}  // namespace calv
