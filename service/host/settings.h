#pragma once
// The service's settings file (INI, beside the program file) and the program's paths.

#include <string>

#include "model/records.h"

namespace calv {

// Path with its extension replaced (or added when the file name has none).
std::string ChangeFileExt(const std::string& path, const std::string& ext);
std::string ExtractFileDir(const std::string& path);
// File name without folder and extension.
std::string ExtractFileBaseName(const std::string& path);

// SERVICE/ID, defaulting to the program file's name without extension.
void ReadServiceID(TSysConfig& sys);
// The SQL section into a database configuration.
void ReadSqlConfig(const std::string& iniPath, TSql_config& cfg);

}  // namespace calv
