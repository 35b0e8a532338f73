// The whole service under operators' control requests: a stop that arrives while a reload or
// a service restart is under way, and reloads asked for together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config_test_support.h"
#include "support/console_client.h"
#include "support/program_runner.h"

namespace calv::cfgtest {
using test::ConsoleClient;
using test::ProgramRunner;
using test::TempDir;
using test::WriteFile;
namespace {

// A program with one plant, started and listening on its console port. Another process may
// take the probed port before the service binds it; then the start is tried again elsewhere.
class RunningProgram {
 public:
  RunningProgram() : program_(dir_) {
    std::string why;
    source_ = SourceDb::Create(Engine::SQLite, dir_.path(), {}, &why);
    EXPECT_NE(source_, nullptr) << why;
    WriteFile(dir_ / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");
  }

  bool Start(int runs = 1) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = test::FreeLoopbackPort();
      source_->Standard({ClosedPlant()}, port_);
      program_.Start();
      if (!program_.WaitForLog("Starting Plant ID : P1 (Plant_P1)", 60, runs)) return false;
      ConsoleClient probe;
      if (!probe.ConnectAndGreet(port_).empty()) return true;
      program_.Signal(SIGTERM);
      program_.Wait();
      std::filesystem::remove(dir_ / "Calvastro3.sqlite3");
      ++runs;
    }
    return false;
  }

  // A plant whose reading window never opens: its meters (behind an address nobody answers,
  // stored to an output nobody serves) are never tried, so no try waits to be stored when
  // the program stops, whatever the time of day.
  static SrcPlant ClosedPlant() {
    SrcPlant p = MakePlant("P1");
    for (SrcConnection& c : p.connections) {
      c.hora_inicio = "23:00";
      c.hora_fin = "01:00";
    }
    return p;
  }

  std::string Ask(const std::string& command) {
    ConsoleClient c;
    if (c.ConnectAndGreet(port_).empty()) return "";
    if (c.Unlock() != "200 OK\r\n") return "";
    return c.Command(command);
  }

  ProgramRunner& Program() { return program_; }
  int Port() const { return port_; }

 private:
  TempDir dir_;
  ProgramRunner program_;
  std::unique_ptr<SourceDb> source_;
  int port_ = 0;
};

TEST(ServiceProgramControl, RunsUntilSigtermAndLogsItsLifecycle) {
  RunningProgram run;
  ASSERT_TRUE(run.Start());
  run.Program().Signal(SIGTERM);
  EXPECT_EQ(run.Program().Wait(), 0);
  const auto log = test::LogMessages(run.Program().LogPath());
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
            (std::vector<std::string>{"*** Starting Service <Calvastro3> ***", "Main Services Started"}));
  const std::vector<std::string> stop = {"*** Shutting down ***", "Request to stop all plants...",
                                         "Plant ID : P1 (Plant_P1) has stopped", "Stopping Main Services",
                                         "Main Services Stopped"};
  EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()), stop);
}

TEST(ServiceProgramControl, SigtermDuringAReloadOrAServiceRestartStopsCleanly) {
  for (const std::string command : {"reload", "restart Calvastro3"}) {
    SCOPED_TRACE(command);
    RunningProgram run;
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(run.Ask(command), "200 OK\r\n");
    ASSERT_TRUE(run.Program().WaitForLog("Service restart required...", 30));
    run.Program().Signal(SIGTERM);
    EXPECT_EQ(run.Program().Wait(), 0);
    const auto log = test::LogMessages(run.Program().LogPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Main Services Stopped");
    EXPECT_EQ(run.Program().CountLog("*** Starting Service <Calvastro3> ***"), 1);
  }
}

TEST(ServiceProgramControl, ReloadsAskedTogetherRunOnceAndAreAllAnswered) {
  RunningProgram run;
  ASSERT_TRUE(run.Start());
  constexpr int kOperators = 8;
  std::vector<ConsoleClient> clients(kOperators);
  for (auto& c : clients) {
    ASSERT_FALSE(c.ConnectAndGreet(run.Port()).empty());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> operators;
  for (auto& c : clients) {
    operators.emplace_back([&c, &ok] {
      if (c.Command("reload", 30000) == "200 OK\r\n") ++ok;
    });
  }
  for (auto& t : operators) t.join();
  EXPECT_EQ(ok, kOperators);
  // The service comes back with its plant once, after a single restart.
  ASSERT_TRUE(run.Program().WaitForLog("Starting Plant ID : P1 (Plant_P1)", 90, 2));
  EXPECT_EQ(run.Program().CountLog("Service restart required..."), 1);
  EXPECT_EQ(run.Program().CountLog("*** Starting Service <Calvastro3> ***"), 2);
  run.Program().Signal(SIGTERM);
  EXPECT_EQ(run.Program().Wait(), 0);
}

}  // namespace
}  // namespace calv::cfgtest
