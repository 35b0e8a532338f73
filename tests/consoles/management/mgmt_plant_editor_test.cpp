// The plant editor: creating, editing and deleting plants, and what a deletion takes with it.
#include <QTest>

#include "management/plant_editor.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TEditarPlanta;

namespace {

// Opens the plant editor through its menu entry, with drive running while it is shown.
void OpenEditor(Env& env, std::function<void(TEditarPlanta&)> drive) {
  OpenThroughMenu(env, "GestionarPlantas1", std::move(drive));
}

// where is appended to the SQL text, and params binds its placeholders. The cells come back in the
// order of the selected columns, which the expected rows below follow.
std::vector<QStringList> PlantRow(const Env& env, const std::string& where, const db::Params& params = {}) {
  return Rows(env.config,
              "SELECT group_name, group_info, enabled, sql_connection, FORWARD_ID, timezone, updated_timestamp, "
              "instance_id FROM t_Calvastro3_groups WHERE " + where,
              params);
}

}  // namespace

class PlantEditorTest : public QObject {
  Q_OBJECT

 private slots:
  void opensWithItsLists() {
    Env env;
    // Plant 4 named 'Alfa' is added so the list's order can be checked: "4 - Alfa" comes first, so
    // the list is ordered by name, not by identifier.
    Exec(env.config, "INSERT INTO t_Calvastro3_groups (COD_ID_GROUP, GROUP_NAME) VALUES (4, 'Alfa')");
    env.Start();
    OpenEditor(env, [](TEditarPlanta& w) {
      QCOMPARE(w.windowTitle(), QString("Gestionar Plantas"));
      QCOMPARE(Items(w.ComboBoxAccion), (QStringList{"Nueva", "Editar", "Borrar"}));
      QCOMPARE(w.ComboBoxAccion->currentText(), QString());
      // The action list starts empty and shows only its "Seleccionar" placeholder.
      QCOMPARE(w.ComboBoxAccion->lineEdit()->placeholderText(), QString("Seleccionar"));
      QCOMPARE(Items(w.ComboBoxPlanta), (QStringList{"4 - Alfa", "1 - Norte", "2 - Sur", "3 - Vacia"}));
      QCOMPARE(w.ComboBoxPlanta->currentText(), QString());
      QCOMPARE(Items(w.ComboBoxSQLConnectionNuevaPlanta), (QStringList{"1 - Lecturas", "2 - Remota"}));
      QCOMPARE(w.ComboBoxSQLConnectionNuevaPlanta->currentText(), QString("1 - Lecturas"));
      // The output list shows its first entry but stays disabled here, and the action button stays
      // disabled until an action is picked.
      QVERIFY(!w.ComboBoxSQLConnectionNuevaPlanta->isEnabled());
      QVERIFY(!w.ButtonAccionSobrePlanta->isEnabled());
      QCOMPARE(w.ButtonAccionSobrePlanta->text(), QString("Crear Planta"));
      QVERIFY(!w.CheckBoxHabilitado->isChecked());
    });
  }

  void nuevaStoresThePlant_data() {
    QTest::addColumn<bool>("enabled");
    QTest::newRow("enabled") << true;
    QTest::newRow("disabled") << false;
  }
  void nuevaStoresThePlant() {
    QFETCH(bool, enabled);
    Env env;
    env.Start();
    OpenEditor(env, [enabled](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Nueva");
      QVERIFY(!w.ComboBoxPlanta->isEnabled());
      // Each of the space, both parentheses and the é is stored as an underscore: "Planta Nueva
      // (é)" becomes "Planta_Nueva____", with four underscores after "Nueva".
      Type(w.EditNombrePlanta, QString::fromUtf8("Planta Nueva (é)"));
      // In the same way, the ñ, the space, both quotes and both dots become underscores: "Dueño
      // \"S.A.\"" is stored as "Due_o__S_A__".
      Type(w.EditNombrePropietario, "Dueño \"S.A.\"");
      if (enabled) Toggle(w.CheckBoxHabilitado);
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // The new plant gets identifier 4 and output "1", the list's first entry, with FORWARD_ID and
    // timezone "0", the new stamp and instance_id "1".
    QCOMPARE(PlantRow(env, "cod_id_group = 4"),
             (std::vector<QStringList>{{"Planta_Nueva____", "Due_o__S_A__", enabled ? "1" : "0", "1", "0", "0",
                                        "10-03-2026 12:34:56", "1"}}));
    // The new plant appears as the fourth top-level item of the main window's tree, under its
    // stored name.
    QCOMPARE(env.main->TreeViewPlantas->topLevelItem(3)->text(0), QString("4 - Planta_Nueva____"));
  }

  // Choosing the plant shows its values and puts its own output definition into the list's
  // text, which the save keeps.
  void editarChangesThePlant() {
    Env env;
    // Before Start, plant 2 is given output 2 and disabled, so the editor has to load values that
    // differ from the defaults.
    Exec(env.config, "UPDATE t_Calvastro3_groups SET sql_connection = '2', enabled = 0 WHERE cod_id_group = 2");
    env.Start();
    OpenEditor(env, [](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Editar");
      QCOMPARE(w.ButtonAccionSobrePlanta->text(), QString("Guardar Cambios"));
      Pick(w.ComboBoxPlanta, "2 - Sur");
      QCOMPARE(w.EditNombrePlanta->text(), QString("Sur"));
      QCOMPARE(w.EditNombrePropietario->text(), QString("Planta_sur"));
      QVERIFY(!w.CheckBoxHabilitado->isChecked());
      // The output list shows the bare stored value "2", and the saved row keeps it.
      QCOMPARE(w.ComboBoxSQLConnectionNuevaPlanta->currentText(), QString("2"));
      Type(w.EditNombrePlanta, "Sur Este");
      Toggle(w.CheckBoxHabilitado);
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(!w.isVisible());
    });
    QCOMPARE(PlantRow(env, "cod_id_group = 2"),
             (std::vector<QStringList>{{"Sur_Este", "Planta_sur", "1", "2", "0", "0", "10-03-2026 12:34:56", "1"}}));
    // Plant 1's stamp is untouched; only the edited plant is marked.
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // Each meter's rows of every readings table go, events included, then the plant's
  // connections, meters and row; every other plant stays. The question says that a running
  // service keeps the plant until it reloads.
  void borrarDeletesThePlantWithEverythingOfIt() {
    Env env;
    env.Start();
    env.hooks.answers = {true};
    OpenEditor(env, [](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Borrar");
      QCOMPARE(w.ButtonAccionSobrePlanta->text(), QString("Borrar Planta"));
      // For Borrar, the name, owner and enabled fields are disabled.
      QVERIFY(!w.EditNombrePlanta->isEnabled());
      QVERIFY(!w.EditNombrePropietario->isEnabled());
      QVERIFY(!w.CheckBoxHabilitado->isEnabled());
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // The question counts the plant's connections and meters.
    QCOMPARE(env.hooks.questions,
             QStringList{"Plant 1 - Norte: 2 connections, 2 meters and their readings will be deleted; a running "
                         "service keeps the plant until it reloads or restarts"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = 1"), 0);
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections WHERE cod_id_group = '1'"), 0);
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = '1'"), 0);
    // Meters 11 and 12 lose their readings and events, while meter 21 of plant 2 keeps its event
    // and its five readings.
    QCOMPARE(ReadingsOf(env, "11"), 0);
    QCOMPARE(ReadingsOf(env, "12"), 0);
    QCOMPARE(Count(env.readings, "SELECT * FROM t_dat_iec870_eventos WHERE id_cnt IN ('11','12')"), 0);
    QCOMPARE(Count(env.readings, "SELECT * FROM t_dat_iec870_eventos WHERE id_cnt = '21'"), 1);
    QCOMPARE(ReadingsOf(env, "21"), 5);
    // One connection is left, the one plant 2 still has.
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections"), 1);
    // After the deletion, the main window's selection moves to the plant left first in the list,
    // "2 - Sur".
    QCOMPARE(env.main->SelectedPlantText(), QString("2 - Sur"));
    QCOMPARE(OpenHandlesTo(env.readings), 0);
  }

  void aPlantWithoutMetersIsDeletedWithoutTheReadingsDatabase() {
    Env env;
    env.Start();
    // The readings file is removed; plant 3 has no meters, so its deletion must not need that
    // file.
    QFile::remove(env.readings);
    env.hooks.answers = {true};
    OpenEditor(env, [](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Borrar");
      Pick(w.ComboBoxPlanta, "3 - Vacia");
      Click(w.ButtonAccionSobrePlanta);
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(env.hooks.questions,
             QStringList{"Plant 3 - Vacia will be deleted; a running service keeps the plant until it reloads or "
                         "restarts"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = 3"), 0);
    // The file is still absent afterwards, so the deletion did not create it again.
    QVERIFY(!QFile::exists(env.readings));
  }

  // The deletion fails at the last readings table of the first meter: nothing is deleted,
  // neither readings nor configuration rows, and the window stays open.
  void aFailedDeletionLeavesThePlantWhole() {
    // Without t_iec870_executed_tasks, the first meter's deletion fails at that table.
    Env env({Schema::Current, true, {"t_iec870_executed_tasks"}});
    env.Start();
    env.hooks.answers = {true};
    OpenEditor(env, [&env](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Borrar");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(w.isVisible());
      QCOMPARE(env.hooks.shown.size(), std::size_t{1});
      QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
      QCOMPARE(env.hooks.shown[0].text, QString("Plant 1 was not deleted."));
      QVERIFY(env.hooks.shown[0].detail.contains("no such table"));
    });
    // Each meter still counts 4 readings, one table fewer than usual, so none was lost.
    QCOMPARE(ReadingsOf(env, "11"), 4);
    QCOMPARE(ReadingsOf(env, "12"), 4);
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = 1"), 1);
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections WHERE cod_id_group = '1'"), 2);
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = '1'"), 2);
    QCOMPARE(OpenHandlesTo(env.readings), 0);
  }

  // The plant row refuses to go after its connections and meters went: the configuration
  // rows come back, and so do the readings already deleted.
  void aFailedConfigurationDeletionLeavesThePlantWhole() {
    Env env;
    // This trigger makes every deletion from t_Calvastro3_groups fail with 'plant kept', after the
    // connections and meters have already been deleted.
    Exec(env.config,
         "CREATE TRIGGER keep_plants BEFORE DELETE ON t_Calvastro3_groups BEGIN SELECT RAISE(ABORT, 'plant kept'); END");
    env.Start();
    env.hooks.answers = {true};
    OpenEditor(env, [](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Borrar");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(), QStringList{"Plant 1 was not deleted."});
    QCOMPARE(env.hooks.Details(), QStringList{"plant kept"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections WHERE cod_id_group = '1'"), 2);
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = '1'"), 2);
    // Both meters are back to their five readings.
    QCOMPARE(ReadingsOf(env, "11"), 5);
    QCOMPARE(ReadingsOf(env, "12"), 5);
  }

  // Only a plant the operator was asked about goes. A typed list text is a value, never a
  // column: "cod_id_group" names no plant. A plant gone from the configuration leaves the
  // connections and meters that still carry its identifier, and their readings.
  void anUnaskedDeletionDeletesNothing_data() {
    QTest::addColumn<QString>("before");  // statements on the configuration
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("plants");
    // Typing "cod_id_group" leaves all three plants in place.
    QTest::newRow("a column name") << "" << "cod_id_group" << 3;
    // Plant 1's row is deleted beforehand; typing "1" then asks nothing, and its connections,
    // meters and readings stay.
    QTest::newRow("a plant no longer there") << "DELETE FROM t_Calvastro3_groups WHERE cod_id_group = 1" << "1" << 2;
  }
  void anUnaskedDeletionDeletesNothing() {
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(int, plants);
    Env env;
    if (!before.isEmpty()) Exec(env.config, before.toStdString());
    env.Start();
    OpenEditor(env, [typed](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Borrar");
      // Typing puts text into the list's edit line without picking an item, so no plant is chosen
      // through the list.
      Type(w.ComboBoxPlanta, typed);
      Click(w.ButtonAccionSobrePlanta);
    });
    // No confirmation question is asked at all, so nothing could have been deleted with the
    // operator's consent.
    QCOMPARE(env.hooks.questions.size(), 0);
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_groups"), plants);
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections"), 3);
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870"), 3);
    QCOMPARE(ReadingsOf(env, "11"), 5);
  }

  void withoutAChosenPlantNothingChanges_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("Editar") << "Editar";
    QTest::newRow("Borrar") << "Borrar";
  }
  // "Guardar Cambios" (or "Borrar Planta") with no plant chosen says so, writes nothing, marks
  // nothing, asks nothing, and leaves the window open.
  void withoutAChosenPlantNothingChanges() {
    QFETCH(QString, action);
    Env env;
    env.Start();
    OpenEditor(env, [action](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, action);
      // The button is clicked with no plant picked.
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(),
             QStringList{"¡Faltan datos! \"Seleccionar Planta\" needs one of the plants of its list."});
    QVERIFY(env.hooks.questions.isEmpty());
    // Every plant keeps its name and kOldStamp, so nothing was written or marked.
    QCOMPARE(Rows(env.config, "SELECT cod_id_group, group_name, updated_timestamp FROM t_Calvastro3_groups"),
             (std::vector<QStringList>{{"1", "Norte", kOldStamp}, {"2", "Sur", kOldStamp}, {"3", "Vacia", kOldStamp}}));
  }

  // Without output definitions a new plant has none to take: refused, naming the list.
  void withoutOutputDefinitionsANewPlantIsRefused() {
    Env env;
    // Every output definition is deleted before Start, so the output list is empty.
    Exec(env.config, "DELETE FROM t_Calvastro3_sql_config");
    env.Start();
    OpenEditor(env, [&env](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Nueva");
      Type(w.EditNombrePlanta, "Otra");
      Click(w.ButtonAccionSobrePlanta);
      QVERIFY(w.isVisible());
      // The message is checked inside the driver, while the window is still open.
      QCOMPARE(env.hooks.Texts(),
               QStringList{"¡Faltan datos! \"SQLConnection\" needs one of the output databases of its list."});
    });
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_groups"), 3);
  }

  // The project's sample configuration is one the program edits: nothing is said at start,
  // and a new plant takes the next identifier.
  void theSampleConfigurationIsEditable() {
    // No fixture configuration is passed here; UseSampleConfiguration supplies the configuration
    // that Start loads.
    Env env({Schema::Current, false, {}});
    UseSampleConfiguration(env);
    env.Start();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // ReadOnly is false, so the main window lets the sample configuration be edited.
    QVERIFY(!env.main->ReadOnly());
    OpenEditor(env, [](TEditarPlanta& w) {
      QCOMPARE(Items(w.ComboBoxPlanta), (QStringList{"1 - North Farm", "2 - South Farm"}));
      QCOMPARE(Items(w.ComboBoxSQLConnectionNuevaPlanta), QStringList{"1 - Demo output"});
      Pick(w.ComboBoxAccion, "Nueva");
      Type(w.EditNombrePlanta, "East Farm");
      Click(w.ButtonAccionSobrePlanta);
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // The new plant takes identifier 3, after the sample's plants 1 and 2, and its space is stored
    // as an underscore.
    QCOMPARE(Value(env.config, "SELECT group_name FROM t_Calvastro3_groups WHERE cod_id_group = 3"),
             QString("East_Farm"));
  }
};

// Runs every private slot; each _data slot supplies the rows for the test of the same name.
QTEST_MAIN(PlantEditorTest)
#include "mgmt_plant_editor_test.moc"
