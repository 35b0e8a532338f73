#pragma once
// What both loaders of the configuration (the instance and plant list, and each plant's own
// rows) read their stores with.

#include <exception>
#include <string>

#include "config/config_sql.h"
#include "db/db.h"

namespace calv::configload {

inline const std::string kDashes40(40, '-');
inline const std::string kStars40(40, '*');

inline std::string Error(const std::exception& e) { return e.what(); }

inline db::ResultSet RunQuery(db::Connection& conn, const configsql::SqlStatement& st) {
  return conn.Query(st.text, st.params);
}

// A list whose rows are taken only up to the loaders' limit: one row more is asked for, so
// that a list cut short can be told.
inline db::ResultSet RunListQuery(db::Connection& conn, const configsql::SqlStatement& st, bool& cut) {
  db::ResultSet rows = conn.Query(st.text, st.params, db::kDefaultMaxRows + 1);
  cut = rows.RowCount() > db::kDefaultMaxRows;
  if (cut) rows.Truncate(db::kDefaultMaxRows);
  return rows;
}

}  // namespace calv::configload
