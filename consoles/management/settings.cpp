/*
 * Reads the three database paths from section BaseDatos of the settings file and turns what it
 * lacks into text for the operator. ReadSettings fills TProgramPaths and records each absent key
 * in MissingKeys, in the order read. SettingsNotice and SettingsStatusLine then build their
 * messages from that list through KeyList, and both return an empty string once nothing is
 * missing.
 */
#include "management/settings.h"

#include <INIReader.h>

#include "management/texts.h"

namespace calv::mgmt {

namespace {
// No keys give an empty string and one key gives itself; with more, the last is joined by "and",
// so the three keys give "RutaGeneral, RutaBDConfig and RutaBDLecturas".
QString KeyList(const QStringList& keys) {
  if (keys.size() < 2) return keys.join(QString());
  return keys.mid(0, keys.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + keys.last();
}
}  // namespace

TProgramPaths ReadSettings(const QString& iniPath) {
  // An unreadable file leaves the reader empty, so every key falls back like a missing one.
  const INIReader ini(iniPath.toStdString());
  TProgramPaths paths;
  paths.IniPath = iniPath;
  // inih gives -1 only when the file cannot be opened; a bad line gives that line's number
  // instead, so a file with faulty lines still counts as found.
  paths.FileFound = ini.ParseError() != -1;
  auto get = [&](const char* key) {
    if (!ini.HasValue("BaseDatos", key)) paths.MissingKeys << QString::fromLatin1(key);
    return QString::fromStdString(ini.Get("BaseDatos", key, "Error"));
  };
  paths.RutaGeneral = get("RutaGeneral");
  paths.RutaBDConfig = get("RutaBDConfig");
  paths.RutaBDLecturas = get("RutaBDLecturas");
  return paths;
}

QString SettingsFileOf(const QString& programPath) { return ChangeFileExt(programPath, QStringLiteral(".ini")); }

QString SettingsNotice(const TProgramPaths& paths) {
  if (paths.Complete()) return {};
  const QString what = paths.FileFound ? QStringLiteral("The settings file %1 lacks %2 in its section [BaseDatos].")
                                             .arg(paths.IniPath, KeyList(paths.MissingKeys))
                                       : QStringLiteral("There is no settings file %1.").arg(paths.IniPath);
  return what +
         QStringLiteral(
             "\n\nThe program needs, in the section [BaseDatos] of that file: RutaGeneral, the service's folder "
             "(ending with \"/\"; its CommonData/ holds the meters' state files), RutaBDConfig, the configuration "
             "database, and RutaBDLecturas, the readings database. For example:\n\n"
             "[BaseDatos]\n"
             "RutaGeneral=/opt/calvastro3/\n"
             "RutaBDConfig=/opt/calvastro3/config.sqlite3\n"
             "RutaBDLecturas=/opt/calvastro3/readings.sqlite3\n\n"
             "Until then the program shows what it can without them.");
}

QString SettingsStatusLine(const TProgramPaths& paths) {
  if (paths.Complete()) return {};
  // Without a file every key is missing, so this line names all three.
  if (!paths.FileFound) {
    return QStringLiteral("No settings file %1: %2 are missing").arg(paths.IniPath, KeyList(paths.MissingKeys));
  }
  return QStringLiteral("%1 lacks %2 in [BaseDatos]").arg(paths.IniPath, KeyList(paths.MissingKeys));
}

}  // namespace calv::mgmt
