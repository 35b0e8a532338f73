#pragma once
// What this process holds from the system, counted from /proc: a server that lets go of a
// connection at once is seen giving back its descriptor (and its thread) at once.

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

namespace calv::test {

// Entries of a folder of /proc/self.
inline int EntryCount(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

inline int ProcessThreadCount() { return EntryCount("/proc/self/task"); }

inline int OpenDescriptorCount() { return EntryCount("/proc/self/fd") - 1; }  // the listing's own aside

// Sockets the system holds on the server's side of connections to `port` (the listening one
// aside), whoever owns them: one closed with replies left to send stays until they are sent.
inline int ServerSideSockets(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
    n += std::stoi(local.substr(colon + 1), nullptr, 16) == port ? 1 : 0;
  }
  return n;
}

}  // namespace calv::test
