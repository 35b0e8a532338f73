/*
 * Edits the configuration database's connection rows through a form. An action combo chooses new,
 * edit or delete, a second combo chooses the stored connection, and one button carries out the
 * action inside a transaction. FillLists fills the plant, connection and serial-port lists from
 * the local configuration connection. Choosing a connection loads its row into the fields and
 * records it in loaded_, so an edit writes only the columns the operator changed. CheckColumns and
 * CheckLink refuse bad values before any write, and each write marks the affected plant's
 * timestamp; the link kind decides which group box is shown and how conx_params is read.
 */
#include "management/connection_editor.h"

#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "management/db_access.h"
#include "management/form_helpers.h"
#include "management/identifiers.h"
#include "management/main_window.h"
#include "management/meter_state.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

// Like MakeCombo with no caption, but it starts at the given index: the Bits combo passes 3 to
// start on "8".
QComboBox* Choice(QWidget* parent, const char* name, const QStringList& items, int chosen) {
  QComboBox* combo = MakeCombo(parent, name, QString(), items);
  combo->setCurrentIndex(chosen);
  return combo;
}

// A host name or an IPv4 address: the characters that cannot split the connection-info string.
constexpr const char* kHostPattern = R"([A-Za-z0-9.\-]*)";
// The longest telephone number CheckLink accepts, unless the number is the one already stored.
constexpr int kMaxPhoneDigits = 20;
// The rate names the service's serial links know.
const QStringList kRates = {"110",   "300",   "600",   "1200",   "2400",   "4800",   "9600",  "14400",
                            "19200", "38400", "56000", "57600", "115200", "128000", "256000"};

// A serial device's name below /dev, which the service opens as "/dev/" + name: no "/", so no
// other folder, and no leading ".", so no "..".
constexpr const char* kSerialNamePattern = R"([A-Za-z0-9_][A-Za-z0-9_.\-]{0,63})";
// The names the kernel gives serial ports, USB serial adapters and modems, and RFCOMM links.
constexpr const char* kSerialDevicePattern =
    R"(^(ttyS|ttySAC|ttyUSB|ttyACM|ttyAMA|ttyXRUSB|ttymxc|ttyO|ttyTHS|rfcomm)\d+$)";

// A piece of a split connection-info string that the link kind needs.
QString Piece(const QStringList& pieces, int index) {
  // An index past the end throws ActionError naming that index (for example 7 on a five-piece
  // string); otherwise the piece is returned with surrounding spaces trimmed.
  if (index >= pieces.size()) throw ActionError(QStringLiteral("List index out of bounds (%1)").arg(index));
  return pieces[index].trimmed();
}

}  // namespace

// Lays the form out in three columns inside a scrolling body: action and connection choice, the
// common connection data, then the TCP/IP and GSM groups with the action button.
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
  // Filled with the machine's serial devices by FillLists; another name can be typed.
  ComboBoxPuertoCOM = MakeCombo(GroupBoxGSM, "ComboBoxPuertoCOM", QString());
  ComboBoxVelocidad = Choice(GroupBoxGSM, "ComboBoxVelocidad", {QStringLiteral("9600"), QStringLiteral("14400")}, 0);
  ComboBoxBits = Choice(GroupBoxGSM, "ComboBoxBits",
                        {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")}, 3);
  ComboBoxParidad = Choice(GroupBoxGSM, "ComboBoxParidad",
                           {QStringLiteral("N"), QStringLiteral("O"), QStringLiteral("E"), QStringLiteral("M"),
                            QStringLiteral("S")},
                           0);
  LabelDialCommand = new QLabel(GroupBoxGSM);
  LabelDialCommand->setObjectName(QStringLiteral("LabelDialCommand"));
  LabelDialCommand->setWordWrap(true);
  LabelDialCommand->setTextFormat(Qt::PlainText);
  auto* gsmLayout = new QFormLayout(GroupBoxGSM);
  gsmLayout->addRow(QStringLiteral("Telefono"), EditNumeroTelefonoGSM);
  gsmLayout->addRow(LabelDialCommand);
  gsmLayout->addRow(QStringLiteral("Puerto"), ComboBoxPuertoCOM);
  gsmLayout->addRow(QStringLiteral("Velocidad"), ComboBoxVelocidad);
  gsmLayout->addRow(QStringLiteral("Bits"), ComboBoxBits);
  gsmLayout->addRow(QStringLiteral("Paridad"), ComboBoxParidad);

  ButtonAccionSobreConexion = new QPushButton(QStringLiteral("Crear Conexion"), this);
  ButtonAccionSobreConexion->setObjectName(QStringLiteral("ButtonAccionSobreConexion"));
  // The button stays disabled until an action is chosen, and FillLists disables it again on each
  // refill.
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
  // Loading goes through main_.Guarded with a text naming the chosen connection's id, the same
  // wrapping the button uses with ActionFailure.
  OnUserChange(ComboBoxConexionConexiones, this, [this] {
    main_.Guarded(this,
                  QStringLiteral("Connection %1 could not be loaded completely.").arg(ItemId(ComboBoxConexionConexiones)),
                  [this] { ComboBoxConexionConexionesChange(); });
  });
  OnUserChange(ComboBoxTipoConexion, this, [this] { HabilitarTipoConexion(); });
  connect(EditNumeroTelefonoGSM, &QLineEdit::textChanged, this, [this] { ShowDialCommand(); });
  // Called once here, so the dial-command label starts hidden while the telephone field is empty.
  ShowDialCommand();
  connect(ButtonAccionSobreConexion, &QPushButton::clicked, this,
          [this] { main_.Guarded(this, ActionFailure(), [this] { ButtonAccionSobreConexionClick(); }); });
}

void TEditarConexiones::FillLists() {
  ButtonAccionSobreConexion->setEnabled(false);
  db::Connection& conn = main_.SQLConnLocal();
  const db::ResultSet plants =
      conn.Query("SELECT * FROM t_Calvastro3_groups order by cod_id_group", {}, db::kNoRowLimit);
  for (const db::Row& row : plants) ComboBoxPlanta->addItem(NumberedItem(row, "cod_id_group", "group_name"));
  ClearCombo(ComboBoxPlanta);
  RefillConnectionList();
  ComboBoxPuertoCOM->clear();
  // The first serial device found is preselected; with none found, ClearCombo is applied to the
  // port combo instead.
  ComboBoxPuertoCOM->addItems(SerialDeviceNames(main_.SerialDeviceFolder));
  if (ComboBoxPuertoCOM->count() > 0) {
    ComboBoxPuertoCOM->setCurrentIndex(0);
  } else {
    ClearCombo(ComboBoxPuertoCOM);
  }
}

void TEditarConexiones::RefillConnectionList() {
  ComboBoxConexionConexiones->clear();
  const db::ResultSet conxs =
      main_.SQLConnLocal().Query("SELECT * FROM t_Calvastro3_connections order by cod_id_conx", {}, db::kNoRowLimit);
  for (const db::Row& row : conxs) {
    ComboBoxConexionConexiones->addItem(NumberedItem(row, "cod_id_conx", "conx_name"));
  }
  ClearCombo(ComboBoxConexionConexiones);
  // Forgets the loaded connection and its modem string, since the refilled list may no longer hold
  // it; the dial label is then built without a stored dial command.
  loaded_.Clear();
  loadedModem_.clear();
  ShowDialCommand();
}

void TEditarConexiones::ComboBoxAccionConexionesChange() {
  const QString action = ComboBoxAccionConexiones->currentText();
  // Every action first re-enables the common fields, so switching from Borrar to Editar or Nueva
  // undoes Borrar's disabling.
  ButtonAccionSobreConexion->setEnabled(true);
  EditNombreConexion->setEnabled(true);
  ComboBoxPlanta->setEnabled(true);
  EditHoraInicio->setEnabled(true);
  EditHoraFin->setEnabled(true);
  if (action == QLatin1String("Nueva")) {
    ComboBoxConexionConexiones->setEnabled(false);
    ButtonAccionSobreConexion->setText(QStringLiteral("Crear Conexión"));
    // Nueva clears the name and plant and resets both times to 00:00; the link fields keep what
    // they held.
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
  // Refreshes the group boxes and the dial label for the new action.
  HabilitarTipoConexion();
  ShowDialCommand();
}

void TEditarConexiones::ComboBoxConexionConexionesChange() {
  const QString conx = ItemId(ComboBoxConexionConexiones);
  // LoadRecorded receives the loader and FormValues, and loaded_ keeps what it records;
  // ButtonAccionSobreConexionClick later passes loaded_.ToWrite the current form to pick the
  // columns to write.
  LoadRecorded(loaded_, conx, [&] { LoadConnection(conx); }, [this] { return FormValues(); });
  // A "," in the dial command (a pause) splits it: the service reads what follows it as the
  // automatic dial and the time-out. Such a string is never written back as it is.
  if (const int fields = ModemFieldCount(loadedModem_); !loadedModem_.isEmpty() && fields > kModemFields) {
    const QString what = QStringLiteral("%1: its modem settings \"%2\" have %3 fields separated by \",\" where the "
                                        "service takes %4")
                             .arg(Named(QStringLiteral("Connection"), conx, EditNombreConexion->text()),
                                  ShortName(loadedModem_))
                             .arg(fields)
                             .arg(kModemFields);
    // Only informs, after the load has finished; the two endings match CheckLink, which lets a GSM
    // write through only when DialCommandSplit holds for the stored string.
    main_.Hooks().ShowInformation(
        this, what + (DialCommandSplit(loadedModem_)
                          ? QStringLiteral(", as the dial command holds a \",\", so the service refuses them; type the "
                                           "number in \"Telefono\" to write the dial command anew as \"ATDT\" and "
                                           "the number.")
                          : QStringLiteral(", so the service refuses them, and which field is which cannot be told: "
                                           "the program does not change them, mend them in the configuration "
                                           "database.")));
  }
}

void TEditarConexiones::LoadConnection(const QString& conx) {
  const db::Row row = FirstOrNull(main_.SQLConnLocal().Query(
      "SELECT * FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(conx)}));
  EditNombreConexion->setText(Str(row, "conx_name"));
  EditHoraInicio->setText(Str(row, "hora_inicio"));
  EditHoraFin->setText(Str(row, "hora_fin"));
  // The plant combo gets the stored cod_id_group as edit text, not a list item.
  ComboBoxPlanta->setEditText(Str(row, "cod_id_group"));
  const QString tipo = Str(row, "tipo_conx");
  // tipo_conx "1" selects TCP/IP and "9" selects GSM; any other code leaves the type combo as it
  // was.
  if (tipo == QLatin1String("1")) {
    ComboBoxTipoConexion->setEditText(QLatin1String(kTipoTcpIp));
  } else if (tipo == QLatin1String("9")) {
    ComboBoxTipoConexion->setEditText(QLatin1String(kTipoGsm));
  }
  EditReadDaysLimit->setText(Str(row, "readdayslimit"));
  // Kept only for GSM rows; it feeds the dial-command label and the field-count warning.
  loadedModem_ = tipo == QLatin1String("9") ? Str(row, "conx_params") : QString();
  ShowDialCommand();

  // A string with fewer pieces than its link kind needs stops here; what was filled stays.
  const QStringList pieces = SplitConxParams(Str(row, "conx_params"));
  if (!pieces.isEmpty()) {
    if (tipo == QLatin1String("1")) {
      EditIP->setText(Piece(pieces, 0));
      // A TCP/IP string holds the host and then the port.
      EditPuerto->setText(Piece(pieces, 1));
    } else if (tipo == QLatin1String("9")) {
      // GSM pieces 0 to 3 are the port, rate, bits and parity; the telephone is taken by
      // StoredTelephone from the whole string, not from a piece.
      ComboBoxPuertoCOM->setEditText(Piece(pieces, 0));
      ComboBoxVelocidad->setEditText(Piece(pieces, 1));
      ComboBoxBits->setEditText(Piece(pieces, 2));
      ComboBoxParidad->setEditText(Piece(pieces, 3));
      // Stops here like the fields before it when the string has too few pieces.
      Piece(pieces, 7);
      EditNumeroTelefonoGSM->setText(StoredTelephone(Str(row, "conx_params")));
    }
  }
  // Shows the group for the loaded type.
  HabilitarTipoConexion();
}

FormRow TEditarConexiones::FormValues() const {
  const QString type = ComboBoxTipoConexion->currentText();
  // BuildConxParams is given the type together with the fields of both groups.
  const QString params =
      BuildConxParams(type, EditIP->text(), EditPuerto->text(),
                      {ComboBoxPuertoCOM->currentText(), ComboBoxVelocidad->currentText(), ComboBoxBits->currentText(),
                       ComboBoxParidad->currentText(), EditNumeroTelefonoGSM->text()});
  // cod_id_group is the id of the chosen plant item, and the name passes through CleanChars.
  return {{"cod_id_group", ItemId(ComboBoxPlanta)},
          {"conx_name", CleanChars(EditNombreConexion->text())},
          {"hora_inicio", EditHoraInicio->text()},
          {"hora_fin", EditHoraFin->text()},
          {"tipo_conx", TipoConxFor(type)},
          {"conx_params", params},
          {"readdayslimit", EditReadDaysLimit->text()}};
}

QString TEditarConexiones::ActionFailure() const {
  return ActionFailureText(ComboBoxAccionConexiones->currentText(), QStringLiteral("connection"),
                           ItemId(ComboBoxConexionConexiones));
}

// Checks only the columns present: all of them for a new connection, and only the changed ones for
// an edit.
void TEditarConexiones::CheckColumns(FormRow& columns, const QString& storedParams) {
  if (HasColumn(columns, "conx_name")) {
    // The service names the connection's reader after it.
    CheckedText(EditNombreConexion, QStringLiteral("Nombre Conexion"), true);
  }
  if (HasColumn(columns, "cod_id_group")) CheckedItem(ComboBoxPlanta, QStringLiteral("Planta"), QStringLiteral("plant"));
  // Both times are checked when either one changed, since their order is compared: Inicio 08:00
  // with Fin 06:00 is refused on Hora Inicio.
  if (HasColumn(columns, "hora_inicio") || HasColumn(columns, "hora_fin")) {
    const QTime start = CheckedTime(EditHoraInicio, QStringLiteral("Hora Inicio"));
    const QTime end = CheckedTime(EditHoraFin, QStringLiteral("Hora Fin"));
    if (start > end) throw FieldRefused(EditHoraInicio, QStringLiteral("La hora de Inicio no puede ser mayor que la de Fin"));
  }
  for (FormColumn& c : columns) {
    // The checked number is replaced by ClampReadDays before writing; by the message passed in, 0
    // is stored as 1 and 120 as 90.
    if (qstrcmp(c.column, "readdayslimit") != 0) continue;
    const qint64 days = CheckedWholeNumber(EditReadDaysLimit, QStringLiteral("Dias Reintento Lectura (Max 90)"),
                                           QStringLiteral("below 1 is stored as 1, above 90 as 90"));
    c.value = QString::number(ClampReadDays(days));
  }
  // The whole link is checked against the stored params when either the type or the params
  // changed.
  if (HasColumn(columns, "tipo_conx") || HasColumn(columns, "conx_params")) CheckLink(storedParams);
}

// For a GSM edit, a conx_params column, present only when it changed, is recomputed by
// EditedGsmParams from the stored string and the five GSM fields instead of FormValues' rebuild;
// TCP/IP edits keep the rebuilt value.
void TEditarConexiones::KeepStoredModemSettings(const QString& stored, FormRow& columns) const {
  if (ComboBoxTipoConexion->currentText() != QLatin1String(kTipoGsm)) return;
  for (FormColumn& c : columns) {
    if (qstrcmp(c.column, "conx_params") != 0) continue;
    c.value = EditedGsmParams(stored, {ComboBoxPuertoCOM->currentText(), ComboBoxVelocidad->currentText(),
                                       ComboBoxBits->currentText(), ComboBoxParidad->currentText(),
                                       EditNumeroTelefonoGSM->text()});
  }
}

void TEditarConexiones::ShowDialCommand() {
  const QString telephone = EditNumeroTelefonoGSM->text();
  // A new connection dials "ATDT " and its number.
  const bool isNew = ComboBoxAccionConexiones->currentText() == QLatin1String("Nueva");
  // EditedDialField gets the loaded modem string for an edit and an empty one for a new
  // connection, together with the typed number.
  LabelDialCommand->setVisible(!telephone.isEmpty());
  LabelDialCommand->setText(QStringLiteral("The modem will dial \"%1\".")
                                .arg(EditedDialField(isNew ? QString() : loadedModem_, telephone)));
}

void TEditarConexiones::CheckLink(const QString& storedParams) {
  // The type must be one of the two link kinds, and only that kind's fields are checked after it.
  const QString type = CheckedChoice(ComboBoxTipoConexion, QStringLiteral("Tipo Conexión"),
                                     {QLatin1String(kTipoTcpIp), QLatin1String(kTipoGsm)});
  if (type == QLatin1String(kTipoTcpIp)) {
    static const QRegularExpression host(QRegularExpression::anchoredPattern(QLatin1String(kHostPattern)));
    const QString ip = CheckedText(EditIP, QStringLiteral("IP"), true);
    if (!host.match(ip).hasMatch()) {
      Refuse(EditIP, QStringLiteral("IP"), QStringLiteral("needs a host name or IPv4 address: letters, digits, \".\" and \"-\""));
    }
    // The port must be a number from 1 to 65535.
    CheckedNumber(EditPuerto, QStringLiteral("Puerto"), 1, 65535);
    return;
  }
  // A stored modem string with extra fields can be rewritten only when DialCommandSplit explains
  // them; otherwise every GSM write is refused here.
  if (ModemFieldCount(storedParams) > kModemFields && !DialCommandSplit(storedParams)) {
    throw FieldRefused(ComboBoxPuertoCOM,
                       QStringLiteral("The modem settings were not changed: which of their %1 fields is which cannot "
                                      "be told, so mend them in the configuration database.")
                           .arg(ModemFieldCount(storedParams)));
  }
  static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral(R"([0-9]+)")));
  const QString telephone = EditNumeroTelefonoGSM->text();
  // Only digits are accepted, so "+34 600" or "600-100" is refused.
  if (!digits.match(telephone).hasMatch()) {
    Refuse(EditNumeroTelefonoGSM, QStringLiteral("Telefono"), QStringLiteral("needs the number's digits"),
           telephone.isEmpty());
  }
  // A stored number longer than that is the operator's own.
  if (telephone.size() > kMaxPhoneDigits && telephone != StoredTelephone(storedParams)) {
    Refuse(EditNumeroTelefonoGSM, QStringLiteral("Telefono"),
           QStringLiteral("takes at most %1 digits").arg(kMaxPhoneDigits));
  }
  // A port kept as stored is the operator's own, even when it is not a name below /dev.
  const QStringList stored = SplitConxParams(storedParams);
  const QString port = ComboBoxPuertoCOM->currentText();
  static const QRegularExpression name(QRegularExpression::anchoredPattern(QLatin1String(kSerialNamePattern)));
  // The name pattern applies only when the port differs from the stored first piece, or when
  // nothing is stored: keeping a stored "/dev/ttyS0" passes, while typing "../x" fails.
  if ((stored.isEmpty() || port != stored[0].trimmed()) && !name.match(port).hasMatch()) {
    Refuse(ComboBoxPuertoCOM, QStringLiteral("Puerto"),
           QStringLiteral("needs the name of a serial device below /dev, such as ttyUSB0: at most 64 letters, digits, "
                          "\"_\", \".\" and \"-\", not starting with \".\""),
           port.isEmpty());
  }
  // Any rate in kRates passes, which is more than the two the combo offers, so a typed 115200 is
  // accepted.
  CheckedChoice(ComboBoxVelocidad, QStringLiteral("Velocidad"), kRates);
  CheckedChoice(ComboBoxBits, QStringLiteral("Bits"), {"5", "6", "7", "8"});
  CheckedChoice(ComboBoxParidad, QStringLiteral("Paridad"), {"N", "O", "E", "M", "S"});
}

void TEditarConexiones::HabilitarTipoConexion() {
  const QString type = ComboBoxTipoConexion->currentText();
  // Any other text leaves both groups as they were.
  if (type == QLatin1String(kTipoTcpIp)) {
    GroupBoxTCPIP->setVisible(true);
    GroupBoxGSM->setVisible(false);
  } else if (type == QLatin1String(kTipoGsm)) {
    GroupBoxTCPIP->setVisible(false);
    GroupBoxGSM->setVisible(true);
  }
}

void TEditarConexiones::BorrarDatosConexion(const QString& conx) {
  // Deletes only the connection's row.
  main_.SQLConnLocal().Execute("DELETE FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(conx)});
}

// Returns an empty text when no such connection exists, which the caller treats as an unknown
// item; otherwise it names the connection and, when t_meter_params_iec870 has meters on it, adds
// their count through Counted.
QString ConnectionDeletionQuestion(db::Connection& config, const QString& conx) {
  const db::ResultSet rows =
      config.Query("SELECT conx_name FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(conx)});
  if (rows.Empty()) return {};
  const QString name = Named(QStringLiteral("Connection"), conx, Str(rows[0], "conx_name"));
  const qint64 meters =
      FirstOrNull(config.Query("SELECT count(*) AS n FROM t_meter_params_iec870 WHERE cod_id_conx = ?", {Text(conx)}))
          .AsInt64("n");
  if (meters == 0) return QStringLiteral("%1 will be deleted").arg(name);
  return QStringLiteral("%1 will be deleted, leaving %2 without a connection")
      .arg(name, Counted(meters, QStringLiteral("meter"), QStringLiteral("meters")));
}

void TEditarConexiones::ButtonAccionSobreConexionClick() {
  const QString conx = ItemId(ComboBoxConexionConexiones);
  const QString action = ComboBoxAccionConexiones->currentText();
  db::Connection& conn = main_.SQLConnLocal();

  if (action == QLatin1String("Borrar")) {
    const QString question = ConnectionDeletionQuestion(conn, conx);
    if (question.isEmpty()) {
      RefuseUnknownItem(ComboBoxConexionConexiones, QStringLiteral("Seleccionar Conexion"),
                        QStringLiteral("connection"));
    }
    // Nothing changes if the operator declines.
    if (!main_.Hooks().Ask(this, question)) return;
    // The plant stops reading the connection's meters at the service's next check.
    Transaction tx(conn);
    // The plant and the meters' state rows are gathered inside the transaction before the row is
    // deleted, since both are found through the connection's id.
    const QString plant = PlantOfConnection(conn, conx);
    // Its meters are no longer read on it, and the service drops their waiting readings once
    // no connection of the plant has them: their rows go from its state file too.
    const std::vector<MeterStateRows> states = MeterStateFiles(main_, "m.cod_id_conx = ?", {Text(conx)});
    KeepIdentifiersGiven(main_);
    BorrarDatosConexion(conx);
    main_.ActualizarTimestampPlanta(plant);
    tx.Commit();
    // State files are cleared only after the commit, so a failed transaction leaves them as they
    // were; the result of the clearing goes to TellStateNotCleared.
    TellStateNotCleared(main_, this, QStringLiteral("Connection ") + conx, ClearMeterStates(main_, states));
    // Several connections can go in one opening: the list shows those that are left.
    RefillConnectionList();
    return;
  }
  const bool isNew = action == QLatin1String("Nueva");
  // Any action text other than the three does nothing.
  if (!isNew && action != QLatin1String("Editar")) return;

  // A new connection takes the whole form; an edit writes only what the operator changed, and
  // the columns the form does not show (timeout, pauses, activity, forwarding, description)
  // stay as stored.
  QString storedParams;
  if (!isNew) {
    // The form may still show a connection deleted in this opening, or none was chosen:
    // nothing is written and no plant is marked.
    const db::ResultSet stored =
        conn.Query("SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {Text(conx)});
    if (stored.Empty()) {
      RefuseUnknownItem(ComboBoxConexionConexiones, QStringLiteral("Seleccionar Conexion"),
                        QStringLiteral("connection"));
    }
    // storedParams stays empty for a new connection, so CheckLink checks every port and telephone.
    storedParams = Str(stored[0], "conx_params");
  }
  FormRow columns = isNew ? FormValues() : loaded_.ToWrite(conx, FormValues());
  CheckColumns(columns, storedParams);
  // Applied after the checks, so the checks see the form's own values.
  if (!isNew) KeepStoredModemSettings(storedParams, columns);

  Transaction tx(conn);
  // A connection moved to another plant leaves its old plant too: both are marked changed.
  const QString oldPlant = isNew ? QString() : PlantOfConnection(conn, conx);
  // Without a plant change the old plant is marked; for a new connection cod_id_group is always
  // present, because FormValues always supplies it.
  const QString plant = HasColumn(columns, "cod_id_group") ? ColumnValue(columns, "cod_id_group") : oldPlant;
  if (isNew) {
    auto v = [&](const char* column) { return Text(ColumnValue(columns, column)); };
    // Columns the form does not show are written with constant values, and the id comes from
    // NewIdentifier.
    conn.Execute(
        "INSERT INTO t_Calvastro3_connections (cod_id_conx, cod_id_group, conx_name, conx_info, hora_inicio, "
        "hora_fin, fwd_enabled, local_fwd_id, tipo_conx, protocolo_conx, conx_params, conx_activa, timeout, "
        "framepause, fulllog, readdayslimit) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {int64_t{NewIdentifier(main_, IdKind::Connection)}, v("cod_id_group"), v("conx_name"), Text(""), v("hora_inicio"), v("hora_fin"), Text("0"), Text("0"),
         v("tipo_conx"), Text("2"), v("conx_params"), Text("1"), Text("10000"), Text("1000"), Text("1"),
         v("readdayslimit")});
  } else {
    UpdateColumns(conn, "t_Calvastro3_connections", columns, "cod_id_conx", conx);
  }
  main_.ActualizarTimestampPlanta(plant);
  // Moving a connection from plant 3 to plant 5 marks 5 and then 3.
  if (!oldPlant.isEmpty() && oldPlant != plant) main_.ActualizarTimestampPlanta(oldPlant);
  tx.Commit();
  // Runs only after the commit; a refusal thrown earlier leaves the dialog open with nothing
  // written.
  main_.ReloadKeepingSelection();
  accept();
}

// Lists the entries of folder whose names match kSerialDevicePattern and which stat as character
// devices, sorted by kind, then by number, then by name.
QStringList SerialDeviceNames(const QString& folder) {
  static const QRegularExpression serial{QLatin1String(kSerialDevicePattern)};
  struct Named {
    QString name, kind;
    qulonglong number;
  };
  std::vector<Named> found;
  // QDir::System is needed for device files to be listed at all.
  for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    const auto m = serial.match(name);
    if (!m.hasMatch()) continue;
    // A link to a device counts as the device; a plain file or a dangling link is none.
    struct stat st {};
    // stat follows links, so a link's target decides whether the entry is a character device.
    if (::stat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &st) != 0 || !S_ISCHR(st.st_mode)) {
      continue;
    }
    // The kind is the captured prefix and the number is the digits after it: ttyUSB12 gives ttyUSB
    // and 12.
    found.push_back({name, m.captured(1), name.mid(m.capturedLength(1)).toULongLong()});
  }
  // ttyS2 before ttyS10.
  std::sort(found.begin(), found.end(), [](const Named& a, const Named& b) {
    // Kinds compare as strings, so rfcomm0 comes before ttyACM0 and ttyS ports come before ttySAC
    // ports.
    return std::tie(a.kind, a.number, a.name) < std::tie(b.kind, b.number, b.name);
  });
  QStringList out;
  for (const Named& n : found) out << n.name;
  return out;
}

}  // namespace calv::mgmt
