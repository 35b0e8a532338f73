#pragma once
// Command line of calv-metersim.

#include <string>
#include <vector>

#include "metersim/server.h"

namespace calv::metersim {

struct TSimProgramOptions {
  TSimConfig config;
  TSimServerOptions server;
  bool verbose = false;
  bool help = false;
};

extern const char* const kSimUsage;

// Fills `out` from the arguments (without the program name); false with the reason.
bool ParseSimOptions(const std::vector<std::string>& args, TSimProgramOptions& out, std::string& error);

// The first line the program prints: the TCP port and the terminal path, "-" for either
// one not served ("41234 -", "- /dev/pts/7", "41234 /dev/pts/7").
std::string AddressLine(const TMeterSimServer& server, const TSimServerOptions& options);

}  // namespace calv::metersim
