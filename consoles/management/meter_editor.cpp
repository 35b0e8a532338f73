/*
 * Builds two dialogs over the shared configuration connection: the meter editor, which adds a
 * meter or changes the one selected in the main window's grid, and the meter deletion window. The
 * editor reads `main_.AccionNuevoContador` in FormCreate, so that value must be set before
 * construction; it also becomes the save button's text, and that text decides between insert and
 * update. A save first checks the typed dates and then the columns about to be written. It writes
 * them in one transaction, marks every plant that reads the meter as changed, reloads the main
 * window and closes. After the dialog closes, it says whether the service will skip the meter. The
 * deletion window gathers meters plant by plant and hands the chosen one to
 * BorrarContadorIndividual, which removes its readings, its configuration row and its state rows,
 * in that order of commits.
 */
#include "management/meter_editor.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "management/db_access.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"
#include "management/identifiers.h"
#include "management/main_window.h"
#include "management/meter_state.h"
#include "management/plant_editor.h"
#include "management/read_check.h"
#include "management/texts.h"

namespace calv::mgmt {

// --- Meter editor ----------------------------------------------------------------------

TFormNuevaPlanta::TFormNuevaPlanta(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("FormNuevaPlanta"));
  setWindowTitle(QStringLiteral("Nuevo Contador"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  resize(528, 579);

  auto* planta = new QGroupBox(QStringLiteral("Planta (Grupo de contadores)"), this);
  ComboBoxPlanta = MakeCombo(planta, "ComboBoxPlanta", QStringLiteral("Seleccionar Planta"));
  auto* plantaLayout = new QFormLayout(planta);
  plantaLayout->addRow(QStringLiteral("Planta:"), ComboBoxPlanta);

  auto* ident = new QGroupBox(QStringLiteral("Identificación Contador"), this);
  EditIDContador = MakeEdit(ident, "EditIDContador");
  // The identifier is never typed: a new meter gets one from NewIdentifier at save time, and a
  // change takes it from the grid's selected row in FormCreate.
  EditIDContador->setEnabled(false);
  EditNombreCont = MakeEdit(ident, "EditNombreCont");
  EditCups = MakeEdit(ident, "EditCups");
  auto* identLayout = new QFormLayout(ident);
  identLayout->addRow(QStringLiteral("ID Contador"), EditIDContador);
  identLayout->addRow(QStringLiteral("Nombre Contador"), EditNombreCont);
  identLayout->addRow(QStringLiteral("CUPS:"), EditCups);

  auto* conexion = new QGroupBox(QStringLiteral("Conexión"), this);
  ComboBoxConexion = MakeCombo(conexion, "ComboBoxConexion", QStringLiteral("Seleccionar Conexión"));
  auto* conexionLayout = new QVBoxLayout(conexion);
  conexionLayout->addWidget(ComboBoxConexion);

  auto* contador = new QGroupBox(QStringLiteral("Contador"), this);
  EditEnlace = MakeEdit(contador, "EditEnlace");
  EditEnlace->setToolTip(QStringLiteral("Dirección de enlace del contador"));
  EditPM = MakeEdit(contador, "EditPM");
  EditPM->setToolTip(QStringLiteral("Punto de medida del contador"));
  EditPass = MakeEdit(contador, "EditPass");
  EditPass->setToolTip(QStringLiteral("Clave de acceso"));
  auto* contadorLayout = new QFormLayout(contador);
  contadorLayout->addRow(QStringLiteral("Dir Enlace"), EditEnlace);
  contadorLayout->addRow(QStringLiteral("PM"), EditPM);
  contadorLayout->addRow(QStringLiteral("Pass:"), EditPass);

  auto* contratos = new QGroupBox(QStringLiteral("Contratos"), this);
  CheckBoxContrato1 = MakeCheck(contratos, "CheckBoxContrato1", QStringLiteral("Contrato1"));
  CheckBoxContrato2 = MakeCheck(contratos, "CheckBoxContrato2", QStringLiteral("Contrato2"));
  CheckBoxContrato3 = MakeCheck(contratos, "CheckBoxContrato3", QStringLiteral("Contrato3"));
  auto* contratosLayout = new QHBoxLayout(contratos);
  contratosLayout->addWidget(CheckBoxContrato1);
  contratosLayout->addWidget(CheckBoxContrato2);
  contratosLayout->addWidget(CheckBoxContrato3);

  auto* lectura = new QGroupBox(QStringLiteral("Lectura"), this);
  CheckBoxCurvaCuartihoraria = MakeCheck(lectura, "CheckBoxCurvaCuartihoraria", QStringLiteral("Curva Cuartihoraria"));
  CheckBoxCurvaHoraria = MakeCheck(lectura, "CheckBoxCurvaHoraria", QStringLiteral("Curva Horaria"));
  CheckBoxCurvaDiaria = MakeCheck(lectura, "CheckBoxCurvaDiaria", QStringLiteral("Curva Diaria"));
  CheckBoxCierreMensual = MakeCheck(lectura, "CheckBoxCierreMensual", QStringLiteral("Cierre Mensual"));
  // The default of 1 lies inside the 1..30 range that CheckColumns enforces for this field.
  EditDiaLecturaMensual = MakeEdit(lectura, "EditDiaLecturaMensual", QStringLiteral("1"));
  DateTimePickerInicio = DatePicker(lectura, "DateTimePickerInicio");
  DateTimePickerFin = DatePicker(lectura, "DateTimePickerFin");
  // The default of 3 lies inside the 0..99 range that CheckColumns enforces.
  EditReintentosDia = MakeEdit(lectura, "EditReintentosDia", QStringLiteral("3"));
  auto* lecturaLayout = new QFormLayout(lectura);
  lecturaLayout->addRow(CheckBoxCurvaCuartihoraria);
  lecturaLayout->addRow(CheckBoxCurvaHoraria);
  lecturaLayout->addRow(CheckBoxCurvaDiaria);
  lecturaLayout->addRow(CheckBoxCierreMensual);
  lecturaLayout->addRow(QStringLiteral("Dia Lectura Cierre Mensual"), EditDiaLecturaMensual);
  lecturaLayout->addRow(QStringLiteral("Fecha Inicio Lecturas"), DateTimePickerInicio);
  lecturaLayout->addRow(QStringLiteral("Fecha FinLecturas"), DateTimePickerFin);
  lecturaLayout->addRow(QStringLiteral("Reintentos"), EditReintentosDia);

  // Left without text here; FormCreate sets it from AccionNuevoContador, and "Añadir" as that text
  // is what makes a save an insert.
  ButtonAfegirNovaInst = new QPushButton(this);
  ButtonAfegirNovaInst->setObjectName(QStringLiteral("ButtonAfegirNovaInst"));
  ButtonCancelar = new QPushButton(QStringLiteral("Cancelar"), this);
  ButtonCancelar->setObjectName(QStringLiteral("ButtonCancelar"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ButtonAfegirNovaInst);
  buttons->addWidget(ButtonCancelar);

  // The fields are taller than a laptop's screen leaves: they scroll, the buttons stay.
  auto* root = new QVBoxLayout(ScrollingBody(this, buttons));
  for (QWidget* w : std::initializer_list<QWidget*>{planta, ident, conexion, contador, contratos, lectura}) {
    root->addWidget(w);
  }
  root->addStretch();

  // Picks the sentence shown if the save fails. With "Añadir" it speaks of a new meter. A change
  // with no identifier (no grid row was chosen) gets the generic sentence. Otherwise the meter is
  // named, e.g. a change to meter 7 gives "Meter 7 was not saved.".
  connect(ButtonAfegirNovaInst, &QPushButton::clicked, this, [this] {
    const QString id = EditIDContador->text();
    QString failure = QStringLiteral("Meter %1 was not saved.").arg(id);
    if (ButtonAfegirNovaInst->text() == QStringLiteral("Añadir")) {
      failure = QStringLiteral("The new meter was not added.");
    } else if (id.isEmpty()) {
      failure = QStringLiteral("The meter was not saved.");
    }
    main_.Guarded(this, failure, [this] { ButtonAfegirNovaInstClick(); });
  });
  connect(ButtonCancelar, &QPushButton::clicked, this, &QDialog::reject);

  // FormCreate runs guarded, so a failed query shows its error and stops filling part-way, leaving
  // lists or fields half filled, yet the constructor still finishes and the dialog can open.
  main_.Guarded(this, QStringLiteral("The meter editor could not be filled completely."), [this] { FormCreate(); });
}

void TFormNuevaPlanta::FormCreate() {
  // Both dates start at today from the hooks' clock; in mode "Modificar" LoadMeter overwrites them
  // with the stored dates.
  const QDate today = main_.Hooks().Now().date();
  DateTimePickerInicio->setDate(today);
  DateTimePickerFin->setDate(today);
  ButtonAfegirNovaInst->setText(main_.AccionNuevoContador);

  db::Connection& conn = main_.SQLConnLocal();
  const db::ResultSet plants =
      conn.Query("SELECT * FROM t_Calvastro3_groups order by cod_id_group", {}, db::kNoRowLimit);
  for (const db::Row& row : plants) ComboBoxPlanta->addItem(NumberedItem(row, "cod_id_group", "group_name"));
  ClearCombo(ComboBoxPlanta);
  // Every plant's connections: the list is not narrowed to the chosen plant.
  const db::ResultSet conxs =
      conn.Query("SELECT * FROM t_Calvastro3_connections order by cod_id_conx", {}, db::kNoRowLimit);
  for (const db::Row& row : conxs) ComboBoxConexion->addItem(NumberedItem(row, "cod_id_conx", "conx_name"));
  ClearCombo(ComboBoxConexion);

  // Any action other than "Modificar", including "Añadir" or an empty value, leaves the form at
  // its defaults with no meter loaded.
  if (main_.AccionNuevoContador != QLatin1String("Modificar")) return;
  // The plant comes from the whole text of the tree node, and the meter identifier from the grid's
  // identifier column of the selected row; with no row selected the identifier stays empty.
  ComboBoxPlanta->setEditText(main_.SelectedPlantText());
  EditIDContador->setText(main_.SelectedMeterCell(TCalvastro3::kColId));
  // `loaded_` is what the save later passes FormValues() to through ToWrite, so a change writes
  // only the columns that differ from what was loaded here for this identifier.
  LoadRecorded(loaded_, EditIDContador->text(), [&] { LoadMeter(conn); }, [this] { return FormValues(); });
  // notDates_ is filled by LoadMeter; one message lists every stored date that names no day,
  // joined with " and ".
  if (!notDates_.isEmpty()) {
    main_.Hooks().ShowInformation(this, QStringLiteral("Meter %1: %2; the service takes it for 30/12/1899.")
                                             .arg(EditIDContador->text(), notDates_.join(QStringLiteral(" and "))));
  }
}

void TFormNuevaPlanta::LoadMeter(db::Connection& conn) {
  // Only the first row with this identifier is read; the connection is set as raw stored text, not
  // as a list item chosen by index.
  const db::Row row = FirstOrNull(
      conn.Query("SELECT * FROM t_meter_params_iec870 WHERE id_cnt = ?", {Text(EditIDContador->text())}));
  ComboBoxConexion->setEditText(Str(row, "cod_id_conx"));
  EditCups->setText(Str(row, "cups"));
  EditNombreCont->setText(Str(row, "description"));
  EditEnlace->setText(Str(row, "direnlace"));
  EditPM->setText(Str(row, "pm"));
  EditPass->setText(Str(row, "password"));
  CheckBoxCurvaCuartihoraria->setChecked(Flag(row, "curva_1"));
  CheckBoxCurvaHoraria->setChecked(Flag(row, "curva_2"));
  CheckBoxCurvaDiaria->setChecked(Flag(row, "curva_3"));
  CheckBoxCierreMensual->setChecked(Flag(row, "cierres"));
  EditDiaLecturaMensual->setText(Str(row, "cierres_dia"));
  CheckBoxContrato1->setChecked(Flag(row, "contrato_1"));
  CheckBoxContrato2->setChecked(Flag(row, "contrato_2"));
  CheckBoxContrato3->setChecked(Flag(row, "contrato_3"));
  EditReintentosDia->setText(Str(row, "reintentos_dia"));
  // The dates as the service reads them, in any form it reads. A text that names no day is
  // shown as the day the service takes it for, and the operator is told; left as it is, it is
  // not written.
  notDates_.clear();
  for (const auto& [picker, column, label] :
       {std::tuple{DateTimePickerInicio, "fecha_inicio", "Fecha Inicio Lecturas"},
        std::tuple{DateTimePickerFin, "fecha_fin", "Fecha FinLecturas"}}) {
    // Example: a stored fecha_fin of 'abc' adds "its \"Fecha FinLecturas\" 'abc' is not a date" to
    // the message, while the picker still gets the service's date.
    if (!StoredDate(row, column)) {
      notDates_ << QStringLiteral("its \"%1\" '%2' is not a date").arg(QLatin1String(label), Str(row, column));
    }
    picker->setDate(ServiceDate(row, column));
  }
}

// The entries' order is the INSERT's column order: ColumnValues turns them into parameters in this
// order, and the identifier is appended last to match id_cnt closing that list.
FormRow TFormNuevaPlanta::FormValues() const {
  return {{"cod_id_group", ItemId(ComboBoxPlanta)},
          {"cod_id_conx", ItemId(ComboBoxConexion)},
          {"cups", EditCups->text()},
          {"description", CleanChars(EditNombreCont->text())},
          {"direnlace", EditEnlace->text()},
          {"pm", EditPM->text()},
          {"password", EditPass->text()},
          {"curva_1", FlagText(CheckBoxCurvaCuartihoraria)},
          {"curva_2", FlagText(CheckBoxCurvaHoraria)},
          {"curva_3", FlagText(CheckBoxCurvaDiaria)},
          {"cierres", FlagText(CheckBoxCierreMensual)},
          {"cierres_dia", EditDiaLecturaMensual->text()},
          {"contrato_1", FlagText(CheckBoxContrato1)},
          {"contrato_2", FlagText(CheckBoxContrato2)},
          {"contrato_3", FlagText(CheckBoxContrato3)},
          {"fecha_inicio", MeterDate(DateTimePickerInicio->date())},
          {"fecha_fin", MeterDate(DateTimePickerFin->date())},
          {"reintentos_dia", EditReintentosDia->text()}};
}

void TFormNuevaPlanta::CheckColumns(const FormRow& columns) {
  auto has = [&](const char* column) { return HasColumn(columns, column); };
  // The plant is checked whenever either the plant or the connection is written, because the
  // connection must belong to the plant checked with it.
  const bool plantOrConnection = has("cod_id_group") || has("cod_id_conx");
  if (plantOrConnection) CheckedItem(ComboBoxPlanta, QStringLiteral("Planta"), QStringLiteral("plant"));
  if (has("description")) CheckedText(EditNombreCont, QStringLiteral("Nombre Contador"));
  if (has("cups")) CheckedLine(EditCups, QStringLiteral("CUPS"));
  if (plantOrConnection) {
    // Read after CheckedItem has refused an invalid plant, so it is a plant identifier from the
    // list.
    const QString plant = ItemId(ComboBoxPlanta);
    const QString conx = CheckedItem(ComboBoxConexion, QStringLiteral("Conexión"), QStringLiteral("connection"));
    // The service reads a plant's meters through its own connections only.
    const QString owner = PlantOfConnection(main_.SQLConnLocal(), conx);
    // Example: plant 2 with connection 5, whose owner is plant 3, is refused with "needs a
    // connection of plant 2; connection 5 belongs to plant 3".
    if (owner != plant) {
      Refuse(ComboBoxConexion, QStringLiteral("Conexión"),
             QStringLiteral("needs a connection of plant %1; connection %2 belongs to plant %3").arg(plant, conx, owner));
    }
  }
  // The link address and the measuring point are two bytes of each frame, the key four.
  if (has("direnlace")) CheckedNumber(EditEnlace, QStringLiteral("Dir Enlace"), 0, 65535);
  if (has("pm")) CheckedNumber(EditPM, QStringLiteral("PM"), 0, 65535);
  // The password accepts any non-negative value that fits in a signed 32-bit integer.
  if (has("password")) CheckedNumber(EditPass, QStringLiteral("Pass"), 0, INT32_MAX);
  // The closing day is limited to 1..30, so every month has that day.
  if (has("cierres_dia")) CheckedNumber(EditDiaLecturaMensual, QStringLiteral("Dia Lectura Cierre Mensual"), 1, 30);
  // Retries per day, from 0 to 99.
  if (has("reintentos_dia")) CheckedNumber(EditReintentosDia, QStringLiteral("Reintentos"), 0, 99);
}

void TFormNuevaPlanta::CheckTypedDates() {
  // Both pickers are checked even when only one date changed, because the text typed in each field
  // is what is refused.
  for (const auto& [picker, label] : {std::pair{DateTimePickerInicio, "Fecha Inicio Lecturas"},
                                      std::pair{DateTimePickerFin, "Fecha FinLecturas"}}) {
    CheckedDate(picker, QLatin1String(label));
  }
}

void TFormNuevaPlanta::ButtonAfegirNovaInstClick() {
  // The button's text, set from AccionNuevoContador, is the only thing that tells an insert from
  // an update here.
  const bool isNew = ButtonAfegirNovaInst->text() == QStringLiteral("Añadir");
  const QString id = EditIDContador->text();
  db::Connection& conn = main_.SQLConnLocal();
  // Deleted in another window since the editor opened: nothing is written, nothing marked.
  if (!isNew && conn.Query("SELECT id_cnt FROM t_meter_params_iec870 WHERE id_cnt = ?", {Text(id)}).Empty()) {
    // Opened from a plant without a meter chosen in the grid, the editor has none to save.
    throw ActionError(id.isEmpty() ? QStringLiteral("no meter was chosen in the grid")
                                   : QStringLiteral("there is no meter %1 in the configuration").arg(id));
  }
  // A date typed that names no day is said first: the date the field keeps is not the operator's.
  CheckTypedDates();
  // A new meter takes the whole form; a change writes only what the operator changed.
  const FormRow columns = isNew ? FormValues() : loaded_.ToWrite(id, FormValues());
  // Every check runs before the transaction opens, so a refused field leaves the database
  // untouched.
  CheckColumns(columns);

  // Every write below, the plant marks included, goes into this one transaction and stays
  // uncommitted until tx.Commit().
  Transaction tx(conn);
  QString saved = id;
  // Every plant that has the meter is marked changed, before and after the save: its own, and
  // the plant whose connection reads it when that is another one; so a meter moved to another
  // plant or connection leaves the old ones at the service's next check, and an edit of a meter
  // read through another plant's connection reaches the plant that reads it.
  QStringList plants = isNew ? QStringList() : PlantsReading(conn, "id_cnt", id);
  if (isNew) {
    // The identifier is taken inside the transaction that uses it.
    const qint64 newId = NewIdentifier(main_, IdKind::Meter);
    db::Params values = ColumnValues(columns);
    values.emplace_back(int64_t{newId});
    conn.Execute(
        "INSERT INTO t_meter_params_iec870 (cod_id_group, cod_id_conx, cups, description, direnlace, pm, password, "
        "curva_1, curva_2, curva_3, cierres, cierres_dia, contrato_1, contrato_2, contrato_3, fecha_inicio, fecha_fin, "
        "reintentos_dia, id_cnt)VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    // From here on, `saved` holds the new meter's number, so the plants reading it after the
    // insert are found and named.
    saved = QString::number(newId);
  } else {
    UpdateColumns(conn, "t_meter_params_iec870", columns, "id_cnt", id);
  }
  // Adds the plants that read the meter after the save to those found before, without repeats; a
  // meter moved from plant 1 to plant 2 marks both.
  for (const QString& plant : PlantsReading(conn, "id_cnt", saved)) {
    if (!plants.contains(plant)) plants << plant;
  }
  // The marks go in the same transaction as the meter row, so both are committed together.
  for (const QString& plant : plants) main_.ActualizarTimestampPlanta(plant);
  tx.Commit();
  // Reloaded only after the commit, so the grid shows what was written.
  main_.ReloadKeepingSelection();
  accept();
  // Saved as asked; the operator learns at once when the service will not read it.
  main_.Guarded(
      &main_, QStringLiteral("Meter %1 is saved, but whether the service reads it could not be told.").arg(saved), [&] {
        const std::optional<MeterReadFacts> facts = ReadFactsOf(conn, saved);
        // With no facts about the meter there is nothing to say, and nothing is shown.
        if (!facts) return;
        const QStringList why = WhyNotRead(*facts, main_.Hooks().Now().date(), true);
        if (why.isEmpty()) return;
        main_.Hooks().ShowInformation(&main_,
                                      QStringLiteral("%1 is saved, but the service will not read it: %2.")
                                          .arg(Named(QStringLiteral("Meter"), saved, facts->name),
                                               why.join(QStringLiteral("; "))));
      });
}

// --- Meter deletion --------------------------------------------------------------------

TFormGestionContadores::TFormGestionContadores(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("FormGestionContadores"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  resize(399, 406);

  auto* acciones = new QGroupBox(QStringLiteral("Acciones"), this);
  // The action list holds only "Borrar".
  ComboBoxAccionConta = CaptionedCombo(acciones, QStringLiteral("Seleccionar Accion"), "ComboBoxAccionConta",
                                       QStringLiteral("Seleccionar"), {QStringLiteral("Borrar")});

  auto* planta = new QGroupBox(QStringLiteral("Editar Planta Existente"), this);
  ComboBoxPlantaConta = CaptionedCombo(planta, QStringLiteral("Seleccionar Planta"), "ComboBoxPlantaConta",
                                       QStringLiteral("Seleccionar Planta"));

  auto* contador = new QGroupBox(QStringLiteral("Editar Contador Existente"), this);
  ComboBoxContador = CaptionedCombo(contador, QStringLiteral("Seleccionar Contador"), "ComboBoxContador",
                                    QStringLiteral("Seleccionar Contador"));

  ButtonBorrarContador = new QPushButton(QStringLiteral("Borrar Contador"), this);
  ButtonBorrarContador->setObjectName(QStringLiteral("ButtonBorrarContador"));

  auto* root = new QVBoxLayout(this);
  root->addWidget(acciones);
  root->addWidget(planta);
  root->addWidget(contador);
  root->addStretch();
  root->addWidget(ButtonBorrarContador, 0, Qt::AlignRight);

  // A plant change is guarded with a message naming the plant; the meter change below only enables
  // the button, so it needs no guard.
  OnUserChange(ComboBoxPlantaConta, this, [this] {
    main_.Guarded(this, QStringLiteral("The meters of plant %1 could not be listed.").arg(ItemId(ComboBoxPlantaConta)),
                  [this] { ComboBoxPlantaContaChange(); });
  });
  OnUserChange(ComboBoxContador, this, [this] { ComboBoxContadorChange(); });
  connect(ButtonBorrarContador, &QPushButton::clicked, this, [this] {
    main_.Guarded(this, QStringLiteral("Meter %1 was not deleted.").arg(ItemId(ComboBoxContador)),
                  [this] { ButtonBorrarContadorClick(); });
  });

  // The button and meter list stay disabled until a plant is chosen, and the button until a meter
  // is chosen from that plant.
  ButtonBorrarContador->setEnabled(false);
  ComboBoxContador->setEnabled(false);
  ComboBoxPlantaConta->setEnabled(true);
  main_.Guarded(this, QStringLiteral("The plants could not be listed."), [this] {
    // The plant list is filled guarded, so a failed query shows its error while the window still
    // opens.
    const db::ResultSet plants =
        main_.SQLConnLocal().Query("SELECT * FROM t_Calvastro3_groups order by cod_id_group", {}, db::kNoRowLimit);
    for (const db::Row& row : plants) ComboBoxPlantaConta->addItem(StoredItem(row, "cod_id_group", "group_name"));
    ClearCombo(ComboBoxPlantaConta);
  });
}

void TFormGestionContadores::ComboBoxPlantaContaChange() {
  // Disabled again, so a new plant choice needs a new meter choice before a deletion.
  ButtonBorrarContador->setEnabled(false);
  ComboBoxPlantaConta->setEnabled(true);
  ComboBoxContador->setEnabled(true);
  const QString plant = ItemId(ComboBoxPlantaConta);
  // The list gathers the meters of every plant chosen since the window opened.
  const db::ResultSet meters =
      main_.SQLConnLocal().Query("SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = ? order by cod_id_group",
                                 {Text(plant)}, db::kNoRowLimit);
  // The typed or chosen meter text is put back after the items are appended, so appending does not
  // replace it.
  const QString kept = ComboBoxContador->currentText();
  for (const db::Row& row : meters) ComboBoxContador->addItem(StoredItem(row, "id_cnt", "description"));
  ComboBoxContador->setEditText(kept);
}

void TFormGestionContadores::ComboBoxContadorChange() { ButtonBorrarContador->setEnabled(true); }

void TFormGestionContadores::ButtonBorrarContadorClick() {
  const QString meter = ItemId(ComboBoxContador);
  const db::ResultSet rows = main_.SQLConnLocal().Query(
      "SELECT description FROM t_meter_params_iec870 WHERE id_cnt = ?", {Text(meter)});
  // Refuse stops the action, so rows[0] below is read only when the meter exists.
  if (rows.Empty()) {
    Refuse(ComboBoxContador, QStringLiteral("Seleccionar Contador"),
           QStringLiteral("needs one of the meters of its list") +
               (meter.isEmpty() ? QString() : QStringLiteral("; there is no meter %1").arg(meter)),
           meter.isEmpty());
  }
  // What the question says goes is what goes: the readings database is looked for once.
  const bool readings = ReadingsHere(main_);
  // Declining the question returns with nothing deleted and the window left open.
  if (!main_.Hooks().Ask(this, MeterDeletionQuestion(meter, Str(rows[0], "description"), readings,
                                                     main_.RutaBDLecturas))) {
    return;
  }
  // Only the state files that could not be changed are reported, and the meter counts as deleted
  // all the same.
  TellStateNotCleared(main_, this, QStringLiteral("Meter ") + meter,
                      BorrarContadorIndividual(main_, meter, readings));
  main_.ReloadKeepingSelection();
  accept();
}

QString MeterDeletionQuestion(const QString& meter, const QString& name, bool readings, const QString& readingsPath) {
  const QString named = Named(QStringLiteral("Meter"), meter, name);
  // Example: meter 7 named "Norte" with readings gives the Named text followed by " and its
  // readings will be deleted".
  if (readings) return named + QStringLiteral(" and its readings will be deleted");
  return named + QStringLiteral(" will be deleted ") + NoReadingsToDelete(readingsPath);
}

std::vector<StateNotCleared> BorrarContadorIndividual(TCalvastro3& main, const QString& meter, bool readings) {
  // Its readings first, committed last; none when there is no readings database here.
  std::unique_ptr<db::Connection> readingsDb;
  std::optional<Transaction> readingsTx;
  if (readings) {
    // Opened from RutaBDLecturas only when the caller found a readings database; its deletions
    // wait uncommitted in readingsTx.
    readingsDb = SqliteFile(main.RutaBDLecturas);
    readingsTx.emplace(*readingsDb);
    BorrarDatosContador(*readingsDb, meter);
  }
  db::Connection& conn = main.SQLConnLocal();
  // Opened after the readings transaction, committed before it, so the configuration row is gone
  // before the readings are committed.
  Transaction tx(conn);
  // The plant reading the meter stops at the service's next check, and stores nothing more
  // of it.
  const QStringList plants = PlantsReading(conn, "id_cnt", meter);
  // Also gathered before the DELETE, while the meter row that the filter on `m.id_cnt` matches is
  // still there.
  const std::vector<MeterStateRows> states = MeterStateFiles(main, "m.id_cnt = ?", {Text(meter)});
  KeepIdentifiersGiven(main);
  conn.Execute("DELETE FROM t_meter_params_iec870 WHERE id_cnt = ?", {Text(meter)});
  for (const QString& plant : plants) main.ActualizarTimestampPlanta(plant);
  tx.Commit();
  // If anything above threw, this commit is never reached.
  if (readingsTx) readingsTx->Commit();
  // The state files are changed only after both commits; it returns the ones that could not be
  // changed.
  return ClearMeterStates(main, states);
}

}  // namespace calv::mgmt
