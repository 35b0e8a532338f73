// Renders the main window and the readings window of Calvastro3Console into PNG files, on
// the offscreen platform and on sample databases made in a temporary folder:
//   calv-mgmt-screenshots <configuration SQL> <output folder>
// The configuration comes from the given SQL script (the project's sample); the readings are a
// small generated sample for the first meter. The clock is fixed, so the pictures do not
// change from one run to the next.
//
// On the way it checks what an operator meets first, and fails when it does not hold: the
// program starts on that configuration without a single message box, also before the service
// has made the readings database (a new installation: one status line says so, and the
// readings window says there is nothing to show), it starts without any settings file with
// one notice and a status line instead of message boxes, and every editor fits a 1366 x 768
// screen with a task bar.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <cstdio>

#include "db/db.h"
#include "management/connection_editor.h"
#include "management/hooks.h"
#include "management/main_window.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/program.h"
#include "management/readings_window.h"
#include "management/report_settings.h"
#include "management/settings.h"
#include "storage/output_tables.h"

namespace calv::mgmt {
namespace {

// The smallest screen the program is meant for: 1366 x 768 with a 40-pixel task bar, each
// window under a 32-pixel title bar.
constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 768 - 40;
constexpr int kTitleBar = 32;

class ShotHooks : public UiHooks {
 public:
  void ShowMessage(QWidget*, const QString& text) override { Modal(text); }
  void ShowInformation(QWidget*, const QString& text) override { Modal(text); }
  void ShowError(QWidget*, const QString& what, const QString& detail) override { Modal(what + " " + detail); }
  bool Ask(QWidget*, const QString& question) override {
    Modal(question);
    return false;
  }
  void ShowNotice(QWidget*, const QString& text) override { notices << text; }
  void RunModal(QDialog&) override {}
  std::optional<QString> ChooseFolder(QWidget*, const QString&) override { return std::nullopt; }
  QDateTime Now() override { return QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0)); }
  int modals = 0;
  QStringList notices;

 private:
  void Modal(const QString& text) {
    std::fprintf(stderr, "message box: %s\n", text.toUtf8().constData());
    ++modals;
  }
};

bool Check(bool ok, const char* what) {
  std::fprintf(ok ? stdout : stderr, "%s: %s\n", ok ? "ok" : "FAILED", what);
  return ok;
}

// The window as the operator first sees it fits the screen with its title bar.
bool Fits(QWidget& window) {
  window.show();
  QApplication::processEvents();
  const QSize size = window.frameGeometry().size();
  const bool fits = size.width() <= kScreenWidth && size.height() + kTitleBar <= kScreenHeight;
  const QString what = QStringLiteral("%1 (%2 x %3) fits 1366 x 768")
                           .arg(window.windowTitle())
                           .arg(size.width())
                           .arg(size.height());
  window.hide();
  return Check(fits, what.toUtf8().constData());
}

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

// The program's settings file naming its three paths.
bool WriteSettings(const QString& ini, const QString& general, const QString& config, const QString& readings) {
  QFile file(ini);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const bool written =
      file.write(("[BaseDatos]\nRutaGeneral=" + general + "\nRutaBDConfig=" + config + "\nRutaBDLecturas=" + readings +
                  "\n")
                     .toUtf8()) >= 0;
  file.close();
  return written && file.error() == QFile::NoError;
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
  WriteSampleReadings(readings, "1");
  const QString ini = work.filePath(QStringLiteral("Calvastro3Console.ini"));
  if (!WriteSettings(ini, work.path() + "/", config, readings)) return 1;

  bool ok = true;
  ShotHooks hooks;
  NoConsoleWindows consoles;
  // The whole program as it starts, with the windows it makes unseen at start.
  const auto main = StartProgram(ini, hooks, consoles);
  ok &= Check(hooks.modals == 0 && hooks.notices.isEmpty(), "the sample configuration opens without a message");
  ok &= Check(!main->ReadOnly(), "the sample configuration can be edited");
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
  ok &= Fits(readingsWindow);

  main->AccionNuevoContador = QStringLiteral("Modificar");
  {
    TFormNuevaPlanta editor(*main, main.get());
    ok &= Fits(editor);
  }
  {
    TEditarPlanta editor(*main, main.get());
    editor.FillLists();
    ok &= Fits(editor);
  }
  {
    TEditarConexiones editor(*main, main.get());
    editor.FillLists();
    ok &= Fits(editor);
  }
  {
    TFormReporteAutomatico editor(*main, main.get());
    ok &= Fits(editor);
  }
  ok &= Check(hooks.modals == 0, "every editor opens on the sample configuration without a message");

  // A new installation: the service has not made the readings database yet.
  {
    ShotHooks fresh;
    const QString unborn = work.filePath(QStringLiteral("not-yet/readings.sqlite3"));
    const QString freshIni = work.filePath(QStringLiteral("fresh.ini"));
    if (!WriteSettings(freshIni, work.path() + "/", config, unborn)) return 1;
    const auto program = StartProgram(freshIni, fresh, consoles);
    const QString line = QStringLiteral("Readings database %1 not found: no readings yet").arg(unborn);
    ok &= Check(fresh.modals == 0 && fresh.notices.isEmpty(),
                "before the readings database exists the sample configuration opens without a message");
    ok &= Check(program->StatusLine->text() == line, "the status line says the readings database is not there yet");
    TFormMeter::PasarIdContadorSeleccionado(program->SelectedMeterCell(TCalvastro3::kColId));
    TFormMeter noReadings(*program, program.get());
    ok &= Check(fresh.modals == 0 && noReadings.StringGridMeter->rowCount() == 0 && noReadings.LabelNada->text() == line,
                "the readings window says there is nothing to show, without a message");
  }

  // No settings file at all.
  ShotHooks bare;
  const QString missing = work.filePath(QStringLiteral("nowhere/Calvastro3Console.ini"));
  const auto empty = StartProgram(missing, bare, consoles);
  ok &= Check(bare.modals == 0, "without a settings file no message box comes up");
  ok &= Check(bare.notices.size() == 1 && bare.notices[0].contains(missing) &&
                  bare.notices[0].contains(QStringLiteral("RutaBDLecturas=")),
              "without a settings file one notice names the file, the keys and an example");
  ok &= Check(empty->StatusLine->text().contains(missing), "the status line says which settings file is missing");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace calv::mgmt

int main(int argc, char** argv) { return calv::mgmt::Run(argc, argv); }
