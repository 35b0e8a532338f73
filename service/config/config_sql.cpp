/*
 * Builds the SQL texts, bound parameter lists and connection parameter lists of the configuration
 * store, and checks configuration texts before they are used or logged. Tables() holds the schema
 * that CreateTableStatements turns into DDL. The row builders return RowValues that
 * ReplaceIntoStatement wraps into one statement. The delete and query builders return text with
 * "?" marks plus the values for them, in the same order. FindKeyConflicts takes the connection and
 * meter key rows of the source and decides which plant keeps each identifier listed more than
 * once. None of these functions runs a statement; callers execute what they return.
 */
#include "config/config_sql.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "db/sqlite_data.h"

namespace calv::configsql {

namespace {

// One column of the schema. notNull only matters from the second column on, because the first
// column always gets NOT NULL UNIQUE.
struct ColumnDef {
  const char* name;
  const char* type;
  bool notNull;
};

// One table of the schema. The order of the columns is the order CREATE TABLE writes them in.
struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;  // the first one is the primary key
};

// Built once, on the first call, as a function-local static. The entry order is the order of
// CreateTableStatements' output. Some builders spell a column in another case ("ENABLED" for
// "enabled"); SQLite matches column names without regard to ASCII case.
const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = {
      {kInstancesTable,
       {{"COD_ID", "TEXT", true},
        {"CALVASTRO3_NAME", "TEXT", false},
        {"CALVASTRO3_INFO", "TEXT", false},
        {"HOSTNAME", "TEXT", false},
        {"CONSOLEPORT", "INTEGER", false},
        {"TM2_232PORT", "INTEGER", false},
        {"TM2_485PORT", "INTEGER", false},
        {"TM2_LIMITED", "TEXT", false},
        {"TM2InactivityPer", "INTEGER", false},
        {"SrvInactivityPer", "INTEGER", false}}},
      {kGroupsTable,
       {{"COD_ID_GROUP", "TEXT", true},
        {"GROUP_NAME", "TEXT", false},
        {"GROUP_INFO", "TEXT", false},
        {"INSTANCE_ID", "TEXT", false},
        {"enabled", "INTEGER", false},
        {"sql_connection", "TEXT", false},
        {"FORWARD_ID", "TEXT", false},
        {"timezone", "TEXT", false},
        {"AutoReportDay", "INTEGER", false},
        {"AutoReportFolder", "TEXT", false},
        {"AutoReport_1", "INTEGER", false},
        {"AutoReport_2", "INTEGER", false},
        {"AutoReport_3", "INTEGER", false},
        {"AutoReport_C", "INTEGER", false},
        {"updated_timestamp", "TEXT", false}}},
      {kSqlConfigTable,
       {{"SQL_CONNECTION", "TEXT", true},
        {"SQL_CON_NAME", "TEXT", false},
        {"HOSTNAME", "TEXT", false},
        {"DATABASE", "TEXT", false},
        {"USERNAME", "TEXT", false},
        {"PASSWORD", "TEXT", false},
        {"PORT", "INTEGER", false},
        {"SQL_SERVER_TYPE", "TEXT", false}}},
      {kForwardTable,
       {{"COD_ID_FWD", "TEXT", true},
        {"PUERTO", "INTEGER", false},
        {"INACTIVITYPER", "INTEGER", false},
        {"COD_ID_FILTER", "TEXT", false}}},
      {kIpFilterTable,
       {{"COD_ID_FILTER", "TEXT", true},
        {"TIMEFILTERFROM", "TEXT", false},
        {"TIMEFILTERTO", "TEXT", false},
        {"BLACKLIST", "TEXT", false},
        {"WHITELIST", "TEXT", false}}},
      {kConnectionsTable,
       {{"COD_ID_CONX", "TEXT", true},
        {"COD_ID_GROUP", "TEXT", true},
        {"CONX_NAME", "TEXT", false},
        {"CONX_INFO", "TEXT", false},
        {"HORA_INICIO", "TEXT", false},
        {"HORA_FIN", "TEXT", false},
        {"FWD_ENABLED", "INTEGER", false},
        {"LOCAL_FWD_ID", "INTEGER", false},
        {"TIPO_CONX", "INTEGER", false},
        {"PROTOCOLO_CONX", "TEXT", false},
        {"CONX_PARAMS", "TEXT", false},
        {"CONX_ACTIVA", "INTEGER", false},
        {"TIMEOUT", "INTEGER", false},
        {"FRAMEPAUSE", "INTEGER", false},
        {"ENDPAUSE", "INTEGER", false},
        {"ReadDaysLimit", "INTEGER", false},
        {"FULLLOG", "INTEGER", false}}},
      {kMetersTable,
       {{"id_cnt", "TEXT", true},
        {"cod_id_conx", "TEXT", true},
        {"cod_id_group", "TEXT", true},
        {"cups", "TEXT", false},
        {"description", "TEXT", false},
        {"direnlace", "INTEGER", false},
        {"pm", "INTEGER", false},
        {"password", "INTEGER", false},
        {"eventos", "INTEGER", false},
        {"curva_1", "INTEGER", false},
        {"curva_2", "INTEGER", false},
        {"curva_3", "INTEGER", false},
        {"cierres", "INTEGER", false},
        {"cierres_dia", "INTEGER", false},
        {"reintentos_dia", "INTEGER", false},
        {"Contrato_1", "INTEGER", false},
        {"Contrato_2", "INTEGER", false},
        {"Contrato_3", "INTEGER", false},
        {"fecha_inicio", "TEXT", false},
        {"fecha_fin", "TEXT", false}}},
  };
  // The reference stays valid for the whole run because it refers to the static.
  return tables;
}

db::Value Text(const std::string& s) { return db::Value(s); }
db::Value Int(int64_t v) { return db::Value(v); }
// Booleans are stored as integer 1 or 0 to fit the INTEGER columns.
db::Value Flag(bool b) { return db::Value(int64_t{b ? 1 : 0}); }

// "(?,?,?)" for n values.
std::string Placeholders(std::size_t n) {
  // For n = 3 this gives "(?,?,?)", and for n = 0 it gives "()".
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

// params is taken by value, so the list is appended to a copy. For example, head "... not in ",
// params {g} and list {"a","b"} give text "... not in (?,?);" with params {g,"a","b"}.
SqlStatement WithList(std::string head, db::Params params, const std::vector<std::string>& list) {
  for (const auto& v : list) params.emplace_back(v);
  return {std::move(head) + Placeholders(list.size()) + ";", std::move(params)};
}

}  // namespace

// The column names and the "?" count come from two separate vectors, so columns and values must
// have the same length and the same order. Position i of one pairs with position i of the other.
std::string RowValues::Text() const {
  std::string out = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ",";
    out += quote;
    out += columns[i];
    out += quote;
  }
  return out + ") VALUES " + Placeholders(values.size());
}

// For the forward table this gives: CREATE TABLE IF NOT EXISTS "t_Calvastro3_forward"
// ("COD_ID_FWD" TEXT NOT NULL UNIQUE, "PUERTO" INTEGER, ..., PRIMARY KEY("COD_ID_FWD"));. With IF
// NOT EXISTS, a table that already exists keeps its old columns.
std::vector<std::string> CreateTableStatements() {
  std::vector<std::string> out;
  for (const TableDef& t : Tables()) {
    std::string s = std::string("CREATE TABLE IF NOT EXISTS \"") + t.name + "\" (";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const ColumnDef& c = t.columns[i];
      s += std::string("\"") + c.name + "\" " + c.type;
      if (i == 0) {
        s += " NOT NULL UNIQUE";
      } else if (c.notNull) {
        s += " NOT NULL";
      }
      // Every column ends with ", ", so the PRIMARY KEY clause closes the list without a trailing
      // comma.
      s += ", ";
    }
    // This relies on every table having at least one column, and every table listed above does.
    s += std::string("PRIMARY KEY(\"") + t.columns[0].name + "\"));";
    out.push_back(std::move(s));
  }
  return out;
}

// In SQLite, REPLACE deletes any row that clashes on the unique key and then inserts. Writing the
// same key twice therefore leaves the last row. The values are copied out of rest.
SqlStatement ReplaceIntoStatement(const std::string& table, const RowValues& rest) {
  return {"REPLACE INTO `" + table + "` " + rest.Text(), rest.values};
}

std::string DropTableStatement(const std::string& table) { return "DROP TABLE " + table + ";"; }

RowValues InstanceRow(const TRDAPInfo& info) {
  return {{"COD_ID", "CALVASTRO3_NAME", "CALVASTRO3_INFO", "HOSTNAME", "CONSOLEPORT", "TM2_232PORT",
           "TM2_485PORT", "TM2_LIMITED", "TM2InactivityPer", "SrvInactivityPer"},
          {Text(info.COD_ID), Text(info.CALVASTRO3_NAME), Text(info.CALVASTRO3_INFO), Text(info.HOSTNAME),
           Int(info.CONSOLEPORT), Int(info.TM2_232PORT), Int(info.TM2_485PORT), Text(info.TM2_LIMITED),
           Int(info.TM2InactivityPer), Int(info.SrvInactivityPer)}};
}

// The server type is stored as the text from SqlServerTypeName, which is the kind of text
// NamesSqlServerType checks when it is read back.
RowValues SqlConfigRow(const TSql_config& cfg) {
  return {{"SQL_CONNECTION", "SQL_CON_NAME", "HOSTNAME", "DATABASE", "USERNAME", "PASSWORD", "PORT",
           "SQL_SERVER_TYPE"},
          {Text(cfg.SQL_CONNECTION), Text(cfg.SQL_CON_NAME), Text(cfg.HOSTNAME), Text(cfg.DATABASE),
           Text(cfg.USERNAME), Text(cfg.PASSWORD), Int(cfg.PORT), Text(SqlServerTypeName(cfg.SQL_SERVER_TYPE))}};
}

// The key column COD_ID_FWD takes FORWARD_ID. The filter identifier comes from the nested
// IPFilter, which links this row to the filter table's key.
RowValues ForwardRow(const TforwardDef& def) {
  return {{"COD_ID_FWD", "PUERTO", "INACTIVITYPER", "COD_ID_FILTER"},
          {Text(def.FORWARD_ID), Int(def.PUERTO), Int(def.INACTIVITYPER), Text(def.IPFilter.COD_ID_FILTER)}};
}

RowValues IpFilterRow(const TIPFilterDef& filter) {
  return {{"COD_ID_FILTER", "TIMEFILTERFROM", "TIMEFILTERTO", "BLACKLIST", "WHITELIST"},
          {Text(filter.COD_ID_FILTER), Text(filter.TIMEFILTERFROM), Text(filter.TIMEFILTERTO),
           Text(filter.BLACKLIST), Text(filter.WHITELIST)}};
}

// SqlConfigRow of a default config is called only to get the column list and its length. Every
// value is then replaced: slot 0 by the identifier the row was found by, and the others by the
// row's value, or by a default db::Value where the row lacks the column.
RowValues SqlConfigRowAsHeld(const db::Row& row, const std::string& sqlConnection) {
  RowValues out = SqlConfigRow(TSql_config{});
  for (std::size_t i = 0; i < out.columns.size(); ++i) {
    const std::string& column = out.columns[i];
    out.values[i] = i == 0 ? Text(sqlConnection) : row.HasColumn(column) ? row.Get(column) : db::Value();
  }
  return out;
}

RowValues GroupRow(const TReaderGroup& group, const std::string& serviceId) {
  // Passes the group's own change mark and its own output identifier to the four-argument form.
  return GroupRow(group, serviceId, group.updated_timestamp, group.sql_connection.SQL_CONNECTION);
}

RowValues GroupRow(const TReaderGroup& group, const std::string& serviceId, const std::string& mark,
                   const std::string& output) {
  const TAutoReport& r = group.AutoReport;
  // output fills SQL_CONNECTION and mark fills UPDATED_TIMESTAMP. enabled and the four report
  // switches go in as 0 or 1.
  return {{"COD_ID_GROUP", "GROUP_NAME", "GROUP_INFO", "INSTANCE_ID", "ENABLED", "SQL_CONNECTION", "FORWARD_ID",
           "TIMEZONE", "AutoReportDay", "AutoReportFolder", "AutoReport_1", "AutoReport_2", "AutoReport_3",
           "AutoReport_C", "UPDATED_TIMESTAMP"},
          {Text(group.cod_id_group), Text(group.group_name), Text(group.group_info), Text(serviceId),
           Flag(group.enabled), Text(output), Text(group.FORWARD_DATA.FORWARD_ID),
           Text(group.timezone), Int(r.AutoReportDay), Text(r.AutoReportFolder), Flag(r.AutoReport_1),
           Flag(r.AutoReport_2), Flag(r.AutoReport_3), Flag(r.AutoReport_C), Text(mark)}};
}

// Start and end times are written as text through Safetimetostr. TIPO_CONX is cast so that its
// numeric value is stored. CONX_ACTIVA is last here although the schema has it earlier; the
// pairing is by name, so the order does not matter.
RowValues ConnectionRow(const std::string& groupId, const Tconnection& conx) {
  const THelperWrapper h;
  return {{"COD_ID_CONX", "COD_ID_GROUP", "CONX_NAME", "CONX_INFO", "HORA_INICIO", "HORA_FIN", "FWD_ENABLED",
           "LOCAL_FWD_ID", "TIPO_CONX", "PROTOCOLO_CONX", "CONX_PARAMS", "TIMEOUT", "FRAMEPAUSE", "ENDPAUSE",
           "ReadDaysLimit", "FULLLOG", "CONX_ACTIVA"},
          {Text(conx.COD_ID_CONX), Text(groupId), Text(conx.CONX_NAME), Text(conx.CONX_INFO),
           Text(h.Safetimetostr(conx.HORA_INICIO)), Text(h.Safetimetostr(conx.HORA_FIN)), Flag(conx.FWD_ENABLED),
           Text(conx.LOCAL_FWD_DATA.FORWARD_ID), Int(static_cast<int64_t>(conx.TIPO_CONX)),
           Text(conx.PROTOCOLO_CONX), Text(conx.CONX_PARAMS), Int(conx.TIMEOUT), Int(conx.FRAMEPAUSE),
           Int(conx.endpause), Int(conx.ReadDaysLimit), Flag(conx.FULLLOG), Flag(conx.CONX_ACTIVA)}};
}

// The meter's COD_ID fills id_cnt. The two dates are written as text through SafeDatetostr, and
// the IEC 870 settings come from meter.conf.
RowValues MeterRow(const std::string& groupId, const std::string& conxId, const TContador& meter) {
  const THelperWrapper h;
  const TIEC870Config& c = meter.conf;
  RowValues row{{"id_cnt", "cod_id_conx", "cod_id_group", "cups", "description", "direnlace", "pm", "password",
                 "eventos", "curva_1", "curva_2", "curva_3", "cierres", "cierres_dia", "fecha_inicio", "fecha_fin",
                 "reintentos_dia", "Contrato_1", "Contrato_2", "Contrato_3"},
                {Text(meter.COD_ID), Text(conxId), Text(groupId), Text(c.cups), Text(c.description),
                 Int(meter.direnlace), Int(meter.pm), Int(meter.password), Flag(c.eventos), Flag(c.curva_1),
                 Flag(c.curva_2), Flag(c.curva_3), Flag(c.cierres), Int(c.cierres_dia),
                 Text(h.SafeDatetostr(c.fecha_inicio)), Text(h.SafeDatetostr(c.fecha_fin)),
                 Int(c.reintentos_dia), Flag(c.Contrato_1), Flag(c.Contrato_2), Flag(c.Contrato_3)}};
  row.quote = '"';
  return row;
}

SqlStatement DeleteSqlConfig(const std::string& sqlConnection) {
  return {std::string("DELETE FROM ") + kSqlConfigTable + " where `SQL_CONNECTION` = ?;", {Text(sqlConnection)}};
}

// This matches by connection only. Meters of a connection identifier shared by two plants are all
// removed.
SqlStatement DeleteMetersOfConnection(const std::string& conxId) {
  return {std::string("DELETE FROM ") + kMetersTable + " where `COD_ID_CONX` = ?;", {Text(conxId)}};
}

SqlStatement DeleteConnectionsOfGroup(const std::string& groupId) {
  return {std::string("DELETE FROM ") + kConnectionsTable + " where `COD_ID_GROUP` = ?;", {Text(groupId)}};
}

// Removes by group column, so it also reaches meters whose connection row has already been
// deleted.
SqlStatement DeleteMetersOfGroup(const std::string& groupId) {
  return {std::string("DELETE FROM ") + kMetersTable + " where `COD_ID_GROUP` = ?;", {Text(groupId)}};
}

// For example, group "G" with keepConx {"C1","C2"} gives "... where `COD_ID_GROUP` = ? and
// `COD_ID_CONX` not in (?,?);" with params {"G","C1","C2"}.
SqlStatement DeleteOtherConnections(const std::string& groupId, const std::vector<std::string>& keepConx) {
  return WithList(std::string("DELETE FROM ") + kConnectionsTable + " where `COD_ID_GROUP` = ? and `COD_ID_CONX` not in ",
                  {Text(groupId)}, keepConx);
}

SqlStatement DeleteMetersOfOtherConnections(const std::string& groupId,
                                            const std::vector<std::string>& keepConx) {
  // Matches the same keep-list as DeleteOtherConnections, so meters go together with the
  // connections that statement removes.
  return WithList(std::string("DELETE FROM ") + kMetersTable + " where `COD_ID_GROUP` = ? and `COD_ID_CONX` not in ",
                  {Text(groupId)}, keepConx);
}

SqlStatement DeleteOtherMeters(const std::string& conxId, const std::vector<std::string>& keepMeters) {
  return WithList(std::string("DELETE FROM ") + kMetersTable + " where `COD_ID_CONX` = ? and `id_cnt` not in ",
                  {Text(conxId)}, keepMeters);
}

std::vector<SqlStatement> DeleteAllStatements() {
  // Four statements with no parameters: groups, output definitions, connections and meters, in
  // that order.
  return {{std::string("DELETE FROM  ") + kGroupsTable + ";", {}},
          {std::string("DELETE FROM ") + kSqlConfigTable + ";", {}},
          {std::string("DELETE FROM ") + kConnectionsTable + ";", {}},
          {std::string("DELETE FROM ") + kMetersTable + ";", {}}};
}

SqlStatement InstanceIdQuery(const std::string& serviceId) {
  // The service is matched by its name column; the COD_ID it returns is what InstanceQuery takes.
  return {std::string("select COD_ID from ") + kInstancesTable + " where `" + kNameColumn + "` = ?;",
          {Text(serviceId)}};
}

SqlStatement InstanceQuery(const std::string& instanceId) {
  return {std::string("select * from ") + kInstancesTable + " where `COD_ID` = ?;", {Text(instanceId)}};
}

SqlStatement LocalGroupListQuery() {
  // Unlike RemoteGroupListQuery, this has no join and no service filter, so it lists every group
  // row in the store. Its columns also come in another order.
  return {std::string("select GROUP_INFO,COD_ID_GROUP,UPDATED_TIMESTAMP,GROUP_NAME from  ") + kGroupsTable + ";", {}};
}

SqlStatement RemoteGroupListQuery(const std::string& serviceId) {
  // Example: for service "S", the join keeps only groups whose instance_id equals the COD_ID of
  // the instance row whose name column is "S", with "S" bound to the one "?".
  const std::string g = kGroupsTable;
  const std::string i = kInstancesTable;
  return {"select " + g + ".COD_ID_GROUP," + g + ".UPDATED_TIMESTAMP," + g + ".GROUP_NAME, " + g +
              ".GROUP_INFO " + "from  " + g + " INNER JOIN " + i + " ON  " + g + ".instance_id=" + i + ".COD_ID " +
              "where " + i + "." + kNameColumn + "= ?;",
          {Text(serviceId)}};
}

SqlStatement GroupQuery(const std::string& groupId) {
  return {std::string("select * from  ") + kGroupsTable + " where `COD_ID_GROUP`=?;", {Text(groupId)}};
}

SqlStatement ConnectionsQuery(const std::string& groupId) {
  return {std::string("select * from ") + kConnectionsTable + " where `COD_ID_GROUP` = ?;", {Text(groupId)}};
}

SqlStatement MetersQuery(const std::string& conxId) {
  return {std::string("select * from ") + kMetersTable + " where `COD_ID_CONX` = ?;", {Text(conxId)}};
}

SqlStatement SqlConfigQuery(const std::string& sqlConnection) {
  return {std::string("select * from `") + kSqlConfigTable + "` where `SQL_CONNECTION` = ?;", {Text(sqlConnection)}};
}

SqlStatement ForwardQuery(const std::string& forwardId) {
  return {std::string("select * from ") + kForwardTable + " where `COD_ID_FWD` = ?;", {Text(forwardId)}};
}

SqlStatement IpFilterQuery(const std::string& filterId) {
  return {std::string("select * from  ") + kIpFilterTable + " where `COD_ID_FILTER` = ?;", {Text(filterId)}};
}

SqlStatement ConnectionKeysQuery() {
  // The columns come in the field order of ConnectionKey: connection, then plant.
  return {std::string("select COD_ID_CONX, COD_ID_GROUP from ") + kConnectionsTable + ";", {}};
}

SqlStatement MeterKeysQuery() {
  // The columns come in the field order of MeterKey: meter, connection, plant.
  return {std::string("select id_cnt, cod_id_conx, cod_id_group from ") + kMetersTable + ";", {}};
}

const LostKeys& KeyConflicts::LostBy(const std::string& plant) const {
  // A plant with no entry gets this shared empty value, so the const lookup never adds a map entry
  // and the returned reference stays valid.
  static const LostKeys none;
  const auto it = lost.find(plant);
  return it == lost.end() ? none : it->second;
}

bool KeyConflicts::MeterOfOtherPlant(const std::string& plant, const std::string& conx,
                                     const std::string& meterPlant) const {
  // A row that names the plant being loaded is never another plant's. Example: loading P, a row
  // under C that names Q counts as Q's only if Q lists a connection C.
  if (meterPlant == plant) return false;
  const auto it = connectionsOf.find(meterPlant);
  return it != connectionsOf.end() && it->second.count(conx) > 0;
}

KeyConflicts FindKeyConflicts(const std::vector<PlantKey>& plants, const std::vector<ConnectionKey>& conx,
                              const std::vector<MeterKey>& meters) {
  KeyConflicts out;
  std::map<std::string, std::size_t> position;
  // emplace keeps the first index if an identifier repeats; the header asks for each plant once.
  for (std::size_t i = 0; i < plants.size(); ++i) position.emplace(plants[i].id, i);
  auto label = [&](std::size_t plant) { return "Group ID " + ShownLabel(plants[plant].id, plants[plant].name); };

  // Connections: ordered by plant, then by row.
  struct Holder {
    std::size_t plant;
    std::size_t row;
  };
  std::map<std::string, std::vector<Holder>> conxHolders;
  std::vector<std::string> conxOrder;
  for (std::size_t i = 0; i < conx.size(); ++i) {
    // This is filled for every row, including rows of other instances' plants, before the skip
    // below, so MeterOfOtherPlant and the meter pass see them all.
    out.connectionsOf[conx[i].plant].insert(conx[i].conx);
    const auto p = position.find(conx[i].plant);
    if (p == position.end()) continue;  // another instance's plant
    auto& holders = conxHolders[conx[i].conx];
    // Records first-appearance order, so the report lines follow the table order rather than the
    // map's sorted order.
    if (holders.empty()) conxOrder.push_back(conx[i].conx);
    holders.push_back({p->second, i});
  }
  std::map<std::string, Holder> winner;
  for (const std::string& id : conxOrder) {
    auto& holders = conxHolders[id];
    // A stable sort by plant position keeps the table order within a plant. The winner is the
    // earliest plant, then its earliest row. Example: rows B, A, B for C1 sort to A, B, B; A keeps
    // C1 and two lines are logged.
    std::stable_sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.plant < b.plant; });
    // The winning row is kept so that meters can be ordered by the row of the connection that
    // loads them.
    winner.emplace(id, holders[0]);
    for (std::size_t k = 1; k < holders.size(); ++k) {
      out.lines.push_back("Connection ID " + ShownText(id) + " is duplicated on remote DB: kept in " +
                          label(holders[0].plant) +
                          ", ignored in " + label(holders[k].plant));
      // Twice in one plant: the plant's own loading keeps the first row.
      if (holders[k].plant != holders[0].plant) out.lost[plants[holders[k].plant].id].connections.insert(id);
    }
  }

  // Meters: each row goes to the connection that loads it, ordered as those connections are.
  struct MeterHolder {
    std::size_t plant;
    std::size_t conxRow;
    std::string conx;
  };
  std::map<std::string, std::vector<MeterHolder>> meterHolders;
  std::vector<std::string> meterOrder;
  for (const MeterKey& m : meters) {
    // w is the winning holder of the meter's connection identifier, if any of this instance's
    // plants lists it.
    const auto w = winner.find(m.conx);
    std::size_t owner = 0;
    const auto listed = out.connectionsOf.find(m.plant);
    // The row's plant lists this connection itself. The meter counts only if that plant is one of
    // ours and holds the winning row; otherwise its connection was lost, or it belongs to another
    // instance.
    if (listed != out.connectionsOf.end() && listed->second.count(m.conx) > 0) {
      // The row names a plant that has a connection of that identifier: it is that one's.
      const auto p = position.find(m.plant);
      if (p == position.end() || w == winner.end() || w->second.plant != p->second) continue;
      owner = p->second;
    } else {
      // The row names a plant without such a connection, so the meter goes to whichever plant won
      // the connection.
      if (w == winner.end()) continue;
      owner = w->second.plant;
    }
    auto& holders = meterHolders[m.meter];
    if (holders.empty()) meterOrder.push_back(m.meter);
    // w is valid here on both branches. In the first branch the winner's plant equals owner, so
    // conxRow is that plant's own row.
    holders.push_back({owner, w->second.row, m.conx});
  }
  for (const std::string& id : meterOrder) {
    auto& holders = meterHolders[id];
    // Sorts by plant, then by connection row; the stable sort keeps table order among exact ties.
    // Example: M under C1 of A and C2 of B; A keeps M and B loses (C2, M).
    std::stable_sort(holders.begin(), holders.end(), [](const MeterHolder& a, const MeterHolder& b) {
      return a.plant != b.plant ? a.plant < b.plant : a.conxRow < b.conxRow;
    });
    const MeterHolder& first = holders[0];
    for (std::size_t k = 1; k < holders.size(); ++k) {
      const MeterHolder& later = holders[k];
      out.lines.push_back("Meter ID " + ShownText(id) + " is duplicated on remote DB: kept on connection ID " +
                          ShownText(first.conx) + " of " + label(first.plant) + ", ignored on connection ID " +
                          ShownText(later.conx) + " of " +
                          label(later.plant));
      // Twice on one connection: the loader refuses the second itself.
      if (later.plant != first.plant || later.conx != first.conx) {
        // The pair is (connection, meter), matching the order of LostKeys::meters.
        out.lost[plants[later.plant].id].meters.insert({later.conx, id});
      }
    }
  }
  return out;
}

std::string SourceSqlitePath(const TSql_config& source, const std::string& appFolder) {
  // Example: DATABASE "cfg.db" with folder "/opt/app" gives "/opt/app/cfg.db", while
  // "/data/cfg.db" is returned unchanged.
  const std::filesystem::path db(source.DATABASE);
  if (db.is_absolute()) return source.DATABASE;
  return (std::filesystem::path(appFolder) / db).string();
}

std::vector<std::string> SourceParams(const TSql_config& source, const std::string& appFolder) {
  // Only DBMySQL takes this branch; every other type falls through to the SQLite list.
  if (source.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL) {
    return {"Database=" + source.DATABASE,
            "User_Name=" + source.USERNAME,
            "Password=" + source.PASSWORD,
            "Server=" + source.HOSTNAME,
            "Port=" + std::to_string(source.PORT),
            "UseSSL=false",
            "DriverID=MySQL"};
  }
  std::vector<std::string> p{"Database=" + SourceSqlitePath(source, appFolder), "OpenMode=CreateUTF8",
                             "foreign_keys = ON", "DateTimeFormat=Binary"};
  // The aes-256 password entry is added only when the definition has a password, so an unencrypted
  // source file opens without one.
  if (!source.PASSWORD.empty()) p.push_back("Password=aes-256:" + source.PASSWORD);
  p.push_back("DriverID=SQLite");
  return p;
}

// Same shape as the SQLite source list, but the key entry is always present and is built from
// kLocalCopyKey.
std::vector<std::string> LocalParams(const std::string& localDB) {
  return {"Database=" + localDB,
          "OpenMode=CreateUTF8",
          "foreign_keys = ON",
          "DateTimeFormat=Binary",
          std::string("Password=aes-256:") + kLocalCopyKey,
          "DriverID=SQLite"};
}


std::string CleanName(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // An explicit ASCII range test rather than isalnum, so the result does not depend on the
    // locale.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // A multibyte sequence is skipped whole and gives one "_". Example: "Plantá 1" becomes
    // "Plant__1" ("á" and the space each give one).
    i += Utf8CharBytes(text, i);
  }
  return out;
}

std::string QuotedText(const std::string& text) {
  // Appended piece by piece: GCC 12 at -O3 takes "'" + a returned string for an overlapping
  // copy (a false -Wrestrict).
  std::string quoted(1, '\'');
  quoted += ShownText(text);
  quoted += '\'';
  return quoted;
}

std::string ShownValue(const db::Row& row, const std::string& column) {
  // The null check comes first, so a NULL is shown bare, while the text "NULL" is shown as 'NULL'.
  return row.IsNull(column) ? std::string("NULL") : QuotedText(row.AsString(column));
}

std::string UnreadableColumn(const db::Row& row, const std::string& column) {
  if (!row.HasColumn(column)) return "column " + column + " is missing";
  // This stays the reason when the value is NULL or when the 64-bit read throws.
  std::string why = " is not a whole number";
  try {
    // An empty value reads as 0 here; as a number it is none.
    if (!row.IsNull(column)) {
      // The result is discarded; only whether the read throws matters. If it reads, the value is
      // taken to fail only the narrower 32-bit read the caller uses.
      row.AsInt64(column);
      why = " is out of the 32-bit range";
    }
  } catch (const db::DbError&) {
  }
  return column + " " + ShownValue(row, column) + why;
}

namespace {
// The search is case-sensitive, so only the spelling "NUll" counts here.
bool NoValue(const std::string& text) { return text.empty() || text.find("NUll") != std::string::npos; }
}  // namespace

std::string NormalizeDateTime(const THelperWrapper& helper, const std::string& text) {
  if (NoValue(text)) return "-";
  // Reading and writing back puts every readable spelling of one moment into a single form, so
  // equal moments compare equal as text.
  return helper.SafeDatetimetostr(helper.SafeStrToDatetime(text));
}

std::string NormalizeTime(const THelperWrapper& helper, const std::string& text) {
  if (NoValue(text)) return "-";
  return helper.Safetimetostr(helper.SafeStrTotime(text));
}

bool NamesNoDate(const THelperWrapper& helper, const std::string& text) {
  if (NoValue(text)) return false;
  // A result of 0 means either an unreadable text or the zero day itself; the prefix test below
  // tells the two apart.
  if (helper.SafeStrToDatetime(text) != 0) return false;
  // The day 0 stands for itself.
  const size_t first = text.find_first_not_of(' ');
  // Only leading spaces are dropped before the prefix test. Example: "soon" gives true, while "
  // 30/12/1899 00:00" gives false.
  const std::string t = first == std::string::npos ? text : text.substr(first);
  return t.rfind("30/12/1899", 0) != 0 && t.rfind("1899-12-30", 0) != 0 && t.rfind("1899/12/30", 0) != 0;
}

// Trim lets " - " count as intentional as well.
bool NoTimeByIntent(const std::string& text) { return NoValue(text) || Trim(text) == "-"; }

std::string ChangeMark(const THelperWrapper& helper, const std::string& text) {
  // Example: "soon" stays "soon", so a change to "later" is still seen. Normalized, both would
  // become the same zero-date text.
  return NamesNoDate(helper, text) ? text : NormalizeDateTime(helper, text);
}

bool NamesNoTimeZone(const THelperWrapper& helper, const std::string& text) {
  // "0" and "1" are exempt before the lookup. A zone counts as unknown when ValidateTZID returns
  // something other than the text itself.
  return !text.empty() && text != "0" && text != "1" && helper.ValidateTZID(text) != text;
}

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Only bytes below 32 and DEL count. Bytes of 128 and above pass, so UTF-8 text is kept.
    return c < 32 || c == 127;
  });
}

std::string KeyFault(const std::string& id, bool namesFile) {
  // The control-character test applies to every identifier; the file-name tests below apply only
  // when namesFile is set.
  if (HasControlCharacter(id)) return "holds a control character";
  if (!namesFile) return {};
  if (id.find('/') != std::string::npos) return "holds a path separator, which no state file's name can";
  if (id.find("..") != std::string::npos) return "holds \"..\", which no state file's name can";
  return {};
}

std::string OutputKeyFault(const std::string& id) {
  // Validity is checked first, so the walk below steps over whole, well-formed sequences.
  if (!IsUtf8(id)) return "holds bytes that are not UTF-8, which no output keeps whole";
  for (std::size_t i = 0; i < id.size(); i += Utf8CharBytes(id, i)) {
    // A four-byte sequence is a code point above U+FFFF, which MySQL's three-byte utf8 character
    // set cannot store.
    if (Utf8CharBytes(id, i) == 4) return "holds a character of four bytes in UTF-8, which a MySQL output cannot keep";
  }
  return {};
}

namespace {
// `file` is the name `id` is part of.
std::string FileNameFault(const std::string& id, const std::string& file, const std::string& what) {
  const std::size_t bytes = DbFileNameBytes(file);
  if (bytes <= kFileNameBytes) return {};
  // The id is measured inside the full name, so the fixed parts of the name reduce its room.
  // Example: a name 10 bytes over the limit with a 30-byte id leaves others at limit minus 20, so
  // room is 20 and the text reads "is 30 bytes long, more than the 20 …".
  const std::size_t others = bytes - id.size();
  // When the other parts alone reach the limit, room is 0 instead of wrapping below zero.
  const std::size_t room = others < kFileNameBytes ? kFileNameBytes - others : 0;
  return "is " + std::to_string(id.size()) + " bytes long, more than the " + std::to_string(room) + " " + what;
}
}  // namespace

std::string PlantFileFault(const std::string& plantId) {
  // The name is built with an empty folder and its first character is dropped before measuring.
  return FileNameFault(plantId, ReportStateFileName("", plantId).substr(1), "its report state file's name can hold");
}

std::string ConnectionFileFault(const std::string& conxId, const std::string& plantId) {
  // The connection's room also depends on its plant's identifier, which is part of the same file
  // name.
  return FileNameFault(conxId, MeterStateFileName("", conxId, plantId).substr(1),
                       "its state file's name can hold beside its Group ID");
}

bool NamesSqlServerType(const std::string& text) {
  if (text.empty()) return true;
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This is a substring test on the upper-cased text. "MySql" becomes "MYSQL", which is found in
  // "DBMYSQL", so it is true; "sql" and "db" also pass, while "Postgres" does not.
  return std::string("DBMYSQL").find(upper) != std::string::npos || std::string("DBSQLITE").find(upper) != std::string::npos;
}

}  // namespace calv::configsql
