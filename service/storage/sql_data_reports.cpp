// The storage thread's monthly CSV reports.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/text.h"
#include "storage/reports.h"
#include "storage/sql_data.h"

namespace calv {

// Opens the plant's ReportData table in the report state file, one row per cod_id_unique holding
// the next report date as text. On false (logged), PrepareReports returns early with reportDate
// still 0, so RunAutoReport does nothing.
bool TSQLData::InitReportTable() {
  if (!StorageConfig || !StorageConfig->HasConnection()) {
    InternalLog("SQlite Connection Error");
    return false;
  }
  if (!StorageConfig->ExecESQLiteCommand(
          "CREATE TABLE IF NOT EXISTS `ReportData` (`cod_id_unique` TEXT NOT NULL,`fecha_prx_reporte` TEXT,  "
          "PRIMARY KEY (cod_id_unique));")) {
    InternalLog(StorageConfig->Errmsg);
    return false;
  }
  return true;
}

// Call only after InitReportTable succeeded, since StorageConfig is used without a check. A failed
// query, a missing row or a stored text that SafeStrToDatetime turns into 0 all fall back to this
// month's report day, computed from Now().
TDateTime TSQLData::LoadNextReportDate() {
  TDateTime stored = 0;
  db::ResultSet rows;
  if (StorageConfig->QueryRows("select * from `ReportData` where `cod_id_unique` = ?;", {COD_ID_PLANTA}, rows) &&
      !rows.Empty()) {
    stored = HelperWrapper.SafeStrToDatetime(rows[0].AsString("fecha_prx_reporte"));
  }
  return stored != 0 ? stored : ThisMonthsReportDate(Now(), AutoReport.AutoReportDay);
}

// The state file object is made even when reports are off, so SaveNextReportDate can still reach
// it. reportDate is reset to 0 first, so every early return below leaves reports off, because
// RunAutoReport needs reportDate > 0.
void TSQLData::PrepareReports() {
  StorageConfig = std::make_unique<TSQLiteData>(ReportStateFileName(CommonFolder, COD_ID_PLANTA));
  reportDate = 0;
  if (AutoReport.AutoReportDay <= 0) {
    InternalLog("AutoReport no esta activo para este grupo!");
    return;
  }
  if (!InitReportTable()) return;
  const auto yesNo = [](bool b) { return std::string(b ? "SI" : "NO"); };
  InternalLog("Reporte Curva 1 : " + yesNo(AutoReport.AutoReport_1));
  InternalLog("Reporte Curva 2 : " + yesNo(AutoReport.AutoReport_2));
  InternalLog("Reporte Curva 3 : " + yesNo(AutoReport.AutoReport_3));
  InternalLog("Reporte Cierres : " + yesNo(AutoReport.AutoReport_C));

  AutoReport.AutoReportFolder = Trim(AutoReport.AutoReportFolder);
  // Linux has no machine-wide public Documents folder; the service's common data folder
  // stands in for it.
  if (AutoReport.AutoReportFolder.empty()) AutoReport.AutoReportFolder = CommonFolder + "/Reportes";
  // The error_code overload keeps a failed create from throwing. The is_directory check also
  // catches a path that exists but is not a folder.
  std::error_code ec;
  std::filesystem::create_directories(AutoReport.AutoReportFolder, ec);
  if (ec || !std::filesystem::is_directory(AutoReport.AutoReportFolder)) {
    InternalLog("Error - No se puede crear la carpeta de reportes " + AutoReport.AutoReportFolder + " : " +
                (ec ? ec.message() : std::string("no es una carpeta")) + " - AutoReport desactivado");
    return;
  }
  InternalLog("Carpeta salida de Reportes :" + AutoReport.AutoReportFolder);

  // The date is loaded only after the table and the folder are ready; it is the value that
  // switches reports on.
  reportDate = LoadNextReportDate();
  InternalLog("AutoReport se ejecuta a partir del dia " + std::to_string(AutoReport.AutoReportDay) + " de cada mes!");
  InternalLog("El proximo reporte mensual se generara a partir del dia " + HelperWrapper.SafeDatetostr(reportDate));
  if (DevIDAssigned.empty()) InternalLog("Error - Este grupo no tiene asignados dispositivos!");
}

// Reports are due only once now is strictly past reportDate. Each kind is written for each
// assigned meter in turn, all over one output connection opened for this run.
void TSQLData::RunAutoReport() {
  const TDateTime now = Now();
  const std::vector<const TReportKind*> kinds = ReportKinds(AutoReport);
  if (DevIDAssigned.empty() || reportDate <= 0 || !(now > reportDate) || kinds.empty()) return;

  InternalLog(kStorageRule);
  InternalLog("Generando reportes mensuales");
  // A new output database has no tables before its first readings are written: they are made
  // here as for a write, so a month without readings reports as empty instead of failing.
  bool ok = Output.Open() && CreateOutputTables();
  std::size_t rowsFound = 0;
  for (const TReportKind* kind : kinds) {
    for (std::size_t m = 0; m < DevIDAssigned.size() && ok; ++m) ok = WriteMeterReport(*kind, m, now, rowsFound);
  }
  // The connection is closed whether or not Open succeeded, and GridMeter is cleared so the last
  // report's rows are not kept between cycles.
  Output.Close();
  GridMeter.clear();

  InternalLog(kStorageRule);
  // Success moves the date to next month's report day. A failure sets it to now + 1.0 instead, so
  // the reports are not tried again in every 10-second cycle.
  if (ok) {
    if (rowsFound == 0) {
      InternalLog("Nothing to report: the output database holds no readings of this plant's meters for the "
                  "reported period; the report files hold their headers only.");
    }
    InternalLog("Reporte/s generado/s correctamente.");
    SaveNextReportDate(NextMonthsReportDate(now, AutoReport.AutoReportDay));
  } else {
    InternalLog("Error al generar uno o mas reportes.");
    SaveNextReportDate(now + 1.0);
  }
  InternalLog(kStorageRule);
}

// DevIDAssigned, DevCups and ReportStems are read at the same index m, so each must have at least
// m + 1 entries. GridMeter starts with the kind's header row, then holds one row per result, with
// cells in kind.Columns order. rowsFound adds up across every kind and meter, so RunAutoReport
// reports "nothing" only when all queries were empty.
bool TSQLData::WriteMeterReport(const TReportKind& kind, std::size_t m, TDateTime now, std::size_t& rowsFound) {
  const TSqlStatement query = ReportQuery(kind, DevIDAssigned[m], now);
  const std::string text = StatementText(query, SQL_config.SQL_SERVER_TYPE);
  InternalLog(kStorageRule);
  InternalLog(text);
  GridMeter.assign(1, kind.Header);
  try {
    // A missing connection is thrown so that it is logged and failed the same way as a query
    // error.
    if (Output.Connection() == nullptr) throw db::DbError("no output connection");
    const db::ResultSet rows = Output.Connection()->Query(
        query.Sql, db::Params(query.Values.begin(), query.Values.end()), db::kNoRowLimit);
    for (const db::Row& row : rows) {
      std::vector<std::string> cells;
      cells.reserve(kind.Columns.size());
      for (const std::string& column : kind.Columns) cells.push_back(row.AsString(column));
      GridMeter.push_back(std::move(cells));
    }
    rowsFound += rows.RowCount();
  } catch (const std::exception& e) {
    // Passwords are masked in the driver's message before it reaches the log.
    InternalLog("SQL Error : " + text + kind.ErrorGap + db::MaskPasswords(e.what()));
    return false;
  }
  const std::string path =
      (std::filesystem::path(AutoReport.AutoReportFolder) / (ReportStems[m] + "_" + kind.Word)).string();
  // lastIndex is the last column's index: with 5 columns it is 4.
  return WriteCsvReport(path, DevCups[m], static_cast<int>(kind.Columns.size()) - 1);
}

bool TSQLData::WriteCsvReport(const std::string& path, const std::string& cups, int lastIndex) {
  // The name is the stem, the kind's word and a timestamp to the second, so two writes of the same
  // report within one second overwrite each other (trunc).
  const std::string full = path + "_" + FormatDateTime("yyyymmdd_hhnnss", Now()) + ".csv";
  try {
    // The text is converted to CP1252 and written in binary mode, so the bytes land exactly as
    // converted, with no newline translation.
    const std::string bytes = ToCp1252(CsvText(cups, GridMeter, lastIndex));
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + full);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // This check after close catches write and flush failures that the open check could not see.
    if (!out) throw std::runtime_error("cannot write " + full);
    InternalLog("Generado reporte " + full);
    return true;
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
    return false;
  }
}

void TSQLData::SaveNextReportDate(TDateTime date) {
  // REPLACE either overwrites the plant's row or adds it. A missing StorageConfig counts as not
  // saved.
  const bool saved = StorageConfig && StorageConfig->ExecESQLiteCommand(
                                          "REPLACE INTO `ReportData` (`cod_id_unique`,`fecha_prx_reporte` )VALUES "
                                          "(  ?, ? ); ",
                                          {COD_ID_PLANTA, HelperWrapper.SafeDatetostr(date)});
  // The date is adopted either way: otherwise a state file that cannot be written would
  // repeat every report in every cycle. A restart then repeats the reports once.
  reportDate = date;
  if (saved) {
    InternalLog("El proximo reporte mensual se generara a partir del dia " + HelperWrapper.SafeDatetostr(date));
  } else {
    InternalLog("Error al actualizar la fecha de autoreporte");
    if (StorageConfig && !StorageConfig->Errmsg.empty()) InternalLog("Error : " + StorageConfig->Errmsg);
  }
}

}  // namespace calv
