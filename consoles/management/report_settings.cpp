/*
 * Holds two dialogs that both work on the configuration database. The report window lists the
 * plants of t_Calvastro3_groups and loads a chosen plant's report day, folder and four flags. On
 * save it writes the columns loaded_.ToWrite returns, checks the day and folder only when they are
 * among them, and marks the plant changed in the same transaction. The upkeep window asks first,
 * then adds any missing report and day-limit columns. It then sets every connection's timeout to
 * 10000 and marks the plants whose connections now read differently.
 */
#include "management/report_settings.h"

#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "management/db_access.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"
#include "management/main_window.h"

namespace calv::mgmt {

namespace {

// Where the folder chooser starts.
constexpr const char* kChooserStart = "/";

}  // namespace

TFormReporteAutomatico::TFormReporteAutomatico(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("FormReporteAutomatico"));
  setWindowTitle(QStringLiteral("Configuración Reporte Automatico"));
  setFont(QFont(QStringLiteral("Segoe UI"), 9));
  resize(872, 316);

  ComboBoxPlanta = MakeCombo(this, "ComboBoxPlanta", QStringLiteral("Seleccionar"));
  EditAutoReportDay = MakeEdit(this, "EditAutoReportDay");
  EditCarpetaReport = MakeEdit(this, "EditCarpetaReport");
  // The filter turns a click in the folder field into the folder chooser. See eventFilter.
  EditCarpetaReport->installEventFilter(this);
  CheckBoxActivarCuartihorario =
      MakeCheck(this, "CheckBoxActivarCuartihorario", QStringLiteral("Activar Cuartihorario"));
  CheckBoxActivarHorario = MakeCheck(this, "CheckBoxActivarHorario", QStringLiteral("Activar Horario"));
  CheckBoxActivarDiario = MakeCheck(this, "CheckBoxActivarDiario", QStringLiteral("Activar Diario"));
  CheckBoxActivarCierreMensual =
      MakeCheck(this, "CheckBoxActivarCierreMensual", QStringLiteral("Activar Cierre Mensual"));
  ButtonGuardarReporteAuto = new QPushButton(QStringLiteral("Guardar Cambios"), this);
  ButtonGuardarReporteAuto->setObjectName(QStringLiteral("ButtonGuardarReporteAuto"));

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Seleccionar Grupo"), ComboBoxPlanta);
  form->addRow(QStringLiteral("Dia Generación Reporte (0 = Desactivar)"), EditAutoReportDay);
  form->addRow(QStringLiteral("Carpeta Generación (Debe existir)"), EditCarpetaReport);
  auto* checks = new QGridLayout;
  checks->addWidget(CheckBoxActivarCuartihorario, 0, 0);
  checks->addWidget(CheckBoxActivarHorario, 0, 1);
  checks->addWidget(CheckBoxActivarDiario, 1, 0);
  checks->addWidget(CheckBoxActivarCierreMensual, 1, 1);
  auto* footer = new QHBoxLayout;
  footer->addStretch();
  footer->addWidget(ButtonGuardarReporteAuto);
  auto* root = new QVBoxLayout(ScrollingBody(this, footer));
  root->addLayout(form);
  root->addLayout(checks);
  root->addStretch();

  OnUserChange(ComboBoxPlanta, this, [this] {
    main_.Guarded(this, QStringLiteral("The plant's report settings could not be loaded."),
                  [this] { ComboBoxPlantaChange(); });
  });
  connect(ButtonGuardarReporteAuto, &QPushButton::clicked, this, [this] {
    // The plant id in the message is taken when the button is clicked, not when the window is
    // built.
    main_.Guarded(this, QStringLiteral("The report settings of plant %1 were not saved.").arg(ItemId(ComboBoxPlanta)),
                  [this] { ButtonGuardarReporteAutoClick(); });
  });

  main_.Guarded(this, QStringLiteral("The plants could not be listed."), [this] {
    const db::ResultSet plants =
        main_.SQLConnLocal().Query("SELECT * FROM t_Calvastro3_groups order by group_name", {}, db::kNoRowLimit);
    for (const db::Row& row : plants) ComboBoxPlanta->addItem(NumberedItem(row, "cod_id_group", "group_name"));
    ClearCombo(ComboBoxPlanta);
  });
}

bool TFormReporteAutomatico::eventFilter(QObject* watched, QEvent* event) {
  // The chooser opens on the mouse release, and the event is still passed on to the base filter
  // afterwards.
  if (watched == EditCarpetaReport && event->type() == QEvent::MouseButtonRelease) EditCarpetaReportClick();
  return QDialog::eventFilter(watched, event);
}

void TFormReporteAutomatico::ComboBoxPlantaChange() {
  const QString plant = RequiredItemId(ComboBoxPlanta);
  // The fill runs against the plant's row, and FormValues is handed over with it. loaded_ is the
  // record that the save later passes to ToWrite along with the current values.
  LoadRecorded(
      loaded_, plant,
      [&] {
        const db::Row row = FirstOrNull(main_.SQLConnLocal().Query(
            "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = ?", {Text(plant)}));
        // The column names match those FormValues writes, so values that are saved and reloaded
        // come back under the same keys.
        EditAutoReportDay->setText(Str(row, "AutoReportDay"));
        EditCarpetaReport->setText(Str(row, "AutoReportFolder"));
        CheckBoxActivarCuartihorario->setChecked(Flag(row, "AutoReport_1"));
        CheckBoxActivarHorario->setChecked(Flag(row, "AutoReport_2"));
        CheckBoxActivarDiario->setChecked(Flag(row, "AutoReport_3"));
        CheckBoxActivarCierreMensual->setChecked(Flag(row, "AutoReport_C"));
      },
      [this] { return FormValues(); });
}

FormRow TFormReporteAutomatico::FormValues() const {
  // The keys are t_Calvastro3_groups column names that UpdateColumns writes. The day goes as
  // typed, and is checked only at save.
  return {{"AutoReportDay", EditAutoReportDay->text()},
          {"AutoReportFolder", EditCarpetaReport->text()},
          {"AutoReport_1", FlagText(CheckBoxActivarCuartihorario)},
          {"AutoReport_2", FlagText(CheckBoxActivarHorario)},
          {"AutoReport_3", FlagText(CheckBoxActivarDiario)},
          {"AutoReport_C", FlagText(CheckBoxActivarCierreMensual)}};
}

void TFormReporteAutomatico::EditCarpetaReportClick() {
  // When no folder comes back, the field keeps its text.
  if (const auto folder = main_.Hooks().ChooseFolder(this, QLatin1String(kChooserStart))) {
    EditCarpetaReport->setText(*folder);
  }
}

void TFormReporteAutomatico::ButtonGuardarReporteAutoClick() {
  // The settings are a plant's: without one chosen nothing is written.
  const QString plant = CheckedItem(ComboBoxPlanta, QStringLiteral("Seleccionar Grupo"), QStringLiteral("plant"));
  // Only the columns ToWrite returns are written and checked, so a stored value the operator did
  // not touch is not checked again.
  const FormRow changes = loaded_.ToWrite(plant, FormValues());
  if (HasColumn(changes, "AutoReportDay")) {
    // A day the month may lack is the month's last day.
    CheckedNumber(EditAutoReportDay, QStringLiteral("Dia Generación Reporte (0 = Desactivar)"), 0, 31);
  }
  if (HasColumn(changes, "AutoReportFolder")) {
    CheckedLine(EditCarpetaReport, QStringLiteral("Carpeta Generación (Debe existir)"), false, kMaxPath);
  }
  db::Connection& conn = main_.SQLConnLocal();
  // The service's periodic check must never see the mark without the settings.
  Transaction tx(conn);
  // The mark is set before the columns are written, but both go in the one transaction. accept()
  // is reached only after the commit, so a throw here leaves the window open.
  main_.ActualizarTimestampPlanta(plant);
  UpdateColumns(conn, "t_Calvastro3_groups", changes, "cod_id_group", plant);
  tx.Commit();
  accept();
}

// --- Database upkeep -------------------------------------------------------------------

TFormConfigBD::TFormConfigBD(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("FormConfigBD"));
  setWindowTitle(QStringLiteral("Configuración BD"));
  setFont(QFont(QStringLiteral("Segoe UI"), 9));
  resize(656, 204);
  ButtonActualizarBD = new QPushButton(QStringLiteral("Actualizar Base Datos"), this);
  ButtonActualizarBD->setObjectName(QStringLiteral("ButtonActualizarBD"));
  ButtonActualizarBD->setGeometry(24, 24, 180, 30);
  connect(ButtonActualizarBD, &QPushButton::clicked, this, [this] {
    main_.Guarded(this, QStringLiteral("The configuration database was not brought fully up to date."),
                  [this] { ButtonActualizarBDClick(); });
  });
}

void TFormConfigBD::ButtonActualizarBDClick() {
  struct Column {
    const char* name;
    const char* table;
    const char* definition;
  };
  // Each entry gives the column to probe, its table, and the definition passed to ALTER TABLE ADD
  // when the probe fails.
  static constexpr Column kColumns[] = {
      {"AutoReportDay", "t_Calvastro3_groups", "AutoReportDay INTEGER DEFAULT 0"},
      {"AutoReportFolder", "t_Calvastro3_groups", "AutoReportFolder TEXT DEFAULT \"\""},
      {"AutoReport_1", "t_Calvastro3_groups", "AutoReport_1 INTEGER DEFAULT 0"},
      {"AutoReport_2", "t_Calvastro3_groups", "AutoReport_2 INTEGER DEFAULT 0"},
      {"AutoReport_3", "t_Calvastro3_groups", "AutoReport_3 INTEGER DEFAULT 0"},
      {"AutoReport_C", "t_Calvastro3_groups", "AutoReport_C INTEGER DEFAULT 0"},
      {"READDAYSLIMIT", "t_Calvastro3_connections", "READDAYSLIMIT INTEGER DEFAULT 10"},
  };
  db::Connection& conn = main_.SQLConnLocal();
  // Every connection's own timeout goes: the operator says so first.
  const qint64 connections =
      FirstOrNull(conn.Query("SELECT count(*) AS n FROM t_Calvastro3_connections")).AsInt64("n");
  // When the operator says no, nothing changes: no column is added and no timeout is set.
  if (!main_.Hooks().Ask(this, QStringLiteral("The timeout of %1 will be set to 10000 ms, whatever each holds now, "
                                              "and the report and day-limit columns added where missing")
                                   .arg(connections == 1 ? QStringLiteral("the one connection")
                                                         : QStringLiteral("all %1 connections").arg(connections)))) {
    return;
  }
  bool daysAdded = false;
  for (const Column& c : kColumns) {
    try {
      // Reads at most one row. Success means the column exists, and the loop moves on to the next
      // entry.
      conn.Query(std::string("SELECT ") + c.name + " FROM " + c.table, {}, 1);
      continue;
    } catch (const db::DbError&) {
      // Whatever made the probe fail, the column is taken as missing.
    }
    main_.Hooks().ShowMessage(this, QStringLiteral("No existe el campo ") + QLatin1String(c.name) +
                                        QStringLiteral(" de la tabla, se va a crear automaticamente: "));
    // Runs outside the transaction below, so a column added here stays even if the timeout update
    // later fails.
    conn.Execute(std::string("ALTER TABLE ") + c.table + " ADD " + c.definition + ";");
    // True only when the day-limit column was added during this run.
    daysAdded = daysAdded || qstrcmp(c.name, "READDAYSLIMIT") == 0;
  }
  // The plants whose connections read differently now are marked changed with the change, so
  // the service reloads them at its next check: those with a time-out other than 10000 and,
  // once the day limit is added (10 where the service took 7 without it), all that have one.
  Transaction tx(conn);
  // Read before the UPDATE, since afterwards every timeout is 10000. "IS NOT" also counts a NULL
  // timeout: timeouts of 5000, 10000 and NULL mark the plants of the first and third connections.
  const db::ResultSet changed = conn.Query(
      daysAdded
          ? "SELECT DISTINCT cod_id_group FROM t_Calvastro3_connections"
          : "SELECT DISTINCT cod_id_group FROM t_Calvastro3_connections WHERE CAST(timeout AS INTEGER) IS NOT 10000",
      {}, db::kNoRowLimit);
  // No WHERE clause, so every connection row is set, including those already at 10000.
  conn.Execute("UPDATE t_Calvastro3_connections SET timeout = 10000");
  // Each plant id from the query is marked once, since the query is DISTINCT, and inside the same
  // transaction as the update.
  for (const db::Row& row : changed) main_.ActualizarTimestampPlanta(Str(row, "cod_id_group"));
  tx.Commit();
  main_.Hooks().ShowMessage(this, QStringLiteral("Actualizado el timeout de todas las conexiones a 10000"));
}

}  // namespace calv::mgmt
