#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "forwarding/forward_class.h"
#include "readers/connection_reader.h"
#include "service/readers/reader_test_support.h"
#include "service/transports/transport_test_support.h"
#include "support/free_port.h"
#include "support/on_exit.h"
#include "support/stand_ins.h"

namespace calv {
namespace {

using test::Bytes;
using test::Conx;
using test::FakeDevices;
using test::Identity;
using test::Key;
using test::ThreadLines;

// A reader whose cycle keeps using its link until it may not go on.
class BusyLinkReader : public TconnectionReader {
 public:
  using TconnectionReader::TconnectionReader;
  ~BusyLinkReader() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> cycles{0};

 protected:
  void Do_Stuff() override {
    ++cycles;
    Connect();
    while (CanExecuteLoop()) {
      Write(Bytes("q"));
      Read();
    }
  }
};

// Takes what has arrived on a socket without waiting.
void Take(int fd, std::string& into) { into += test::Text(test::RecvUpTo(fd, 4096, 0)); }

// A client of the reader's own listener takes the reader's link over: its bytes go to the
// meter, the meter's bytes come back, and the reader's cycle stays off the link meanwhile.
TEST(LocalForwarding, AClientTakesTheReadersLinkOverAndGivesItBack) {
  ThreadLines lines;
  FakeDevices devices;
  test::Listener meter;
  test::BoundPort fwdPort;
  TForwardClass::SetBoundSocketSourceForTesting(
      [&](int port) { return port == fwdPort.port() ? fwdPort.Release() : -1; });
  const test::OnExit unsetSource([] { TForwardClass::SetBoundSocketSourceForTesting(nullptr); });
  auto conx = Conx("L", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(meter.port()), "3");
  conx.LOCAL_FWD_DATA.PUERTO = fwdPort.port();
  conx.DISPOSITIVOS.push_back(test::Meter("7"));
  auto reader = std::make_unique<BusyLinkReader>(Identity(conx), conx, devices);
  reader->Start();
  const std::string key = Key(conx);
  ASSERT_TRUE(lines.WaitForLine(key, "*** LOCAL Forwarding listening on port " + std::to_string(fwdPort.port()) +
                                         " for this connection *** "));
  int link = -1;
  ASSERT_TRUE(ThreadLines::ServeUntil([&] {
    if (link < 0 && meter.HasPending()) link = meter.Accept(0);
    return link >= 0;
  }));
  std::string atMeter;
  ASSERT_TRUE(ThreadLines::ServeUntil([&] {
    Take(link, atMeter);
    return atMeter.find('q') != std::string::npos;
  }));

  const int client = test::ConnectLoopback(fwdPort.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(test::SendAll(client, Bytes("<abc>")));
  ASSERT_TRUE(ThreadLines::ServeUntil([&] {
    Take(link, atMeter);
    return atMeter.find("<abc>") != std::string::npos;
  }));
  EXPECT_TRUE(reader->IsLocalForwarding());
  // From the client's bytes on, only the client writes to the meter.
  const size_t mark = atMeter.find("<abc>") + 5;
  ASSERT_TRUE(test::SendAll(link, Bytes("<meter>")));
  std::string atClient;
  ASSERT_TRUE(ThreadLines::ServeUntil([&] {
    Take(client, atClient);
    return atClient == "<meter>";
  }));
  ASSERT_TRUE(test::SendAll(client, Bytes("<def>")));
  ASSERT_TRUE(ThreadLines::ServeUntil([&] {
    Take(link, atMeter);
    return atMeter.size() >= mark + 5;
  }));
  EXPECT_EQ(atMeter.substr(mark), "<def>");
  EXPECT_TRUE(lines.WaitForLine(key, "Fw->Thread : 3C 61 62 63 3E "));
  EXPECT_TRUE(lines.WaitForLine(key, "Thread->Fw : 3C 6D 65 74 65 72 3E "));
  // Entering and leaving forwarding hands the devices to the table.
  EXPECT_FALSE(devices.reports.empty());

  // The client leaves: the reader reads again.
  const int cycles = reader->cycles.load();
  ::close(client);
  ASSERT_TRUE(lines.WaitForLine(key, "Forward connection disconnected."));
  ASSERT_TRUE(ThreadLines::ServeUntil([&] { return !reader->IsLocalForwarding() && reader->cycles.load() > cycles; }));
  test::StopThread(reader);
  EXPECT_EQ(lines.Count(key, " *** Shutting down Thread ***"), 1);
  ::close(link);
}

// Bytes the link cannot take are reported; the client stays connected.
TEST(LocalForwarding, ALinkThatCannotBeReachedIsReported) {
  ThreadLines lines;
  FakeDevices devices;
  test::BoundPort fwdPort, closedPort;
  TForwardClass::SetBoundSocketSourceForTesting(
      [&](int port) { return port == fwdPort.port() ? fwdPort.Release() : -1; });
  const test::OnExit unsetSource([] { TForwardClass::SetBoundSocketSourceForTesting(nullptr); });
  auto conx = Conx("M", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(closedPort.port()), "3");
  conx.LOCAL_FWD_DATA.PUERTO = fwdPort.port();
  auto reader = std::make_unique<test::CountingReader>(Identity(conx), conx, devices);
  reader->Start();
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "cycle 1"));
  const int client = test::ConnectLoopback(fwdPort.port());
  ASSERT_TRUE(test::SendAll(client, Bytes("x")));
  EXPECT_TRUE(lines.WaitForLine(Key(conx), "*** Can not forward data ***"));
  ::close(client);
  test::StopThread(reader);
}

}  // namespace
}  // namespace calv
