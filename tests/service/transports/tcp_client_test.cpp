#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/transports/transport_test_support.h"
#include "support/on_exit.h"
#include "transports/host_lookup.h"
#include "transports/phy_interface.h"
#include "transports/tcp_client.h"

namespace calv {
namespace {

using test::Bytes;
using test::Listener;
using test::SilentHost;
using test::LogLines;
using test::Text;

const std::string kRule(30, '-');
const std::vector<std::string> kCreated = {kRule, "Connection will try to connect to a remote host", kRule};

std::string At(const std::string& host, int port) { return host + " : " + std::to_string(port); }

TParamsIP Params(const std::string& primary, int port, const std::string& secondary = "") {
  TParamsIP p;
  p.PrimaryHost = primary;
  p.SecundaryHost = secondary;
  p.port = static_cast<uint16_t>(port);
  return p;
}

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A client connected to a peer the test drives.
struct Linked {
  explicit Linked(TTCPLimits limits = {}) : client(Params("127.0.0.1", peer.port()), log.Sink(), limits) {
    if (client.PhyExists()) conn = peer.Accept();
    log.Take();
  }
  ~Linked() {
    if (conn >= 0) ::close(conn);
  }
  Listener peer;
  LogLines log;
  TTCPClient client;
  int conn = -1;
};

TEST(TcpClient, ConnectsThroughTheInterfaceAndExchanges) {
  Listener peer;
  ASSERT_TRUE(peer.ok());
  LogLines log;
  TCPhyInterface phy(TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(peer.port()), nullptr, log.Sink());
  EXPECT_EQ(log.Take(), kCreated);
  // Not connected yet: nothing to read, nothing written.
  EXPECT_TRUE(phy.Read().empty());
  EXPECT_FALSE(phy.Write(Bytes("x")));

  ASSERT_TRUE(phy.Connect());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Connecting to remote host on  " + At("127.0.0.1", peer.port()),
                                                  "Connected!", kRule, "Connection OK!", kRule}));
  const int conn = peer.Accept();
  ASSERT_GE(conn, 0);

  ASSERT_TRUE(phy.Write(Bytes("request")));
  EXPECT_EQ(Text(test::RecvUpTo(conn, 7)), "request");
  ASSERT_TRUE(test::SendAll(conn, Bytes("reply")));
  std::vector<uint8_t> got;
  while (got.size() < 5) {
    const auto part = phy.Read();
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Text(got), "reply");

  // A write keeps what arrived before it: the reads after it take it first.
  ASSERT_TRUE(test::SendAll(conn, Bytes("early")));
  ASSERT_TRUE(phy.Write(Bytes("next")));
  EXPECT_EQ(Text(test::RecvUpTo(conn, 4)), "next");
  ASSERT_TRUE(test::SendAll(conn, Bytes("fresh")));
  got.clear();
  while (got.size() < 10) {
    const auto part = phy.Read();
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Text(got), "earlyfresh");

  phy.Disconnect();
  phy.Disconnect();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Disconnected from remote host..."});
  EXPECT_FALSE(phy.IsConnected());
  ::close(conn);
}

TEST(TcpClient, RefusedPortFailsAtThePrimaryHostAlone) {
  // Nobody listens on the primary host; the secondary host would answer but is never tried.
  Listener secondary("127.0.0.2");
  ASSERT_TRUE(secondary.ok());
  const int port = secondary.port();
  LogLines log;
  TCPhyInterface phy(TTipoConexion::CRemoteServer, "127.0.0.1,127.0.0.2:" + std::to_string(port), nullptr,
                     log.Sink());
  log.Take();
  EXPECT_FALSE(phy.Connect());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Connecting to remote host on  " + At("127.0.0.1", port),
                                                  "Connection refused", "Error connecting to " + At("127.0.0.1", port),
                                                  kRule}));
  EXPECT_FALSE(secondary.HasPending());
  EXPECT_FALSE(phy.IsConnected());
  EXPECT_EQ(phy.LinkFailure(), At("127.0.0.1", port) + " - Connection refused");
}

TEST(TcpClient, SecondaryHostOnlyAfterAConnectionMadeAndDropped) {
  Listener primary("127.0.0.1", 0, 8);
  ASSERT_TRUE(primary.ok());
  const int port = primary.port();
  Listener secondary("127.0.0.2", port);
  ASSERT_TRUE(secondary.ok());
  LogLines log;
  TTCPClient client(Params("127.0.0.1", port, "127.0.0.2"), log.Sink());
  log.Take();

  ASSERT_TRUE(client.PhyExists());
  log.Take();
  // The primary host drops the connection it made and takes no more.
  primary.Close();
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"Connection refused", kRule,
                                                  "Primary host Fail... Connecting to secondary host on  " +
                                                      At("127.0.0.2", port),
                                                  kRule, "Connected to secondary remote host...", kRule}));
  EXPECT_EQ(client.HostIP(), "127.0.0.2");
  // The primary host's failure was passed over: the link is open.
  EXPECT_EQ(client.LinkFailure(), "");
  const int conn = secondary.Accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(client.Write(Bytes("via secondary")));
  EXPECT_EQ(Text(test::RecvUpTo(conn, 13)), "via secondary");
  ::close(conn);

  // The next connect starts at the primary host again.
  EXPECT_FALSE(client.PhyExists());
  EXPECT_EQ(client.HostIP(), "127.0.0.1");
}

TEST(TcpClient, RetriesThenRebuildsTheClientWhenEveryHostFails) {
  Listener primary;
  ASSERT_TRUE(primary.ok());
  const int port = primary.port();
  LogLines log;
  TTCPClient client(Params("127.0.0.1", port, "127.0.0.2"), log.Sink());
  log.Take();
  ASSERT_TRUE(client.PhyExists());
  log.Take();
  primary.Close();
  EXPECT_FALSE(client.Connect());
  const std::vector<std::string> fallback = {
      kRule, "Primary host Fail... Connecting to secondary host on  " + At("127.0.0.2", port), kRule,
      "Connection refused", kRule};
  std::vector<std::string> want = {"Connection refused"};
  want.insert(want.end(), fallback.begin(), fallback.end());
  want.insert(want.end(), {kRule, "Retrying connection...", "Connection refused"});
  want.insert(want.end(), fallback.begin(), fallback.end());
  want.insert(want.end(), {kRule, "TCP Socket Client recreated...", kRule});
  EXPECT_EQ(log.Take(), want);
  EXPECT_EQ(client.HostIP(), "");
  // The last host tried, though the rebuilt client has none.
  EXPECT_EQ(client.LinkFailure(), At("127.0.0.2", port) + " - Connection refused");
}

TEST(TcpClient, PeerClosingMidBurstKeepsTheBytesAndClosesTheLink) {
  Linked l;
  ASSERT_GE(l.conn, 0);
  auto& client = l.client;
  const int conn = std::exchange(l.conn, -1);  // the peer closes it
  std::thread burst([&] {
    for (int i = 0; i < 3; ++i) {
      const std::string part(1000, static_cast<char>('a' + i));
      test::SendAll(conn, Bytes(part));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ::close(conn);
  });
  std::string got;
  for (int i = 0; i < 10000 && client.IsConnected(); ++i) got += Text(client.Read());
  burst.join();
  EXPECT_EQ(got, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(l.log.Count("Connection closed by remote host"), 1);
  EXPECT_TRUE(client.Read().empty());
  EXPECT_FALSE(client.Write(Bytes("x")));
  // The next connect through the reader opens a new connection to the primary host.
  ASSERT_TRUE(client.PhyExists());
  l.conn = l.peer.Accept();
  EXPECT_GE(l.conn, 0);
}

TEST(TcpClient, PeerThatNeverAnswers) {
  Linked l;
  ASSERT_GE(l.conn, 0);
  ASSERT_TRUE(l.client.Write(Bytes("hello?")));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.client.Read().empty());
  EXPECT_TRUE(l.client.IsConnected());
}

TEST(TcpClient, ConnectTimesOutOnAHostThatNeverAnswers) {
  SilentHost host;
  ASSERT_TRUE(host.listener.ok());
  LogLines log;
  TTCPLimits t;
  t.ConnectMs = 300;
  TTCPClient client(Params("127.0.0.1", host.listener.port()), log.Sink(), t);
  log.Take();
  EXPECT_FALSE(client.PhyExists());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule,
                                                  "Connecting to remote host on  " +
                                                      At("127.0.0.1", host.listener.port()),
                                                  "Connection timed out",
                                                  "Error connecting to " + At("127.0.0.1", host.listener.port()),
                                                  kRule}));
}

TEST(TcpClient, StopRequestCutsAConnectShort) {
  SilentHost host;
  ASSERT_TRUE(host.listener.ok());
  LogLines log;
  TTCPLimits t;
  t.ConnectMs = 600000;
  TWakeSignal wake;
  TCPhyInterface phy(TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(host.listener.port()), &wake,
                     log.Sink());
  // The interface builds its client with the standard time-outs; a long one shows the cut.
  TTCPClient client(Params("127.0.0.1", host.listener.port()), log.Sink(), t);
  client.SetWake(&wake);
  std::thread stopper([&] {
    log.WaitFor("Connecting to remote host on  " + At("127.0.0.1", host.listener.port()));
    wake.RequestStop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.PhyExists());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  // Neither the connect nor the pause after it is waited out.
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(log.Count("Connection attempt cancelled"), 1);
  // Through the interface the stop reaches the transport too.
  EXPECT_TRUE(phy.IsCancelled());
  EXPECT_FALSE(phy.Connect());
}

TEST(TcpClient, WritesToAResetPeerFailWithoutSignals) {
  TTCPLimits t;
  t.ReadMs = 600000;
  Linked l(t);
  ASSERT_GE(l.conn, 0);
  auto& client = l.client;
  const int conn = std::exchange(l.conn, -1);  // the peer closes it
  // The peer resets the connection while the client is stuck sending more than it takes.
  std::thread resetter([&] {
    Listener::Readable(conn, 30000);
    test::CloseWithReset(conn);
  });
  const std::vector<uint8_t> big(64 * 1024 * 1024, 0x55);
  EXPECT_FALSE(client.Write(big));
  resetter.join();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Write(Bytes("again")));
}

// A peer that never stops sending costs one read's buffer: every read ends at the limit, and
// the link is dropped with a line that says why.
TEST(TcpClient, AFloodingPeerIsDroppedAtTheReadLimit) {
  Linked l;
  ASSERT_GE(l.conn, 0);
  test::Flooder flood(l.conn);
  ASSERT_TRUE(flood.WaitSent(1 << 20));
  size_t largest = 0;
  for (int i = 0; i < 100 && l.client.IsConnected(); ++i) largest = std::max(largest, l.client.Read().size());
  EXPECT_LE(largest, size_t{64 * 1024});
  EXPECT_FALSE(l.client.IsConnected());
  EXPECT_EQ(l.log.Take(), (std::vector<std::string>{"Receive limit of 65536 bytes reached - link dropped",
                                                   "Disconnected from remote host..."}));
  // The peer learns it at once.
  const auto t0 = Clock::now();
  while (!flood.Done() && MsSince(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(flood.Done());
}

// Bytes not read before a request are read after it, but no more than one read takes: a peer
// that sent more is flooding the link, which a read drops.
TEST(TcpClient, AWriteLeavesWhatCameBeforeItToTheReadsAfterIt) {
  struct Case {
    size_t early;
    std::vector<std::string> lines;  // empty: every byte is read and the link stays
  };
  const std::vector<Case> cases = {
      {4000, {}},
      {8192, {"Receive limit of 4096 bytes reached - link dropped", "Disconnected from remote host..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.early);
    TTCPLimits limits;
    limits.MaxReceive = 4096;
    Linked l(limits);
    ASSERT_GE(l.conn, 0);
    ASSERT_TRUE(test::SendAll(l.conn, std::vector<uint8_t>(c.early, 0x55)));
    EXPECT_TRUE(l.client.Write(Bytes("req")));
    EXPECT_EQ(Text(test::RecvUpTo(l.conn, 3, 2000)), "req");
    size_t read = 0;
    for (int i = 0; i < 10000 && read < c.early && l.client.IsConnected(); ++i) read += l.client.Read().size();
    EXPECT_EQ(l.client.IsConnected(), c.lines.empty());
    if (c.lines.empty()) {
      EXPECT_EQ(read, c.early);
    }
    EXPECT_EQ(l.log.Take(), c.lines);
  }
}

// Parts of a burst that keep coming never hold a read past its time-out, and a stop ends it at
// once; neither drops the link.
TEST(TcpClient, AReadEndsAtItsTimeOutOrAStopWhileBytesKeepComing) {
  struct Case {
    std::string name;
    int readMs;
    int stopAfterMs;  // -1: no stop
    int atLeastMs, belowMs;
  };
  const std::vector<Case> cases = {
      {"time-out", 300, -1, 300, 2000},
      {"stop", 600000, 100, 100, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPLimits limits;
    limits.ReadMs = c.readMs;
    // A trickle on a busy machine may pause longer than a real burst's gap; never this long.
    limits.BurstGapMs = 1000;
    Linked l(limits);
    ASSERT_GE(l.conn, 0);
    TWakeSignal wake;
    l.client.SetWake(&wake);
    // 64 bytes every 2 ms: never a pause that ends a burst, never near the limit.
    test::Flooder trickle(l.conn, 64, 2, size_t{1} << 20);
    ASSERT_TRUE(trickle.WaitSent(64));
    // Taken before the stop's own wait begins, so the stop comes at least that long after it.
    const auto t0 = Clock::now();
    std::thread stopper;
    if (c.stopAfterMs >= 0) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
        wake.RequestStop();
      });
    }
    const auto got = l.client.Read();
    const auto ms = MsSince(t0);
    if (stopper.joinable()) stopper.join();
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LT(ms, c.belowMs);
    EXPECT_FALSE(got.empty());
    EXPECT_TRUE(l.client.IsConnected());
    EXPECT_TRUE(l.log.Take().empty());
  }
}

// A name whose lookup does not answer in time fails the connect within its time-out, and a
// stop ends the wait at once. The link waits for that same lookup next time instead of
// starting another, and uses its answer once it came.
TEST(TcpClient, ANameThatDoesNotResolveInTimeFailsTheConnect) {
  std::mutex m;
  std::condition_variable cv;
  bool answer = false;
  std::atomic<int> lookups{0};
  std::atomic<bool> finished{false};
  SetHostResolverForTesting([&](const std::string& host, in_addr& address, std::string& error) {
    ++lookups;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return answer; });
    }
    const bool found = host == "meter.example" && ::inet_pton(AF_INET, "127.0.0.1", &address) == 1;
    if (!found) error = "Name or service not known";
    finished = true;  // the last the lookup touches of this test
    return found;
  });
  const test::OnExit restore([&] {
    {
      std::lock_guard lock(m);
      answer = true;
    }
    cv.notify_all();
    // The helper thread is done with the test's resolver before it goes.
    while (lookups.load() > 0 && !finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetHostResolverForTesting(nullptr);
  });
  Listener peer;
  ASSERT_TRUE(peer.ok());
  LogLines log;
  TTCPLimits limits;
  limits.ConnectMs = 200;
  TTCPClient client(Params("meter.example", peer.port()), log.Sink(), limits);
  log.Take();
  const std::string at = At("meter.example", peer.port());
  auto t0 = Clock::now();
  EXPECT_FALSE(client.PhyExists());
  EXPECT_LT(MsSince(t0), 3000);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Connecting to remote host on  " + at,
                                                  "Cannot resolve meter.example: no answer in time",
                                                  "Error connecting to " + at, kRule}));
  TWakeSignal wake;
  client.SetWake(&wake);
  wake.RequestStop();
  t0 = Clock::now();
  EXPECT_FALSE(client.PhyExists());
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_EQ(log.Count("Name lookup of meter.example cancelled"), 1);
  EXPECT_EQ(lookups.load(), 1);

  {
    std::lock_guard lock(m);
    answer = true;
  }
  cv.notify_all();
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client.SetWake(nullptr);
  ASSERT_TRUE(client.PhyExists());
  EXPECT_GE(peer.Accept(), 0);
  EXPECT_EQ(lookups.load(), 1);
}

}  // namespace
}  // namespace calv
