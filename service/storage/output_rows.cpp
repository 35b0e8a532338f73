/*
 * Builds the parameterised SQL statements that write one meter's gathered data to the output
 * tables, and renders a statement as literal text for a dialect. BuildMeterStatements gathers them
 * in a fixed order: log rows, events, billing closures, then daily, hourly and quarter-hourly
 * profile rows. Every insert except the plain task-log one is an INSERT … SELECT … WHERE NOT
 * EXISTS that binds its key values a second time, so writing the same data again adds no duplicate
 * row. StatementText replaces each '?' in turn with one value, quoted and escaped the SQLite way
 * or the MySQL way.
 */
#include "storage/output_rows.h"

#include <string_view>

#include "base/date_time.h"

namespace calv {

namespace {

// Counters are kept as 32-bit signed values in the output tables: 2^31 and above come out
// negative, exactly as the management program has always read them.
std::string Signed(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }
// Printed as is; with the uint32_t overload above, 3000000000 comes out as -1294967296.
std::string Signed(int32_t v) { return std::to_string(v); }
// Numbers followed by one blank inside the quotes; the database drops the blank when it
// converts the text for the INTEGER column.
std::string Spaced(uint32_t v) { return Signed(v) + " "; }
// For example, 5 becomes "5 ".
std::string Spaced(int32_t v) { return Signed(v) + " "; }
// Summer time is written as "2", winter time as "1".
std::string Season(bool summer) { return summer ? "2" : "1"; }

// Plain insert without a duplicate check; used for earlier logs and for a log without a timestamp.
constexpr std::string_view kTaskLogInsert = "INSERT INTO t_iec870_executed_tasks (id_cnt,log ) VALUES ( ?, ? );";
// A try's log row, around the time column's name: head + time + middle + [bound] + key + time +
// tail.
constexpr std::string_view kTriedLogHead = "INSERT INTO t_iec870_executed_tasks (id_cnt,";
// The three inserted placeholders take id_cnt, time and log; the key repeats them, so the whole
// statement has six placeholders.
constexpr std::string_view kTriedLogMiddle =
    ",log ) SELECT  ?, ?, ?  WHERE NOT EXISTS  ( SELECT * FROM t_iec870_executed_tasks WHERE ";
constexpr std::string_view kTriedLogKey = "id_cnt=? and ";
constexpr std::string_view kTriedLogTail = " =? and log =?  ); ";

// Six values are inserted and the same six compared, so an event is skipped only when every field
// matches a stored row.
constexpr std::string_view kEventInsert =
    "INSERT INTO t_dat_iec870_eventos (id_cnt,fh,DR,SPA,SPQ,SPI ) SELECT  ?, ?, ?, ?, ?, ?  WHERE NOT EXISTS "
    " ( SELECT * FROM t_dat_iec870_eventos WHERE id_cnt=? and fh =? and DR  =? and SPA =? and SPQ=? and SPI=?  ); ";

// Twenty-two values are inserted and seven compared (id_cnt, ctr, pt, both period bounds and their
// seasons); a row with that key but other energy figures is not inserted.
constexpr std::string_view kClosureInsert =
    "INSERT INTO t_dat_iec870_monthly_billing (id_cnt,ctr,pt,fhi,fhi_estacion,fhf,fhf_estacion,e_act_abs,e_act_inc,"
    "e_act_cualif,e_react_ind_abs,e_react_ind_inc,e_react_ind_cualif,e_react_cap_abs,e_react_cap_inc,"
    "e_react_cap_cualif,e_act_exceso,e_act_exceso_cualif,pot_max,pot_max_cualif,pot_max_fh,pot_max_fh_estacion ) "
    "SELECT  ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?  WHERE NOT EXISTS  ( SELECT * FROM "
    "t_dat_iec870_monthly_billing WHERE id_cnt=? and ctr =? and pt  =? and fhi =? and fhi_estacion=? and fhf =? "
    "and fhf_estacion=?  ); ";

// The profile statement around its table name: head + table + middle + table + tail.
constexpr std::string_view kProfileHead = "INSERT INTO ";
// Fifteen values are inserted; the key compares id_cnt, fh and fh_estacion.
constexpr std::string_view kProfileMiddle =
    " (id_cnt,fh,fh_estacion,e_act_imp,e_act_imp_cualif,e_act_exp,e_act_exp_cualif,e_react_ind_imp,"
    "e_react_ind_imp_cualif,e_react_cap_imp,e_react_cap_imp_cualif,e_react_ind_exp,e_react_ind_exp_cualif,"
    "e_react_cap_exp,e_react_cap_exp_cualif ) SELECT  ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?  WHERE NOT EXISTS "
    " ( SELECT * FROM ";
constexpr std::string_view kProfileTail = " WHERE id_cnt=? and fh =? and fh_estacion=?  ); ";

}  // namespace

namespace {

// SQLite only doubles a quote; MySQL gets backslash escapes for quote, backslash, NUL, LF, CR and
// Ctrl-Z. The explicit length 6 keeps the NUL inside the character set instead of ending the
// literal there.
void AppendQuoted(std::string& out, const std::string& value, TSQL_Server_type dialect) {
  out += '\'';
  const bool sqlite = dialect == TSQL_Server_type::DBSQLite;
  // A value without any of the dialect's special characters is copied whole; otherwise it's
  // becomes 'it''s' for SQLite and 'it\'s' for MySQL.
  if (value.find_first_of(sqlite ? std::string_view("'") : std::string_view("'\\\0\n\r\x1a", 6)) ==
      std::string::npos) {
    out += value;
    out += '\'';
    return;
  }
  for (const char c : value) {
    if (dialect == TSQL_Server_type::DBSQLite) {
      if (c == '\'') out += '\'';
      out += c;
      continue;
    }
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
  out += '\'';
}

}  // namespace

std::string StatementText(const TSqlStatement& statement, TSQL_Server_type dialect) {
  std::string out;
  // Room for the values and for a prefix the log line puts in front.
  out.reserve(statement.Sql.size() + statement.Values.size() * 8 + 16);
  std::size_t next = 0;
  std::size_t from = 0;
  // Ends at whichever runs out first: a '?' beyond the last value stays in the text, and values
  // beyond the last '?' are dropped.
  for (std::size_t at = statement.Sql.find('?'); at != std::string::npos && next < statement.Values.size();
       at = statement.Sql.find('?', from)) {
    out.append(statement.Sql, from, at - from);
    AppendQuoted(out, statement.Values[next++], dialect);
    from = at + 1;
  }
  // Whatever follows the last replaced placeholder is copied unchanged.
  out.append(statement.Sql, from, std::string::npos);
  return out;
}

TSqlStatement BuildTaskLogInsert(const std::string& id_cnt, const std::string& log) {
  return {std::string(kTaskLogInsert), {id_cnt, log}};
}

TSqlStatement BuildTaskLogInsert(const std::string& id_cnt, const std::string& log, TDateTime tried,
                                 TSQL_Server_type dialect, int64_t checkAfterId) {
  // The time column is ts on MySQL and timestamp on the other dialects.
  const std::string column = dialect == TSQL_Server_type::DBMySQL ? "ts" : "timestamp";
  const std::string time = FormatDateTime("yyyy-mm-dd hh:nn:ss", tried);
  std::string sql;
  sql.append(kTriedLogHead).append(column).append(kTriedLogMiddle);
  // The bound is a number of ours, written as one: the key's range is then plain to the planner.
  if (checkAfterId != kWholeLogTable) sql.append("id > ").append(std::to_string(checkAfterId)).append(" and ");
  sql.append(kTriedLogKey).append(column).append(kTriedLogTail);
  // Values in placeholder order: three inserted, then the same three for the key.
  return {std::move(sql), {id_cnt, time, log, id_cnt, time, log}};
}

TSqlStatement BuildEventInsert(const std::string& id_cnt, const TIncidenciaIEC& event,
                               const TMeterTimeHelper& helper) {
  // A tag that does not decode leaves fh empty; the event is still inserted.
  const std::string fh = helper.RecFechaHora(event.IECDate);
  const std::string dr = std::to_string(event.DRIncidencia);
  const std::string spa = std::to_string(event.SPA);
  const std::string spq = std::to_string(event.SPQ);
  const std::string spi = std::to_string(event.SPI);
  return {std::string(kEventInsert), {id_cnt, fh, dr, spa, spq, spi, id_cnt, fh, dr, spa, spq, spi}};
}

TSqlStatement BuildClosureInsert(const std::string& id_cnt, const TCierresFacturacion& c) {
  const std::string ctr = Signed(c.contrato);
  const std::string pt = Signed(c.tarifa);
  const std::string fhiSeason = Season(c.EstacionInicio);
  const std::string fhfSeason = Season(c.EstacionFin);
  return {std::string(kClosureInsert),
          {id_cnt,
           ctr,
           pt,
           c.Inicio_periodo,
           fhiSeason,
           c.Fin_periodo,
           fhfSeason,
           Spaced(c.A_absoluta),
           Spaced(c.A_incremental),
           Spaced(static_cast<uint32_t>(c.CualificadorA)),
           Spaced(c.Ri_absoluta),
           Spaced(c.Ri_incremental),
           Spaced(static_cast<uint32_t>(c.CualificadorRi)),
           Spaced(c.Rc_absoluta),
           Spaced(c.Rc_incremental),
           Spaced(static_cast<uint32_t>(c.CualificadorRc)),
           Spaced(c.ExcesoPot_A),
           Spaced(static_cast<uint32_t>(c.CualificadorExPot)),
           Spaced(c.MaxPotencia_A),
           Spaced(static_cast<uint32_t>(c.CualificadorMxPot)),
           c.FechamaxPot,
           Season(c.estacionmaxPot),
           id_cnt,
           ctr,
           pt,
           c.Inicio_periodo,
           fhiSeason,
           c.Fin_periodo,
           fhfSeason}};
}

TSqlStatement BuildProfileInsert(const std::string& table, const std::string& id_cnt, const TDataCurvaDiaria& r) {
  TSqlStatement s;
  s.Sql.reserve(kProfileHead.size() + kProfileMiddle.size() + kProfileTail.size() + 2 * table.size());
  s.Sql.append(kProfileHead).append(table).append(kProfileMiddle).append(table).append(kProfileTail);
  const std::string season = Season(r.hora_Verano);
  // The statement has 18 placeholders: three leading values, a reading and its qualifier for each
  // Lecturas entry, and three key values, so six readings fill it exactly. Qualificador must hold
  // at least as many entries as Lecturas.
  s.Values.reserve(18);
  s.Values.push_back(id_cnt);
  s.Values.push_back(r.Fecha);
  s.Values.push_back(season);
  for (std::size_t i = 0; i < r.Lecturas.size(); ++i) {
    s.Values.push_back(Spaced(r.Lecturas[i]));
    s.Values.push_back(Spaced(static_cast<uint32_t>(r.Qualificador[i])));
  }
  s.Values.push_back(id_cnt);
  s.Values.push_back(r.Fecha);
  s.Values.push_back(season);
  return s;
}

std::vector<TSqlStatement> BuildDailyInserts(const std::string& id_cnt, const TDataCurvaDiaria& record) {
  return {BuildProfileInsert(kTableDaily, id_cnt, record)};
}

std::vector<TSqlStatement> BuildHourlyInserts(const std::string& id_cnt, const TDataCurvaHoraria& day) {
  std::vector<TSqlStatement> out;
  for (const TDataCurvaDiaria& slot : day) {
    // A slot with an empty Fecha holds no reading and gives no row.
    if (!slot.Fecha.empty()) out.push_back(BuildProfileInsert(kTableHourly, id_cnt, slot));
  }
  return out;
}

std::vector<TSqlStatement> BuildQuarterHourlyInserts(const std::string& id_cnt, const TDataCurvaQHoraria& day) {
  std::vector<TSqlStatement> out;
  // day[0] gives the hour count, taken as the same for every quarter row. With hours outside and
  // quarters inside, rows come out in time order: every quarter of hour 0, then those of hour 1.
  for (std::size_t hour = 0; hour < day[0].size(); ++hour) {
    for (std::size_t quarter = 0; quarter < day.size(); ++quarter) {
      const TDataCurvaDiaria& slot = day[quarter][hour];
      if (!slot.Fecha.empty()) out.push_back(BuildProfileInsert(kTableQuarterHourly, id_cnt, slot));
    }
  }
  return out;
}

std::vector<TSqlStatement> BuildMeterStatements(const TContador& meter, const TMeterTimeHelper& helper,
                                                TSQL_Server_type dialect, int64_t logCheckAfterId) {
  const std::string& id = meter.COD_ID;
  const TEmeter870_data& d = meter.DATAEM;
  std::vector<TSqlStatement> out;
  const auto append = [&out](std::vector<TSqlStatement>&& more) {
    for (auto& s : more) out.push_back(std::move(s));
  };
  // Tries combined while they waited keep a log row each, oldest first.
  for (const auto& log : meter.EarlierLogs) {
    if (!log.empty()) out.push_back(BuildTaskLogInsert(id, log));
  }
  if (!d.Log.empty()) {
    // A log with a timestamp gets the variant that skips an identical stored log; a zero timestamp
    // gets the plain insert.
    out.push_back(d.TIMESTAMP != 0 ? BuildTaskLogInsert(id, d.Log, d.TIMESTAMP, dialect, logCheckAfterId)
                                   : BuildTaskLogInsert(id, d.Log));
  }
  for (const auto& e : d.Eventos) out.push_back(BuildEventInsert(id, e, helper));
  for (const auto& c : d.CierresFact) out.push_back(BuildClosureInsert(id, c));
  for (const auto& r : d.CurvaDiaria) append(BuildDailyInserts(id, r));
  for (const auto& day : d.CurvaHoraria) append(BuildHourlyInserts(id, day));
  for (const auto& day : d.CurvaQHoraria) append(BuildQuarterHourlyInserts(id, day));
  return out;
}

std::vector<TSqlStatement> BuildDeviceStatements(const Tdevice* device, TSQL_Server_type dialect,
                                                 const TMeterTimeHelper& helper, int64_t logCheckAfterId) {
  const TContador* meter = AsContador(device);
  // A device that is not a meter gives no statements.
  if (meter == nullptr) return {};
  return BuildMeterStatements(*meter, helper, dialect, logCheckAfterId);
}

}  // namespace calv
