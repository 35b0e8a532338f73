#pragma once
// The rows of the output database as statements: one log row per reading, one row per event,
// per billing closure and per load-profile record. The management program reads and deletes
// these rows, so their tables, columns and values are fixed.
//
// Every data statement inserts its row only when no row with the same key values is there,
// so writing the same readings twice adds no data row; the log row of a try that knows when
// it ran is written with that time and skipped in the same way, so the try keeps one log row
// however often it is written. The statements are the same for both dialects but for the
// name of the log row's time column. Values travel bound (each "?" of Sql takes the
// next of Values); Text() gives the statement as the log shows it, each value quoted and
// escaped for the dialect.
//
// All functions here are pure.

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"
#include "storage/meter_time_helper.h"

namespace calv {

struct TSqlStatement {
  std::string Sql;
  std::vector<std::string> Values;

  bool operator==(const TSqlStatement&) const = default;
};

// The statement with every "?" replaced by its value between single quotes, escaped as the
// dialect reads it: SQLite doubles a quote; MySQL escapes quote, backslash and control
// characters with a backslash.
std::string StatementText(const TSqlStatement& statement, TSQL_Server_type dialect);

// Output table names.
inline constexpr const char* kTableQuarterHourly = "t_dat_iec870_load_profile_1";
inline constexpr const char* kTableHourly = "t_dat_iec870_load_profile_2";
inline constexpr const char* kTableDaily = "t_dat_iec870_load_profile_3";
inline constexpr const char* kTableClosures = "t_dat_iec870_monthly_billing";
inline constexpr const char* kTableEvents = "t_dat_iec870_eventos";
inline constexpr const char* kTableTasks = "t_iec870_executed_tasks";

// The duplicate test of a try's log row finds the rows of the same meter and time through the
// table's lookup index. While that index is missing (the large table of an older output whose
// index is still being built), the test reads only the rows after a given id, through the
// table's key: a few milliseconds in place of a scan of millions of rows. A try is written
// again soon after (a commit whose answer was lost, a stop between the commit and the spool's
// removal), so its earlier row is among the newest. kWholeLogTable tests them all.
inline constexpr int64_t kWholeLogTable = -1;

TSqlStatement BuildTaskLogInsert(const std::string& id_cnt, const std::string& log);
// The log row of a try of time `tried` (not 0).
TSqlStatement BuildTaskLogInsert(const std::string& id_cnt, const std::string& log, TDateTime tried,
                                 TSQL_Server_type dialect, int64_t checkAfterId = kWholeLogTable);
TSqlStatement BuildEventInsert(const std::string& id_cnt, const TIncidenciaIEC& event,
                               const TMeterTimeHelper& helper = {});
TSqlStatement BuildClosureInsert(const std::string& id_cnt, const TCierresFacturacion& closure);
TSqlStatement BuildProfileInsert(const std::string& table, const std::string& id_cnt,
                                 const TDataCurvaDiaria& record);
// A daily record is written even with an empty Fecha.
std::vector<TSqlStatement> BuildDailyInserts(const std::string& id_cnt, const TDataCurvaDiaria& record);
// Slots 0 to 24 with a Fecha; empty slots are skipped.
std::vector<TSqlStatement> BuildHourlyInserts(const std::string& id_cnt, const TDataCurvaHoraria& day);
// Hour slot 0 to 24, and within a slot quarter 0 to 3; entries with a Fecha only.
std::vector<TSqlStatement> BuildQuarterHourlyInserts(const std::string& id_cnt, const TDataCurvaQHoraria& day);

// Log rows (one per earlier try combined into the meter, then its own log when not empty),
// events, closures, daily, hourly, quarter-hourly.
std::vector<TSqlStatement> BuildMeterStatements(const TContador& meter, const TMeterTimeHelper& helper = {},
                                                TSQL_Server_type dialect = TSQL_Server_type::DBSQLite,
                                                int64_t logCheckAfterId = kWholeLogTable);
// Empty unless the device is a meter.
std::vector<TSqlStatement> BuildDeviceStatements(const Tdevice* device, TSQL_Server_type dialect,
                                                 const TMeterTimeHelper& helper = {},
                                                 int64_t logCheckAfterId = kWholeLogTable);

}  // namespace calv
