/*
 * Splits POSIX-style paths at their last '/' and last '.', and fills configuration records from
 * the INI file through INIReader. When the file cannot be opened, every key falls back to its
 * default. ReadServiceID falls back to the program's base name, and ReadSqlConfig reads the SQL
 * section key by key.
 */
#include "host/settings.h"

#include <INIReader.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace calv {

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot counts as an extension only after the last slash: "/x/prog.exe" with ".ini" gives
  // "/x/prog.ini", but "/a.b/prog" gives "/a.b/prog.ini".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot) + ext;
  return path + ext;
}

std::string ExtractFileDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // A file in the root keeps its slash: "/prog" gives "/", not an empty folder.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ExtractFileBaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // With dot > 0, a name that starts with its only dot stays whole: ".cfg" stays ".cfg".
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

void ReadServiceID(TSysConfig& sys) {
  sys.ServiceID.clear();
  const std::string fallback = ExtractFileBaseName(sys.ExeName);
  try {
    INIReader ini(sys.IniName);
    // A missing or unreadable file gives the defaults.
    sys.ServiceID = ini.ParseError() < 0 ? fallback : ini.Get("SERVICE", "ID", fallback);
  } catch (...) {
    // When INIReader throws, the ID stays empty and is not set to the fallback.
    sys.ServiceID.clear();
  }
}

void ReadSqlConfig(const std::string& iniPath, TSql_config& cfg) {
  INIReader ini(iniPath);
  // A negative ParseError means the file could not be opened. A syntax error, reported as a
  // positive line number, still lets the keys read before it be used.
  const bool ok = ini.ParseError() >= 0;
  auto get = [&](const char* key, const std::string& def) { return ok ? ini.Get("SQL", key, def) : def; };
  cfg.SQL_SERVER_TYPE = MatchSqlServerType(get("SQL_SERVER_TYPE", "DBSQLite"));
  cfg.HOSTNAME = get("HOSTNAME", "LOCALHOST");
  cfg.DATABASE = get("DATABASE", "");
  cfg.USERNAME = get("USERNAME", "ROOT");
  cfg.PASSWORD = get("PASSWORD", "");
  const std::string port = get("PORT", "3306");
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // The port is taken only when the whole text is a decimal number within int32 range. "80x" or an
  // empty value gives 3306.
  const bool numeric = !port.empty() && end != nullptr && *end == '\0' && p >= INT32_MIN && p <= INT32_MAX;
  cfg.PORT = numeric ? static_cast<int32_t>(p) : 3306;
}

}  // namespace calv
