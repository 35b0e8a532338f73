// Loads one plant from either configuration store: its row, forwarding and output
// definitions, its connections and their meters, each step logging what it could not use.

#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "base/text.h"
#include "config/load_queries.h"
#include "config/row_fields.h"
#include "config/sql_config.h"

namespace calv {

using namespace configload;

namespace {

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
  // The output definition the plant names, when it cannot be used.
  std::optional<NamedOutput>& unusableOutput;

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
  std::optional<NamedOutput> unusableOutput;
  // A load cut short forgets nothing named before, so nothing is named twice for it.
  auto remember = [&](bool whole) {
    std::set<std::string>& before = told_->rows[gid];
    if (whole) {
      before = std::move(named);
    } else {
      before.merge(named);
    }
  };
  try {
    static const configsql::LostKeys kNone;
    const GroupLoad at{Store(local), local, StoreWord(local), gid, group.group_name, local ? kNone : keys_.LostBy(gid),
                       named, unusableOutput};
    // The identifier names the plant's report state file and keys its readings.
    std::string fault = configsql::KeyFault(gid, true);
    if (fault.empty()) fault = configsql::PlantFileFault(gid);
    if (!fault.empty()) {
      group.enabled = false;
      RefuseGroup(at, "COD_ID_GROUP " + configsql::QuotedText(gid) + " " + fault);
      remember(false);
      return false;
    }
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
    if (unusableOutput) {
      unusableOutputs_[gid] = std::move(*unusableOutput);
    } else {
      unusableOutputs_.erase(gid);
    }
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

void TSQLConfig::ReportRowFault(const GroupLoad& at, const std::string& subject, const std::string& detail,
                                const std::string& consequence) {
  NameOnce(at, subject + ": " + detail,
           "Config Error : " + subject + " found on " + at.word + " DB: " + detail + consequence);
}

void TSQLConfig::NameOnce(const GroupLoad& at, const std::string& key, const std::string& line) {
  at.named.insert(key);
  const auto before = told_->rows.find(at.gid);
  if (before != told_->rows.end() && before->second.count(key) > 0) {
    InternalLog(line);
  } else {
    FileLog(line);
  }
}

bool TSQLConfig::HasFaultsNamed(const std::string& groupId) const {
  const auto it = told_->rows.find(groupId);
  return it != told_->rows.end() && !it->second.empty();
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
    std::vector<std::string> mistakes;
    ReadAutoReport(r, group.AutoReport, mistakes);
    for (const std::string& m : mistakes) ReportRowFault(at, at.Shown(), m);
    group.FORWARD_DATA.FORWARD_ID.clear();
    group.conexiones.clear();
    InternalLog("Found config for Group ID : " + at.Label());
    return true;
  } catch (const ColumnFault& e) {
    RefuseGroup(at, Error(e));
    return false;
  } catch (const std::exception& e) {
    lastLoadError_ = "Config Error : " + Error(e);
    InternalLog(lastLoadError_);
    return false;
  }
}

void TSQLConfig::RefuseGroup(const GroupLoad& at, const std::string& detail) {
  // A plant the service runs already goes on as it was loaded before.
  const bool running = !at.local && IndexOfLocalGroup(at.gid) >= 0;
  ReportRowFault(at, at.Shown(), detail, running ? ", so its change is not taken up" : ", so the Group is not started");
  // Said once, in the line above: the caller adds none of its own.
  lastLoadError_.clear();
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
  std::optional<configsql::RowValues> held;
  const std::string refusal = LoadSqlConfig(at.q, named, sql, mistakes, &held);
  std::swap(group.sql_connection, sql);
  for (const std::string& line : mistakes) NameOnce(at, line, line);
  if (!group.sql_connection.SQL_CONNECTION.empty()) {
    InternalLog("Using SQL data Connection config : " + configsql::ShownText(group.sql_connection.SQL_CON_NAME) +
                " for Group ID : " + at.Label() + " found on " + at.word + " DB");
    return;
  }
  InternalLog("Not valid SQL data Connection config for Group ID : " + at.Label() + " found on " + at.word + " DB");
  if (!named.empty()) at.unusableOutput = NamedOutput{named, std::move(held)};
  // Its storage writes nowhere: the readings wait in their spools until the plant names an
  // output that can be used. Said once whichever store shows it first.
  const std::string head = "Config Error : Group ID " + at.Label() + " has no output DB: ";
  const std::string tail = ", so its readings are kept until it is mended";
  if (named.empty()) {
    const std::string why = "no SQL data connection is set";
    NameOnce(at, head + why, head + why + tail);
    return;
  }
  const std::string definition = "SQL data connection " + configsql::QuotedText(named);
  if (refusal.empty()) {
    NameOnce(at, head + definition + " is not found",
             head + definition + " is not found on " + at.word + " DB" + tail);
  } else {
    NameOnce(at, head + definition + " cannot be read: " + refusal,
             head + definition + " found on " + at.word + " DB cannot be read: " + refusal + tail);
  }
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
      ReportRowFault(at, at.ConnectionSubject(conx.COD_ID_CONX), Error(e), ", so the connection is not started");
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
      ReportRowFault(at, at.MeterSubject(conx.COD_ID_CONX, id), Error(e), ", so the meter is not read");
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

}  // namespace calv
