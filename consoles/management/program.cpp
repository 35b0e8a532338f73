#include "management/program.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include "management/about_box.h"
#include "management/console_windows.h"
#include "management/connection_editor.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/readings_window.h"
#include "management/report_settings.h"
#include "management/settings.h"

namespace calv::mgmt {

std::unique_ptr<TCalvastro3> StartProgram(const QString& iniPath, UiHooks& hooks, ConsoleWindows& consoles) {
  const TProgramPaths paths = ReadSettings(iniPath);
  auto main = std::make_unique<TCalvastro3>(paths, hooks, consoles);
  TCalvastro3& m = *main;
  // What the settings lack is said once, here; the windows below would each fail on it.
  if (!paths.Complete()) hooks.ShowNotice(main.get(), SettingsNotice(paths));
  // Editors that do not open (no configuration, or a read-only one) need not read it now, nor
  // do they when the plants could not be read: the status line has said why.
  const bool editors = !m.ReadOnly() && m.PlantsLoaded();
  if (paths.Has(QStringLiteral("RutaBDLecturas"))) {
    TFormMeter w(m);
  }
  if (editors) {
    { TFormNuevaPlanta w(m); }
    { TEditarPlanta w(m); }
    { TEditarConexiones w(m); }
    { TFormGestionContadores w(m); }
  }
  { TAboutBox w; }
  if (editors) {
    { TFormConfigBD w(m); }
    { TFormReporteAutomatico w(m); }
  }
  return main;
}

void InstallFontSubstitutes() {
  QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow"),
                                                        QStringLiteral("DejaVu Sans")});
  QFont::insertSubstitutions(QStringLiteral("Segoe UI"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
}

int RunProgram(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Calvastro3Console"));
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  InstallFontSubstitutes();
  QtUiHooks hooks;
  TConsoleWindows consoles;
  const auto main = StartProgram(SettingsFileOf(QApplication::applicationFilePath()), hooks, consoles);
  main->show();
  return QApplication::exec();
}

}  // namespace calv::mgmt
