// The main window: start-up with good and broken settings, the plant tree and the meter grid,
// the menus and what they open, "Leer Ahora" on a meter's state file.
#include <QHeaderView>
#include <QMenuBar>
#include <QTest>

#include "management/about_box.h"
#include "management/connection_editor.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/readings_window.h"
#include "management/texts.h"
#include "mgmt_fixture.h"
#include "version.h"

using namespace calv;
using namespace calv::mgmttest;

namespace {

// Looks up an action by its object name among the main window's children. qFatal ends the whole
// run when no action has that name, so a renamed action stops the tests at the lookup rather than
// at a null pointer further on.
QAction* Action(TCalvastro3& main, const char* name) {
  auto* a = main.findChild<QAction*>(QString::fromLatin1(name));
  if (a == nullptr) qFatal("no action %s", name);
  return a;
}

// Gives the column-0 text of each top-level plant item, in tree order. Child items are not
// visited, so a comparison with this list checks the plants and their order only.
QStringList TreeTexts(TCalvastro3& main) {
  QStringList out;
  for (int i = 0; i < main.TreeViewPlantas->topLevelItemCount(); ++i) out << main.TreeViewPlantas->topLevelItem(i)->text(0);
  return out;
}

// Gives one entry per grid column. A column with no header item gives an empty QString, so a grid
// whose headers were never set compares equal to QStringList(11, QString()), as
// startsWithoutItsSettings expects.
QStringList Headers(QTableWidget* grid) {
  QStringList out;
  for (int c = 0; c < grid->columnCount(); ++c) {
    out << (grid->horizontalHeaderItem(c) != nullptr ? grid->horizontalHeaderItem(c)->text() : QString());
  }
  return out;
}

// The message the database layer gives for a column whose value is not a whole number.
QString ConversionError(const char* column, const char* value) {
  // Builds a one-column row that holds the value as text under the given column name. AsInteger on
  // it should throw, and the exception's what() is the wording that the "a value the service
  // cannot load" row compares with.
  db::Row row(std::make_shared<const db::Columns>(std::vector<std::string>{column}),
              std::vector<db::Value>{db::Value(std::string(value))});
  try {
    row.AsInteger(column);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  // When AsInteger does not throw, the result is empty, so that row's expected text would end in
  // "leaves it out: " and the comparison would show the gap.
  return {};
}

// One row of aSaveOrDeletionKeepsTheSelection. plant and row are the tree index and grid row
// clicked before act runs. plantAfter and meterAfter are the selected plant's text and the ID cell
// expected afterwards; an empty meterAfter means no meter ID is left to select.
struct SelectionCase {
  const char* name;
  int plant, row;  // where the operator is
  // Drives one save, addition, rename or deletion through env. Every window it expects must open,
  // because the test checks afterwards that no driver is left waiting.
  std::function<void(Env&)> act;
  QString plantAfter, meterAfter;
};

// Registers the driver with env.hooks before the action is triggered, so it is already waiting
// when the action opens its window of type T. Reversing the two steps would leave the window with
// no driver.
template <typename T>
void Through(Env& env, const char* action, std::function<void(T&)> drive) {
  env.hooks.Expect<T>(std::move(drive));
  env.main->findChild<QAction*>(action)->trigger();
}

// "Editar Contador" on the selected row, a change, and save.
void SaveSelectedMeter(Env& env) {
  // Opens "Editar Contador" on whichever grid row is current, sets PM to "2" and saves. Two cases
  // use it from different rows, so the expected meter after the save differs between them.
  Through<mgmt::TFormNuevaPlanta>(env, "EditarContador1", [](mgmt::TFormNuevaPlanta& w) {
    Type(w.EditPM, "2");
    Click(w.ButtonAfegirNovaInst);
  });
}

const std::vector<SelectionCase>& SelectionCases() {
  // Built once, on the first call, as a function-local static. The _data slot stores only each
  // case's index, and the test slot reads the same vector back by that index. In the deletion
  // cases, deleting meter 12 from row 1 leaves 11, the last one; deleting 11 while on 12 keeps 12;
  // deleting plant 2 moves to "3 - Vacia" with no meter; deleting the last plant moves back to "2
  // - Sur" and its meter 21.
  static const std::vector<SelectionCase> cases = {
      {"a meter of the second plant saved", 1, 0,
       SaveSelectedMeter,
       "2 - Sur", "21"},
      {"the second meter saved", 0, 1,
       SaveSelectedMeter,
       "1 - Norte", "12"},
      {"a meter added to another plant", 1, 0,
       [](Env& e) {
         // The editor's driver is registered before ButtonNuevoContador is clicked. It adds a
         // meter to plant 1 while the operator is on plant 2, row 0, so the selection expected
         // afterwards is still "2 - Sur" and meter 21.
         e.hooks.Expect<mgmt::TFormNuevaPlanta>([](mgmt::TFormNuevaPlanta& w) {
           Pick(w.ComboBoxPlanta, "1 - Norte");
           Pick(w.ComboBoxConexion, "5 - Linea_norte");
           Type(w.EditEnlace, "9");
           Type(w.EditPM, "1");
           Type(w.EditPass, "1");
           Click(w.ButtonAfegirNovaInst);
         });
         Click(e.main->ButtonNuevoContador);
       },
       "2 - Sur", "21"},
      {"the meter deleted", 0, 1, [](Env& e) { DeleteMeter(e, "1 - Norte", "12 - Contador_B"); }, "1 - Norte", "11"},
      {"the meter before it deleted", 0, 1, [](Env& e) { DeleteMeter(e, "1 - Norte", "11 - Contador_A"); }, "1 - Norte",
       "12"},
      {"the plant deleted", 1, 0, [](Env& e) { DeletePlant(e, "2 - Sur"); }, "3 - Vacia", ""},
      {"the last plant deleted", 2, 0, [](Env& e) { DeletePlant(e, "3 - Vacia"); }, "2 - Sur", "21"},
      {"another plant renamed", 1, 0,
       [](Env& e) {
         // Renames plant 1 through the plant editor while the operator is on plant 2. The case
         // checks that changing another plant does not move the selection.
         Through<mgmt::TEditarPlanta>(e, "GestionarPlantas1", [](mgmt::TEditarPlanta& w) {
           Pick(w.ComboBoxAccion, "Editar");
           Pick(w.ComboBoxPlanta, "1 - Norte");
           Type(w.EditNombrePlanta, "Norte 2");
           Click(w.ButtonAccionSobrePlanta);
         });
       },
       "2 - Sur", "21"},
      {"a connection saved", 1, 0,
       [](Env& e) {
         // Edits connection 5 through the connection editor while the operator is on plant 2. The
         // selection is expected to stay on "2 - Sur", row 21.
         Through<mgmt::TEditarConexiones>(e, "GestionarConexiones1", [](mgmt::TEditarConexiones& w) {
           Pick(w.ComboBoxAccionConexiones, "Editar");
           Pick(w.ComboBoxConexionConexiones, "5 - Linea_norte");
           Type(w.EditHoraFin, "23:00");
           Click(w.ButtonAccionSobreConexion);
         });
       },
       "2 - Sur", "21"},
  };
  return cases;
}

// The eleven meter-grid headers in column order. Eleven is also the length of each row that
// env.Grid() returns and of the empty header list expected when there is no database.
const QStringList kMeterHeaders = {"ID",   "Nombre Contador", "Conexión", "Dir Enlace", "PM",  "Pass",
                                   "Cuart.", "Horaria",       "Diaria",   "Mensual",    "Cups"};

}  // namespace

// QTest runs each private slot as one test, and each X_data slot feeds the slot X. Every slot
// except aboutBox builds its own Env and its own main window, so nothing carries over from one
// slot to the next.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // With the fixture's default settings, start-up shows no box. If it does, the failure message
  // lists the texts of what was shown.
  void startsOnTheSettingsFile() {
    Env env;
    TCalvastro3& main = env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // The title is built from the three version macros, with ".0" as a fixed fourth part.
    QCOMPARE(main.windowTitle(), QStringLiteral("Calvastro3 Ver %1.%2.%3.0")
                                     .arg(CALV_VERSION_MAJOR)
                                     .arg(CALV_VERSION_MINOR)
                                     .arg(CALV_VERSION_PATCH));
    // RutaGeneral is expected as env.root with "/" added, while both database paths are expected
    // exactly as the fixture gives them.
    QCOMPARE(main.RutaGeneral, env.root + "/");
    QCOMPARE(main.RutaBDConfig, env.config);
    QCOMPARE(main.RutaBDLecturas, env.readings);

    QCOMPARE(TreeTexts(main), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
    // At start the first plant is selected, its two meters fill the grid, and row 0 is the current
    // row.
    QCOMPARE(main.SelectedPlantText(), QString("1 - Norte"));
    QCOMPARE(Headers(main.StringGridContadores), kMeterHeaders);
    const std::vector<QStringList> expected = {
        {"11", "Contador_A", "5", "1", "1", "7", "1", "0", "1", "1", "ES0011"},
        {"12", "Contador_B", "5", "2", "1", "7", "1", "0", "1", "1", "ES0012"}};
    QCOMPARE(env.Grid(), expected);
    QCOMPARE(main.StringGridContadores->currentRow(), 0);

    // Walks each top menu and then its entries, with two spaces before each entry, so one list
    // comparison checks both the order and the nesting. It assumes every menu-bar action has a
    // submenu.
    QStringList menus;
    for (QAction* m : main.menuBar()->actions()) {
      menus << m->text();
      for (QAction* a : m->menu()->actions()) menus << "  " + a->text();
    }
    QCOMPARE(menus, (QStringList{"Plantas", "  Gestionar Plantas", "  Gestionar Conexiones", "  Gestionar Contadores",
                                 "Configuración", "  Consola Administrador", "  Reporte Automatico",
                                 "  Configuración BD", "Ayuda", "  Acerca de ..."}));
    // The grid's context menu holds exactly four entries, in this order.
    QStringList popup;
    for (QAction* a : main.PopupMenuGrid->actions()) popup << a->text();
    QCOMPARE(popup, (QStringList{"Editar Contador", "Mostrar Medidas", "Mostrar Consola", "Leer Ahora"}));
    QCOMPARE(main.ButtonNuevoContador->text(), QString("Nuevo Contador"));
  }

  // Without its settings the program says once, beside its window, which file it looked for,
  // the keys it needs and an example; the status line says what is missing, no window made
  // at start fails on the missing paths, and the main window opens empty.
  void startsWithoutItsSettings_data() {
    // settings is the text written to the settings file, or empty for no file at all. status and
    // notice contain %1, which is replaced with the settings file's path.
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("notice");
    QTest::newRow("no section") << "[Otra]\nRutaBDConfig=/x\n"
                                << "%1 lacks RutaGeneral, RutaBDConfig and RutaBDLecturas in [BaseDatos]"
                                << "The settings file %1 lacks RutaGeneral, RutaBDConfig and RutaBDLecturas in its "
                                   "section [BaseDatos].";
    // An empty settings value makes the test remove the settings file rather than write an empty
    // one.
    QTest::newRow("no file") << ""
                             << "No settings file %1: RutaGeneral, RutaBDConfig and RutaBDLecturas are missing"
                             << "There is no settings file %1.";
  }
  void startsWithoutItsSettings() {
    QFETCH(QString, settings);
    QFETCH(QString, status);
    QFETCH(QString, notice);
    Env env;
    // Removing the file and writing a file without the section give two different texts, which the
    // two data rows tell apart.
    if (settings.isEmpty()) {
      QFile::remove(env.ini);
    } else {
      env.WriteSettings(settings);
    }
    // Both rows expect the three paths to fall back to the relative name "Error". Making env.root
    // the current directory lets the final check see whether start-up created a file by that name.
    QDir::setCurrent(env.root);  // "Error" is a relative path; no such file here
    TCalvastro3& main = env.Start();
    QCOMPARE(main.RutaGeneral, QString("Error"));
    QCOMPARE(main.RutaBDConfig, QString("Error"));
    QCOMPARE(main.RutaBDLecturas, QString("Error"));

    // Exactly one box is expected, and it must be a Notice rather than an error. Only its start
    // and the example section within it are checked.
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Notice);
    const QString text = env.hooks.shown[0].text;
    QVERIFY2(text.startsWith(notice.arg(env.ini)), qPrintable(text));
    QVERIFY2(text.contains("[BaseDatos]\nRutaGeneral=/opt/calvastro3/\nRutaBDConfig=/opt/calvastro3/config.sqlite3\n"
                           "RutaBDLecturas=/opt/calvastro3/readings.sqlite3"),
             qPrintable(text));
    QCOMPARE(main.StatusLine->text(), status.arg(env.ini));
    QCOMPARE(main.TreeViewPlantas->topLevelItemCount(), 0);
    // With no configuration, the tree is empty and the grid's eleven headers stay blank.
    QCOMPARE(Headers(main.StringGridContadores), QStringList(11, QString()));
    QVERIFY(!QFile::exists(env.root + "/Error"));
  }

  // One key missing: the notice names it, and what the other keys name is shown.
  void startsWithSomeOfItsSettings() {
    Env env;
    // The settings name RutaGeneral and RutaBDConfig but not RutaBDLecturas. The notice names only
    // the missing key, and the plants still load from the configuration that is named.
    env.WriteSettings("[BaseDatos]\nRutaGeneral=" + env.root + "/\nRutaBDConfig=" + env.config + "\n");
    TCalvastro3& main = env.Start();
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Notice);
    QVERIFY(env.hooks.shown[0].text.startsWith("The settings file " + env.ini + " lacks RutaBDLecturas in its section"));
    QCOMPARE(main.StatusLine->text(), env.ini + " lacks RutaBDLecturas in [BaseDatos]");
    QCOMPARE(TreeTexts(main), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
    // A missing readings path does not make the window read-only, because read-only depends on the
    // configuration.
    QVERIFY(!main.ReadOnly());
  }

  // A configuration whose identifiers are not numbers (as a hand-made one may be): shown,
  // with one line saying why its editors do not open, and no message at all.
  void identifiersThatAreNotNumbersMakeItReadOnly() {
    // The configuration is rebuilt by hand with TEXT identifiers. Removing the file first means
    // the CREATE TABLE statements start from an empty database.
    Env env({Schema::Current, false, {}});
    QFile::remove(env.config);
    Exec(env.config,
         "CREATE TABLE t_Calvastro3_groups (COD_ID_GROUP TEXT PRIMARY KEY, GROUP_NAME TEXT, GROUP_INFO TEXT, "
         "INSTANCE_ID TEXT, enabled INTEGER, sql_connection TEXT, FORWARD_ID TEXT, timezone TEXT, "
         "updated_timestamp TEXT);"
         "CREATE TABLE t_Calvastro3_sql_config (SQL_CONNECTION TEXT PRIMARY KEY, SQL_CON_NAME TEXT);"
         "CREATE TABLE t_Calvastro3_connections (COD_ID_CONX TEXT PRIMARY KEY, COD_ID_GROUP TEXT, CONX_NAME TEXT);"
         "CREATE TABLE t_meter_params_iec870 (id_cnt TEXT PRIMARY KEY, cod_id_conx TEXT, cod_id_group TEXT, "
         "cups TEXT, description TEXT, direnlace INTEGER, pm INTEGER, password INTEGER, curva_1 INTEGER, "
         "curva_2 INTEGER, curva_3 INTEGER, cierres INTEGER);"
         "INSERT INTO t_Calvastro3_groups VALUES ('1', 'Norte', '', '1', 1, 'OUT1', '0', '0', '');"
         "INSERT INTO t_Calvastro3_sql_config VALUES ('OUT1', 'Lecturas');"
         "INSERT INTO t_Calvastro3_connections VALUES ('C1', '1', 'Linea');"
         "INSERT INTO t_meter_params_iec870 VALUES ('M1', 'C1', '1', 'ES01', 'Contador', 1, 1, 7, 1, 0, 0, 0);");
    TCalvastro3& main = env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QVERIFY(main.ReadOnly());
    QCOMPARE(main.StatusLine->text(), QString("Read-only: the identifier 'C1' in t_Calvastro3_connections is not a "
                                              "number, and the editors work with the numeric identifiers the "
                                              "database gives"));
    // Read-only still shows data: the plant appears and the grid shows the text identifiers as
    // they are.
    QCOMPARE(TreeTexts(main), QStringList{"1 - Norte"});
    QCOMPARE(env.Grid()[0].mid(0, 3), (QStringList{"M1", "Contador", "C1"}));
    // Every action that edits the configuration is off, while the actions that only view, read,
    // open a console or show the About box stay on.
    for (const char* name : {"GestionarPlantas1", "GestionarConexiones1", "GestionarContadores1", "ReporteAutomatico1",
                             "ConfiguracionBD1", "EditarContador1"}) {
      QVERIFY2(!Action(main, name)->isEnabled(), name);
    }
    QVERIFY(!main.ButtonNuevoContador->isEnabled());
    for (const char* name : {"MostrarMedidas1", "MostrarConsola1", "LeerAhora1", "ConsolaAdministrador1", "Acercade1"}) {
      QVERIFY2(Action(main, name)->isEnabled(), name);
    }
    QCOMPARE(mgmt::FirstNonNumericIdentifier(main.SQLConnLocal()), QString("'C1' in t_Calvastro3_connections"));
  }

  // Databases the settings name but that are not there: no message box at all, one status
  // line saying what is missing, and the window shows what it can. Without the configuration
  // its editors are off; without the readings everything else works.
  void missingDatabasesAreOneStatusLine_data() {
    QTest::addColumn<QString>("config");    // "there", "missing" or "empty"
    QTest::addColumn<bool>("readings");
    QTest::addColumn<QString>("status");    // what the line starts with; all of it but for "empty"
    // The readings flag says whether the readings file is kept. When both databases are missing,
    // the two status texts are joined with " - ".
    QTest::newRow("readings not made yet") << "there" << false << "Readings database <readings> not found: no readings yet";
    QTest::newRow("configuration") << "missing" << true
                                   << "Configuration database <config> not found: no plants to show or edit";
    QTest::newRow("both") << "missing" << false
                          << "Configuration database <config> not found: no plants to show or edit - Readings database "
                             "<readings> not found: no readings yet";
    // A file without the configuration's tables: said the same way; the editors stay, for the
    // upkeep may be what it needs.
    QTest::newRow("configuration without tables") << "empty" << true << "The plants of <config> cannot be read: ";
  }
  void missingDatabasesAreOneStatusLine() {
    QFETCH(QString, config);
    QFETCH(bool, readings);
    QFETCH(QString, status);
    Env env;
    QFile::remove(env.config);
    // "there" replaces the removed configuration with UseSampleConfiguration, whose tree is
    // expected to hold two plants rather than the default three.
    if (config == "there") UseSampleConfiguration(env);
    // An empty file opens as a database with no tables. Only the start of the status line is
    // compared, because what follows it is the database's own error text.
    if (config == "empty") test::WriteFile(env.config.toStdString(), "");
    if (!readings) QFile::remove(env.readings);
    TCalvastro3& main = env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // The placeholders are filled in from this Env's paths, which are only known after Env is
    // built.
    status.replace("<config>", env.config).replace("<readings>", env.readings);
    if (config == "empty") {
      QVERIFY2(main.StatusLine->text().startsWith(status), qPrintable(main.StatusLine->text()));
    } else {
      QCOMPARE(main.StatusLine->text(), status);
    }
    // Only a missing configuration makes the window read-only. A file without tables keeps the
    // editors on.
    QCOMPARE(main.ReadOnly(), config == "missing");
    QCOMPARE(TreeTexts(main).size(), config == "there" ? 2 : 0);
    // Starting must not create either missing database: each file exists afterwards only if it
    // existed before.
    QCOMPARE(QFile::exists(env.config), config != "missing");
    QCOMPARE(QFile::exists(env.readings), readings);
    if (config == "there") {
      // The readings window opens and says there is nothing to show.
      env.hooks.Expect<mgmt::TFormMeter>([&](mgmt::TFormMeter& w) {
        QCOMPARE(w.StringGridMeter->rowCount(), 0);
        QCOMPARE(w.LabelNada->text(), mgmt::NoReadingsDatabase(env.readings));
      });
      Action(main, "MostrarMedidas1")->trigger();
      // No window other than the expected one may open, and no box may appear.
      QCOMPARE(env.hooks.unexpectedWindows, 0);
      QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    }
  }

  // A plant's meters replace the grid's; a plant without meters leaves the rows, emptied.
  void clickingPlantsShowsTheirMeters() {
    Env env;
    TCalvastro3& main = env.Start();
    // Plant 2 has one meter, so the grid shrinks to one row. Going back to plant 1 restores its
    // two rows.
    env.ClickPlant(1);
    QCOMPARE(env.Grid(), (std::vector<QStringList>{{"21", "Contador_C", "7", "3", "1", "7", "1", "0", "1", "1", "ES0021"}}));
    env.ClickPlant(0);
    QCOMPARE(main.StringGridContadores->rowCount(), 2);
    env.ClickPlant(2);
    // Plant 3 has no meters. The two rows left from plant 1 stay, with all eleven cells emptied,
    // and plant 3 becomes the selected plant.
    QCOMPARE(env.Grid(), (std::vector<QStringList>{QStringList(11, QString()), QStringList(11, QString())}));
    QCOMPARE(main.SelectedPlantText(), QString("3 - Vacia"));
  }

  // One click on another plant runs its meter query once: a failing query is reported once.
  void oneClickOnAPlantRunsItsQueryOnce() {
    Env env;
    TCalvastro3& main = env.Start();
    QVERIFY(env.hooks.shown.empty());
    // The meter table is dropped after start, so the first plant loaded normally. The click then
    // meets the failing query, and exactly one Error box is expected, not one for each time the
    // grid is filled.
    Exec(env.config, "DROP TABLE t_meter_params_iec870");
    env.ClickPlant(1);
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
    // The plant selection still moves to the clicked plant even though its meters could not be
    // read.
    QCOMPARE(main.SelectedPlantText(), QString("2 - Sur"));
  }

  void firstPlantWithoutMetersLeavesOnlyTheHeader() {
    Env env;
    // Plant 1's meters are deleted before start, so the first plant selected has no rows. The
    // headers are still the full set.
    Exec(env.config, "DELETE FROM t_meter_params_iec870 WHERE cod_id_group = '1'");
    TCalvastro3& main = env.Start();
    QCOMPARE(main.StringGridContadores->rowCount(), 0);
    QCOMPARE(Headers(main.StringGridContadores), kMeterHeaders);
    // Nothing to show, nothing to read.
    Action(main, "MostrarMedidas1")->trigger();
    // With no row, neither action opens a window, and plant 1's stamp keeps kOldStamp because
    // nothing was reset.
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.titles.size(), 0);
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  void emptyPlantTableOpensReadingsOfNoMeter() {
    Env env({Schema::Current, false, {}});
    TCalvastro3& main = env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(main.TreeViewPlantas->topLevelItemCount(), 0);
    // With no plants, the grid still has four rows and the full headers.
    QCOMPARE(main.StringGridContadores->rowCount(), 4);
    QCOMPARE(Headers(main.StringGridContadores), kMeterHeaders);
    main.StringGridContadores->selectRow(0);
    env.hooks.Expect<mgmt::TFormMeter>([](mgmt::TFormMeter& w) {
      // The readings window is expected to open with an empty meter id and no rows. Its title then
      // has empty plant and meter parts.
      QCOMPARE(mgmt::TFormMeter::iIDContadorActualMeterData, QString());
      QCOMPARE(w.StringGridMeter->rowCount(), 0);
    });
    Action(main, "MostrarMedidas1")->trigger();
    QCOMPARE(env.hooks.titles, QStringList{"Medidas. Planta: . Contador: "});
    // Without a plant there is no meter to read now or to edit.
    Action(main, "LeerAhora1")->trigger();
    Action(main, "EditarContador1")->trigger();
    // Leer Ahora and Editar Contador open nothing with no plant, so only the readings window's
    // title is recorded and no box is shown.
    QCOMPARE(env.hooks.titles.size(), 1);
    QVERIFY(env.hooks.shown.empty());
  }

  void readingsWindowTitles() {
    Env env;
    TCalvastro3& main = env.Start();
    // Row 1 is meter 12. Its readings window, opened from the menu, uses ". " between the parts of
    // its title.
    env.SelectMeterRow(1);
    env.hooks.Expect<mgmt::TFormMeter>([](mgmt::TFormMeter& w) {
      QCOMPARE(mgmt::TFormMeter::iIDContadorActualMeterData, QString("12"));
      QCOMPARE(w.StringGridMeter->rowCount(), 1);  // its daily reading of 09/03
    });
    Action(main, "MostrarMedidas1")->trigger();
    // A second, empty driver waits for the window that the double click opens.
    env.hooks.Expect<mgmt::TFormMeter>([](mgmt::TFormMeter&) {});
    const QRect cell = main.StringGridContadores->visualItemRect(main.StringGridContadores->item(0, 1));
    // The window is shown so that its grid viewport takes part in the clicks that follow.
    main.show();
    // The single click on row 0, column 1 makes Contador_A current before the double click. The
    // window opened by a double click uses " - " between the parts of its title, unlike the
    // menu's.
    QTest::mouseClick(main.StringGridContadores->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(main.StringGridContadores->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(env.hooks.titles, (QStringList{"Medidas. Planta: 1 - Norte. Contador: Contador_B",
                                            "Medidas - Planta: 1 - Norte - Contador: Contador_A"}));
    QCOMPARE(env.hooks.unexpectedWindows, 0);
  }

  void menusOpenTheirWindows() {
    Env env;
    TCalvastro3& main = env.Start();
    // One empty driver is pushed for each of the six entries triggered below. The recorded titles
    // must follow the triggering order.
    for (int i = 0; i < 6; ++i) env.hooks.drivers.push_back([](QDialog&) {});
    for (const char* name : {"GestionarPlantas1", "GestionarConexiones1", "GestionarContadores1", "ReporteAutomatico1",
                             "ConfiguracionBD1", "Acercade1"}) {
      Action(main, name)->trigger();
    }
    QCOMPARE(env.hooks.titles, (QStringList{"Gestionar Plantas", "EditarConexiones", "Gestionar Contadores",
                                            "Configuración Reporte Automatico", "Configuración BD", "Acerca De"}));
    QVERIFY(env.hooks.shown.empty());
  }

  void aboutBox() {
    // Built on its own, without an Env. Its title, size, label position, font pixel size and
    // version text are all fixed expectations.
    mgmt::TAboutBox about;
    QCOMPARE(about.windowTitle(), QString("Acerca De"));
    QCOMPARE(about.size(), QSize(398, 197));
    QCOMPARE(about.LabelVersion->pos(), QPoint(48, 143));
    QCOMPARE(about.LabelVersion->font().pixelSize(), 12);
    QVERIFY(about.LabelVersion->text().endsWith(mgmt::GetAppVersion()));
  }

  // The console windows are another window family's; the menu entries hand them what they need.
  void consoleEntries() {
    Env env;
    TCalvastro3& main = env.Start();
    Action(main, "ConsolaAdministrador1")->trigger();
    // The first request is counted, but no window opens because the console side has none to give
    // yet.
    QCOMPARE(env.consoles.adminRequests, 1);
    QCOMPARE(env.hooks.titles.size(), 0);  // nothing to show yet

    // From here on a window is given. Two drivers are pushed, one for the admin console and one
    // for the plant console.
    env.consoles.withWindow = true;
    env.hooks.drivers.push_back([](QDialog&) {});
    env.hooks.drivers.push_back([](QDialog&) {});
    Action(main, "ConsolaAdministrador1")->trigger();
    env.SelectMeterRow(1);
    Action(main, "MostrarConsola1")->trigger();
    QCOMPARE(env.hooks.titles, (QStringList{"Consola", "Consola. Planta: 1 - Norte. Contador: Contador_B"}));
    // Only "Mostrar Consola" records a target. It hands over plant 1, meter 12 and connection 5,
    // the value in meter 12's Conexión column.
    QCOMPARE(env.consoles.targets.size(), std::size_t{1});
    QCOMPARE(env.consoles.targets[0].plantId, QString("1"));
    QCOMPARE(env.consoles.targets[0].meterId, QString("12"));
    QCOMPARE(env.consoles.targets[0].conxId, QString("5"));

    // When creation fails, the only effect is one box with this text.
    env.consoles.failCreation = true;
    Action(main, "MostrarConsola1")->trigger();
    QCOMPARE(env.hooks.Texts(), QStringList{"Error al crear ConsolaPlanta"});
  }

  // Leer Ahora gives the meter back its tries of the day and marks its plant changed, and says
  // so; the state file is not held afterwards.
  void leerAhoraResetsTheTriesOfTheDay() {
    Env env;
    TCalvastro3& main = env.Start();
    // Row 1 is meter 12. Only CON12's tries go to 0, while CON11 keeps 3.
    env.SelectMeterRow(1);
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Information);
    QCOMPARE(env.hooks.shown[0].text, QString("Meter 12 - Contador_B is read at the service's next check, within a "
                                              "minute: its tries of the day are back to 0 and plant 1 is marked "
                                              "changed."));
    const QString state = env.StateFile("5", "1");
    QCOMPARE(Rows(state, "SELECT cod_id_unique, intentos_dia FROM EmeterData ORDER BY cod_id_unique"),
             (std::vector<QStringList>{{"CON11", "3"}, {"CON12", "0"}}));
    // Plant 1's stamp takes the expected new value, plant 2's keeps kOldStamp, and afterwards no
    // handle to the state file is left open.
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
    QCOMPARE(OpenHandlesTo(state), 0);
  }

  // A meter of plant 2 on plant 1's connection is read by plant 1: its tries are in plant 1's
  // state file, and plant 1 is the one marked changed.
  void leerAhoraActsWhereTheServiceReadsTheMeter() {
    Env env;
    // Adds meter 22 to plant 2 on connection 5, which the grid shows as plant 2's second row.
    Exec(env.config,
         "INSERT INTO t_meter_params_iec870 (id_cnt, cod_id_conx, cod_id_group, description, direnlace, pm, password, "
         "curva_1, reintentos_dia, fecha_inicio, fecha_fin) VALUES (22, '5', '2', 'Contador_D', 4, 1, 7, 1, 3, "
         "'15/01/2026', '31/12/2030')");
    const QString state = env.StateFile("5", "1");
    // The state file is named by connection 5 and plant 1, and holds CON22 with 3 tries. The reset
    // is expected in that file, and the stamp on plant 1 rather than on the meter's own plant 2.
    CreateStateFile(state, {{"CON11", 3}, {"CON12", 2}, {"CON22", 3}});
    TCalvastro3& main = env.Start();
    env.ClickPlant(1);
    env.SelectMeterRow(1);
    // Checks that row 1 of plant 2 really is meter 22 before Leer Ahora is triggered.
    QCOMPARE(main.StringGridContadores->item(1, 0)->text(), QString("22"));
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.Texts(), QStringList{"Meter 22 - Contador_D is read at the service's next check, within a "
                                            "minute: its tries of the day are back to 0 and plant 1 is marked "
                                            "changed."});
    QCOMPARE(Value(state, "SELECT intentos_dia FROM EmeterData WHERE cod_id_unique = 'CON22'"), QString("0"));
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
  }

  // A meter that cannot be read now is told why in one sentence, without the database's own
  // boxes; its plant is not marked and no state file is made.
  void leerAhoraSaysWhyNot_data() {
    // "none" leaves no state file. "other meter" writes a file whose only entry is CON12. In both
    // rows meter 11, row 0, is the one asked about.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("said");
    QTest::newRow("no state file yet")
        << "none"
        << "Meter 11 - Contador_A is not read now: its connection 5 has no state file %1 yet, which the service makes "
           "when it first reads that connection.";
    QTest::newRow("no tries in it yet")
        << "other meter" << "Meter 11 - Contador_A is not read now: the state file %1 holds no tries for it yet, as the "
                            "service has not tried it.";
  }
  void leerAhoraSaysWhyNot() {
    QFETCH(QString, state);
    QFETCH(QString, said);
    Env env;
    const QString file = env.StateFile("5", "1");
    // The file is removed in both rows, and then rewritten for "other meter" only.
    QFile::remove(file);
    if (state == "other meter") CreateStateFile(file, {{"CON12", 2}});
    TCalvastro3& main = env.Start();
    env.SelectMeterRow(0);
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Information);
    QCOMPARE(env.hooks.shown[0].text, said.arg(file));
    // A missing file is not created by the attempt, and in neither row is plant 1 stamped.
    QCOMPARE(QFile::exists(file), state != "none");
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // A meter the service will not read is told why, reason by reason as the service checks
  // them, instead of a promise; its tries and its plant are left as they were. A meter inside
  // its dates with something to read and a try a day is read.
  void leerAhoraSaysWhyAMeterIsNotRead_data() {
    QTest::addColumn<QString>("change");  // statements on the configuration
    QTest::addColumn<QString>("why");     // empty: it is read
    // Every meter statement targets id_cnt 12, the meter at grid row 1, which the test selects.
    const QString meter = "UPDATE t_meter_params_iec870 SET %1 WHERE id_cnt = 12";
    QTest::newRow("plant disabled") << "UPDATE t_Calvastro3_groups SET enabled = 0 WHERE cod_id_group = 1"
                                    << "plant 1 is disabled (\"Habilitado\" is not ticked)";
    QTest::newRow("connection inactive") << "UPDATE t_Calvastro3_connections SET conx_activa = 0 WHERE cod_id_conx = 5"
                                         << "its connection 5 is not active";
    QTest::newRow("connection deleted") << "DELETE FROM t_Calvastro3_connections WHERE cod_id_conx = 5"
                                        << "its connection 5 is not in the configuration";
    QTest::newRow("no connection") << meter.arg("cod_id_conx = ''") << "it has no connection";
    QTest::newRow("connection without a plant")
        << "UPDATE t_Calvastro3_connections SET cod_id_group = '' WHERE cod_id_conx = 5"
        << "its connection 5 has no plant";
    QTest::newRow("both dates today") << meter.arg("fecha_inicio = '10/03/2026', fecha_fin = '10/03/2026'")
                                      << "its \"Fecha FinLecturas\" 10/03/2026 is not after its \"Fecha Inicio "
                                         "Lecturas\" 10/03/2026, so no day is left to read it on";
    QTest::newRow("end passed") << meter.arg("fecha_fin = '09/03/2026'")
                                << "its \"Fecha FinLecturas\" 09/03/2026 has passed";
    QTest::newRow("start today") << meter.arg("fecha_inicio = '10/03/2026'")
                                 << "it is read only from 11/03/2026 on, the day after its \"Fecha Inicio Lecturas\"";
    QTest::newRow("end today") << meter.arg("fecha_fin = '10/03/2026'") << "";
    // Dates the service reads beside its own texts: a day number and an ISO date-time.
    QTest::newRow("end as a day number") << meter.arg("fecha_fin = 46092") << "";
    QTest::newRow("end passed as a day number")
        << meter.arg("fecha_fin = 46090") << "its \"Fecha FinLecturas\" 46090 has passed";
    QTest::newRow("end as an ISO date-time") << meter.arg("fecha_fin = '2026-03-11T08:00:00'") << "";
    QTest::newRow("end with words after it")
        << meter.arg("fecha_inicio = '01/03/2026', fecha_fin = '20/03/2026 soon'")
        << "its \"Fecha FinLecturas\" 20/03/2026 soon is not after its \"Fecha Inicio Lecturas\" 01/03/2026, so no "
           "day is left to read it on";
    QTest::newRow("nothing ticked") << meter.arg("curva_1 = 0, curva_3 = 0, cierres = 0")
                                    << "none of \"Curva Cuartihoraria\", \"Curva Horaria\", \"Curva Diaria\" and "
                                       "\"Cierre Mensual\" is ticked";
    QTest::newRow("closures without a contract")
        << meter.arg("curva_1 = 0, curva_3 = 0, Contrato_1 = 0, Contrato_3 = 0")
        << "its only reading, \"Cierre Mensual\", has none of \"Contrato1\", \"Contrato2\" and \"Contrato3\" ticked";
    QTest::newRow("events only") << meter.arg("curva_1 = 0, curva_3 = 0, cierres = 0, eventos = 1") << "";
    QTest::newRow("no tries") << meter.arg("reintentos_dia = 0")
                              << "its \"Reintentos\" is 0, so the service never tries it";
    // When more than one rule fails, the reasons are joined with "; " in the order that the rows
    // above list them.
    QTest::newRow("two reasons") << "UPDATE t_Calvastro3_groups SET enabled = 0 WHERE cod_id_group = 1; " +
                                        meter.arg("reintentos_dia = 0")
                                 << "plant 1 is disabled (\"Habilitado\" is not ticked); its \"Reintentos\" is 0, so "
                                    "the service never tries it";
    // The expected text uses the database layer's own message for "uno" read as an integer, so it
    // cannot drift from that layer's wording.
    QTest::newRow("a value the service cannot load")
        << meter.arg("pm = 'uno'") << "the service leaves it out: " + ConversionError("pm", "uno");
  }
  void leerAhoraSaysWhyAMeterIsNotRead() {
    QFETCH(QString, change);
    QFETCH(QString, why);
    Env env;
    // The change is applied to the configuration before start, so the window and Leer Ahora both
    // see it.
    Exec(env.config, change.toStdString());
    TCalvastro3& main = env.Start();
    env.SelectMeterRow(1);
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Information);
    const QString state = env.StateFile("5", "1");
    // An empty "why" means the meter is read. Its tries go to 0 and plant 1 is stamped, and the
    // test then stops.
    if (why.isEmpty()) {
      QVERIFY2(env.hooks.shown[0].text.startsWith("Meter 12 - Contador_B is read at the service's next check"),
               qPrintable(env.hooks.shown[0].text));
      QCOMPARE(Value(state, "SELECT intentos_dia FROM EmeterData WHERE cod_id_unique = 'CON12'"), QString("0"));
      QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
      return;
    }
    QCOMPARE(env.hooks.shown[0].text, "Meter 12 - Contador_B is not read now: " + why + ".");
    // Not read: CON12 keeps 2, its value before the action, and plant 1's stamp is unchanged.
    QCOMPARE(Value(state, "SELECT intentos_dia FROM EmeterData WHERE cod_id_unique = 'CON12'"), QString("2"));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // A meter without a name is named by its number alone, never with an empty name after it.
  void aMeterWithoutANameIsNamedByItsNumber() {
    Env env;
    // The empty name is combined with a disabled plant so that the "is not read now" text is
    // produced. The meter is then named "Meter 12", with no " - " after it.
    Exec(env.config, "UPDATE t_meter_params_iec870 SET description = '' WHERE id_cnt = 12; "
                     "UPDATE t_Calvastro3_groups SET enabled = 0 WHERE cod_id_group = 1");
    TCalvastro3& main = env.Start();
    env.SelectMeterRow(1);
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.Texts(),
             QStringList{"Meter 12 is not read now: plant 1 is disabled (\"Habilitado\" is not ticked)."});
  }

  // A save or a deletion keeps the plant and the meter the operator was on, so the grid's
  // next "Editar Contador" or "Leer Ahora" acts on them; when they are gone, on the one now in
  // their place, or the last one left.
  void aSaveOrDeletionKeepsTheSelection_data() {
    // Each data row carries only an index into SelectionCases(), and the case's name becomes the
    // row's name.
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < SelectionCases().size(); ++i) {
      QTest::newRow(SelectionCases()[i].name) << static_cast<int>(i);
    }
  }
  void aSaveOrDeletionKeepsTheSelection() {
    QFETCH(int, index);
    const SelectionCase& c = SelectionCases()[static_cast<std::size_t>(index)];
    Env env;
    TCalvastro3& main = env.Start();
    env.ClickPlant(c.plant);
    env.SelectMeterRow(c.row);
    // The answer is set to true before act runs, for the cases that ask a question.
    env.hooks.answers = {true};
    c.act(env);
    QCOMPARE(env.hooks.unexpectedWindows, 0);
    // No driver may be left waiting, and no unexpected window may have opened. Every window a case
    // prepared for must have opened.
    QVERIFY(env.hooks.drivers.empty());
    QCOMPARE(main.SelectedPlantText(), c.plantAfter);
    // The ID column of the selected row must hold the expected meter, or be empty when no meter is
    // left.
    QCOMPARE(main.SelectedMeterCell(TCalvastro3::kColId), c.meterAfter);
  }

  // A state file the update fails on: one box saying what failed, the database's text as its
  // detail; the plant is not marked, and the file is let go.
  void leerAhoraOnABrokenStateFileLetsItGo() {
    Env env;
    const QString state = env.StateFile("5", "1");
    // With EmeterData dropped, the update fails. Nothing is selected, so row 0, meter 11, is the
    // target.
    Exec(state, "DROP TABLE EmeterData");
    TCalvastro3& main = env.Start();
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
    QCOMPARE(env.hooks.shown[0].text,
             "Meter 11 - Contador_A is not read now: its tries of the day could not be reset in " + state + ".");
    // The box's text names the meter and the file, while the database's message appears only in
    // the detail.
    QVERIFY(env.hooks.shown[0].detail.contains("no such table"));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
    QCOMPARE(OpenHandlesTo(state), 0);
  }

  void gridColumnsKeepTheirShares() {
    Env env;
    TCalvastro3& main = env.Start();
    main.show();
    QTableWidget* grid = main.StringGridContadores;
    // Takes a snapshot of all eleven column widths, so that one comparison checks the whole row
    // against MeterGridColumnWidths for the grid's current width.
    auto widths = [grid] {
      std::array<int, 11> w{};
      for (int c = 0; c < 11; ++c) w[static_cast<std::size_t>(c)] = grid->columnWidth(c);
      return w;
    };
    QCOMPARE(widths(), mgmt::MeterGridColumnWidths(grid->width()));
    // A column dragged to 400 must go back to its share. QTRY_COMPARE retries while the event loop
    // runs, for when the widths are set again later rather than at once.
    grid->horizontalHeader()->resizeSection(1, 400);
    QTRY_COMPARE(widths(), mgmt::MeterGridColumnWidths(grid->width()));

    // Worked example of the layout: at 1300 by 760 the grid is 1300 + 16 - 240 = 1076 wide and the
    // button sits at x = 1156. The heights also depend on the menu bar's height.
    main.resize(1300, 760);
    QCOMPARE(grid->width(), 1300 + 16 - 240);
    QCOMPARE(grid->height(), 760 - main.menuBar()->height() + 59 - 160);
    QCOMPARE(main.TreeViewPlantas->height(), 760 - main.menuBar()->height() + 59 - 140);
    QCOMPARE(main.ButtonNuevoContador->x(), 1300 + 16 - 160);
    QCOMPARE(widths(), mgmt::MeterGridColumnWidths(grid->width()));
  }

  // Header cells silver, the selected row yellow, the others white.
  void gridColours() {
    Env env;
    TCalvastro3& main = env.Start();
    main.show();
    QTableWidget* grid = main.StringGridContadores;
    // Samples a pixel 3 pixels inside the right edge of column 4 and 3 pixels below the row's top.
    // That point stays clear of the cell's text, so it shows the row's background colour.
    auto colourOfRow = [grid](int row) {
      const QImage image = grid->viewport()->grab().toImage();
      return image.pixelColor(grid->columnViewportPosition(4) + grid->columnWidth(4) - 3,
                              grid->rowViewportPosition(row) + 3);
    };
    // Row 0 is current at start, so it is yellow and row 1 is white. Selecting row 1 swaps the
    // two.
    QCOMPARE(colourOfRow(0), QColor(255, 255, 0));
    QCOMPARE(colourOfRow(1), QColor(255, 255, 255));
    grid->selectRow(1);
    QCOMPARE(colourOfRow(0), QColor(255, 255, 255));
    QCOMPARE(colourOfRow(1), QColor(255, 255, 0));
    const QImage header = grid->horizontalHeader()->grab().toImage();
    // The header is sampled 5 pixels to the left of the end of column 1 and is expected to be
    // silver.
    QCOMPARE(header.pixelColor(grid->columnWidth(0) + grid->columnWidth(1) - 5, 5), QColor(192, 192, 192));
  }
};

// QTEST_MAIN supplies main, which creates the application and runs the slots. The .moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "mgmt_main_window_test.moc"
