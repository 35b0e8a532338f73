// Renders the main window and the readings window of Calvastro3Console into PNG files, on
// the offscreen platform and on sample databases made in a temporary folder:
//   calv-mgmt-screenshots <configuration SQL> <output folder>
// The configuration comes from the given SQL script (the demo's); the readings are a small
// generated sample for the first meter. The clock is fixed, so the pictures do not change
// from one run to the next.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <cstdio>

#include "db/db.h"
#include "management/main_window.h"
#include "management/program.h"
#include "management/settings.h"
#include "management/readings_window.h"
#include "storage/output_tables.h"

namespace calv::mgmt {
namespace {

class ShotHooks : public UiHooks {
 public:
  void ShowMessage(QWidget*, const QString& text) override { Report(text); }
  void ShowInformation(QWidget*, const QString& text) override { Report(text); }
  void ShowError(QWidget*, const QString& text) override { Report(text); }
  void RunModal(QDialog&) override {}
  std::optional<QString> ChooseFolder(QWidget*, const QString&) override { return std::nullopt; }
  QDateTime Now() override { return QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0)); }
  bool failed = false;

 private:
  void Report(const QString& text) {
    std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
    failed = true;
  }
};

// Two days of hourly readings of one meter, in the shape the service writes them.
void WriteSampleReadings(const QString& file, const std::string& meter) {
  auto db = db::CreateConnection({"Database=" + file.toStdString(), "DriverID=SQLite"});
  for (const std::string& s : CreateTablesSQLite()) db->Execute(s);
  db->Execute("BEGIN");
  for (int day = 9; day <= 10; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      const int imp = 1200 + ((day * 24 + hour) * 37) % 900;
      const std::string fh = "2026-03-" + std::to_string(day) + " " + (hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00";
      db->Execute(
          "INSERT INTO t_dat_iec870_load_profile_2 (id_cnt,fh,fh_estacion,e_act_imp,e_act_imp_cualif,e_act_exp,"
          "e_act_exp_cualif,e_react_ind_imp,e_react_ind_imp_cualif,e_react_cap_imp,e_react_cap_imp_cualif,"
          "e_react_ind_exp,e_react_ind_exp_cualif,e_react_cap_exp,e_react_cap_exp_cualif) "
          "VALUES (?,?,1,?,0,0,0,?,0,0,0,0,0,?,0)",
          {meter, fh, int64_t{imp}, int64_t{imp / 5}, int64_t{imp / 9}});
    }
  }
  db->Execute("COMMIT");
}

int Run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <configuration SQL> <output folder>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Calvastro3Console"));
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  InstallFontSubstitutes();

  QFile sql(QString::fromLocal8Bit(argv[1]));
  if (!sql.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const QDir out(QString::fromLocal8Bit(argv[2]));
  if (!out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot make %s\n", argv[2]);
    return 1;
  }
  QTemporaryDir work;
  const QString config = work.filePath(QStringLiteral("config.sqlite3"));
  const QString readings = work.filePath(QStringLiteral("readings.sqlite3"));
  db::CreateConnection({"Database=" + config.toStdString(), "DriverID=SQLite"})->Execute(sql.readAll().toStdString());
  WriteSampleReadings(readings, "M1");
  const QString ini = work.filePath(QStringLiteral("Calvastro3Console.ini"));
  QFile iniFile(ini);
  if (!iniFile.open(QIODevice::WriteOnly)) return 1;
  iniFile.write(("[BaseDatos]\nRutaGeneral=" + work.path() + "/\nRutaBDConfig=" + config + "\nRutaBDLecturas=" +
                 readings + "\n")
                    .toUtf8());
  iniFile.close();

  ShotHooks hooks;
  NoConsoleWindows consoles;
  // The main window alone: the demo's identifiers are not numbers, which the editors' lists
  // (made unseen at start) would report.
  const auto main = std::make_unique<TCalvastro3>(ReadSettings(ini), hooks, consoles);
  main->show();
  QApplication::processEvents();
  if (!main->grab().save(out.filePath(QStringLiteral("mgmt-main-window.png")))) return 1;

  TFormMeter::PasarIdContadorSeleccionado(main->SelectedMeterCell(TCalvastro3::kColId));
  TFormMeter readingsWindow(*main, main.get());
  readingsWindow.setWindowTitle(QStringLiteral("Medidas. Planta: ") + main->SelectedPlantText() +
                                QStringLiteral(". Contador: ") + main->SelectedMeterCell(TCalvastro3::kColName));
  readingsWindow.ComboBoxTipoLecturas->setCurrentIndex(readingsWindow.ComboBoxTipoLecturas->findText(QStringLiteral("Horario")));
  readingsWindow.CargarDatosLecturas();
  readingsWindow.show();
  QApplication::processEvents();
  if (!readingsWindow.grab().save(out.filePath(QStringLiteral("mgmt-readings.png")))) return 1;
  return hooks.failed ? 1 : 0;
}

}  // namespace
}  // namespace calv::mgmt

int main(int argc, char** argv) { return calv::mgmt::Run(argc, argv); }
