#pragma once
// The management program's side of the data-access layer: opening the SQLite files it works
// on (never creating one), a transaction that rolls back unless committed, and Qt text
// conversions for values and columns.

#include <QDate>
#include <QString>

#include <memory>
#include <optional>

#include "db/db.h"

namespace calv::mgmt {

// How long a statement waits for a lock another program holds on the file, by default.
inline constexpr int kBusyTimeoutMs = 5000;

// A closed connection to an existing SQLite file; opening a missing file fails. A statement
// that needs a lock another program holds waits up to `busyTimeoutMs`, then fails.
std::unique_ptr<db::Connection> SqliteFile(const QString& path, int busyTimeoutMs = kBusyTimeoutMs);

// BEGIN at construction; ROLLBACK at destruction unless Commit() ran.
class Transaction {
 public:
  explicit Transaction(db::Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  db::Connection& conn_;
  bool done_ = false;
};

inline db::Value Text(const QString& s) { return db::Value(s.toStdString()); }
inline std::string Std(const QString& s) { return s.toStdString(); }
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A column as the text it is stored as (NULL is empty).
inline QString Str(const db::Row& row, const char* column) { return Q(row.AsString(column)); }

// "<id as a whole number> - <name>", the item form of every list.
QString NumberedItem(const db::Row& row, const char* idColumn, const char* nameColumn);
// "<id as stored> - <name>".
QString StoredItem(const db::Row& row, const char* idColumn, const char* nameColumn);

// The first row of a result, or a row of NULLs when there is none (a form read from an
// empty result shows empty fields).
db::Row FirstOrNull(const db::ResultSet& rs);

// The plant of configuration connection `conx`; empty when there is no such connection.
QString PlantOfConnection(db::Connection& config, const QString& conx);

// Whether an SQLite file holds the table (in any case), which an older file may lack.
bool HasTable(db::Connection& sqlite, const char* table);

// A date column as the service loads it, the one reader of stored dates in the program: a
// date-time value or a day number as such, a text day first ("15/01/2026") or year first
// ("2026-01-15 00:00:00"); what names no day is day 0, 30/12/1899, as for the service.
QDate ServiceDate(const db::Row& row, const char* column);
// The same, but nothing when the column holds a text that names no day ("31/02/2026",
// "soon"): the service takes that for day 0 by mistake. An empty column is day 0 by intent.
std::optional<QDate> StoredDate(const db::Row& row, const char* column);

// A column read as a flag: 0 is false, any other number true; anything else throws.
inline bool Flag(const db::Row& row, const char* column) { return row.AsInt64(column) != 0; }

}  // namespace calv::mgmt
