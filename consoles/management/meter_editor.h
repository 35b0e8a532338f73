#pragma once
// The meter editor (adds a meter, or changes the one selected in the main window's grid) and
// the meter deletion window (deletes one meter with its readings).

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include <vector>

#include "db/db.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"
#include "management/meter_state.h"

namespace calv::mgmt {

class TCalvastro3;

class TFormNuevaPlanta : public TForm {
  Q_OBJECT

 public:
  // Fills the lists and, in mode "Modificar", loads the selected meter; a failure is shown
  // and stops the filling, and the window still opens.
  TFormNuevaPlanta(TCalvastro3& main, QWidget* parent = nullptr);

  void ButtonAfegirNovaInstClick();

  QComboBox* ComboBoxPlanta;
  QLineEdit* EditIDContador;
  QLineEdit* EditNombreCont;
  QLineEdit* EditCups;
  QComboBox* ComboBoxConexion;
  QLineEdit* EditEnlace;
  QLineEdit* EditPM;
  QLineEdit* EditPass;
  QCheckBox* CheckBoxContrato1;
  QCheckBox* CheckBoxContrato2;
  QCheckBox* CheckBoxContrato3;
  QCheckBox* CheckBoxCurvaCuartihoraria;
  QCheckBox* CheckBoxCurvaHoraria;
  QCheckBox* CheckBoxCurvaDiaria;
  QCheckBox* CheckBoxCierreMensual;
  QLineEdit* EditDiaLecturaMensual;
  TDatePicker* DateTimePickerInicio;
  TDatePicker* DateTimePickerFin;
  QLineEdit* EditReintentosDia;
  QPushButton* ButtonAfegirNovaInst;
  QPushButton* ButtonCancelar;

 private:
  void FormCreate();
  void LoadMeter(db::Connection& conn);
  // What the form writes: every column of the meter but its identifier and events.
  FormRow FormValues() const;
  // Refuses the first of these columns whose field holds what the service cannot use.
  void CheckColumns(const FormRow& columns);
  // Refuses a date field whose text names no day, whether or not its date changed: the field
  // shows the stored date again.
  void CheckTypedDates();

  TCalvastro3& main_;
  LoadedRow loaded_;
  // The stored dates that name no day, as the loading found them.
  QStringList notDates_;
};

class TFormGestionContadores : public TForm {
  Q_OBJECT

 public:
  // Fills the plant list; a failure is shown and the window still opens.
  TFormGestionContadores(TCalvastro3& main, QWidget* parent = nullptr);

  void ComboBoxPlantaContaChange();
  void ComboBoxContadorChange();
  void ButtonBorrarContadorClick();

  QComboBox* ComboBoxAccionConta;
  QComboBox* ComboBoxPlantaConta;
  QComboBox* ComboBoxContador;
  QPushButton* ButtonBorrarContador;

 private:
  TCalvastro3& main_;
};

// Deletes the meter's readings (one transaction) and its configuration row (another); the
// readings are committed only after the row is gone, so a failure leaves the meter whole.
// Without `readings` (there is no readings database here: ReadingsHere) only the
// configuration row goes. Then its rows go from its connection's state file; returns the file
// when it could not be changed (the meter is deleted all the same).
std::vector<StateNotCleared> BorrarContadorIndividual(TCalvastro3& main, const QString& meter, bool readings);

// The question asked before a meter is deleted, naming it and saying whether readings go
// with it (`readings`).
QString MeterDeletionQuestion(const QString& meter, const QString& name, bool readings, const QString& readingsPath);

}  // namespace calv::mgmt
