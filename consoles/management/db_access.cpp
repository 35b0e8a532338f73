/*
 * Implements the data-access helpers: SQLite files opened read-write with a lock wait, a
 * transaction guard that takes the write lock at BEGIN, item texts for lists, a NULL row standing
 * in for an empty result, table lookup, and date reading. Date reading first asks for a date-time
 * value and, if that throws, parses the stored text. StoredDate then tells a real day 0 apart from
 * text that names no day.
 */
#include "management/db_access.h"

#include <exception>
#include <string>

#include "base/date_time.h"
#include "base/helper_wrapper.h"

namespace calv::mgmt {

std::unique_ptr<db::Connection> SqliteFile(const QString& path, int busyTimeoutMs) {
  // ReadWrite: a missing file is an error and is never created.
  return db::CreateConnection({"Database=" + path.toStdString(), "OpenMode=ReadWrite", "DriverID=SQLite",
                               "BusyTimeout=" + std::to_string(busyTimeoutMs)});
}

// BEGIN IMMEDIATE takes SQLite's write lock at once, so a competing writer makes this wait up to
// the busy timeout here, not at the first write.
Transaction::Transaction(db::Connection& conn) : conn_(conn) { conn_.Execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    conn_.Execute("ROLLBACK");
  } catch (const db::DbError&) {
    // A failed statement may have ended the transaction already; nothing is left to undo.
  }
}

void Transaction::Commit() {
  conn_.Execute("COMMIT");
  // done_ is set only after COMMIT succeeds, so a failed COMMIT still leaves the destructor to
  // roll back.
  done_ = true;
}

QString NumberedItem(const db::Row& row, const char* idColumn, const char* nameColumn) {
  return QString::number(row.AsInt64(idColumn)) + QStringLiteral(" - ") + Str(row, nameColumn);
}

QString StoredItem(const db::Row& row, const char* idColumn, const char* nameColumn) {
  return Str(row, idColumn) + QStringLiteral(" - ") + Str(row, nameColumn);
}

db::Row FirstOrNull(const db::ResultSet& rs) {
  if (!rs.Empty()) return rs[0];
  // The row carries the result's column names and one default value per column, so lookups by name
  // work on an empty result.
  return db::Row(std::make_shared<const db::Columns>(rs.ColumnNames()),
                 std::vector<db::Value>(rs.ColumnNames().size()));
}

QString PlantOfConnection(db::Connection& config, const QString& conx) {
  return Str(FirstOrNull(config.Query("SELECT cod_id_group FROM t_Calvastro3_connections WHERE cod_id_conx = ?",
                                      {Text(conx)})),
             "cod_id_group");
}

namespace {

constexpr TDateTime kDayZero = 0;

TDateTime ServiceDateTime(const db::Row& row, const char* column) {
  try {
    return row.AsDateTime(column);
  } catch (const std::exception&) {
    // When the column does not read as a date-time value, its text is parsed instead.
    return THelperWrapper().SafeStrToDatetime(row.AsString(column));
  }
}

QDate DayOf(TDateTime v) {
  const DateTimeParts day = DecodeDateTime(v);
  return QDate(day.year, day.month, day.day);
}

}  // namespace

QDate ServiceDate(const db::Row& row, const char* column) { return DayOf(ServiceDateTime(row, column)); }

std::optional<QDate> StoredDate(const db::Row& row, const char* column) {
  const TDateTime v = ServiceDateTime(row, column);
  // A 0 here is either a real day 0 or a text that did not parse. The stored text decides which,
  // and any other text gives nothing.
  if (v == kDayZero) {
    const QString text = Str(row, column).trimmed();
    // Day 0 written as such stands for itself.
    const bool dayZero = text.isEmpty() || text.startsWith(QLatin1String("30/12/1899")) ||
                         text.startsWith(QLatin1String("1899-12-30")) || text.startsWith(QLatin1String("1899/12/30")) ||
                         text == QLatin1String("0");
    if (!dayZero) return std::nullopt;
  }
  return DayOf(v);
}

bool HasTable(db::Connection& sqlite, const char* table) {
  // The name is bound as a parameter and compared with NOCASE, so "T_Foo" finds t_foo.
  return !sqlite
              .Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
                     {std::string(table)})
              .Empty();
}

}  // namespace calv::mgmt
