// Statement texts, bound values, connection parameters and text normalisation of the
// configuration store: no database involved.

#include <gtest/gtest.h>

#include "base/helper_wrapper.h"
#include "config/config_sql.h"
#include "transports/phy_interface.h"
#include "support/fake_clock.h"

namespace calv::configsql {
namespace {

// Short wrappers that build a text or integer db::Value, so each expected parameter list below
// fits on a line.
db::Value S(const std::string& s) { return db::Value(s); }
db::Value N(int64_t v) { return db::Value(v); }

// CreateTableStatements must give the seven tables in a fixed order, each built with CREATE TABLE
// IF NOT EXISTS and its name in double quotes, so running them again on an existing store changes
// nothing.
TEST(ConfigSql, TablesAreCreatedInOrderWithKeysAndRequiredColumns) {
  const std::vector<std::string> st = CreateTableStatements();
  ASSERT_EQ(st.size(), 7u);
  const char* order[] = {kInstancesTable,   kGroupsTable,      kSqlConfigTable, kForwardTable,
                         kIpFilterTable,    kConnectionsTable, kMetersTable};
  // rfind with start position 0 can only match at the front, so comparing its result with 0 checks
  // the prefix.
  for (std::size_t i = 0; i < st.size(); ++i) {
    EXPECT_EQ(st[i].rfind(std::string("CREATE TABLE IF NOT EXISTS \"") + order[i] + "\" (", 0), 0u) << st[i];
  }
  // The instances table is pinned in full, down to its column types and primary key. For the other
  // tables only the key and required columns are checked.
  EXPECT_EQ(st[0],
            "CREATE TABLE IF NOT EXISTS \"t_Calvastro3_instances\" (\"COD_ID\" TEXT NOT NULL UNIQUE, "
            "\"CALVASTRO3_NAME\" TEXT, \"CALVASTRO3_INFO\" TEXT, \"HOSTNAME\" TEXT, \"CONSOLEPORT\" INTEGER, "
            "\"TM2_232PORT\" INTEGER, \"TM2_485PORT\" INTEGER, \"TM2_LIMITED\" TEXT, \"TM2InactivityPer\" INTEGER, "
            "\"SrvInactivityPer\" INTEGER, PRIMARY KEY(\"COD_ID\"));");
  // In the connections table, COD_ID_CONX is the unique, required key, and every row must name its
  // plant through COD_ID_GROUP.
  EXPECT_NE(st[5].find("\"COD_ID_CONX\" TEXT NOT NULL UNIQUE, \"COD_ID_GROUP\" TEXT NOT NULL, "), std::string::npos);
  EXPECT_NE(st[5].find("\"ENDPAUSE\" INTEGER, \"ReadDaysLimit\" INTEGER, \"FULLLOG\" INTEGER, PRIMARY KEY(\"COD_ID_CONX\"));"),
            std::string::npos);
  // The meters table uses lower-case column names, and each meter row must name both its
  // connection and its plant.
  EXPECT_NE(st[6].find("\"id_cnt\" TEXT NOT NULL UNIQUE, \"cod_id_conx\" TEXT NOT NULL, \"cod_id_group\" TEXT NOT NULL, "),
            std::string::npos);
}

// Each row builder paired with ReplaceIntoStatement must give a REPLACE INTO text with one "?" per
// column. The values are bound in the same order as the columns, never written into the text.
TEST(ConfigSql, RowReplacementsBindEveryValueInColumnOrder) {
  // The values are positional and follow TRDAPInfo's field order. They match the ten columns of
  // the expected instance row one for one.
  TRDAPInfo inst{"I1", "North", "it's north", "", 8090, 0, 0, "", 0, 0};

  TSql_config sql;
  sql.SQL_CONNECTION = "S1";
  sql.SQL_CON_NAME = "Out";
  sql.HOSTNAME = "h";
  sql.DATABASE = "d";
  sql.USERNAME = "u";
  // The quote is on purpose. Because values are bound, "p'w" comes back unchanged in params and
  // never appears in the statement text.
  sql.PASSWORD = "p'w";
  sql.PORT = 3307;
  // The server type is bound as its enumerator's name, "DBSQLite", not as a number.
  sql.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;

  TReaderGroup g;
  g.cod_id_group = "G1";
  g.group_name = "Plant_1";
  g.group_info = "info";
  g.enabled = true;
  g.sql_connection.SQL_CONNECTION = "S1";
  g.FORWARD_DATA.FORWARD_ID = "0";
  g.timezone = "Europe/Madrid";
  // These map to AutoReportDay 3, AutoReportFolder "f", and then AutoReport_1, _2, _3 and _C as 1,
  // 0, 1, 0.
  g.AutoReport = {3, "f", true, false, true, false};
  g.updated_timestamp = "01/05/2024 10:00:00";

  Tconnection c;
  c.COD_ID_CONX = "C1";
  c.CONX_NAME = "Conx";
  c.CONX_INFO = "ci";
  // Times of day are stored as fractions of a day. 6/24 + 5/1440 is 6 h 5 min, so the row binds
  // the text "06:05".
  c.HORA_INICIO = 6.0 / 24 + 5.0 / 1440;
  // 22.5/24 of a day is 22 h 30 min, bound as "22:30".
  c.HORA_FIN = 22.5 / 24;
  c.LOCAL_FWD_DATA.FORWARD_ID = "0";
  // TIPO_CONX is bound as the enumerator's integer value, which gives 9 in the expected row.
  // FWD_ENABLED, never set here, is bound as 0.
  c.TIPO_CONX = TTipoConexion::CModemSerial;
  c.PROTOCOLO_CONX = "2";
  c.CONX_PARAMS = "1.2.3.4:5";
  c.CONX_ACTIVA = true;
  c.TIMEOUT = 10000;
  c.FRAMEPAUSE = 100;
  c.endpause = 120000;
  c.ReadDaysLimit = 7;
  c.FULLLOG = true;

  TContador m;
  m.COD_ID = "M1";
  m.direnlace = 1;
  m.pm = 2;
  m.password = 3;
  // A quote in the cups value must also reach the parameter list unchanged.
  m.conf.cups = "ES'1";
  m.conf.description = "d";
  m.conf.eventos = true;
  m.conf.curva_1 = true;
  m.conf.cierres_dia = 30;
  m.conf.reintentos_dia = 4;
  m.conf.Contrato_3 = true;
  // The start is encoded with a time of 13:00, but the meter row binds only the date,
  // "15/01/2024". The unset fecha_fin is bound as the zero date, "30/12/1899".
  DateTimeParts start{2024, 1, 15, 13, 0, 0, 0};
  ASSERT_TRUE(EncodeDateTime(start, m.conf.fecha_inicio));

  // Each case keeps the built statement next to the exact text and parameters it must equal. The
  // name shows up in failure output.
  struct Case {
    const char* name;
    SqlStatement got;
    std::string text;
    db::Params params;
  } cases[] = {
      {"instance", ReplaceIntoStatement(kInstancesTable, InstanceRow(inst)),
       "REPLACE INTO `t_Calvastro3_instances` (`COD_ID`,`CALVASTRO3_NAME`,`CALVASTRO3_INFO`,`HOSTNAME`,"
       "`CONSOLEPORT`,`TM2_232PORT`,`TM2_485PORT`,`TM2_LIMITED`,`TM2InactivityPer`,`SrvInactivityPer`) "
       "VALUES (?,?,?,?,?,?,?,?,?,?)",
       {S("I1"), S("North"), S("it's north"), S(""), N(8090), N(0), N(0), S(""), N(0), N(0)}},
      {"output definition", ReplaceIntoStatement(kSqlConfigTable, SqlConfigRow(sql)),
       "REPLACE INTO `t_Calvastro3_sql_config` (`SQL_CONNECTION`,`SQL_CON_NAME`,`HOSTNAME`,`DATABASE`,`USERNAME`,"
       "`PASSWORD`,`PORT`,`SQL_SERVER_TYPE`) VALUES (?,?,?,?,?,?,?,?)",
       {S("S1"), S("Out"), S("h"), S("d"), S("u"), S("p'w"), N(3307), S("DBSQLite")}},
      {"plant", ReplaceIntoStatement(kGroupsTable, GroupRow(g, "North")),
       "REPLACE INTO `t_Calvastro3_groups` (`COD_ID_GROUP`,`GROUP_NAME`,`GROUP_INFO`,`INSTANCE_ID`,`ENABLED`,"
       "`SQL_CONNECTION`,`FORWARD_ID`,`TIMEZONE`,`AutoReportDay`,`AutoReportFolder`,`AutoReport_1`,`AutoReport_2`,"
       "`AutoReport_3`,`AutoReport_C`,`UPDATED_TIMESTAMP`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {S("G1"), S("Plant_1"), S("info"), S("North"), N(1), S("S1"), S("0"), S("Europe/Madrid"), N(3), S("f"), N(1),
        N(0), N(1), N(0), S("01/05/2024 10:00:00")}},
      {"connection", ReplaceIntoStatement(kConnectionsTable, ConnectionRow("G1", c)),
       "REPLACE INTO `t_Calvastro3_connections` (`COD_ID_CONX`,`COD_ID_GROUP`,`CONX_NAME`,`CONX_INFO`,`HORA_INICIO`,"
       "`HORA_FIN`,`FWD_ENABLED`,`LOCAL_FWD_ID`,`TIPO_CONX`,`PROTOCOLO_CONX`,`CONX_PARAMS`,`TIMEOUT`,`FRAMEPAUSE`,"
       "`ENDPAUSE`,`ReadDaysLimit`,`FULLLOG`,`CONX_ACTIVA`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {S("C1"), S("G1"), S("Conx"), S("ci"), S("06:05"), S("22:30"), N(0), S("0"), N(9), S("2"), S("1.2.3.4:5"),
        N(10000), N(100), N(120000), N(7), N(1), N(1)}},
      {"meter", ReplaceIntoStatement(kMetersTable, MeterRow("G1", "C1", m)),
       "REPLACE INTO `t_meter_params_iec870` (\"id_cnt\",\"cod_id_conx\",\"cod_id_group\",\"cups\",\"description\","
       "\"direnlace\",\"pm\",\"password\",\"eventos\",\"curva_1\",\"curva_2\",\"curva_3\",\"cierres\",\"cierres_dia\","
       "\"fecha_inicio\",\"fecha_fin\",\"reintentos_dia\",\"Contrato_1\",\"Contrato_2\",\"Contrato_3\") "
       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {S("M1"), S("C1"), S("G1"), S("ES'1"), S("d"), N(1), N(2), N(3), N(1), N(1), N(0), N(0), N(0), N(30),
        S("15/01/2024"), S("30/12/1899"), N(4), N(0), N(0), N(1)}},
  };
  // Text and parameters are compared separately, so a failure shows which of the two drifted.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.text) << c.name;
    EXPECT_EQ(c.got.params, c.params) << c.name;
  }
}

// The delete and query builders must keep their exact texts, including the doubled spaces some of
// them contain. Every key is passed as a bound value.
TEST(ConfigSql, DeletesAndQueriesKeepTheirShapesWithBoundValues) {
  struct Case {
    SqlStatement got;
    std::string text;
    db::Params params;
  } cases[] = {
      {DeleteMetersOfConnection("C'1"), "DELETE FROM t_meter_params_iec870 where `COD_ID_CONX` = ?;", {S("C'1")}},
      {DeleteConnectionsOfGroup("G1"), "DELETE FROM t_Calvastro3_connections where `COD_ID_GROUP` = ?;", {S("G1")}},
      {DeleteMetersOfGroup("G1"), "DELETE FROM t_meter_params_iec870 where `COD_ID_GROUP` = ?;", {S("G1")}},
      {DeleteOtherConnections("G1", {"C1", "C2"}),
       "DELETE FROM t_Calvastro3_connections where `COD_ID_GROUP` = ? and `COD_ID_CONX` not in (?,?);",
       {S("G1"), S("C1"), S("C2")}},
      {DeleteMetersOfOtherConnections("G1", {"C1"}),
       "DELETE FROM t_meter_params_iec870 where `COD_ID_GROUP` = ? and `COD_ID_CONX` not in (?);",
       {S("G1"), S("C1")}},
      {DeleteOtherMeters("C1", {"M1", "M2", "M3"}),
       "DELETE FROM t_meter_params_iec870 where `COD_ID_CONX` = ? and `id_cnt` not in (?,?,?);",
       {S("C1"), S("M1"), S("M2"), S("M3")}},
      {InstanceIdQuery("North"), "select COD_ID from t_Calvastro3_instances where `CALVASTRO3_NAME` = ?;",
       {S("North")}},
      {InstanceQuery("I1"), "select * from t_Calvastro3_instances where `COD_ID` = ?;", {S("I1")}},
      {LocalGroupListQuery(), "select GROUP_INFO,COD_ID_GROUP,UPDATED_TIMESTAMP,GROUP_NAME from  t_Calvastro3_groups;",
       {}},
      {RemoteGroupListQuery("North"),
       "select t_Calvastro3_groups.COD_ID_GROUP,t_Calvastro3_groups.UPDATED_TIMESTAMP,t_Calvastro3_groups.GROUP_NAME, "
       "t_Calvastro3_groups.GROUP_INFO from  t_Calvastro3_groups INNER JOIN t_Calvastro3_instances ON  "
       "t_Calvastro3_groups.instance_id=t_Calvastro3_instances.COD_ID where "
       "t_Calvastro3_instances.CALVASTRO3_NAME= ?;",
       {S("North")}},
      {GroupQuery("G1"), "select * from  t_Calvastro3_groups where `COD_ID_GROUP`=?;", {S("G1")}},
      {ConnectionsQuery("G1"), "select * from t_Calvastro3_connections where `COD_ID_GROUP` = ?;", {S("G1")}},
      {MetersQuery("C1"), "select * from t_meter_params_iec870 where `COD_ID_CONX` = ?;", {S("C1")}},
      {SqlConfigQuery("S1"), "select * from `t_Calvastro3_sql_config` where `SQL_CONNECTION` = ?;", {S("S1")}},
      {ForwardQuery("F1"), "select * from t_Calvastro3_forward where `COD_ID_FWD` = ?;", {S("F1")}},
      {IpFilterQuery("X"), "select * from  t_Calvastro3_ipfilter where `COD_ID_FILTER` = ?;", {S("X")}},
  };
  // The text is streamed with a parameter failure, since these cases carry no name.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.params, c.params) << c.text;
  }
  // DeleteAllStatements clears plants, output definitions, connections and meters in that order.
  // The instances table is not among the four.
  const std::vector<SqlStatement> all = DeleteAllStatements();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].text, "DELETE FROM  t_Calvastro3_groups;");
  EXPECT_EQ(all[1].text, "DELETE FROM t_Calvastro3_sql_config;");
  EXPECT_EQ(all[2].text, "DELETE FROM t_Calvastro3_connections;");
  EXPECT_EQ(all[3].text, "DELETE FROM t_meter_params_iec870;");
  // DropTableStatement returns a plain string, not a SqlStatement, and binds nothing.
  EXPECT_EQ(DropTableStatement("t_x"), "DROP TABLE t_x;");
}

// SourceParams turns an output definition into driver settings. Their order is fixed and the
// DriverID entry always comes last.
TEST(ConfigSql, ConnectionParameters) {
  TSql_config my;
  my.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
  my.DATABASE = "cfg";
  my.USERNAME = "u";
  my.PASSWORD = "s'cret";
  my.HOSTNAME = "db1";
  my.PORT = 3307;
  // A MySQL source takes host and port from the definition, and UseSSL is always set to false.
  EXPECT_EQ(SourceParams(my, "/opt/app"),
            (std::vector<std::string>{"Database=cfg", "User_Name=u", "Password=s'cret", "Server=db1", "Port=3307",
                                      "UseSSL=false", "DriverID=MySQL"}));

  TSql_config lite;
  lite.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
  lite.DATABASE = "conf/source.db";
  // A relative SQLite path is joined to the given application folder, so "conf/source.db" becomes
  // "/opt/app/conf/source.db".
  EXPECT_EQ(SourceParams(lite, "/opt/app"),
            (std::vector<std::string>{"Database=/opt/app/conf/source.db", "OpenMode=CreateUTF8", "foreign_keys = ON",
                                      "DateTimeFormat=Binary", "DriverID=SQLite"}));
  // An absolute path is kept as it is. A non-empty PASSWORD adds one "Password=aes-256:" entry,
  // just before DriverID.
  lite.DATABASE = "/var/lib/source.db";
  lite.PASSWORD = "k";
  EXPECT_EQ(SourceParams(lite, "/opt/app"),
            (std::vector<std::string>{"Database=/var/lib/source.db", "OpenMode=CreateUTF8", "foreign_keys = ON",
                                      "DateTimeFormat=Binary", "Password=aes-256:k", "DriverID=SQLite"}));

  // LocalParams opens the local store with the same SQLite settings as above, but with a fixed
  // password entry that does not depend on any definition.
  EXPECT_EQ(LocalParams("/opt/app/Calvastro3.sqlite3"),
            (std::vector<std::string>{"Database=/opt/app/Calvastro3.sqlite3", "OpenMode=CreateUTF8",
                                      "foreign_keys = ON", "DateTimeFormat=Binary", "Password=aes-256:Veldorin!",
                                      "DriverID=SQLite"}));
}

// CleanName keeps ASCII letters and digits and turns everything else into "_". A whole UTF-8
// character gives one "_", so the length counted in characters stays the same. A byte left over
// from a cut sequence counts as a character of its own.
TEST(ConfigSql, CleanNameKeepsLettersAndDigitsAndTheLength) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Planta Sur-1", "Planta_Sur_1"},
      {"O'Brien", "O_Brien"},
      {"A\xC3\xB1il", "A_il"},          // one accented letter, one "_"
      {"\xE2\x82\xAC" "5", "_5"},      // three-byte character
      {"x\xC3", "x_"},                  // a cut sequence counts byte by byte
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.out) << c.in;
}

// ShownText turns control characters (CR, LF, tab, DEL, NUL) into "?" and allows at most
// kShownChars characters, marking a cut with "...". The cases fit only if kShownChars is 100: 99 é
// plus 2 more makes 101, which is cut to 100. Invalid UTF-8 gives one "?" per byte, as with the
// overlong C0 AF, the surrogate ED A0 80, F4 90 80 80 above U+10FFFF, and the truncated E2 82.
TEST(ConfigSql, ShownValuesAreCutWholeAndKeepNoControlCharacter) {
  // "é" as two bytes, so the length checks count characters, not bytes.
  const std::string e = "\xC3\xA9";  // one two-byte character
  std::string nineNine;
  for (int i = 0; i < 99; ++i) nineNine += e;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\r\nb\tc\x7F", "a??b?c?"},
      {std::string("x\0y", 3), "x?y"},
      {std::string(kShownChars, 'v'), std::string(kShownChars, 'v')},
      {std::string(kShownChars + 1, 'v'), std::string(kShownChars, 'v') + "..."},
      // A character is never cut in half, and a stray byte counts as one.
      {nineNine + e + e, nineNine + e + "..."},
      {std::string(kShownChars - 1, 'v') + "\xC3\n", std::string(kShownChars - 1, 'v') + "?..."},
      // Bytes that are not UTF-8 are shown as "?", one each; characters of four bytes whole.
      {"A\xFF\xFE" "B", "A??B"},
      {"\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82", "??|???|????|??"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // In the case of 99 "v", a stray C3 byte and a newline, the stray byte becomes the hundredth
  // character, "?". The newline is the first character past the limit, so "..." is appended.
  for (const auto& c : cases) EXPECT_EQ(ShownText(c.in), c.out) << c.in;
}

// What a reader's transport makes of a connection-info string: the loader's check agrees with
// the transport's parsers.
TEST(ConfigSql, ConnectionSettingsAReaderCannotUse) {
  const std::string noPort = "names no port from 1 to 65535";
  const struct {
    TTipoConexion kind;
    const char* info;
    std::string fault;
  } infos[] = {
      {TTipoConexion::CRemoteServer, "10.0.0.1:2000", ""},
      {TTipoConexion::CRemoteServer, " 10.0.0.1 , 10.0.0.2 : 2000 ", ""},
      {TTipoConexion::CRemoteServer, "10.0.0.1,1", ""},
      {TTipoConexion::CRemoteServer, "10.0.0.1:65535", ""},
      {TTipoConexion::CRemoteServer, "10.0.0.1:65536", noPort},
      {TTipoConexion::CRemoteServer, "10.0.0.1:0", noPort},
      {TTipoConexion::CRemoteServer, "10.0.0.1:-5", noPort},
      {TTipoConexion::CRemoteServer, "10.0.0.1:20x", noPort},
      {TTipoConexion::CRemoteServer, "10.0.0.1", noPort},
      {TTipoConexion::CRemoteServer, "", noPort},
      {TTipoConexion::CRemoteServer, " :2000", "names no host"},
      {TTipoConexion::CRemoteServer, "a:b:c:2000", "has more than three fields"},
      {TTipoConexion::CModemSerial, "/dev/ttyS0,9600,8,N,1", ""},
      {TTipoConexion::CClasicSerial, "/dev/ttyS0,9600,8,N", "has fewer than five fields"},
      {TTipoConexion::CModemSerial, "/dev/ttyS0,9600,8,N,1,2,AT&FE0,ATDT 912345678,1,60", ""},
      // A pause in the dial command would shift the automatic-dial flag and the time-out.
      {TTipoConexion::CModemSerial, "/dev/ttyS0,9600,8,N,1,2,AT&FE0,ATDW0,912345678,1,60", "has more than ten fields"},
      {TTipoConexion::CClasicSerial, "/dev/ttyS0,9600,8,N,1,2,,,,,", "has more than ten fields"},
      {TTipoConexion::CNone, "", ""},
      {TTipoConexion::CTm2_RS232, "356938035643809", ""},
  };
  // ConnectionInfoFault returns "" for usable settings and a reason otherwise. The transport's
  // parser must succeed exactly when that reason is empty, so the loader never accepts settings a
  // reader would refuse.
  for (const auto& i : infos) {
    EXPECT_EQ(ConnectionInfoFault(i.kind, i.info), i.fault) << i.info;
    // Fresh parse targets are made for each case, so nothing left from one case can help the next
    // one parse.
    TParamsIP ip;
    TParamsSerial serial;
    if (i.kind == TTipoConexion::CRemoteServer) {
      EXPECT_EQ(TPhyInterface::ParseIPdata(i.info, ip), i.fault.empty()) << i.info;
    }
    // Modem and plain serial kinds share ParseClasicSerial, which needs five to ten fields. CNone
    // and CTm2_RS232 are checked only against ConnectionInfoFault, which accepts them.
    if (i.kind == TTipoConexion::CModemSerial || i.kind == TTipoConexion::CClasicSerial) {
      EXPECT_EQ(TPhyInterface::ParseClasicSerial(i.info, serial), i.fault.empty()) << i.info;
    }
  }
}

// NormalizeDateTime and NormalizeTime must give fixed texts for change marks and times. Their
// output does not depend on how the input was written.
TEST(ConfigSql, ChangeMarksAndTimesNormalise) {
  // Pinning the clock keeps the century chosen for two-digit years from moving between runs.
  test::FakeClock clock(45000.5);  // the year window of two-digit years must not move
  THelperWrapper h;
  const struct {
    const char* in;
    const char* dateTime;
    const char* time;
  } cases[] = {
      {"", "-", "-"},
      {"NUll", "-", "-"},
      {"xxNUllxx", "-", "-"},
      {"NULL", "30/12/1899 00:00:00", "00:00"},  // not the marker: read, fails, gives date-time 0
      {"garbage", "30/12/1899 00:00:00", "00:00"},
      {"2024-05-01 10:00:00", "01/05/2024 10:00:00", "00:00"},
      {"01/05/2024 10:00:00", "01/05/2024 10:00:00", "00:00"},
      {"01-05-2024 10:00", "01/05/2024 10:00:00", "00:00"},
      {"7:30", "30/12/1899 00:00:00", "07:30"},
      {"06:05:59", "30/12/1899 00:00:00", "06:05"},
      {"24:00", "30/12/1899 00:00:00", "00:00"},
  };
  // Empty text, or text that contains "NUll" anywhere (as "xxNUllxx" shows), gives "-" from both
  // functions. Anything else that fails to parse gives the zero date-time, "30/12/1899 00:00:00",
  // or the time "00:00". Seconds are dropped from times, and "24:00" fails, giving "00:00".
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeDateTime(h, c.in), c.dateTime) << '"' << c.in << '"';
    EXPECT_EQ(NormalizeTime(h, c.in), c.time) << '"' << c.in << '"';
  }
}

// FindKeyConflicts settles keys listed more than once on the remote DB. It logs one line for each
// ignored copy. For each plant, lost records the connections and (connection, meter) pairs it must
// not load.
TEST(ConfigSql, KeysListedTwiceStayWithTheirFirstOwner) {
  const std::vector<PlantKey> ab = {{"A", "a"}, {"B", "b"}};
  // This is the shared prefix of every duplicated-connection line. Each case appends the plant
  // that is ignored.
  const std::string conxLine = "Connection ID C1 is duplicated on remote DB: kept in Group ID A (a), ignored in ";
  const struct {
    const char* what;
    std::vector<PlantKey> plants;
    std::vector<ConnectionKey> conx;
    std::vector<MeterKey> meters;
    std::vector<std::string> lines;
    std::map<std::string, LostKeys> lost;
  } cases[] = {
      {"the plant list's order counts, not the rows'",
       {{"A", "a"}, {"B", "b"}, {"C", "c"}},
       {{"C1", "C"}, {"C1", "A"}, {"C1", "B"}},
       {},
       {conxLine + "Group ID B (b)", conxLine + "Group ID C (c)"},
       {{"B", {{"C1"}, {}}}, {"C", {{"C1"}, {}}}}},
      {"twice in one plant: its own loading keeps the first",
       {{"A", "a"}},
       {{"C1", "A"}, {"C1", "A"}},
       {},
       {conxLine + "Group ID A (a)"},
       {}},
      {"another instance's plant is no conflict",
       {{"A", "a"}},
       {{"C1", "A"}, {"C1", "X"}},
       {{"M1", "C1", "X"}},
       {},
       {}},
      {"a meter goes with the connection of the plant it names",
       ab,
       {{"C1", "A"}, {"C1", "B"}},
       {{"M1", "C1", "B"}, {"M2", "C1", "A"}, {"M1", "C1", "A"}},
       {conxLine + "Group ID B (b)"},
       {{"B", {{"C1"}, {}}}}},
      {"a meter of two plants: the first plant in the list",
       ab,
       {{"CB", "B"}, {"CA", "A"}},
       {{"M", "CB", "B"}, {"M", "CA", "A"}},
       {"Meter ID M is duplicated on remote DB: kept on connection ID CA of Group ID A (a), ignored on connection ID "
        "CB of Group ID B (b)"},
       {{"B", {{}, {{"CB", "M"}}}}}},
      {"a meter twice on one connection: the loader refuses the second",
       {{"A", "a"}},
       {{"C1", "A"}},
       {{"M", "C1", "A"}, {"M", "C1", "A"}},
       {"Meter ID M is duplicated on remote DB: kept on connection ID C1 of Group ID A (a), ignored on connection ID "
        "C1 of Group ID A (a)"},
       {}},
      {"a meter naming no plant of its connection stays with the connection",
       {{"A", "a"}},
       {{"C1", "A"}},
       {{"M", "C1", "Z"}, {"N", "C9", "A"}},
       {},
       {}},
  };
  // A copy inside a single plant is logged but not listed as lost, because that plant's own
  // loading keeps the first copy. Keys that name a plant outside the list, as "X" or "Z" do, are
  // neither logged nor lost.
  for (const auto& c : cases) {
    const KeyConflicts k = FindKeyConflicts(c.plants, c.conx, c.meters);
    EXPECT_EQ(k.lines, c.lines) << c.what;
    EXPECT_EQ(k.lost, c.lost) << c.what;
  }

  // C1 is listed for both A and B, so A keeps it and B loses it. C3 belongs to X, a plant outside
  // the list.
  const KeyConflicts k = FindKeyConflicts(ab, {{"C1", "A"}, {"C1", "B"}, {"C2", "A"}, {"C3", "X"}}, {});
  // MeterOfOtherPlant is true when a meter row on a connection names a different plant that also
  // has that connection. It is also true when the named plant is not in the list at all, as with
  // X.
  EXPECT_TRUE(k.MeterOfOtherPlant("A", "C1", "B"));   // B's own C1
  EXPECT_FALSE(k.MeterOfOtherPlant("A", "C1", "A"));
  EXPECT_FALSE(k.MeterOfOtherPlant("A", "C2", "B"));  // B has no C2: a meter left behind by a move
  EXPECT_TRUE(k.MeterOfOtherPlant("A", "C3", "X"));   // another instance's
  // LostBy works for any plant key. A keeps everything it lists, so its entry is empty.
  EXPECT_TRUE(k.LostBy("A").Empty());
  EXPECT_EQ(k.LostBy("B").connections, std::set<std::string>{"C1"});
}

}  // namespace
}  // namespace calv::configsql
