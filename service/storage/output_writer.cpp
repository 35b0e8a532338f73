#include "storage/output_writer.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace calv {

namespace {

db::Params Bound(std::vector<std::string>&& values) {
  db::Params p;
  p.reserve(values.size());
  for (auto& v : values) p.emplace_back(std::move(v));
  return p;
}

}  // namespace

// Client-side errors (2000-2999: refused, lost, timed out) and the server's own ways of
// ending a session or rolling a transaction back.
bool IsMySqlConnectionFailure(int code) {
  if (code >= 2000 && code < 3000) return true;
  switch (code) {
    case 1021:  // disk full
    case 1040:  // too many connections
    case 1053:  // server shutdown
    case 1114:  // table full
    case 1152:  // aborted connection
    case 1205:  // lock wait timeout
    case 1213:  // deadlock: the transaction was rolled back
    case 1290:  // read-only server
    case 1317:  // query interrupted
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

// Result codes (primary part) that mean the file cannot be written now.
bool IsSqliteConnectionFailure(int code) {
  switch (code & 0xFF) {
    case 5:   // busy
    case 6:   // locked
    case 7:   // out of memory
    case 8:   // read-only
    case 9:   // interrupted
    case 10:  // I/O error
    case 11:  // corrupt
    case 13:  // full
    case 14:  // cannot open
    case 15:  // lock protocol
    case 26:  // not a database
      return true;
    default:
      return false;
  }
}

TOutputWriter::TOutputWriter(TBaseThread& thread, TSQL_Server_type dialect, std::size_t statementsPerCommit)
    : thread_(thread), dialect_(dialect), statementsPerCommit_(statementsPerCommit) {}

void TOutputWriter::Use(std::unique_ptr<db::Connection> connection, std::string sqliteFolder) {
  std::lock_guard lock(connectionMutex_);
  connection_ = std::move(connection);
  if (connection_ && endWaitsBy_ != std::chrono::steady_clock::time_point::max()) {
    connection_->EndWaitsBy(endWaitsBy_);
  }
  sqliteFolder_ = std::move(sqliteFolder);
}

void TOutputWriter::EndWaitsBy(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(connectionMutex_);
  endWaitsBy_ = std::min(endWaitsBy_, deadline);
  if (connection_) connection_->EndWaitsBy(endWaitsBy_);
}

bool TOutputWriter::Open() {
  try {
    if (!connection_) throw db::DbError("no output connection");
    if (!sqliteFolder_.empty()) {
      // A folder that cannot be made now is tried again by every cycle, which reports it.
      std::error_code ec;
      std::filesystem::create_directories(sqliteFolder_, ec);
    }
    connection_->Open();
    return true;
  } catch (const std::exception& e) {
    lastFailure_ = db::MaskPasswords(e.what());
    thread_.InternalLog("Remote SQL Server connection error : " + lastFailure_);
    return false;
  }
}

void TOutputWriter::Close() {
  if (connection_) connection_->Close();
}

bool TOutputWriter::IsConnectionFailure(const db::DbError& e) const {
  if (!connection_ || !connection_->IsOpen()) return true;
  return connection_->Driver() == db::Engine::DBMySQL ? IsMySqlConnectionFailure(e.Code())
                                                       : IsSqliteConnectionFailure(e.Code());
}

bool TOutputWriter::Run(std::vector<TSqlStatement>&& statements) {
  std::string reason;
  return RunStatements(std::move(statements), false, [] { return false; }, reason) == TRan::Ok;
}

TOutputWriter::TRan TOutputWriter::RunStatements(std::vector<TSqlStatement>&& statements, bool refusalEnds,
                                                 const TStopCheck& stop, std::string& reason) {
  // A meter's statements log their lines in one hand-off.
  std::vector<std::string> lines;
  lines.reserve(statements.size() * 2);
  TRan ran = TRan::Ok;
  for (TSqlStatement& s : statements) {
    if (stop()) {
      ran = TRan::Stopped;
      break;
    }
    // The text is made before the values move into the statement's parameters.
    std::string text = StatementText(s, dialect_);
    lines.push_back(kStorageRule);
    try {
      connection_->Execute(s.Sql, Bound(std::move(s.Values)));
      text.insert(0, " -> ");
      lines.push_back(std::move(text));
    } catch (const db::DbError& e) {
      lines.push_back("SQL Error : " + std::string(e.what()) + "   " + text);
      if (IsConnectionFailure(e)) {
        lastFailure_ = e.what();
        ran = TRan::Lost;
        break;
      }
      if (refusalEnds) {
        reason = e.what();
        ran = TRan::Refused;
        break;
      }
    }
  }
  thread_.InternalLog(lines);
  return ran;
}

bool TOutputWriter::Control(const std::string& sql) {
  try {
    connection_->Execute(sql);
    return true;
  } catch (const db::DbError& e) {
    lastFailure_ = e.what();
    thread_.InternalLog("SQL Error : " + lastFailure_ + "   " + sql);
    return false;
  }
}

TWriteEnd TOutputWriter::Write(const std::vector<DevicePtr>& meters, std::vector<TMeterFate>& fates,
                               const TStopCheck& stop) {
  fates.assign(meters.size(), TMeterFate{});
  tx_ = {};
  try {
    for (std::size_t i = 0; i < meters.size(); ++i) {
      const TWriteEnd end = WriteMeter(meters[i].get(), i, fates, stop);
      if (end != TWriteEnd::Done) {
        Rollback();
        return end;
      }
      const bool last = i + 1 == meters.size();
      if (tx_.open && (last || tx_.statements >= statementsPerCommit_) && !Commit(i + 1, fates)) {
        Rollback();
        return TWriteEnd::OutputLost;
      }
    }
  } catch (...) {
    Rollback();
    throw;
  }
  return TWriteEnd::Done;
}

// A meter that opens its transaction is undone by rolling the transaction back; one that
// joins an open transaction is written inside a savepoint, so a refusal takes back its rows
// only.
TWriteEnd TOutputWriter::WriteMeter(const Tdevice* meter, std::size_t index, std::vector<TMeterFate>& fates,
                                    const TStopCheck& stop) {
  std::vector<TSqlStatement> statements = BuildDeviceStatements(meter, dialect_, timeHelper_, logCheckAfterId_);
  if (statements.empty()) {
    if (!tx_.open) fates[index].kind = TMeterFate::Stored;  // nothing to store
    return TWriteEnd::Done;
  }
  const bool opens = !tx_.open;
  if (opens) {
    if (!Control("BEGIN")) return TWriteEnd::OutputLost;
    tx_ = {true, index, 0};
  } else if (!Control("SAVEPOINT meter")) {
    return TWriteEnd::OutputLost;
  }
  const std::size_t count = statements.size();
  std::string reason;
  switch (RunStatements(std::move(statements), true, stop, reason)) {
    case TRan::Ok:
      tx_.statements += count;
      return opens || Control("RELEASE SAVEPOINT meter") ? TWriteEnd::Done : TWriteEnd::OutputLost;
    case TRan::Refused:
      fates[index] = {TMeterFate::Refused, std::move(reason)};
      if (opens) {
        Rollback();
        return TWriteEnd::Done;
      }
      return Control("ROLLBACK TO SAVEPOINT meter") && Control("RELEASE SAVEPOINT meter") ? TWriteEnd::Done
                                                                                         : TWriteEnd::OutputLost;
    case TRan::Lost:
      return TWriteEnd::OutputLost;
    case TRan::Stopped:
      break;
  }
  return TWriteEnd::Stopped;
}

bool TOutputWriter::Commit(std::size_t upTo, std::vector<TMeterFate>& fates) {
  if (!Control("COMMIT")) return false;
  for (std::size_t i = tx_.from; i < upTo; ++i) {
    if (fates[i].kind == TMeterFate::Waiting) fates[i].kind = TMeterFate::Stored;
  }
  tx_ = {};
  return true;
}

void TOutputWriter::Rollback() noexcept {
  // A lost MySQL link is closed, and the server has rolled back already.
  if (tx_.open && connection_ && connection_->IsOpen()) {
    try {
      connection_->Execute("ROLLBACK");
    } catch (const std::exception&) {
      // The engine ended the transaction itself.
    }
  }
  tx_ = {};
}

}  // namespace calv
