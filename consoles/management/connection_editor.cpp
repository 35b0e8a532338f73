#include "management/connection_editor.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "management/db_access.h"
#include "management/form_helpers.h"
#include "management/main_window.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

QComboBox* Choice(QWidget* parent, const char* name, const QStringList& items, int chosen) {
  QComboBox* combo = MakeCombo(parent, name, QString(), items);
  combo->setCurrentIndex(chosen);
  return combo;
}

// A piece of a split connection-info string that the link kind needs.
QString Piece(const QStringList& pieces, int index) {
  if (index >= pieces.size()) throw ActionError(QStringLiteral("List index out of bounds (%1)").arg(index));
  return pieces[index].trimmed();
}

}  // namespace

TEditarConexiones::TEditarConexiones(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("EditarConexiones"));
  setWindowTitle(QStringLiteral("EditarConexiones"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));
  resize(1040, 437);

  auto* acciones = new QGroupBox(QStringLiteral("Acciones"), this);
  ComboBoxAccionConexiones =
      CaptionedCombo(acciones, QStringLiteral("Seleccionar Accion"), "ComboBoxAccionConexiones",
                     QStringLiteral("Seleccionar"),
                     {QStringLiteral("Nueva"), QStringLiteral("Editar"), QStringLiteral("Borrar")});

  auto* existente = new QGroupBox(QStringLiteral("Editar Conexion Existente"), this);
  ComboBoxConexionConexiones = CaptionedCombo(existente, QStringLiteral("Seleccionar Conexion"),
                                              "ComboBoxConexionConexiones", QStringLiteral("Seleccionar"));

  auto* datos = new QGroupBox(QStringLiteral("Datos Conexion"), this);
  EditNombreConexion = MakeEdit(datos, "EditNombreConexion");
  ComboBoxPlanta = MakeCombo(datos, "ComboBoxPlanta", QStringLiteral("Seleccionar Planta"));
  EditHoraInicio = MakeEdit(datos, "EditHoraInicio", QStringLiteral("00:00"), QStringLiteral("Formato hh:mm"));
  EditHoraFin = MakeEdit(datos, "EditHoraFin", QStringLiteral("00:00"), QStringLiteral("Formato hh:mm"));
  ComboBoxTipoConexion = Choice(datos, "ComboBoxTipoConexion", {QLatin1String(kTipoTcpIp), QLatin1String(kTipoGsm)}, 0);
  EditReadDaysLimit = MakeEdit(datos, "EditReadDaysLimit", QStringLiteral("10"), QStringLiteral("10"));
  auto* datosLayout = new QFormLayout(datos);
  datosLayout->addRow(QStringLiteral("Nombre Conexion"), EditNombreConexion);
  datosLayout->addRow(QStringLiteral("Planta"), ComboBoxPlanta);
  datosLayout->addRow(QStringLiteral("Hora Inicio"), EditHoraInicio);
  datosLayout->addRow(QStringLiteral("Hora Fin"), EditHoraFin);
  datosLayout->addRow(QStringLiteral("Tipo Conexión"), ComboBoxTipoConexion);
  datosLayout->addRow(QStringLiteral("Dias Reintento Lectura (Max 90)"), EditReadDaysLimit);

  GroupBoxTCPIP = new QGroupBox(QLatin1String(kTipoTcpIp), this);
  GroupBoxTCPIP->setObjectName(QStringLiteral("GroupBoxTCPIP"));
  EditIP = MakeEdit(GroupBoxTCPIP, "EditIP");
  EditPuerto = MakeEdit(GroupBoxTCPIP, "EditPuerto");
  auto* tcpLayout = new QFormLayout(GroupBoxTCPIP);
  tcpLayout->addRow(QStringLiteral("IP"), EditIP);
  tcpLayout->addRow(QStringLiteral("Puerto"), EditPuerto);

  GroupBoxGSM = new QGroupBox(QLatin1String(kTipoGsm), this);
  GroupBoxGSM->setObjectName(QStringLiteral("GroupBoxGSM"));
  EditNumeroTelefonoGSM = MakeEdit(GroupBoxGSM, "EditNumeroTelefonoGSM");
  QStringList ports;
  for (int i = 1; i <= 30; ++i) ports << QStringLiteral("COM%1").arg(i);
  ComboBoxPuertoCOM = Choice(GroupBoxGSM, "ComboBoxPuertoCOM", ports, 0);
  ComboBoxVelocidad = Choice(GroupBoxGSM, "ComboBoxVelocidad", {QStringLiteral("9600"), QStringLiteral("14400")}, 0);
  ComboBoxBits = Choice(GroupBoxGSM, "ComboBoxBits",
                        {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")}, 3);
  ComboBoxParidad = Choice(GroupBoxGSM, "ComboBoxParidad",
                           {QStringLiteral("N"), QStringLiteral("O"), QStringLiteral("E"), QStringLiteral("M"),
                            QStringLiteral("S")},
                           0);
  auto* gsmLayout = new QFormLayout(GroupBoxGSM);
  gsmLayout->addRow(QStringLiteral("Telefono"), EditNumeroTelefonoGSM);
  gsmLayout->addRow(QStringLiteral("Puerto"), ComboBoxPuertoCOM);
  gsmLayout->addRow(QStringLiteral("Velocidad"), ComboBoxVelocidad);
  gsmLayout->addRow(QStringLiteral("Bits"), ComboBoxBits);
  gsmLayout->addRow(QStringLiteral("Paridad"), ComboBoxParidad);

  ButtonAccionSobreConexion = new QPushButton(QStringLiteral("Crear Conexion"), this);
  ButtonAccionSobreConexion->setObjectName(QStringLiteral("ButtonAccionSobreConexion"));
  ButtonAccionSobreConexion->setEnabled(false);

  auto* left = new QVBoxLayout;
  left->addWidget(acciones);
  left->addWidget(existente);
  left->addStretch();
  auto* middle = new QVBoxLayout;
  middle->addWidget(datos);
  middle->addStretch();
  auto* right = new QVBoxLayout;
  right->addWidget(GroupBoxTCPIP);
  right->addWidget(GroupBoxGSM);
  right->addStretch();
  right->addWidget(ButtonAccionSobreConexion, 0, Qt::AlignRight);
  auto* root = new QHBoxLayout(ScrollingBody(this));
  root->addLayout(left, 1);
  root->addLayout(middle, 1);
  root->addLayout(right, 1);

  OnUserChange(ComboBoxAccionConexiones, this, [this] { ComboBoxAccionConexionesChange(); });
  OnUserChange(ComboBoxConexionConexiones, this,
               [this] { main_.Guarded(this, [this] { ComboBoxConexionConexionesChange(); }); });
  OnUserChange(ComboBoxTipoConexion, this, [this] { HabilitarTipoConexion(); });
  connect(ButtonAccionSobreConexion, &QPushButton::clicked, this,
          [this] { main_.Guarded(this, [this] { ButtonAccionSobreConexionClick(); }); });
}

void TEditarConexiones::FillLists() {
  ButtonAccionSobreConexion->setEnabled(false);
  db::Connection& conn = main_.SQLConnLocal();
  const db::ResultSet plants =
      conn.Query("SELECT * FROM t_Calvastro3_groups order by cod_id_group", {}, db::kNoRowLimit);
  for (const db::Row& row : plants) ComboBoxPlanta->addItem(NumberedItem(row, "cod_id_group", "group_name"));
  ClearCombo(ComboBoxPlanta);
  const db::ResultSet conxs =
      conn.Query("SELECT * FROM t_Calvastro3_connections order by cod_id_conx", {}, db::kNoRowLimit);
  for (const db::Row& row : conxs) {
    ComboBoxConexionConexiones->addItem(NumberedItem(row, "cod_id_conx", "conx_name"));
  }
  ClearCombo(ComboBoxConexionConexiones);
}

void TEditarConexiones::ComboBoxAccionConexionesChange() {
  const QString action = ComboBoxAccionConexiones->currentText();
  ButtonAccionSobreConexion->setEnabled(true);
  EditNombreConexion->setEnabled(true);
  ComboBoxPlanta->setEnabled(true);
  EditHoraInicio->setEnabled(true);
  EditHoraFin->setEnabled(true);
  if (action == QLatin1String("Nueva")) {
    ComboBoxConexionConexiones->setEnabled(false);
    ButtonAccionSobreConexion->setText(QStringLiteral("Crear Conexión"));
    EditNombreConexion->clear();
    ComboBoxPlanta->setEditText(QString());
    EditHoraInicio->setText(QStringLiteral("00:00"));
    EditHoraFin->setText(QStringLiteral("00:00"));
  } else if (action == QLatin1String("Editar")) {
    ComboBoxConexionConexiones->setEnabled(true);
    ComboBoxPlanta->setEnabled(true);
    ButtonAccionSobreConexion->setText(QStringLiteral("Guardar Cambios"));
  } else if (action == QLatin1String("Borrar")) {
    ComboBoxConexionConexiones->setEnabled(true);
    EditNombreConexion->setEnabled(false);
    ComboBoxPlanta->setEnabled(false);
    EditHoraInicio->setEnabled(false);
    EditHoraFin->setEnabled(false);
    ButtonAccionSobreConexion->setText(QStringLiteral("Borrar Conexion"));
  }
  HabilitarTipoConexion();
}

void TEditarConexiones::ComboBoxConexionConexionesChange() {
  const QString conx = ItemId(ComboBoxConexionConexiones);
  const db::Row row = FirstOrNull(main_.SQLConnLocal().Query(
      "SELECT * FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(conx)}));
  EditNombreConexion->setText(Str(row, "conx_name"));
  EditHoraInicio->setText(Str(row, "hora_inicio"));
  EditHoraFin->setText(Str(row, "hora_fin"));
  ComboBoxPlanta->setEditText(Str(row, "cod_id_group"));
  const QString tipo = Str(row, "tipo_conx");
  if (tipo == QLatin1String("1")) {
    ComboBoxTipoConexion->setEditText(QLatin1String(kTipoTcpIp));
  } else if (tipo == QLatin1String("9")) {
    ComboBoxTipoConexion->setEditText(QLatin1String(kTipoGsm));
  }
  EditReadDaysLimit->setText(Str(row, "readdayslimit"));

  // A string with fewer pieces than its link kind needs stops here; what was filled stays.
  const QStringList pieces = SplitConxParams(Str(row, "conx_params"));
  if (!pieces.isEmpty()) {
    if (tipo == QLatin1String("1")) {
      EditIP->setText(Piece(pieces, 0));
      EditPuerto->setText(Piece(pieces, 1));
    } else if (tipo == QLatin1String("9")) {
      ComboBoxPuertoCOM->setEditText(Piece(pieces, 0));
      ComboBoxVelocidad->setEditText(Piece(pieces, 1));
      ComboBoxBits->setEditText(Piece(pieces, 2));
      ComboBoxParidad->setEditText(Piece(pieces, 3));
      EditNumeroTelefonoGSM->setText(onlyNumbers(Piece(pieces, 7)));
    }
  }
  HabilitarTipoConexion();
}

void TEditarConexiones::HabilitarTipoConexion() {
  const QString type = ComboBoxTipoConexion->currentText();
  if (type == QLatin1String(kTipoTcpIp)) {
    GroupBoxTCPIP->setVisible(true);
    GroupBoxGSM->setVisible(false);
  } else if (type == QLatin1String(kTipoGsm)) {
    GroupBoxTCPIP->setVisible(false);
    GroupBoxGSM->setVisible(true);
  }
}

void TEditarConexiones::BorrarDatosConexion(const QString& conx) {
  main_.SQLConnLocal().Execute("DELETE FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(conx)});
}

void TEditarConexiones::ButtonAccionSobreConexionClick() {
  const QString plant = RequiredItemId(ComboBoxPlanta);
  const QString conx = ItemId(ComboBoxConexionConexiones);
  const QString end = EditHoraFin->text();
  const QString start = EditHoraInicio->text();
  const QTime endTime = StrToTime(end);
  const bool hoursWrong = StrToTime(start) > endTime;
  const QString days = QString::number(ClampReadDays(StrToInt(EditReadDaysLimit->text())));
  const QString name = CleanChars(EditNombreConexion->text());
  const QString type = ComboBoxTipoConexion->currentText();
  const QString tipo = TipoConxFor(type);
  const QString params =
      BuildConxParams(type, EditIP->text(), EditPuerto->text(),
                      {ComboBoxPuertoCOM->currentText(), ComboBoxVelocidad->currentText(), ComboBoxBits->currentText(),
                       ComboBoxParidad->currentText(), EditNumeroTelefonoGSM->text()});
  const QString action = ComboBoxAccionConexiones->currentText();

  if (action == QLatin1String("Borrar")) {
    // Several connections can go in one opening; the lists keep showing them until reopened.
    BorrarDatosConexion(conx);
    return;
  }
  const bool isNew = action == QLatin1String("Nueva");
  if (!isNew && action != QLatin1String("Editar")) return;
  if (hoursWrong) {
    main_.Hooks().ShowMessage(this, QStringLiteral("La hora de Inicio no puede ser mayor que la de Fin"));
    return;
  }

  db::Connection& conn = main_.SQLConnLocal();
  Transaction tx(conn);
  // A connection moved to another plant leaves its old plant too: both are marked changed.
  QString oldPlant;
  if (!isNew) {
    oldPlant = Str(FirstOrNull(conn.Query("SELECT cod_id_group FROM t_Calvastro3_connections WHERE cod_id_conx = ?",
                                          {Text(conx)})),
                   "cod_id_group");
  }
  if (isNew) {
    conn.Execute(
        "INSERT INTO t_Calvastro3_connections (cod_id_group, conx_name, conx_info, hora_inicio, hora_fin, "
        "fwd_enabled, local_fwd_id, tipo_conx, protocolo_conx, conx_params, conx_activa, timeout, framepause, "
        "fulllog, readdayslimit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {Text(plant), Text(name), Text(""), Text(start), Text(end), Text("0"), Text("0"), Text(tipo), Text("2"),
         Text(params), Text("1"), Text("10000"), Text("1000"), Text("1"), Text(days)});
  } else {
    conn.Execute(
        "UPDATE t_Calvastro3_connections SET  cod_id_group = ?, conx_name = ?, conx_info = ?, hora_inicio = ?, "
        "hora_fin = ?, fwd_enabled = ?, local_fwd_id = ?, tipo_conx = ?, protocolo_conx = ?, conx_params = ?, "
        "conx_activa = ?, timeout = ?, framepause = ?, fulllog = ?, ReadDaysLimit = ? WHERE cod_id_conx = ?",
        {Text(plant), Text(name), Text(""), Text(start), Text(end), Text("0"), Text("0"), Text(tipo), Text("2"),
         Text(params), Text("1"), Text("10000"), Text("1000"), Text("1"), Text(days), Text(conx)});
  }
  main_.ActualizarTimestampPlanta(plant);
  if (!oldPlant.isEmpty() && oldPlant != plant) main_.ActualizarTimestampPlanta(oldPlant);
  tx.Commit();
  main_.CargarDatosArbolPlantas();
  main_.CargarDatosGridContadores();
  accept();
}

}  // namespace calv::mgmt
