// The whole service under operators' control requests: a stop that arrives while a reload or
// a service restart is under way, reloads asked for together, and connections that never
// unlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "config_test_support.h"
#include "support/console_client.h"
#include "support/program_runner.h"
#include "support/ring_texts.h"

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

  // `spoil` changes the source after the plant is put.
  bool Start(int runs = 1, const std::vector<std::string>& env = {}, const SrcPlant& plant = ClosedPlant(),
             const std::function<void(SourceDb&)>& spoil = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = test::FreeLoopbackPort();
      source_->Standard({plant}, port_);
      if (spoil) spoil(*source_);
      program_.Start({}, env);
      if (!program_.WaitForLog("Starting Plant ID : P1 (Plant_P1)", 60, runs)) return false;
      if (program_.WaitUntilListening(port_, 60)) {
        runs_ = runs;
        return true;
      }
      program_.Signal(SIGTERM);
      program_.Wait();
      std::filesystem::remove(dir_ / "Calvastro3.sqlite3");
      ++runs;
    }
    return false;
  }

  // A plant whose reading window opens only two hours from now: its meters (behind an address
  // nobody answers, stored to an output nobody serves) are never tried while a test runs, so
  // no try waits to be stored when the program stops, whatever the time of day. (A window
  // whose end comes before its start spans midnight, so no fixed window is closed all day.)
  static SrcPlant ClosedPlant() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const auto hoursAhead = [&](int hours) {
      char text[8];
      std::snprintf(text, sizeof text, "%02d:%02d", (local.tm_hour + hours) % 24, local.tm_min);
      return std::string(text);
    };
    SrcPlant p = MakePlant("P1");
    for (SrcConnection& c : p.connections) {
      c.hora_inicio = hoursAhead(2);
      c.hora_fin = hoursAhead(3);
    }
    return p;
  }

  std::string Ask(const std::string& command) {
    ConsoleClient c;
    if (c.ConnectAndGreet(port_, 60000).empty()) return "";
    if (c.Unlock(60000) != "200 OK\r\n") return "";
    return c.Command(command, 60000);
  }

  ProgramRunner& Program() { return program_; }
  int Port() const { return port_; }
  // The runs of the program that the log file holds: a start tried again elsewhere leaves the
  // lines of the run that lost its port.
  int Runs() const { return runs_; }

 private:
  TempDir dir_;
  ProgramRunner program_;
  std::unique_ptr<SourceDb> source_;
  int port_ = 0;
  int runs_ = 0;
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
    EXPECT_EQ(run.Program().CountLog("*** Starting Service <Calvastro3> ***"), run.Runs());
  }
}

// A reload names no value the service refused before it: only a value refused anew, or
// changed, gets a line.
TEST(ServiceProgramControl, AReloadNamesNoRefusedValueAgain) {
  RunningProgram run;
  SrcPlant plant = RunningProgram::ClosedPlant();
  plant.connections[0].timeout = -5;
  plant.connections[0].meters[0].direnlace = 70000;
  const std::string empty = plant.connections[0].meters[1].id;
  ASSERT_TRUE(run.Start(1, {}, plant, [&](SourceDb& source) {
    source.Exec("UPDATE `t_meter_params_iec870` SET `direnlace` = NULL WHERE `id_cnt` = ?", {empty});
    source.Exec("UPDATE `t_Calvastro3_sql_config` SET `PORT` = 'abc'");
  }));
  const auto named = [&] {
    std::vector<std::string> out;
    for (const std::string& l : test::LogMessages(run.Program().LogPath())) {
      if (l.rfind("Config Error : ", 0) == 0) out.push_back(l);
    }
    return out;
  };
  // Each value, in whichever line of the store that showed it first.
  const std::string group = " of Group ID P1 (Plant_P1) found on remote DB: ";
  const std::vector<std::string> values = {
      "Config Error : Connection ID P1-C1" + group + "TIMEOUT '-5' is below 0, taken as 10000",
      "Config Error : Meter ID " + plant.connections[0].meters[0].id + " on connection ID P1-C1" + group +
          "direnlace '70000' is no link address from 0 to 65535, so the meter is not read",
      "Config Error : Meter ID " + empty + " on connection ID P1-C1" + group +
          "direnlace NULL is not a whole number, so the meter is not read",
      "SQL data connection 'SQL1' found on * DB cannot be read: PORT 'abc' is not a whole number",
  };
  const auto count = [](const std::vector<std::string>& lines, const std::string& value) {
    const std::size_t star = value.find('*');
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      if (star == std::string::npos) return l == value;
      const std::size_t head = l.find(value.substr(0, star));
      return head != std::string::npos && l.find(value.substr(star + 1), head + star) != std::string::npos;
    });
  };
  const std::vector<std::string> before = named();
  for (const std::string& v : values) EXPECT_EQ(count(before, v), run.Runs()) << v;
  EXPECT_EQ(before.size(), values.size() * static_cast<std::size_t>(run.Runs()));

  EXPECT_EQ(run.Ask("reload"), "200 OK\r\n");
  ASSERT_TRUE(run.Program().WaitForLog("Starting Plant ID : P1 (Plant_P1)", 90, run.Runs() + 1));
  EXPECT_EQ(named(), before);
  run.Program().Signal(SIGTERM);
  EXPECT_EQ(run.Program().Wait(), 0);

  // The next run names each once more, in one line.
  run.Program().Start();
  ASSERT_TRUE(run.Program().WaitForLog("Starting Plant ID : P1 (Plant_P1)", 90, run.Runs() + 2));
  // The plant starts after the first check, which names what the source shows.
  const std::vector<std::string> after = named();
  for (const std::string& v : values) EXPECT_EQ(count(after, v), run.Runs() + 1) << v;
  EXPECT_EQ(after.size(), values.size() * static_cast<std::size_t>(run.Runs() + 1));
  run.Program().Signal(SIGTERM);
  EXPECT_EQ(run.Program().Wait(), 0);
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
  ASSERT_TRUE(run.Program().WaitForLog("Starting Plant ID : P1 (Plant_P1)", 90, run.Runs() + 1));
  EXPECT_EQ(run.Program().CountLog("Service restart required..."), 1);
  EXPECT_EQ(run.Program().CountLog("*** Starting Service <Calvastro3> ***"), run.Runs() + 1);
  run.Program().Signal(SIGTERM);
  EXPECT_EQ(run.Program().Wait(), 0);
}

// Connections that never unlock close after their deadline, so an operator gets in; the
// program runs with a 5 s deadline instead of 30 s, which the command server's own tests check
// on a clock they move. Every wait here is for something the program does, bounded only
// against a hang.
TEST(ServiceProgramControl, ConnectionsThatNeverUnlockDoNotKeepTheOperatorsOut) {
  using namespace std::chrono_literals;
  RunningProgram run;
  ASSERT_TRUE(run.Start(1, {"CALV_CONSOLE_UNLOCK_SECONDS=5"}));
  const auto until = [] { return std::chrono::steady_clock::now() + 60s; };
  // A place is free again once the server has seen its connection go, on its own time.
  const auto greet = [&](ConsoleClient& c) {
    for (const auto end = until(); std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (c.ConnectAndGreet(run.Port()).compare(0, 8, "200 Hi <") == 0) return true;
    }
    return false;
  };
  // A connection that a busy machine keeps from unlocking within the 5 s is closed like the
  // others; the operator then tries on a new one.
  int tooLate = 0;
  const auto unlock = [&](ConsoleClient& c) {
    for (const auto end = until(); std::chrono::steady_clock::now() < end;) {
      if (!greet(c)) return false;
      if (c.Unlock() == "200 OK\r\n") return true;
      ++tooLate;
    }
    return false;
  };
  const auto closedLines = [&](ConsoleClient& c) {
    int n = 0;
    std::string counter = "0";
    for (;;) {
      const std::string reply = c.Command("bufferlog Calvastro3 Console_ID:ConsoleServer " + counter, 60000);
      if (reply.size() <= 6) return n;
      const std::string body = reply.substr(4, reply.size() - 6);
      counter = body.substr(0, body.find(','));
      for (const auto& text : test::RingTexts(body)) {
        if (text == "Connection closed, not unlocked within 5 s - 127.0.0.1") ++n;
      }
    }
  };

  std::vector<ConsoleClient> silent(10);
  for (auto& c : silent) ASSERT_TRUE(greet(c));
  ConsoleClient operatorClient;
  ASSERT_TRUE(operatorClient.Connect(run.Port()));
  EXPECT_EQ(operatorClient.ReadLine(60000), "300 Too many connections. Try again later.\r\n");
  for (auto& c : silent) EXPECT_TRUE(c.ClosedByServer(60000));
  ASSERT_TRUE(unlock(operatorClient));
  EXPECT_EQ(operatorClient.Command("status Calvastro3", 60000), "200 SRunning\r\n");
  // Each was closed with a line naming it in the command server's log, and so was any attempt
  // of the operator's that the deadline ended.
  const int closedBefore = closedLines(operatorClient);
  EXPECT_EQ(closedBefore, 10 + tooLate);

  // The unlocked connection stays past its own deadline: one greeted after it is closed at its
  // later deadline, and the operator is still served.
  ConsoleClient later;
  ASSERT_TRUE(greet(later));
  EXPECT_TRUE(later.ClosedByServer(60000));
  EXPECT_EQ(operatorClient.Command("status Calvastro3", 60000), "200 SRunning\r\n");
  EXPECT_EQ(closedLines(operatorClient), closedBefore + 1);
  run.Program().Signal(SIGTERM);
  EXPECT_EQ(run.Program().Wait(), 0);
}

}  // namespace
}  // namespace calv::cfgtest
