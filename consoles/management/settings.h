#pragma once
// The management program's settings file: the program's path with ".ini", section
// "BaseDatos". A missing key (or file) reads as "Error", which then fails like any bad path.

#include <QString>

namespace calv::mgmt {

struct TProgramPaths {
  QString RutaGeneral;     // the service's folder, ending with "/"; its "CommonData/" holds the state files
  QString RutaBDConfig;    // configuration database (SQLite)
  QString RutaBDLecturas;  // readings database (SQLite)
};

TProgramPaths ReadSettings(const QString& iniPath);

// The settings file of a program file.
QString SettingsFileOf(const QString& programPath);

}  // namespace calv::mgmt
