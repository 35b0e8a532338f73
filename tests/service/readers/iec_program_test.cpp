// The real service program reads a meter: a plant whose connection of protocol 2 reaches the
// simulated meter over TCP; the plant's log (the console's bufferlog) shows the session and
// the try's outcome, and the connection's state file keeps the progress.

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/sqlite_data.h"
#include "metersim/server.h"
#include "service/config/config_test_support.h"
#include "support/console_client.h"
#include "support/program_runner.h"

namespace calv {
namespace {

using cfgtest::Engine;
using cfgtest::SourceDb;
using test::ConsoleClient;
using test::ProgramRunner;
using test::TempDir;

// The simulated meter keeps the machine's time, as the program does.
const date::time_zone* MachineZone() { return date::current_zone(); }

// The local calendar day in the machine's zone: the expected outcome line names it, and the
// meter's start date is counted back from it.
date::year_month_day Today() {
  // Now is turned into the machine zone's local time before it is floored to days, so near
  // midnight the date agrees with what the program and the simulator, both on the machine's time,
  // take as today.
  const auto local = date::make_zoned(MachineZone(), std::chrono::system_clock::now()).get_local_time();
  return date::year_month_day{date::floor<date::days>(local)};
}

TEST(IecProgram, TheServiceReadsAMeterAndItsPlantLogShowsTheSession) {
  metersim::TSimConfig sim;
  // These values must agree with the meter configured below: link address 5, PM 9, password 4242,
  // and the serial the log shows as Z777.
  sim.meters = {metersim::TSimMeter{5, 9, 4242, 'Z', 777}};
  sim.zone = MachineZone()->name();
  metersim::TMeterSimServer meter(sim, {});
  std::string error;
  // The simulator is started first because its port goes into the connection's params.
  ASSERT_TRUE(meter.Start(&error)) << error;

  TempDir dir;
  ProgramRunner program(dir);
  std::string why;
  auto source = SourceDb::Create(Engine::SQLite, dir.path(), {}, &why);
  ASSERT_NE(source, nullptr) << why;
  test::WriteFile(dir / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");

  const date::year_month_day today = Today();
  cfgtest::SrcPlant plant;
  plant.id = "P1";
  plant.name = "Plant_P1";
  cfgtest::SrcConnection conx;
  conx.id = "C1";
  conx.name = "Sim";
  conx.hora_inicio = conx.hora_fin = "00:00";  // no reading window
  conx.tipo = 1;
  conx.protocolo = "2";
  // Host and port of the running simulator.
  conx.params = "127.0.0.1:" + std::to_string(meter.Port());
  conx.timeout = 3000;
  conx.framepause = 0;
  conx.fulllog = 0;
  cfgtest::SrcMeter m;
  m.id = "77";
  m.direnlace = 5;
  m.pm = 9;
  m.password = 4242;
  m.eventos = m.curva_1 = m.curva_2 = m.cierres = 0;
  // Only curva_3 is on, and the outcome names "Curva Diaria". The start date is two days back:
  // with today at 13/03/2024, fecha_inicio becomes "2024-03-11".
  m.curva_3 = 1;
  m.fecha_inicio = date::format("%F", date::sys_days(today) - date::days(2));
  conx.meters.push_back(m);
  plant.connections.push_back(conx);

  cfgtest::SrcSqlConfig output;
  output.type = "DBSQLite";
  output.database = dir / "readings.db";
  // The callback gets a free port and writes it as the instance's console port, together with the
  // output and the plant. The port returned is the one the console client connects to.
  const int port = program.StartListening([&](int free) {
    cfgtest::SrcInstance instance;
    instance.consoleport = free;
    source->Put(instance);
    source->Put(output);
    source->Put(plant);
  });
  ASSERT_NE(port, 0);
  ASSERT_TRUE(program.WaitForLog("Starting Plant ID : P1 (Plant_P1)", 60));

  // With today at 13/03/2024 this reads " Intento #1.  Leida Curva Diaria hasta 13/03/2024
  // 00:00:00. ".
  const std::string outcome =
      " Intento #1.  Leida Curva Diaria hasta " + date::format("%d/%m/%Y", date::sys_days(today)) + " 00:00:00. ";
  ConsoleClient console;
  ASSERT_FALSE(console.ConnectAndGreet(port).empty());
  ASSERT_EQ(console.Unlock(), "200 OK\r\n");
  // Each reply holds a part of the log from the counter on, and the counter to ask from next.
  std::string log;
  std::string counter = "0";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polling stops at the outcome or at the two-minute deadline. If the deadline ends it, the
  // expectations below fail and print the log.
  while (std::chrono::steady_clock::now() < deadline && log.find(outcome) == std::string::npos) {
    const std::string reply = console.Command("bufferlog P1 Sim_ID:C1 " + counter);
    const size_t comma = reply.find(',');
    // A good reply reads "200 <counter>,<text>": "200 17,abc" sets the counter to "17" and appends
    // ",abc". Any other reply waits 200 ms and asks again with the same counter.
    if (reply.rfind("200 ", 0) == 0 && comma != std::string::npos) {
      counter = reply.substr(4, comma - 4);
      log += reply.substr(comma);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_NE(log.find("Abriendo sesion  de Meter ID : 77  PM : 9  Pass : ****  DirEnl. : 5"), std::string::npos) << log;
  EXPECT_NE(log.find("* SESSION OPENED *"), std::string::npos);
  EXPECT_NE(log.find("Serial Contador : Z777 - Fabricante : ZIV"), std::string::npos);
  EXPECT_NE(log.find("New Data from Energy Meter ID 77"), std::string::npos);
  EXPECT_NE(log.find("   " + outcome), std::string::npos) << log;
  // The password appears nowhere in the log; the session line shows it as ****.
  EXPECT_EQ(log.find("4242"), std::string::npos);

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  // The state file is read only after the program has exited. Its path comes from the CommonData
  // directory, the connection id and the plant id.
  TSQLiteData state(MeterStateFileName(dir / "CommonData", "C1", "P1"));
  TMeterProgress saved;
  // The row is keyed "CON77" for meter id 77, and one try is recorded for the day.
  ASSERT_EQ(state.getMeter("CON77", saved), TMeterRowResult::Found) << state.Errmsg;
  EXPECT_EQ(saved.intentos_dia, 1);
}

}  // namespace
}  // namespace calv
