// Loads one plant from either configuration store: its row, forwarding and output
// definitions, its connections and their meters, each step logging what it could not use.

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "config/load_queries.h"
#include "config/sql_config.h"
#include "model/spool_payload.h"

namespace calv {

using namespace configload;

namespace {

// A column of a configuration row that cannot be read, said with what it holds.
class ColumnFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the columns of one row; a missing column or a value that does not convert is a
// ColumnFault naming both.
class RowFields {
 public:
  explicit RowFields(const db::Row& row) : row_(row) {}

  std::string Text(const char* column) const { return Read(column, &db::Row::AsString); }
  int32_t Integer(const char* column) const { return Read(column, &db::Row::AsInteger); }
  bool Flag(const char* column) const { return Read(column, &db::Row::AsBool); }

  // A column that later versions of the schema added: without it the fallback holds, as it
  // does for a value that cannot be read, which `mistakes` is told of.
  template <typename T>
  T Optional(const char* column, T fallback, T (db::Row::*read)(const std::string&) const,
             std::vector<std::string>& mistakes) const {
    if (!row_.HasColumn(column)) return fallback;
    try {
      return (row_.*read)(column);
    } catch (const db::DbError&) {
      mistakes.push_back(configsql::UnreadableColumn(row_, column) + ", taken as " +
                         std::to_string(static_cast<int64_t>(fallback)));
      return fallback;
    }
  }

 private:
  template <typename T>
  T Read(const char* column, T (db::Row::*read)(const std::string&) const) const {
    try {
      return (row_.*read)(column);
    } catch (const db::DbError&) {
      throw ColumnFault(configsql::UnreadableColumn(row_, column));
    }
  }

  const db::Row& row_;
};

// What a connection gets for a time-out or pause below 0: the values of a new connection.
constexpr int32_t kDefaultTimeout = 10000;
constexpr int32_t kDefaultFramePause = 1000;
constexpr int32_t kDefaultEndPause = 120000;

// A time-out or pause read from `column`: one below 0 is named in `taken` and replaced.
int32_t AtLeastZero(const db::Row& row, const char* column, int32_t value, int32_t fallback,
                    std::vector<std::string>& taken) {
  if (value >= 0) return value;
  taken.push_back(std::string(column) + " " + configsql::ShownValue(row, column) + " is below 0, taken as " +
                  std::to_string(fallback));
  return fallback;
}

// The plant's row. A source without keys may hold the plant twice; the row whose change mark
// the plant list gave is the one the list kept, so name and settings come from the same row.
const db::Row& PlantRow(const db::ResultSet& rows, const std::string& listedMark, const THelperWrapper& helper) {
  if (rows.RowCount() > 1 && !listedMark.empty()) {
    for (const db::Row& row : rows) {
      try {
        if (configsql::ChangeMark(helper, row.AsString("UPDATED_TIMESTAMP")) == listedMark) return row;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return rows[0];
}

}  // namespace

void TSQLConfig::ReadConnectionRow(const db::Row& row, const std::string& groupId, Tconnection& conx,
                                   std::vector<std::string>& mistakes) {
  const RowFields f(row);
  // Inactive until the whole row was read.
  conx.CONX_ACTIVA = false;
  conx.COD_ID_GROUP = groupId;
  conx.COD_ID_CONX = f.Text("COD_ID_CONX");
  conx.CONX_NAME = CleanName(f.Text("CONX_NAME"));
  conx.CONX_INFO = f.Text("CONX_INFO");
  conx.FWD_ENABLED = false;
  conx.HORA_INICIO = HelperWrapper.SafeStrTotime(NormalizeTime(f.Text("HORA_INICIO")));
  conx.HORA_FIN = HelperWrapper.SafeStrTotime(NormalizeTime(f.Text("HORA_FIN")));
  conx.LOCAL_FWD_DATA.FORWARD_ID.clear();
  const int32_t tipo = f.Integer("TIPO_CONX");
  const bool knownKind =
      !row.IsNull("TIPO_CONX") && tipo >= 0 && tipo <= static_cast<int32_t>(TTipoConexion::CClassicBT);
  conx.TIPO_CONX = knownKind ? static_cast<TTipoConexion>(tipo) : TTipoConexion::CNone;
  conx.PROTOCOLO_CONX = f.Text("PROTOCOLO_CONX");
  conx.CONX_PARAMS = f.Text("CONX_PARAMS");
  conx.TIMEOUT = f.Integer("TIMEOUT");
  conx.FRAMEPAUSE = f.Integer("FRAMEPAUSE");
  // Columns added in later versions of the schema: older databases lack them.
  conx.endpause = f.Optional("ENDPAUSE", int32_t{120000}, &db::Row::AsInteger, mistakes);
  conx.ReadDaysLimit = f.Optional("ReadDaysLimit", int32_t{7}, &db::Row::AsInteger, mistakes);
  conx.FULLLOG = f.Optional("FULLLOG", false, &db::Row::AsBool, mistakes);
  conx.DISPOSITIVOS.clear();
  // Values no reader can work with take the value a new connection gets; an inactive
  // connection takes them silently.
  std::vector<std::string> taken;
  conx.TIMEOUT = AtLeastZero(row, "TIMEOUT", conx.TIMEOUT, kDefaultTimeout, taken);
  conx.FRAMEPAUSE = AtLeastZero(row, "FRAMEPAUSE", conx.FRAMEPAUSE, kDefaultFramePause, taken);
  conx.endpause = AtLeastZero(row, "ENDPAUSE", conx.endpause, kDefaultEndPause, taken);
  for (const char* column : {"HORA_INICIO", "HORA_FIN"}) {
    const std::string text = f.Text(column);
    TDateTime unused = 0;
    if (!configsql::NoTimeByIntent(text) && !HelperWrapper.SafeStrTotime(text, unused)) {
      taken.push_back(std::string(column) + " " + configsql::QuotedText(text) + " is not a time of day, taken as " +
                      HelperWrapper.Safetimetostr(0));
    }
  }
  conx.CONX_ACTIVA = f.Flag("CONX_ACTIVA");
  if (!conx.CONX_ACTIVA) return;
  // The identifier names the connection's state file and its lines.
  if (conx.COD_ID_CONX.empty() || configsql::HasControlCharacter(conx.COD_ID_CONX)) {
    conx.CONX_ACTIVA = false;
    throw ColumnFault(conx.COD_ID_CONX.empty() ? std::string("COD_ID_CONX is empty")
                                               : "COD_ID_CONX " + configsql::QuotedText(conx.COD_ID_CONX) +
                                                     " holds a control character");
  }
  mistakes.insert(mistakes.end(), taken.begin(), taken.end());

  // Settings no reader can work with; an inactive connection is left alone. Texts are named
  // as the local copy keeps them (a NULL as an empty text).
  if (!knownKind) {
    mistakes.push_back("TIPO_CONX " + configsql::ShownValue(row, "TIPO_CONX") +
                       " is no link kind, taken as CNone (no link)");
  }
  const int protocol = ConnectionProtocol(conx.PROTOCOLO_CONX);
  if (protocol != 1 && protocol != 2) {
    mistakes.push_back("PROTOCOLO_CONX " + configsql::QuotedText(conx.PROTOCOLO_CONX) +
                       " is no protocol (1 loop-back test, 2 IEC 60870-5-102), so none of its meters is read");
  }
  const std::string info = ConnectionInfoFault(conx.TIPO_CONX, conx.CONX_PARAMS);
  if (!info.empty()) {
    mistakes.push_back("CONX_PARAMS " + configsql::QuotedText(conx.CONX_PARAMS) + " " + info +
                       ", so its link cannot be opened");
  }
}

DevicePtr TSQLConfig::ReadMeterRow(const db::Row& row, const std::string& groupId,
                                   std::vector<std::string>& mistakes) {
  const RowFields f(row);
  auto readDate = [&](const char* column) -> TDateTime {
    try {
      return row.AsDateTime(column);
    } catch (const std::exception&) {
      const std::string text = f.Text(column);
      const TDateTime v = HelperWrapper.SafeStrToDatetime(NormalizeDateTime(text));
      // A text that names no day ("31/02/2026") would silently become 30/12/1899.
      if (v == 0 && configsql::NamesNoDate(HelperWrapper, text)) {
        mistakes.push_back(std::string(column) + " " + configsql::ShownValue(row, column) +
                            " is not a date, taken as " + HelperWrapper.SafeDatetostr(0));
      }
      return v;
    }
  };
  auto m = std::make_unique<TContador>();
  m->COD_ID_GROUP = groupId;
  m->COD_ID = f.Text("id_cnt");
  // The identifier travels with every try that the meter's state file keeps until the output
  // has it; one longer than the file takes would fail every try of the meter.
  if (m->COD_ID.empty()) throw ColumnFault("id_cnt is empty");
  if (m->COD_ID.size() > kSpoolLimits.idBytes) {
    throw ColumnFault("id_cnt is " + std::to_string(m->COD_ID.size()) + " bytes long, more than the " +
                      std::to_string(kSpoolLimits.idBytes) + " its state file keeps");
  }
  m->conf.cups = f.Text("cups");
  m->conf.description = f.Text("description");
  m->direnlace = f.Integer("direnlace");
  m->pm = f.Integer("pm");
  m->password = f.Integer("password");
  m->conf.curva_1 = f.Flag("curva_1");
  m->conf.curva_2 = f.Flag("curva_2");
  m->conf.curva_3 = f.Flag("curva_3");
  m->conf.cierres = f.Flag("cierres");
  m->conf.cierres_dia = std::clamp(f.Integer("cierres_dia"), 1, 30);
  m->conf.reintentos_dia = f.Integer("reintentos_dia");
  // Fewer than no tries a day: the meter would never be read, without a word.
  if (m->conf.reintentos_dia < 0) {
    throw ColumnFault("reintentos_dia " + configsql::ShownValue(row, "reintentos_dia") + " is below 0");
  }
  m->conf.Contrato_1 = f.Flag("Contrato_1");
  m->conf.Contrato_2 = f.Flag("Contrato_2");
  m->conf.Contrato_3 = f.Flag("Contrato_3");
  m->conf.eventos = f.Optional("eventos", false, &db::Row::AsBool, mistakes);
  m->conf.fecha_inicio = readDate("fecha_inicio");
  m->conf.fecha_fin = readDate("fecha_fin");
  return DevicePtr(std::move(m));
}

// One plant being loaded, with the names its log lines give it.
struct TSQLConfig::GroupLoad {
  db::Connection& q;
  bool local;
  std::string word;  // "local" or "remote": the store
  std::string gid;
  std::string name;
  // What another plant of the source holds under the same key stays out of this one.
  const configsql::LostKeys& lost;
  // Rows this load named as unusable (see ReportRowFault).
  std::set<std::string>& named;

  // The plant's identifier and name, cut short.
  std::string Label() const { return configsql::ShownLabel(gid, name); }
  // A connection or meter of the plant as a line about its row names it.
  std::string ConnectionSubject(const std::string& conxId) const {
    return conxId.empty() ? "A connection of " + Shown()
                          : "Connection ID " + configsql::ShownText(conxId) + " of " + Shown();
  }
  std::string MeterSubject(const std::string& conxId, const std::string& meterId) const {
    const std::string where = " on connection ID " + configsql::ShownText(conxId) + " of " + Shown();
    return meterId.empty() ? "A meter" + where : "Meter ID " + configsql::ShownText(meterId) + where;
  }
  // The plant as such a line names it.
  std::string Shown() const { return "Group ID " + Label(); }
};

bool TSQLConfig::LoadGroup(TReaderGroup& group, bool local) {
  InternalLog(kStars40);
  if (group.cod_id_group.empty()) {
    InternalLog("Invalid Group ID...");
    lastLoadError_ = "Invalid Group ID...";
    return false;
  }
  const std::string& gid = group.cod_id_group;
  InternalLog("Recovering updated " + StoreWord(local) + " config data for Group ID " +
              configsql::ShownLabel(gid, group.group_name));
  auto hold = HoldStore(local);
  std::set<std::string> named;
  // A load cut short forgets nothing named before, so nothing is named twice for it.
  auto remember = [&](bool whole) {
    std::set<std::string>& before = faultsNamed_[gid];
    if (whole) {
      before = std::move(named);
    } else {
      before.merge(named);
    }
  };
  try {
    static const configsql::LostKeys kNone;
    const GroupLoad at{Store(local), local, StoreWord(local), gid, group.group_name, local ? kNone : keys_.LostBy(gid),
                       named};
    at.q.Open();
    if (!ReadGroupRow(at, group)) {
      remember(false);
      return false;
    }
    LoadGroupForward(at, group);
    LoadGroupOutput(at, group);
    LoadGroupConnections(at, group);
    for (Tconnection& conx : group.conexiones) LoadForward(at.q, "", conx.LOCAL_FWD_DATA);
    for (Tconnection& conx : group.conexiones) LoadConnectionMeters(at, conx);
    LogGroupConnections(at, group);
    InternalLog(kStars40);
    remember(true);
    return true;
  } catch (const std::exception& e) {
    InternalLog(kStars40);
    InternalLog("ERROR : " + Error(e));
    InternalLog(kStars40);
    lastLoadError_ = "ERROR : " + Error(e);
    group.enabled = false;
    remember(false);
    return false;
  }
}

void TSQLConfig::ReportRowFault(const GroupLoad& at, const std::string& subject, const std::string& detail) {
  NameOnce(at, subject + ": " + detail, "Config Error : " + subject + " found on " + at.word + " DB: " + detail);
}

void TSQLConfig::NameOnce(const GroupLoad& at, const std::string& key, const std::string& line) {
  at.named.insert(key);
  const auto before = faultsNamed_.find(at.gid);
  if (before != faultsNamed_.end() && before->second.count(key) > 0) {
    InternalLog(line);
  } else {
    FileLog(line);
  }
}

bool TSQLConfig::HasFaultsNamed(const std::string& groupId) const {
  const auto it = faultsNamed_.find(groupId);
  return it != faultsNamed_.end() && !it->second.empty();
}

bool TSQLConfig::ReadGroupRow(const GroupLoad& at, TReaderGroup& group) {
  const db::ResultSet plant = RunQuery(at.q, configsql::GroupQuery(group.cod_id_group));
  if (plant.Empty()) {
    lastLoadError_ = "Error getting updated config for Group ID " + at.Label();
    InternalLog(lastLoadError_);
    return false;
  }
  try {
    const db::Row& r = PlantRow(plant, at.local ? std::string() : group.updated_timestamp, HelperWrapper);
    const RowFields f(r);
    group.stopped = false;
    group.enabled = f.Flag("ENABLED");
    const std::string zone = f.Text("TIMEZONE");
    group.timezone = HelperWrapper.ValidateTZID(zone);
    if (configsql::NamesNoTimeZone(HelperWrapper, zone)) {
      ReportRowFault(at, at.Shown(), "TIMEZONE " + configsql::QuotedText(zone) + " is no time zone, taken as " +
                                         group.timezone);
    }
    // The local copy keeps the mark as it was compared.
    if (!at.local && r.HasColumn("UPDATED_TIMESTAMP")) {
      const std::string mark = r.AsString("UPDATED_TIMESTAMP");
      if (configsql::NamesNoDate(HelperWrapper, mark)) {
        ReportRowFault(at, at.Shown(), "UPDATED_TIMESTAMP " + configsql::QuotedText(mark) +
                                           " is not a date and time, so it is compared as text to see the plant's "
                                           "changes");
      }
    }
    group.sql_connection.SQL_CONNECTION = f.Text("SQL_CONNECTION");
    ReadAutoReport(r, group.AutoReport);
    group.FORWARD_DATA.FORWARD_ID.clear();
    group.conexiones.clear();
    InternalLog("Found config for Group ID : " + at.Label());
    return true;
  } catch (const std::exception& e) {
    lastLoadError_ = "Config Error : " + Error(e);
    InternalLog(lastLoadError_);
    return false;
  }
}

void TSQLConfig::ReadAutoReport(const db::Row& r, TAutoReport& rep) {
  rep = TAutoReport{};
  try {
    rep.AutoReportDay = r.AsInteger("AutoReportDay");
  } catch (const std::exception&) {
    rep.AutoReportDay = 0;
  }
  if (rep.AutoReportDay <= 0) return;
  try {
    rep.AutoReportFolder = r.AsString("AutoReportFolder");
    rep.AutoReport_1 = r.AsBool("AutoReport_1");
    rep.AutoReport_2 = r.AsBool("AutoReport_2");
    rep.AutoReport_3 = r.AsBool("AutoReport_3");
    rep.AutoReport_C = r.AsBool("AutoReport_C");
  } catch (const std::exception&) {
    // The settings from the failing one on keep their reset values.
  }
}

void TSQLConfig::LoadGroupForward(const GroupLoad& at, TReaderGroup& group) {
  LoadForward(at.q, "", group.FORWARD_DATA);
  if (group.FORWARD_DATA.PUERTO < 1) {
    InternalLog(" Group Forward not enabled for Group ID : " + at.Label());
  } else {
    InternalLog(" Group Forward enabled on port " + std::to_string(group.FORWARD_DATA.PUERTO) +
                " for Group ID : " + at.Label());
  }
}

void TSQLConfig::LoadGroupOutput(const GroupLoad& at, TReaderGroup& group) {
  const std::string named = group.sql_connection.SQL_CONNECTION;
  TSql_config sql;  // MySQL, empty texts, port 0 unless found
  std::vector<std::string> mistakes;
  const std::string refusal = LoadSqlConfig(at.q, named, sql, mistakes);
  std::swap(group.sql_connection, sql);
  for (const std::string& line : mistakes) NameOnce(at, line, line);
  if (!group.sql_connection.SQL_CONNECTION.empty()) {
    InternalLog("Using SQL data Connection config : " + configsql::ShownText(group.sql_connection.SQL_CON_NAME) +
                " for Group ID : " + at.Label() + " found on " + at.word + " DB");
    return;
  }
  InternalLog("Not valid SQL data Connection config for Group ID : " + at.Label() + " found on " + at.word + " DB");
  // Its storage writes nowhere: the readings wait in their spools until the plant names an
  // output that can be used.
  std::string why = "no SQL data connection is set";
  if (!named.empty()) {
    why = "SQL data connection " + configsql::QuotedText(named) +
          (refusal.empty() ? " is not found on " + at.word + " DB"
                           : " found on " + at.word + " DB cannot be read: " + refusal);
  }
  const std::string line = "Config Error : Group ID " + at.Label() + " has no output DB: " + why +
                           ", so its readings are kept until it is mended";
  NameOnce(at, line, line);
}

bool TSQLConfig::ReadGroupList(const GroupLoad& at, const configsql::SqlStatement& query, const std::string& owner,
                               const std::string& items, db::ResultSet& rows) {
  try {
    bool cut = false;
    rows = RunListQuery(at.q, query, cut);
    if (cut) {
      ReportCut(owner + " has more than " + std::to_string(db::kDefaultMaxRows) + " " + items + " on " + at.word + " DB");
    }
    return true;
  } catch (const std::exception& e) {
    if (!rescuing_) throw;
    InternalLog("ERROR : " + Error(e));
    return false;
  }
}

void TSQLConfig::LoadGroupConnections(const GroupLoad& at, TReaderGroup& group) {
  db::ResultSet conxRows;
  ReadGroupList(at, configsql::ConnectionsQuery(group.cod_id_group), "Group ID " + at.Label(), "connections", conxRows);
  std::vector<const db::Row*> conxKept;
  std::set<std::string> conxSeen;
  for (const db::Row& row : conxRows) {
    std::string id;
    try {
      id = row.AsString("COD_ID_CONX");
    } catch (const std::exception&) {
      conxKept.push_back(&row);  // reading it reports the error
      continue;
    }
    // A connection listed twice for the plant is the first row's.
    if (!conxSeen.insert(id).second || at.lost.connections.count(id) > 0) continue;
    conxKept.push_back(&row);
  }
  if (conxKept.empty()) {
    InternalLog(" No Physical connections for Group ID : " + at.Label() + " found ");
    InternalLog(" -> No devices will be read from this Group. <- ");
    return;
  }
  group.conexiones.resize(conxKept.size());
  InternalLog(" " + std::to_string(conxKept.size()) + " Physical connection/s for Group ID : " + at.Label() +
              " found ");
  for (std::size_t i = 0; i < conxKept.size(); ++i) {
    Tconnection& conx = group.conexiones[i];
    std::vector<std::string> mistakes;
    try {
      ReadConnectionRow(*conxKept[i], group.cod_id_group, conx, mistakes);
    } catch (const ColumnFault& e) {
      // The connection stays in the plant, inactive: what its row holds cannot be read.
      InternalLog("Connection error : " + Error(e));
      ReportRowFault(at, at.ConnectionSubject(conx.COD_ID_CONX), Error(e) + ", so the connection is not started");
      continue;
    } catch (const std::exception& e) {
      InternalLog("Connection error : " + Error(e));
      continue;
    }
    for (const std::string& m : mistakes) ReportRowFault(at, at.ConnectionSubject(conx.COD_ID_CONX), m);
  }
}

void TSQLConfig::LoadConnectionMeters(const GroupLoad& at, Tconnection& conx) {
  const std::string& gid = at.gid;
  db::ResultSet meters;
  const std::string owner = "connection " + configsql::ShownText(conx.COD_ID_CONX) + " of Group ID " + at.Label();
  if (!ReadGroupList(at, configsql::MetersQuery(conx.COD_ID_CONX), owner, "meters", meters)) return;
  std::vector<const db::Row*> meterRows;
  for (const db::Row& row : meters) {
    if (!at.local) {
      try {
        if (keys_.MeterOfOtherPlant(gid, conx.COD_ID_CONX, row.AsString("cod_id_group")) ||
            at.lost.meters.count({conx.COD_ID_CONX, row.AsString("id_cnt")}) > 0) {
          continue;
        }
      } catch (const std::exception&) {
        // Reading the meter reports it.
      }
    }
    meterRows.push_back(&row);
  }
  if (meterRows.empty()) return;
  InternalLog(" -> " + std::to_string(meterRows.size()) + " IEC870 energy meter/s on connection ID : " +
              configsql::ShownLabel(conx.COD_ID_CONX, conx.CONX_NAME) + " found on " + at.word + " DB");
  for (const db::Row* row : meterRows) {
    std::vector<std::string> mistakes;
    DevicePtr meter;
    try {
      meter = ReadMeterRow(*row, gid, mistakes);
    } catch (const ColumnFault& e) {
      // Only this meter is left out; its connection reads the others.
      InternalLog("Meter Error : " + Error(e));
      const std::string id = row->HasColumn("id_cnt") ? row->AsString("id_cnt") : std::string();
      ReportRowFault(at, at.MeterSubject(conx.COD_ID_CONX, id), Error(e) + ", so the meter is not read");
      continue;
    } catch (const std::exception& e) {
      InternalLog("Meter Error : " + Error(e));
      continue;
    }
    for (const std::string& m : mistakes) ReportRowFault(at, at.MeterSubject(conx.COD_ID_CONX, meter->COD_ID), m);
    AddDevice(conx, std::move(meter));
  }
}

void TSQLConfig::LogGroupConnections(const GroupLoad& at, const TReaderGroup& group) {
  for (const Tconnection& conx : group.conexiones) {
    InternalLog("  " + kDashes40);
    InternalLog("  Recovered " + at.word + " DB Data for connection ID : " +
                configsql::ShownLabel(conx.COD_ID_CONX, conx.CONX_NAME) + " - " + configsql::ShownText(conx.CONX_INFO));
    if (conx.LOCAL_FWD_DATA.PUERTO < 1) {
      InternalLog("   -> Connection Forward Disabled");
    } else {
      InternalLog("   -> Connection Forward enabled on port " + std::to_string(conx.LOCAL_FWD_DATA.PUERTO));
    }
  }
}

std::string TSQLConfig::LoadSqlConfig(db::Connection& query, const std::string& sqlConnection, TSql_config& config,
                                      std::vector<std::string>& mistakes) {
  config.SQL_CONNECTION.clear();
  if (sqlConnection.empty()) return {};
  db::ResultSet rs;
  try {
    rs = RunQuery(query, configsql::SqlConfigQuery(sqlConnection));
  } catch (const std::exception& e) {
    // A statement that fails says nothing of the row: the plant's load fails as for any other
    // statement, and a running plant keeps the output it has. A damaged local copy read for
    // what it still holds takes the plant without one.
    if (!rescuing_) throw;
    InternalLog("SqlConfig Error : " + Error(e));
    return Error(e);
  }
  try {
    if (rs.Empty()) return {};
    const RowFields f(rs[0]);
    TSql_config read;
    read.SQL_CONNECTION = sqlConnection;
    read.SQL_CON_NAME = f.Text("SQL_CON_NAME");
    read.HOSTNAME = f.Text("HOSTNAME");
    read.DATABASE = f.Text("DATABASE");
    read.USERNAME = f.Text("USERNAME");
    read.PASSWORD = f.Text("PASSWORD");
    read.PORT = f.Integer("PORT");
    const std::string type = f.Text("SQL_SERVER_TYPE");
    read.SQL_SERVER_TYPE = MatchSqlServerType(type);
    if (!configsql::NamesSqlServerType(type)) {
      mistakes.push_back("Config Error : SQL data connection " + configsql::ShownText(sqlConnection) + " (" +
                         configsql::ShownText(read.SQL_CON_NAME) + ") names the output DB type " +
                         configsql::QuotedText(type) + ", which is neither DBMySQL nor DBSQLite; SQLite is used");
    }
    // Only a whole row is used: a plant never writes to an output its row does not name.
    config = read;
    return {};
  } catch (const std::exception& e) {
    InternalLog("SqlConfig Error : " + Error(e));
    return Error(e);
  }
}

void TSQLConfig::LoadForward(db::Connection& query, const std::string& forwardId, TforwardDef& def) {
  def.FORWARD_ID = Trim(forwardId);
  if (def.FORWARD_ID.empty()) def.FORWARD_ID = "0";
  def.PUERTO = 0;
  if (def.FORWARD_ID == "0") return;
  try {
    const db::ResultSet rs = RunQuery(query, configsql::ForwardQuery(def.FORWARD_ID));
    if (!rs.Empty()) {
      const int32_t port = rs[0].AsInteger("PUERTO");
      if (port > 0) {
        def.PUERTO = port;
        def.IPFilter.COD_ID_FILTER = rs[0].AsString("COD_ID_FILTER");
        def.INACTIVITYPER = rs[0].AsInteger("INACTIVITYPER");
      }
    }
    const std::string filter = def.IPFilter.COD_ID_FILTER;
    if (def.PUERTO > 0 && !filter.empty()) {
      const db::ResultSet fr = RunQuery(query, configsql::IpFilterQuery(filter));
      if (!fr.Empty()) {
        def.IPFilter.TIMEFILTERFROM = NormalizeTime(fr[0].AsString("TIMEFILTERFROM"));
        def.IPFilter.TIMEFILTERTO = NormalizeTime(fr[0].AsString("TIMEFILTERTO"));
        def.IPFilter.BLACKLIST = fr[0].AsString("BLACKLIST");
        def.IPFilter.WHITELIST = fr[0].AsString("WHITELIST");
        InternalLog("Filter ID : " + filter + " configuration found on DB");
      }
    }
  } catch (const std::exception& e) {
    InternalLog(kStars40);
    InternalLog("FWD CONFIG ERROR : " + Error(e));
    InternalLog(kStars40);
  }
}

void TSQLConfig::AddDevice(Tconnection& conx, DevicePtr meter) {
  if (!meter || meter->COD_ID.empty()) return;
  meter->COD_ID_UNIQUE = (meter->Class() == DeviceClass::Contador ? "CON" : "UNK") + meter->COD_ID;
  meter->READTIMESTAMP = 0;
  meter->LASTVALIDREADTS = 0;
  meter->SQLSENTTIMEMP = 0;
  meter->MODO_OP = TModoOpstate::MODEX_COMM_ERROR;
  for (const DevicePtr& dev : conx.DISPOSITIVOS) {
    if (dev && dev->COD_ID_UNIQUE == meter->COD_ID_UNIQUE) {
      InternalLog("Device ID " + configsql::ShownText(meter->COD_ID_UNIQUE) + " from connection " +
                  configsql::ShownText(conx.COD_ID_CONX) + " from Group " + configsql::ShownText(meter->COD_ID_GROUP) +
                  " is duplicated!");
      return;
    }
  }
  conx.DISPOSITIVOS.push_back(std::move(meter));
}

int TSQLConfig::CountDevices(const Tconnection& conx, std::optional<DeviceClass> cls) {
  int count = 0;
  for (const DevicePtr& dev : conx.DISPOSITIVOS) {
    if (dev && (!cls || dev->Class() == *cls)) ++count;
  }
  return count;
}

}  // namespace calv
