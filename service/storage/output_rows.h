#pragma once
// The rows of the output database as statements: one log row per reading, one row per event,
// per billing closure and per load-profile record. The management program reads and deletes
// these rows, so their tables, columns and values are fixed.
//
// Every data statement inserts its row only when no row with the same key values is there,
// so writing the same readings twice adds no data row; the log row has no such test. The
// statements are the same for both dialects. Values travel bound (each "?" of Sql takes the
// next of Values); Text() gives the statement as the log shows it, each value quoted and
// escaped for the dialect.
//
// All functions here are pure.

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"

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

// Decoding of a meter's time tag into the text stored with its events.
class TMeterTimeHelper {
 public:
  // A 5-byte tag is taken as a 7-byte one without its two leading (milliseconds) bytes;
  // 7 or more bytes decode from the first 7. Any other length fails.
  bool ParseasTime(const std::vector<uint8_t>& tag, TEtiquetastiempo& out) const;
  // Day and month ("**" where the tariff bits mark them as wildcards) and, with ShowYear,
  // the year ("****" likewise, or from 2099 on).
  std::string RecFechaComodines(const TEtiquetastiempo& t, bool ShowYear) const;
  // "dd/mm/yyyy  hh:nn:ss" (two blanks), with wildcards; empty when the tag does not decode.
  std::string RecFechaHora(const std::vector<uint8_t>& tag) const;
};

TSqlStatement BuildTaskLogInsert(const std::string& id_cnt, const std::string& log);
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
std::vector<TSqlStatement> BuildMeterStatements(const TContador& meter, const TMeterTimeHelper& helper = {});
// Empty unless the device is a meter. The dialect does not change the statements.
std::vector<TSqlStatement> BuildDeviceStatements(const Tdevice* device, TSQL_Server_type dialect,
                                                 const TMeterTimeHelper& helper = {});

}  // namespace calv
