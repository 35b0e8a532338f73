// The definitions a plant and its connections name (output database, forwarding), and the
// meters of a connection as they are added to it.

#include <exception>
#include <optional>
#include <vector>

#include "base/text.h"
#include "config/load_queries.h"
#include "config/row_fields.h"
#include "config/sql_config.h"

namespace calv {

using namespace configload;

std::string TSQLConfig::LoadSqlConfig(db::Connection& query, const std::string& sqlConnection, TSql_config& config,
                                      std::vector<std::string>& mistakes,
                                      std::optional<configsql::RowValues>* held) {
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
    const std::string type = f.Text("SQL_SERVER_TYPE");
    read.SQL_SERVER_TYPE = MatchSqlServerType(type);
    // An SQLite output has no port to use: left empty, it has none.
    read.PORT = read.SQL_SERVER_TYPE != TSQL_Server_type::DBMySQL && f.IsEmpty("PORT") ? 0 : f.Integer("PORT");
    if (!configsql::NamesSqlServerType(type)) {
      mistakes.push_back("Config Error : SQL data connection " + configsql::ShownText(sqlConnection) + " (" +
                         configsql::ShownText(read.SQL_CON_NAME) + ") names the output DB type " +
                         configsql::QuotedText(type) + ", which is neither DBMySQL nor DBSQLite; SQLite is used");
    }
    // A MySQL server is reached on a port of two bytes; 0 stands for the client's default.
    if (read.SQL_SERVER_TYPE == TSQL_Server_type::DBMySQL && (read.PORT < 0 || read.PORT > 65535)) {
      throw ColumnFault("PORT " + configsql::ShownValue(rs[0], "PORT") + " is no port from 0 to 65535");
    }
    // Only a whole row is used: a plant never writes to an output its row does not name.
    config = read;
    return {};
  } catch (const std::exception& e) {
    InternalLog("SqlConfig Error : " + Error(e));
    if (held != nullptr && !rs.Empty()) *held = configsql::SqlConfigRowAsHeld(rs[0], sqlConnection);
    return Error(e);
  }
}

void TSQLConfig::LoadForward(db::Connection& query, const std::string& forwardId, TforwardDef& def) {
  const std::string id = Trim(forwardId);
  def.FORWARD_ID = id.empty() ? std::string(1, '0') : id;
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
