#pragma once
// The connection editor: creates, edits and deletes rows of t_Calvastro3_connections, either a
// TCP/IP link (host and port) or a GSM modem on a serial port, and composes and splits the
// connection-info string of each.

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "db/db.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"

namespace calv::mgmt {

class TCalvastro3;

class TEditarConexiones : public TForm {
  Q_OBJECT

 public:
  TEditarConexiones(TCalvastro3& main, QWidget* parent = nullptr);

  // The plant and connection lists, and the serial devices (the first chosen); throws on a
  // database error or an identifier that is not a whole number.
  void FillLists();

  void ComboBoxAccionConexionesChange();
  void ComboBoxConexionConexionesChange();
  void HabilitarTipoConexion();
  void ButtonAccionSobreConexionClick();
  void BorrarDatosConexion(const QString& conx);

  QComboBox* ComboBoxAccionConexiones;
  QComboBox* ComboBoxConexionConexiones;
  QLineEdit* EditNombreConexion;
  QComboBox* ComboBoxPlanta;
  QLineEdit* EditHoraInicio;
  QLineEdit* EditHoraFin;
  QComboBox* ComboBoxTipoConexion;
  QLineEdit* EditReadDaysLimit;
  QGroupBox* GroupBoxTCPIP;
  QLineEdit* EditIP;
  QLineEdit* EditPuerto;
  QGroupBox* GroupBoxGSM;
  QLineEdit* EditNumeroTelefonoGSM;
  // The dial command the modem link is written with, in one sentence: "Telefono" shows only
  // its digits.
  QLabel* LabelDialCommand;
  QComboBox* ComboBoxPuertoCOM;
  QComboBox* ComboBoxVelocidad;
  QComboBox* ComboBoxBits;
  QComboBox* ComboBoxParidad;
  QPushButton* ButtonAccionSobreConexion;

 private:
  void LoadConnection(const QString& conx);
  // What the form writes: the plant, the name (blanks and other characters as "_"), the hours
  // and days as typed, the link kind and its connection-info string.
  FormRow FormValues() const;
  // Refuses the first of these columns whose field holds what the service cannot use; the
  // days become the number written.
  // `storedParams` is the connection's string as stored (empty for a new one).
  void CheckColumns(FormRow& columns, const QString& storedParams);
  // The link kind and the fields of its group.
  void CheckLink(const QString& storedParams);
  // An edited modem link keeps what of its string the operator did not change.
  void KeepStoredModemSettings(const QString& stored, FormRow& columns) const;
  // The connection list as the database holds it now, nothing chosen.
  void RefillConnectionList();
  QString ActionFailure() const;
  // Says which dial command a save writes for the number "Telefono" shows.
  void ShowDialCommand();

  TCalvastro3& main_;
  LoadedRow loaded_;
  // The modem string of the connection the form loaded; empty when it holds none.
  QString loadedModem_;
};

// The machine's serial devices in `folder` (/dev): serial ports, USB serial adapters and
// modems, RFCOMM links, and links to such devices; in natural order (ttyS2 before ttyS10).
QStringList SerialDeviceNames(const QString& folder);

// The question asked before a connection is deleted, naming it and the meters it leaves
// behind; empty when there is no such connection.
QString ConnectionDeletionQuestion(db::Connection& config, const QString& conx);

}  // namespace calv::mgmt
