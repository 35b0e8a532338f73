#pragma once
// The Linux layer in place of a Windows service framework: the program runs in the
// foreground (under systemd); its main thread serves the hand-offs, a control thread runs
// the start handler and, on SIGTERM or SIGINT, the stop handler. "INSTALL" and "UNINSTALL"
// write or remove a systemd unit named after the service identifier; "SILENT" keeps them
// quiet.

#include <string>
#include <vector>

namespace calv {

// Path of the running program file.
std::string ProgramPath();

// Folder where units are written: $CALV_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
std::string SystemdUnitDir();
std::string SystemdUnitText(const std::string& serviceId, const std::string& programPath);

// The program's entry; returns the process exit code.
int RunServiceProgram(const std::vector<std::string>& args);

}  // namespace calv
