#include "management/settings.h"

#include <INIReader.h>

#include "management/texts.h"

namespace calv::mgmt {

TProgramPaths ReadSettings(const QString& iniPath) {
  // An unreadable file leaves the reader empty, so every key falls back like a missing one.
  const INIReader ini(iniPath.toStdString());
  auto get = [&](const char* key) { return QString::fromStdString(ini.Get("BaseDatos", key, "Error")); };
  return {get("RutaGeneral"), get("RutaBDConfig"), get("RutaBDLecturas")};
}

QString SettingsFileOf(const QString& programPath) { return ChangeFileExt(programPath, QStringLiteral(".ini")); }

}  // namespace calv::mgmt
