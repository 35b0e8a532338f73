#pragma once
// Reading the columns of one configuration row: a column that is missing, or whose value does
// not convert, is a fault that names both. An empty (NULL) number is no number: it is never
// read as 0.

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

// Reads the columns of one row; a missing column, a number column left empty (NULL) or a value
// that does not convert is a ColumnFault naming both.
class RowFields {
 public:
  explicit RowFields(const db::Row& row) : row_(row) {}

  // A NULL text reads as the empty text.
  std::string Text(const char* column) const { return Read(column, &db::Row::AsString); }
  int32_t Integer(const char* column) const { return Number(column, &db::Row::AsInteger); }
  bool Flag(const char* column) const { return Number(column, &db::Row::AsBool); }

  // Whether the column is there and left empty (NULL).
  bool IsEmpty(const char* column) const { return row_.HasColumn(column) && row_.IsNull(column); }

  // A setting the service keeps for itself, never keys by nor sends: left empty it reads as
  // `empty`, as it always has (the management program leaves such columns empty in every row it
  // makes); otherwise as Optional.
  template <typename T>
  T Setting(const char* column, T empty, T fallback, T (db::Row::*read)(const std::string&) const,
            std::vector<std::string>& mistakes) const {
    return IsEmpty(column) ? empty : Optional(column, fallback, read, mistakes);
  }

  // A number with a default of its own: a column that later versions of the schema added
  // (without it the default holds), or one whose empty or unreadable value takes the default,
  // which `mistakes` is told of.
  template <typename T>
  T Optional(const char* column, T fallback, T (db::Row::*read)(const std::string&) const,
             std::vector<std::string>& mistakes) const {
    if (!row_.HasColumn(column)) return fallback;
    try {
      return Number(column, read);
    } catch (const ColumnFault& e) {
      mistakes.push_back(std::string(e.what()) + ", taken as " + std::to_string(static_cast<int64_t>(fallback)));
      return fallback;
    }
  }

 private:
  template <typename T>
  T Number(const char* column, T (db::Row::*read)(const std::string&) const) const {
    if (IsEmpty(column)) throw ColumnFault(configsql::UnreadableColumn(row_, column));
    return Read(column, read);
  }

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
