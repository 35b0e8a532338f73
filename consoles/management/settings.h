#pragma once
// The management program's settings file: the program's path with ".ini", section
// "BaseDatos". A missing key (or file) reads as "Error", which then fails like any bad path;
// the program says once what it looked for instead of failing at every window.

#include <QString>
#include <QStringList>

namespace calv::mgmt {

struct TProgramPaths {
  QString RutaGeneral;     // the service's folder, ending with "/"; its "CommonData/" holds the state files
  QString RutaBDConfig;    // configuration database (SQLite)
  QString RutaBDLecturas;  // readings database (SQLite)
  // Where the settings were looked for, whether that file could be read, and the keys of
  // section "BaseDatos" it lacks (all three when there is no file).
  QString IniPath;
  bool FileFound = true;
  QStringList MissingKeys;

  bool Complete() const { return MissingKeys.isEmpty(); }
  bool Has(const QString& key) const { return !MissingKeys.contains(key); }
};

TProgramPaths ReadSettings(const QString& iniPath);

// The settings file of a program file.
QString SettingsFileOf(const QString& programPath);

// For settings that lack something: one message that names the file looked for, the keys the
// program needs and an example, and one line for the status bar. Empty when nothing lacks.
QString SettingsNotice(const TProgramPaths& paths);
QString SettingsStatusLine(const TProgramPaths& paths);

}  // namespace calv::mgmt
