#pragma once
// The connection editor: creates, edits and deletes rows of t_Calvastro3_connections, either a
// TCP/IP link (host and port) or a GSM modem on a serial port, and composes and splits the
// connection-info string of each.

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "management/form_helpers.h"

namespace calv::mgmt {

class TCalvastro3;

class TEditarConexiones : public TForm {
  Q_OBJECT

 public:
  TEditarConexiones(TCalvastro3& main, QWidget* parent = nullptr);

  // The plant and connection lists; throws on a database error or an identifier that is not
  // a whole number.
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
  QComboBox* ComboBoxPuertoCOM;
  QComboBox* ComboBoxVelocidad;
  QComboBox* ComboBoxBits;
  QComboBox* ComboBoxParidad;
  QPushButton* ButtonAccionSobreConexion;

 private:
  TCalvastro3& main_;
};

}  // namespace calv::mgmt
