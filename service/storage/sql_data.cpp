#include "storage/sql_data.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "model/held_readings.h"
#include "storage/output_tables.h"
#include "storage/reports.h"

namespace calv {

namespace {

constexpr std::size_t kSqliteStatementsPerCommit = 20000;
// How many of the newest log rows (counted at each cycle) a try's log row is looked for among
// while the table has no lookup index: those of tries written just before (a commit whose
// answer was lost, a restart), with room to spare for other writers of the same output. A few
// milliseconds a row.
constexpr int64_t kNewestLogRows = 10000;

std::size_t StatementsPerCommit(const TStorageOptions& options, TSQL_Server_type dialect) {
  if (options.StatementsPerCommit != 0) return options.StatementsPerCommit;
  return dialect == TSQL_Server_type::DBMySQL ? 1 : kSqliteStatementsPerCommit;
}

std::vector<std::string> MeterKeys(const TReaderGroup& plant) {
  std::vector<std::string> keys;
  for (const Tconnection& conx : plant.conexiones) {
    for (const DevicePtr& dev : conx.DISPOSITIVOS) {
      if (const TContador* meter = dev.AsContador()) keys.push_back(meter->COD_ID_UNIQUE);
    }
  }
  return keys;
}

// The newer entry of a meter takes the readings of the one waiting: one entry per meter
// however long the output is away.
void CombineInto(std::vector<DevicePtr>& held, DevicePtr dev, std::size_t& dropped) {
  const auto same = std::find_if(held.begin(), held.end(), [&](const DevicePtr& p) {
    return p->COD_ID_UNIQUE == dev->COD_ID_UNIQUE;
  });
  dropped = 0;
  if (same == held.end()) {
    held.push_back(std::move(dev));
    return;
  }
  dropped = CombineHeld(*same->AsContador(), *dev.AsContador());
  *same = std::move(dev);
}

}  // namespace

TSQLData::TSQLData(const Tdata& AIDdata, const TReaderGroup& APlanta, const std::string& AFolder,
                   const std::string& ACommonFolder, IDeviceExchange& Devices_, TStorageOptions Options_)
    : TBaseThread(AIDdata),
      Devices(Devices_),
      Options(std::move(Options_)),
      SQL_config(APlanta.sql_connection),
      COD_ID_PLANTA(AIDdata.OwnerID),
      NombrePlanta(APlanta.group_name),
      AppFolder(AFolder),
      CommonFolder(ACommonFolder),
      Output(*this, SQL_config.SQL_SERVER_TYPE, StatementsPerCommit(Options, SQL_config.SQL_SERVER_TYPE)),
      Drain(*this, COD_ID_PLANTA, MeterKeys(APlanta), Options.StateFileBusyTimeoutMs,
            [this](const std::string& reason) { SayRefused(reason); }),
      AutoReport(APlanta.AutoReport) {
  for (const Tconnection& conx : APlanta.conexiones) {
    for (const DevicePtr& dev : conx.DISPOSITIVOS) {
      const TContador* meter = dev.AsContador();
      if (meter == nullptr) continue;
      DevIDAssigned.push_back(meter->COD_ID);
      DevCups.push_back(meter->conf.cups);
    }
  }
  ReportStems = ReportFileStems(NombrePlanta, DevIDAssigned, DevCups);
}

TSQLData::~TSQLData() {
  Terminate();
  WaitFor();
  IndexBuilder.reset();
}

void TSQLData::OnTerminate() {
  // A wait under way (connecting to a server that stopped answering, a reply, a lock on the
  // output or on a meter state file) ends with the stop's while; the last cycle's output
  // connection inherits the deadline, and its state files wait no longer than troubled ones.
  const auto deadline = std::chrono::steady_clock::now() + Options.StopWaitLimit;
  Output.EndWaitsBy(deadline);
  Drain.StopWaiting(deadline);
  std::lock_guard lock(IndexBuilderMutex);
  if (IndexBuilder) IndexBuilder->Stop();
}

void TSQLData::Execute() {
  TBaseThread::Execute();
  InternalLog(" SQL Data Storage is starting... ");
  InternalLog(kStorageRule);
  if (PrepareOutput()) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastCheck{};
    bool first = true;
    while (!Terminated()) {
      if (!first && Wake().WaitUntil(lastCheck + Options.Period, false) != TWakeSignal::Woken::Timeout) continue;
      first = false;
      lastCheck = Clock::now();
      try {
        Do_Stuff();
        RunAutoReport();
      } catch (const std::exception& e) {
        InternalLog(std::string("Error : ") + e.what());
      }
    }
    try {
      StoreBeforeEnd();
    } catch (const std::exception& e) {
      InternalLog(std::string("Error : ") + e.what());
    }
  }
  StorageConfig.reset();
  Output.Close();
  Output.Use(nullptr, "");
}

bool TSQLData::PrepareOutput() {
  try {
    if (HasOutput()) {
      std::string sqliteFolder;
      ConnectionParams = OutputParams(sqliteFolder);
      InternalLog(kStorageRule);
      InternalLog("Source configuration DB Parameters:");
      for (std::size_t i = 0; i + 1 < ConnectionParams.size(); ++i) {
        InternalLog("    " + db::MaskPasswords(ConnectionParams[i]));
      }
      InternalLog(kStorageRule);
      Output.Use(Options.Connect ? Options.Connect(ConnectionParams) : db::CreateConnection(ConnectionParams),
                 sqliteFolder);
    } else {
      // Said in the log file when the plant was loaded. No output is guessed: the readings
      // wait in their spools until the plant names one that can be used.
      InternalLog("No usable output DB is named for this plant: readings are kept until one is");
    }
    PrepareReports();
    Drain.FindFiles(CommonFolder);
    InternalLog(kStorageRule);
    return true;
  } catch (const std::exception& e) {
    InternalLog("Error : " + db::MaskPasswords(e.what()));
    return false;
  }
}

std::vector<std::string> TSQLData::OutputParams(std::string& sqliteFolder) {
  if (SQL_config.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    InternalLog("Using MySQL as data output DB:");
    return {"Database=" + SQL_config.DATABASE, "User_Name=" + SQL_config.USERNAME,
            "Password=" + SQL_config.PASSWORD, "Server=" + SQL_config.HOSTNAME,
            "Port=" + std::to_string(SQL_config.PORT), "DriverID=MySQL"};
  }
  InternalLog("Using SQLite as data output DB:");
  std::filesystem::path file(SQL_config.DATABASE);
  if (!file.is_absolute()) file = std::filesystem::path(AppFolder) / file;
  sqliteFolder = file.parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(sqliteFolder, ec);
  std::vector<std::string> params = {"Database=" + file.string(), "OpenMode=CreateUTF8", "foreign_keys = ON",
                                     "DateTimeFormat=Binary"};
  if (!SQL_config.PASSWORD.empty()) params.push_back("Password=aes-256:" + SQL_config.PASSWORD);
  params.push_back("DriverID=SQLite");
  return params;
}

bool TSQLData::CreateOutputTables() {
  std::vector<TSqlStatement> statements;
  for (auto& sql : CreateTables(SQL_config.SQL_SERVER_TYPE)) statements.push_back({std::move(sql), {}});
  if (!Output.Run(std::move(statements))) return false;
  if (!IndexesDone) CreateOutputIndexes();
  return Output.Connection()->IsOpen() && ChooseLogCheck();
}

bool TSQLData::HasIndex(const TOutputIndex& index) {
  return OutputHasIndex(*Output.Connection(), index, SQL_config.SQL_SERVER_TYPE);
}

bool TSQLData::ChooseLogCheck() {
  try {
    if (!LogIndexThere) LogIndexThere = HasIndex(TasksIndex());
    if (LogIndexThere) {
      Output.CheckLogRowsAfter(kWholeLogTable);
      return true;
    }
    // The key's newest value, read from the key itself: at once, however large the table.
    const db::ResultSet newest = Output.Connection()->Query("SELECT MAX(id) AS n FROM t_iec870_executed_tasks");
    const int64_t from = std::max<int64_t>(0, (newest.Empty() ? 0 : newest[0].AsInt64("n")) - kNewestLogRows);
    if (from > 0 && !NewestLogRowsSaid) {
      NewestLogRowsSaid = true;
      InternalLog("Log rows are looked for among the newest " + std::to_string(kNewestLogRows) +
                  " only until the index of t_iec870_executed_tasks is there");
    }
    Output.CheckLogRowsAfter(from);
    return true;
  } catch (const db::DbError& e) {
    // The whole table is read then: slow, but the readings go in.
    InternalLog("SQL Error : " + db::MaskPasswords(e.what()));
    Output.CheckLogRowsAfter(kWholeLogTable);
    return Output.Connection()->IsOpen();
  }
}

// Once per thread: without them every row's duplicate test reads its whole table. A failure
// only costs speed, so it is logged and not tried again until the thread starts anew. MySQL
// builds them beside the cycles (TIndexBuilder); SQLite, whose writers lock the whole file
// anyway, here, before the rows: on a large table that takes the first cycle a while, and a
// stop ends it (the next start builds it again).
void TSQLData::CreateOutputIndexes() {
  // A stopping thread has no time for them: its last cycle writes what it can.
  if (Stopping) return;
  if (SQL_config.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    std::lock_guard lock(IndexBuilderMutex);
    if (Terminated()) return;
    IndexesDone = true;
    IndexBuilder = std::make_unique<TIndexBuilder>(ConnectionParams, Options.ConnectIndexBuilder,
                                                   [this](const std::string& line) { InternalLog(line); });
    return;
  }
  try {
    // The build sorts in temporary files: a sort held in memory takes memory as large as the
    // table, and one step of it runs for seconds on a large table, deaf to a stop.
    Output.Connection()->Execute("PRAGMA temp_store = FILE");
    for (const TOutputIndex& index : OutputIndexes()) {
      if (HasIndex(index)) continue;
      const std::string what = "index " + index.Name + " on " + index.Table;
      InternalLog("Building " + what + "; readings wait meanwhile");
      const auto started = std::chrono::steady_clock::now();
      if (!Output.Run({{CreateIndexStatement(index, SQL_config.SQL_SERVER_TYPE), {}}})) return;
      if (!HasIndex(index)) {
        InternalLog("Could not build " + what + ", tried again at the next start");
        continue;
      }
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      InternalLog("Built " + what + " in " + std::to_string(took.count()) + " s");
    }
    IndexesDone = true;
  } catch (const db::DbError& e) {
    InternalLog("Remote SQL Server connection error : " + db::MaskPasswords(e.what()));
  }
}

void TSQLData::TakeOut() {
  std::vector<DevicePtr> taken = Devices.TakeMeters(COD_ID_PLANTA);
  for (DevicePtr& dev : taken) {
    TContador* meter = dev.AsContador();
    if (meter == nullptr) continue;
    if (!meter->SpoolFile.empty()) {
      Drain.Note(meter->SpoolFile);
      meter->SpoolFile.clear();
    }
    if (!HoldsSomething(*meter)) continue;  // a notice only
    const std::string id = meter->COD_ID;
    std::size_t dropped = 0;
    CombineInto(Pending, std::move(dev), dropped);
    if (dropped > 0) {
      InternalLog("Output DB not reached for long: " + std::to_string(dropped) + " oldest reading/s of meter " + id +
                  " dropped, the meter reads them again");
    }
  }
}

void TSQLData::Do_Stuff() {
  TakeOut();
  if (!HasOutput()) return;
  RetryRefused();
  const std::vector<std::string> spools = Drain.FilesWithRows();
  if (Pending.empty() && spools.empty()) return;
  try {
    if (!Output.Open() || !CreateOutputTables()) {
      if (!Pending.empty()) {
        InternalLog("Output DB not reached: " + std::to_string(Pending.size()) +
                    " meter/s kept to be written in the next cycle");
      }
      if (!spools.empty()) {
        InternalLog("Output DB not reached: " + std::to_string(spools.size()) +
                    " spool/s of readings kept to be written in the next cycle");
      }
      OutputFailed();
    } else if (WriteAll(spools)) {
      OutputReached();
      JudgeRetry();
    } else {
      OutputFailed();
    }
  } catch (...) {
    Output.Close();
    throw;
  }
  Output.Close();
}

bool TSQLData::WriteAll(const std::vector<std::string>& spools) {
  if (!WritePending()) return false;
  // The last cycle's spools share one short while, counted from their first row.
  const TStopCheck stop = DrainStop();
  for (const std::string& file : spools) {
    const TWriteEnd end = Drain.Drain(file, Output, stop);
    if (end == TWriteEnd::OutputLost) return false;
    if (end == TWriteEnd::Stopped) break;
  }
  return true;
}

TStopCheck TSQLData::DrainStop() const {
  if (!Stopping) return [this] { return Terminated(); };
  return [this] { return Options.Clock() > StopBy; };
}

bool TSQLData::WritePending() {
  std::vector<TMeterFate> fates;
  TWriteEnd end = TWriteEnd::Done;
  // Whatever goes wrong, what was committed is not written again.
  try {
    end = Output.Write(Pending, fates, [] { return false; });
  } catch (...) {
    SettlePending(fates);
    throw;
  }
  SettlePending(fates);
  if (end == TWriteEnd::Done) return true;
  InternalLog("Output DB not reached: " + std::to_string(Pending.size()) +
              " meter/s kept to be written in the next cycle");
  return false;
}

void TSQLData::SettlePending(std::vector<TMeterFate>& fates) {
  std::vector<DevicePtr> waiting;
  for (std::size_t i = 0; i < Pending.size(); ++i) {
    const TMeterFate::Kind kind = i < fates.size() ? fates[i].kind : TMeterFate::Waiting;
    if (kind == TMeterFate::Refused) HoldRefused(std::move(Pending[i]), fates[i].reason);
    if (kind == TMeterFate::Waiting) waiting.push_back(std::move(Pending[i]));
  }
  Pending = std::move(waiting);
}

void TSQLData::HoldRefused(DevicePtr meter, const std::string& reason) {
  InternalLog("Output DB refused the readings of meter " + meter->COD_ID + ", kept and tried again within the hour - " +
              reason);
  SayRefused(reason);
  std::size_t dropped = 0;
  CombineInto(Refused, std::move(meter), dropped);
}

void TSQLData::SayRefused(const std::string& reason) {
  // A try again that meets a refusal has failed, whatever else it writes.
  Retrying = false;
  if (!RetryRefusedAt) RetryRefusedAt = Options.Clock() + kRefusedRetry;
  if (RefusalSaid) return;
  RefusalSaid = true;
  FileLog(PlantLine() + "Output DB refused readings (" + reason +
          "): they are kept and tried again every hour and at the next start");
}

void TSQLData::RetryRefused() {
  if (!RetryRefusedAt || Options.Clock() < *RetryRefusedAt) return;
  RetryRefusedAt.reset();
  Retrying = true;
  InternalLog("Trying again the readings the output DB refused");
  // The refused are the older ones: they go first.
  std::vector<DevicePtr> again = std::move(Refused);
  Refused.clear();
  for (DevicePtr& dev : Pending) again.push_back(std::move(dev));
  Pending = std::move(again);
  Drain.RetryRefused();
}

void TSQLData::JudgeRetry() {
  // A spool left for later still holds readings not tried again: judged once it was.
  if (!Retrying || Drain.Known() > 0) return;
  Retrying = false;
  if (!RefusalSaid) return;
  RefusalSaid = false;
  FileLog(PlantLine() + "Output DB took the readings it had refused");
}

void TSQLData::OutputFailed() {
  // The stop's own deadline is no outage; what the stop leaves is told by its own lines.
  if (Stopping || Terminated()) return;
  if (OutputWatch.Failed()) {
    FileLog(PlantLine() + "Output DB not reached (" + Output.LastFailure() + "): readings are kept until it is back");
  }
}

void TSQLData::OutputReached() {
  if (const auto after = OutputWatch.Recovered()) FileLog(PlantLine() + "Output DB reached again " + *after);
}

std::string TSQLData::PlantLine() const { return "Plant ID : " + ShownLabel(COD_ID_PLANTA, NombrePlanta) + " - "; }

void TSQLData::StoreBeforeEnd() {
  Stopping = true;
  // The stop request that ended the loop has bounded this cycle's waits already.
  StopBy = Options.Clock() + kStopDrainBudget;
  // A failing last cycle still hands back what waits from the earlier ones.
  try {
    Do_Stuff();
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
  }
  // The plant's ring goes with the plant: what its stop leaves behind is told in the log file.
  const std::string plant = PlantLine() + "Stopping: ";
  const std::size_t spools = Drain.FilesWithRows().size();
  if (spools > 0) FileLog(plant + "readings kept in " + std::to_string(spools) + " spool/s wait for the next start");
  // The refused first: they are the older ones.
  std::vector<DevicePtr> held = std::move(Refused);
  for (DevicePtr& dev : Pending) held.push_back(std::move(dev));
  Pending.clear();
  Refused.clear();
  if (held.empty()) return;
  std::size_t back = 0;
  for (DevicePtr& dev : held) {
    if (dev && Devices.UpdateDevice(*dev, false)) ++back;
  }
  FileLog(plant + std::to_string(back) + " meter/s not written handed back to the device table");
  if (back < held.size()) {
    FileLog(plant + std::to_string(held.size() - back) + " meter/s not written could not be handed back");
  }
}

Tdata StorageIdentity(const TReaderGroup& plant) {
  Tdata id;
  id.Name = "SQLStorage";
  id.objectID = plant.sql_connection.SQL_CONNECTION;
  id.txt = plant.sql_connection.SQL_CON_NAME;
  id.OwnerID = plant.cod_id_group;
  return id;
}

}  // namespace calv
