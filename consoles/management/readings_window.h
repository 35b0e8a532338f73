#pragma once
// The readings window: one meter's stored profiles, billing closures or reading logs for a
// range of dates, newest first, and their export to a CSV file.

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <vector>

#include "management/form_helpers.h"

namespace calv::mgmt {

class TCalvastro3;

class TFormMeter : public TForm {
  Q_OBJECT

 public:
  static constexpr int kColumns = 21;

  // The meter the next window shows; set by the main window just before it makes one.
  static void PasarIdContadorSeleccionado(const QString& meter);
  static QString iIDContadorActualMeterData;
  // The view of the last load, shared by every window.
  static QString VistaSeleccionada;

  // Loads the readings at once (the last 240 hours as whole days, view "Diario").
  TFormMeter(TCalvastro3& main, QWidget* parent = nullptr);

  void CargarDatosLecturas();
  // Writes the grid to a CSV file in "Descargas" and tells the operator.
  void ButtonExcelClick();
  // The file written; throws on a folder or file error.
  QString CrearCSV();

  QComboBox* ComboBoxTipoLecturas;
  TDatePicker* DateTimeInformesIni;
  TDatePicker* DateTimeInformesFin;
  QPushButton* ButtonActualizar;
  QPushButton* ButtonExcel;
  // Says there is nothing to show when there is no readings database yet.
  QLabel* LabelNada;
  QTableWidget* StringGridMeter;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ApplyColumnWidths();

  TCalvastro3& main_;
};

// The CSV text of a grid: the CUPS line, then for every row (the header first) a line end and
// each cell followed by ",". Lines end with CR LF; none after the last. A line break or another
// control character in the CUPS or a cell is written as "_", so no line is ever split.
QByteArray ReadingsCsv(const QString& cups, const std::vector<QStringList>& rows);

// The export file's name: meter name, link address, view and stamp joined by "_", ".csv".
QString ReadingsCsvName(const QString& meterName, const QString& link, const QString& view, const QString& stamp);
// Whether a text can stand in a file name without naming another folder: no "/" and no NUL.
bool FitsInFileName(const QString& part);

}  // namespace calv::mgmt
