// Writes into the encrypted local copy: rows of a plant, removals, the table repair, emptying
// the copy, the encryption itself and what the log shows of it.

#include <gtest/gtest.h>

#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

// Builds a meter whose unique id is the id with "CON" in front, so Meter("m1") gives COD_ID "m1"
// and COD_ID_UNIQUE "CONm1", with one daily closing. The TContador is handed back as a DevicePtr,
// so the caller owns it.
DevicePtr Meter(const std::string& id) {
  auto m = std::make_unique<TContador>();
  m->COD_ID = id;
  m->COD_ID_UNIQUE = "CON" + id;
  m->conf.cierres_dia = 1;
  return DevicePtr(std::move(m));
}

Tconnection Conx(const std::string& id, std::vector<std::string> meters) {
  Tconnection c;
  c.COD_ID_CONX = id;
  c.CONX_NAME = "Conx_" + id;
  c.LOCAL_FWD_DATA.FORWARD_ID = "0";
  for (const auto& m : meters) c.DISPOSITIVOS.push_back(Meter(m));
  return c;
}

// Builds an enabled plant with a fixed timezone, update mark and output connection "S-" plus the
// id. The password holds a single quote, so tests can check both its SQL escaping and its absence
// from the log.
TReaderGroup Plant(const std::string& id, std::vector<Tconnection> conx) {
  TReaderGroup g;
  g.cod_id_group = id;
  g.group_name = "Plant_" + id;
  g.enabled = true;
  g.timezone = "Europe/Madrid";
  g.FORWARD_DATA.FORWARD_ID = "0";
  g.sql_connection.SQL_CONNECTION = "S-" + id;
  g.sql_connection.PASSWORD = "p'w";
  g.updated_timestamp = "01/05/2024 10:00:00";
  g.conexiones = std::move(conx);
  return g;
}

// Each test gets a fresh temporary directory and a configuration object that works only on the
// local copy inside it.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = LocalOnlyConfig(dir_);
    // Clears what construction logged, so each test sees only the lines of its own calls.
    log_.Clear();
  }

  // Rows of one table, optionally restricted by a where clause.
  int Rows(const std::string& table, const std::string& where = "") {
    // Each count opens its own connection to the copy file, so it reads what the configuration
    // object wrote rather than anything held in cfg_.
    auto c = OpenLocalCopy(cfg_->LocalDB());
    return CountRows(*c, "SELECT * FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }

  // Runs raw SQL on a separate connection, past the configuration object, so tests can change the
  // schema beneath it.
  void Local(const std::string& sql) { OpenLocalCopy(cfg_->LocalDB())->Execute(sql); }

  // The meter table as an older version had it: without the eventos column, rows kept.
  void MeterTableWithoutEventos() {
    // Copies every listed column except eventos into tmp and swaps it in. The rows survive, but
    // the next meter write finds no eventos column and starts the repair.
    Local("CREATE TABLE tmp AS SELECT id_cnt, cod_id_conx, cod_id_group, cups, description, direnlace, pm, "
          "password, curva_1, curva_2, curva_3, cierres, cierres_dia, reintentos_dia, Contrato_1, Contrato_2, "
          "Contrato_3, fecha_inicio, fecha_fin FROM t_meter_params_iec870");
    Local("DROP TABLE t_meter_params_iec870");
    Local("ALTER TABLE tmp RENAME TO t_meter_params_iec870");
  }

  // Members are destroyed in reverse order, so cfg_ goes first and the directory holding its file
  // outlives it.
  test::TempDir dir_;
  LogCapture log_;
  std::unique_ptr<TSQLConfig> cfg_;
};

TEST_F(Store, SavingAPlantKeepsExactlyWhatTheSourceLists) {
  // Plant B is saved once up front and checked at the end, showing that saves of A leave another
  // plant's rows alone.
  ASSERT_TRUE(cfg_->SaveGroup(Plant("B", {Conx("B1", {"B1a"})})));
  struct Step {
    const char* what;
    TReaderGroup plant;
    int conx, meters;  // rows of plant A afterwards
    std::vector<std::string> meterIds;
  } steps[] = {
      {"first save", Plant("A", {Conx("A1", {"m1", "m2"}), Conx("A2", {"m3"})}), 2, 3, {"m1", "m2", "m3"}},
      {"a meter and a connection dropped", Plant("A", {Conx("A1", {"m1"})}), 1, 1, {"m1"}},
      {"a meter moved to a new connection", Plant("A", {Conx("A1", {}), Conx("A3", {"m1", "m4"})}), 2, 2,
       {"m1", "m4"}},
      {"no connections left", Plant("A", {}), 0, 0, {}},
  };
  // Each step saves A as a full snapshot, and A's rows must then match it exactly. In the third
  // step A1 is empty and A3 holds m1 and m4, which gives 2 connections and 2 meters, with m2 and
  // m3 gone.
  for (const Step& s : steps) {
    ASSERT_TRUE(cfg_->SaveGroup(s.plant)) << s.what;
    EXPECT_EQ(Rows("t_Calvastro3_groups", "COD_ID_GROUP = 'A'"), 1) << s.what;
    EXPECT_EQ(Rows("t_Calvastro3_connections", "COD_ID_GROUP = 'A'"), s.conx) << s.what;
    EXPECT_EQ(Rows("t_meter_params_iec870", "cod_id_group = 'A'"), s.meters) << s.what;
    for (const auto& m : s.meterIds) EXPECT_EQ(Rows("t_meter_params_iec870", "id_cnt = '" + m + "'"), 1) << m;
  }
  // The other plant was never touched.
  EXPECT_EQ(Rows("t_Calvastro3_connections", "COD_ID_GROUP = 'B'"), 1);
  EXPECT_EQ(Rows("t_meter_params_iec870", "cod_id_group = 'B'"), 1);
  // A and B name different output connections, "S-A" and "S-B", hence two rows.
  EXPECT_EQ(Rows("t_Calvastro3_sql_config"), 2);
  EXPECT_EQ(Rows("t_Calvastro3_forward"), 0);  // forwarding "0" writes nothing
  EXPECT_EQ(Rows("t_Calvastro3_ipfilter"), 0);
  EXPECT_FALSE(log_.AnyContains("DB ERROR"));
}

TEST_F(Store, OnlyMetersAreWrittenAsMeterRows) {
  Tconnection c = Conx("C1", {"m1"});
  // The second save of the same plant swaps the meter for a plain Tdevice and clears the output
  // connection. The old meter row goes, the device writes none, and the group row stores an empty
  // sql_connection.
  ASSERT_TRUE(cfg_->SaveGroup(Plant("A", {c})));
  auto device = std::make_unique<Tdevice>();
  device->COD_ID = "d1";
  c.DISPOSITIVOS.clear();
  c.DISPOSITIVOS.push_back(DevicePtr(std::move(device)));
  TReaderGroup noSql = Plant("A", {c});
  noSql.sql_connection.SQL_CONNECTION.clear();
  ASSERT_TRUE(cfg_->SaveGroup(noSql));
  EXPECT_EQ(Rows("t_meter_params_iec870"), 0);
  EXPECT_EQ(Rows("t_Calvastro3_groups", "COD_ID_GROUP = 'A' AND sql_connection = ''"), 1);
}

TEST_F(Store, SaveGroupLogsItsStatementsWithoutValues) {
  ASSERT_TRUE(cfg_->SaveGroup(Plant("A", {Conx("A1", {"m1"})})));
  const auto& lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  // The first line names the plant by id and name before any statement is logged.
  EXPECT_EQ(lines[0], "Actualizando datos de BD local del Grupo con ID : A (Plant_A)");
  // Statements are logged with placeholders, so bound values, passwords included, never reach the
  // log.
  EXPECT_TRUE(log_.Has("REPLACE INTO `t_Calvastro3_groups` (`COD_ID_GROUP`,`GROUP_NAME`,`GROUP_INFO`,`INSTANCE_ID`,"
                       "`ENABLED`,`SQL_CONNECTION`,`FORWARD_ID`,`TIMEZONE`,`AutoReportDay`,`AutoReportFolder`,"
                       "`AutoReport_1`,`AutoReport_2`,`AutoReport_3`,`AutoReport_C`,`UPDATED_TIMESTAMP`) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  EXPECT_FALSE(log_.AnyContains("p'w"));  // the output database's password
  // The doubled quote is SQL's escape for the single quote in "p'w", so the password was stored
  // intact.
  EXPECT_EQ(Rows("t_Calvastro3_sql_config", "PASSWORD = 'p''w'"), 1);

  log_.Clear();
  // An invalid statement makes ExecLocal return false and log exactly two lines: the statement
  // itself, then "DB ERROR : " with the statement and the engine's message after " -> ".
  EXPECT_FALSE(cfg_->ExecLocal(std::string("SELEKT 1")));
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0], "SELEKT 1");
  // rfind at position 0 is a prefix test: it returns 0 only when the line starts with the text.
  EXPECT_EQ(log_.Lines()[1].rfind("DB ERROR : SELEKT 1  -> ", 0), 0u) << log_.Lines()[1];
}

TEST_F(Store, ARepairedTableGetsEveryPlantBackAtTheEndOfTheCheck) {
  auto& list = cfg_->LocalClnts();
  // list is the object's own plant list, so the later check knows both plants even though only X
  // is saved here.
  list = {Plant("X", {Conx("X1", {"x1", "x2"})}), Plant("Y", {Conx("Y1", {"y1"})})};
  ASSERT_TRUE(cfg_->SaveGroup(list[0]));
  MeterTableWithoutEventos();
  // X's two meters remain in the altered table.
  ASSERT_EQ(Rows("t_meter_params_iec870"), 2);

  log_.Clear();
  // Saving Y meets the missing column. The log shows a dashed line, the repair notice, the drop,
  // and a later dashed line, with no failure line.
  ASSERT_TRUE(cfg_->SaveGroup(list[1]));
  const std::string dashes(30, '-');
  const int at = log_.Find(
      "La tabla interna t_meter_params_iec870 no pudo ser actualizada... intentando solucionar el problema...");
  ASSERT_GE(at, 1);
  EXPECT_EQ(log_.Lines()[at - 1], dashes);
  EXPECT_EQ(log_.Lines()[at + 1], "DROP TABLE t_meter_params_iec870;");
  EXPECT_GE(log_.Find(dashes, at + 2), 0);
  EXPECT_FALSE(log_.AnyContains("continua sin poder ser actualizada"));
  // The drop took plant X's meters along.
  EXPECT_EQ(Rows("t_meter_params_iec870", "cod_id_group = 'X'"), 0);
  // The recreated table has eventos again, and Y's meter is written with 0.
  EXPECT_EQ(Rows("t_meter_params_iec870", "cod_id_group = 'Y' AND eventos = 0"), 1);

  // The check writes every known plant again (the source cannot be reached here).
  cfg_->RequestCheck();
  // Do_Stuff runs one check. After a repair it writes every plant in the list again, which
  // restores X's two meters.
  cfg_->Do_Stuff();
  EXPECT_EQ(cfg_->ChecksDone(), 1);
  EXPECT_TRUE(log_.Has("Rewriting every local Group after an internal table repair..."));
  EXPECT_EQ(Rows("t_meter_params_iec870", "cod_id_group = 'X'"), 2);
  EXPECT_EQ(Rows("t_meter_params_iec870", "cod_id_group = 'Y'"), 1);

  // Nothing is rewritten at the next check.
  log_.Clear();
  cfg_->RequestCheck();
  cfg_->Do_Stuff();
  // The repair mark is used up by the first check.
  EXPECT_FALSE(log_.AnyContains("Actualizando datos"));
}

TEST_F(Store, ATableThatCannotBeRepairedFailsTheSaveAndKeepsThePlantsOldRows) {
  const TReaderGroup before = Plant("A", {Conx("A1", {"m1"})});
  ASSERT_TRUE(cfg_->SaveGroup(before));
  // A view in place of the connection table: neither written nor dropped as a table.
  Local("CREATE TABLE conx_rows AS SELECT * FROM t_Calvastro3_connections");
  Local("DROP TABLE t_Calvastro3_connections");
  // Writes to a view fail and DROP TABLE does not remove it, so the repair cannot recreate the
  // table.
  Local("CREATE VIEW t_Calvastro3_connections AS SELECT * FROM conx_rows");
  log_.Clear();
  TReaderGroup after = Plant("A", {Conx("A1", {"m1"})});
  after.group_info = "changed";
  EXPECT_FALSE(cfg_->SaveGroup(after));
  EXPECT_TRUE(log_.Has("ERROR - La tabla interna t_Calvastro3_connections continua sin poder ser actualizada !!!!"));
  // Nothing of the failed save stays: the plant keeps its previous rows.
  EXPECT_EQ(Rows("t_Calvastro3_groups", "COD_ID_GROUP = 'A' AND GROUP_INFO = ''"), 1);
}

TEST_F(Store, DeleteAllLocalForgetsThePlantsOnlyWhenTheRowsAreGone) {
  auto& list = cfg_->LocalClnts();
  list = {Plant("A", {Conx("A1", {"m1"})})};
  ASSERT_TRUE(cfg_->SaveGroup(list[0]));
  // Saving an instance row too shows that DeleteAllLocal leaves the instances table alone.
  cfg_->MainRDAP() = TRDAPInfo{"I1", "Calvastro3", "info", "", 0, 0, 0, "", 0, 0};
  cfg_->SaveInstance();
  EXPECT_TRUE(log_.Has("local data updated  successfully - ID : I1 (Calvastro3)"));

  Local("CREATE TABLE meter_rows AS SELECT * FROM t_meter_params_iec870");
  Local("DROP TABLE t_meter_params_iec870");
  // With the meter table a view, the last delete fails.
  Local("CREATE VIEW t_meter_params_iec870 AS SELECT * FROM meter_rows");
  // On failure the in-memory list keeps its plant.
  EXPECT_FALSE(cfg_->DeleteAllLocal());
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(Rows("t_Calvastro3_groups"), 1);  // the earlier deletes were undone

  Local("DROP VIEW t_meter_params_iec870");
  // CreateTables rebuilds the meter table after the view is gone; the copied meter_rows are not
  // brought back.
  ASSERT_TRUE(cfg_->CreateTables());
  log_.Clear();
  EXPECT_TRUE(cfg_->DeleteAllLocal());
  EXPECT_TRUE(list.empty());
  // Exactly four deletes in a fixed order: groups, sql config, connections, meters, with the text
  // as logged, double space included.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"DELETE FROM  t_Calvastro3_groups;", "DELETE FROM t_Calvastro3_sql_config;",
                                      "DELETE FROM t_Calvastro3_connections;", "DELETE FROM t_meter_params_iec870;"}));
  for (const char* t : {"t_Calvastro3_groups", "t_Calvastro3_sql_config", "t_Calvastro3_connections"}) {
    EXPECT_EQ(Rows(t), 0) << t;
  }
  EXPECT_EQ(Rows("t_Calvastro3_instances"), 1);
}

TEST_F(Store, ForwardingRowsAreWrittenOnlyForARealIdentifier) {
  TforwardDef def;
  def.FORWARD_ID = "0";
  // Id "0" returns true but writes nothing.
  EXPECT_TRUE(cfg_->SaveForward(def));
  def.FORWARD_ID = "F1";
  def.PUERTO = 4000;
  // Filter id "0" means F1 gets a forwarding row but no filter row.
  def.IPFilter.COD_ID_FILTER = "0";
  // CreateTables returns true with the tables already present.
  EXPECT_TRUE(cfg_->CreateTables());
  EXPECT_TRUE(cfg_->SaveForward(def));
  def.FORWARD_ID = "F2";
  // F2 carries filter X1, so F1 and F2 give two forwarding rows and X1 gives the single filter
  // row.
  def.IPFilter = {"X1", "08:00", "20:00", "1.", "2."};
  EXPECT_TRUE(cfg_->SaveForward(def));
  EXPECT_EQ(Rows("t_Calvastro3_forward"), 2);
  EXPECT_EQ(Rows("t_Calvastro3_ipfilter"), 1);
  TSql_config none;
  // A default TSql_config saves with success and writes no row.
  EXPECT_TRUE(cfg_->SaveSqlConfig(none));
  EXPECT_EQ(Rows("t_Calvastro3_sql_config"), 0);
}

TEST_F(Store, TheLocalCopyCannotBeReadWithoutItsKey) {
  ASSERT_TRUE(cfg_->SaveGroup(Plant("A", {Conx("A1", {"m1"})})));
  // A plain SQLite file starts with the 16-byte "SQLite format 3" header ending in a NUL. A
  // different head shows the file is encrypted.
  const std::string head = test::ReadFile(cfg_->LocalDB()).substr(0, 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  const std::string file = cfg_->LocalDB();
  // One parameter set has no password and the other has one that is not the copy's key. Both must
  // throw db::DbError on the first query.
  const std::vector<std::vector<std::string>> wrong = {
      {"Database=" + file, "DriverID=SQLite"},
      {"Database=" + file, "Password=aes-256:veldorin!", "DriverID=SQLite"},
  };
  for (const auto& params : wrong) {
    auto c = db::CreateConnection(params);
    EXPECT_THROW(c->Query("SELECT * FROM t_Calvastro3_groups"), db::DbError);
  }
  // The object's own connection still reads the row afterwards.
  EXPECT_EQ(Rows("t_Calvastro3_groups"), 1);
}

// Builds configurations for a MySQL and a SQLite source and checks, line by line, the parameter
// blocks PrepareConnections logs.
TEST(StoreParams, ParametersAreLoggedWithPasswordsMasked) {
  test::TempDir dir;
  LogCapture log;
  const std::string dashes(30, '-');
  const std::string local = dir / "Calvastro3.sqlite3";
  const Tdata id = ConfigIdentity();

  TSql_config my;
  my.SQL_SERVER_TYPE = TSQL_Server_type::DBMySQL;
  my.DATABASE = "cfg";
  my.USERNAME = "u";
  my.PASSWORD = "s3cr'et";
  my.HOSTNAME = "db1";
  my.PORT = 3307;
  // A temporary object: only what it logs is checked.
  TSQLConfig(id, NoRegistry(), dir.path(), local, my).PrepareConnections();
  // The password shows as four stars. The local copy's block, last, has no password line at all.
  const std::vector<std::string> mysql = {"Using MySQL as source configuration DB:",
                                          dashes,
                                          "Source configuration DB Parameters:",
                                          "    Database=cfg",
                                          "    User_Name=u",
                                          "    Password=****",
                                          "    Server=db1",
                                          "    Port=3307",
                                          "    UseSSL=false",
                                          dashes,
                                          "Internal SQLite DB Parameters:",
                                          "    Database=" + local,
                                          "    OpenMode=CreateUTF8",
                                          "    foreign_keys = ON",
                                          "    DateTimeFormat=Binary",
                                          dashes};
  EXPECT_EQ(log.Lines(), mysql);

  TSql_config lite;
  lite.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
  lite.DATABASE = "source.db";
  lite.PASSWORD = "k'ey";
  // Runs once without and once with source.db in the directory; only the found or not-found line
  // differs.
  for (bool exists : {false, true}) {
    // An empty file is enough for the found line.
    if (exists) test::WriteFile(dir / "source.db", "");
    log.Clear();
    TSQLConfig(id, NoRegistry(), dir.path(), local, lite).PrepareConnections();
    // The source file path is joined to the service directory, and the SQLite block ends with the
    // masked password.
    const std::vector<std::string> want = {"Using SQLite as source configuration DB:",
                                           dashes,
                                           exists ? "Database File found..." : "Defined Database file Not found...",
                                           dashes,
                                           dashes,
                                           "Source configuration DB Parameters:",
                                           "    Database=" + (dir / "source.db"),
                                           "    OpenMode=CreateUTF8",
                                           "    foreign_keys = ON",
                                           "    DateTimeFormat=Binary",
                                           "    Password=****",
                                           dashes};
    // Only a prefix is compared, since further lines may follow the block.
    ASSERT_GE(log.Lines().size(), want.size());
    EXPECT_EQ(std::vector<std::string>(log.Lines().begin(), log.Lines().begin() + want.size()), want);
  }
  // Neither password appears in any logged line across all three runs.
  EXPECT_FALSE(log.AnyContains("s3cr"));
  EXPECT_FALSE(log.AnyContains("k'ey"));
  EXPECT_FALSE(log.AnyContains("Veldorin"));
}

}  // namespace
}  // namespace calv::cfgtest
