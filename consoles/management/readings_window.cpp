/*
 * Loads one meter's stored rows from the service's readings database for the view picked in the
 * combo and the two date fields, and shows them in a fixed grid of kColumns columns. The grid can
 * be exported to a CSV file. ViewOf turns the combo text into a statement, header texts and the
 * row columns to read. CargarDatosLecturas binds the static meter id and the date bounds, and it
 * sets the static VistaSeleccionada that ApplyColumnWidths reads. The constructor already loads,
 * so PasarIdContadorSeleccionado must run before a window is made. CrearCSV exports the grid as it
 * is shown, headers first, and does not query again.
 */
#include "management/readings_window.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QResizeEvent>
#include <QSaveFile>

#include <algorithm>

#include "management/db_access.h"
#include "management/form_checks.h"
#include "management/form_helpers.h"
#include "management/main_window.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

// Outer window size = inside + a standard frame with its caption.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 39;
constexpr int kInitialGridRows = 4;
// A relative path, so QFileInfo and QDir resolve it against the process's current working
// directory.
constexpr const char* kFolder = "Descargas";

// These serve both as header texts and as the columns read, so the profile views show the raw
// column names as headers.
const QStringList kEnergyColumns = {
    "e_act_imp",       "e_act_imp_cualif",       "e_act_exp",       "e_act_exp_cualif",
    "e_react_ind_imp", "e_react_ind_imp_cualif", "e_react_ind_exp", "e_react_ind_exp_cualif",
    "e_react_cap_imp", "e_react_cap_imp_cualif", "e_react_cap_exp", "e_react_cap_exp_cualif"};
const QStringList kBillingColumns = {
    "e_act_abs",       "e_act_inc",       "e_act_cualif",       "e_react_ind_abs", "e_react_ind_inc",
    "e_react_ind_cualif", "e_react_cap_abs", "e_react_cap_inc", "e_react_cap_cualif", "e_act_exceso",
    "e_act_exceso_cualif", "pot_max",     "pot_max_cualif",     "pot_max_fh",      "pot_max_fh_estacion"};

// headers and columns run in parallel: columns[c] fills grid column c. Grid columns past the
// view's own stay empty.
struct View {
  QString statement;  // the meter and the two bounds are bound in this order
  QStringList headers;
  QStringList columns;
};

// The view of a list text, or nothing for a text that names none.
std::optional<View> ViewOf(const QString& name) {
  // The three profile views share one row shape and differ only in the table.
  static const QHash<QString, QString> profiles = {{"Cuartihorario", "t_dat_iec870_load_profile_1"},
                                                   {"Horario", "t_dat_iec870_load_profile_2"},
                                                   {"Diario", "t_dat_iec870_load_profile_3"}};
  if (profiles.contains(name)) {
    const QString table = profiles.value(name);
    // Both bounds are inclusive. The upper one comes from the day after the end date, so the whole
    // end day is covered.
    return View{"SELECT * FROM " + table + " WHERE id_cnt = ? AND fh >= ? AND fh <= ? order by fh desc",
                QStringList{"Fecha", "Estación"} + kEnergyColumns, QStringList{"fh", "fh_estacion"} + kEnergyColumns};
  }
  if (name == QLatin1String("Mensual")) {
    // A closure is listed only when both its period start and its period end lie within the
    // bounds, so a period crossing either bound is left out.
    return View{"SELECT * FROM t_dat_iec870_monthly_billing WHERE id_cnt = ? AND fhi >= ? AND fhf <= ? order by fhi desc",
                QStringList{"Contrato", "Tarifa", "Inicio Periodo", "Estación Ini", "Fin Periodo", "Estación Fin"} +
                    kBillingColumns,
                QStringList{"ctr", "pt", "fhi", "fhi_estacion", "fhf", "fhf_estacion"} + kBillingColumns};
  }
  if (name == QLatin1String("Logs")) {
    return View{"SELECT * FROM t_iec870_executed_tasks WHERE id_cnt = ? AND timestamp >= ? AND timestamp <= ? order "
                "by timestamp desc",
                {"Timestamp", "Log"},
                {"timestamp", "log"}};
  }
  // Any other combo text leaves every header blank and loads no rows.
  return std::nullopt;
}

}  // namespace

// Static, so every readings window shares the same meter.
QString TFormMeter::iIDContadorActualMeterData;
QString TFormMeter::VistaSeleccionada;

void TFormMeter::PasarIdContadorSeleccionado(const QString& meter) { iIDContadorActualMeterData = meter; }

TFormMeter::TFormMeter(TCalvastro3& main, QWidget* parent) : TForm(parent), main_(main) {
  setObjectName(QStringLiteral("FormMeter"));
  setFont(QFont(QStringLiteral("Tahoma"), 8));

  ComboBoxTipoLecturas = MakeCombo(this, "ComboBoxTipoLecturas", QString(),
                                   {QStringLiteral("Cuartihorario"), QStringLiteral("Horario"), QStringLiteral("Diario"),
                                    QStringLiteral("Mensual"), QStringLiteral("Logs")});
  // Index 2 is "Diario", the view a new window opens on.
  ComboBoxTipoLecturas->setCurrentIndex(2);
  ComboBoxTipoLecturas->setGeometry(16, 20, 145, 22);

  auto* labelIni = new QLabel(QStringLiteral("Fecha Inicial"), this);
  labelIni->move(180, 4);
  DateTimeInformesIni = DatePicker(this, "DateTimeInformesIni");
  DateTimeInformesIni->setGeometry(180, 20, 110, 22);
  auto* labelFin = new QLabel(QStringLiteral("Fecha Fin"), this);
  labelFin->move(310, 4);
  DateTimeInformesFin = DatePicker(this, "DateTimeInformesFin");
  DateTimeInformesFin->setGeometry(310, 20, 110, 22);

  ButtonActualizar = new QPushButton(QStringLiteral("Actualizar"), this);
  ButtonActualizar->setObjectName(QStringLiteral("ButtonActualizar"));
  ButtonActualizar->resize(85, 25);
  ButtonExcel = new QPushButton(QStringLiteral("Descarga CSV"), this);
  ButtonExcel->setObjectName(QStringLiteral("ButtonExcel"));
  ButtonExcel->resize(85, 25);

  LabelNada = new QLabel(this);
  LabelNada->setObjectName(QStringLiteral("LabelNada"));

  StringGridMeter = new QTableWidget(kInitialGridRows, kColumns, this);
  StringGridMeter->setObjectName(QStringLiteral("StringGridMeter"));
  StringGridMeter->move(16, 56);
  // Blank labels give the grid header items before the first load, which replaces them.
  StringGridMeter->setHorizontalHeaderLabels(QStringList(kColumns, QString()));
  SetUpReadOnlyGrid(StringGridMeter, this, [this] { ApplyColumnWidths(); });

  const QDateTime now = main_.Hooks().Now();
  // The dates are set before the signals below are connected, so setting them starts no load. With
  // now at 2026-03-10 12:00, 240 hours back is 2026-02-28 12:00, so the start date is 2026-02-28.
  DateTimeInformesIni->setDate(now.addSecs(-240 * 3600).date());
  DateTimeInformesFin->setDate(now.date());

  auto reload = [this] { CargarDatosLecturas(); };
  OnUserChange(ComboBoxTipoLecturas, this, reload);
  connect(DateTimeInformesIni, &TDatePicker::dateChanged, this, reload);
  connect(DateTimeInformesFin, &TDatePicker::dateChanged, this, reload);
  connect(ButtonActualizar, &QPushButton::clicked, this, reload);
  connect(ButtonExcel, &QPushButton::clicked, this, [this] { ButtonExcelClick(); });

  resize(1169, 559);
  CargarDatosLecturas();
}

void TFormMeter::CargarDatosLecturas() {
  // Stored first, because ApplyColumnWidths reads it to size column 1.
  VistaSeleccionada = ComboBoxTipoLecturas->currentText();
  // A date typed that names no day is said; the range loaded is the one the fields show then.
  for (const auto& [picker, label] : {std::pair{DateTimeInformesIni, "Fecha Inicial"},
                                      std::pair{DateTimeInformesFin, "Fecha Fin"}}) {
    // Each field is checked under its own guard, so a bad start date does not hide a bad end date.
    // The load goes on either way with whatever date the picker holds.
    main_.Guarded(this, QStringLiteral("The dates could not be read."),
                  [&] { CheckedDate(picker, QLatin1String(label)); });
  }
  EmptyCells(StringGridMeter);
  const QString lo = QueryBound(DateTimeInformesIni->date());
  // For an end date of 2026-03-10 the bound is built from 2026-03-11.
  const QString hi = QueryBound(DateTimeInformesFin->date().addDays(1));
  const std::optional<View> view = ViewOf(VistaSeleccionada);

  QStringList headers = view ? view->headers : QStringList();
  while (headers.size() < kColumns) headers << QString();
  StringGridMeter->setHorizontalHeaderLabels(headers);
  ApplyColumnWidths();

  // Until the service has stored readings there is no database to read: nothing to show.
  const bool missing = !QFileInfo::exists(main_.RutaBDLecturas);
  // The empty text clears a notice left by an earlier load once the database exists.
  LabelNada->setText(missing ? NoReadingsDatabase(main_.RutaBDLecturas) : QString());
  if (missing) {
    // Drops the rows of any earlier load, so the grid shows nothing.
    StringGridMeter->setRowCount(0);
    return;
  }
  // The readings database is the service's: it is held only while one load runs.
  main_.Guarded(this, QStringLiteral("The readings could not be loaded from %1.").arg(main_.RutaBDLecturas), [&] {
    if (!view) return;
    const auto readings = SqliteFile(main_.RutaBDLecturas);
    // The three values bind in the order the View statement expects. kNoRowLimit returns every
    // matching row, newest first.
    const db::ResultSet rs = readings->Query(Std(view->statement),
                                             {Text(iIDContadorActualMeterData), Text(lo), Text(hi)}, db::kNoRowLimit);
    // The row count is set before filling, so each setItem lands on an existing row.
    StringGridMeter->setRowCount(static_cast<int>(rs.RowCount()));
    int r = 0;
    for (const db::Row& row : rs) {
      for (int c = 0; c < view->columns.size(); ++c) {
        // Str takes a C string, so the column name is passed as Latin-1 bytes.
        StringGridMeter->setItem(r, c, new QTableWidgetItem(Str(row, view->columns[c].toLatin1().constData())));
      }
      ++r;
    }
  });
}

// Column 1 is 1000 wide for Logs, where it holds the log text, and 50 in the other views. A width
// is set only when it differs from the current one.
void TFormMeter::ApplyColumnWidths() {
  for (int c = 0; c < kColumns; ++c) {
    int w = 120;
    if (c == 1) {
      w = VistaSeleccionada == QLatin1String("Logs") ? 1000 : 50;
    } else if (c == 3 || c == 5 || c == 6) {
      w = 100;
    }
    if (StringGridMeter->columnWidth(c) != w) StringGridMeter->setColumnWidth(c, w);
  }
}

void TFormMeter::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Adds the frame back to the inside size. At 1169 x 559 this gives w = 1185 and h = 598: the
  // grid becomes 1105 x 448, the buttons go to x 955 and 1045, and the label gets width 505.
  const int w = width() + kFrameWidth;
  const int h = height() + kFrameHeight;
  StringGridMeter->resize(w - 80, h - 150);
  ButtonActualizar->move(w - 230, 18);
  ButtonExcel->move(w - 140, 18);
  LabelNada->setGeometry(440, 18, std::max(0, w - 230 - 450), 25);
}

QString ReadingsCsvName(const QString& meterName, const QString& link, const QString& view, const QString& stamp) {
  // For example "M1", "5", "Horario" and a stamp give "M1_5_Horario_<stamp>.csv".
  return meterName + "_" + link + "_" + view + "_" + stamp + ".csv";
}

bool FitsInFileName(const QString& part) { return !part.contains(QLatin1Char('/')) && !part.contains(QChar(0)); }

QByteArray ReadingsCsv(const QString& cups, const std::vector<QStringList>& rows) {
  // The CUPS line ends with CR LF and each row starts with one, so a blank line separates the CUPS
  // line from the header row.
  QByteArray out = (QStringLiteral("CUPS: ") + OnOneLine(cups) + QStringLiteral("\r\n")).toUtf8();
  for (const QStringList& row : rows) {
    out += "\r\n";
    for (const QString& cell : row) out += OnOneLine(cell).toUtf8() + ',';
  }
  return out;
}

QString TFormMeter::CrearCSV() {
  // Taken from the hooks' clock, so a fixed clock gives a fixed file name.
  const QString stamp = FileStamp(main_.Hooks().Now());
  const QString folder = QLatin1String(kFolder);
  // Creates the folder and any missing parents only when it is not already a folder.
  if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
    throw ActionError(QStringLiteral("Imposible crear la carpeta: ") + folder);
  }
  const QString name = main_.SelectedMeterCell(TCalvastro3::kColName);
  const QString link = main_.SelectedMeterCell(TCalvastro3::kColLink);
  const QString cups = main_.SelectedMeterCell(TCalvastro3::kColCups);
  const QString view = ComboBoxTipoLecturas->currentText();
  const QString file = folder + QLatin1Char('/') + ReadingsCsvName(name, link, view, stamp);
  // A part that names another folder would write outside "Descargas".
  if (!FitsInFileName(name) || !FitsInFileName(link) || !FitsInFileName(view)) {
    throw ActionError(QStringLiteral("Cannot create file \"%1\". The name holds \"/\" or a NUL character").arg(file));
  }

  std::vector<QStringList> rows;
  QStringList header;
  // All kColumns headers are written, blanks included, so every line has 21 cells each followed by
  // a comma, even for the two-column Logs view.
  for (int c = 0; c < kColumns; ++c) {
    const QTableWidgetItem* h = StringGridMeter->horizontalHeaderItem(c);
    header << (h != nullptr ? h->text() : QString());
  }
  rows.push_back(header);
  for (int r = 0; r < StringGridMeter->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < kColumns; ++c) {
      const QTableWidgetItem* item = StringGridMeter->item(r, c);
      cells << (item != nullptr ? item->text() : QString());
    }
    rows.push_back(cells);
  }

  // Written beside the old file and renamed over it only when complete.
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) {
    throw ActionError(QStringLiteral("Cannot create file \"%1\". %2").arg(file, out.errorString()));
  }
  // QSaveFile keeps the data aside until commit, which puts the file in place.
  out.write(ReadingsCsv(cups, rows));
  if (!out.commit()) throw ActionError(QStringLiteral("Cannot write file \"%1\". %2").arg(file, out.errorString()));
  return file;
}

void TFormMeter::ButtonExcelClick() {
  // The export is refused when the database file is missing, whatever the grid holds.
  if (!QFileInfo::exists(main_.RutaBDLecturas)) {
    main_.Hooks().ShowInformation(this, QStringLiteral("Nothing to export. ") + NoReadingsDatabase(main_.RutaBDLecturas) +
                                            QLatin1Char('.'));
    return;
  }
  // The success message shows only when Guarded reports that CrearCSV ran without throwing.
  if (main_.Guarded(this, QStringLiteral("The CSV file was not written."), [this] { CrearCSV(); })) {
    main_.Hooks().ShowMessage(this, QStringLiteral("Archivo Generado correctamente"));
  }
}

}  // namespace calv::mgmt
