#pragma once
// Reading the columns of one configuration row: a column that is missing, or whose value does
// not convert, is a fault that names both.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_sql.h"
#include "db/db.h"

namespace calv::configload {

// A column of a configuration row that cannot be read, said with what it holds.
class ColumnFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the columns of one row; a missing column or a value that does not convert is a
// ColumnFault naming both.
class RowFields {
 public:
  explicit RowFields(const db::Row& row) : row_(row) {}

  std::string Text(const char* column) const { return Read(column, &db::Row::AsString); }
  int32_t Integer(const char* column) const { return Read(column, &db::Row::AsInteger); }
  bool Flag(const char* column) const { return Read(column, &db::Row::AsBool); }

  // A column that later versions of the schema added: without it the fallback holds, as it
  // does for a value that cannot be read, which `mistakes` is told of.
  template <typename T>
  T Optional(const char* column, T fallback, T (db::Row::*read)(const std::string&) const,
             std::vector<std::string>& mistakes) const {
    if (!row_.HasColumn(column)) return fallback;
    try {
      return (row_.*read)(column);
    } catch (const db::DbError&) {
      mistakes.push_back(configsql::UnreadableColumn(row_, column) + ", taken as " +
                         std::to_string(static_cast<int64_t>(fallback)));
      return fallback;
    }
  }

 private:
  template <typename T>
  T Read(const char* column, T (db::Row::*read)(const std::string&) const) const {
    try {
      return (row_.*read)(column);
    } catch (const db::DbError&) {
      throw ColumnFault(configsql::UnreadableColumn(row_, column));
    }
  }

  const db::Row& row_;
};

}  // namespace calv::configload
