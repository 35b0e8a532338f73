#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forwarding/forward_class.h"
#include "service/transports/transport_test_support.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/worker_lines.h"

namespace calv {
namespace {

using test::Bytes;
using test::ConnectLoopback;
using test::LogLines;
using test::Text;
using test::WorkerLines;

const std::string kRule(30, '-');

// Whether the peer has closed the connection by now (bytes still waiting are read and dropped).
bool ClosedNow(int fd) {
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// True once the peer has closed the connection.
bool PeerClosed(int fd) {
  return WorkerLines::ServeUntil([&] { return ClosedNow(fd); });
}

// A relay that keeps what the listener hands it and answers with what the test queued.
struct Relay {
  std::mutex mutex;
  std::string received;
  std::string toClient;
  std::vector<bool> flags;
  std::atomic<int> calls{0};

  TFwdType Callback() {
    return [this](const std::vector<uint8_t>& in, bool fwd) {
      std::lock_guard lock(mutex);
      ++calls;
      received += Text(in);
      if (flags.empty() || flags.back() != fwd) flags.push_back(fwd);
      const std::string out = std::exchange(toClient, "");
      return Bytes(out);
    };
  }
  std::string Received() {
    std::lock_guard lock(mutex);
    return received;
  }
  void Queue(const std::string& s) {
    std::lock_guard lock(mutex);
    toClient += s;
  }
};

class ForwardClassTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener) listener->Stop();
    for (int fd : clients) ::close(fd);
  }
  void Start(TforwardDef def) {
    test::BoundPort bound;
    def.PUERTO = bound.port();
    port = bound.port();
    listener = std::make_unique<TForwardClass>(def, relay.Callback(), log.Sink());
    listener->AdoptBoundSocket(bound.Release());
    ASSERT_TRUE(listener->Start());
  }
  int Client() {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) clients.push_back(fd);
    return fd;
  }

  LogLines log;
  Relay relay;
  std::unique_ptr<TForwardClass> listener;
  std::vector<int> clients;
  int port = 0;
};

TEST_F(ForwardClassTest, RelaysBothWaysForOneClient) {
  TforwardDef def;
  def.INACTIVITYPER = 5;
  Start(def);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule,
                                                  "Forwarding service enabled - Listening on local port : " +
                                                      std::to_string(port),
                                                  "Forward TCP/IP connection timeout set to 10 seconds.",
                                                  "No connection filtering rules are defined!", kRule}));
  EXPECT_EQ(listener->InactivityPeriod(), 10);
  EXPECT_EQ(listener->GetForwardLastdata(), 0);

  const int c = Client();
  ASSERT_GE(c, 0);
  ASSERT_TRUE(log.WaitFor("Forward connection being made from 127.0.0.1"));
  EXPECT_TRUE(listener->isForwarding());
  ASSERT_TRUE(test::SendAll(c, Bytes("abc")));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return relay.Received() == "abc"; }));
  EXPECT_TRUE(log.WaitFor("Fw->Thread : 61 62 63 "));
  EXPECT_NE(listener->GetForwardLastdata(), 0);
  relay.Queue("xyz");
  EXPECT_EQ(Text(test::RecvUpTo(c, 3)), "xyz");
  EXPECT_TRUE(log.WaitFor("Thread->Fw : 78 79 7A "));

  // A second client is turned away while the first one is connected; the first carries on.
  const int second = Client();
  ASSERT_GE(second, 0);
  EXPECT_TRUE(PeerClosed(second));
  EXPECT_TRUE(log.WaitFor("Forward connection refused from 127.0.0.1 - a client is already connected"));
  ASSERT_TRUE(test::SendAll(c, Bytes("d")));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return relay.Received() == "abcd"; }));

  // The client leaves: forwarding ends and the relay hears of it.
  ::close(c);
  clients.erase(clients.begin());
  ASSERT_TRUE(log.WaitFor("Forward connection disconnected."));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] {
    std::lock_guard lock(relay.mutex);
    return relay.flags == std::vector<bool>{true, false};
  }));
  EXPECT_FALSE(listener->isForwarding());

  // Then the next client is served. The listener lets the last one go only after it has told
  // the relay, so a client that comes in that moment may still be turned away: it comes again.
  for (int tries = 0; tries < 20 && relay.Received() != "abcde"; ++tries) {
    const int next = Client();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(test::SendAll(next, Bytes("e")));
    ASSERT_TRUE(WorkerLines::ServeUntil([&] { return relay.Received() == "abcde" || ClosedNow(next); }));
  }
  EXPECT_EQ(relay.Received(), "abcde");
}

TEST_F(ForwardClassTest, DropsASilentClient) {
  test::FakeClock clock(Now());
  TforwardDef def;
  def.INACTIVITYPER = 30;
  Start(def);
  const int c = Client();
  ASSERT_TRUE(log.WaitFor("Forward connection being made from 127.0.0.1"));
  ASSERT_TRUE(test::SendAll(c, Bytes("x")));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return relay.Received() == "x"; }));
  clock.AdvanceMs(29000);
  ASSERT_TRUE(test::SendAll(c, Bytes("y")));  // activity restarts the period
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return relay.Received() == "xy"; }));
  clock.AdvanceMs(29000);
  EXPECT_EQ(log.Count("Connection inactivity detected. 30 secs. without communications."), 0);
  clock.AdvanceMs(1000);
  EXPECT_TRUE(PeerClosed(c));
  EXPECT_TRUE(log.WaitFor("Connection inactivity detected. 30 secs. without communications."));
  EXPECT_TRUE(log.WaitFor("Forward connection disconnected."));
}

TEST_F(ForwardClassTest, RejectsClientsTheFilterRefuses) {
  TforwardDef def;
  def.IPFilter.WHITELIST = "10.9.9.9";
  Start(def);
  const auto start = log.Take();
  EXPECT_EQ(std::vector<std::string>(start.begin() + 3, start.end()),
            (std::vector<std::string>{"Only this IP/s-range/s is/are accepted to connect : ", "  -> 10.9.9.9", kRule,
                                      "No time filtering rules defined!", kRule}));
  const int c = Client();
  EXPECT_TRUE(PeerClosed(c));
  EXPECT_TRUE(log.WaitFor("Connection REJECTED BY filter rules from Client 127.0.0.1"));
  EXPECT_EQ(log.Count("Forward connection being made from 127.0.0.1"), 0);
  EXPECT_FALSE(listener->isForwarding());
  EXPECT_TRUE(relay.Received().empty());
}

// A client that never stops sending still gets the relay's bytes, and its input reaches the
// relay in bounded pieces, all of it and in order.
TEST_F(ForwardClassTest, AClientThatKeepsSendingCannotStarveTheRelay) {
  Start(TforwardDef{});
  const int c = Client();
  ASSERT_TRUE(log.WaitFor("Forward connection being made from 127.0.0.1"));
  std::string sent;
  for (int i = 0; sent.size() < 3 * TForwardClass::kMaxGatherBytes; ++i) sent += std::to_string(i) + ",";
  std::atomic<bool> done{false};
  std::thread sender([&] {
    test::SendAll(c, Bytes(sent));
    done = true;
  });
  relay.Queue("back");
  std::string back;
  ASSERT_TRUE(WorkerLines::ServeUntil([&] {
    back += Text(test::RecvUpTo(c, 16, 0));
    return back == "back";
  }));
  ASSERT_TRUE(WorkerLines::ServeUntil([&] { return relay.Received().size() == sent.size(); }));
  sender.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(relay.Received(), sent);
  EXPECT_GE(relay.calls.load(), 4);
}

TEST(ForwardClass, APortThatCannotBeOpenedIsReported) {
  test::BoundPort taken;
  TforwardDef def;
  def.PUERTO = taken.port();
  LogLines log;
  TForwardClass listener(def, nullptr, log.Sink());
  EXPECT_FALSE(listener.Start());
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Error - Forwarding service disabled on port " + std::to_string(taken.port()) + " - ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], kRule);

  // Port 0 starts nothing and says nothing but the closing rule.
  TForwardClass none(TforwardDef{}, nullptr, log.Sink());
  EXPECT_FALSE(none.Start());
  EXPECT_EQ(log.Take(), std::vector<std::string>{kRule});
}

}  // namespace
}  // namespace calv
