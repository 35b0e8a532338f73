// The report settings window and the database upkeep window.
#include <QTest>

#include "management/report_settings.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TFormConfigBD;
using mgmt::TFormReporteAutomatico;

namespace {

// Drives the report settings window and the database upkeep window through their main-menu
// actions, then checks the configuration database they wrote. Each test builds an Env, may edit
// its database with Exec before Start, and sets the hook answers (chosen folder, question replies)
// before opening the window, because the window uses them while the drive callback runs. After the
// window is done, ReportRow, Stamp and Rows read back what was saved, which plants were marked
// changed, and the connection time-outs, while the hooks' shown list holds every message in order.
void OpenReports(Env& env, std::function<void(TFormReporteAutomatico&)> drive) {
  OpenThroughMenu(env, "ReporteAutomatico1", std::move(drive));
}

// Same path as OpenReports, through the ConfiguracionBD1 action, with drive run on the upkeep
// window.
void OpenUpkeep(Env& env, std::function<void(TFormConfigBD&)> drive) {
  OpenThroughMenu(env, "ConfiguracionBD1", std::move(drive));
}

// Reads the six report columns in a fixed order: day, folder, then the quarter-hourly, hourly,
// daily and monthly flags. The plant id is bound as a parameter, so one plant gives one row.
std::vector<QStringList> ReportRow(const Env& env, const std::string& plant) {
  return Rows(env.config,
              "SELECT AutoReportDay, AutoReportFolder, AutoReport_1, AutoReport_2, AutoReport_3, AutoReport_C "
              "FROM t_Calvastro3_groups WHERE cod_id_group = ?",
              {plant});
}

// The announcement for each column the upkeep adds; tests compare it exactly, including the
// trailing ": ".
QString Missing(const char* column) {
  return QStringLiteral("No existe el campo %1 de la tabla, se va a crear automaticamente: ").arg(column);
}

// The last message of a successful upkeep, after the time-outs are set.
const QString kTimeouts = "Actualizado el timeout de todas las conexiones a 10000";
// The confirmation the upkeep asks first; tests answer it with hooks.answers = {true}.
const QString kQuestion =
    "The timeout of all 3 connections will be set to 10000 ms, whatever each holds now, and the report and "
    "day-limit columns added where missing";

}  // namespace

class ReportUpkeepTest : public QObject {
  Q_OBJECT

 private slots:
  // Plant 2 is seeded with day 5, folder /srv/rep and flags 1,0,1,0. Toggling hourly and monthly
  // turns them into 1,1,1,1, and plant 1 stays as seeded.
  void reportSettingsAreLoadedAndSaved() {
    Env env;
    env.Start();
    // Set before opening, because the folder chooser reads it while the window is shown.
    env.hooks.folderAnswer = "/srv/nuevo";
    OpenReports(env, [&env](TFormReporteAutomatico& w) {
      QCOMPARE(w.windowTitle(), QString("Configuración Reporte Automatico"));
      QCOMPARE(Items(w.ComboBoxPlanta), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
      Pick(w.ComboBoxPlanta, "2 - Sur");
      QCOMPARE(w.EditAutoReportDay->text(), QString("5"));
      QCOMPARE(w.EditCarpetaReport->text(), QString("/srv/rep"));
      QVERIFY(w.CheckBoxActivarCuartihorario->isChecked());
      QVERIFY(!w.CheckBoxActivarHorario->isChecked());
      QVERIFY(w.CheckBoxActivarDiario->isChecked());
      QVERIFY(!w.CheckBoxActivarCierreMensual->isChecked());
      // 0 is inside the accepted range 0 to 31 and stands for no report.
      Type(w.EditAutoReportDay, "0");
      QTest::mouseClick(w.EditCarpetaReport, Qt::LeftButton);
      QCOMPARE(w.EditCarpetaReport->text(), QString("/srv/nuevo"));
      // The chooser was opened at "/".
      QCOMPARE(env.hooks.folderStarts, QStringList{"/"});
      Toggle(w.CheckBoxActivarHorario);
      Toggle(w.CheckBoxActivarCierreMensual);
      Click(w.ButtonGuardarReporteAuto);
      // A successful save closes the window.
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(ReportRow(env, "2"), (std::vector<QStringList>{{"0", "/srv/nuevo", "1", "1", "1", "1"}}));
    // Saving marks only the saved plant, with the fixture clock's fixed time.
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(ReportRow(env, "1"), (std::vector<QStringList>{{"5", "/srv/rep", "1", "0", "1", "0"}}));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // A day the service cannot use is refused, named, and nothing is written or marked.
  void aReportDayBeyondTheMonthIsRefused_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    // 32 is one past the accepted range. An empty field gets the "¡Faltan datos!" prefix as well.
    QTest::newRow("32") << "32" << "\"Dia Generación Reporte (0 = Desactivar)\" needs a whole number from 0 to 31.";
    QTest::newRow("empty") << ""
                           << "¡Faltan datos! \"Dia Generación Reporte (0 = Desactivar)\" needs a whole number from 0 "
                              "to 31.";
  }
  void aReportDayBeyondTheMonthIsRefused() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    Env env;
    env.Start();
    OpenReports(env, [&](TFormReporteAutomatico& w) {
      Pick(w.ComboBoxPlanta, "2 - Sur");
      // ExpectRefused types into the named field and clicks save, expecting the save to be
      // refused.
      ExpectRefused(w, "EditAutoReportDay", typed, w.ButtonGuardarReporteAuto);
    });
    QCOMPARE(env.hooks.Texts(), QStringList{message});
    QCOMPARE(ReportRow(env, "2"), (std::vector<QStringList>{{"5", "/srv/rep", "1", "0", "1", "0"}}));
    // A refused save leaves the mark untouched too.
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
  }

  // A folder the chooser gives is taken whole, however long its path.
  void aLongChosenFolderIsKeptWhole() {
    Env env;
    env.Start();
    // The folder is 305 characters: "/srv/" plus 300 letters.
    const QString folder = "/srv/" + QString(300, 'r');
    env.hooks.folderAnswer = folder;
    OpenReports(env, [](TFormReporteAutomatico& w) {
      Pick(w.ComboBoxPlanta, "2 - Sur");
      QTest::mouseClick(w.EditCarpetaReport, Qt::LeftButton);
      Click(w.ButtonGuardarReporteAuto);
    });
    // Compared in full, so any shortening of the saved path would fail here.
    QCOMPARE(Value(env.config, "SELECT AutoReportFolder FROM t_Calvastro3_groups WHERE cod_id_group = 2"), folder);
  }

  void aCancelledFolderChooserKeepsTheField() {
    Env env;
    env.Start();
    OpenReports(env, [](TFormReporteAutomatico& w) {
      Pick(w.ComboBoxPlanta, "1 - Norte");
      // No folderAnswer is set, so the chooser returns nothing and plant 1's folder stays in the
      // field.
      QTest::mouseClick(w.EditCarpetaReport, Qt::LeftButton);
      QCOMPARE(w.EditCarpetaReport->text(), QString("/srv/rep"));
    });
  }

  // The settings are a plant's: without one chosen, or with one typed that is not there, the
  // save says so in one sentence naming the list, with the focus on it, whatever the day; the
  // window stays open and nothing is written or marked.
  void withoutAChosenPlantNothingChanges_data() {
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("day");
    QTest::addColumn<QString>("said");
    // Shared by both rows without a plant, whatever the day field holds.
    const QString none = "¡Faltan datos! \"Seleccionar Grupo\" needs one of the plants of its list.";
    QTest::newRow("a day typed") << "" << "9" << none;
    QTest::newRow("no day either") << "" << "" << none;
    // 9 is not one of the three plants in the list.
    QTest::newRow("a plant that is not there") << "9" << "9"
                                               << "\"Seleccionar Grupo\" needs one of the plants of its list; there "
                                                  "is no plant 9.";
  }
  void withoutAChosenPlantNothingChanges() {
    QFETCH(QString, plant);
    QFETCH(QString, day);
    QFETCH(QString, said);
    Env env;
    env.Start();
    OpenReports(env, [&](TFormReporteAutomatico& w) {
      Type(w.EditAutoReportDay, day);
      ExpectRefused(w, "ComboBoxPlanta", plant, w.ButtonGuardarReporteAuto);
    });
    QCOMPARE(env.hooks.Texts(), QStringList{said});
    // All three plants are checked, so a write to any plant fails the test.
    for (const char* plant : {"1", "2", "3"}) {
      QCOMPARE(ReportRow(env, plant), (std::vector<QStringList>{{"5", "/srv/rep", "1", "0", "1", "0"}}));
      QCOMPARE(env.Stamp(plant), QString(kOldStamp));
    }
  }

  void anEmptiedPlantTextIsAListError() {
    Env env;
    env.Start();
    OpenReports(env, [&env](TFormReporteAutomatico& w) {
      // Typing "2" is enough to load plant 2's settings.
      Type(w.ComboBoxPlanta, "2");
      QCOMPARE(w.EditCarpetaReport->text(), QString("/srv/rep"));
      // Emptying the text makes the load fail with an index error, shown as the detail.
      QTest::keyClick(w.ComboBoxPlanta->lineEdit(), Qt::Key_Backspace);
      QCOMPARE(env.hooks.Texts(), QStringList{"The plant's report settings could not be loaded."});
      QCOMPARE(env.hooks.Details(), QStringList{"List index out of bounds (0)"});
    });
  }

  // On a database without the report columns the settings cannot be written, and the plant
  // is not marked changed either.
  void aFailedSaveDoesNotMarkThePlant() {
    // The older schema lacks the report columns, so just picking a plant already shows one
    // message.
    Env env({Schema::Older, true, {}});
    env.Start();
    OpenReports(env, [&env](TFormReporteAutomatico& w) {
      Pick(w.ComboBoxPlanta, "2 - Sur");
      QCOMPARE(env.hooks.shown.size(), std::size_t{1});
      Type(w.EditAutoReportDay, "3");
      Click(w.ButtonGuardarReporteAuto);
      QVERIFY(w.isVisible());
      // The second message is the save failure, and the window stays open.
      QCOMPARE(env.hooks.shown.size(), std::size_t{2});
      QCOMPARE(env.hooks.shown[1].text, QString("The report settings of plant 2 were not saved."));
      QVERIFY(env.hooks.shown[1].detail.contains("AutoReportDay"));
    });
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
  }

  // Each missing column is announced and added; existing rows read the defaults, every
  // connection's time-out becomes 10000, and every plant with a connection is marked changed:
  // the day limit its connections read is now 10 where the service took 7 without the column.
  void upkeepOnAnOlderDatabase() {
    Env env({Schema::Older, true, {}});
    env.Start();
    // Confirms the upkeep's question.
    env.hooks.answers = {true};
    OpenUpkeep(env, [](TFormConfigBD& w) {
      QCOMPARE(w.windowTitle(), QString("Configuración BD"));
      Click(w.ButtonActualizarBD);
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.questions, QStringList{kQuestion});
    QCOMPARE(env.hooks.Texts(),
             (QStringList{Missing("AutoReportDay"), Missing("AutoReportFolder"), Missing("AutoReport_1"),
                          Missing("AutoReport_2"), Missing("AutoReport_3"), Missing("AutoReport_C"),
                          Missing("READDAYSLIMIT"), kTimeouts}));
    for (const char* plant : {"1", "2", "3"}) {
      // Rows that existed before the columns were added read the defaults: day 0, empty folder,
      // all flags 0.
      QCOMPARE(ReportRow(env, plant), (std::vector<QStringList>{{"0", "", "0", "0", "0", "0"}}));
    }
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    // Plant 3 stays unmarked.
    QCOMPARE(env.Stamp("3"), QString(kOldStamp));
    // One DISTINCT row shows that every connection now has time-out 10000 and day limit 10.
    QCOMPARE(Rows(env.config, "SELECT DISTINCT timeout, ReadDaysLimit FROM t_Calvastro3_connections"),
             (std::vector<QStringList>{{"10000", "10"}}));
  }

  // Only the plants whose connections get another time-out are marked changed.
  void upkeepOnACurrentDatabase() {
    Env env;
    // Plant 2's connections already hold 10000 before the upkeep, so the upkeep changes nothing
    // for them and plant 2 stays unmarked.
    Exec(env.config, "UPDATE t_Calvastro3_connections SET timeout = 10000 WHERE cod_id_group = '2'");
    env.Start();
    env.hooks.answers = {true};
    OpenUpkeep(env, [](TFormConfigBD& w) { Click(w.ButtonActualizarBD); });
    QCOMPARE(env.hooks.Texts(), QStringList{kTimeouts});
    QCOMPARE(Rows(env.config, "SELECT DISTINCT timeout FROM t_Calvastro3_connections"),
             (std::vector<QStringList>{{"10000"}}));
    // On the current schema nothing is added, so the report settings keep their values.
    QCOMPARE(ReportRow(env, "1"), (std::vector<QStringList>{{"5", "/srv/rep", "1", "0", "1", "0"}}));
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
    QCOMPARE(env.Stamp("3"), QString(kOldStamp));
  }

  // A probe that fails because the table is missing still leads to the addition, which then
  // fails and stops the upkeep.
  void upkeepStopsAtAFailedAddition() {
    Env env;
    // With the groups table gone, the column probe fails and the addition that follows fails too.
    Exec(env.config, "DROP TABLE t_Calvastro3_groups");
    env.Start();
    // Drops the messages recorded during Start, so only the upkeep's messages are counted.
    env.hooks.Clear();
    env.hooks.answers = {true};
    OpenUpkeep(env, [](TFormConfigBD& w) { Click(w.ButtonActualizarBD); });
    // Only two messages: the first announcement and the error. The upkeep stopped there.
    QCOMPARE(env.hooks.shown.size(), std::size_t{2});
    QCOMPARE(env.hooks.shown[0].text, Missing("AutoReportDay"));
    QCOMPARE(env.hooks.shown[1].kind, Shown::Error);
    // The time-outs keep 5000, so the time-out step never ran.
    QCOMPARE(Rows(env.config, "SELECT DISTINCT timeout FROM t_Calvastro3_connections"),
             (std::vector<QStringList>{{"5000"}}));
  }
};

QTEST_MAIN(ReportUpkeepTest)
#include "mgmt_report_upkeep_test.moc"
