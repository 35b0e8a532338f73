/*
 * Runs TForwardServer against a fake plant interface. The fake records each GetFwdData call as
 * "plant on/off bytes" and answers "ok" to forwarded, non-empty data. A fake clock drives time,
 * and WorkerLines gathers the server's log lines under the key "Forwarder_ID:F1". One test runs a
 * client through the plant and expects a status line naming the time of the last data; the other
 * expects a port that is already taken to be reported again after eleven seconds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forwarding/forward_server.h"
#include "service/transports/transport_test_support.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/stand_ins.h"
#include "support/worker_lines.h"

namespace calv {
namespace {

using test::Bytes;
using test::Text;
using test::WorkerLines;

// A plant's queues: keeps what the client sent and answers with a fixed reply.
struct FakePlants : IPlantForwarding {
  std::vector<uint8_t> GetFwdData(const std::string& plantId, const std::vector<uint8_t>& bytes, bool isFwd) override {
    std::lock_guard lock(mutex);
    calls.push_back(plantId + (isFwd ? " on " : " off ") + Text(bytes));
    // Calls that are not forwarded and calls with no bytes get an empty reply, so only the
    // client's "hi" produces the "ok" it waits for.
    return isFwd && !bytes.empty() ? Bytes("ok") : std::vector<uint8_t>{};
  }
  std::vector<uint8_t> SetFwdData(const std::string&, const std::string&, const std::vector<uint8_t>&) override {
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// The fourth field, "P1", is the plant id the server reports and passes to GetFwdData.
const Tdata kId{"F1", "TCP Data Forwarder", "Forwarder", "P1"};
const std::string kKey = "Forwarder_ID:F1";

TEST(ForwardServer, RelaysThroughItsPlantAndReportsTheLastData) {
  test::FakeClock clock(Now());
  WorkerLines lines;
  FakePlants plants;
  test::BoundPort bound;
  TforwardDef def;
  def.FORWARD_ID = "F1";
  def.PUERTO = bound.port();
  def.INACTIVITYPER = 60;
  auto server = std::make_unique<TForwardServer>(kId, def, plants);
  EXPECT_EQ(server->COD_ID_PLANTA, "P1");
  // The socket is handed over before Start, so the port stays reserved from bind to listen.
  server->Listener().AdoptBoundSocket(bound.Release());
  server->Start();
  ASSERT_TRUE(lines.WaitForLine(kKey, "No connection filtering rules are defined!"));

  const int client = test::ConnectLoopback(def.PUERTO);
  ASSERT_GE(client, 0);
  const TDateTime dataAt = clock.Now();  // the clock stands still until the status line
  ASSERT_TRUE(test::SendAll(client, Bytes("hi")));
  // The listener logs through the main thread: read without blocking it.
  std::string back;
  EXPECT_TRUE(WorkerLines::ServeUntil([&] {
    // Each read asks only for the bytes still missing from "ok", so nothing past the reply is
    // consumed.
    if (test::Listener::Readable(client, 0)) back += Text(test::RecvUpTo(client, 2 - back.size(), 0));
    return back == "ok";
  }));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] {
    const auto c = plants.Calls();
    return std::find(c.begin(), c.end(), "P1 on hi") != c.end();
  }));
  // Eleven seconds on, the status line must carry dataAt, which is the time "hi" was sent, because
  // the clock has not moved since then.
  clock.AdvanceMs(11000);
  const std::string status = "Connection active -  Last data received on : " +
                             THelperWrapper().SafeDatetimetostr(dataAt);
  EXPECT_TRUE(lines.WaitForLine(kKey, status, 1)) << ::testing::PrintToString(lines.Of(kKey));

  ::close(client);
  // Closing the client must end in a call that is not forwarded and has no bytes, recorded as "P1
  // off ".
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return !plants.Calls().empty() && plants.Calls().back() == "P1 off "; }));
  test::StopThread(server);
}

TEST(ForwardServer, APortItCannotOpenIsReportedEveryElevenSeconds) {
  test::FakeClock clock(Now());
  WorkerLines lines;
  FakePlants plants;
  // taken keeps the port bound, so the server cannot open it and logs the disabled line again
  // after each eleven-second step.
  test::BoundPort taken;
  TforwardDef def;
  def.FORWARD_ID = "F1";
  def.PUERTO = taken.port();
  auto server = std::make_unique<TForwardServer>(kId, def, plants);
  server->Start();
  ASSERT_TRUE(lines.WaitForLine(kKey, "Forwarding disabled for this connection."));
  clock.AdvanceMs(11000);
  EXPECT_TRUE(lines.WaitForLine(kKey, "Forwarding disabled for this connection.", 2));
  test::StopThread(server);
}

}  // namespace
}  // namespace calv
