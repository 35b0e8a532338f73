// Loading the instance and the plants from the source database, on both engines, and the
// round trip through the local copy.

#include <gtest/gtest.h>

#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

// Builds a TDateTime from calendar parts with seconds and milliseconds at zero. If EncodeDateTime
// rejects the parts, the expectation fails and the value stays 0, the same value the loaders give
// a date that names no day (30/12/1899).
TDateTime Date(int y, int m, int d, int h = 0, int n = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(EncodeDateTime({y, m, d, h, n, 0, 0}, v));
  return v;
}

// A configuration thread that is not started: its operations run on the test thread.
class Loading : public ::testing::TestWithParam<Engine> {
 protected:
  // False (the test then skips) when the engine is missing in this run.
  bool MakeSource(SchemaOptions opts = {}) {
    // The source is made before cfg_ because the configuration takes the source's connection
    // settings from src_->Config(). On a null result why_ holds the reason and cfg_ stays unset.
    src_ = SourceDb::Create(GetParam(), dir_.path(), opts, &why_);
    if (!src_) return false;
    // The local copy is named inside dir_, so each fixture has its own copy and no state passes
    // from one test to the next.
    cfg_ = std::make_unique<TSQLConfig>(ConfigIdentity(), NoRegistry(), dir_.path(), dir_ / "Calvastro3.sqlite3", src_->Config());
    // Every test calls a loader only after this step. InstanceFromTheSourceOrTheDefaults calls it
    // again after changing the source and before reloading.
    cfg_->PrepareConnections();
    return true;
  }

  // Fills in what the plant list would give a loader: the identifier, and the name passed through
  // CleanName, so "Plant P1" becomes the "Plant_P1" seen in the log lines. With local true the
  // plant is read from the local copy, not the source. A failed load only fails the expectation
  // and still returns the partly filled group.
  TReaderGroup Load(const std::string& id, bool local = false) {
    TReaderGroup g;
    g.cod_id_group = id;
    g.group_name = TSQLConfig::CleanName("Plant " + id);
    EXPECT_TRUE(cfg_->LoadGroup(g, local)) << id;
    return g;
  }

  // Members are destroyed in reverse order, so cfg_ and src_ close their databases before dir_
  // removes the folder that holds them.
  test::TempDir dir_;
  // Captures the lines logged while the fixture lives. Tests clear it just before the step whose
  // lines they check.
  LogCapture log_;
  std::string why_;
  std::unique_ptr<SourceDb> src_;
  std::unique_ptr<TSQLConfig> cfg_;
};

// Checks that a round trip keeps a plant's settings, connections and meters. Names, info and
// timestamps are not compared. Connections and meters are matched by position, so both sides must
// list them in the same order. An ASSERT on a size returns from this helper at once, which skips
// the checks on the deeper lists.
void ExpectSamePlant(const TReaderGroup& a, const TReaderGroup& b) {
  EXPECT_EQ(a.cod_id_group, b.cod_id_group);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.sql_connection, b.sql_connection);
  EXPECT_EQ(a.FORWARD_DATA, b.FORWARD_DATA);
  EXPECT_EQ(a.timezone, b.timezone);
  EXPECT_EQ(a.AutoReport, b.AutoReport);
  EXPECT_EQ(a.stopped, b.stopped);
  ASSERT_EQ(a.conexiones.size(), b.conexiones.size());
  for (std::size_t i = 0; i < a.conexiones.size(); ++i) {
    const Tconnection& x = a.conexiones[i];
    const Tconnection& y = b.conexiones[i];
    EXPECT_EQ(x.COD_ID_GROUP, y.COD_ID_GROUP);
    EXPECT_EQ(x.COD_ID_CONX, y.COD_ID_CONX);
    EXPECT_EQ(x.CONX_NAME, y.CONX_NAME);
    EXPECT_EQ(x.CONX_INFO, y.CONX_INFO);
    EXPECT_DOUBLE_EQ(x.HORA_INICIO, y.HORA_INICIO);
    EXPECT_DOUBLE_EQ(x.HORA_FIN, y.HORA_FIN);
    EXPECT_EQ(x.FWD_ENABLED, y.FWD_ENABLED);
    EXPECT_EQ(x.LOCAL_FWD_DATA, y.LOCAL_FWD_DATA);
    EXPECT_EQ(x.TIPO_CONX, y.TIPO_CONX);
    EXPECT_EQ(x.PROTOCOLO_CONX, y.PROTOCOLO_CONX);
    EXPECT_EQ(x.CONX_PARAMS, y.CONX_PARAMS);
    EXPECT_EQ(x.CONX_ACTIVA, y.CONX_ACTIVA);
    EXPECT_EQ(x.TIMEOUT, y.TIMEOUT);
    EXPECT_EQ(x.FRAMEPAUSE, y.FRAMEPAUSE);
    EXPECT_EQ(x.endpause, y.endpause);
    EXPECT_EQ(x.FULLLOG, y.FULLLOG);
    EXPECT_EQ(x.ReadDaysLimit, y.ReadDaysLimit);
    ASSERT_EQ(x.DISPOSITIVOS.size(), y.DISPOSITIVOS.size());
    for (std::size_t k = 0; k < x.DISPOSITIVOS.size(); ++k) {
      // Every device of these plants must be a meter. A null from AsContador ends the comparison
      // instead of dereferencing it.
      const TContador* m = x.DISPOSITIVOS[k].AsContador();
      const TContador* n = y.DISPOSITIVOS[k].AsContador();
      ASSERT_NE(m, nullptr);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(m->COD_ID, n->COD_ID);
      EXPECT_EQ(m->COD_ID_UNIQUE, n->COD_ID_UNIQUE);
      EXPECT_EQ(m->COD_ID_GROUP, n->COD_ID_GROUP);
      EXPECT_EQ(m->direnlace, n->direnlace);
      EXPECT_EQ(m->pm, n->pm);
      EXPECT_EQ(m->password, n->password);
      EXPECT_EQ(m->conf, n->conf);
    }
  }
}

// Starts from MakePlant's values and changes a few, so that each conversion shows in one field.
// The test then saves the plant and checks that the local copy reads back the same.
TEST_P(Loading, APlantLoadsEveryFieldAndReadsBackTheSameFromTheLocalCopy) {
  MAKE_SOURCE();
  SrcPlant p = MakePlant("P1", 2, 2);
  p.timezone = "Europe/Lisbon";
  p.reportDay = 12;
  // "6:05" has no leading zero and "22:30:59" has seconds. Both are read below as times of day,
  // and the seconds are dropped.
  p.connections[0].hora_inicio = "6:05";
  p.connections[0].hora_fin = "22:30:59";
  p.connections[0].tipo = 9;
  p.connections[1].activa = 0;
  p.connections[1].meters[1].fecha_inicio = "2023-02-28 13:45:00";
  src_->Standard({p});

  // Reads from the source, because local defaults to false.
  TReaderGroup g = Load("P1");
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(g.stopped);
  EXPECT_EQ(g.timezone, "Europe/Lisbon");
  // A report day other than 0 makes the loader read the report folder and the four flags as well.
  // PlantSettingsZonesReportsAndOutputDefinitions covers the day 0 case.
  EXPECT_EQ(g.AutoReport, (TAutoReport{12, "reports", true, true, true, true}));
  EXPECT_EQ(g.FORWARD_DATA.FORWARD_ID, "0");  // the plant's FORWARD_ID column is not read
  EXPECT_EQ(g.FORWARD_DATA.PUERTO, 0);
  TSql_config out;
  out.SQL_CONNECTION = "SQL1";
  out.SQL_CON_NAME = "Output";
  out.HOSTNAME = "dbhost";
  out.DATABASE = "readings";
  out.USERNAME = "reader";
  out.PASSWORD = "pw";
  out.PORT = 3306;
  out.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
  // The whole output definition is compared at once, so any field that is not copied from the
  // source definition fails here.
  EXPECT_EQ(g.sql_connection, out);

  ASSERT_EQ(g.conexiones.size(), 2u);
  const Tconnection& c = g.conexiones[0];
  EXPECT_EQ(c.COD_ID_GROUP, "P1");
  EXPECT_EQ(c.COD_ID_CONX, "P1-C1");
  EXPECT_EQ(c.CONX_NAME, "Conx_1");
  EXPECT_EQ(c.CONX_INFO, "conx info");
  // HORA_INICIO is a TDateTime fraction of a day, so the times are compared as formatted text
  // rather than as doubles.
  EXPECT_EQ(FormatDateTime("hh:nn:ss", c.HORA_INICIO), "06:05:00");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", c.HORA_FIN), "22:30:00");  // seconds are not kept
  EXPECT_FALSE(c.FWD_ENABLED);  // the source says 1; the column is not read
  EXPECT_EQ(c.LOCAL_FWD_DATA.FORWARD_ID, "0");
  EXPECT_EQ(c.TIPO_CONX, TTipoConexion::CModemSerial);
  EXPECT_EQ(c.PROTOCOLO_CONX, "2");
  EXPECT_EQ(c.CONX_PARAMS, "10.0.0.1:2000");
  EXPECT_TRUE(c.CONX_ACTIVA);
  EXPECT_FALSE(g.conexiones[1].CONX_ACTIVA);
  EXPECT_EQ(c.TIMEOUT, 10000);
  EXPECT_EQ(c.FRAMEPAUSE, 100);
  EXPECT_EQ(c.endpause, 60000);
  EXPECT_EQ(c.ReadDaysLimit, 10);
  EXPECT_TRUE(c.FULLLOG);
  ASSERT_EQ(c.DISPOSITIVOS.size(), 2u);
  // COD_ID_UNIQUE is COD_ID with "CON" in front. MODO_OP is MODEX_COMM_ERROR after loading, as
  // AddDevice sets it (see DuplicateMetersAreRefusedAndDevicesCountedByClass).
  const TContador* m = c.DISPOSITIVOS[1].AsContador();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->COD_ID, "P1-C1-M2");
  EXPECT_EQ(m->COD_ID_UNIQUE, "CONP1-C1-M2");
  EXPECT_EQ(m->COD_ID_GROUP, "P1");
  EXPECT_EQ(m->MODO_OP, TModoOpstate::MODEX_COMM_ERROR);
  EXPECT_EQ(m->direnlace, 2);
  EXPECT_EQ(m->pm, 1);
  EXPECT_EQ(m->password, 7);
  TIEC870Config conf;
  conf.cups = "ES0021000000000001AB";
  conf.description = "meter";
  conf.eventos = true;
  conf.curva_1 = true;
  conf.curva_3 = true;
  conf.cierres = true;
  conf.cierres_dia = 5;
  conf.reintentos_dia = 3;
  conf.Contrato_1 = true;
  conf.Contrato_3 = true;
  conf.fecha_inicio = Date(2024, 1, 15);
  conf.fecha_fin = Date(2030, 12, 31);
  EXPECT_EQ(m->conf, conf);
  // Loaded from the source, the start date keeps its time of 13:45.
  EXPECT_EQ(g.conexiones[1].DISPOSITIVOS[1].AsContador()->conf.fecha_inicio, Date(2023, 2, 28, 13, 45));

  // The local copy keeps dates to the day.
  g.conexiones[1].DISPOSITIVOS[1].AsContador()->conf.fecha_inicio = Date(2023, 2, 28);
  // SaveGroup writes the plant to the local copy, and Load with local true reads it back. The time
  // was taken off first, so any difference ExpectSamePlant finds is a loss in the round trip
  // itself.
  ASSERT_TRUE(cfg_->SaveGroup(g));
  TReaderGroup local = Load("P1", true);
  ExpectSamePlant(g, local);
}

TEST_P(Loading, LogLinesOfOnePlant) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("P1", 1, 1)});
  log_.Clear();
  Load("P1");
  // The loader frames a plant's lines with 40 asterisks before and after them.
  const std::string stars(40, '*');
  // The list is matched exactly and in order. The leading spaces, the trailing space after "found"
  // and the 40 dashes are part of the output, so any change to their layout fails this test.
  const std::vector<std::string> expected = {
      stars,
      "Recovering updated remote config data for Group ID P1 (Plant_P1)",
      "Found config for Group ID : P1 (Plant_P1)",
      " Group Forward not enabled for Group ID : P1 (Plant_P1)",
      "Using SQL data Connection config : Output for Group ID : P1 (Plant_P1) found on remote DB",
      " 1 Physical connection/s for Group ID : P1 (Plant_P1) found ",
      " -> 1 IEC870 energy meter/s on connection ID : P1-C1 (Conx_1) found on remote DB",
      "  " + std::string(40, '-'),
      "  Recovered remote DB Data for connection ID : P1-C1 (Conx_1) - conx info",
      "   -> Connection Forward Disabled",
      stars,
  };
  EXPECT_EQ(log_.Lines(), expected);
}

// Connection types 11 and -1 fall outside the known range and become CNone. Type 10 is CClassicBT,
// and 0 is also CNone. Times that cannot be read, such as "garbage" or "", become 00:00, and a
// bare "7" is read as 07:00. Meter cierres_dia is held to 1..30: 0 and -4 give 1, 31 gives 30, and
// 15 stays. reintentos_dia passes through unchanged, even 9. Both date layouts give the same day,
// and an empty or unreadable date gives 0.
TEST_P(Loading, ValuesAreClampedDefaultedAndConverted) {
  MAKE_SOURCE();
  SrcPlant p = MakePlant("P1", 0, 0);
  struct ConxCase {
    int tipo;
    const char* hora;
    TTipoConexion wantTipo;
    const char* wantHora;
  } conx[] = {
      {11, "garbage", TTipoConexion::CNone, "00:00"},
      {-1, "", TTipoConexion::CNone, "00:00"},
      {10, "23:59", TTipoConexion::CClassicBT, "23:59"},
      {0, "7", TTipoConexion::CNone, "07:00"},
  };
  struct MeterCase {
    int cierres_dia;
    int reintentos;
    const char* fecha;
    int wantCierres;
    TDateTime wantFecha;
  } meters[] = {
      {0, 0, "2024-01-15", 1, Date(2024, 1, 15)},
      {31, 2, "15/01/2024", 30, Date(2024, 1, 15)},
      {15, 9, "", 15, 0},
      {-4, 1, "garbage", 1, 0},
  };
  // The plant starts with no connections, so these become C0 to C3 in table order. All four meters
  // go on C0, the first connection pushed.
  for (std::size_t i = 0; i < std::size(conx); ++i) {
    SrcConnection c;
    c.id = "C" + std::to_string(i);
    c.tipo = conx[i].tipo;
    c.hora_inicio = conx[i].hora;
    p.connections.push_back(c);
  }
  for (std::size_t i = 0; i < std::size(meters); ++i) {
    SrcMeter m;
    m.id = "M" + std::to_string(i);
    m.cierres_dia = meters[i].cierres_dia;
    m.reintentos_dia = meters[i].reintentos;
    m.fecha_inicio = meters[i].fecha;
    p.connections[0].meters.push_back(m);
  }
  src_->Standard({p});

  // Connections and meters are checked by index, which relies on the loader keeping the source's
  // order.
  const TReaderGroup g = Load("P1");
  ASSERT_EQ(g.conexiones.size(), std::size(conx));
  for (std::size_t i = 0; i < std::size(conx); ++i) {
    EXPECT_EQ(g.conexiones[i].TIPO_CONX, conx[i].wantTipo) << conx[i].tipo;
    EXPECT_EQ(FormatDateTime("hh:nn", g.conexiones[i].HORA_INICIO), conx[i].wantHora) << conx[i].hora;
  }
  const auto& devs = g.conexiones[0].DISPOSITIVOS;
  ASSERT_EQ(devs.size(), std::size(meters));
  for (std::size_t i = 0; i < std::size(meters); ++i) {
    const TContador* m = devs[i].AsContador();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->conf.cierres_dia, meters[i].wantCierres) << meters[i].cierres_dia;
    EXPECT_EQ(m->conf.reintentos_dia, meters[i].reintentos);
    EXPECT_EQ(m->conf.fecha_inicio, meters[i].wantFecha) << meters[i].fecha;
  }
}

// The source is built with the first schema option set. Without the newer columns, the connection
// takes endpause 120000, ReadDaysLimit 7, FULLLOG off and CONX_ACTIVA on, and the meter takes
// eventos off. None of this may log a line containing "error" or "Error".
TEST_P(Loading, ColumnsMissingInOlderTablesTakeTheirDefaults) {
  MAKE_SOURCE(SchemaOptions{true});
  src_->Standard({MakePlant("P1", 1, 1)});
  const TReaderGroup g = Load("P1");
  ASSERT_EQ(g.conexiones.size(), 1u);
  EXPECT_EQ(g.conexiones[0].endpause, 120000);
  EXPECT_EQ(g.conexiones[0].ReadDaysLimit, 7);
  EXPECT_FALSE(g.conexiones[0].FULLLOG);
  EXPECT_TRUE(g.conexiones[0].CONX_ACTIVA);
  ASSERT_EQ(g.conexiones[0].DISPOSITIVOS.size(), 1u);
  EXPECT_FALSE(g.conexiones[0].DISPOSITIVOS[0].AsContador()->conf.eventos);
  EXPECT_FALSE(log_.AnyContains("error"));
  EXPECT_FALSE(log_.AnyContains("Error"));
}

// Zone "0" gives Atlantic/Canary, "1" gives Europe/Madrid, and a named zone is kept. An unknown
// name or an empty one falls back to Europe/Madrid. For output types, "mysql", "DB" and "L" give
// MySQL, while "SQLite", "" and the unknown "Oracle" give SQLite. A plant with no definition, or
// one naming an absent definition, gets a default TSql_config, whose type is MySQL, and a "Not
// valid" line.
TEST_P(Loading, PlantSettingsZonesReportsAndOutputDefinitions) {
  MAKE_SOURCE();
  struct Case {
    const char* zone;
    const char* wantZone;
    const char* sqlType;  // nullptr: the plant names no definition; "missing": one that does not exist
    bool wantFound;
    TSQL_Server_type wantType;
  } cases[] = {
      {"0", "Atlantic/Canary", "mysql", true, TSQL_Server_type::DBMySQL},
      {"1", "Europe/Madrid", "SQLite", true, TSQL_Server_type::DBSQLite},
      {"Europe/Lisbon", "Europe/Lisbon", "", true, TSQL_Server_type::DBSQLite},
      {"Mars/Olympus", "Europe/Madrid", "Oracle", true, TSQL_Server_type::DBSQLite},
      {"", "Europe/Madrid", "DB", true, TSQL_Server_type::DBMySQL},
      {"1", "Europe/Madrid", "L", true, TSQL_Server_type::DBMySQL},
      {"1", "Europe/Madrid", nullptr, false, TSQL_Server_type::DBMySQL},
      {"1", "Europe/Madrid", "missing", false, TSQL_Server_type::DBMySQL},
  };
  // Standard with an empty list sets up the source without plants. Each case then adds its own
  // definition S<i> and plant P<i>, so the cases do not share a definition.
  src_->Standard({});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SrcPlant p = MakePlant("P" + std::to_string(i), 0, 0);
    p.timezone = cases[i].zone;
    if (cases[i].sqlType == nullptr) {
      p.sql_connection = "";
    } else if (std::string(cases[i].sqlType) == "missing") {
      p.sql_connection = "NOPE";
    } else {
      SrcSqlConfig s;
      s.id = "S" + std::to_string(i);
      s.type = cases[i].sqlType;
      src_->Put(s);
      p.sql_connection = s.id;
    }
    src_->Put(p);
  }
  // The log is cleared before each load, so the Has checks below only match lines from this plant.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "P" + std::to_string(i);
    log_.Clear();
    const TReaderGroup g = Load(id);
    EXPECT_EQ(g.timezone, cases[i].wantZone) << cases[i].zone;
    EXPECT_EQ(g.sql_connection.SQL_SERVER_TYPE, cases[i].wantType) << id;
    EXPECT_EQ(!g.sql_connection.SQL_CONNECTION.empty(), cases[i].wantFound) << id;
    if (!cases[i].wantFound) {
      EXPECT_EQ(g.sql_connection, TSql_config{}) << id;
      EXPECT_TRUE(log_.Has("Not valid SQL data Connection config for Group ID : " + id + " (Plant_" + id +
                           ") found on remote DB"));
    }
    // A report day of 0 leaves folder and flags unread.
    EXPECT_EQ(g.AutoReport, TAutoReport{}) << id;
    // None of these plants has connections, so each load logs both the "No Physical connections"
    // line and the line saying no devices will be read.
    EXPECT_TRUE(log_.Has(" No Physical connections for Group ID : " + id + " (Plant_" + id + ") found "));
    EXPECT_TRUE(log_.Has(" -> No devices will be read from this Group. <- "));
  }
}

// Quotes are placed in the identifiers and in free text throughout the plant, its connection, its
// meter and its output definition. A value not passed as a parameter or escaped would break the
// statement or be stored changed.
TEST_P(Loading, QuotesInValuesAreStoredAndReadBackUnchanged) {
  MAKE_SOURCE();
  SrcPlant p = MakePlant("P'1", 1, 1);
  p.name = "O'Brien plant";
  p.info = "it's here";
  p.connections[0].info = "conx 'x'";
  p.connections[0].params = "host'a:2000";
  p.connections[0].meters[0].cups = "ES'1";
  p.connections[0].meters[0].description = "it's a meter";
  SrcSqlConfig s;
  s.password = "p'w";
  s.user = "o'neil";
  src_->Standard({});
  src_->Put(s);
  src_->Put(p);

  // Sets up the group by hand instead of through Load, so that group_info also carries a quote.
  // The name is given already cleaned, as CleanName would give it.
  TReaderGroup g;
  g.cod_id_group = "P'1";
  g.group_name = "O_Brien_plant";
  g.group_info = "it's here";
  ASSERT_TRUE(cfg_->LoadGroup(g, false));
  ASSERT_TRUE(cfg_->SaveGroup(g));
  // Neither the source nor the local copy may report a statement failure while the quoted values
  // are read and saved.
  EXPECT_FALSE(log_.AnyContains("DB ERROR"));
  EXPECT_FALSE(log_.AnyContains("La tabla interna"));

  // Reads the local copy directly, so the stored text itself is checked, not only that saving and
  // loading agree with each other. The handle is reset before the loader opens the copy again.
  auto local = OpenLocalCopy(cfg_->LocalDB());
  const db::ResultSet plant = local->Query("SELECT * FROM t_Calvastro3_groups");
  ASSERT_EQ(plant.RowCount(), 1u);
  EXPECT_EQ(plant[0].AsString("COD_ID_GROUP"), "P'1");
  EXPECT_EQ(plant[0].AsString("GROUP_INFO"), "it's here");
  EXPECT_EQ(local->Query("SELECT PASSWORD, USERNAME FROM t_Calvastro3_sql_config")[0].AsString("PASSWORD"), "p'w");
  EXPECT_EQ(local->Query("SELECT cups FROM t_meter_params_iec870")[0].AsString("cups"), "ES'1");
  local.reset();

  TReaderGroup back;
  back.cod_id_group = "P'1";
  back.group_name = "O_Brien_plant";
  ASSERT_TRUE(cfg_->LoadGroup(back, true));
  ExpectSamePlant(g, back);
  EXPECT_EQ(back.sql_connection.USERNAME, "o'neil");
  EXPECT_EQ(back.conexiones[0].CONX_PARAMS, "host'a:2000");
  EXPECT_EQ(back.conexiones[0].DISPOSITIVOS[0].AsContador()->conf.description, "it's a meter");
}

// Standard is given 9001 as the console port, so the instance loaded from the source can be told
// apart from the defaults by CONSOLEPORT.
TEST_P(Loading, InstanceFromTheSourceOrTheDefaults) {
  MAKE_SOURCE();
  src_->Standard({}, 9001);
  ASSERT_TRUE(cfg_->CreateTables());  // the thread's start creates them first
  cfg_->LoadRemoteData();
  // These are the instance values the standard source holds, followed by the zeros and empty
  // strings of the fields it leaves unset.
  TRDAPInfo want{"I1", "Calvastro3", "North instance", "", 9001, 0, 0, "", 0, 0};
  EXPECT_EQ(cfg_->MainRDAP(), want);
  EXPECT_TRUE(log_.Has("Remote server found... getting instance (Calvastro3) data..."));
  EXPECT_TRUE(log_.Has("Recovered remote data for running instance (Calvastro3)"));
  EXPECT_TRUE(log_.Has("local data updated  successfully - ID : I1 (Calvastro3)"));
  auto local = OpenLocalCopy(cfg_->LocalDB());
  EXPECT_EQ(CountRows(*local, "SELECT * FROM t_Calvastro3_instances WHERE COD_ID = 'I1' AND CONSOLEPORT = 9001"), 1);
  local.reset();

  // An identifier that is not there leaves the defaults.
  TRDAPInfo info;
  // An unknown identifier makes LoadInstance return false, and info then equals the defaults
  // below. Those are the same defaults MainRDAP returns later, when neither store knows the
  // instance.
  EXPECT_FALSE(cfg_->LoadInstance("I9", false, info));
  TRDAPInfo defaults{"0", "UNKNOW", "UNDEFINED INSTACE - CHECK YOUR CONFIG!", "", 0, 0, 0, "", 90, 90};
  EXPECT_EQ(info, defaults);

  // Neither store knows the instance any more (a fresh thread has an empty name).
  src_->Exec("DELETE FROM t_Calvastro3_instances");
  // After the source row is deleted, the connections are prepared again before the reload.
  cfg_->PrepareConnections();
  log_.Clear();
  cfg_->LoadRemoteData();
  EXPECT_EQ(cfg_->MainRDAP(), defaults);
  // The error line must sit between two lines of 30 dashes. at is checked to be at least 1 before
  // the line above it is read.
  const int at = log_.Find("Error ! - Config data not found on remote nor local servers for Calvastro3");
  ASSERT_GE(at, 1);
  EXPECT_EQ(log_.Lines()[at - 1], std::string(30, '-'));
  EXPECT_EQ(log_.Lines()[at + 1], std::string(30, '-'));
  EXPECT_TRUE(log_.Has("No remote data for running instance (Calvastro3) is found..."));
}

// Only plants of this instance are listed, so B, which belongs to I2, is dropped. C has no
// timestamp and is still listed.
TEST_P(Loading, TheSourcePlantListHoldsOnlyThisInstancesPlants) {
  MAKE_SOURCE();
  SrcPlant mine = MakePlant("A", 0, 0);
  mine.name = "Planta Sur-1";
  mine.timestamp = "2024-05-01 10:00:00";
  SrcPlant other = MakePlant("B", 0, 0);
  other.instance = "I2";
  SrcPlant noMark = MakePlant("C", 0, 0);
  noMark.timestamp = "";
  src_->Standard({mine, other, noMark});

  ASSERT_TRUE(cfg_->GetRemoteGroups());
  const auto& remote = cfg_->RemoteClnts();
  ASSERT_EQ(remote.size(), 2u);
  // The order of the remote list is not fixed, so A and C are picked out by identifier.
  const TReaderGroup& a = remote[0].cod_id_group == "A" ? remote[0] : remote[1];
  const TReaderGroup& c = remote[0].cod_id_group == "A" ? remote[1] : remote[0];
  // CleanName turns both the space and the hyphen of "Planta Sur-1" into underscores. The
  // timestamp "2024-05-01 10:00:00" is shown as "01/05/2024 10:00:00", and an empty one as "-".
  EXPECT_EQ(a.group_name, "Planta_Sur_1");
  EXPECT_EQ(a.group_info, "plant info");
  EXPECT_EQ(a.updated_timestamp, "01/05/2024 10:00:00");
  EXPECT_EQ(c.updated_timestamp, "-");
  EXPECT_TRUE(log_.Has("2 Group/s sync checked successfully."));
}

TEST_P(Loading, AnUnreachableSourceFailsTheLoaders) {
  MAKE_SOURCE();
  // A configuration of its own, pointed at an unreachable copy of the source settings, so the
  // fixture's cfg_ stays untouched.
  TSQLConfig cfg(ConfigIdentity(), NoRegistry(), dir_.path(), dir_ / "Calvastro3.sqlite3", Unreachable(src_->Config()));
  cfg.PrepareConnections();
  log_.Clear();
  EXPECT_FALSE(cfg.GetRemoteGroups());
  EXPECT_EQ(log_.Lines().at(0), "Trying to connect to remoteDB");
  // The connection attempt is logged first, and its failure follows as a line starting with "ERROR
  // : ".
  EXPECT_EQ(log_.Lines().at(1).rfind("ERROR : ", 0), 0u) << log_.Lines().at(1);
  TReaderGroup g;
  g.cod_id_group = "A";
  g.group_name = "Plant_A";
  g.enabled = true;
  // A failed load also clears enabled, so a plant whose settings could not be read is not run as
  // enabled.
  EXPECT_FALSE(cfg.LoadGroup(g, false));
  EXPECT_FALSE(g.enabled);
}

// Configuration mistakes that used to pass in silence: an output database of an unknown
// type, a plant without an output database, a meter date that names no day. Each gets one
// clear line in the service log file when the plant is loaded (at start, and when it
// changed), and the plant is still loaded as before.
TEST_P(Loading, EachMistakeGetsOneLineInTheLogFile) {
  MAKE_SOURCE();
  // NoRegistry() collects the lines meant for the service log file and is shared, so it is cleared
  // first and only this test's lines are compared.
  NoRegistry().logged.clear();
  src_->Standard({});
  SrcSqlConfig oracle;
  oracle.id = "ORA";
  oracle.name = "Legacy";
  oracle.type = "Oracle";
  src_->Put(oracle);
  SrcPlant p1 = MakePlant("P1", 1, 3);
  p1.sql_connection = "ORA";
  // The first date names a day February does not have, and the second is not a date at all. The
  // third is empty on purpose and must log nothing.
  p1.connections[0].meters[0].fecha_inicio = "31/02/2026";
  p1.connections[0].meters[1].fecha_fin = "soon";
  p1.connections[0].meters[2].fecha_inicio = "";  // no date by intent
  src_->Put(p1);
  SrcPlant p2 = MakePlant("P2", 0, 0);
  p2.sql_connection = "";
  src_->Put(p2);
  SrcPlant p3 = MakePlant("P3", 0, 0);
  p3.sql_connection = "NOPE";
  src_->Put(p3);

  // Only P1's values are checked. P2 and P3 are loaded just for the lines they log.
  const TReaderGroup g1 = Load("P1");
  // Loaded as before: SQLite for the unknown type, 30/12/1899 for the dates that name no day.
  EXPECT_EQ(g1.sql_connection.SQL_SERVER_TYPE, TSQL_Server_type::DBSQLite);
  ASSERT_EQ(g1.conexiones.size(), 1u);
  ASSERT_EQ(g1.conexiones[0].DISPOSITIVOS.size(), 3u);
  EXPECT_EQ(g1.conexiones[0].DISPOSITIVOS[0].AsContador()->conf.fecha_inicio, 0);
  Load("P2");
  Load("P3");

  const std::string m1 = p1.connections[0].meters[0].id, m2 = p1.connections[0].meters[1].id;
  const std::string conx = p1.connections[0].id;
  // Exactly five lines in this order: the unknown type, the two bad dates, then the two plants
  // without an output database. Their order follows the order of the loads.
  EXPECT_EQ(NoRegistry().logged,
            (std::vector<std::string>{
                "Config Error : SQL data connection ORA (Legacy) names the output DB type 'Oracle', which is neither "
                "DBMySQL nor DBSQLite; SQLite is used",
                "Config Error : Meter ID " + m1 + " on connection ID " + conx +
                    " of Group ID P1 (Plant_P1) found on remote DB: fecha_inicio '31/02/2026' is not a date, taken "
                    "as 30/12/1899",
                "Config Error : Meter ID " + m2 + " on connection ID " + conx +
                    " of Group ID P1 (Plant_P1) found on remote DB: fecha_fin 'soon' is not a date, taken as "
                    "30/12/1899",
                "Config Error : Group ID P2 (Plant_P2) has no output DB: no SQL data connection is set, so its "
                "readings are kept until it is mended",
                "Config Error : Group ID P3 (Plant_P3) has no output DB: SQL data connection 'NOPE' is not found on "
                "remote DB, so its readings are kept until it is mended",
            }));
}

// Values a careless administrator left are named cut short, without their control characters.
TEST_P(Loading, LongValuesInTheLinesAboutTheOutputAreCutShort) {
  MAKE_SOURCE();
  NoRegistry().logged.clear();
  src_->Standard({});
  SrcSqlConfig odd;
  odd.id = "ODD";
  odd.name = "Odd";
  // The newline must appear as '?', and the value is cut after kShownChars characters, followed by
  // "...". "Ora?cle" is 7 of those characters, which leaves kShownChars - 7 'e's in the expected
  // text.
  odd.type = "Ora\ncle" + std::string(5000, 'e');
  src_->Put(odd);
  SrcPlant p1 = MakePlant("P1", 0, 0);
  p1.sql_connection = "ODD";
  src_->Put(p1);
  SrcPlant p2 = MakePlant("P2", 0, 0);
  // An identifier of 5000 characters is cut to kShownChars characters in the same way.
  p2.sql_connection = std::string(5000, 'N');
  src_->Put(p2);
  Load("P1");
  Load("P2");
  const std::string cut = "...";
  EXPECT_EQ(NoRegistry().logged,
            (std::vector<std::string>{
                "Config Error : SQL data connection ODD (Odd) names the output DB type 'Ora?cle" +
                    std::string(configsql::kShownChars - 7, 'e') + cut +
                    "', which is neither DBMySQL nor DBSQLite; SQLite is used",
                "Config Error : Group ID P2 (Plant_P2) has no output DB: SQL data connection '" +
                    std::string(configsql::kShownChars, 'N') + cut + "' is not found on remote DB, so its readings "
                    "are kept until it is mended",
            }));
}

// The loaders take at most 500 connections of a plant; one more is not dropped in silence.
TEST_P(Loading, AConnectionListCutAtTheLimitIsSaidOnce) {
  MAKE_SOURCE();
  NoRegistry().logged.clear();
  // With 501 connections, only 500 are loaded. The second load of the unchanged plant must not
  // repeat the line, so exactly one line is expected.
  src_->Standard({MakePlant("P1", 501, 0)});
  const TReaderGroup g = Load("P1");
  EXPECT_EQ(g.conexiones.size(), 500u);
  Load("P1");
  EXPECT_EQ(NoRegistry().logged,
            (std::vector<std::string>{"Config Error : Group ID P1 (Plant_P1) has more than 500 connections on remote DB; "
                                      "only the first 500 are loaded"}));
}

// A plant built from MakePlant's values alone must log nothing to the service log file.
TEST_P(Loading, ASoundPlantLogsNoMistake) {
  MAKE_SOURCE();
  NoRegistry().logged.clear();
  src_->Standard({MakePlant("P1", 2, 2)});
  Load("P1");
  EXPECT_TRUE(NoRegistry().logged.empty());
}

TEST(MistakeTexts, DatesAndTypes) {
  const THelperWrapper h;
  // Impossible days, text, and the all-zero date count as naming no date. An empty value, "NUll",
  // a real date in either layout and the 30/12/1899 base date do not.
  for (const char* bad : {"31/02/2026", "2026-02-31", "soon", "00/00/0000"}) EXPECT_TRUE(configsql::NamesNoDate(h, bad)) << bad;
  for (const char* good : {"", "NUll", "28/02/2026", "2026-02-28 10:00:00", "30/12/1899", "1899-12-30"}) {
    EXPECT_FALSE(configsql::NamesNoDate(h, good)) << good;
  }
  // The accepted output types include the empty string and the short forms "DB" and "L". A near
  // miss such as "MySQL8" is refused.
  for (const char* t : {"", "DBMySQL", "mysql", "SQLite", "DB", "L"}) EXPECT_TRUE(configsql::NamesSqlServerType(t)) << t;
  for (const char* t : {"Oracle", "Postgres", "MySQL8"}) EXPECT_FALSE(configsql::NamesSqlServerType(t)) << t;
}

INSTANTIATE_TEST_SUITE_P(Engines, Loading, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

// --- Engine-independent loader parts ---------------------------------------------------

class LocalOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is cleared after the configuration is built, so lines from building it are not
    // counted.
    cfg_ = LocalOnlyConfig(dir_);
    log_.Clear();
  }

  test::TempDir dir_;
  LogCapture log_;
  std::unique_ptr<TSQLConfig> cfg_;
};

TEST_F(LocalOnly, DuplicateMetersAreRefusedAndDevicesCountedByClass) {
  Tconnection conx;
  conx.COD_ID_CONX = "C1";
  auto meter = [](const std::string& id) {
    auto m = std::make_unique<TContador>();
    m->COD_ID = id;
    m->COD_ID_GROUP = "G1";
    m->MODO_OP = TModoOpstate::MODEX_OK;
    m->READTIMESTAMP = 5;
    return DevicePtr(std::move(m));
  };
  auto device = [](const std::string& id) {
    auto d = std::make_unique<Tdevice>();
    d->COD_ID = id;
    return DevicePtr(std::move(d));
  };
  // The second "M1" meter has the same COD_ID_UNIQUE, so it is refused with one log line. A plain
  // device with the same COD_ID gets "UNK" in front and is kept. The meter with an empty id and
  // the null pointer are dropped without any line. AddDevice also resets MODO_OP to
  // MODEX_COMM_ERROR and READTIMESTAMP to 0.
  cfg_->AddDevice(conx, meter("M1"));
  cfg_->AddDevice(conx, meter("M1"));
  cfg_->AddDevice(conx, device("M1"));  // "UNKM1": not the same device
  cfg_->AddDevice(conx, meter(""));
  cfg_->AddDevice(conx, DevicePtr());
  ASSERT_EQ(conx.DISPOSITIVOS.size(), 2u);
  EXPECT_EQ(conx.DISPOSITIVOS[0]->COD_ID_UNIQUE, "CONM1");
  EXPECT_EQ(conx.DISPOSITIVOS[0]->MODO_OP, TModoOpstate::MODEX_COMM_ERROR);
  EXPECT_EQ(conx.DISPOSITIVOS[0]->READTIMESTAMP, 0);
  EXPECT_EQ(conx.DISPOSITIVOS[1]->COD_ID_UNIQUE, "UNKM1");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Device ID CONM1 from connection C1 from Group G1 is duplicated!"}));
  // Without a class CountDevices counts every device; with a class it counts only those of that
  // class.
  EXPECT_EQ(TSQLConfig::CountDevices(conx), 2);
  EXPECT_EQ(TSQLConfig::CountDevices(conx, DeviceClass::Contador), 1);
  EXPECT_EQ(TSQLConfig::CountDevices(conx, DeviceClass::Device), 1);
}

TEST_F(LocalOnly, LookupsOnTheLocalPlantList) {
  auto& list = cfg_->LocalClnts();
  list.resize(3);
  list[0].cod_id_group = "A";
  list[0].updated_timestamp = "t1";
  list[1].cod_id_group = "B";
  list[1].stopped = true;
  list[2].cod_id_group = "A";  // a later duplicate is never the answer
  list[2].updated_timestamp = "t2";
  // The lookup needs an exact match, with no case folding or trimming, so "b" and "A " are not
  // found. The first match is returned, so the later duplicate "A" is never the answer. Unknown
  // identifiers give -1, an empty timestamp, and "not stopped".
  EXPECT_EQ(cfg_->IndexOfLocalGroup("A"), 0);
  EXPECT_EQ(cfg_->IndexOfLocalGroup("b"), -1);
  EXPECT_EQ(cfg_->IndexOfLocalGroup("A "), -1);
  EXPECT_EQ(cfg_->GetLocalTimestamp("A"), "t1");
  EXPECT_EQ(cfg_->GetLocalTimestamp("Z"), "");
  EXPECT_TRUE(cfg_->IsGroupStopped("B"));
  EXPECT_FALSE(cfg_->IsGroupStopped("A"));
  EXPECT_FALSE(cfg_->IsGroupStopped("Z"));
}

TEST_F(LocalOnly, ForwardingDefinitionsOnlyLoadForAnIdentifier) {
  ASSERT_TRUE(cfg_->CreateTables());
  auto local = OpenLocalCopy(cfg_->LocalDB());
  // F1 has port 4000 and filter X1. F2 names the same filter but has port 0.
  local->Execute("INSERT INTO t_Calvastro3_forward VALUES ('F1', 4000, 30, 'X1'), ('F2', 0, 30, 'X1')");
  local->Execute("INSERT INTO t_Calvastro3_ipfilter VALUES ('X1', '8:00', '20:00', '10.0.0.', '192.168.')");
  local.reset();
  db::Connection& q = *cfg_->LocalConnection();

  TforwardDef def;
  def.PUERTO = 5;
  // A blank identifier resets the definition to FORWARD_ID "0" and port 0, even though def held
  // port 5 before the call.
  cfg_->LoadForward(q, "  ", def);
  EXPECT_EQ(def.FORWARD_ID, "0");
  EXPECT_EQ(def.PUERTO, 0);

  // The identifier is trimmed before the lookup, and the filter's "8:00" comes back as "08:00".
  cfg_->LoadForward(q, " F1 ", def);
  EXPECT_EQ(def.FORWARD_ID, "F1");
  EXPECT_EQ(def.PUERTO, 4000);
  EXPECT_EQ(def.INACTIVITYPER, 30);
  EXPECT_EQ(def.IPFilter, (TIPFilterDef{"X1", "08:00", "20:00", "10.0.0.", "192.168."}));
  EXPECT_TRUE(log_.Has("Filter ID : X1 configuration found on DB"));

  TforwardDef closed;
  // A port of 0 leaves the filter unread, even though F2 names X1.
  cfg_->LoadForward(q, "F2", closed);
  EXPECT_EQ(closed.PUERTO, 0);
  EXPECT_EQ(closed.IPFilter.COD_ID_FILTER, "");
  q.Close();
}

TEST_F(LocalOnly, UnreadableRowsAreLoggedAndSkippedOrLeftInactive) {
  ASSERT_TRUE(cfg_->CreateTables());
  auto local = OpenLocalCopy(cfg_->LocalDB());
  // G1 has an unreadable report day. G2 has an unreadable enabled value, which is the fault that
  // makes its load fail further down.
  local->Execute("INSERT INTO t_Calvastro3_groups (COD_ID_GROUP, enabled, timezone, sql_connection, AutoReportDay) "
                 "VALUES ('G1', 1, '1', '', 'x'), ('G2', 'yes', '1', '', 0)");
  // C1 fails on its time-out after its name was read; C2 is fine.
  local->Execute("INSERT INTO t_Calvastro3_connections (COD_ID_CONX, COD_ID_GROUP, CONX_NAME, TIPO_CONX, "
                 "TIMEOUT, FRAMEPAUSE, CONX_ACTIVA) VALUES ('C1', 'G1', 'one', 1, 'abc', 1, 1), "
                 "('C2', 'G1', 'two', 1, 5, 1, 1)");
  // M1 has an unreadable direnlace. M2 is sound.
  local->Execute("INSERT INTO t_meter_params_iec870 (id_cnt, cod_id_conx, cod_id_group, direnlace, pm, password, "
                 "curva_1, curva_2, curva_3, cierres, cierres_dia, reintentos_dia, Contrato_1, Contrato_2, "
                 "Contrato_3) VALUES ('M1', 'C2', 'G1', 'x', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1), "
                 "('M2', 'C2', 'G1', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)");
  local.reset();

  TReaderGroup g;
  g.cod_id_group = "G1";
  g.group_name = "one";
  ASSERT_TRUE(cfg_->LoadGroup(g, true));
  // C1 stays in the list with the name read before the failure but is left inactive, while M1 is
  // skipped altogether. Each costs exactly one error line.
  EXPECT_EQ(g.AutoReport.AutoReportDay, 0);  // unreadable: no reports
  ASSERT_EQ(g.conexiones.size(), 2u);
  EXPECT_EQ(g.conexiones[0].COD_ID_CONX, "C1");
  EXPECT_EQ(g.conexiones[0].CONX_NAME, "one");
  EXPECT_FALSE(g.conexiones[0].CONX_ACTIVA);
  EXPECT_TRUE(g.conexiones[1].CONX_ACTIVA);
  ASSERT_EQ(g.conexiones[1].DISPOSITIVOS.size(), 1u);
  EXPECT_EQ(g.conexiones[1].DISPOSITIVOS[0]->COD_ID, "M2");
  int connectionErrors = 0, meterErrors = 0;
  for (const auto& l : log_.Lines()) {
    connectionErrors += l.rfind("Connection error : ", 0) == 0 ? 1 : 0;
    meterErrors += l.rfind("Meter Error : ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(connectionErrors, 1);
  EXPECT_EQ(meterErrors, 1);

  TReaderGroup bad;
  bad.cod_id_group = "G2";
  bad.group_name = "two";
  log_.Clear();
  // A plant row that cannot be read fails the whole load with a "Config Error : " line. A missing
  // row fails with its own line.
  EXPECT_FALSE(cfg_->LoadGroup(bad, true));
  EXPECT_TRUE(log_.AnyContains("Config Error : "));

  TReaderGroup missing;
  missing.cod_id_group = "G9";
  missing.group_name = "nine";
  log_.Clear();
  EXPECT_FALSE(cfg_->LoadGroup(missing, true));
  EXPECT_TRUE(log_.Has("Error getting updated config for Group ID G9 (nine)"));

  TReaderGroup empty;
  log_.Clear();
  // An empty identifier is refused at once, after only the line of asterisks and "Invalid Group
  // ID...".
  EXPECT_FALSE(cfg_->LoadGroup(empty, true));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{std::string(40, '*'), "Invalid Group ID..."}));
}

}  // namespace
}  // namespace calv::cfgtest
