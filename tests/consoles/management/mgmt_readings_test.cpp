// The readings window: each view, the date range and its inclusive upper midnight, newest
// first, failures of the readings database, and the CSV export's bytes.
#include <QApplication>
#include <QHeaderView>
#include <QTest>

#include "management/readings_window.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TFormMeter;

namespace {

const QStringList kEnergy = {"e_act_imp",       "e_act_imp_cualif",       "e_act_exp",       "e_act_exp_cualif",
                             "e_react_ind_imp", "e_react_ind_imp_cualif", "e_react_ind_exp", "e_react_ind_exp_cualif",
                             "e_react_cap_imp", "e_react_cap_imp_cualif", "e_react_cap_exp", "e_react_cap_exp_cualif"};

QStringList Headers(const TFormMeter& w) {
  QStringList out;
  for (int c = 0; c < TFormMeter::kColumns; ++c) {
    const QTableWidgetItem* h = w.StringGridMeter->horizontalHeaderItem(c);
    out << (h != nullptr ? h->text() : QString());
  }
  return out;
}

// The first `columns` cells of every row.
std::vector<QStringList> Cells(const TFormMeter& w, int columns) {
  std::vector<QStringList> out;
  for (int r = 0; r < w.StringGridMeter->rowCount(); ++r) {
    QStringList row;
    for (int c = 0; c < columns; ++c) {
      const QTableWidgetItem* item = w.StringGridMeter->item(r, c);
      row << (item != nullptr ? item->text() : QString());
    }
    out.push_back(row);
  }
  return out;
}

QStringList Padded(QStringList list) {
  while (list.size() < TFormMeter::kColumns) list << QString();
  return list;
}

// Readings of meter 11 around the default range (28/02 to 10/03/2026).
void AddReadingsAroundTheRange(const Env& env) {
  auto conn = OpenFile(env.readings);
  for (const char* fh : {"2026-02-27 23:45:00", "2026-02-28 00:00:00", "2026-03-10 00:00:00", "2026-03-11 00:00:00",
                         "2026-03-11 00:15:00"}) {
    AddProfile(*conn, "t_dat_iec870_load_profile_3", "11", fh, 300);
  }
  AddProfile(*conn, "t_dat_iec870_load_profile_1", "11", "2026-03-10 12:00:00", 7);
  AddProfile(*conn, "t_dat_iec870_load_profile_1", "11", "2026-03-10 12:15:00", 8, 2);
  AddProfile(*conn, "t_dat_iec870_load_profile_2", "11", "2026-03-10 11:00:00", 9);
  AddBilling(*conn, "11", 1, "2026-01-01 00:00:00", "2026-02-01 00:00:00", 400);
  AddBilling(*conn, "11", 2, "2026-03-01 00:00:00", "2026-04-01 00:00:00", 600);
  AddLog(*conn, "11", "2026-03-10 12:00:00", "Lectura con error 128");
  AddLog(*conn, "21", "2026-03-10 12:00:00", "Otro contador");
}

std::unique_ptr<TFormMeter> Window(Env& env, const QString& meter = "11") {
  TFormMeter::PasarIdContadorSeleccionado(meter);
  auto w = std::make_unique<TFormMeter>(*env.main);
  w->show();
  return w;
}

void SetView(TFormMeter& w, const QString& view) { Pick(w.ComboBoxTipoLecturas, view); }

}  // namespace

class ReadingsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QDir::setCurrent(QDir::tempPath()); }

  // Daily view over the last 240 hours as whole days, newest first, the reading at the
  // midnight that ends the last day included.
  void opensOnTheDailyViewOfTheLast240Hours() {
    Env env;
    AddReadingsAroundTheRange(env);
    env.Start();
    env.hooks.Expect<TFormMeter>([](TFormMeter& w) {
      QCOMPARE(Items(w.ComboBoxTipoLecturas), (QStringList{"Cuartihorario", "Horario", "Diario", "Mensual", "Logs"}));
      QCOMPARE(w.ComboBoxTipoLecturas->currentText(), QString("Diario"));
      QCOMPARE(w.DateTimeInformesIni->date(), QDate(2026, 2, 28));
      QCOMPARE(w.DateTimeInformesFin->date(), QDate(2026, 3, 10));
      QCOMPARE(Headers(w), Padded(QStringList{"Fecha", "Estación"} + kEnergy));
      QCOMPARE(Cells(w, 2), (std::vector<QStringList>{{"2026-03-11 00:00:00", "1"},
                                                      {"2026-03-10 00:00:00", "1"},
                                                      {"2026-03-09 10:00:00", "1"},
                                                      {"2026-02-28 00:00:00", "1"}}));
      QCOMPARE(Cells(w, 21)[2], Padded({"2026-03-09 10:00:00", "1", "100", "0", "1", "0", "2", "0", "4", "0", "3", "0",
                                        "5", "128"}));
      QCOMPARE(TFormMeter::VistaSeleccionada, QString("Diario"));
    });
    env.main->findChild<QAction*>("MostrarMedidas1")->trigger();
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(env.hooks.unexpectedWindows, 0);
  }

  void profileViews_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<std::vector<QStringList>>("rows");
    QTest::newRow("Cuartihorario") << "Cuartihorario"
                                   << std::vector<QStringList>{{"2026-03-10 12:15:00", "2", "8"},
                                                               {"2026-03-10 12:00:00", "1", "7"},
                                                               {"2026-03-09 10:00:00", "1", "100"}};
    QTest::newRow("Horario") << "Horario"
                             << std::vector<QStringList>{{"2026-03-10 11:00:00", "1", "9"},
                                                         {"2026-03-09 10:00:00", "1", "100"}};
  }
  void profileViews() {
    QFETCH(QString, view);
    QFETCH(std::vector<QStringList>, rows);
    Env env;
    AddReadingsAroundTheRange(env);
    env.Start();
    auto w = Window(env);
    SetView(*w, view);
    QCOMPARE(Headers(*w), Padded(QStringList{"Fecha", "Estación"} + kEnergy));
    QCOMPARE(Cells(*w, 3), rows);
    QCOMPARE(w->StringGridMeter->columnWidth(1), 50);
  }

  // A period is shown when it starts on or after the first day and ends no later than the
  // midnight after the last.
  void billingView() {
    Env env;
    AddReadingsAroundTheRange(env);
    env.Start();
    auto w = Window(env);
    w->DateTimeInformesIni->setDate(QDate(2026, 1, 15));
    w->DateTimeInformesFin->setDate(QDate(2026, 3, 31));
    SetView(*w, "Mensual");
    QCOMPARE(Headers(*w), (QStringList{"Contrato",       "Tarifa",           "Inicio Periodo",   "Estación Ini",
                                       "Fin Periodo",    "Estación Fin",     "e_act_abs",        "e_act_inc",
                                       "e_act_cualif",   "e_react_ind_abs",  "e_react_ind_inc",  "e_react_ind_cualif",
                                       "e_react_cap_abs", "e_react_cap_inc", "e_react_cap_cualif", "e_act_exceso",
                                       "e_act_exceso_cualif", "pot_max",     "pot_max_cualif",   "pot_max_fh",
                                       "pot_max_fh_estacion"}));
    QCOMPARE(Cells(*w, 21),
             (std::vector<QStringList>{{"2", "0", "2026-03-01 00:00:00", "1", "2026-04-01 00:00:00", "1", "600", "10", "0",
                                        "20", "2", "0", "30", "3", "0", "0", "0", "99", "0", "2026-03-01 00:00:00", "1"},
                                       {"1", "0", "2026-02-01 00:00:00", "1", "2026-03-01 00:00:00", "1", "500", "10", "0",
                                        "20", "2", "0", "30", "3", "0", "0", "0", "99", "0", "2026-02-01 00:00:00", "1"}}));

    // Back to a profile view: the billing columns beyond 14 are emptied, headers included.
    SetView(*w, "Horario");
    QCOMPARE(Headers(*w).mid(14), QStringList(7, QString()));
    for (const QStringList& row : Cells(*w, 21)) QCOMPARE(row.mid(14), QStringList(7, QString()));
  }

  void logsView() {
    Env env;
    AddReadingsAroundTheRange(env);
    env.Start();
    auto w = Window(env);
    SetView(*w, "Logs");
    QCOMPARE(Headers(*w), Padded({"Timestamp", "Log"}));
    QCOMPARE(Cells(*w, 3), (std::vector<QStringList>{{"2026-03-10 12:00:00", "Lectura con error 128", ""},
                                                     {"2026-03-09 10:05:00", "Lectura OK", ""}}));
    const int widths[] = {120, 1000, 120, 100, 120, 100, 100, 120, 120, 120, 120};
    for (int c = 0; c < 11; ++c) QCOMPARE(w->StringGridMeter->columnWidth(c), widths[c]);
    // The widths come back after the operator drags them.
    w->StringGridMeter->horizontalHeader()->resizeSection(1, 300);
    QTRY_COMPARE(w->StringGridMeter->columnWidth(1), 1000);
  }

  void dateRanges_data() {
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("one day with its closing midnight") << QDate(2026, 3, 10) << QDate(2026, 3, 10)
                                                       << QStringList{"2026-03-11 00:00:00", "2026-03-10 00:00:00"};
    QTest::newRow("start after end") << QDate(2026, 3, 12) << QDate(2026, 3, 10) << QStringList{};
    QTest::newRow("first day only") << QDate(2026, 2, 27) << QDate(2026, 2, 27)
                                    << QStringList{"2026-02-28 00:00:00", "2026-02-27 23:45:00"};
  }
  void dateRanges() {
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QStringList, shown);
    Env env;
    AddReadingsAroundTheRange(env);
    env.Start();
    auto w = Window(env);
    w->DateTimeInformesIni->setDate(from);
    w->DateTimeInformesFin->setDate(to);
    QStringList dates;
    for (const QStringList& row : Cells(*w, 1)) dates << row[0];
    QCOMPARE(dates, shown);
  }

  // A day typed into a date loads its range as soon as it names one; a text that names no day
  // is said by the next load, which shows the range of the dates the fields keep again.
  void typedDates() {
    Env env;
    AddReadingsAroundTheRange(env);
    env.Start();
    auto w = Window(env);
    QLineEdit* from = w->DateTimeInformesIni->Edit();
    QApplication::setActiveWindow(w.get());
    from->setFocus();
    QTest::keyClick(from, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(from, "10032026");
    QCOMPARE(Cells(*w, 1), (std::vector<QStringList>{{"2026-03-11 00:00:00"}, {"2026-03-10 00:00:00"}}));
    QTest::keyClick(from, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(from, "31/02/2026");
    Click(w->ButtonActualizar);
    QCOMPARE(env.hooks.Texts(),
             QStringList{"\"Fecha Inicial\" needs a day there is: 31/02/2026 is none, and the field keeps 28/02/2026."});
    QCOMPARE(w->DateTimeInformesIni->text(), QString("28/02/2026"));
    QCOMPARE(Cells(*w, 1).size(), std::size_t{4});
  }

  // Before the service has made the readings database there is nothing to show: the window
  // says so without a message box, keeps the new headers and shows no rows, and the export
  // says there is nothing to export and writes no file.
  void readingsDatabaseMissing() {
    Env env;
    env.Start();
    QDir::setCurrent(env.root);
    auto w = Window(env);
    QCOMPARE(w->StringGridMeter->rowCount(), 1);
    QCOMPARE(w->LabelNada->text(), QString());
    QFile::remove(env.readings);
    SetView(*w, "Logs");
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(w->LabelNada->text(), "Readings database " + env.readings + " not found: no readings yet");
    QCOMPARE(Headers(*w), Padded({"Timestamp", "Log"}));
    QCOMPARE(w->StringGridMeter->rowCount(), 0);
    Click(w->ButtonExcel);
    QCOMPARE(env.hooks.Texts(),
             QStringList{"Nothing to export. Readings database " + env.readings + " not found: no readings yet."});
    QVERIFY(!QDir(env.root + "/Descargas").exists());
    QVERIFY(!QFile::exists(env.readings));
  }

  void missingTableFailsTheQuery() {
    Env env({Schema::Current, true, {"t_dat_iec870_monthly_billing"}});
    env.Start();
    auto w = Window(env);
    SetView(*w, "Mensual");
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].text, "The readings could not be loaded from " + env.readings + ".");
    QVERIFY(env.hooks.shown[0].detail.contains("no such table"));
  }

  // The readings database is the service's: the window holds it only while a load runs.
  void readingsDatabaseIsNotHeldOpen() {
    Env env;
    env.Start();
    auto w = Window(env);
    QCOMPARE(OpenHandlesTo(env.readings), 0);
    Exec(env.readings, "DROP TABLE t_iec870_executed_tasks");
    SetView(*w, "Logs");
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(OpenHandlesTo(env.readings), 0);
  }

  // A typed view name that the list still has to take up when the window closes: closing
  // does not call into the half-destroyed window.
  void closingRightAfterTypingAView() {
    Env env;
    env.Start();
    {
      auto w = Window(env);
      QApplication::setActiveWindow(w.get());
      w->ComboBoxTipoLecturas->setFocus();
      QVERIFY(w->ComboBoxTipoLecturas->lineEdit()->hasFocus());
      Type(w->ComboBoxTipoLecturas, "Horario");
      QCOMPARE(TFormMeter::VistaSeleccionada, QString("Horario"));
    }
    QVERIFY(env.hooks.shown.empty());
  }

  // CUPS line, empty line, header line and one line per reading: 21 fields each followed by
  // ",", CR LF between lines and none after the last.
  void csvExport() {
    Env env;
    env.Start();
    QDir::setCurrent(env.root);
    auto w = Window(env);
    Click(w->ButtonExcel);
    QCOMPARE(env.hooks.Texts(), QStringList{"Archivo Generado correctamente"});
    const QString file = env.root + "/Descargas/Contador_A_1_Diario_20260310_123456.csv";
    const QByteArray header = "Fecha,Estación," + kEnergy.join(',').toUtf8() + ",,,,,,,,";
    const QByteArray row = "2026-03-09 10:00:00,1,100,0,1,0,2,0,4,0,3,0,5,128,,,,,,,,";
    QCOMPARE(QByteArray::fromStdString(test::ReadFile(file.toStdString())),
             "CUPS: ES0011\r\n\r\n" + header + "\r\n" + row);

    // With no rows: the CUPS line, the empty line and the header line. Within the same
    // second the file name is the same, and the file is replaced.
    w->DateTimeInformesIni->setDate(QDate(2026, 3, 10));
    QCOMPARE(w->StringGridMeter->rowCount(), 0);
    Click(w->ButtonExcel);
    QCOMPARE(QByteArray::fromStdString(test::ReadFile(file.toStdString())), "CUPS: ES0011\r\n\r\n" + header);
    QCOMPARE(QDir(env.root + "/Descargas").entryList(QDir::Files).size(), 1);
  }

  // A name part holding "/" would write outside "Descargas": the export fails with a file
  // error and writes nothing anywhere.
  void csvNameThatNamesAnotherFolderIsRefused_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("view");
    QTest::newRow("meter name") << "../../fuera" << "Diario";
    QTest::newRow("typed view") << "Contador_A" << "../fuera";
  }
  void csvNameThatNamesAnotherFolderIsRefused() {
    QFETCH(QString, description);
    QFETCH(QString, view);
    Env env;
    Exec(env.config, "UPDATE t_meter_params_iec870 SET description = ? WHERE id_cnt = 11", {description.toStdString()});
    env.Start();
    QDir::setCurrent(env.root);
    QDir().mkpath("a/b");
    QDir::setCurrent(env.root + "/a/b");
    auto w = Window(env);
    Type(w->ComboBoxTipoLecturas, view);
    env.hooks.Clear();
    Click(w->ButtonExcel);
    QCOMPARE(env.hooks.shown.size(), std::size_t{1});
    QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
    QCOMPARE(env.hooks.shown[0].text, QString("The CSV file was not written."));
    QVERIFY2(env.hooks.shown[0].detail.startsWith("Cannot create file \"Descargas/"), qPrintable(env.hooks.shown[0].detail));
    QCOMPARE(QDir(env.root + "/a/b/Descargas").entryList(QDir::Files | QDir::NoDotAndDotDot).size(), 0);
    QCOMPARE(QDir(env.root + "/a").entryList(QDir::Files).size(), 0);
    QCOMPARE(QDir(env.root).entryList({"*.csv"}, QDir::Files).size(), 0);
  }

  void csvFolderThatCannotBeMade() {
    Env env;
    env.Start();
    QDir::setCurrent(env.root);
    test::WriteFile((env.root + "/Descargas").toStdString(), "not a folder");
    auto w = Window(env);
    Click(w->ButtonExcel);
    QCOMPARE(env.hooks.Texts(), QStringList{"The CSV file was not written."});
    QCOMPARE(env.hooks.Details(), QStringList{"Imposible crear la carpeta: Descargas"});
  }
};

QTEST_MAIN(ReadingsTest)
#include "mgmt_readings_test.moc"
