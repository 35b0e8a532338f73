#pragma once
// The report settings window (a plant's automatic monthly reports) and the database upkeep
// window (adds the report and day-limit columns to an older configuration database).

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "management/form_checks.h"
#include "management/form_helpers.h"

namespace calv::mgmt {

class TCalvastro3;

class TFormReporteAutomatico : public TForm {
  Q_OBJECT

 public:
  // Fills the plant list; a failure is shown and the window still opens.
  TFormReporteAutomatico(TCalvastro3& main, QWidget* parent = nullptr);

  void ComboBoxPlantaChange();
  void EditCarpetaReportClick();
  void ButtonGuardarReporteAutoClick();

  QComboBox* ComboBoxPlanta;
  QLineEdit* EditAutoReportDay;
  QLineEdit* EditCarpetaReport;
  QCheckBox* CheckBoxActivarCuartihorario;
  QCheckBox* CheckBoxActivarHorario;
  QCheckBox* CheckBoxActivarDiario;
  QCheckBox* CheckBoxActivarCierreMensual;
  QPushButton* ButtonGuardarReporteAuto;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the form writes: the day and folder as typed, the four flags.
  FormRow FormValues() const;

  TCalvastro3& main_;
  LoadedRow loaded_;
};

class TFormConfigBD : public TForm {
  Q_OBJECT

 public:
  TFormConfigBD(TCalvastro3& main, QWidget* parent = nullptr);

  void ButtonActualizarBDClick();

  QPushButton* ButtonActualizarBD;

 private:
  TCalvastro3& main_;
};

}  // namespace calv::mgmt
