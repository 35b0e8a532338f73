/*
 * TCalvastro3 is the management program's main window: a plant tree, a grid of the chosen plant's
 * meters, menus and a grid popup menu, all built in code. The constructor opens the configuration
 * database, loads the tree and then the first plant's meters. It locks the editing actions when
 * there is no database or when an identifier is not numeric. Menu entries open modal windows
 * through UiHooks::RunModal, and most run inside Guarded, which turns exceptions into message
 * boxes. SQLConnLocal_ is shared by every step and is either null or an opened connection;
 * AccionNuevoContador must be set before the meter editor is made. "Leer Ahora" resets a meter's
 * tries of the day in the service's state file and then marks its plant changed.
 */
#include "management/main_window.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QMenuBar>
#include <QResizeEvent>
#include <QStatusBar>

#include <algorithm>
#include <optional>

#include "management/about_box.h"
#include "management/connection_editor.h"
#include "management/db_access.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/read_check.h"
#include "management/readings_window.h"
#include "management/report_settings.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

// Header text of each grid column; entry i heads the cell filled from entry i of
// kMeterColumnsRead.
const char* const kMeterHeaders[TCalvastro3::kMeterColumns] = {
    "ID", "Nombre Contador", "Conexión", "Dir Enlace", "PM", "Pass", "Cuart.", "Horaria", "Diaria", "Mensual", "Cups"};
// Columns of t_meter_params_iec870 that MetersOf reads into the grid, in header order: for
// example, cell 2 holds cod_id_conx under "Conexión".
const char* const kMeterColumnsRead[TCalvastro3::kMeterColumns] = {
    "id_cnt", "description", "cod_id_conx", "direnlace", "pm", "password", "curva_1", "curva_2", "curva_3", "cierres", "cups"};

// The window sizes of the layout rules are outer sizes; Qt gives the inside, so a standard
// frame (borders, caption and menu bar) is added.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 59;
// Data rows of the grid before anything is loaded.
constexpr int kInitialGridRows = 4;

}  // namespace

// Ends in one of three states: no configuration connection, with the editors locked; plants
// unreadable, with the editors still open and the reason in the status line; or fully loaded, with
// plantsLoaded_ set and the identifiers checked.
TCalvastro3::TCalvastro3(const TProgramPaths& paths, UiHooks& hooks, ConsoleWindows& consoles, QWidget* parent)
    : QMainWindow(parent), hooks_(hooks), consoles_(consoles) {
  // This has to come first, because AddStatus writes into StatusLine and LockEditors looks up the
  // menu actions and the button, and all of these are made here.
  BuildWindow();

  RutaGeneral = paths.RutaGeneral;
  RutaBDConfig = paths.RutaBDConfig;
  RutaBDLecturas = paths.RutaBDLecturas;
  // The version text is put directly after "Calvastro3", with no separator added.
  setWindowTitle(QStringLiteral("Calvastro3") + GetAppVersion());

  // The settings summary goes in first; each later problem is added after it by AddStatus.
  AddStatus(SettingsStatusLine(paths));
  // Whatever is missing is said once in the status line; the window shows what it can.
  if (paths.Has(QStringLiteral("RutaBDConfig"))) OpenConfiguration();
  // A missing readings database is only noted; the plants still load.
  if (paths.Has(QStringLiteral("RutaBDLecturas")) && !QFileInfo::exists(RutaBDLecturas)) {
    AddStatus(NoReadingsDatabase(RutaBDLecturas));
  }
  // The connection is null when the path is unset, the file is missing or the open failed.
  if (!SQLConnLocal_) {
    LockEditors();
    return;
  }
  // The tree has to be filled first, because CargarDatosGridContadores shows the meters of the
  // tree's first node.
  try {
    CargarDatosArbolPlantas();
    CargarDatosGridContadores();
  } catch (const std::exception& e) {
    // A tree that cannot be loaded leaves the grid as it was made, without header texts. The
    // editors stay: the upkeep window may be what the database needs.
    AddStatus(QStringLiteral("The plants of %1 cannot be read: %2").arg(RutaBDConfig, QString::fromUtf8(e.what())));
    return;
  }
  plantsLoaded_ = true;
  // The identifier check runs only once both loads have succeeded.
  CheckIdentifiers();
}

void TCalvastro3::OpenConfiguration() {
  // Opening never creates the file, so a missing one is told apart from one that fails.
  if (!QFileInfo::exists(RutaBDConfig)) {
    AddStatus(QStringLiteral("Configuration database %1 not found: no plants to show or edit").arg(RutaBDConfig));
    return;
  }
  try {
    auto conn = SqliteFile(RutaBDConfig);
    conn->Open();
    // The connection is kept only after Open succeeds, so SQLConnLocal_ is never left holding an
    // unopened one.
    SQLConnLocal_ = std::move(conn);
  } catch (const std::exception& e) {
    AddStatus(QStringLiteral("Configuration database %1 cannot be opened: %2").arg(RutaBDConfig, QString::fromUtf8(e.what())));
  }
}

// Reads every identifier of the plants, connections, meters and SQL settings tables, and returns
// the first one AsInt64 rejects, quoted with its table: a value v in cod_id_group gives "'v' in
// t_Calvastro3_groups". Returns empty when every value converts. A query error propagates to the
// caller.
QString FirstNonNumericIdentifier(db::Connection& config) {
  const std::pair<const char*, const char*> columns[] = {{"t_Calvastro3_groups", "cod_id_group"},
                                                         {"t_Calvastro3_connections", "cod_id_conx"},
                                                         {"t_meter_params_iec870", "id_cnt"},
                                                         {"t_Calvastro3_sql_config", "sql_connection"}};
  for (const auto& [table, column] : columns) {
    const db::ResultSet rs =
        config.Query(std::string("SELECT ") + column + " FROM " + table, {}, db::kNoRowLimit);
    for (const db::Row& row : rs) {
      try {
        // The rule the editors' lists read identifiers by.
        row.AsInt64(column);
      } catch (const std::exception&) {
        return QStringLiteral("'%1' in %2").arg(Str(row, column), QString::fromLatin1(table));
      }
    }
  }
  return {};
}

// A non-numeric identifier locks the editors but leaves the loaded tree and grid there to be
// viewed.
void TCalvastro3::CheckIdentifiers() {
  QString found;
  try {
    found = FirstNonNumericIdentifier(SQLConnLocal());
  } catch (const std::exception&) {
    // A table the check cannot read fails where it is used, and says so there.
    return;
  }
  if (found.isEmpty()) return;
  LockEditors();
  AddStatus(QStringLiteral("Read-only: the identifier %1 is not a number, and the editors work with the numeric "
                           "identifiers the database gives")
                .arg(found));
}

// Sets readOnly_, disables six actions by the object names BuildWindow gave them, and disables the
// new meter button. The console, about, readings and "Leer Ahora" entries stay enabled.
// findChild's result is used without a check, so each name here must match one set in BuildWindow.
void TCalvastro3::LockEditors() {
  readOnly_ = true;
  for (const char* name : {"GestionarPlantas1", "GestionarConexiones1", "GestionarContadores1", "ReporteAutomatico1",
                           "ConfiguracionBD1", "EditarContador1"}) {
    findChild<QAction*>(QString::fromLatin1(name))->setEnabled(false);
  }
  ButtonNuevoContador->setEnabled(false);
}

// Appends with " - " between entries: "A" and then "B" give "A - B". Empty text is ignored, so a
// caller can pass a line that may turn out empty.
void TCalvastro3::AddStatus(const QString& text) {
  if (text.isEmpty()) return;
  StatusLine->setText(StatusLine->text().isEmpty() ? text : StatusLine->text() + QStringLiteral(" - ") + text);
}

TCalvastro3::~TCalvastro3() { DisconnectControls(this); }

// Places the widgets at fixed positions; resizeEvent later stretches the grid and tree and moves
// the button.
void TCalvastro3::BuildWindow() {
  setObjectName(QStringLiteral("Calvastro3"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));

  auto* central = new QWidget(this);
  setCentralWidget(central);

  LabelPlantas = new QLabel(QStringLiteral("Plantas"), central);
  LabelPlantas->move(9, 24);
  TreeViewPlantas = new QTreeWidget(central);
  TreeViewPlantas->setObjectName(QStringLiteral("TreeViewPlantas"));
  TreeViewPlantas->setGeometry(9, 43, 177, 446);
  TreeViewPlantas->setHeaderHidden(true);
  TreeViewPlantas->setRootIsDecorated(false);
  TreeViewPlantas->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A click on a node loads its meters, once per click.
  connect(TreeViewPlantas, &QTreeWidget::itemClicked, this, [this] { TreeViewPlantasClick(); });

  LabelContadores = new QLabel(QStringLiteral("Contadores"), central);
  LabelContadores->move(192, 43);
  // The grid starts with kInitialGridRows empty rows until a plant is shown.
  StringGridContadores = new QTableWidget(kInitialGridRows, kMeterColumns, central);
  StringGridContadores->setObjectName(QStringLiteral("StringGridContadores"));
  StringGridContadores->setGeometry(192, 62, 800, 427);
  StringGridContadores->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGridContadores->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGridContadores->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  StringGridContadores->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  QPalette pal = StringGridContadores->palette();
  // The highlight is set for inactive windows too, so the selected meter stays yellow while focus
  // is in the tree or a popup.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(group, QPalette::Highlight, QColor(255, 255, 0));
    pal.setColor(group, QPalette::HighlightedText, QColor(0, 0, 0));
    pal.setColor(group, QPalette::Base, QColor(255, 255, 255));
  }
  StringGridContadores->setPalette(pal);
  // A grid made before any load shows its columns without header texts.
  StringGridContadores->setHorizontalHeaderLabels(QStringList(kMeterColumns, QString()));
  // Widths the operator drags are put back: the columns keep their shares of the grid.
  SetUpReadOnlyGrid(StringGridContadores, this, [this] { ApplyColumnWidths(); });
  connect(StringGridContadores, &QTableWidget::cellDoubleClicked, this, [this] { StringGridContadoresDblClick(); });

  ButtonNuevoContador = new QPushButton(QStringLiteral("Nuevo Contador"), central);
  ButtonNuevoContador->setObjectName(QStringLiteral("ButtonNuevoContador"));
  ButtonNuevoContador->setGeometry(856, 31, 105, 25);
  connect(ButtonNuevoContador, &QPushButton::clicked, this, [this] { ButtonNuevoContadorClick(); });

  statusBar()->setSizeGripEnabled(true);
  StatusLine = new QLabel(statusBar());
  StatusLine->setObjectName(QStringLiteral("StatusLine"));
  // A stretch of 1 lets the status text take up the status bar's free width.
  statusBar()->addWidget(StatusLine, 1);

  // Each action gets an object name, which LockEditors finds it by, and calls the given member
  // through the pointer.
  auto addAction = [this](QMenu* menu, const char* text, const char* name, void (TCalvastro3::*slot)()) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    a->setObjectName(QString::fromLatin1(name));
    connect(a, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
  };
  QMenu* plantas = menuBar()->addMenu(QStringLiteral("Plantas"));
  addAction(plantas, "Gestionar Plantas", "GestionarPlantas1", &TCalvastro3::GestionarPlantas1Click);
  addAction(plantas, "Gestionar Conexiones", "GestionarConexiones1", &TCalvastro3::GestionarConexiones1Click);
  addAction(plantas, "Gestionar Contadores", "GestionarContadores1", &TCalvastro3::GestionarContadores1Click);
  QMenu* config = menuBar()->addMenu(QStringLiteral("Configuración"));
  addAction(config, "Consola Administrador", "ConsolaAdministrador1", &TCalvastro3::ConsolaAdministrador1Click);
  addAction(config, "Reporte Automatico", "ReporteAutomatico1", &TCalvastro3::ReporteAutomatico1Click);
  addAction(config, "Configuración BD", "ConfiguracionBD1", &TCalvastro3::ConfiguracionBD1Click);
  QMenu* ayuda = menuBar()->addMenu(QStringLiteral("Ayuda"));
  addAction(ayuda, "Acerca de ...", "Acercade1", &TCalvastro3::Acercade1Click);

  PopupMenuGrid = new QMenu(this);
  PopupMenuGrid->setObjectName(QStringLiteral("PopupMenuGrid"));
  addAction(PopupMenuGrid, "Editar Contador", "EditarContador1", &TCalvastro3::EditarContador1Click);
  addAction(PopupMenuGrid, "Mostrar Medidas", "MostrarMedidas1", &TCalvastro3::MostrarMedidas1Click);
  addAction(PopupMenuGrid, "Mostrar Consola", "MostrarConsola1", &TCalvastro3::MostrarConsola1Click);
  addAction(PopupMenuGrid, "Leer Ahora", "LeerAhora1", &TCalvastro3::LeerAhora1Click);
  StringGridContadores->setContextMenuPolicy(Qt::CustomContextMenu);
  // For a scroll area the request's position is in viewport coordinates, which is why it is mapped
  // to the screen from the viewport.
  connect(StringGridContadores, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    PopupMenuGrid->popup(StringGridContadores->viewport()->mapToGlobal(pos));
  });

  // Client area 1039 x 540 below the menu bar.
  resize(1039, 540 + menuBar()->sizeHint().height());
  // Sets the first column shares for the grid's built width of 800.
  ApplyColumnWidths();
}

// Throws instead of handing out a null connection, so callers running inside Guarded show an error
// box rather than failing.
db::Connection& TCalvastro3::SQLConnLocal() {
  if (!SQLConnLocal_) throw db::DbError("No connection to the configuration database");
  return *SQLConnLocal_;
}

// Returns true only when the action finishes. A FieldRefused is shown as information and focus
// moves to the refused field. Any other std::exception is shown as an error, with `what` as the
// sentence and the exception text as the detail.
bool TCalvastro3::Guarded(QWidget* parent, const QString& what, const std::function<void()>& action) {
  try {
    action();
    return true;
  } catch (const FieldRefused& refused) {
    hooks_.ShowInformation(parent, refused.Message());
    refused.Field()->setFocus(Qt::OtherFocusReason);
  } catch (const std::exception& e) {
    hooks_.ShowError(parent, what, QString::fromUtf8(e.what()));
  }
  return false;
}

// Writes PlantTimestamp of the hooks' clock into the plant's updated_timestamp; "Leer Ahora" uses
// this to mark the plant changed. A plant id that matches no row changes nothing.
void TCalvastro3::ActualizarTimestampPlanta(const QString& plant) {
  SQLConnLocal().Execute("UPDATE t_Calvastro3_groups SET  updated_timestamp = ? WHERE cod_id_group = ?",
                         {Text(PlantTimestamp(hooks_.Now())), Text(plant)});
}

// Puts the connection before the plant: connection 12 of plant 3 gives RutaGeneral +
// "CommonData/IEC870_12_3.sqlite3". No separator is added after RutaGeneral.
QString TCalvastro3::StateFileOf(const QString& plant, const QString& conx) const {
  return RutaGeneral + QStringLiteral("CommonData/") + QStringLiteral("IEC870_") + conx + "_" + plant + ".sqlite3";
}

// The caller owns the returned connection, which is opened through SqliteFile with
// StateFileBusyMs.
std::unique_ptr<db::Connection> TCalvastro3::OpenStateFile(const QString& file) const {
  return SqliteFile(file, StateFileBusyMs);
}

// The key is "CON" followed by the meter id, for example "CON45". Returns what Execute returns,
// which LeerAhora1Click reads as the number of rows changed, so 0 means the file has no row for
// the meter.
int64_t TCalvastro3::ReiniciarIntentosLecturaTablaIntermedia(const QString& plant, const QString& conx,
                                                             const QString& meter) {
  // The state file is the service's; it is held only for this one statement.
  const auto common = OpenStateFile(StateFileOf(plant, conx));
  return common->Execute("UPDATE eMeterData SET intentos_dia = 0 WHERE cod_id_unique = ?", {Text("CON" + meter)});
}

// Signals are blocked while the nodes are added, so filling the tree does not set off its
// handlers. Each node's text comes from StoredItem, and IDPlantaSeleccionada later takes the plant
// id back out of that text.
void TCalvastro3::CargarDatosArbolPlantas() {
  TreeViewPlantas->clear();
  const db::ResultSet rs =
      SQLConnLocal().Query("SELECT * FROM t_Calvastro3_groups order by cod_id_group", {}, db::kNoRowLimit);
  const QSignalBlocker block(TreeViewPlantas);
  for (const db::Row& row : rs) {
    new QTreeWidgetItem(TreeViewPlantas, QStringList{StoredItem(row, "cod_id_group", "group_name")});
  }
}

// The row must already exist, and cells must hold kMeterColumns entries.
void TCalvastro3::WriteMeterRow(int row, const QStringList& cells) {
  for (int c = 0; c < kMeterColumns; ++c) StringGridContadores->setItem(row, c, new QTableWidgetItem(cells[c]));
}

// One list of cell texts per meter of the plant, in id_cnt order, with cells in kMeterColumnsRead
// order.
std::vector<QStringList> TCalvastro3::MetersOf(const QString& plant) {
  std::vector<QStringList> rows;
  const db::ResultSet rs = SQLConnLocal().Query(
      "SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = ? order by id_cnt", {Text(plant)}, db::kNoRowLimit);
  for (const db::Row& row : rs) {
    QStringList cells;
    for (const char* column : kMeterColumnsRead) cells << Str(row, column);
    rows.push_back(cells);
  }
  return rows;
}

void TCalvastro3::CargarDatosGridContadores() { ShowPlant(0); }

// Clears the cells and puts in the header texts, which a grid made before any load does not have
// yet. It then selects the node without emitting the tree's signals and sets the row count to
// exactly the meter count. A plant with no meters leaves an empty grid. An index with no node
// stops after the headers.
void TCalvastro3::ShowPlant(int index) {
  EmptyCells(StringGridContadores);
  QStringList headers;
  for (const char* h : kMeterHeaders) headers << QString::fromUtf8(h);
  StringGridContadores->setHorizontalHeaderLabels(headers);
  QTreeWidgetItem* node = TreeViewPlantas->topLevelItem(index);
  if (node == nullptr) return;
  {
    const QSignalBlocker block(TreeViewPlantas);
    TreeViewPlantas->setCurrentItem(node);
  }
  const std::vector<QStringList> meters = MetersOf(IDPlantaSeleccionada(node->text(0)));
  StringGridContadores->setRowCount(static_cast<int>(meters.size()));
  for (std::size_t i = 0; i < meters.size(); ++i) WriteMeterRow(static_cast<int>(i), meters[i]);
  if (!meters.empty()) StringGridContadores->selectRow(0);
}

// Remembers the shown plant's id and the selected meter's id together with their positions,
// reloads everything, and selects them again by id. When an id has gone, it keeps the same
// position, clamped to what is there.
void TCalvastro3::ReloadKeepingSelection() {
  QTreeWidgetItem* node = TreeViewPlantas->currentItem();
  const QString plant = node != nullptr ? IDPlantaSeleccionada(node->text(0)) : QString();
  const int plantIndex = node != nullptr ? TreeViewPlantas->indexOfTopLevelItem(node) : 0;
  const QString meter = SelectedMeterCell(kColId);
  const int meterRow = HasSelectedMeterRow() ? StringGridContadores->currentRow() : 0;

  CargarDatosArbolPlantas();
  const int plants = TreeViewPlantas->topLevelItemCount();
  // If the plant at index 5 was deleted and 4 plants are left, this gives min(5, 3) = 3 unless the
  // id is found.
  int index = std::min(plantIndex, plants - 1);
  for (int i = 0; i < plants && !plant.isEmpty(); ++i) {
    if (IDPlantaSeleccionada(TreeViewPlantas->topLevelItem(i)->text(0)) == plant) index = i;
  }
  // An empty tree gives -1 here, which becomes 0; ShowPlant then finds no node and the grid has no
  // rows.
  ShowPlant(std::max(index, 0));

  const int rows = StringGridContadores->rowCount();
  if (rows == 0) return;
  int row = std::min(meterRow, rows - 1);
  for (int r = 0; r < rows && !meter.isEmpty(); ++r) {
    const QTableWidgetItem* id = StringGridContadores->item(r, kColId);
    if (id != nullptr && id->text() == meter) row = r;
  }
  StringGridContadores->selectRow(row);
}

void TCalvastro3::TreeViewPlantasClick() {
  QTreeWidgetItem* node = TreeViewPlantas->currentItem();
  if (node == nullptr) return;
  // A failed load is shown with the node's text; the grid is left as the failure found it.
  Guarded(this, QStringLiteral("The meters of plant %1 could not be loaded.").arg(node->text(0)), [this, node] {
    const std::vector<QStringList> meters = MetersOf(IDPlantaSeleccionada(node->text(0)));
    EmptyCells(StringGridContadores);
    // The grid grows with each meter written; a plant without meters leaves the rows it had.
    for (std::size_t i = 0; i < meters.size(); ++i) {
      const int row = static_cast<int>(i);
      // Makes room for the row, and the setRowCount after the write cuts the grid down to the rows
      // written so far. With 10 rows and 3 meters, the first pass cuts the grid to 1 row and it
      // ends with 3.
      if (StringGridContadores->rowCount() < row + 1) StringGridContadores->setRowCount(row + 1);
      WriteMeterRow(row, meters[i]);
      StringGridContadores->setRowCount(row + 1);
    }
    // Keeps the current row when there still is one; otherwise it selects the first row.
    if (StringGridContadores->currentRow() < 0 && StringGridContadores->rowCount() > 0) {
      StringGridContadores->selectRow(0);
    }
  });
}

QString TCalvastro3::SelectedPlantText() const {
  const QTreeWidgetItem* node = TreeViewPlantas->currentItem();
  return node != nullptr ? node->text(0) : QString();
}

bool TCalvastro3::HasSelectedPlant() const { return TreeViewPlantas->currentItem() != nullptr; }

// currentRow is -1 when nothing is selected.
bool TCalvastro3::HasSelectedMeterRow() const {
  const int row = StringGridContadores->currentRow();
  return row >= 0 && row < StringGridContadores->rowCount();
}

// Returns empty when no row is selected or the cell has no item; callers pass the result on as a
// meter id or name.
QString TCalvastro3::SelectedMeterCell(int column) const {
  if (!HasSelectedMeterRow()) return {};
  const QTableWidgetItem* item = StringGridContadores->item(StringGridContadores->currentRow(), column);
  return item != nullptr ? item->text() : QString();
}

// setColumnWidth can bring the grid's width callback back into this method; the flag turns away
// that nested call. Only columns whose width differs are set.
void TCalvastro3::ApplyColumnWidths() {
  if (applyingWidths_) return;
  applyingWidths_ = true;
  const auto widths = MeterGridColumnWidths(StringGridContadores->width());
  for (int c = 0; c < kMeterColumns; ++c) {
    if (StringGridContadores->columnWidth(c) != widths[static_cast<std::size_t>(c)]) {
      StringGridContadores->setColumnWidth(c, widths[static_cast<std::size_t>(c)]);
    }
  }
  applyingWidths_ = false;
}

// Adds the frame to get the outer size the layout rules use. An inner width of 1039 gives w = 1055
// and a grid 815 wide. A client height of 540 gives h = 599, a grid 439 high and a tree 459 high.
// The button stays 160 from the outer right edge.
void TCalvastro3::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  const int w = width() + kFrameWidth;
  const int h = height() - menuBar()->height() + kFrameHeight;
  StringGridContadores->resize(w - 240, h - 160);
  TreeViewPlantas->resize(TreeViewPlantas->width(), h - 140);
  ButtonNuevoContador->move(w - 160, ButtonNuevoContador->y());
  ApplyColumnWidths();
}

// --- Windows opened from the menus ------------------------------------------------------

void TCalvastro3::GestionarPlantas1Click() {
  // FillLists runs before the window is shown, so a list that cannot be read is reported by
  // Guarded and the window does not open.
  Guarded(this, QStringLiteral("The plant editor could not be opened."), [this] {
    TEditarPlanta window(*this, this);
    window.FillLists();
    hooks_.RunModal(window);
  });
}

void TCalvastro3::GestionarConexiones1Click() {
  Guarded(this, QStringLiteral("The connection editor could not be opened."), [this] {
    TEditarConexiones window(*this, this);
    window.FillLists();
    hooks_.RunModal(window);
  });
}

void TCalvastro3::GestionarContadores1Click() {
  TFormGestionContadores window(*this, this);
  window.setWindowTitle(QStringLiteral("Gestionar Contadores"));
  hooks_.RunModal(window);
}

void TCalvastro3::ConsolaAdministrador1Click() {
  Guarded(this, QStringLiteral("The administrator console could not be opened."), [this] {
    // A null window, as NoConsoleWindows always gives, opens nothing and shows nothing.
    std::unique_ptr<QDialog> window = consoles_.CreateAdminConsole(this);
    if (!window) return;
    window->setWindowTitle(QStringLiteral("Consola"));
    hooks_.RunModal(*window);
  });
}

void TCalvastro3::ReporteAutomatico1Click() {
  TFormReporteAutomatico window(*this, this);
  hooks_.RunModal(window);
}

void TCalvastro3::ConfiguracionBD1Click() {
  TFormConfigBD window(*this, this);
  hooks_.RunModal(window);
}

void TCalvastro3::Acercade1Click() {
  TAboutBox window(this);
  hooks_.RunModal(window);
}

void TCalvastro3::EditMeter(const QString& mode) {
  // The mode is set before the editor is made: "Añadir" for a new meter and "Modificar" for the
  // selected one.
  AccionNuevoContador = mode;
  TFormNuevaPlanta window(*this, this);
  hooks_.RunModal(window);
}

void TCalvastro3::ButtonNuevoContadorClick() { EditMeter(QStringLiteral("Añadir")); }

void TCalvastro3::EditarContador1Click() {
  // The editor takes the meter's plant from the tree; without one there is nothing to edit.
  if (!HasSelectedPlant()) return;
  EditMeter(QStringLiteral("Modificar"));
}

// Does nothing without a selected row. The meter id is handed over through TFormMeter's static
// setter before the window is made.
void TCalvastro3::ShowReadings(const QString& title) {
  if (!HasSelectedMeterRow()) return;
  TFormMeter::PasarIdContadorSeleccionado(SelectedMeterCell(kColId));
  TFormMeter window(*this, this);
  window.setWindowTitle(title);
  hooks_.RunModal(window);
}

void TCalvastro3::MostrarMedidas1Click() {
  ShowReadings(QStringLiteral("Medidas. Planta: ") + SelectedPlantText() + QStringLiteral(". Contador: ") +
               SelectedMeterCell(kColName));
}

void TCalvastro3::StringGridContadoresDblClick() {
  ShowReadings(QStringLiteral("Medidas - Planta: ") + SelectedPlantText() + QStringLiteral(" - Contador: ") +
               SelectedMeterCell(kColName));
}

void TCalvastro3::MostrarConsola1Click() {
  if (!HasSelectedPlant() || !HasSelectedMeterRow()) return;
  try {
    // The target is the plant id taken from the tree text, plus the grid's id and connection
    // cells. Any std::exception gives one fixed message with no detail.
    std::unique_ptr<QDialog> window = consoles_.CreatePlantConsole(
        this, {IDPlantaSeleccionada(SelectedPlantText()), SelectedMeterCell(kColId), SelectedMeterCell(kColConx)});
    if (!window) return;
    window->setWindowTitle(QStringLiteral("Consola. Planta: ") + SelectedPlantText() + QStringLiteral(". Contador: ") +
                           SelectedMeterCell(kColName));
    hooks_.RunModal(*window);
  } catch (const std::exception&) {
    hooks_.ShowMessage(this, QStringLiteral("Error al crear ConsolaPlanta"));
  }
}

// Each check stops with an information box saying why: configuration unreadable, meter gone,
// WhyNotRead reasons, no state file, no row reset, or timestamp not written. The tries are reset
// before the plant is marked changed, so the plant is restarted only once the tries are back to 0.
void TCalvastro3::LeerAhora1Click() {
  if (!HasSelectedPlant() || !HasSelectedMeterRow()) return;
  const QString meter = SelectedMeterCell(kColId);
  const QString who = Named(QStringLiteral("Meter"), meter, SelectedMeterCell(kColName));
  // Tries given back to a meter the service does not read would only restart its plant.
  std::optional<MeterReadFacts> facts;
  if (!Guarded(this, QStringLiteral("%1 is not read now: its configuration could not be read.").arg(who),
               [&] { facts = ReadFactsOf(SQLConnLocal(), meter); })) {
    return;
  }
  // No facts means the meter's row is no longer in the configuration.
  if (!facts) {
    hooks_.ShowInformation(this, QStringLiteral("%1 is not read now: it is no longer in the configuration.").arg(who));
    return;
  }
  // Judged against the date from the hooks' clock; the reasons are joined with "; ".
  if (const QStringList why = WhyNotRead(*facts, hooks_.Now().date()); !why.isEmpty()) {
    hooks_.ShowInformation(this, QStringLiteral("%1 is not read now: %2.").arg(who, why.join(QStringLiteral("; "))));
    return;
  }
  // The service reads a meter under its connection's plant, whose state file keeps its tries:
  // for a meter on another plant's connection that is not the plant shown in the tree.
  const QString plant = facts->plant;
  const QString conx = facts->conx;
  const QString file = StateFileOf(plant, conx);
  // The service makes a connection's state file the first time it reads the connection;
  // until then it has no tries to give back.
  if (!QFileInfo::exists(file)) {
    hooks_.ShowInformation(this, QStringLiteral("%1 is not read now: its connection %2 has no state file %3 yet, "
                                                "which the service makes when it first reads that connection.")
                                     .arg(who, conx, file));
    return;
  }
  int64_t written = 0;
  if (!Guarded(this, QStringLiteral("%1 is not read now: its tries of the day could not be reset in %2.").arg(who, file),
               [&] { written = ReiniciarIntentosLecturaTablaIntermedia(plant, conx, meter); })) {
    return;
  }
  if (written == 0) {
    hooks_.ShowInformation(this, QStringLiteral("%1 is not read now: the state file %2 holds no tries for it yet, "
                                                "as the service has not tried it.")
                                     .arg(who, file));
    return;
  }
  // The reset has already been written and is not undone, so the message says the tries are back.
  if (!Guarded(this,
               QStringLiteral("%1 has its tries of the day back, but plant %2 could not be marked changed, so the "
                              "service takes that up only when it next starts the plant.")
                   .arg(who, plant),
               [&] { ActualizarTimestampPlanta(plant); })) {
    return;
  }
  hooks_.ShowInformation(this, QStringLiteral("%1 is read at the service's next check, within a minute: its tries "
                                              "of the day are back to 0 and plant %2 is marked changed.")
                                   .arg(who, plant));
}

}  // namespace calv::mgmt
