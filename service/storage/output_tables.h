#pragma once
// The six output tables of a plant's output database, in both dialects, and the lookup
// indexes that keep the duplicate test of every row insert from scanning a whole table.
//
// The management program reads and deletes rows of these tables: their names, columns and
// column order are fixed. The indexes are not unique and change no row.

#include <string>
#include <vector>

#include "db/db.h"
#include "model/records.h"

namespace calv {

// The six CREATE TABLE statements in the order they run: closures, executed tasks, the
// quarter-hourly, hourly and daily profiles, events.
std::vector<std::string> CreateTablesSQLite();
std::vector<std::string> CreateTablesMySQL();
std::vector<std::string> CreateTables(TSQL_Server_type dialect);

// One lookup index on the columns that a row insert tests for an existing row.
struct TOutputIndex {
  std::string Table;
  std::string Name;
  std::vector<std::string> Columns;  // TEXT columns
  bool WithLogTime = false;          // then the log row's time column, as the dialect names it
};
const std::vector<TOutputIndex>& OutputIndexes();
// The index the duplicate test of a try's log row reads.
const TOutputIndex& TasksIndex();

// SQLite: "CREATE INDEX IF NOT EXISTS ...". MySQL: "CREATE INDEX ..." with key prefixes for
// the TEXT columns; run it only when the index is missing (MySQL has no IF NOT EXISTS here).
std::string CreateIndexStatement(const TOutputIndex& index, TSQL_Server_type dialect);
// Whether the output has the index; MySQL shows one once it is built, not while it is being
// built. Throws db::DbError when the output fails.
bool OutputHasIndex(db::Connection& output, const TOutputIndex& index, TSQL_Server_type dialect);

}  // namespace calv
