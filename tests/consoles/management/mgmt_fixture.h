#pragma once
// Test support of the management program: real SQLite files in a temporary folder (a
// configuration database whose identifiers the database assigns, a readings database with the
// service's output tables, a meter state file), the program's settings file, and a recording
// stand-in for the desktop that answers every message box and drives each modal window.

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "management/connection_editor.h"
#include "management/hooks.h"
#include "management/main_window.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/program.h"
#include "storage/output_tables.h"
#include "support/temp_dir.h"

namespace calv::mgmttest {

using mgmt::TCalvastro3;

// --- The desktop ----------------------------------------------------------------------

struct Shown {
  enum Kind { Message, Information, Error, Notice } kind;
  QString text;
  QString detail;  // an error's own text
};

class RecordingHooks : public mgmt::UiHooks {
 public:
  void ShowMessage(QWidget*, const QString& text) override { shown.push_back({Shown::Message, text, {}}); }
  void ShowInformation(QWidget*, const QString& text) override { shown.push_back({Shown::Information, text, {}}); }
  void ShowError(QWidget*, const QString& what, const QString& detail) override {
    shown.push_back({Shown::Error, what, detail});
  }
  void ShowNotice(QWidget*, const QString& text) override { shown.push_back({Shown::Notice, text, {}}); }

  // Questions are answered from `answers`, in order; a question nobody expected gets the
  // default answer, No.
  bool Ask(QWidget*, const QString& question) override {
    questions << question;
    if (answers.empty()) return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }

  // The window is shown while the next queued driver works it; a window nobody expected is
  // counted and left at once.
  void RunModal(QDialog& window) override {
    titles << window.windowTitle();
    if (drivers.empty()) {
      ++unexpectedWindows;
      return;
    }
    auto driver = std::move(drivers.front());
    drivers.pop_front();
    window.show();
    driver(window);
    window.hide();
  }

  std::optional<QString> ChooseFolder(QWidget*, const QString& start) override {
    folderStarts << start;
    return folderAnswer;
  }

  QDateTime Now() override { return now; }

  // Queues a driver for the next modal window, which must be a T.
  template <typename T>
  void Expect(std::function<void(T&)> drive) {
    drivers.push_back([drive](QDialog& d) {
      auto* w = qobject_cast<T*>(&d);
      QVERIFY2(w != nullptr, qPrintable("unexpected window " + d.objectName()));
      drive(*w);
    });
  }

  QStringList Texts() const {
    QStringList out;
    for (const Shown& s : shown) out << s.text;
    return out;
  }
  QStringList Details() const {
    QStringList out;
    for (const Shown& s : shown) out << s.detail;
    return out;
  }
  void Clear() { shown.clear(); }

  std::vector<Shown> shown;
  QStringList questions;
  std::deque<bool> answers;
  std::deque<std::function<void(QDialog&)>> drivers;
  QStringList titles;
  int unexpectedWindows = 0;
  QStringList folderStarts;
  std::optional<QString> folderAnswer;
  QDateTime now{QDate(2026, 3, 10), QTime(12, 34, 56)};
};

// A console factory that records what it was asked for.
class RecordingConsoles : public mgmt::ConsoleWindows {
 public:
  std::unique_ptr<QDialog> CreateAdminConsole(QWidget* parent) override {
    ++adminRequests;
    return withWindow ? std::make_unique<QDialog>(parent) : nullptr;
  }
  std::unique_ptr<QDialog> CreatePlantConsole(QWidget* parent, const mgmt::ConsoleTarget& target) override {
    targets.push_back(target);
    if (failCreation) throw std::runtime_error("no console");
    return withWindow ? std::make_unique<QDialog>(parent) : nullptr;
  }
  int adminRequests = 0;
  std::vector<mgmt::ConsoleTarget> targets;
  bool withWindow = false;
  bool failCreation = false;
};

// --- Files ------------------------------------------------------------------------------

inline std::unique_ptr<db::Connection> OpenFile(const QString& path) {
  return db::CreateConnection({"Database=" + path.toStdString(), "DriverID=SQLite"});
}

// The rows of a query on a file, each as its columns' texts; the file is closed afterwards.
inline std::vector<QStringList> Rows(const QString& path, const std::string& sql, const db::Params& params = {}) {
  const auto conn = OpenFile(path);
  std::vector<QStringList> out;
  for (const db::Row& row : conn->Query(sql, params, db::kNoRowLimit)) {
    QStringList cells;
    for (const auto& name : row.ColumnNames()) cells << QString::fromStdString(row.AsString(name));
    out.push_back(cells);
  }
  return out;
}

inline QString Value(const QString& path, const std::string& sql, const db::Params& params = {}) {
  const auto rows = Rows(path, sql, params);
  return rows.empty() || rows[0].isEmpty() ? QStringLiteral("<no row>") : rows[0][0];
}

inline int Count(const QString& path, const std::string& sql, const db::Params& params = {}) {
  return Value(path, "SELECT count(*) FROM (" + sql + ")", params).toInt();
}

inline void Exec(const QString& path, const std::string& sql, const db::Params& params = {}) {
  OpenFile(path)->Execute(sql, params);
}

// Descriptors of this process that point at the file.
inline int OpenHandlesTo(const QString& path) {
  const std::filesystem::path target = std::filesystem::weakly_canonical(path.toStdString());
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && link == target) ++n;
  }
  return n;
}

enum class Schema {
  Current,  // every column the program reads and writes
  Older,    // before the report columns and the connections' day limit
};

// The configuration tables as a source database holds them: the database assigns plant,
// connection and meter identifiers.
inline void CreateConfigSchema(const QString& path, Schema schema) {
  const bool current = schema == Schema::Current;
  const std::string reports = current
                                  ? ", AutoReportDay INTEGER, AutoReportFolder TEXT, AutoReport_1 INTEGER, "
                                    "AutoReport_2 INTEGER, AutoReport_3 INTEGER, AutoReport_C INTEGER"
                                  : "";
  const std::string days = current ? ", ReadDaysLimit INTEGER" : "";
  auto conn = OpenFile(path);
  conn->Execute(
      "CREATE TABLE t_Calvastro3_instances (COD_ID TEXT NOT NULL PRIMARY KEY, CALVASTRO3_NAME TEXT, "
      "CALVASTRO3_INFO TEXT, HOSTNAME TEXT, CONSOLEPORT INTEGER, TM2_232PORT INTEGER, TM2_485PORT INTEGER, "
      "TM2_LIMITED TEXT, TM2InactivityPer INTEGER, SrvInactivityPer INTEGER);"
      "CREATE TABLE t_Calvastro3_groups (COD_ID_GROUP INTEGER PRIMARY KEY, GROUP_NAME TEXT, GROUP_INFO TEXT, "
      "INSTANCE_ID TEXT, enabled INTEGER, sql_connection TEXT, FORWARD_ID TEXT, timezone TEXT" +
      reports +
      ", updated_timestamp TEXT);"
      "CREATE TABLE t_Calvastro3_sql_config (SQL_CONNECTION INTEGER PRIMARY KEY, SQL_CON_NAME TEXT, HOSTNAME TEXT, "
      "DATABASE TEXT, USERNAME TEXT, PASSWORD TEXT, PORT INTEGER, SQL_SERVER_TYPE TEXT);"
      "CREATE TABLE t_Calvastro3_forward (COD_ID_FWD TEXT NOT NULL PRIMARY KEY, PUERTO INTEGER, "
      "INACTIVITYPER INTEGER, COD_ID_FILTER TEXT);"
      "CREATE TABLE t_Calvastro3_ipfilter (COD_ID_FILTER TEXT NOT NULL PRIMARY KEY, TIMEFILTERFROM TEXT, "
      "TIMEFILTERTO TEXT, BLACKLIST TEXT, WHITELIST TEXT);"
      "CREATE TABLE t_Calvastro3_connections (COD_ID_CONX INTEGER PRIMARY KEY, COD_ID_GROUP TEXT NOT NULL, "
      "CONX_NAME TEXT, CONX_INFO TEXT, HORA_INICIO TEXT, HORA_FIN TEXT, FWD_ENABLED INTEGER, LOCAL_FWD_ID INTEGER, "
      "TIPO_CONX INTEGER, PROTOCOLO_CONX TEXT, CONX_PARAMS TEXT, CONX_ACTIVA INTEGER, TIMEOUT INTEGER, "
      "FRAMEPAUSE INTEGER, ENDPAUSE INTEGER" +
      days +
      ", FULLLOG INTEGER);"
      "CREATE TABLE t_meter_params_iec870 (id_cnt INTEGER PRIMARY KEY, cod_id_conx TEXT NOT NULL, "
      "cod_id_group TEXT NOT NULL, cups TEXT, description TEXT, direnlace INTEGER, pm INTEGER, password INTEGER, "
      "eventos INTEGER, curva_1 INTEGER, curva_2 INTEGER, curva_3 INTEGER, cierres INTEGER, cierres_dia INTEGER, "
      "reintentos_dia INTEGER, Contrato_1 INTEGER, Contrato_2 INTEGER, Contrato_3 INTEGER, fecha_inicio TEXT, "
      "fecha_fin TEXT);");
}

inline constexpr const char* kOldStamp = "01-01-2026 00:00:00";

// Plants 1 "Norte" (meters 11 and 12 on TCP connection 5; GSM connection 6 without meters),
// 2 "Sur" (meter 21 on connection 7) and 3 "Vacia" (nothing); output definitions 1 and 2.
inline void FillSampleConfig(const QString& path, Schema schema) {
  auto conn = OpenFile(path);
  conn->Execute("INSERT INTO t_Calvastro3_instances VALUES ('1', 'Calvastro3', 'Test instance', '', 0, 0, 0, '', 0, 0)");
  conn->Execute(
      "INSERT INTO t_Calvastro3_sql_config VALUES (1, 'Lecturas', '', 'readings.sqlite3', '', '', 0, 'DBSQLite');"
      "INSERT INTO t_Calvastro3_sql_config VALUES (2, 'Remota', 'dbhost', 'lecturas', 'u', 'p', 3306, 'DBMySQL');");
  const bool current = schema == Schema::Current;
  for (const auto& [id, name, info] : {std::tuple{1, "Norte", "Planta_norte"}, std::tuple{2, "Sur", "Planta_sur"},
                                       std::tuple{3, "Vacia", "Sin_contadores"}}) {
    if (current) {
      conn->Execute(
          "INSERT INTO t_Calvastro3_groups (COD_ID_GROUP, GROUP_NAME, GROUP_INFO, INSTANCE_ID, enabled, "
          "sql_connection, FORWARD_ID, timezone, AutoReportDay, AutoReportFolder, AutoReport_1, AutoReport_2, "
          "AutoReport_3, AutoReport_C, updated_timestamp) VALUES (?, ?, ?, '1', 1, '1', '0', '0', 5, '/srv/rep', 1, 0, "
          "1, 0, ?)",
          {int64_t{id}, std::string(name), std::string(info), std::string(kOldStamp)});
    } else {
      conn->Execute(
          "INSERT INTO t_Calvastro3_groups (COD_ID_GROUP, GROUP_NAME, GROUP_INFO, INSTANCE_ID, enabled, "
          "sql_connection, FORWARD_ID, timezone, updated_timestamp) VALUES (?, ?, ?, '1', 1, '1', '0', '0', ?)",
          {int64_t{id}, std::string(name), std::string(info), std::string(kOldStamp)});
    }
  }
  const std::string conxCols =
      "COD_ID_CONX, COD_ID_GROUP, CONX_NAME, CONX_INFO, HORA_INICIO, HORA_FIN, FWD_ENABLED, LOCAL_FWD_ID, TIPO_CONX, "
      "PROTOCOLO_CONX, CONX_PARAMS, CONX_ACTIVA, TIMEOUT, FRAMEPAUSE, ENDPAUSE, FULLLOG" +
      std::string(current ? ", ReadDaysLimit" : "");
  const std::string conxMarks = current ? "?, ?, ?, '', ?, ?, 0, 0, ?, '2', ?, 1, 5000, 1000, 0, 1, 10"
                                        : "?, ?, ?, '', ?, ?, 0, 0, ?, '2', ?, 1, 5000, 1000, 0, 1";
  for (const auto& [id, plant, name, start, end, tipo, params] :
       {std::tuple{5, "1", "Linea_norte", "06:00", "22:00", 1, "10.1.1.1:4001"},
        std::tuple{6, "1", "Modem_norte", "08:00", "09:30", 9, "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60"},
        std::tuple{7, "2", "Linea_sur", "00:00", "23:59", 1, "10.2.2.2:4002"}}) {
    conn->Execute("INSERT INTO t_Calvastro3_connections (" + conxCols + ") VALUES (" + conxMarks + ")",
                  {int64_t{id}, std::string(plant), std::string(name), std::string(start), std::string(end),
                   int64_t{tipo}, std::string(params)});
  }
  for (const auto& [id, conx, plant, cups, name, link] :
       {std::tuple{11, "5", "1", "ES0011", "Contador_A", 1}, std::tuple{12, "5", "1", "ES0012", "Contador_B", 2},
        std::tuple{21, "7", "2", "ES0021", "Contador_C", 3}}) {
    conn->Execute(
        "INSERT INTO t_meter_params_iec870 (id_cnt, cod_id_conx, cod_id_group, cups, description, direnlace, pm, "
        "password, eventos, curva_1, curva_2, curva_3, cierres, cierres_dia, reintentos_dia, Contrato_1, Contrato_2, "
        "Contrato_3, fecha_inicio, fecha_fin) VALUES (?, ?, ?, ?, ?, ?, 1, 7, 0, 1, 0, 1, 1, 5, 3, 1, 0, 1, "
        "'15/01/2026', '31/12/2026')",
        {int64_t{id}, std::string(conx), std::string(plant), std::string(cups), std::string(name), int64_t{link}});
  }
}

// The output tables exactly as the service creates them in an SQLite output database.
inline const std::vector<std::string> kReadingsTables = CreateTablesSQLite();

inline const char* const kReadingTables[] = {"t_dat_iec870_load_profile_1", "t_dat_iec870_load_profile_2",
                                             "t_dat_iec870_load_profile_3", "t_dat_iec870_monthly_billing",
                                             "t_iec870_executed_tasks"};

// Profile rows as the service's statements write them (values with their trailing blank).
inline void AddProfile(db::Connection& conn, const std::string& table, const std::string& meter,
                       const std::string& fh, int value, int season = 1) {
  const std::string v = std::to_string(value) + " ";
  conn.Execute("INSERT INTO " + table +
                   " (id_cnt,fh,fh_estacion,e_act_imp,e_act_imp_cualif,e_act_exp,e_act_exp_cualif,e_react_ind_imp,"
                   "e_react_ind_imp_cualif,e_react_cap_imp,e_react_cap_imp_cualif,e_react_ind_exp,"
                   "e_react_ind_exp_cualif,e_react_cap_exp,e_react_cap_exp_cualif ) VALUES (?,?,?,?,'0 ','1 ','0 ',"
                   "'2 ','0 ','3 ','0 ','4 ','0 ','5 ','128 ')",
               {meter, fh, std::to_string(season), v});
}

inline void AddBilling(db::Connection& conn, const std::string& meter, int ctr, const std::string& fhi,
                       const std::string& fhf, int value) {
  const std::string v = std::to_string(value) + " ";
  conn.Execute(
      "INSERT INTO t_dat_iec870_monthly_billing (id_cnt,ctr,pt,fhi,fhi_estacion,fhf,fhf_estacion,e_act_abs,e_act_inc,"
      "e_act_cualif,e_react_ind_abs,e_react_ind_inc,e_react_ind_cualif,e_react_cap_abs,e_react_cap_inc,"
      "e_react_cap_cualif,e_act_exceso,e_act_exceso_cualif,pot_max,pot_max_cualif,pot_max_fh,pot_max_fh_estacion ) "
      "VALUES (?,?,'0',?,'1',?,'1',?,'10 ','0 ','20 ','2 ','0 ','30 ','3 ','0 ','0 ','0 ','99 ','0 ',?,'1')",
      {meter, std::to_string(ctr), fhi, fhf, v, fhi});
}

inline void AddLog(db::Connection& conn, const std::string& meter, const std::string& timestamp,
                   const std::string& log) {
  conn.Execute("INSERT INTO t_iec870_executed_tasks (id_cnt,timestamp,log) VALUES (?,?,?)", {meter, timestamp, log});
}

// Every meter of the sample has one row in each readings table and one event.
inline void FillSampleReadings(const QString& path, const std::vector<std::string>& skipTables = {}) {
  auto conn = OpenFile(path);
  for (const std::string& s : kReadingsTables) {
    bool skip = false;
    for (const auto& t : skipTables) skip = skip || s.find("\"" + t + "\"") != std::string::npos;
    if (!skip) conn->Execute(s);
  }
  for (const std::string meter : {"11", "12", "21"}) {
    for (const char* t : {"t_dat_iec870_load_profile_1", "t_dat_iec870_load_profile_2", "t_dat_iec870_load_profile_3"}) {
      bool skip = false;
      for (const auto& s : skipTables) skip = skip || s == t;
      if (!skip) AddProfile(*conn, t, meter, "2026-03-09 10:00:00", 100);
    }
    bool noBilling = false, noLog = false, noEvents = false;
    for (const auto& s : skipTables) {
      noBilling = noBilling || s == "t_dat_iec870_monthly_billing";
      noLog = noLog || s == "t_iec870_executed_tasks";
      noEvents = noEvents || s == "t_dat_iec870_eventos";
    }
    if (!noBilling) AddBilling(*conn, meter, 1, "2026-02-01 00:00:00", "2026-03-01 00:00:00", 500);
    if (!noLog) AddLog(*conn, meter, "2026-03-09 10:05:00", "Lectura OK");
    if (!noEvents) {
      conn->Execute(
          "INSERT INTO t_dat_iec870_eventos (id_cnt,fh,DR,SPA,SPQ,SPI) VALUES (?, '05/03/2026  14:15:07', 1, 2, 3, 4)",
          {meter});
    }
  }
}

// The per-connection state file as the service creates it, one row per meter.
inline void CreateStateFile(const QString& path, const std::vector<std::pair<std::string, int>>& meters) {
  auto conn = OpenFile(path);
  conn->Execute(
      "CREATE TABLE IF NOT EXISTS `EmeterData` (`cod_id_unique` TEXT NOT NULL,`fecha_ult_intento` TEXT, "
      "`fecha_ult_curva_1` TEXT, `fecha_ult_curva_2` TEXT, `fecha_ult_curva_3` TEXT, `fecha_ult_cierre` TEXT, "
      "`fecha_ult_evento` TEXT, `intentos_dia` Integer,  PRIMARY KEY (\"cod_id_unique\"));");
  for (const auto& [key, tries] : meters) {
    conn->Execute(
        "REPLACE INTO `EmeterData` (`cod_id_unique`,`fecha_ult_intento`,`fecha_ult_curva_1`,`fecha_ult_curva_2`,"
        "`fecha_ult_curva_3`,`fecha_ult_cierre`,`fecha_ult_evento`,`intentos_dia` )VALUES (  ?, '10/03/2026 00:00:00',"
        " '09/03/2026 23:45:00', '09/03/2026 23:00:00', '09/03/2026 00:00:00', '01/03/2026 00:00:00',"
        " '09/03/2026 00:00:00', ? ); ",
        {key, int64_t{tries}});
  }
}

// --- One program's files and windows ------------------------------------------------------

struct Options {
  Schema schema = Schema::Current;
  bool sample = true;                     // fill the sample rows
  std::vector<std::string> missingTables; // readings tables left out
};

class Env {
 public:
  explicit Env(Options opts = {}) {
    root = QString::fromStdString(dir.path());
    config = root + "/config.sqlite3";
    readings = root + "/readings.sqlite3";
    common = root + "/CommonData";
    QDir().mkpath(common);
    // The machine's own serial devices stay out of the tests: the connection editor lists
    // this folder, empty unless a test puts devices into it.
    devices = root + "/dev";
    QDir().mkpath(devices);
    CreateConfigSchema(config, opts.schema);
    if (opts.sample) {
      FillSampleConfig(config, opts.schema);
      FillSampleReadings(readings, opts.missingTables);
      CreateStateFile(StateFile("5", "1"), {{"CON11", 3}, {"CON12", 2}});
    } else {
      for (const std::string& s : kReadingsTables) Exec(readings, s);
    }
    ini = root + "/Calvastro3Console.ini";
    WriteSettings("[BaseDatos]\nRutaGeneral=" + root + "/\nRutaBDConfig=" + config + "\nRutaBDLecturas=" + readings + "\n");
  }

  void WriteSettings(const QString& text) { test::WriteFile(ini.toStdString(), text.toStdString()); }

  QString StateFile(const QString& conx, const QString& plant) const {
    return common + "/IEC870_" + conx + "_" + plant + ".sqlite3";
  }

  TCalvastro3& Start() {
    main = mgmt::StartProgram(ini, hooks, consoles);
    main->SerialDeviceFolder = devices;
    return *main;
  }

  // Selects a plant in the tree as the operator does, by clicking its node.
  void ClickPlant(int index) {
    QTreeWidget* tree = main->TreeViewPlantas;
    QTreeWidgetItem* node = tree->topLevelItem(index);
    QVERIFY(node != nullptr);
    tree->show();
    const QRect r = tree->visualItemRect(node);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, r.center());
    QCOMPARE(tree->currentItem(), node);
  }

  void SelectMeterRow(int row) { main->StringGridContadores->selectRow(row); }

  // The grid's texts, one list per data row.
  std::vector<QStringList> Grid() const {
    std::vector<QStringList> out;
    QTableWidget* g = main->StringGridContadores;
    for (int r = 0; r < g->rowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < g->columnCount(); ++c) cells << (g->item(r, c) ? g->item(r, c)->text() : QString());
      out.push_back(cells);
    }
    return out;
  }

  QString Stamp(const QString& plant) const {
    return Value(config, "SELECT updated_timestamp FROM t_Calvastro3_groups WHERE cod_id_group = ?",
                 {plant.toStdString()});
  }

  test::TempDir dir;
  QString root, config, readings, common, ini, devices;
  RecordingHooks hooks;
  RecordingConsoles consoles;
  std::unique_ptr<TCalvastro3> main;
};

// The project's sample configuration (tools/demo/sample-config.sql) in place of the fixture's:
// plants 1 "North Farm" (zone "1") and 2 "South Farm", connections 1 "North line", 2 "South
// line" and the loop-back line test 3, meters 1 and 2. Call before Start.
inline void UseSampleConfiguration(Env& env) {
  QFile::remove(env.config);
  Exec(env.config, test::ReadFile(CALV_SOURCE_DIR "/tools/demo/sample-config.sql"));
}

// Every row of the configuration's plant, connection and meter tables, column by column, to
// tell what an action changed.
using TableCells = std::map<QString, std::map<QString, QString>>;  // "<table> <id>" -> column -> value

inline TableCells ConfigCells(const Env& env) {
  TableCells out;
  const auto conn = OpenFile(env.config);
  for (const auto& [table, key] : {std::pair{"t_Calvastro3_groups", "cod_id_group"},
                                   std::pair{"t_Calvastro3_connections", "cod_id_conx"},
                                   std::pair{"t_meter_params_iec870", "id_cnt"}}) {
    for (const db::Row& row : conn->Query(std::string("SELECT * FROM ") + table, {}, db::kNoRowLimit)) {
      auto& cells = out[QString::fromLatin1(table) + " " + QString::fromStdString(row.AsString(key))];
      for (const auto& name : row.ColumnNames()) {
        cells[QString::fromStdString(name).toLower()] =
            row.IsNull(name) ? QStringLiteral("NULL") : QString::fromStdString(row.AsString(name));
      }
    }
  }
  return out;
}

// What differs from `before`: "<table> <id> deleted", "<table> <id> added", and
// "<table> <id> <column>: <value>" for each column that changed, the plants' change marks
// left out.
inline QStringList CellChanges(const TableCells& before, const TableCells& after) {
  QStringList out;
  for (const auto& [row, cells] : before) {
    const auto now = after.find(row);
    if (now == after.end()) {
      out << row + " deleted";
      continue;
    }
    for (const auto& [column, value] : cells) {
      if (column == "updated_timestamp") continue;
      const auto v = now->second.find(column);
      if (v == now->second.end() || v->second != value) {
        out << row + " " + column + ": " + (v == now->second.end() ? QString("<gone>") : v->second);
      }
    }
  }
  for (const auto& [row, cells] : after) {
    if (before.find(row) == before.end()) out << row + " added";
  }
  return out;
}

// Picks an item of a list as the operator does.
inline void Pick(QComboBox* combo, const QString& text) {
  const int index = combo->findText(text);
  QVERIFY2(index >= 0, qPrintable(combo->objectName() + ": no item " + text));
  combo->setCurrentIndex(index);
  emit combo->activated(index);
}

// Types a text into a field or a list as the operator does, one key at a time (any
// character, accents included).
inline void Type(QLineEdit* edit, const QString& text) {
  edit->clear();
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
}
inline void Type(QComboBox* combo, const QString& text) { Type(combo->lineEdit(), text); }

inline void Click(QAbstractButton* button) {
  QVERIFY2(button->isEnabled(), qPrintable(button->text() + " is disabled"));
  QTest::mouseClick(button, Qt::LeftButton);
}

// Clicks a check box on its box.
inline void Toggle(QCheckBox* box) {
  QVERIFY2(box->isEnabled(), qPrintable(box->text() + " is disabled"));
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// Types `typed` into the window's field named `field` (a text field or a list), saves with
// `save`, and checks that the window stays open with the focus on that field.
inline void ExpectRefused(QDialog& window, const QString& field, const QString& typed, QAbstractButton* save) {
  QWidget* target = window.findChild<QWidget*>(field);
  QVERIFY2(target != nullptr, qPrintable(field));
  if (auto* combo = qobject_cast<QComboBox*>(target)) {
    Type(combo, typed);
  } else {
    Type(qobject_cast<QLineEdit*>(target), typed);
  }
  Click(save);
  QVERIFY(window.isVisible());
  QCOMPARE(window.focusWidget(), target->focusProxy() != nullptr ? target->focusProxy() : target);
}

inline QStringList Items(const QComboBox* combo) {
  QStringList out;
  for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
  return out;
}

// The meter's rows in the readings tables that the database holds.
inline int ReadingsOf(const Env& env, const std::string& meter) {
  int n = 0;
  for (const char* t : kReadingTables) {
    if (Count(env.readings, "SELECT * FROM sqlite_master WHERE name = ?", {std::string(t)}) == 0) continue;
    n += Count(env.readings, std::string("SELECT * FROM ") + t + " WHERE id_cnt = ?", {meter});
  }
  return n;
}

// The meter's rows in every table of the readings database that has a meter column, events
// included.
inline int RowsOfMeterAnywhere(const Env& env, const std::string& meter) {
  int n = 0;
  for (const QStringList& table : Rows(env.readings, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const std::string name = table[0].toStdString();
    bool metered = false;
    for (const QStringList& column : Rows(env.readings, "PRAGMA table_info(\"" + name + "\")")) {
      metered = metered || column[1] == "id_cnt";
    }
    if (!metered) continue;
    n += Count(env.readings, "SELECT * FROM \"" + name + "\" WHERE id_cnt = ?", {meter});
  }
  return n;
}

// Opens a modal window through the main window's menu entry while `drive` works it; no other
// window comes up and no queued driver is left over.
template <typename T>
void OpenThroughMenu(Env& env, const char* action, std::function<void(T&)> drive) {
  env.hooks.Expect<T>(std::move(drive));
  env.main->findChild<QAction*>(action)->trigger();
  QCOMPARE(env.hooks.unexpectedWindows, 0);
  QVERIFY(env.hooks.drivers.empty());
}

// Deletions as the operator makes them: the window opened from its menu entry, the action and
// the item picked, the button clicked once (the question is answered from the hooks' answers).
inline void DeletePlant(Env& env, const QString& plant) {
  OpenThroughMenu<mgmt::TEditarPlanta>(env, "GestionarPlantas1", [=](mgmt::TEditarPlanta& w) {
    Pick(w.ComboBoxAccion, "Borrar");
    Pick(w.ComboBoxPlanta, plant);
    Click(w.ButtonAccionSobrePlanta);
  });
}

inline void DeleteConnection(Env& env, const QString& conx) {
  OpenThroughMenu<mgmt::TEditarConexiones>(env, "GestionarConexiones1", [=](mgmt::TEditarConexiones& w) {
    Pick(w.ComboBoxAccionConexiones, "Borrar");
    Pick(w.ComboBoxConexionConexiones, conx);
    Click(w.ButtonAccionSobreConexion);
  });
}

inline void DeleteMeter(Env& env, const QString& plant, const QString& meter) {
  OpenThroughMenu<mgmt::TFormGestionContadores>(env, "GestionarContadores1", [=](mgmt::TFormGestionContadores& w) {
    Pick(w.ComboBoxPlantaConta, plant);
    Pick(w.ComboBoxContador, meter);
    Click(w.ButtonBorrarContador);
  });
}

// Additions as the operator makes them, with the fields a new row needs; the window closes.
inline void AddPlant(Env& env, const QString& name) {
  OpenThroughMenu<mgmt::TEditarPlanta>(env, "GestionarPlantas1", [=](mgmt::TEditarPlanta& w) {
    Pick(w.ComboBoxAccion, "Nueva");
    Type(w.EditNombrePlanta, name);
    Type(w.EditNombrePropietario, name);
    Click(w.ButtonAccionSobrePlanta);
    QVERIFY(!w.isVisible());
  });
}

inline void AddConnection(Env& env, const QString& plant, const QString& name) {
  OpenThroughMenu<mgmt::TEditarConexiones>(env, "GestionarConexiones1", [=](mgmt::TEditarConexiones& w) {
    Pick(w.ComboBoxAccionConexiones, "Nueva");
    Type(w.EditNombreConexion, name);
    Pick(w.ComboBoxPlanta, plant);
    Type(w.EditIP, "10.9.9.9");
    Type(w.EditPuerto, "4009");
    Click(w.ButtonAccionSobreConexion);
    QVERIFY(!w.isVisible());
  });
}

inline void AddMeter(Env& env, const QString& plant, const QString& conx, const QDate& start) {
  env.hooks.Expect<mgmt::TFormNuevaPlanta>([=](mgmt::TFormNuevaPlanta& w) {
    Pick(w.ComboBoxPlanta, plant);
    Pick(w.ComboBoxConexion, conx);
    Type(w.EditNombreCont, "Nuevo");
    Type(w.EditEnlace, "9");
    Type(w.EditPM, "1");
    Type(w.EditPass, "7");
    Toggle(w.CheckBoxCurvaHoraria);
    w.DateTimePickerInicio->setDate(start);
    w.DateTimePickerFin->setDate(QDate(2026, 12, 31));
    Click(w.ButtonAfegirNovaInst);
    QVERIFY(!w.isVisible());
  });
  Click(env.main->ButtonNuevoContador);
  QCOMPARE(env.hooks.unexpectedWindows, 0);
  QVERIFY(env.hooks.drivers.empty());
}

}  // namespace calv::mgmttest
