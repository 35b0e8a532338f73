// Writes into the encrypted local copy of the configuration.

#include <exception>

#include "base/main_thread.h"
#include "config/sql_config.h"

namespace calv {

namespace {
const std::string kDashes30(30, '-');
}  // namespace

using configsql::RowValues;
using configsql::SqlStatement;

db::Connection& TSQLConfig::Store(bool local) {
  db::Connection* conn = local ? SQliteConnection_.get() : RemSQLConnection_.get();
  if (conn == nullptr) throw db::DbError("the database connections were not prepared");
  return *conn;
}

TSQLConfig::Hold TSQLConfig::HoldStore(bool local) {
  return local ? Hold(SQliteConnection_.get(), localDepth_) : Hold(RemSQLConnection_.get(), remoteDepth_);
}

bool TSQLConfig::BeginLocal() {
  try {
    Store(true).Execute("BEGIN");
    return true;
  } catch (const std::exception& e) {
    InternalLog(std::string("DB ERROR : BEGIN  -> ") + e.what());
    NoteLocalError(e);
    return false;
  }
}

void TSQLConfig::EndLocal(bool& ok) {
  // A chain that failed leaves the plant's previous rows as they were, so the local copy
  // never holds half of a plant.
  if (ok) {
    try {
      Store(true).Execute("COMMIT");
      return;
    } catch (const std::exception& e) {
      InternalLog(std::string("DB ERROR : COMMIT  -> ") + e.what());
      NoteLocalError(e);
      ok = false;
    }
  }
  try {
    Store(true).Execute("ROLLBACK");
  } catch (const std::exception&) {
    // Nothing was left open to roll back (the engine may have ended it already).
  }
}

bool TSQLConfig::CreateTables() {
  auto hold = HoldStore(true);
  bool ok = true;
  for (const std::string& statement : configsql::CreateTableStatements()) {
    ok = ExecLocal(statement);
    if (!ok) break;
  }
  return ok;
}

bool TSQLConfig::ExecLocal(const SqlStatement& statement) {
  InternalLog(statement.text);
  try {
    auto hold = HoldStore(true);
    Store(true).Execute(statement.text, statement.params);
    return true;
  } catch (const std::exception& e) {
    InternalLog("DB ERROR : " + statement.text + "  -> " + e.what());
    NoteLocalError(e);
    return false;
  }
}

bool TSQLConfig::ReplaceInto(const std::string& table, const RowValues& rest) {
  auto hold = HoldStore(true);
  const SqlStatement replace = configsql::ReplaceIntoStatement(table, rest);
  if (ExecLocal(replace)) return true;
  // The file itself failed, not this table: dropping it would help nothing.
  if (lastStatementFileError_) return false;
  InternalLog(kDashes30);
  InternalLog("La tabla interna " + table + " no pudo ser actualizada... intentando solucionar el problema...");
  bool result = false;
  if (ExecLocal(configsql::DropTableStatement(table))) {
    // The drop took every other plant's rows of this table with it.
    if (table != configsql::kInstancesTable) resaveAll_ = true;
    if (CreateTables()) result = ExecLocal(replace);
  }
  if (!result) InternalLog("ERROR - La tabla interna " + table + " continua sin poder ser actualizada !!!!");
  InternalLog(kDashes30);
  return result;
}

void TSQLConfig::SaveInstance() {
  const std::string label = MainRDAP_.COD_ID + " (" + MainRDAP_.CALVASTRO3_NAME + ")";
  if (WriteInstance()) {
    InternalLog("local data updated  successfully - ID : " + label);
  } else {
    InternalLog("Error updating local data - ID : " + label);
  }
}

bool TSQLConfig::SaveSqlConfig(const TSql_config& config) {
  if (config.SQL_CONNECTION.empty()) return true;
  return ReplaceInto(configsql::kSqlConfigTable, configsql::SqlConfigRow(config));
}

bool TSQLConfig::SaveForward(const TforwardDef& def) {
  if (def.FORWARD_ID == "0") return true;
  const bool written = ReplaceInto(configsql::kForwardTable, configsql::ForwardRow(def));
  const std::string& filter = def.IPFilter.COD_ID_FILTER;
  if (filter.empty()) return written;
  if (filter != "0" && written) return ReplaceInto(configsql::kIpFilterTable, configsql::IpFilterRow(def.IPFilter));
  return written;
}

bool TSQLConfig::SaveGroup(const TReaderGroup& group) { return SaveGroupAs(group, StoredMark(group)); }

std::string TSQLConfig::StoredMark(const TReaderGroup& group) const {
  const auto lost = lostLoaded_.find(group.cod_id_group);
  const bool incomplete = partialLocal_.count(group.cod_id_group) > 0 ||
                          (lost != lostLoaded_.end() && !lost->second.Empty()) || HasFaultsNamed(group.cod_id_group);
  return incomplete ? std::string() : group.updated_timestamp;
}

bool TSQLConfig::SaveGroupAs(const TReaderGroup& group, const std::string& mark) {
  const std::string& gid = group.cod_id_group;
  InternalLog("Actualizando datos de BD local del Grupo con ID : " + configsql::ShownLabel(gid, group.group_name));
  auto hold = HoldStore(true);
  if (!CreateTables()) {
    InternalLog("SQLite Table error!!!");
    return false;
  }
  if (!BeginLocal()) return false;

  // A plant whose output definition cannot be used keeps naming it, and the definition stays
  // as the store it came from holds it: the next start says the same of it.
  const auto unusable = unusableOutputs_.find(gid);
  const bool outputUnusable = unusable != unusableOutputs_.end();
  const std::string& output = outputUnusable ? unusable->second.id : group.sql_connection.SQL_CONNECTION;
  bool ok = ReplaceInto(configsql::kGroupsTable, configsql::GroupRow(group, ServiceID_, mark, output));
  if (ok && !outputUnusable) ok = SaveSqlConfig(group.sql_connection);
  if (ok && outputUnusable) {
    const NamedOutput& named = unusable->second;
    ok = named.row ? ReplaceInto(configsql::kSqlConfigTable, *named.row)
                   : ExecLocal(configsql::DeleteSqlConfig(named.id));
  }
  if (ok && !group.FORWARD_DATA.FORWARD_ID.empty()) ok = SaveForward(group.FORWARD_DATA);

  std::vector<std::string> conxIds;
  for (const Tconnection& conx : group.conexiones) {
    if (!ok) break;
    conxIds.push_back(conx.COD_ID_CONX);
    ok = ReplaceInto(configsql::kConnectionsTable, configsql::ConnectionRow(gid, conx));
    if (ok && !conx.LOCAL_FWD_DATA.FORWARD_ID.empty()) ok = SaveForward(conx.LOCAL_FWD_DATA);
    if (!ok) break;
    if (CountDevices(conx, DeviceClass::Contador) > 0) {
      std::vector<std::string> meterIds;
      for (const DevicePtr& dev : conx.DISPOSITIVOS) {
        const TContador* meter = dev.AsContador();
        if (meter == nullptr) continue;  // only meters have rows here
        meterIds.push_back(meter->COD_ID);
        ok = ReplaceInto(configsql::kMetersTable, configsql::MeterRow(gid, conx.COD_ID_CONX, *meter));
        if (!ok) break;
      }
      // Meters the source dropped from this connection must not come back at the next start.
      if (ok) ok = ExecLocal(configsql::DeleteOtherMeters(conx.COD_ID_CONX, meterIds));
    } else {
      ok = ExecLocal(configsql::DeleteMetersOfConnection(conx.COD_ID_CONX));
    }
  }

  if (ok) {
    if (group.conexiones.empty()) {
      ok = ExecLocal(configsql::DeleteConnectionsOfGroup(gid));
      if (ok) ok = ExecLocal(configsql::DeleteMetersOfGroup(gid));
    } else {
      // Connections the source dropped from this plant, and their meters.
      ok = ExecLocal(configsql::DeleteOtherConnections(gid, conxIds));
      if (ok) ok = ExecLocal(configsql::DeleteMetersOfOtherConnections(gid, conxIds));
    }
  }

  EndLocal(ok);
  return ok;
}

bool TSQLConfig::DeleteAllLocal() {
  bool ok = false;
  {
    auto hold = HoldStore(true);
    if (BeginLocal()) {
      ok = true;
      for (const SqlStatement& statement : configsql::DeleteAllStatements()) {
        ok = ExecLocal(statement);
        if (!ok) break;
      }
      EndLocal(ok);
    }
  }
  if (!ok) return false;
  // Only now: a failed delete leaves the plants known, so they are still started and
  // compared at the next check.
  resaveAll_ = false;
  ForgetLocalPlants();
  return true;
}

void TSQLConfig::ForgetLocalPlants() {
  LocalClnts_.clear();
  unusableOutputs_.clear();
  partialLocal_.clear();
  lostLoaded_.clear();
  told_->rows.clear();
  told_->notLoaded.clear();
  Handoff([this] { registry_.FreeClient(""); });
}

}  // namespace calv
