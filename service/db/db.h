#pragma once
// Data access of the service: one connection type for SQLite (through SQLCipher, so the
// local copy can be encrypted) and MySQL (MariaDB Connector/C).
//
// Connections are described by name=value parameter lists such as
//   {"Database=/path/file.sqlite3", "OpenMode=CreateUTF8", "foreign_keys = ON",
//    "Password=aes-256:key", "DriverID=SQLite"}
//   {"Database=db", "User_Name=u", "Password=p", "Server=host", "Port=3306",
//    "UseSSL=false", "DriverID=MySQL"}
// Statements are plain SQL with "?" placeholders; values always travel as bound
// parameters, never inside the statement text, so any quote in a value is harmless.
// Results are read row by row by column name.
//
// A connection object belongs to one thread at a time (EndWaitsBy aside).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/date_time.h"

namespace calv::db {

// A column value or a parameter; monostate is NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Params = std::vector<Value>;

// Every failure of this layer. The message carries the engine's own error text.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  // The engine's error number when there is one (SQLite result code, MySQL error number).
  int Code() const { return code_; }

 private:
  int code_;
};

// Column names of a result, looked up without regard to ASCII case. With two columns of
// the same name the first one wins.
class Columns {
 public:
  explicit Columns(std::vector<std::string> names);
  const std::vector<std::string>& Names() const { return names_; }
  std::size_t Size() const { return names_.size(); }
  // Index of the column, or -1.
  int Find(const std::string& name) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One row of a result. It shares the column names with its result and owns its values, so
// it stays valid after the result set is gone.
//
// Typed getters throw DbError for a missing column or a value that does not convert. NULL
// reads as "", 0, false and date-time 0.
class Row {
 public:
  Row(std::shared_ptr<const Columns> columns, std::vector<Value> values);

  bool HasColumn(const std::string& name) const;
  bool IsNull(const std::string& name) const;
  const Value& Get(const std::string& name) const;

  // Numbers are written in decimal (doubles in their shortest exact form).
  std::string AsString(const std::string& name) const;
  // Signed 32-bit. Integers in range, whole-valued doubles in range, and texts that are a
  // whole number (blanks around allowed) convert; anything else throws.
  int32_t AsInteger(const std::string& name) const;
  // 64-bit version of the same rule.
  int64_t AsInt64(const std::string& name) const;
  // As a whole number (64-bit): 0 is false, anything else true.
  bool AsBool(const std::string& name) const;
  // A number (or a text that is a plain number) is the date-time value itself; a text
  // "yyyy-mm-dd[ hh:nn[:ss[.zzz]]]" ("T" allowed in place of the blank) converts; anything
  // else throws so the caller can try its own text parser.
  TDateTime AsDateTime(const std::string& name) const;
  // Floating-point reading of a number or a numeric text.
  double AsFloat(const std::string& name) const;

  std::size_t Size() const { return values_.size(); }
  const Value& operator[](std::size_t index) const { return values_.at(index); }
  const std::vector<Value>& Values() const { return values_; }
  const std::vector<std::string>& ColumnNames() const { return columns_->Names(); }

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Value> values_;
};

// The rows of a query, in the order the engine gave them.
class ResultSet {
 public:
  ResultSet();
  explicit ResultSet(std::vector<std::string> columnNames);

  void AddRow(std::vector<Value> values);

  const std::vector<std::string>& ColumnNames() const { return columns_->Names(); }
  bool HasColumn(const std::string& name) const { return columns_->Find(name) >= 0; }
  std::size_t RowCount() const { return rows_.size(); }
  // Keeps the first `count` rows.
  void Truncate(std::size_t count) {
    if (rows_.size() > count) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(count), rows_.end());
  }
  bool Empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t index) const { return rows_.at(index); }
  const Row& At(std::size_t index) const { return rows_.at(index); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Row> rows_;
};

enum class Engine { DBSQLite, DBMySQL };
// "DBSQLite" or "DBMySQL".
const char* EngineName(Engine engine);

// Most rows a query returns unless told otherwise; configuration queries of the service
// take only their first 500 rows.
inline constexpr std::size_t kDefaultMaxRows = 500;
inline constexpr std::size_t kNoRowLimit = static_cast<std::size_t>(-1);

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection when it is not open yet; throws DbError. An open connection is
  // kept until Close(), so a chain of statements pays for one open only.
  virtual void Open() = 0;
  virtual void Close() noexcept = 0;
  virtual bool IsOpen() const = 0;

  // Execute and Query open the connection first when needed; a failed statement throws
  // DbError and leaves the connection open and usable.
  // Execute returns the rows written: on MySQL an UPDATE counts the rows it matched (as on
  // SQLite), but a REPLACE that replaced a row counts 2 there and 1 on SQLite.
  // SQLite runs every statement of a text, taking the parameters in order; MySQL runs one.
  virtual int64_t Execute(const std::string& sql, const Params& params = {}) = 0;
  // At most maxRows rows; the rest of the result is discarded.
  virtual ResultSet Query(const std::string& sql, const Params& params = {},
                          std::size_t maxRows = kDefaultMaxRows) = 0;

  virtual Engine Driver() const = 0;
  // The one call from another thread, also while a call waits: no wait of the connection
  // (connecting, a statement's reply, a lock another program holds, a long statement) goes on
  // past `deadline`; the wait under way then fails as a lost link, and so does every call
  // after it, at once. The earliest deadline given stands. A stop gives its connections the
  // time it allows them.
  virtual void EndWaitsBy(std::chrono::steady_clock::time_point deadline) noexcept = 0;
  // Ends every wait at once and for good.
  void Interrupt() noexcept { EndWaitsBy(std::chrono::steady_clock::now()); }

 protected:
  Connection() = default;
};

// The parsed name=value list. Names are matched without regard to case; blanks around the
// name and around "=" are allowed ("foreign_keys = ON"). An entry without "=" throws.
class ConnectionParams {
 public:
  explicit ConnectionParams(const std::vector<std::string>& params);
  bool Has(const std::string& name) const;
  // The value of the last entry of that name, or the fallback.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // "true"/"yes"/"on"/non-zero number are true; a missing name gives the fallback.
  bool GetBool(const std::string& name, bool fallback) const;
  // A missing or empty value gives the fallback; anything not a number throws.
  int64_t GetInt(const std::string& name, int64_t fallback) const;

 private:
  std::unordered_map<std::string, std::string> values_;
};

// Builds a closed connection of the engine named by DriverID ("SQLite" or "MySQL", any
// case). A missing or unknown DriverID throws DbError. Names read:
//   SQLite: Database (required), OpenMode (CreateUTF8 = default, ReadWrite, ReadOnly),
//           Password ("aes-256:<key>" or "<key>"; none = plain file), foreign_keys,
//           BusyTimeout (ms, default 5000).
//   MySQL:  Server, Port (0 = 3306), Database, User_Name, Password, UseSSL,
//           ConnectTimeout (s, default 5), ReadTimeout and WriteTimeout (s, default 10).
// Other names (DateTimeFormat, LoginPrompt, ...) are accepted and have no effect: values
// are bound with their own types, so date-times stay the numbers the caller passes.
std::unique_ptr<Connection> CreateConnection(const std::vector<std::string>& params);

// For log lines: every "Password=<anything>" (any case, blanks around "=" allowed) has its
// value, up to the end of the line, replaced by "****".
std::string MaskPasswords(const std::string& line);

// Makes the calling thread ready for the MySQL client library. CreateConnection and every
// MySQL call do it themselves; the matching clean-up runs when the thread ends.
void PrepareMySqlThread();

}  // namespace calv::db
