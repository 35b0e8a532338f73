#include "management/plant_editor.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <optional>

#include "management/db_access.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"
#include "management/identifiers.h"
#include "management/main_window.h"
#include "management/meter_state.h"
#include "management/texts.h"

namespace calv::mgmt {

TEditarPlanta::TEditarPlanta(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("EditarPlanta"));
  setWindowTitle(QStringLiteral("Gestionar Plantas"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  resize(814, 377);

  auto* acciones = new QGroupBox(QStringLiteral("Acciones"), this);
  ComboBoxAccion = CaptionedCombo(acciones, QStringLiteral("Seleccionar Accion"), "ComboBoxAccion",
                                  QStringLiteral("Seleccionar"),
                                  {QStringLiteral("Nueva"), QStringLiteral("Editar"), QStringLiteral("Borrar")});

  auto* existente = new QGroupBox(QStringLiteral("Editar Planta Existente"), this);
  ComboBoxPlanta = CaptionedCombo(existente, QStringLiteral("Seleccionar Planta"), "ComboBoxPlanta",
                                  QStringLiteral("Seleccionar Planta"));

  auto* datos = new QGroupBox(QStringLiteral("Datos Planta"), this);
  EditNombrePlanta = MakeEdit(datos, "EditNombrePlanta");
  EditNombrePropietario = MakeEdit(datos, "EditNombrePropietario");
  ComboBoxSQLConnectionNuevaPlanta =
      MakeCombo(datos, "ComboBoxSQLConnectionNuevaPlanta", QStringLiteral("Seleccionar SQL"));
  ComboBoxSQLConnectionNuevaPlanta->setEnabled(false);
  CheckBoxHabilitado = MakeCheck(datos, "CheckBoxHabilitado", QStringLiteral("Habilitado"));
  auto* datosLayout = new QFormLayout(datos);
  datosLayout->addRow(QStringLiteral("Nombre Planta"), EditNombrePlanta);
  datosLayout->addRow(QStringLiteral("Nombre Propietario"), EditNombrePropietario);
  datosLayout->addRow(QStringLiteral("SQLConnection"), ComboBoxSQLConnectionNuevaPlanta);
  datosLayout->addRow(CheckBoxHabilitado);

  ButtonAccionSobrePlanta = new QPushButton(QStringLiteral("Crear Planta"), this);
  ButtonAccionSobrePlanta->setObjectName(QStringLiteral("ButtonAccionSobrePlanta"));
  ButtonAccionSobrePlanta->setEnabled(false);

  auto* left = new QVBoxLayout;
  left->addWidget(acciones);
  left->addWidget(existente);
  left->addStretch();
  auto* right = new QVBoxLayout;
  right->addWidget(datos);
  right->addStretch();
  right->addWidget(ButtonAccionSobrePlanta, 0, Qt::AlignRight);
  auto* root = new QHBoxLayout(ScrollingBody(this));
  root->addLayout(left, 1);
  root->addLayout(right, 2);

  OnUserChange(ComboBoxAccion, this, [this] { ComboBoxAccionChange(); });
  OnUserPick(ComboBoxPlanta, this, [this] {
    main_.Guarded(this, QStringLiteral("Plant %1 could not be loaded.").arg(ItemId(ComboBoxPlanta)),
                  [this] { ComboBoxPlantaClick(); });
  });
  connect(ButtonAccionSobrePlanta, &QPushButton::clicked, this,
          [this] { main_.Guarded(this, ActionFailure(), [this] { ButtonAccionSobrePlantaClick(); }); });
}

void TEditarPlanta::FillLists() {
  ButtonAccionSobrePlanta->setEnabled(false);
  db::Connection& conn = main_.SQLConnLocal();
  const db::ResultSet sql =
      conn.Query("SELECT * FROM t_Calvastro3_sql_config order by sql_connection", {}, db::kNoRowLimit);
  for (const db::Row& row : sql) {
    ComboBoxSQLConnectionNuevaPlanta->addItem(NumberedItem(row, "sql_connection", "sql_con_name"));
  }
  if (ComboBoxSQLConnectionNuevaPlanta->count() > 0) ComboBoxSQLConnectionNuevaPlanta->setCurrentIndex(0);
  const db::ResultSet plants =
      conn.Query("SELECT * FROM t_Calvastro3_groups order by group_name", {}, db::kNoRowLimit);
  for (const db::Row& row : plants) ComboBoxPlanta->addItem(NumberedItem(row, "cod_id_group", "group_name"));
  ClearCombo(ComboBoxPlanta);
}

void TEditarPlanta::ComboBoxAccionChange() {
  const QString action = ComboBoxAccion->currentText();
  ButtonAccionSobrePlanta->setEnabled(true);
  EditNombrePlanta->setEnabled(true);
  EditNombrePropietario->setEnabled(true);
  CheckBoxHabilitado->setEnabled(true);
  ComboBoxSQLConnectionNuevaPlanta->setEnabled(false);
  if (action == QLatin1String("Nueva")) {
    ComboBoxPlanta->setEnabled(false);
    ButtonAccionSobrePlanta->setText(QStringLiteral("Crear Planta"));
    EditNombrePlanta->clear();
    EditNombrePropietario->clear();
    CheckBoxHabilitado->setChecked(false);
  } else if (action == QLatin1String("Editar")) {
    ComboBoxPlanta->setEnabled(true);
    ButtonAccionSobrePlanta->setText(QStringLiteral("Guardar Cambios"));
  } else if (action == QLatin1String("Borrar")) {
    ComboBoxPlanta->setEnabled(true);
    EditNombrePlanta->setEnabled(false);
    EditNombrePropietario->setEnabled(false);
    CheckBoxHabilitado->setEnabled(false);
    ButtonAccionSobrePlanta->setText(QStringLiteral("Borrar Planta"));
  }
}

void TEditarPlanta::ComboBoxPlantaClick() {
  const QString plant = ItemId(ComboBoxPlanta);
  LoadRecorded(
      loaded_, plant,
      [&] {
        const db::Row row = FirstOrNull(main_.SQLConnLocal().Query(
            "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = ?", {Text(plant)}));
        EditNombrePlanta->setText(Str(row, "group_name"));
        EditNombrePropietario->setText(Str(row, "group_info"));
        CheckBoxHabilitado->setChecked(Flag(row, "enabled"));
        ComboBoxSQLConnectionNuevaPlanta->setEditText(Str(row, "sql_connection"));
      },
      [this] { return FormValues(); });
}

FormRow TEditarPlanta::FormValues() const {
  return {{"group_name", CleanChars(EditNombrePlanta->text())},
          {"group_info", CleanChars(EditNombrePropietario->text())},
          {"enabled", FlagText(CheckBoxHabilitado)},
          {"sql_connection", ItemId(ComboBoxSQLConnectionNuevaPlanta)}};
}

QString TEditarPlanta::ActionFailure() const {
  return ActionFailureText(ComboBoxAccion->currentText(), QStringLiteral("plant"), ItemId(ComboBoxPlanta));
}

void TEditarPlanta::CheckColumns(const FormRow& columns) {
  if (HasColumn(columns, "group_name")) CheckedText(EditNombrePlanta, QStringLiteral("Nombre Planta"));
  if (HasColumn(columns, "group_info")) CheckedText(EditNombrePropietario, QStringLiteral("Nombre Propietario"));
  if (HasColumn(columns, "sql_connection")) {
    CheckedItem(ComboBoxSQLConnectionNuevaPlanta, QStringLiteral("SQLConnection"), QStringLiteral("output database"));
  }
}

void TEditarPlanta::RefuseUnlessAPlant(db::Connection& conn, const QString& plant) {
  // No plant chosen, or one typed that is not there: nothing is written and nothing marked.
  if (conn.Query("SELECT cod_id_group FROM t_Calvastro3_groups WHERE cod_id_group = ?", {Text(plant)}).Empty()) {
    RefuseUnknownItem(ComboBoxPlanta, QStringLiteral("Seleccionar Planta"), QStringLiteral("plant"));
  }
}

void TEditarPlanta::ButtonAccionSobrePlantaClick() {
  const QString plant = ItemId(ComboBoxPlanta);
  const QString action = ComboBoxAccion->currentText();
  db::Connection& conn = main_.SQLConnLocal();
  if (action == QLatin1String("Nueva")) {
    // A new plant takes what the form shows, with the fixed values every new plant starts with.
    const FormRow values = FormValues();
    CheckColumns(values);
    db::Params params = ColumnValues(values);
    // FORWARD_ID, timezone, the change mark and instance_id.
    params.insert(params.end(), {Text("0"), Text("0"), Text(PlantTimestamp(main_.Hooks().Now())), Text("1")});
    Transaction tx(conn);
    params.emplace_back(int64_t{NewIdentifier(main_, IdKind::Plant)});
    conn.Execute(
        "INSERT INTO t_Calvastro3_groups (group_name, group_info, enabled, sql_connection, FORWARD_ID, timezone, "
        "updated_timestamp, instance_id, cod_id_group) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    tx.Commit();
  } else if (action == QLatin1String("Editar")) {
    RefuseUnlessAPlant(conn, plant);
    // Only what the operator changed is written; the plant's zone, forwarding and instance,
    // and every name left as it was, stay as stored.
    const FormRow changes = loaded_.ToWrite(plant, FormValues());
    CheckColumns(changes);
    Transaction tx(conn);
    main_.ActualizarTimestampPlanta(plant);
    UpdateColumns(conn, "t_Calvastro3_groups", changes, "cod_id_group", plant);
    tx.Commit();
  } else if (action == QLatin1String("Borrar")) {
    // Nothing goes unasked: connections and meters still carrying the identifier of a plant
    // that is no longer in the configuration stay.
    RefuseUnlessAPlant(conn, plant);
    // What the question says goes is what goes: the readings database is looked for once.
    const bool readings = ReadingsHere(main_);
    if (!main_.Hooks().Ask(this, PlantDeletionQuestion(conn, plant, readings, main_.RutaBDLecturas))) return;
    TellStateNotCleared(main_, this, QStringLiteral("Plant ") + plant, BorrarDatosPlanta(main_, plant, readings));
  }
  main_.ReloadKeepingSelection();
  accept();
}

bool ReadingsHere(const TCalvastro3& main) { return QFileInfo::exists(main.RutaBDLecturas); }

QString NoReadingsToDelete(const QString& readingsPath) {
  return QStringLiteral("(there are no readings here to delete: the readings database %1 does not exist)")
      .arg(readingsPath);
}

QString PlantDeletionQuestion(db::Connection& config, const QString& plant, bool readings,
                              const QString& readingsPath) {
  const db::ResultSet rows =
      config.Query("SELECT group_name FROM t_Calvastro3_groups WHERE cod_id_group = ?", {Text(plant)});
  if (rows.Empty()) return {};
  const QString name = Named(QStringLiteral("Plant"), plant, Str(rows[0], "group_name"));
  auto count = [&](const char* table) {
    return FirstOrNull(config.Query(std::string("SELECT count(*) AS n FROM ") + table + " WHERE cod_id_group = ?",
                                    {Text(plant)}))
        .AsInt64("n");
  };
  const qint64 conxs = count("t_Calvastro3_connections");
  const qint64 meters = count("t_meter_params_iec870");
  const QString connections = Counted(conxs, QStringLiteral("connection"), QStringLiteral("connections"));
  QString what;
  const QString meterCount = Counted(meters, QStringLiteral("meter"), QStringLiteral("meters"));
  if (meters > 0 && readings) {
    what = QStringLiteral("%1: %2, %3 and their readings will be deleted").arg(name, connections, meterCount);
  } else if (meters > 0) {
    what = QStringLiteral("%1: %2 and %3 will be deleted %4")
               .arg(name, connections, meterCount, NoReadingsToDelete(readingsPath));
  } else if (conxs > 0) {
    what = QStringLiteral("%1 and its %2 will be deleted").arg(name, connections);
  } else {
    what = QStringLiteral("%1 will be deleted").arg(name);
  }
  // The service runs its plants from its own copy of the configuration and takes up a deleted
  // one only when it reloads.
  return what + QStringLiteral("; a running service keeps the plant until it reloads or restarts");
}

QStringList PlantsReading(db::Connection& config, const char* column, const QString& value) {
  const db::ResultSet rows =
      config.Query(std::string("SELECT m.cod_id_group AS own, c.cod_id_group AS reader FROM t_meter_params_iec870 m "
                               "LEFT JOIN t_Calvastro3_connections c ON c.cod_id_conx = m.cod_id_conx WHERE m.") +
                       column + " = ?",
                   {Text(value)}, db::kNoRowLimit);
  QStringList plants;
  for (const db::Row& row : rows) {
    for (const char* side : {"own", "reader"}) {
      const QString plant = Str(row, side);
      if (!plant.isEmpty() && !plants.contains(plant)) plants << plant;
    }
  }
  return plants;
}

std::vector<StateNotCleared> BorrarDatosPlanta(TCalvastro3& main, const QString& plant, bool readings) {
  db::Connection& conn = main.SQLConnLocal();
  const db::ResultSet meters =
      conn.Query("SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = ?", {Text(plant)}, db::kNoRowLimit);

  // A plant without meters never touches the readings database.
  std::unique_ptr<db::Connection> readingsDb;
  std::optional<Transaction> readingsTx;
  if (readings && !meters.Empty()) {
    readingsDb = SqliteFile(main.RutaBDLecturas);
    readingsTx.emplace(*readingsDb);
    for (const db::Row& row : meters) BorrarDatosContador(*readingsDb, Str(row, "id_cnt"));
  }

  Transaction tx(conn);
  // A meter of the plant on another plant's connection is read by that plant, which stops.
  const QStringList readers = PlantsReading(conn, "cod_id_group", plant);
  // The plant's meters, and the meters its connections read, whichever plant they are of.
  const std::vector<MeterStateRows> states =
      MeterStateFiles(main, "m.cod_id_group = ? OR c.cod_id_group = ?", {Text(plant), Text(plant)});
  KeepIdentifiersGiven(main);
  conn.Execute("DELETE FROM t_Calvastro3_connections WHERE cod_id_group = ?", {Text(plant)});
  conn.Execute("DELETE FROM t_meter_params_iec870 WHERE cod_id_group = ?", {Text(plant)});
  conn.Execute("DELETE FROM t_Calvastro3_groups WHERE cod_id_group = ?", {Text(plant)});
  for (const QString& reader : readers) main.ActualizarTimestampPlanta(reader);
  tx.Commit();
  if (readingsTx) readingsTx->Commit();
  return ClearMeterStates(main, states);
}

void BorrarDatosContador(db::Connection& readings, const QString& meter) {
  for (const char* table : {"t_dat_iec870_load_profile_1", "t_dat_iec870_load_profile_2",
                            "t_dat_iec870_load_profile_3", "t_dat_iec870_monthly_billing",
                            "t_iec870_executed_tasks"}) {
    readings.Execute(std::string("DELETE FROM ") + table + " WHERE id_cnt = ?", {Text(meter)});
  }
  // The events go too: nothing of a deleted meter stays in the readings database.
  // An older readings file without the event table has no events to delete.
  if (HasTable(readings, "t_dat_iec870_eventos")) {
    readings.Execute("DELETE FROM t_dat_iec870_eventos WHERE id_cnt = ?", {Text(meter)});
  }
}

}  // namespace calv::mgmt
