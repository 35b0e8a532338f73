// The main window: start-up with good and broken settings, the plant tree and the meter grid,
// the menus and what they open, "Leer Ahora" on a meter's state file.
#include <QHeaderView>
#include <QMenuBar>
#include <QTest>

#include "management/about_box.h"
#include "management/readings_window.h"
#include "management/texts.h"
#include "mgmt_fixture.h"
#include "version.h"

using namespace calv;
using namespace calv::mgmttest;

namespace {

QAction* Action(TCalvastro3& main, const char* name) {
  auto* a = main.findChild<QAction*>(QString::fromLatin1(name));
  if (a == nullptr) qFatal("no action %s", name);
  return a;
}

QStringList TreeTexts(TCalvastro3& main) {
  QStringList out;
  for (int i = 0; i < main.TreeViewPlantas->topLevelItemCount(); ++i) out << main.TreeViewPlantas->topLevelItem(i)->text(0);
  return out;
}

QStringList Headers(QTableWidget* grid) {
  QStringList out;
  for (int c = 0; c < grid->columnCount(); ++c) {
    out << (grid->horizontalHeaderItem(c) != nullptr ? grid->horizontalHeaderItem(c)->text() : QString());
  }
  return out;
}

const QStringList kMeterHeaders = {"ID",   "Nombre Contador", "Conexión", "Dir Enlace", "PM",  "Pass",
                                   "Cuart.", "Horaria",       "Diaria",   "Mensual",    "Cups"};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void startsOnTheSettingsFile() {
    Env env;
    TCalvastro3& main = env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(main.windowTitle(), QStringLiteral("Calvastro3 Ver %1.%2.%3.0")
                                     .arg(CALV_VERSION_MAJOR)
                                     .arg(CALV_VERSION_MINOR)
                                     .arg(CALV_VERSION_PATCH));
    QCOMPARE(main.RutaGeneral, env.root + "/");
    QCOMPARE(main.RutaBDConfig, env.config);
    QCOMPARE(main.RutaBDLecturas, env.readings);

    QCOMPARE(TreeTexts(main), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
    QCOMPARE(main.SelectedPlantText(), QString("1 - Norte"));
    QCOMPARE(Headers(main.StringGridContadores), kMeterHeaders);
    const std::vector<QStringList> expected = {
        {"11", "Contador_A", "5", "1", "1", "7", "1", "0", "1", "1", "ES0011"},
        {"12", "Contador_B", "5", "2", "1", "7", "1", "0", "1", "1", "ES0012"}};
    QCOMPARE(env.Grid(), expected);
    QCOMPARE(main.StringGridContadores->currentRow(), 0);

    QStringList menus;
    for (QAction* m : main.menuBar()->actions()) {
      menus << m->text();
      for (QAction* a : m->menu()->actions()) menus << "  " + a->text();
    }
    QCOMPARE(menus, (QStringList{"Plantas", "  Gestionar Plantas", "  Gestionar Conexiones", "  Gestionar Contadores",
                                 "Configuración", "  Consola Administrador", "  Reporte Automatico",
                                 "  Configuración BD", "Ayuda", "  Acerca de ..."}));
    QStringList popup;
    for (QAction* a : main.PopupMenuGrid->actions()) popup << a->text();
    QCOMPARE(popup, (QStringList{"Editar Contador", "Mostrar Medidas", "Mostrar Consola", "Leer Ahora"}));
    QCOMPARE(main.ButtonNuevoContador->text(), QString("Nuevo Contador"));
  }

  // Every path reads "Error": the configuration and readings databases are reported, each
  // window made at start reports its own failure, and the main window opens empty.
  void startsWithoutItsSettings_data() {
    QTest::addColumn<QString>("settings");
    QTest::newRow("no section") << "[Otra]\nRutaBDConfig=/x\n";
    QTest::newRow("no file") << "";
  }
  void startsWithoutItsSettings() {
    QFETCH(QString, settings);
    Env env;
    if (settings.isEmpty()) {
      QFile::remove(env.ini);
    } else {
      env.WriteSettings(settings);
    }
    QDir::setCurrent(env.root);  // "Error" is a relative path; no such file here
    TCalvastro3& main = env.Start();
    QCOMPARE(main.RutaGeneral, QString("Error"));
    QCOMPARE(main.RutaBDConfig, QString("Error"));
    QCOMPARE(main.RutaBDLecturas, QString("Error"));

    std::vector<Shown::Kind> kinds;
    for (const Shown& s : env.hooks.shown) kinds.push_back(s.kind);
    // Configuration database, tree load, readings window (connection and query), meter
    // editor, meter deletion window, report settings window.
    const std::vector<Shown::Kind> expected = {Shown::Message, Shown::Error, Shown::Message, Shown::Error,
                                               Shown::Error,   Shown::Error, Shown::Error};
    QCOMPARE(kinds, expected);
    QVERIFY(env.hooks.shown[0].text.startsWith("Exception raised with message:SQLite: cannot open Error"));
    QCOMPARE(main.TreeViewPlantas->topLevelItemCount(), 0);
    QCOMPARE(Headers(main.StringGridContadores), QStringList(11, QString()));
    QVERIFY(!QFile::exists(env.root + "/Error"));
  }

  void readingsDatabaseThatCannotBeOpenedIsReportedAtStart() {
    Env env;
    QFile::remove(env.readings);
    env.Start();
    QCOMPARE(env.hooks.shown.size(), std::size_t{2});
    QVERIFY(env.hooks.shown[0].text.startsWith("Exception raised with message:SQLite: cannot open " + env.readings));
    QCOMPARE(env.hooks.shown[1].kind, Shown::Error);
    QVERIFY(!QFile::exists(env.readings));
  }

  // A plant's meters replace the grid's; a plant without meters leaves the rows, emptied.
  void clickingPlantsShowsTheirMeters() {
    Env env;
    TCalvastro3& main = env.Start();
    env.ClickPlant(1);
    QCOMPARE(env.Grid(), (std::vector<QStringList>{{"21", "Contador_C", "7", "3", "1", "7", "1", "0", "1", "1", "ES0021"}}));
    env.ClickPlant(0);
    QCOMPARE(main.StringGridContadores->rowCount(), 2);
    env.ClickPlant(2);
    QCOMPARE(env.Grid(), (std::vector<QStringList>{QStringList(11, QString()), QStringList(11, QString())}));
    QCOMPARE(main.SelectedPlantText(), QString("3 - Vacia"));
  }

  // One click on another plant runs its meter query once: a failing query is reported once.
  void oneClickOnAPlantRunsItsQueryOnce() {
    Env env;
    TCalvastro3& main = env.Start();
    QVERIFY(env.hooks.shown.empty());
    Exec(env.config, "DROP TABLE t_meter_params_iec870");
    env.ClickPlant(1);
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
    QCOMPARE(main.SelectedPlantText(), QString("2 - Sur"));
  }

  void firstPlantWithoutMetersLeavesOnlyTheHeader() {
    Env env;
    Exec(env.config, "DELETE FROM t_meter_params_iec870 WHERE cod_id_group = '1'");
    TCalvastro3& main = env.Start();
    QCOMPARE(main.StringGridContadores->rowCount(), 0);
    QCOMPARE(Headers(main.StringGridContadores), kMeterHeaders);
    // Nothing to show, nothing to read.
    Action(main, "MostrarMedidas1")->trigger();
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.titles.size(), 0);
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  void emptyPlantTableOpensReadingsOfNoMeter() {
    Env env({Schema::Current, false, {}});
    TCalvastro3& main = env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(main.TreeViewPlantas->topLevelItemCount(), 0);
    QCOMPARE(main.StringGridContadores->rowCount(), 4);
    QCOMPARE(Headers(main.StringGridContadores), kMeterHeaders);
    main.StringGridContadores->selectRow(0);
    env.hooks.Expect<mgmt::TFormMeter>([](mgmt::TFormMeter& w) {
      QCOMPARE(mgmt::TFormMeter::iIDContadorActualMeterData, QString());
      QCOMPARE(w.StringGridMeter->rowCount(), 0);
    });
    Action(main, "MostrarMedidas1")->trigger();
    QCOMPARE(env.hooks.titles, QStringList{"Medidas. Planta: . Contador: "});
    // Without a plant there is no meter to read now or to edit.
    Action(main, "LeerAhora1")->trigger();
    Action(main, "EditarContador1")->trigger();
    QCOMPARE(env.hooks.titles.size(), 1);
    QVERIFY(env.hooks.shown.empty());
  }

  void readingsWindowTitles() {
    Env env;
    TCalvastro3& main = env.Start();
    env.SelectMeterRow(1);
    env.hooks.Expect<mgmt::TFormMeter>([](mgmt::TFormMeter& w) {
      QCOMPARE(mgmt::TFormMeter::iIDContadorActualMeterData, QString("12"));
      QCOMPARE(w.StringGridMeter->rowCount(), 1);  // its daily reading of 09/03
    });
    Action(main, "MostrarMedidas1")->trigger();
    env.hooks.Expect<mgmt::TFormMeter>([](mgmt::TFormMeter&) {});
    const QRect cell = main.StringGridContadores->visualItemRect(main.StringGridContadores->item(0, 1));
    main.show();
    QTest::mouseClick(main.StringGridContadores->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(main.StringGridContadores->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(env.hooks.titles, (QStringList{"Medidas. Planta: 1 - Norte. Contador: Contador_B",
                                            "Medidas - Planta: 1 - Norte - Contador: Contador_A"}));
    QCOMPARE(env.hooks.unexpectedWindows, 0);
  }

  void menusOpenTheirWindows() {
    Env env;
    TCalvastro3& main = env.Start();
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
    QCOMPARE(env.consoles.adminRequests, 1);
    QCOMPARE(env.hooks.titles.size(), 0);  // nothing to show yet

    env.consoles.withWindow = true;
    env.hooks.drivers.push_back([](QDialog&) {});
    env.hooks.drivers.push_back([](QDialog&) {});
    Action(main, "ConsolaAdministrador1")->trigger();
    env.SelectMeterRow(1);
    Action(main, "MostrarConsola1")->trigger();
    QCOMPARE(env.hooks.titles, (QStringList{"Consola", "Consola. Planta: 1 - Norte. Contador: Contador_B"}));
    QCOMPARE(env.consoles.targets.size(), std::size_t{1});
    QCOMPARE(env.consoles.targets[0].plantId, QString("1"));
    QCOMPARE(env.consoles.targets[0].meterId, QString("12"));
    QCOMPARE(env.consoles.targets[0].conxId, QString("5"));

    env.consoles.failCreation = true;
    Action(main, "MostrarConsola1")->trigger();
    QCOMPARE(env.hooks.Texts(), QStringList{"Error al crear ConsolaPlanta"});
  }

  // Leer Ahora gives the meter back its tries of the day and marks its plant changed; the
  // state file is not held afterwards.
  void leerAhoraResetsTheTriesOfTheDay() {
    Env env;
    TCalvastro3& main = env.Start();
    env.SelectMeterRow(1);
    Action(main, "LeerAhora1")->trigger();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    const QString state = env.StateFile("5", "1");
    QCOMPARE(Rows(state, "SELECT cod_id_unique, intentos_dia FROM EmeterData ORDER BY cod_id_unique"),
             (std::vector<QStringList>{{"CON11", "3"}, {"CON12", "0"}}));
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
    QCOMPARE(OpenHandlesTo(state), 0);
  }

  void leerAhoraWithoutAStateFile() {
    Env env;
    TCalvastro3& main = env.Start();
    env.ClickPlant(1);  // meter 21 on connection 7: no state file yet
    env.SelectMeterRow(0);
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.shown.size(), std::size_t{2});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Message);
    QVERIFY(env.hooks.shown[0].text.startsWith("Error al conectar con la BD de Common:"));
    QCOMPARE(env.hooks.shown[1].kind, Shown::Error);
    QVERIFY(!QFile::exists(env.StateFile("7", "2")));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
  }

  // A state file the update fails on: the plant is not marked, and the file is let go.
  void leerAhoraOnABrokenStateFileLetsItGo() {
    Env env;
    const QString state = env.StateFile("5", "1");
    Exec(state, "DROP TABLE EmeterData");
    TCalvastro3& main = env.Start();
    Action(main, "LeerAhora1")->trigger();
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
    QVERIFY(env.hooks.shown[0].text.contains("no such table"));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
    QCOMPARE(OpenHandlesTo(state), 0);
  }

  void gridColumnsKeepTheirShares() {
    Env env;
    TCalvastro3& main = env.Start();
    main.show();
    QTableWidget* grid = main.StringGridContadores;
    auto widths = [grid] {
      std::array<int, 11> w{};
      for (int c = 0; c < 11; ++c) w[static_cast<std::size_t>(c)] = grid->columnWidth(c);
      return w;
    };
    QCOMPARE(widths(), mgmt::MeterGridColumnWidths(grid->width()));
    grid->horizontalHeader()->resizeSection(1, 400);
    QTRY_COMPARE(widths(), mgmt::MeterGridColumnWidths(grid->width()));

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
    auto colourOfRow = [grid](int row) {
      const QImage image = grid->viewport()->grab().toImage();
      return image.pixelColor(grid->columnViewportPosition(4) + grid->columnWidth(4) - 3,
                              grid->rowViewportPosition(row) + 3);
    };
    QCOMPARE(colourOfRow(0), QColor(255, 255, 0));
    QCOMPARE(colourOfRow(1), QColor(255, 255, 255));
    grid->selectRow(1);
    QCOMPARE(colourOfRow(0), QColor(255, 255, 255));
    QCOMPARE(colourOfRow(1), QColor(255, 255, 0));
    const QImage header = grid->horizontalHeader()->grab().toImage();
    QCOMPARE(header.pixelColor(grid->columnWidth(0) + grid->columnWidth(1) - 5, 5), QColor(192, 192, 192));
  }
};

QTEST_MAIN(MainWindowTest)
#include "mgmt_main_window_test.moc"
