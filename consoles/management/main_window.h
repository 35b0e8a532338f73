#pragma once
// The main window of Calvastro3Console: the plant tree, the meter grid of the selected plant,
// the menus that open every other window, and "Leer Ahora". It owns the one connection to the
// configuration database that all windows share, from start-up to exit.

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <vector>

#include "db/db.h"
#include "management/db_access.h"
#include "management/hooks.h"
#include "management/settings.h"

namespace calv::mgmt {

class TCalvastro3 : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kMeterColumns = 11;
  // Meter grid columns the other windows read.
  static constexpr int kColId = 0, kColName = 1, kColConx = 2, kColLink = 3, kColCups = 10;

  TCalvastro3(const TProgramPaths& paths, UiHooks& hooks, ConsoleWindows& consoles, QWidget* parent = nullptr);
  ~TCalvastro3() override;

  // Settings, for the life of the program.
  QString RutaGeneral;
  QString RutaBDConfig;
  QString RutaBDLecturas;
  // "Añadir" or "Modificar": set just before the meter editor opens, read by it.
  QString AccionNuevoContador;
  // Where the connection editor looks for the machine's serial devices; the service opens a
  // modem's port there.
  QString SerialDeviceFolder = QStringLiteral("/dev");

  // The configuration database; every configuration statement runs through it.
  db::Connection& SQLConnLocal();
  UiHooks& Hooks() { return hooks_; }

  void ActualizarTimestampPlanta(const QString& plant);
  // Gives the meter back its tries of the day in its connection's state file; returns the
  // entries written (0 when the file holds none for the meter). Throws on a database error.
  int64_t ReiniciarIntentosLecturaTablaIntermedia(const QString& plant, const QString& conx, const QString& meter);
  // The state file the service keeps for a plant's connection.
  QString StateFileOf(const QString& plant, const QString& conx) const;
  // A closed connection to a state file. The file is the service's: it is held for one
  // statement or one transaction at a time, and a lock the service keeps longer than
  // StateFileBusyMs makes the statement fail.
  std::unique_ptr<db::Connection> OpenStateFile(const QString& file) const;
  int StateFileBusyMs = kBusyTimeoutMs;
  void CargarDatosArbolPlantas();
  void CargarDatosGridContadores();
  // Reloads the tree and the grid after an editor saved or deleted, staying on the plant and
  // the meter the operator was on; one that is gone gives way to the one now in its place (or
  // the last one left).
  void ReloadKeepingSelection();

  // The editors do not open: the configuration database is missing or cannot be opened, or
  // it holds an identifier that is not a whole number (it is shown, but the editors list,
  // create and find rows by numeric identifiers).
  bool ReadOnly() const { return readOnly_; }
  // The plants were read at start: the configuration is one the windows can fill their lists
  // from.
  bool PlantsLoaded() const { return plantsLoaded_; }
  // The permanent line of the status bar: what the program lacks, or why it is read-only.
  QLabel* StatusLine;

  // Whole text of the selected plant node; empty when none is selected.
  QString SelectedPlantText() const;
  bool HasSelectedPlant() const;
  bool HasSelectedMeterRow() const;
  QString SelectedMeterCell(int column) const;

  // Runs an operator's action. A refused field stops it with its message and gets the focus;
  // a failure stops it and is shown in the error message box as `what` (a sentence saying
  // what failed) with the error's own text as detail. Returns whether the action ran to its
  // end.
  bool Guarded(QWidget* parent, const QString& what, const std::function<void()>& action);

  // Menu entries, pop-up entries and the button.
  void GestionarPlantas1Click();
  void GestionarConexiones1Click();
  void GestionarContadores1Click();
  void ConsolaAdministrador1Click();
  void ReporteAutomatico1Click();
  void ConfiguracionBD1Click();
  void Acercade1Click();
  void ButtonNuevoContadorClick();
  void EditarContador1Click();
  void MostrarMedidas1Click();
  void StringGridContadoresDblClick();
  void MostrarConsola1Click();
  void LeerAhora1Click();

  QLabel* LabelPlantas;
  QLabel* LabelContadores;
  QTreeWidget* TreeViewPlantas;
  QTableWidget* StringGridContadores;
  QPushButton* ButtonNuevoContador;
  QMenu* PopupMenuGrid;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildWindow();
  void TreeViewPlantasClick();
  void ApplyColumnWidths();
  std::vector<QStringList> MetersOf(const QString& plant);
  // Selects the plant node at `index` and shows its meters, the grid as long as its list.
  void ShowPlant(int index);
  void WriteMeterRow(int row, const QStringList& cells);
  void ShowReadings(const QString& title);
  void EditMeter(const QString& mode);
  // Looks for identifiers that are not numbers; when there is one, the editors are switched
  // off and the status line says why.
  void CheckIdentifiers();
  void OpenConfiguration();
  // Switches the editors off: their menu entries and the button.
  void LockEditors();
  void AddStatus(const QString& text);

  UiHooks& hooks_;
  ConsoleWindows& consoles_;
  std::unique_ptr<db::Connection> SQLConnLocal_;
  bool applyingWidths_ = false;
  bool readOnly_ = false;
  bool plantsLoaded_ = false;
};

// The first identifier of the configuration that is not a whole number, as "'<value>' in
// <table>"; empty when every plant, connection, meter and output-definition identifier is one.
QString FirstNonNumericIdentifier(db::Connection& config);

}  // namespace calv::mgmt
