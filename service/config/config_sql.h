#pragma once
// Statement texts, bound values and connection parameter lists of the configuration store.
//
// Everything here is pure: it builds texts and parameter lists and touches no database, so
// the exact statements can be checked without one. Values always travel as bound parameters;
// the texts keep their historical shapes with "?" where a quoted value used to be.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/helper_wrapper.h"
#include "base/text.h"
#include "db/db.h"
#include "model/records.h"

namespace calv::configsql {

// Table names; the same in the source database and in the local copy.
inline constexpr const char* kInstancesTable = "t_Calvastro3_instances";
inline constexpr const char* kGroupsTable = "t_Calvastro3_groups";
inline constexpr const char* kSqlConfigTable = "t_Calvastro3_sql_config";
inline constexpr const char* kForwardTable = "t_Calvastro3_forward";
inline constexpr const char* kIpFilterTable = "t_Calvastro3_ipfilter";
inline constexpr const char* kConnectionsTable = "t_Calvastro3_connections";
inline constexpr const char* kMetersTable = "t_meter_params_iec870";

// Instance columns holding the service identifier and the free description.
inline constexpr const char* kNameColumn = "CALVASTRO3_NAME";
inline constexpr const char* kInfoColumn = "CALVASTRO3_INFO";

// Fixed key of the local copy. Only this service opens the file, and a reload rebuilds it
// from the source database, so a fixed key is enough to keep the plain text off the disk.
inline constexpr const char* kLocalCopyKey = "Veldorin!";

struct SqlStatement {
  std::string text;
  db::Params params;

  bool operator==(const SqlStatement&) const = default;
};

// The column-and-values part of a row replacement: "(`a`,`b`) VALUES (?,?)".
struct RowValues {
  std::vector<std::string> columns;
  db::Params values;
  char quote = '`';  // the meter table names its columns between double quotes

  std::string Text() const;
};

// --- Local copy schema and writes -------------------------------------------------------

// One "CREATE TABLE IF NOT EXISTS" per table, in creation order.
std::vector<std::string> CreateTableStatements();

// "REPLACE INTO `<table>` " + rest.
SqlStatement ReplaceIntoStatement(const std::string& table, const RowValues& rest);
// "DROP TABLE <table>;"
std::string DropTableStatement(const std::string& table);

RowValues InstanceRow(const TRDAPInfo& info);
RowValues SqlConfigRow(const TSql_config& cfg);
// An output definition's row as a store holds it, value for value (a column it lacks as
// NULL), under the identifier it was found by.
RowValues SqlConfigRowAsHeld(const db::Row& row, const std::string& sqlConnection);
RowValues ForwardRow(const TforwardDef& def);
RowValues IpFilterRow(const TIPFilterDef& filter);
RowValues GroupRow(const TReaderGroup& group, const std::string& serviceId);
// The same with another change mark, and another output definition, written in place of the
// plant's own.
RowValues GroupRow(const TReaderGroup& group, const std::string& serviceId, const std::string& mark,
                   const std::string& output);
RowValues ConnectionRow(const std::string& groupId, const Tconnection& conx);
RowValues MeterRow(const std::string& groupId, const std::string& conxId, const TContador& meter);

SqlStatement DeleteSqlConfig(const std::string& sqlConnection);
SqlStatement DeleteMetersOfConnection(const std::string& conxId);
SqlStatement DeleteConnectionsOfGroup(const std::string& groupId);
SqlStatement DeleteMetersOfGroup(const std::string& groupId);
// Rows the source no longer lists for a plant that keeps others: connections of the plant
// outside `keepConx`, meters of the plant whose connection is outside `keepConx`, and
// meters of one connection outside `keepMeters`. The lists must not be empty.
SqlStatement DeleteOtherConnections(const std::string& groupId, const std::vector<std::string>& keepConx);
SqlStatement DeleteMetersOfOtherConnections(const std::string& groupId,
                                            const std::vector<std::string>& keepConx);
SqlStatement DeleteOtherMeters(const std::string& conxId, const std::vector<std::string>& keepMeters);

// Empties plants, output definitions, connections and meters (instance, forwarding and
// filter rows stay).
std::vector<SqlStatement> DeleteAllStatements();

// --- Queries of the loaders (either store) ----------------------------------------------

SqlStatement InstanceIdQuery(const std::string& serviceId);
SqlStatement InstanceQuery(const std::string& instanceId);
SqlStatement LocalGroupListQuery();
SqlStatement RemoteGroupListQuery(const std::string& serviceId);
SqlStatement GroupQuery(const std::string& groupId);
SqlStatement ConnectionsQuery(const std::string& groupId);
SqlStatement MetersQuery(const std::string& conxId);
SqlStatement SqlConfigQuery(const std::string& sqlConnection);
SqlStatement ForwardQuery(const std::string& forwardId);
SqlStatement IpFilterQuery(const std::string& filterId);
// Every connection's and every meter's keys, for the duplicate check of the source.
SqlStatement ConnectionKeysQuery();
SqlStatement MeterKeysQuery();

// --- Keys listed twice in a source without constraints -----------------------------------
//
// A source whose tables lack their keys may list one plant, connection or meter identifier
// more than once, while the local copy holds each only once. The first owner in the
// source's order keeps the key (plants in the order of the plant list, then the rows of
// each table in their order); every later owner leaves it out, so no plant's rows in the
// local copy are overwritten by another's.

struct PlantKey {
  std::string id;
  std::string name;  // as logged: already cleaned
};
struct ConnectionKey {
  std::string conx;
  std::string plant;
};
struct MeterKey {
  std::string meter;
  std::string conx;
  std::string plant;
};

// What one plant leaves out because an earlier owner holds the key.
struct LostKeys {
  std::set<std::string> connections;
  std::set<std::pair<std::string, std::string>> meters;  // (connection, meter)

  bool Empty() const { return connections.empty() && meters.empty(); }
  bool operator==(const LostKeys&) const = default;
};

struct KeyConflicts {
  // Plants (of any instance) by the connections they list.
  std::map<std::string, std::set<std::string>> connectionsOf;
  std::map<std::string, LostKeys> lost;
  // One line per later owner, naming the owner that keeps the key.
  std::vector<std::string> lines;

  const LostKeys& LostBy(const std::string& plant) const;
  // A meter row found under `conx` while `plant` is loaded belongs to the connection of the
  // same identifier of the plant the row names, when that plant lists such a connection.
  bool MeterOfOtherPlant(const std::string& plant, const std::string& conx, const std::string& meterPlant) const;
};

// `plants` are this instance's plants in the order of the plant list (each once); the key
// rows are in table order and may name plants of other instances.
KeyConflicts FindKeyConflicts(const std::vector<PlantKey>& plants, const std::vector<ConnectionKey>& conx,
                              const std::vector<MeterKey>& meters);

// --- Connection parameters --------------------------------------------------------------

// The SQLite source file: DATABASE inside the program folder; a rooted path stays as given.
std::string SourceSqlitePath(const TSql_config& source, const std::string& appFolder);
// Parameter list of the source database, DriverID last.
std::vector<std::string> SourceParams(const TSql_config& source, const std::string& appFolder);
// Parameter list of the encrypted local copy, DriverID last.
std::vector<std::string> LocalParams(const std::string& localDB);

// --- Texts ------------------------------------------------------------------------------

// Every character other than 0-9, A-Z and a-z becomes one "_" (a UTF-8 sequence counts as
// one character), so the name keeps its length in characters.
std::string CleanName(const std::string& text);

// --- Configuration values in log lines ---------------------------------------------------
//
// Values and names are shown cut short, without control characters (base/text.h).
using calv::kShownChars;
using calv::ShownLabel;
using calv::ShownText;
// The shown text between single quotes.
std::string QuotedText(const std::string& text);
// A column's value as a log line names it: NULL, or the quoted text.
std::string ShownValue(const db::Row& row, const std::string& column);
// Why a column cannot be read as a whole number (an Integer or a flag), with its value:
// "TIMEOUT 'abc' is not a whole number", "TIMEOUT NULL is not a whole number", "password
// '99999999999' is out of the 32-bit range", "column TIMEOUT is missing".
std::string UnreadableColumn(const db::Row& row, const std::string& column);

// "-" for an empty text or one holding "NUll"; otherwise the text read and written back as
// "dd/mm/yyyy hh:nn:ss" (an unreadable text gives the text of date-time 0).
std::string NormalizeDateTime(const THelperWrapper& helper, const std::string& text);
// The same for a time of day, written "hh:nn".
std::string NormalizeTime(const THelperWrapper& helper, const std::string& text);
// A date text that holds something and names no day ("31/02/2026", "soon"): the loader takes
// it for 30/12/1899. Empty texts and NULL marks are no date by intent, not a mistake.
bool NamesNoDate(const THelperWrapper& helper, const std::string& text);
// A time-of-day text left empty, "-" or holding "NUll": no time by intent, not a mistake.
bool NoTimeByIntent(const std::string& text);
// A change mark as the plant list keeps it: NormalizeDateTime of the text, but a text that
// names no date and time stays as it is, so that a change from one such text to another is
// still a change.
std::string ChangeMark(const THelperWrapper& helper, const std::string& text);
// A time-zone text the plant takes Europe/Madrid for by mistake: neither empty, "0", "1"
// nor a zone of the time-zone database.
bool NamesNoTimeZone(const THelperWrapper& helper, const std::string& text);
bool HasControlCharacter(const std::string& text);
// Why an identifier cannot key what it names, or empty when it can: a control character keys
// nothing whole (files, statements and lines cut or change it); an identifier that names a
// state file (`namesFile`: connections and plants) must not hold a path separator or "..".
std::string KeyFault(const std::string& id, bool namesFile);
// Why a meter identifier cannot key its readings in every output a plant may name, or empty
// when it can: bytes that are not UTF-8 are kept whole by none, and a character of four bytes
// not by MySQL's UTF-8 tables.
std::string OutputKeyFault(const std::string& id);
// Why an identifier makes the name of one of the service's files longer than a file name can
// be, or empty when it does not: a plant's names its report state file, a connection's its
// state file together with its plant's identifier. The state file's name then could not be
// made and the connection would be read without one, every cycle from the start.
std::string PlantFileFault(const std::string& plantId);
std::string ConnectionFileFault(const std::string& conxId, const std::string& plantId);
// Whether an output-database type text names DBMySQL or DBSQLite as the loader matches it;
// an empty text is the default (SQLite). Any other text is taken for SQLite by mistake.
bool NamesSqlServerType(const std::string& text);

}  // namespace calv::configsql
