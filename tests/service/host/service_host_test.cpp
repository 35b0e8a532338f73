/*
 * Tests the host layer. The settings helpers are checked directly: the server-type name matching,
 * the ini defaults and file values, and the path helpers. ServiceFixture builds a TMainService in
 * a temporary folder and records each requested pause instead of sleeping. It also points the
 * global MainService at that service for the life of each test. ServiceFixture tests read back the
 * log file beside the executable to check line order and how lines are cleaned. ProgramFixture
 * runs the built program and checks that installing and uninstalling a systemd unit follows the
 * ini identifier.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/main_thread.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "host/service_host.h"
#include "host/settings.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

namespace calv {
namespace {

using test::LogMessages;
using test::TempDir;
using test::WriteFile;

// The cases expect any casing of mysql, and also "SQL" and "DB", to select MySQL, while an empty
// or unknown name such as "Oracle" falls back to SQLite.
TEST(Settings, ServerTypeMatching) {
  struct Case {
    const char* value;
    TSQL_Server_type type;
  } cases[] = {
      {"mysql", TSQL_Server_type::DBMySQL},  {"MySQL", TSQL_Server_type::DBMySQL},
      {"SQL", TSQL_Server_type::DBMySQL},    {"DB", TSQL_Server_type::DBMySQL},
      {"sqlite", TSQL_Server_type::DBSQLite}, {"sqlite3", TSQL_Server_type::DBSQLite},
      {"", TSQL_Server_type::DBSQLite},      {"Oracle", TSQL_Server_type::DBSQLite},
  };
  // The input is streamed into the failure message so that a failing case names its value.
  for (const auto& c : cases) EXPECT_EQ(MatchSqlServerType(c.value), c.type) << c.value;
}

TEST(Settings, DefaultsAndFileValues) {
  TempDir dir;
  // No ini file exists yet, so the first reads below must produce the defaults.
  TSysConfig sys{dir / "Calvastro3", dir / "Calvastro3.ini", ""};
  TSql_config sql;
  ReadServiceID(sys);
  ReadSqlConfig(sys.IniName, sql);
  EXPECT_EQ(sys.ServiceID, "Calvastro3");
  EXPECT_EQ(sql.SQL_SERVER_TYPE, TSQL_Server_type::DBSQLite);
  EXPECT_EQ(sql.HOSTNAME, "LOCALHOST");
  EXPECT_EQ(sql.DATABASE, "");
  EXPECT_EQ(sql.USERNAME, "ROOT");
  EXPECT_EQ(sql.PASSWORD, "");
  EXPECT_EQ(sql.PORT, 3306);

  // PORT=abc is not a number, so the port is expected to keep its earlier 3306 while every other
  // key takes the file's value.
  WriteFile(sys.IniName,
            "[SERVICE]\nID=North\n[SQL]\nSQL_SERVER_TYPE=mysql\nHOSTNAME=db1\nDATABASE=cfg\n"
            "USERNAME=u\nPASSWORD=p\nPORT=abc\n");
  // Reading again into the same objects shows the file values overwrite the defaults.
  ReadServiceID(sys);
  ReadSqlConfig(sys.IniName, sql);
  EXPECT_EQ(sys.ServiceID, "North");
  EXPECT_EQ(sql.SQL_SERVER_TYPE, TSQL_Server_type::DBMySQL);
  EXPECT_EQ(sql.HOSTNAME, "db1");
  EXPECT_EQ(sql.DATABASE, "cfg");
  EXPECT_EQ(sql.PORT, 3306);
}

TEST(Settings, PathHelpers) {
  EXPECT_EQ(ChangeFileExt("/a/b/Calvastro3", ".log"), "/a/b/Calvastro3.log");
  // Only the last extension is replaced, and the dot in the folder name "b.d" is not taken as one.
  EXPECT_EQ(ChangeFileExt("/a/b.d/prog.exe", ".ini"), "/a/b.d/prog.ini");
  EXPECT_EQ(ExtractFileDir("/a/b/prog"), "/a/b");
  EXPECT_EQ(ExtractFileBaseName("/a/b.d/prog.exe"), "prog");
}

// A service object in a temporary folder; pauses are recorded, not slept.
class ServiceFixture : public ::testing::Test {
 protected:
  // MainService is set so that code reaching the service through the global finds this instance;
  // pauses only append their milliseconds to the vector.
  void SetUp() override {
    exe = dir / "Calvastro3";
    service = std::make_unique<TMainService>(exe);
    service->SetPauseForTesting([this](int ms) { pauses.push_back(ms); });
    MainService = service.get();
  }
  // The service is destroyed before the global is cleared, so its shutdown still runs while
  // MainService points at it.
  void TearDown() override {
    service.reset();
    MainService = nullptr;
  }
  std::vector<std::string> Log() { return LogMessages(dir / "Calvastro3.log"); }

  TempDir dir;
  std::string exe;
  std::vector<int> pauses;
  std::unique_ptr<TMainService> service;
};

TEST_F(ServiceFixture, WritesTheStartAndStopLinesInOrder) {
  service->ServiceIsStarting();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "CommonData"));
  // The service's own identifier is expected to give 0 and an empty name -1.
  EXPECT_EQ(service->ClientExists("Calvastro3"), 0);
  EXPECT_EQ(service->ClientExists(""), -1);
  // Destroying the service writes the four shutdown lines checked below.
  service.reset();
  MainService = nullptr;
  const std::vector<std::string> expected = {
      "*** Starting Service <Calvastro3> ***", "Main Services Started", "*** Shutting down ***",
      "Request to stop all plants...",         "Stopping Main Services", "Main Services Stopped"};
  EXPECT_EQ(Log(), expected);
  // Shutdown asks for two pauses of 100 ms each.
  EXPECT_EQ(pauses, (std::vector<int>{100, 100}));
}

TEST_F(ServiceFixture, ReloadStopsWaitsDeletesAndStartsAgain) {
  service->ServiceIsStarting();
  const std::string copy = dir / "Calvastro3.sqlite3";
  WriteFile(copy, "x");
  // The reload runs as a hand-off, so the test spins the main thread until five pauses have been
  // requested and a new main entry exists.
  service->ReloadService(copy);
  MainThread::Instance().WaitUntil([&] { return pauses.size() >= 5 && service->MainEntry() != nullptr; });
  // Let the hand-off finish its last step.
  MainThread::Instance().WaitUntil([&] { return !service->ShuttingDown; });
  // The reload sequence requests 1000, 1000, 100, 4000 and 1000 ms, in that order.
  EXPECT_EQ(pauses, (std::vector<int>{1000, 1000, 100, 4000, 1000}));
  // The database copy handed to ReloadService is deleted as part of the reload.
  EXPECT_FALSE(std::filesystem::exists(copy));
  const std::vector<std::string> expected = {
      "*** Starting Service <Calvastro3> ***", "Main Services Started", "Service restart required...",
      "*** Shutting down ***", "Request to stop all plants...", "Stopping Main Services", "Main Services Stopped",
      "*** Starting Service <Calvastro3> ***", "Main Services Started"};
  EXPECT_EQ(Log(), expected);
}

TEST_F(ServiceFixture, ALogLineThatCannotBeWrittenIsLostAndLoggingGoesOn) {
  service->ServiceIsStarting();
  std::filesystem::remove(dir / "Calvastro3.log");
  // A directory at the log path makes every open of the log file fail.
  std::filesystem::create_directory(dir / "Calvastro3.log");  // cannot be opened as a file
  EXPECT_NO_THROW(service->LogFile("lost line"));
  std::filesystem::remove(dir / "Calvastro3.log");
  service->LogFile("next line");
  // Only "next line" is expected, because the old log with the start lines was removed and the
  // lost line never reached disk.
  EXPECT_EQ(Log(), std::vector<std::string>{"next line"});
}

// The real program, copied into a temporary folder so that its files land there.
class ProgramFixture : public ::testing::Test {
 protected:
  TempDir dir;
  test::ProgramRunner program{dir};
};

TEST_F(ProgramFixture, InstallsAndUninstallsASystemdUnitNamedAfterTheIdentifier) {
  WriteFile(dir / "Calvastro3.ini", "[SERVICE]\nID=North\n");
  const std::string units = dir / "units";
  // The environment variable puts the unit folder inside the temporary folder, so installation
  // never touches the system's units.
  const std::string env = "CALV_SYSTEMD_UNIT_DIR=" + units;
  EXPECT_EQ(program.Run({"INSTALL", "SILENT"}, {env}), 0);
  const std::string unit = test::ReadFile(units + "/North.service");
  EXPECT_NE(unit.find("ExecStart=" + program.Exe() + "\n"), std::string::npos) << unit;
  // Options are also accepted in lower case with a "/" or "-" prefix.
  EXPECT_EQ(program.Run({"/uninstall", "-silent"}, {env}), 0);
  EXPECT_FALSE(std::filesystem::exists(units + "/North.service"));
  // A second uninstall fails once the unit file is gone.
  EXPECT_NE(program.Run({"UNINSTALL", "SILENT"}, {env}), 0);
}

}  // namespace
}  // namespace calv

namespace calv {
namespace {

TEST_F(ServiceFixture, ControlCharactersCannotForgeLogFileLines) {
  service->ServiceIsStarting();
  // The literal passes as a C string, so it ends at the embedded NUL and "tail" never reaches the
  // log; CR and LF each become a space, giving two spaces.
  service->LogFile("info : North\r\n01/01/2020 00:00:00 : forged\0tail");
  // The explicit length of 10 does carry the NUL, which is expected to become a single space.
  service->LogFile(std::string("nul\0inside", 10));
  const auto raw = test::ReadFile(dir / "Calvastro3.log");
  EXPECT_EQ(raw.find("\r\n01/01/2020"), std::string::npos);
  const auto log = Log();
  // Index 2 skips the two start lines written by ServiceIsStarting.
  EXPECT_EQ(log[2], "info : North  01/01/2020 00:00:00 : forged");
  EXPECT_EQ(log[3], "nul inside");
}

// The log file stays UTF-8 whatever bytes a line is given: a byte that is not UTF-8 is written
// as "?", characters of every length are written whole.
TEST_F(ServiceFixture, TheLogFileStaysUtf8) {
  service->ServiceIsStarting();
  const struct {
    std::string in;
    std::string out;
  } lines[] = {
      {"meter A\xFF\xFE" "B", "meter A??B"},
      {"cut \xC3", "cut ?"},
      {"overlong \xC0\xAF, surrogate \xED\xA0\x80, beyond \xF4\x90\x80\x80",
       "overlong ??, surrogate ???, beyond ????"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& l : lines) service->LogFile(l.in);
  const auto log = Log();
  // Asserting the size first keeps the indexing below inside the vector.
  ASSERT_GE(log.size(), 2 + std::size(lines));
  for (std::size_t i = 0; i < std::size(lines); ++i) EXPECT_EQ(log[2 + i], lines[i].out) << lines[i].out;
}

TEST_F(ProgramFixture, RefusesAServiceIdentifierThatWouldEscapeTheUnitFolder) {
  const std::string units = dir / "units";
  const std::string env = "CALV_SYSTEMD_UNIT_DIR=" + units;
  // And one systemd cannot use as a unit name.
  for (const char* id : {"../x", "a/b", "..", "x..y", "a b", "x;y", "a@b", ".hidden", "tab\tx"}) {
    SCOPED_TRACE(id);
    WriteFile(dir / "Calvastro3.ini", std::string("[SERVICE]\nID=") + id + "\n");
    EXPECT_EQ(program.Run({"INSTALL", "SILENT"}, {env}), 1);
    EXPECT_EQ(program.Run({"UNINSTALL", "SILENT"}, {env}), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x.service"));
  // The unit folder is never even created for a refused identifier.
  EXPECT_FALSE(std::filesystem::exists(units));
}

}  // namespace
}  // namespace calv
