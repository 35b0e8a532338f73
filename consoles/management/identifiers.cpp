#include "management/identifiers.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "management/db_access.h"
#include "management/main_window.h"

namespace calv::mgmt {

namespace {

constexpr const char* kGivenTable = "t_Calvastro3Console_ids";

struct KindTable {
  const char* table;
  const char* column;
};

KindTable TableOf(IdKind kind) {
  switch (kind) {
    case IdKind::Plant: return {"t_Calvastro3_groups", "cod_id_group"};
    case IdKind::Connection: return {"t_Calvastro3_connections", "cod_id_conx"};
    case IdKind::Meter: break;
  }
  return {"t_meter_params_iec870", "id_cnt"};
}

constexpr IdKind kKinds[] = {IdKind::Plant, IdKind::Connection, IdKind::Meter};

// The largest whole number the query's one column "n" gives; 0 for none.
qint64 Largest(db::Connection& conn, const std::string& sql) {
  const db::Row row = FirstOrNull(conn.Query(sql));
  return row.IsNull("n") ? 0 : row.AsInt64("n");
}

// The highest identifier of the kind that a row holds: its own rows, and the connections and
// meters that still name a plant or connection deleted without them (an older version of the
// program left them behind), which a new row given that identifier would take over.
qint64 HighestRow(db::Connection& config, IdKind kind) {
  const KindTable t = TableOf(kind);
  std::vector<KindTable> naming{t};
  if (kind == IdKind::Plant) naming.push_back({TableOf(IdKind::Connection).table, t.column});
  if (kind != IdKind::Meter) naming.push_back({TableOf(IdKind::Meter).table, t.column});
  qint64 highest = 0;
  for (const KindTable& n : naming) {
    highest = std::max(highest,
                       Largest(config, std::string("SELECT MAX(CAST(") + n.column + " AS INTEGER)) AS n FROM " + n.table));
  }
  return highest;
}

// The highest identifier of the kind that the service's files still hold: the plants and
// connections its state files are named after, the plants its report state files are named
// after, the meters the state files keep rows of, and the meters the readings database holds
// readings of. A file that cannot be read now is passed over.
qint64 LeftBehind(TCalvastro3& main, IdKind kind) {
  qint64 highest = 0;
  static const QRegularExpression stateName(QStringLiteral(R"(^IEC870_(\d{1,18})_(\d{1,18})\.sqlite3$)"));
  static const QRegularExpression reportName(QStringLiteral(R"(^Autoreport_(\d{1,18})\.sqlite3$)"));
  const QString folder = main.RutaGeneral + QStringLiteral("CommonData/");
  if (kind == IdKind::Plant) {
    for (const QString& name : QDir(folder).entryList({QStringLiteral("Autoreport_*.sqlite3")}, QDir::Files)) {
      const auto m = reportName.match(name);
      if (m.hasMatch()) highest = std::max(highest, m.captured(1).toLongLong());
    }
  }
  for (const QString& name : QDir(folder).entryList({QStringLiteral("IEC870_*.sqlite3")}, QDir::Files)) {
    const auto m = stateName.match(name);
    if (!m.hasMatch()) continue;
    if (kind != IdKind::Meter) {
      highest = std::max(highest, m.captured(kind == IdKind::Connection ? 1 : 2).toLongLong());
      continue;
    }
    try {
      const auto file = main.OpenStateFile(folder + name);
      for (const char* table : {"EmeterData", "PendingReadings"}) {
        if (!HasTable(*file, table)) continue;
        highest = std::max(highest, Largest(*file, std::string("SELECT MAX(CAST(substr(`cod_id_unique`, 4) AS "
                                                               "INTEGER)) AS n FROM `") +
                                                       table + "` WHERE `cod_id_unique` LIKE 'CON%'"));
      }
    } catch (const std::exception&) {
      // Locked or unreadable now: what it holds is not known.
    }
  }
  if (kind != IdKind::Meter) return highest;
  try {
    const auto readings = SqliteFile(main.RutaBDLecturas);
    for (const char* table : {"t_dat_iec870_load_profile_1", "t_dat_iec870_load_profile_2",
                              "t_dat_iec870_load_profile_3", "t_dat_iec870_monthly_billing",
                              "t_iec870_executed_tasks", "t_dat_iec870_eventos"}) {
      if (!HasTable(*readings, table)) continue;
      highest = std::max(highest,
                         Largest(*readings, std::string("SELECT MAX(CAST(id_cnt AS INTEGER)) AS n FROM ") + table));
    }
  } catch (const std::exception&) {
    // No readings database yet, or one that cannot be read now.
  }
  return highest;
}

// The highest identifier of the kind given so far: as recorded, and above what the rows and
// the service's files hold. The files are looked at every time: a configuration restored from
// a backup brings back an older record, and the rows and files of what was added since stay.
qint64 HighestGiven(TCalvastro3& main, db::Connection& config, IdKind kind) {
  config.Execute(std::string("CREATE TABLE IF NOT EXISTS ") + kGivenTable +
                 " (id_table TEXT NOT NULL PRIMARY KEY, highest INTEGER NOT NULL)");
  const KindTable t = TableOf(kind);
  const db::ResultSet recorded =
      config.Query(std::string("SELECT highest FROM ") + kGivenTable + " WHERE id_table = ?", {std::string(t.table)});
  const qint64 given = recorded.Empty() ? 0 : recorded[0].AsInt64("highest");
  return std::max({given, LeftBehind(main, kind), HighestRow(config, kind)});
}

void Record(db::Connection& config, IdKind kind, qint64 highest) {
  config.Execute(std::string("REPLACE INTO ") + kGivenTable + " (id_table, highest) VALUES (?, ?)",
                 {std::string(TableOf(kind).table), int64_t{highest}});
}

}  // namespace

qint64 NewIdentifier(TCalvastro3& main, IdKind kind) {
  db::Connection& config = main.SQLConnLocal();
  const qint64 id = HighestGiven(main, config, kind) + 1;
  Record(config, kind, id);
  return id;
}

void KeepIdentifiersGiven(TCalvastro3& main) {
  db::Connection& config = main.SQLConnLocal();
  for (const IdKind kind : kKinds) Record(config, kind, HighestGiven(main, config, kind));
}

}  // namespace calv::mgmt
