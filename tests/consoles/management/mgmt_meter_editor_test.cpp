// The meter editor (new and changed meters) and the meter deletion window.
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "management/meter_editor.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TFormGestionContadores;
using mgmt::TFormNuevaPlanta;

namespace {

// The order of these columns fixes the order of cells in each list MeterRow returns, so every
// expected row below follows it: cod_id_group first, then cod_id_conx, cups, description and so
// on, ending with reintentos_dia and eventos.
const std::string kColumns =
    "cod_id_group, cod_id_conx, cups, description, direnlace, pm, password, curva_1, curva_2, curva_3, cierres, "
    "cierres_dia, contrato_1, contrato_2, contrato_3, fecha_inicio, fecha_fin, reintentos_dia, eventos";

// Binds id as a parameter and returns one list of cells per matching row of t_meter_params_iec870.
// An empty vector means there is no such meter, so comparing against a single-row vector also
// proves the meter is there exactly once.
std::vector<QStringList> MeterRow(const Env& env, const std::string& id) {
  return Rows(env.config, "SELECT " + kColumns + " FROM t_meter_params_iec870 WHERE id_cnt = ?", {id});
}

// Queues drive for the next TFormNuevaPlanta that opens, then clicks the main window's new-meter
// button. The two checks after the click fail the test if another window appeared or if the queued
// driver was never used, which would mean the editor did not open.
void NewMeter(Env& env, std::function<void(TFormNuevaPlanta&)> drive) {
  env.hooks.Expect<TFormNuevaPlanta>(std::move(drive));
  Click(env.main->ButtonNuevoContador);
  QCOMPARE(env.hooks.unexpectedWindows, 0);
  QVERIFY(env.hooks.drivers.empty());
}

// The grid row is selected before the menu action because the editor loads whichever meter the
// grid has chosen. row is a grid index, not a meter identifier: row 1 of the first plant shown is
// meter 12 in modificarLoadsAndSavesTheSelectedMeter.
void EditMeter(Env& env, int row, std::function<void(TFormNuevaPlanta&)> drive) {
  env.SelectMeterRow(row);
  OpenThroughMenu(env, "EditarContador1", std::move(drive));
}

// Opens the meter deletion window through its menu entry, with drive running while it is shown.
void DeleteWindow(Env& env, std::function<void(TFormGestionContadores&)> drive) {
  OpenThroughMenu(env, "GestionarContadores1", std::move(drive));
}

// Gives a new meter every field it needs to be saved: plant 2, connection 7 (which belongs to
// plant 2), and a link address, PM and key inside their ranges. badInputIsRefused starts from
// this, so the one field it spoils is the only reason for a refusal.
void FillRequired(TFormNuevaPlanta& w) {
  Pick(w.ComboBoxPlanta, "2 - Sur");
  Pick(w.ComboBoxConexion, "7 - Linea_sur");
  Type(w.EditEnlace, "4");
  Type(w.EditPM, "2");
  Type(w.EditPass, "1234");
}

}  // namespace

// Each slot builds its own Env and starts the main window itself, so no test sees another's
// writes. The fixture's today is 10/03/2026, which is the pickers' default date, and 10-03-2026
// 12:34:56 is the stamp a plant gets when it is marked changed.
class MeterEditorTest : public QObject {
  Q_OBJECT

 private slots:
  // The meter saved here gets identifier 22, and MeterRow reads it back under that number.
  void nuevoContadorAddsAMeter() {
    Env env;
    env.Start();
    NewMeter(env, [](TFormNuevaPlanta& w) {
      QCOMPARE(w.windowTitle(), QString("Nuevo Contador"));
      QCOMPARE(w.ButtonAfegirNovaInst->text(), QString("Añadir"));
      QCOMPARE(Items(w.ComboBoxPlanta), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
      QCOMPARE(Items(w.ComboBoxConexion), (QStringList{"5 - Linea_norte", "6 - Modem_norte", "7 - Linea_sur"}));
      QCOMPARE(w.ComboBoxPlanta->currentText(), QString());
      // The identifier field is disabled for a new meter, so the operator never types one.
      QVERIFY(!w.EditIDContador->isEnabled());
      QCOMPARE(w.EditEnlace->toolTip(), QString("Dirección de enlace del contador"));
      QCOMPARE(w.DateTimePickerInicio->date(), QDate(2026, 3, 10));
      QCOMPARE(w.DateTimePickerFin->date(), QDate(2026, 3, 10));
      QCOMPARE(w.EditDiaLecturaMensual->text(), QString("1"));
      QCOMPARE(w.EditReintentosDia->text(), QString("3"));

      FillRequired(w);
      Type(w.EditNombreCont, "Contador Nuevo");
      // The double quote in the CUPS is stored as typed ("ES\"99" in the expected row), while the
      // space in the name is stored as an underscore ("Contador_Nuevo").
      Type(w.EditCups, "ES\"99");
      // The three toggled boxes become the "1"s of curva_2, cierres and contrato_2 in the expected
      // row; every box left alone is stored as "0".
      Toggle(w.CheckBoxCurvaHoraria);
      Toggle(w.CheckBoxCierreMensual);
      Toggle(w.CheckBoxContrato2);
      Type(w.EditDiaLecturaMensual, "7");
      Type(w.EditReintentosDia, "5");
      // The start date is moved to 1 January so that the end date, left at today, is after it.
      // With both dates left at today the save would be followed by the "will not read" sentence,
      // and shown would not be empty.
      w.DateTimePickerInicio->setDate(QDate(2026, 1, 1));
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    // If shown is not empty, the failure message lists every text that was shown, joined with " |
    // ".
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // After the save, the main window's AccionNuevoContador holds the editor button's text:
    // "Añadir" here and "Modificar" after an edit.
    QCOMPARE(env.main->AccionNuevoContador, QString("Añadir"));
    // A new meter's eventos cell is an empty string, whereas the stored meter 12 read back in the
    // edit test has "0".
    QCOMPARE(MeterRow(env, "22"), (std::vector<QStringList>{{"2", "7", "ES\"99", "Contador_Nuevo", "4", "2", "1234", "0",
                                                             "1", "0", "1", "7", "0", "1", "0", "01/01/2026",
                                                             "10/03/2026", "5", ""}}));
    // Only plant 2, the new meter's plant, gets the new stamp; plant 1 keeps kOldStamp.
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // A meter saved as asked that the service will never read is told so, with the reasons, in
  // one sentence after the save; one it reads later (its start date is today) or at its next
  // check is not.
  void aSavedMeterTheServiceWillNotReadIsTold_data() {
    QTest::addColumn<QString>("change");  // on the configuration, before the editor opens
    QTest::addColumn<QDate>("start");
    QTest::addColumn<QDate>("end");
    QTest::addColumn<QString>("tries");
    QTest::addColumn<QString>("why");  // empty: nothing is said
    // This matches the fixture's today, the date the pickers start at.
    const QDate today(2026, 3, 10);
    // An end date equal to the start date already leaves no day to read on, so the end must be
    // strictly after the start.
    QTest::newRow("dates left at today")
        << "" << today << today << "3"
        << "its \"Fecha FinLecturas\" 10/03/2026 is not after its \"Fecha Inicio Lecturas\" 10/03/2026, so no day is "
           "left to read it on";
    QTest::newRow("end before start") << "" << today << QDate(2026, 3, 1) << "3"
                                      << "its \"Fecha FinLecturas\" 01/03/2026 is not after its \"Fecha Inicio "
                                         "Lecturas\" 10/03/2026, so no day is left to read it on";
    // An end date of 9 March has passed on 10 March, even though the start date before it is
    // valid.
    QTest::newRow("end passed") << "" << QDate(2026, 1, 1) << QDate(2026, 3, 9) << "3"
                                << "its \"Fecha FinLecturas\" 09/03/2026 has passed";
    // Starting today with a later end date is silent, since the meter will be read from that day
    // on.
    QTest::newRow("read from tomorrow") << "" << today << QDate(2027, 1, 1) << "3"
                                        << "";
    // An end date of today is not yet passed, so a meter that started earlier is still read at the
    // service's next check.
    QTest::newRow("read at the next check") << "" << QDate(2026, 1, 1) << today << "3"
                                            << "";
    QTest::newRow("no tries") << "" << QDate(2026, 1, 1) << QDate(2027, 1, 1) << "0"
                              << "its \"Reintentos\" is 0, so the service never tries it";
    // This statement runs on the configuration before Start, so the main window loads plant 2 as
    // disabled.
    QTest::newRow("plant disabled") << "UPDATE t_Calvastro3_groups SET enabled = 0 WHERE cod_id_group = 2"
                                    << QDate(2026, 1, 1) << QDate(2027, 1, 1) << "3"
                                    << "plant 2 is disabled (\"Habilitado\" is not ticked)";
    QTest::newRow("connection inactive") << "UPDATE t_Calvastro3_connections SET conx_activa = 0 WHERE cod_id_conx = 7"
                                         << QDate(2026, 1, 1) << QDate(2027, 1, 1) << "3"
                                         << "its connection 7 is not active";
  }
  void aSavedMeterTheServiceWillNotReadIsTold() {
    QFETCH(QString, change);
    QFETCH(QDate, start);
    QFETCH(QDate, end);
    QFETCH(QString, tries);
    QFETCH(QString, why);
    Env env;
    // The change has to run before Start, because the plant and connection lists are read when the
    // main window starts.
    if (!change.isEmpty()) Exec(env.config, change.toStdString());
    env.Start();
    NewMeter(env, [&](TFormNuevaPlanta& w) {
      FillRequired(w);
      Type(w.EditNombreCont, "Contador Nuevo");
      Toggle(w.CheckBoxCurvaHoraria);
      w.DateTimePickerInicio->setDate(start);
      w.DateTimePickerFin->setDate(end);
      Type(w.EditReintentosDia, tries);
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    // The meter is saved in every row of the table; the sentence only informs the operator and
    // never stops the save.
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE id_cnt = 22"), 1);
    if (why.isEmpty()) {
      QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
      return;
    }
    // The sentence is checked whole: exactly one Information message, naming the meter by its
    // identifier and its stored name, then the row's reason, then a full stop.
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Information);
    QCOMPARE(env.hooks.shown[0].text,
             "Meter 22 - Contador_Nuevo is saved, but the service will not read it: " + why + ".");
  }

  // Each refused field writes nothing, leaves the window open, names the field and its rule
  // in one message and gets the focus. A row starts from a usable new meter and changes one
  // field, which keeps every key typed into it.
  void badInputIsRefused_data() {
    // field is the objectName of the widget to spoil; ExpectRefused receives it together with the
    // text to type and the button to click.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    // An empty field gets the "¡Faltan datos!" prefix before its rule, while a wrong value such as
    // "1a2" names only the rule.
    QTest::newRow("no link address") << "EditEnlace" << ""
                                     << "¡Faltan datos! \"Dir Enlace\" needs a whole number from 0 to 65535.";
    QTest::newRow("link address not a number") << "EditEnlace" << "1a2"
                                                << "\"Dir Enlace\" needs a whole number from 0 to 65535.";
    QTest::newRow("link address too high") << "EditEnlace" << "65536"
                                           << "\"Dir Enlace\" needs a whole number from 0 to 65535.";
    QTest::newRow("no measuring point") << "EditPM" << "" << "¡Faltan datos! \"PM\" needs a whole number from 0 to 65535.";
    QTest::newRow("measuring point too high") << "EditPM" << "99999" << "\"PM\" needs a whole number from 0 to 65535.";
    QTest::newRow("no key") << "EditPass" << "" << "¡Faltan datos! \"Pass\" needs a whole number from 0 to 2147483647.";
    // 2147483648 is one past the key's upper bound of 2147483647.
    QTest::newRow("key too high") << "EditPass" << "2147483648" << "\"Pass\" needs a whole number from 0 to 2147483647.";
    QTest::newRow("no plant") << "ComboBoxPlanta" << "" << "¡Faltan datos! \"Planta\" needs one of the plants of its list.";
    // "9" is typed text, not an item of the list; the message quotes the number it found.
    QTest::newRow("unknown plant") << "ComboBoxPlanta" << "9"
                                   << "\"Planta\" needs one of the plants of its list; there is no plant 9.";
    QTest::newRow("no connection") << "ComboBoxConexion" << ""
                                   << "¡Faltan datos! \"Conexión\" needs one of the connections of its list.";
    // FillRequired picked plant 2, so plant 1's connection 5 is refused even though it is in the
    // list.
    QTest::newRow("another plant's connection")
        << "ComboBoxConexion" << "5 - Linea_norte"
        << "\"Conexión\" needs a connection of plant 2; connection 5 belongs to plant 1.";
    // The closure day's range is 1 to 30, so 0 and 31 are both refused, as is a value that is not
    // a number.
    QTest::newRow("closure day zero") << "EditDiaLecturaMensual" << "0"
                                      << "\"Dia Lectura Cierre Mensual\" needs a whole number from 1 to 30.";
    QTest::newRow("closure day 31") << "EditDiaLecturaMensual" << "31"
                                    << "\"Dia Lectura Cierre Mensual\" needs a whole number from 1 to 30.";
    QTest::newRow("closure day not a number")
        << "EditDiaLecturaMensual" << "x"
        << "\"Dia Lectura Cierre Mensual\" needs a whole number from 1 to 30.";
    QTest::newRow("no retries") << "EditReintentosDia" << ""
                                << "¡Faltan datos! \"Reintentos\" needs a whole number from 0 to 99.";
  }
  void badInputIsRefused() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    Env env;
    env.Start();
    NewMeter(env, [&](TFormNuevaPlanta& w) {
      FillRequired(w);
      ExpectRefused(w, field, typed, w.ButtonAfegirNovaInst);
    });
    // Exactly one Information message is shown, holding the field's text from the data row.
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Information);
    QCOMPARE(env.hooks.shown[0].text, message);
    // The table still holds the fixture's three meters, and plant 2 keeps its old stamp, so a
    // refusal neither writes nor marks anything.
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870"), 3);
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
  }

  void modificarLoadsAndSavesTheSelectedMeter() {
    Env env;
    env.Start();
    // With the default plant shown, grid row 1 is meter 12 of plant 1.
    EditMeter(env, 1, [](TFormNuevaPlanta& w) {
      QCOMPARE(w.ButtonAfegirNovaInst->text(), QString("Modificar"));
      QCOMPARE(w.ComboBoxPlanta->currentText(), QString("1 - Norte"));
      QCOMPARE(w.EditIDContador->text(), QString("12"));
      // The connection list shows the bare stored value "5", not its list text "5 - Linea_norte".
      QCOMPARE(w.ComboBoxConexion->currentText(), QString("5"));
      QCOMPARE(w.EditCups->text(), QString("ES0012"));
      QCOMPARE(w.EditNombreCont->text(), QString("Contador_B"));
      QCOMPARE(w.EditEnlace->text(), QString("2"));
      QCOMPARE(w.EditPM->text(), QString("1"));
      QCOMPARE(w.EditPass->text(), QString("7"));
      QVERIFY(w.CheckBoxCurvaCuartihoraria->isChecked());
      QVERIFY(!w.CheckBoxCurvaHoraria->isChecked());
      QVERIFY(w.CheckBoxCurvaDiaria->isChecked());
      QVERIFY(w.CheckBoxCierreMensual->isChecked());
      QCOMPARE(w.EditDiaLecturaMensual->text(), QString("5"));
      QVERIFY(w.CheckBoxContrato1->isChecked());
      QVERIFY(!w.CheckBoxContrato2->isChecked());
      QVERIFY(w.CheckBoxContrato3->isChecked());
      QCOMPARE(w.DateTimePickerInicio->date(), QDate(2026, 1, 15));
      QCOMPARE(w.DateTimePickerFin->date(), QDate(2026, 12, 31));
      QCOMPARE(w.EditReintentosDia->text(), QString("3"));
      Type(w.EditNombreCont, "Contador B2");
      // CurvaDiaria was ticked, so toggling it clears it: curva_3 becomes "0", while curva_1 stays
      // "1".
      Toggle(w.CheckBoxCurvaDiaria);
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // Only description and curva_3 differ from the stored row; the other cells, eventos "0"
    // included, are written back unchanged.
    QCOMPARE(MeterRow(env, "12"), (std::vector<QStringList>{{"1", "5", "ES0012", "Contador_B2", "2", "1", "7", "1", "0",
                                                             "0", "1", "5", "1", "0", "1", "15/01/2026", "31/12/2026",
                                                             "3", "0"}}));
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.main->AccionNuevoContador, QString("Modificar"));
  }

  // The plant a meter leaves stops reading it at the service's next check too. The meter
  // moves with a connection of its new plant.
  void aMeterMovedToAnotherPlantMarksBoth() {
    Env env;
    env.Start();
    // After ClickPlant(1), grid row 0 holds meter 21, which belongs to plant 2.
    env.ClickPlant(1);
    EditMeter(env, 0, [](TFormNuevaPlanta& w) {
      QCOMPARE(w.EditIDContador->text(), QString("21"));
      Pick(w.ComboBoxPlanta, "1 - Norte");
      // A connection of the new plant is picked as well, because a connection belonging to another
      // plant is refused.
      Pick(w.ComboBoxConexion, "5 - Linea_norte");
      Click(w.ButtonAfegirNovaInst);
    });
    // Joining both columns with '|' reads the plant and the connection as one value, so "1|5"
    // checks both at once.
    QCOMPARE(Value(env.config, "SELECT cod_id_group || '|' || cod_id_conx FROM t_meter_params_iec870 WHERE id_cnt = 21"),
             QString("1|5"));
    // Both plant 2, which the meter left, and plant 1, which it joined, get the new stamp; plant 3
    // keeps its old one.
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("3"), QString(kOldStamp));
  }

  // The plant cannot be marked changed: the meter's change is not kept either, so the
  // service never misses a change it was not told about.
  void aChangeWhosePlantCannotBeMarkedIsNotKept() {
    Env env;
    // This trigger makes every update of t_Calvastro3_groups fail with 'not marked', so the save
    // cannot mark the plant.
    Exec(env.config,
         "CREATE TRIGGER no_marks BEFORE UPDATE ON t_Calvastro3_groups BEGIN SELECT RAISE(ABORT, 'not marked'); END");
    env.Start();
    EditMeter(env, 0, [](TFormNuevaPlanta& w) {
      Type(w.EditNombreCont, "Otro");
      Click(w.ButtonAfegirNovaInst);
      // The window stays open after the failure, so the operator's typing is not lost.
      QVERIFY(w.isVisible());
    });
    // The detail carries the trigger's own message.
    QCOMPARE(env.hooks.Texts(), QStringList{"Meter 11 was not saved."});
    QCOMPARE(env.hooks.Details(), QStringList{"not marked"});
    // The description is still Contador_A, so the meter's update was undone together with the
    // failed mark.
    QCOMPARE(Value(env.config, "SELECT description FROM t_meter_params_iec870 WHERE id_cnt = 11"), QString("Contador_A"));
  }

  // A meter of plant 1 read through plant 2's connection 7: whatever is saved reaches both
  // plants, the one that reads it above all.
  void anEditOfAMeterReadThroughAnotherPlantMarksBoth_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("column");  // the one column that changes
    QTest::newRow("password") << "EditPass" << "4321" << "password";
    QTest::newRow("Reintentos") << "EditReintentosDia" << "9" << "reintentos_dia";
    // This row types nothing and still clicks save, so it checks that an unchanged save marks both
    // plants as well.
    QTest::newRow("nothing") << "" << "" << "";
  }
  void anEditOfAMeterReadThroughAnotherPlantMarksBoth() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, column);
    Env env;
    // Before Start, meter 11 of plant 1 is moved onto connection 7, which belongs to plant 2.
    Exec(env.config, "UPDATE t_meter_params_iec870 SET cod_id_conx = '7' WHERE id_cnt = 11");
    env.Start();
    // This snapshot of every configuration cell lets the check after the save list exactly which
    // cells changed.
    const TableCells before = ConfigCells(env);
    EditMeter(env, 0, [&](TFormNuevaPlanta& w) {
      QCOMPARE(w.EditIDContador->text(), QString("11"));
      // The field is found by its objectName from the data row; the "nothing" row skips typing.
      if (!field.isEmpty()) Type(w.findChild<QLineEdit*>(field), typed);
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // Only the typed column of meter 11 may differ; with nothing typed, no cell changes, yet both
    // stamps below still move.
    QCOMPARE(CellChanges(before, ConfigCells(env)),
             column.isEmpty() ? QStringList() : QStringList{"t_meter_params_iec870 11 " + column + ": " + typed});
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("3"), QString(kOldStamp));
  }

  // A meter deleted while its editor is open is not saved as if it were there: the window
  // stays, one sentence says why, and no plant is marked.
  void aMeterDeletedMeanwhileIsNotSaved() {
    Env env;
    env.Start();
    EditMeter(env, 0, [&env](TFormNuevaPlanta& w) {
      // The row is deleted after the editor has loaded meter 11 and before the save, as if another
      // program had deleted it in between.
      Exec(env.config, "DELETE FROM t_meter_params_iec870 WHERE id_cnt = 11");
      Type(w.EditNombreCont, "Otro");
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(), QStringList{"Meter 11 was not saved."});
    QCOMPARE(env.hooks.Details(), QStringList{"there is no meter 11 in the configuration"});
    // Two meters are left, the fixture's three minus the deleted one, so the save inserted nothing
    // back.
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870"), 2);
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // "Editar Contador" on a plant without a meter chosen in the grid: the editor has no meter to
  // save, and says so without an empty number in its sentences; nothing is written or marked.
  void withoutAChosenMeterNothingIsSaved() {
    Env env;
    env.Start();
    // The grid keeps the rows of the plant before, emptied.
    env.ClickPlant(2);
    // The first cell of grid row 0 is empty, so the grid offers no meter identifier to edit.
    QCOMPARE(env.Grid().at(0).at(0), QString());
    EditMeter(env, 0, [](TFormNuevaPlanta& w) {
      QCOMPARE(w.EditIDContador->text(), QString());
      // Link address, PM and key are typed so that the missing meter, not field validation, is
      // what stops the save.
      Type(w.EditEnlace, "4");
      Type(w.EditPM, "2");
      Type(w.EditPass, "1234");
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(w.isVisible());
    });
    // With no identifier, the sentence reads "The meter" rather than quoting an empty number.
    QCOMPARE(env.hooks.Texts(), QStringList{"The meter was not saved."});
    QCOMPARE(env.hooks.Details(), QStringList{"no meter was chosen in the grid"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870"), 3);
    QCOMPARE(env.Stamp("3"), QString(kOldStamp));
  }

  // Dates stored in any form the service reads (ISO ones too) load as they are, with every
  // field after them; saved unchanged, only the plant's change mark moves.
  void storedDatesLoadAsTheServiceReadsThem_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QDate>("startShown");
    QTest::addColumn<QDate>("endShown");
    QTest::newRow("ISO date and time") << "2026-01-01 00:00:00" << "2026-12-31 00:00:00" << QDate(2026, 1, 1)
                                       << QDate(2026, 12, 31);
    QTest::newRow("ISO date") << "2026-01-15" << "2027-02-01" << QDate(2026, 1, 15) << QDate(2027, 2, 1);
    QTest::newRow("day first with time") << "15/01/2026 00:00:00" << "31/12/2026" << QDate(2026, 1, 15)
                                         << QDate(2026, 12, 31);
  }
  void storedDatesLoadAsTheServiceReadsThem() {
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QDate, startShown);
    QFETCH(QDate, endShown);
    Env env;
    // reintentos_dia is set to 5 in the same statement, so the test can prove that the fields
    // after the dates still load.
    Exec(env.config, "UPDATE t_meter_params_iec870 SET fecha_inicio = ?, fecha_fin = ?, reintentos_dia = 5 WHERE id_cnt = 11",
         {start.toStdString(), end.toStdString()});
    env.Start();
    const TableCells before = ConfigCells(env);
    EditMeter(env, 0, [&](TFormNuevaPlanta& w) {
      QCOMPARE(w.DateTimePickerInicio->date(), startShown);
      QCOMPARE(w.DateTimePickerFin->date(), endShown);
      QCOMPARE(w.EditReintentosDia->text(), QString("5"));
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // A save with nothing changed rewrites no cell, even for dates stored in another form; only
    // plant 1's stamp moves.
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
  }

  // A stored number longer than its field lets the operator type is shown whole, not cut to
  // another number; saved unchanged, it stays. (A long name is shown cut, as a name's start.)
  void aStoredValueLongerThanItsFieldIsShownWhole_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("stored");
    // Each row stores a value with more digits than the field accepts from typing, such as
    // "123456" for the link address.
    QTest::newRow("Reintentos") << "reintentos_dia" << "EditReintentosDia" << "100";
    QTest::newRow("Dir Enlace") << "direnlace" << "EditEnlace" << "123456";
  }
  void aStoredValueLongerThanItsFieldIsShownWhole() {
    QFETCH(QString, column);
    QFETCH(QString, field);
    QFETCH(QString, stored);
    Env env;
    Exec(env.config, "UPDATE t_meter_params_iec870 SET " + column.toStdString() + " = ? WHERE id_cnt = 11",
         {stored.toStdString()});
    env.Start();
    const TableCells before = ConfigCells(env);
    EditMeter(env, 0, [&](TFormNuevaPlanta& w) {
      QCOMPARE(w.findChild<QLineEdit*>(field)->text(), stored);
      // Only the key is typed, so the single cell change expected is the password, which proves
      // the long value was written back unchanged.
      Type(w.EditPass, "4321");
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList{"t_meter_params_iec870 11 password: 4321"});
  }

  // A stored date that names no day is shown as the day the service takes it for, the operator
  // is told in one sentence, and every other field still loads; left as it is, it stays.
  void aStoredDateThatNamesNoDayIsTold() {
    Env env;
    // 31/02/2026 has the shape of a date but names no real day, since February has no 31st.
    Exec(env.config, "UPDATE t_meter_params_iec870 SET fecha_inicio = '31/02/2026', reintentos_dia = 5 WHERE id_cnt = 11");
    env.Start();
    const TableCells before = ConfigCells(env);
    EditMeter(env, 0, [](TFormNuevaPlanta& w) {
      // The start picker shows 30/12/1899, the date the sentence says the service takes the value
      // for, while the end date and retries load as stored.
      QCOMPARE(w.DateTimePickerInicio->date(), QDate(1899, 12, 30));
      QCOMPARE(w.DateTimePickerFin->date(), QDate(2026, 12, 31));
      QCOMPARE(w.EditReintentosDia->text(), QString("5"));
      Click(w.ButtonAfegirNovaInst);
      QVERIFY(!w.isVisible());
    });
    // Only the first shown text is compared, so any message that follows it does not fail the
    // test.
    QCOMPARE(env.hooks.Texts().mid(0, 1),
             QStringList{"Meter 11: its \"Fecha Inicio Lecturas\" '31/02/2026' is not a date; the service takes it "
                         "for 30/12/1899."});
    // The odd date is kept as stored because the picker was not touched, and no cell changes.
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
  }

  // The meter list gathers the meters of every plant chosen; the chosen meter goes with every
  // row of it in the readings database, events included, so a new meter given its identifier
  // starts without them; its plant is marked changed, so the service stops reading it.
  void deletionWindowDeletesOneMeter() {
    Env env;
    env.Start();
    // The single true answers yes to the confirmation question the deletion asks.
    env.hooks.answers = {true};
    DeleteWindow(env, [](TFormGestionContadores& w) {
      QCOMPARE(Items(w.ComboBoxAccionConta), QStringList{"Borrar"});
      QCOMPARE(Items(w.ComboBoxPlantaConta), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
      // The meter list and the delete button stay disabled until an action and a plant have been
      // picked.
      QVERIFY(!w.ComboBoxContador->isEnabled());
      QVERIFY(!w.ButtonBorrarContador->isEnabled());
      Pick(w.ComboBoxAccionConta, "Borrar");
      Pick(w.ComboBoxPlantaConta, "1 - Norte");
      QVERIFY(w.ComboBoxContador->isEnabled());
      QCOMPARE(Items(w.ComboBoxContador), (QStringList{"11 - Contador_A", "12 - Contador_B"}));
      // Picking plant 2 adds meter 21 to plant 1's meters instead of replacing them, so the list
      // gathers every plant picked so far.
      Pick(w.ComboBoxPlantaConta, "2 - Sur");
      QCOMPARE(Items(w.ComboBoxContador), (QStringList{"11 - Contador_A", "12 - Contador_B", "21 - Contador_C"}));
      // The button is still disabled until a meter is picked.
      QVERIFY(!w.ButtonBorrarContador->isEnabled());
      Pick(w.ComboBoxContador, "11 - Contador_A");
      Click(w.ButtonBorrarContador);
      QVERIFY(!w.isVisible());
    });
    QCOMPARE(env.hooks.titles, QStringList{"Gestionar Contadores"});
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // The question names the meter and its readings, and it is the only one asked.
    QCOMPARE(env.hooks.questions, QStringList{"Meter 11 - Contador_A and its readings will be deleted"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE id_cnt = 11"), 0);
    // Meter 11 has no row left in any table, while meter 12 keeps all six of its rows.
    QCOMPARE(RowsOfMeterAnywhere(env, "11"), 0);
    QCOMPARE(RowsOfMeterAnywhere(env, "12"), 6);
    // Only plant 1, meter 11's plant, is marked changed.
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
    // The grid is left with a single row.
    QCOMPARE(env.Grid().size(), std::size_t{1});
    // Once the deletion ends, no handle to the readings file is left open.
    QCOMPARE(OpenHandlesTo(env.readings), 0);
  }

  // The plants marked when a meter goes: its own, and the plant of its connection, which is
  // the one the service reads it under. A readings file without the event table (an older
  // one) is no error.
  void deletingAMeterMarksThePlantsThatReadIt_data() {
    QTest::addColumn<QString>("meter");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QStringList>("marked");
    // A false value builds the readings file without t_dat_iec870_eventos, through the table list
    // passed to Env.
    QTest::addColumn<bool>("events");  // the readings file has the event table
    QTest::newRow("own plant's connection") << "21"
                                            << "7" << QStringList{"2"} << true;
    // Meter 21 of plant 2, read through plant 1's connection 5, marks both plants.
    QTest::newRow("another plant's connection") << "21"
                                                << "5" << QStringList{"1", "2"} << true;
    QTest::newRow("no event table") << "12"
                                    << "5" << QStringList{"1"} << false;
  }
  void deletingAMeterMarksThePlantsThatReadIt() {
    QFETCH(QString, meter);
    QFETCH(QString, connection);
    QFETCH(QStringList, marked);
    QFETCH(bool, events);
    Env env({Schema::Current, true,
             events ? std::vector<std::string>{} : std::vector<std::string>{"t_dat_iec870_eventos"}});
    // The meter's connection is changed before Start, so the main window and the deletion load it.
    Exec(env.config, "UPDATE t_meter_params_iec870 SET cod_id_conx = ? WHERE id_cnt = ?",
         {connection.toStdString(), meter.toStdString()});
    env.Start();
    env.hooks.answers = {true};
    DeleteWindow(env, [&](TFormGestionContadores& w) {
      // The plant and the meter entry are picked to match the data row's meter.
      Pick(w.ComboBoxPlantaConta, meter == "21" ? "2 - Sur" : "1 - Norte");
      Pick(w.ComboBoxContador, meter == "21" ? "21 - Contador_C" : "12 - Contador_B");
      Click(w.ButtonBorrarContador);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(RowsOfMeterAnywhere(env, meter.toStdString()), 0);
    // Every plant is checked: the marked ones must carry the new stamp, and all the others must
    // keep kOldStamp.
    for (const QString plant : {"1", "2", "3"}) {
      QCOMPARE(env.Stamp(plant), marked.contains(plant) ? QString("10-03-2026 12:34:56") : QString(kOldStamp));
    }
  }

  // The meter row refuses to go: its readings, already deleted, come back.
  void aFailedConfigurationDeletionKeepsTheReadings() {
    Env env;
    // This trigger makes every deletion from t_meter_params_iec870 fail with 'meter kept'.
    Exec(env.config,
         "CREATE TRIGGER keep_meters BEFORE DELETE ON t_meter_params_iec870 BEGIN SELECT RAISE(ABORT, 'meter kept'); END");
    env.Start();
    env.hooks.answers = {true};
    DeleteWindow(env, [](TFormGestionContadores& w) {
      Pick(w.ComboBoxPlantaConta, "1 - Norte");
      Pick(w.ComboBoxContador, "12 - Contador_B");
      Click(w.ButtonBorrarContador);
      // The window stays open after the failure.
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(), QStringList{"Meter 12 was not deleted."});
    QCOMPARE(env.hooks.Details(), QStringList{"meter kept"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE id_cnt = 12"), 1);
    // All five of meter 12's readings are back, although they were deleted before the meter row.
    QCOMPARE(ReadingsOf(env, "12"), 5);
  }

  // The deletion fails at its last readings table: the meter keeps every reading and its row.
  void aFailedDeletionLeavesTheMeterWhole() {
    // The readings file is built without t_iec870_executed_tasks, so the deletion fails with "no
    // such table" when it reaches that table.
    Env env({Schema::Current, true, {"t_iec870_executed_tasks"}});
    env.Start();
    env.hooks.answers = {true};
    DeleteWindow(env, [&env](TFormGestionContadores& w) {
      Pick(w.ComboBoxPlantaConta, "1 - Norte");
      Pick(w.ComboBoxContador, "12 - Contador_B");
      Click(w.ButtonBorrarContador);
      QVERIFY(w.isVisible());
      // The message is checked inside the driver, while the window is still open.
      QCOMPARE(env.hooks.shown.size(), std::size_t{1});
      QVERIFY(env.hooks.shown[0].detail.contains("no such table"));
    });
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE id_cnt = 12"), 1);
    // The count is 4, not the usual 5, because the file lacks one table; none of the meter's
    // readings was lost.
    QCOMPARE(ReadingsOf(env, "12"), 4);
    QCOMPARE(OpenHandlesTo(env.readings), 0);
  }
};

// Runs every private slot; each _data slot supplies the rows for the test of the same name.
QTEST_MAIN(MeterEditorTest)
#include "mgmt_meter_editor_test.moc"
