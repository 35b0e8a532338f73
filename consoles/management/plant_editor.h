#pragma once
// The plant editor: creates, edits and deletes plants of t_Calvastro3_groups. Deleting a plant
// also deletes its connections, its meters and their readings.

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

class TEditarPlanta : public TForm {
  Q_OBJECT

 public:
  TEditarPlanta(TCalvastro3& main, QWidget* parent = nullptr);

  // The output-database list (its first item chosen) and the plant list; throws on a
  // database error or an identifier that is not a whole number.
  void FillLists();

  void ComboBoxAccionChange();
  void ComboBoxPlantaClick();
  void ButtonAccionSobrePlantaClick();

  QComboBox* ComboBoxAccion;
  QComboBox* ComboBoxPlanta;
  QLineEdit* EditNombrePlanta;
  QLineEdit* EditNombrePropietario;
  QComboBox* ComboBoxSQLConnectionNuevaPlanta;
  QCheckBox* CheckBoxHabilitado;
  QPushButton* ButtonAccionSobrePlanta;

 private:
  // What the form writes: names (blanks and other characters as "_"), the flag and the output
  // database.
  FormRow FormValues() const;
  // Refuses the first of these columns whose field holds what the service cannot use.
  void CheckColumns(const FormRow& columns);
  // What failed when the chosen action fails.
  QString ActionFailure() const;
  // Refuses the plant list unless its text names a plant there is.
  void RefuseUnlessAPlant(db::Connection& conn, const QString& plant);

  TCalvastro3& main_;
  LoadedRow loaded_;
};

// The question asked before a plant is deleted, naming what goes with it (readings only with
// `readings`: ReadingsHere); empty when there is no such plant (and nothing to delete).
QString PlantDeletionQuestion(db::Connection& config, const QString& plant, bool readings,
                              const QString& readingsPath);

// Deletes the plant, its connections and meters, and (with `readings`) every one of its
// meters' readings. The readings go in one transaction and the configuration rows in another;
// the readings are committed only once the configuration rows are gone, so a failure leaves the
// plant whole. Then the rows of its meters, and of its connections' meters, go from the
// connections' state files; returns the files that could not be changed (the plant is deleted
// all the same).
std::vector<StateNotCleared> BorrarDatosPlanta(TCalvastro3& main, const QString& plant, bool readings);

// Whether the readings database the settings name is here. A plant whose readings all go to
// another output database (a MySQL one) never makes it: its meters have no readings here, and
// none are deleted with them. It is never made by a deletion.
bool ReadingsHere(const TCalvastro3& main);
// What a deletion question says when there is no readings database here.
QString NoReadingsToDelete(const QString& readingsPath);

// The plants that list or read the meters whose `column` ("id_cnt", "cod_id_group") holds
// `value`: each meter's own plant and the plant of its connection. A plant marked changed
// after its meters go stops reading them at the service's next check.
QStringList PlantsReading(db::Connection& config, const char* column, const QString& value);

// Deletes one meter's rows from every readings table: its profiles, closures, logs and events
// (a file without the event table has none). Runs inside the caller's transaction on the
// readings database.
void BorrarDatosContador(db::Connection& readings, const QString& meter);

}  // namespace calv::mgmt
