#include "management/meter_state.h"

#include <QFileInfo>

#include <algorithm>
#include <exception>

#include "management/db_access.h"
#include "management/main_window.h"

namespace calv::mgmt {

namespace {

// The tables that hold a meter's rows: its progress, and the readings waiting for the output
// database (a file of an older service has no such spool).
constexpr const char* kMeterTables[] = {"EmeterData", "PendingReadings"};

// "12", "11 and 12", "11, 12 and 22".
QString Listed(const QStringList& items) {
  if (items.size() < 2) return items.join(QString());
  return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + items.last();
}

}  // namespace

std::vector<MeterStateRows> MeterStateFiles(TCalvastro3& main, const std::string& condition, const db::Params& params) {
  const db::ResultSet meters = main.SQLConnLocal().Query(
      "SELECT m.id_cnt AS meter, m.cod_id_conx AS conx, m.cod_id_group AS own, c.cod_id_group AS reader "
      "FROM t_meter_params_iec870 m LEFT JOIN t_Calvastro3_connections c ON c.cod_id_conx = m.cod_id_conx WHERE " +
          condition + " ORDER BY m.id_cnt",
      params, db::kNoRowLimit);
  std::vector<MeterStateRows> files;
  for (const db::Row& row : meters) {
    const QString reader = row.IsNull("reader") ? Str(row, "own") : Str(row, "reader");
    const QString file = main.StateFileOf(reader, Str(row, "conx"));
    auto it = std::find_if(files.begin(), files.end(), [&](const MeterStateRows& f) { return f.file == file; });
    if (it == files.end()) it = files.insert(files.end(), MeterStateRows{file, {}});
    const QString meter = Str(row, "meter");
    if (!it->meters.contains(meter)) it->meters << meter;
  }
  return files;
}

std::vector<StateNotCleared> ClearMeterStates(TCalvastro3& main, const std::vector<MeterStateRows>& rows) {
  std::vector<StateNotCleared> failures;
  for (const MeterStateRows& f : rows) {
    if (!QFileInfo::exists(f.file)) continue;
    try {
      const auto file = main.OpenStateFile(f.file);
      // Both tables or neither: a meter never keeps readings without the progress behind them.
      Transaction tx(*file);
      for (const char* table : kMeterTables) {
        if (!HasTable(*file, table)) continue;
        for (const QString& meter : f.meters) {
          file->Execute(std::string("DELETE FROM `") + table + "` WHERE `cod_id_unique` = ?", {Text("CON" + meter)});
        }
      }
      tx.Commit();
    } catch (const std::exception& e) {
      failures.push_back({f.file, f.meters, QString::fromUtf8(e.what())});
    }
  }
  return failures;
}

void TellStateNotCleared(TCalvastro3& main, QWidget* parent, const QString& deleted,
                         const std::vector<StateNotCleared>& failures) {
  if (failures.empty()) return;
  QStringList meters, files, errors;
  for (const StateNotCleared& f : failures) {
    for (const QString& m : f.meters) {
      if (!meters.contains(m)) meters << m;
    }
    files << f.file;
    errors << (failures.size() == 1 ? f.error : f.file + QStringLiteral(": ") + f.error);
  }
  const QString whose =
      meters.size() == 1 && deleted == QStringLiteral("Meter ") + meters[0]
          ? QStringLiteral("its saved progress")
          : QStringLiteral("the saved progress of %1 %2")
                .arg(meters.size() == 1 ? QStringLiteral("meter") : QStringLiteral("meters"), Listed(meters));
  main.Hooks().ShowError(
      parent, QStringLiteral("%1 is deleted, but %2 could not be cleared from %3.").arg(deleted, whose, Listed(files)),
      errors.join(QLatin1Char('\n')));
}

}  // namespace calv::mgmt
