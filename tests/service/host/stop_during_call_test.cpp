// A stop of the real service program while a reader talks to a meter over a modem call: once
// the service shows that it is stopping, nothing more goes down the line (no request, no dial
// or modem command); the call ends by the line's hang-up alone. The meter answers every
// request at once, so a reader that went on would send its next one within the stop's pause.

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec/iec_link.h"
#include "metersim/station.h"
#include "service/config/config_test_support.h"
#include "service/transports/pty_support.h"
#include "support/console_client.h"
#include "support/program_runner.h"

namespace calv {
namespace {

using test::ModemStandIn;
using Kind = ModemStandIn::Kind;

// The meter on the far side of the call: answers each whole request as it comes.
class PromptMeter {
 public:
  PromptMeter(ModemStandIn& modem, const metersim::TSimMeter& meter) : modem_(modem), station_(Config(meter)) {
    modem_.OnData([this](const std::string& chunk) { Answer(chunk); });
  }
  ~PromptMeter() { modem_.OnData(nullptr); }

 private:
  static metersim::TSimConfig Config(const metersim::TSimMeter& meter) {
    metersim::TSimConfig config;
    config.meters = {meter};
    config.zone = "Europe/Madrid";  // the plant's zone
    return config;
  }
  void Answer(const std::string& chunk) {
    std::lock_guard lock(mutex_);
    rx_.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    while (auto frame = rx_.Take()) {
      const iec::Bytes reply = station_.OnFrame(*frame);
      if (!reply.empty()) modem_.SendData(std::string(reply.begin(), reply.end()));
    }
  }

  ModemStandIn& modem_;
  std::mutex mutex_;
  iec::TFrameAssembler rx_;
  metersim::TMeterSimStation station_;
};

// Bytes the service wrote that the modem has not read yet.
int Unread(const test::PtyPair& pty) {
  int n = 0;
  return ::ioctl(pty.master(), FIONREAD, &n) == 0 ? n : 0;
}

TEST(StopDuringCall, NothingButTheHangUpGoesOutAfterAStop) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ModemStandIn modem(pty, {{"AT&FE0\r", "\r\nOK\r\n"}, {"ATD 123\r", "\r\nCONNECT 9600\r\n"}});
  PromptMeter meter(modem, metersim::TSimMeter{1, 1, 7, 'Z', 4711});

  test::TempDir dir;
  test::ProgramRunner program(dir);
  std::string why;
  auto source = cfgtest::SourceDb::Create(cfgtest::Engine::SQLite, dir.path(), {}, &why);
  ASSERT_NE(source, nullptr) << why;
  test::WriteFile(dir / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");
  cfgtest::SrcPlant plant = cfgtest::MakePlant("P1", 1, 1);
  cfgtest::SrcConnection& conx = plant.connections[0];
  conx.hora_inicio = conx.hora_fin = "00:00";  // no reading window
  conx.tipo = static_cast<int>(TTipoConexion::CModemSerial);
  conx.params = pty.path() + ",9600,8,N,1,0,&fe0,123,1,30";
  conx.framepause = 0;
  cfgtest::SrcSqlConfig output;
  output.id = plant.sql_connection;
  output.type = "DBSQLite";
  output.database = dir / "readings.db";
  source->Put(output);
  source->Put(plant);

  const int port = program.StartListening([&](int console) {
    cfgtest::SrcInstance instance;
    instance.consoleport = console;
    source->Put(instance);
  });
  ASSERT_NE(port, 0);
  test::ConsoleClient console;
  ASSERT_FALSE(console.ConnectAndGreet(port).empty());
  ASSERT_EQ(console.Unlock(), "200 OK\r\n");

  // The call is up and the reader and the meter are talking: a request has just been
  // answered.
  ASSERT_TRUE(modem.WaitFor(Kind::Data, 8, 60000));
  const std::vector<std::string> dialled = modem.Texts();
  EXPECT_EQ(dialled, (std::vector<std::string>{"AT&FE0\r", "ATD 123\r"}));
  // From now on the service's closing of its port is what the modem sees as the hang-up.
  pty.ReleaseNearEnd();

  // The meter answered that request at once; the stop comes while the reader is between the
  // answer and its next request (no request goes out before the stop shows, whenever it
  // comes: this only places it where a reader that went on would send).
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  program.Signal(SIGTERM);
  // The stop shows once the command port no longer lists the service's entries.
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reply != "500 No Clients\r\n" && std::chrono::steady_clock::now() < deadline) {
    reply = console.Command("clients");
    ASSERT_FALSE(reply.empty()) << "the command port closed before the stop showed";
  }
  ASSERT_EQ(reply, "500 No Clients\r\n");
  // What the service wrote until now: read by the modem, or still on its way (counted first:
  // a chunk the modem reads in between is counted twice, which can hide bytes sent later but
  // never blames the service for bytes sent before).
  const int unread = Unread(pty);
  const size_t sent = modem.Data().size() + static_cast<size_t>(unread);

  EXPECT_TRUE(program.Ended(60000));
  EXPECT_TRUE(modem.WaitFor(Kind::HungUp, 1, 30000));
  EXPECT_LE(modem.Data().size(), sent) << "bytes went down the line after the stop showed";
  EXPECT_EQ(modem.Texts(), dialled);
}

}  // namespace
}  // namespace calv
