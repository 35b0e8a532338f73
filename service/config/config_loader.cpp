// Turns the rows of either configuration store (the source database or the local copy) into
// the instance record and the plant records the service runs on.

#include <exception>
#include <map>

#include "base/text.h"
#include "config/load_queries.h"
#include "config/row_fields.h"
#include "config/sql_config.h"

namespace calv {

using namespace configload;

namespace {
// This is the separator line that the load log writes between its sections.
const std::string kDashes30(30, '-');
}  // namespace

std::string TSQLConfig::NormalizeDateTime(const std::string& text) const {
  return configsql::NormalizeDateTime(HelperWrapper, text);
}

std::string TSQLConfig::NormalizeTime(const std::string& text) const {
  return configsql::NormalizeTime(HelperWrapper, text);
}

// Sets all the fields shown here, so nothing from a previously loaded instance survives a failed
// load.
void TSQLConfig::SetDefaultInstance(TRDAPInfo& info) {
  // Built from a string object: GCC 12 at -O3 flags assigning the literal (a false -Wrestrict).
  info.COD_ID = std::string("0");
  info.CALVASTRO3_NAME = "UNKNOW";
  info.CALVASTRO3_INFO = "UNDEFINED INSTACE - CHECK YOUR CONFIG!";
  info.HOSTNAME.clear();
  info.CONSOLEPORT = 0;
  info.TM2_232PORT = 0;
  info.TM2_485PORT = 0;
  info.TM2_LIMITED.clear();
  info.TM2InactivityPer = 90;
  info.SrvInactivityPer = 90;
}

// Finds the instance id for ServiceID_ in the local store. Only when that instance loads does it
// rebuild LocalClnts_ from every stored group row and load each group's details.
void TSQLConfig::LoadLocalData() {
  InternalLog("Recovering instance local data...");
  // hold stays in scope for the instance query, the group list and every LoadGroup call.
  auto hold = HoldStore(true);
  std::string instanceId;
  try {
    const db::ResultSet rs = RunQuery(Store(true), configsql::InstanceIdQuery(ServiceID_));
    // A query error leaves instanceId empty, which is then logged the same as a missing row.
    if (!rs.Empty()) instanceId = rs[0].AsString("COD_ID");
  } catch (const std::exception& e) {
    InternalLog("Error : " + Error(e));
  }

  if (instanceId.empty()) {
    InternalLog("No local data for running instance (" + ServiceID_ + ") is found...");
  } else if (LoadInstance(instanceId, true, MainRDAP_)) {
    InternalLog("Recovered local data for running instance (" + ServiceID_ + ")");
    // The lists are cleared only after the instance loaded; otherwise the earlier groups stay.
    LocalClnts_.clear();
    partialLocal_.clear();
    InternalLog(kDashes30);
    InternalLog("Recovering local Group data...");
    try {
      bool cut = false;
      const db::ResultSet rs = RunListQuery(Store(true), configsql::LocalGroupListQuery(), cut);
      // cut means the list stopped at db::kDefaultMaxRows rows; the rows that did come are still
      // used.
      if (cut) ReportCut("the local DB lists more than " + std::to_string(db::kDefaultMaxRows) + " Groups");
      for (const db::Row& row : rs) {
        // Every stored plant is taken, whatever instance wrote it.
        TReaderGroup& g = LocalClnts_.emplace_back();
        try {
          g.group_info = row.AsString("GROUP_INFO");
          g.cod_id_group = row.AsString("COD_ID_GROUP");
          g.updated_timestamp = row.AsString("UPDATED_TIMESTAMP");
          g.group_name = CleanName(row.AsString("GROUP_NAME"));
        } catch (const std::exception& e) {
          InternalLog("ERROR : " + Error(e));
        }
      }
    } catch (const std::exception& e) {
      InternalLog("ERROR : " + Error(e));
    }
    InternalLog(std::to_string(LocalClnts_.size()) + " Local Group/s found....");
    for (TReaderGroup& g : LocalClnts_) {
      // A failed group stays in LocalClnts_; partialLocal_ only marks its id.
      if (!LoadGroup(g, true)) {
        FileLog("Error Recovering data for Group ID " + configsql::ShownLabel(g.cod_id_group, g.group_name));
        partialLocal_.insert(g.cod_id_group);
      }
    }
  }
  InternalLog(kDashes30);
}

// Loads the instance for ServiceID_ from the remote store and runs SaveInstance only when that
// load succeeded.
void TSQLConfig::LoadRemoteData() {
  InternalLog("Recovering instance remote data...Trying to connect to remoteDB...");
  auto hold = HoldStore(false);
  std::string instanceId;
  try {
    const db::ResultSet rs = RunQuery(Store(false), configsql::InstanceIdQuery(ServiceID_));
    if (!rs.Empty()) instanceId = rs[0].AsString("COD_ID");
  } catch (const std::exception& e) {
    InternalLog("Error : " + Error(e));
  }

  if (!instanceId.empty()) {
    InternalLog("Remote server found... getting instance (" + ServiceID_ + ") data...");
    if (LoadInstance(instanceId, false, MainRDAP_)) {
      InternalLog("Recovered remote data for running instance (" + ServiceID_ + ")");
      SaveInstance();
    } else {
      InternalLog("Error getting remote instance (" + ServiceID_ + ") data...!");
    }
  } else {
    InternalLog("No remote data for running instance (" + ServiceID_ + ") is found...");
  }

  // LoadInstance writes the default name first, so the name is empty only when no LoadInstance ran
  // on MainRDAP_ or a store held an empty name.
  if (MainRDAP_.CALVASTRO3_NAME.empty()) {
    SetDefaultInstance(MainRDAP_);
    InternalLog(kDashes30);
    FileLog("Error ! - Config data not found on remote nor local servers for " + ServiceID_);
    InternalLog(kDashes30);
  }
}

bool TSQLConfig::LoadInstance(const std::string& instanceId, bool local, TRDAPInfo& info) {
  // Defaults go in first, so a missing row or a query error leaves default values in the fields
  // not yet filled.
  SetDefaultInstance(info);
  auto hold = HoldStore(local);
  try {
    const db::ResultSet rs = RunQuery(Store(local), configsql::InstanceQuery(instanceId));
    if (rs.Empty()) return false;
    const db::Row& r = rs[0];
    info.COD_ID = r.AsString("COD_ID");
    info.CALVASTRO3_INFO = r.AsString(configsql::kInfoColumn);
    info.CALVASTRO3_NAME = r.AsString(configsql::kNameColumn);
    info.HOSTNAME.clear();
    try {
      info.CONSOLEPORT = RowFields(r).Integer("CONSOLEPORT");
    } catch (const ColumnFault& e) {
      // An empty or unreadable port is the default one, said once per run.
      info.CONSOLEPORT = 0;
      const std::string line = "Config Error : Instance ID " +
                               configsql::ShownLabel(info.COD_ID, info.CALVASTRO3_NAME) + " found on " +
                               StoreWord(local) + " DB: " + e.what() + ", taken as 0 (port 8088)";
      // told_->instance holds the fault texts already written. A repeat of the same fault goes
      // only to the internal log.
      if (told_->instance.insert(e.what()).second) {
        FileLog(line);
      } else {
        InternalLog(line);
      }
    }
    // These fields are not read from the row. A loaded record has them at zero, unlike the 90 in
    // the defaults.
    info.TM2_232PORT = 0;
    info.TM2_485PORT = 0;
    info.TM2_LIMITED.clear();
    info.TM2InactivityPer = 0;
    info.SrvInactivityPer = 0;
    return true;
  } catch (const std::exception& e) {
    InternalLog("ERROR : " + Error(e));
    return false;
  }
}

// Rebuilds RemoteClnts_ from the remote group list for this instance, with each timestamp passed
// through ChangeMark. Any failure returns false and stores its text in lastSourceError_.
bool TSQLConfig::GetRemoteGroups() {
  InternalLog("Trying to connect to remoteDB");
  auto hold = HoldStore(false);
  try {
    db::Connection& remote = Store(false);
    remote.Open();
    InternalLog("RemoteDB connected....getting Groups timestamps...");
    bool cut = false;
    const db::ResultSet rs = RunListQuery(remote, configsql::RemoteGroupListQuery(ServiceID_), cut);
    if (cut) ReportCut("the remote DB lists more than " + std::to_string(db::kDefaultMaxRows) + " Groups for this instance");
    // A failed open or query keeps the previous list. A row that fails to read returns false,
    // keeping the rows before it.
    RemoteClnts_.clear();
    // A source without keys may list a plant twice: the first row is the plant, a later one
    // would make every check reload it.
    std::map<std::string, std::size_t> listed;
    for (const db::Row& row : rs) {
      try {
        TReaderGroup g;
        g.group_name = CleanName(row.AsString("GROUP_NAME"));
        g.cod_id_group = row.AsString("COD_ID_GROUP");
        g.group_info = row.AsString("GROUP_INFO");
        g.updated_timestamp = configsql::ChangeMark(HelperWrapper, row.AsString("UPDATED_TIMESTAMP"));
        // listed maps each id to its index in RemoteClnts_, and emplace keeps the first. For
        // example, rows A, B, A give entries 0 and 1, and the second A is reported.
        const auto [at, first] = listed.emplace(g.cod_id_group, RemoteClnts_.size());
        if (!first) {
          const TReaderGroup& kept = RemoteClnts_[at->second];
          // Connections name their plant by its identifier alone: all of them run under the
          // row kept, whichever row they were meant for.
          const std::string id = configsql::ShownText(g.cod_id_group);
          ReportConflict("Group ID " + id + " is duplicated on remote DB: kept (" +
                         configsql::ShownText(kept.group_name) + ") updated on " +
                         configsql::ShownText(kept.updated_timestamp) + ", ignored (" +
                         configsql::ShownText(g.group_name) + ") updated on " +
                         configsql::ShownText(g.updated_timestamp) + "; every connection of Group ID " + id +
                         " runs under (" + configsql::ShownText(kept.group_name) + ")");
          continue;
        }
        RemoteClnts_.push_back(std::move(g));
      } catch (const std::exception& e) {
        InternalLog("Error : " + Error(e));
        lastSourceError_ = Error(e);
        return false;
      }
    }
    // RowCount includes the duplicates skipped above, so it can exceed RemoteClnts_.size().
    InternalLog(std::to_string(rs.RowCount()) + " Group/s sync checked successfully.");
    return true;
  } catch (const std::exception& e) {
    InternalLog("ERROR : " + Error(e));
    lastSourceError_ = Error(e);
    return false;
  }
}

// Reads every connection and meter key from the remote store without a row limit. It checks them
// against the plants of RemoteClnts_ as last filled, then stores the result in keys_ and reports
// each of its lines.
void TSQLConfig::ReadSourceKeys() {
  try {
    db::Connection& remote = Store(false);
    std::vector<configsql::ConnectionKey> conx;
    const configsql::SqlStatement conxQuery = configsql::ConnectionKeysQuery();
    for (const db::Row& row : remote.Query(conxQuery.text, conxQuery.params, db::kNoRowLimit)) {
      conx.push_back({row.AsString("COD_ID_CONX"), row.AsString("COD_ID_GROUP")});
    }
    std::vector<configsql::MeterKey> meters;
    const configsql::SqlStatement meterQuery = configsql::MeterKeysQuery();
    for (const db::Row& row : remote.Query(meterQuery.text, meterQuery.params, db::kNoRowLimit)) {
      meters.push_back({row.AsString("id_cnt"), row.AsString("cod_id_conx"), row.AsString("cod_id_group")});
    }
    std::vector<configsql::PlantKey> plants;
    plants.reserve(RemoteClnts_.size());
    for (const TReaderGroup& g : RemoteClnts_) plants.push_back({g.cod_id_group, g.group_name});
    keys_ = configsql::FindKeyConflicts(plants, conx, meters);
    for (const std::string& line : keys_.lines) ReportConflict(line);
  } catch (const std::exception& e) {
    // The last answer stays: plants are not reloaded for a check that could not look.
    InternalLog("Error : " + Error(e));
  }
}

// An unknown group counts as not stopped.
bool TSQLConfig::IsGroupStopped(const std::string& groupId) const {
  const int idx = IndexOfLocalGroup(groupId);
  return idx >= 0 && LocalClnts_[static_cast<std::size_t>(idx)].stopped;
}

// An unknown group gives an empty timestamp.
std::string TSQLConfig::GetLocalTimestamp(const std::string& groupId) const {
  const int idx = IndexOfLocalGroup(groupId);
  return idx >= 0 ? LocalClnts_[static_cast<std::size_t>(idx)].updated_timestamp : std::string();
}

// A linear search returns the first matching index, or -1 when there is none.
int TSQLConfig::IndexOfLocalGroup(const std::string& groupId) const {
  for (std::size_t i = 0; i < LocalClnts_.size(); ++i) {
    if (LocalClnts_[i].cod_id_group == groupId) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace calv
