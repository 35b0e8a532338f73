/*
 * Builds the DDL for the six output tables in either dialect and for the lookup indexes that a row
 * insert's duplicate test reads. CreateTables picks one dialect's list, and each profile statement
 * joins a shared column list to its table's header. OutputIndexes holds one index per table,
 * TasksIndex picks the executed tasks entry out of it, and CreateIndexStatement turns an entry
 * into DDL. OutputHasIndex asks the engine's catalog whether an index exists, so a MySQL caller
 * can create only the missing ones.
 */
#include "storage/output_tables.h"

#include <stdexcept>

#include "storage/output_rows.h"

namespace calv {

namespace {

// The texts run exactly so (blanks included): databases made by earlier versions of the
// service hold these tables already, and the management program expects their layout.
constexpr const char* kSqliteClosures =
    " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_monthly_billing\" ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
    "\"id_cnt\" TEXT, \"ctr\" INTEGER, \"pt\" INTEGER, \"fhi\" TEXT, \"fhi_estacion\" INTEGER, \"fhf\" TEXT, "
    "\"fhf_estacion\" INTEGER, e_act_abs INTEGER, e_act_inc  INTEGER, e_act_cualif INTEGER, e_react_ind_abs INTEGER, "
    "e_react_ind_inc INTEGER, e_react_ind_cualif INTEGER, e_react_cap_abs INTEGER, e_react_cap_inc INTEGER, "
    "e_react_cap_cualif INTEGER, e_act_exceso INTEGER, e_act_exceso_cualif INTEGER, pot_max INTEGER, pot_max_fh TEXT, "
    "pot_max_fh_estacion INTEGER, pot_max_cualif INTEGER );";
// The log time column is named "timestamp" here but "ts" in MySQL, and CreateIndexStatement must
// name the same column for each dialect.
constexpr const char* kSqliteTasks =
    " CREATE TABLE IF NOT EXISTS \"t_iec870_executed_tasks\" ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
    "\"id_cnt\" TEXT, \"timestamp\" DATE DEFAULT (datetime('now','localtime')), \"log\" TEXT );";
// This column list is shared by the three profile tables and appended to each kSqliteProfile
// header, so each header ends with a blank and the list begins with one.
constexpr const char* kSqliteProfileColumns =
    " ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"id_cnt\" TEXT, fh TEXT, fh_estacion Integer, e_act_imp Integer, "
    "e_act_imp_cualif Integer, e_act_exp Integer, e_act_exp_cualif Integer, e_react_ind_imp Integer, "
    "e_react_ind_imp_cualif Integer, e_react_ind_exp Integer, e_react_ind_exp_cualif Integer, e_react_cap_imp Integer, "
    "e_react_cap_imp_cualif Integer, e_react_cap_exp Integer, e_react_cap_exp_cualif Integer );";
constexpr const char* kSqliteProfile1 = " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_load_profile_1\" ";
constexpr const char* kSqliteProfile2 = " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_load_profile_2\" ";
constexpr const char* kSqliteProfile3 = " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_load_profile_3\" ";
constexpr const char* kSqliteEvents =
    " CREATE TABLE IF NOT EXISTS \"t_dat_iec870_eventos\" ( \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
    "\"id_cnt\" TEXT, \"fh\" TEXT, \"DR\" Integer, \"SPA\" Integer, \"SPQ\" Integer, \"SPI\" Integer);";

// utf8_bin compares text byte by byte, so the duplicate test's matches on id_cnt and time text are
// exact and case-sensitive.
constexpr const char* kMySqlClosures =
    " CREATE TABLE IF NOT EXISTS `t_dat_iec870_monthly_billing` ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt TEXT, "
    "ctr INTEGER, pt  INTEGER, fhi TEXT, fhi_estacion INTEGER, fhf TEXT, fhf_estacion INTEGER, e_act_abs INTEGER, "
    "e_act_inc  INTEGER, e_act_cualif INTEGER, e_react_ind_abs INTEGER, e_react_ind_inc INTEGER, "
    "e_react_ind_cualif INTEGER, e_react_cap_abs INTEGER, e_react_cap_inc INTEGER, e_react_cap_cualif INTEGER, "
    "e_act_exceso INTEGER, e_act_exceso_cualif INTEGER, pot_max INTEGER, pot_max_fh TEXT, pot_max_fh_estacion "
    "INTEGER, pot_max_cualif INTEGER , PRIMARY KEY (`id`) )  DEFAULT CHARACTER SET = utf8  COLLATE = utf8_bin; ";
constexpr const char* kMySqlTasks =
    " CREATE TABLE IF NOT EXISTS t_iec870_executed_tasks ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt TEXT, "
    "ts TIMESTAMP DEFAULT CURRENT_TIMESTAMP, log TEXT,  PRIMARY KEY (`id`) )  DEFAULT CHARACTER SET = utf8  "
    "COLLATE = utf8_bin; ";
constexpr const char* kMySqlProfileColumns =
    " ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt TEXT, fh TEXT, fh_estacion Integer, e_act_imp Integer, "
    "e_act_imp_cualif Integer, e_act_exp Integer, e_act_exp_cualif Integer, e_react_ind_imp Integer, "
    "e_react_ind_imp_cualif Integer, e_react_ind_exp Integer, e_react_ind_exp_cualif Integer, e_react_cap_imp Integer, "
    "e_react_cap_imp_cualif Integer, e_react_cap_exp Integer, e_react_cap_exp_cualif Integer , PRIMARY KEY (`id`) )  "
    "DEFAULT CHARACTER SET = utf8  COLLATE = utf8_bin; ";
constexpr const char* kMySqlProfile1 = " CREATE TABLE IF NOT EXISTS t_dat_iec870_load_profile_1 ";
constexpr const char* kMySqlProfile2 = " CREATE TABLE IF NOT EXISTS t_dat_iec870_load_profile_2 ";
constexpr const char* kMySqlProfile3 = " CREATE TABLE IF NOT EXISTS t_dat_iec870_load_profile_3 ";
constexpr const char* kMySqlEvents =
    " CREATE TABLE IF NOT EXISTS t_dat_iec870_eventos ( id INTEGER NOT NULL AUTO_INCREMENT, id_cnt TEXT, fh TEXT, "
    "DR Integer, SPA Integer, SPQ Integer, SPI Integer, PRIMARY KEY (`id`) )  DEFAULT CHARACTER SET = utf8  "
    "COLLATE = utf8_bin; ";

// MySQL indexes TEXT columns by a prefix; these cover every identifier and time text the
// service writes, and a longer value only makes the lookup check one more row.
constexpr int kMySqlKeyPrefix = 64;

}  // namespace

std::vector<std::string> CreateTablesSQLite() {
  // Converting the list to std::string once lets each const char* header take "+ columns" and
  // yield a std::string.
  const std::string columns = kSqliteProfileColumns;
  return {kSqliteClosures,
          kSqliteTasks,
          kSqliteProfile1 + columns,
          kSqliteProfile2 + columns,
          kSqliteProfile3 + columns,
          kSqliteEvents};
}

std::vector<std::string> CreateTablesMySQL() {
  const std::string columns = kMySqlProfileColumns;
  return {kMySqlClosures, kMySqlTasks, kMySqlProfile1 + columns, kMySqlProfile2 + columns, kMySqlProfile3 + columns,
          kMySqlEvents};
}

std::vector<std::string> CreateTables(TSQL_Server_type dialect) {
  // Any dialect other than DBMySQL gets SQLite's statements.
  return dialect == TSQL_Server_type::DBMySQL ? CreateTablesMySQL() : CreateTablesSQLite();
}

const std::vector<TOutputIndex>& OutputIndexes() {
  // This function-local static is built once, on the first call, so the references handed out here
  // and by TasksIndex stay valid for the life of the program.
  static const std::vector<TOutputIndex> indexes = {
      {kTableClosures, "ix_monthly_billing_cnt_fhi", {"id_cnt", "fhi"}},
      {kTableQuarterHourly, "ix_load_profile_1_cnt_fh", {"id_cnt", "fh"}},
      {kTableHourly, "ix_load_profile_2_cnt_fh", {"id_cnt", "fh"}},
      {kTableDaily, "ix_load_profile_3_cnt_fh", {"id_cnt", "fh"}},
      {kTableTasks, "ix_executed_tasks_cnt_time", {"id_cnt"}, true},
      {kTableEvents, "ix_eventos_cnt_fh", {"id_cnt", "fh"}},
  };
  return indexes;
}

const TOutputIndex& TasksIndex() {
  for (const TOutputIndex& index : OutputIndexes()) {
    // The std::string is compared with the const char* by content, not by pointer.
    if (index.Table == kTableTasks) return index;
  }
  // This is reached only if OutputIndexes has no entry for kTableTasks.
  throw std::logic_error("no index of the executed tasks table");
}

// For the tasks index, MySQL gives "CREATE INDEX ix_executed_tasks_cnt_time ON
// t_iec870_executed_tasks (id_cnt(64), ts)" and SQLite gives "CREATE INDEX IF NOT EXISTS
// ix_executed_tasks_cnt_time ON t_iec870_executed_tasks (id_cnt, timestamp)".
std::string CreateIndexStatement(const TOutputIndex& index, TSQL_Server_type dialect) {
  const bool mysql = dialect == TSQL_Server_type::DBMySQL;
  std::string out = mysql ? "CREATE INDEX " : "CREATE INDEX IF NOT EXISTS ";
  out += index.Name + " ON " + index.Table + " (";
  for (std::size_t i = 0; i < index.Columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += index.Columns[i];
    // MySQL refuses a key on a TEXT column that has no length, so every listed column takes the
    // prefix.
    if (mysql) {
      // Appended piece by piece: GCC 12 at -O3 takes "(" + std::string for an overlapping copy.
      out += '(';
      out += std::to_string(kMySqlKeyPrefix);
      out += ')';
    }
  }
  // The time column is not TEXT, so it takes no prefix. It comes last, after id_cnt, which matches
  // a lookup by meter and then by time.
  if (index.WithLogTime) out += mysql ? ", ts" : ", timestamp";
  out += ")";
  return out;
}

bool OutputHasIndex(db::Connection& output, const TOutputIndex& index, TSQL_Server_type dialect) {
  // In MySQL, index names are unique only per table, so the query filters on both the table and
  // the current schema. In SQLite, index names are unique across the whole database, so the name
  // alone is enough.
  const db::ResultSet n =
      dialect == TSQL_Server_type::DBMySQL
          ? output.Query("SELECT COUNT(*) AS n FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                         "AND TABLE_NAME = ? AND INDEX_NAME = ?",
                         {index.Table, index.Name})
          : output.Query("SELECT count(*) AS n FROM sqlite_master WHERE type = 'index' AND name = ?", {index.Name});
  // A result with no rows counts as no index.
  return !n.Empty() && n[0].AsInt64("n") > 0;
}

}  // namespace calv
