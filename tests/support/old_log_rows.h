#pragma once
// The log table of an output that has been written to for years: `rows` rows of a thousand
// meters, made by the engine itself in one statement (seconds, not minutes).

#include <string>

#include "db/db.h"

namespace calv::test {

// The table must exist; its rows take the ids 1 to `rows` when it is empty. The connection
// needs a read time-out of minutes on MySQL.
inline void AddOldLogRows(db::Connection& c, int rows) {
  const std::string n = std::to_string(rows);
  if (c.Driver() == db::Engine::DBMySQL) {
    c.Execute("INSERT INTO t_iec870_executed_tasks (id_cnt, ts, log) SELECT seq % 1000, FROM_UNIXTIME(1600000000 + "
              "seq * 60), 'Lectura OK' FROM seq_1_to_" + n);
  } else {
    c.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
              ") INSERT INTO t_iec870_executed_tasks (id_cnt, \"timestamp\", log) SELECT i % 1000, datetime("
              "1600000000 + i * 60, 'unixepoch'), 'Lectura OK' FROM n");
  }
}

}  // namespace calv::test
