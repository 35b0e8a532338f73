#pragma once
// The real service program for the operator programs' tests: run from a temporary folder on
// the demo's sample configuration (an SQLite source with two plants) plus a disabled plant,
// with its console port taken from the system. A port that someone else grabbed before the
// service bound it is given up for a new one.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "db/db.h"
#include "support/console_client.h"
#include "support/free_port.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

namespace calv::test {

class ServiceProgram {
 public:
  static constexpr const char* kServiceID = "Calvastro3";

  ServiceProgram() {
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const int port = FreeLoopbackPort();
      WriteConfig(port);
      runner_ = std::make_unique<ProgramRunner>(dir_);
      runner_->Start();
      // Another service of a test running beside this one may hold the port and greet too.
      if (runner_->WaitUntilListening(port, 60) && WaitForGreeting(port, std::chrono::seconds(60))) {
        port_ = port;
      } else {
        runner_.reset();
        std::filesystem::remove(dir_ / "Calvastro3");
      }
    }
  }

  // 0 when the service never answered.
  int Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  ProgramRunner& Runner() { return *runner_; }

  // Waits until the plants of the sample configuration are registered.
  bool WaitForPlants(int seconds = 60) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Command("clients").find("South_Farm_ID:2") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // One command on an unlocked connection of our own; the reply as the service sent it.
  std::string Command(const std::string& line) const {
    ConsoleClient c;
    if (c.ConnectAndGreet(port_).empty()) return "";
    if (c.Unlock() != "200 OK\r\n") return "";
    return c.Command(line);
  }

  // Opens and closes console connections, each of which logs two lines in the console
  // server's log.
  void Knock(int times = 1) const {
    for (int i = 0; i < times; ++i) {
      ConsoleClient c;
      c.ConnectAndGreet(port_);
    }
  }

  // Waits until `status <args>` answers `expected` (e.g. "200 SStopped\r\n").
  bool WaitForStatus(const std::string& args, const std::string& expected, int seconds = 60) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Command("status " + args) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  void WriteConfig(int consolePort) {
    std::filesystem::remove(dir_ / "config.sqlite3");
    auto db = db::CreateConnection({"Database=" + (dir_ / "config.sqlite3"), "DriverID=SQLite"});
    db->Execute(ReadFile(std::string(CALV_SOURCE_DIR) + "/tools/demo/sample-config.sql"));
    db->Execute("UPDATE t_Calvastro3_instances SET CONSOLEPORT = ?", {static_cast<int64_t>(consolePort)});
    db->Execute(
        "INSERT INTO t_Calvastro3_groups VALUES (3, 'East Farm', 'Plant switched off', '1', 0, '1', '0', '1',"
        " 0, '', 0, 0, 0, 0, '01-12-2026 10:00:00')");
    db->Close();
    WriteFile(dir_ / "Calvastro3.ini",
              "[SERVICE]\nID=Calvastro3\n[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=config.sqlite3\n");
  }

  static bool WaitForGreeting(int port, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      ConsoleClient c;
      if (c.ConnectAndGreet(port).rfind("200 Hi <", 0) == 0 && c.challenge().size() == 32) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<ProgramRunner> runner_;
  int port_ = 0;
};

}  // namespace calv::test
