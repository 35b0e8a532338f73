#pragma once
// Runs the real service program from a temporary folder, so that its settings, log file and
// local copy land there.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace calv::test {

class ProgramRunner {
 public:
  explicit ProgramRunner(const TempDir& dir) : dir_(dir), exe_(dir / "Calvastro3") {
    // CTest names the build folder; run by hand, the test program sits in <build>/tests.
    const char* bin = std::getenv("CALV_BINARY_DIR");
    const std::string build =
        bin != nullptr ? bin : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
    std::filesystem::copy_file(build + "/service/Calvastro3", exe_);
  }
  ~ProgramRunner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  const std::string& Exe() const { return exe_; }
  // The running program's process, or -1.
  pid_t Pid() const { return pid_; }
  std::string LogPath() const { return dir_ / "Calvastro3.log"; }

  // Runs the program with arguments and environment additions.
  void Start(std::vector<std::string> args = {}, const std::vector<std::string>& env = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed on its time-out leaves no service behind
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{exe_.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe_.c_str(), argv.data());
      _exit(127);
    }
  }
  // Runs the program to its end and returns its exit code.
  int Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    Start(std::move(args), env);
    return Wait();
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Whether the program ended within ms (polled every `stepMs`); the wait for it is then done.
  bool Ended(int ms, int stepMs = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
  }

  // Whether this program (not another one that took the port first) listens on the loopback
  // port: a listening socket on it in /proc/net/tcp is one of the program's descriptors.
  bool Listens(int port) const {
    if (pid_ <= 0) return false;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<std::string> sockets;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (local == wanted && state == "0A") sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
    }
    return false;
  }
  // Waits until the program listens on the loopback port; false once it ended or the seconds
  // passed.
  bool WaitUntilListening(int port, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline && !Ended(0)) {
      if (Listens(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts the program listening on its console port, a free loopback port that `usePort`
  // puts into the configuration; another process may take the port before the program binds
  // it, so a start that does not listen within `seconds` is stopped (its local copy removed,
  // so the configuration is read anew) and tried again elsewhere. The port, or 0.
  int StartListening(const std::function<void(int port)>& usePort, int seconds = 60) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreeLoopbackPort();
      usePort(port);
      Start();
      if (WaitUntilListening(port, seconds)) return port;
      Signal(SIGTERM);
      Wait();
      std::filesystem::remove(dir_ / "Calvastro3.sqlite3");
    }
    return 0;
  }

  int CountLog(const std::string& message) const {
    const auto log = LogMessages(LogPath());
    return static_cast<int>(std::count(log.begin(), log.end(), message));
  }
  // Waits until the log file holds the message at least `times` times.
  bool WaitForLog(const std::string& message, int seconds, int times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountLog(message) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  const TempDir& dir_;
  std::string exe_;
  pid_t pid_ = -1;
};

}  // namespace calv::test
