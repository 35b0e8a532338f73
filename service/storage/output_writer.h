#pragma once
// The storage thread's connection to its plant's output database, and the writing of meters'
// rows into it.
//
// Meters are written in transactions that end at a meter's boundary, so a connection lost
// part-way writes none of a meter's rows and the meter is written whole later. A statement
// the output refuses for a reason of its own (a value a strict server will not take, a table
// an administrator altered, a constraint) refuses its whole meter: none of the meter's rows
// stay, the other meters are written, and the caller keeps the refused meter for a later
// try. Nothing is ever counted as stored that the output database has not committed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "db/db.h"
#include "model/records.h"
#include "storage/output_rows.h"

namespace calv {

// The line between a cycle's statements in the log.
inline const std::string kStorageRule(30, '-');

// What became of one meter's rows in a write.
struct TMeterFate {
  enum Kind { Waiting, Stored, Refused } kind = Waiting;
  std::string reason;  // why the output refused the meter
};

// How a write ended: every meter had its turn, the output went away (the meters still
// Waiting are not in it), or the caller's stop came first.
enum class TWriteEnd { Done, OutputLost, Stopped };

// Asked between statements: true ends the write.
using TStopCheck = std::function<bool()>;

// MySQL and SQLite errors after which the connection, or the transaction on it, is gone (as
// opposed to a fault of one statement).
bool IsMySqlConnectionFailure(int code);
bool IsSqliteConnectionFailure(int code);

class TOutputWriter {
 public:
  // Lines go to `thread`'s log. A transaction is committed at the first meter boundary after
  // `statementsPerCommit` statements.
  TOutputWriter(TBaseThread& thread, TSQL_Server_type dialect, std::size_t statementsPerCommit);

  // The connection to write on; `sqliteFolder` (an SQLite output's folder) is made when
  // missing before each open.
  void Use(std::unique_ptr<db::Connection> connection, std::string sqliteFolder);
  db::Connection* Connection() const { return connection_.get(); }
  // From any thread: no wait on the output goes on past `deadline`, on this connection or one
  // given later (db::Connection::EndWaitsBy).
  void EndWaitsBy(std::chrono::steady_clock::time_point deadline);

  // False, logged as a connection error, when the output cannot be reached.
  bool Open();
  void Close();
  // Statements one by one outside a transaction, each logged; one that fails for its own
  // reason is skipped. False when the connection failed.
  bool Run(std::vector<TSqlStatement>&& statements);
  // Writes the meters in order; `fates` gets one entry per meter.
  TWriteEnd Write(const std::vector<DevicePtr>& meters, std::vector<TMeterFate>& fates, const TStopCheck& stop);

  // Why the output was last out of reach (the engine's message, passwords masked).
  const std::string& LastFailure() const { return lastFailure_; }

  // How far back a try's log row looks for itself (kWholeLogTable, or after an id).
  void CheckLogRowsAfter(int64_t id) { logCheckAfterId_ = id; }

 private:
  enum class TRan { Ok, Refused, Lost, Stopped };

  // One meter inside the write's transaction.
  TWriteEnd WriteMeter(const Tdevice* meter, std::size_t index, std::vector<TMeterFate>& fates, const TStopCheck& stop);
  // Statements in order, each logged; the first refusal ends the list when `refusalEnds`.
  TRan RunStatements(std::vector<TSqlStatement>&& statements, bool refusalEnds, const TStopCheck& stop,
                     std::string& reason);
  // Transaction control, logged only when it fails; false when the connection failed.
  bool Control(const std::string& sql);
  bool Commit(std::size_t upTo, std::vector<TMeterFate>& fates);
  void Rollback() noexcept;
  bool IsConnectionFailure(const db::DbError& e) const;

  TBaseThread& thread_;
  const TSQL_Server_type dialect_;
  const std::size_t statementsPerCommit_;
  // Changed on the writing thread only, under the lock, which EndWaitsBy takes too.
  std::unique_ptr<db::Connection> connection_;
  std::mutex connectionMutex_;
  std::chrono::steady_clock::time_point endWaitsBy_ = std::chrono::steady_clock::time_point::max();
  std::string sqliteFolder_;
  TMeterTimeHelper timeHelper_;
  std::string lastFailure_;
  int64_t logCheckAfterId_ = kWholeLogTable;
  // The write's open transaction: the meters from `from` on wait for its commit.
  struct {
    bool open = false;
    std::size_t from = 0;
    std::size_t statements = 0;
  } tx_;
};

}  // namespace calv
