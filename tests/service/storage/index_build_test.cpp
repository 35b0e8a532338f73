// The lookup indexes of a MySQL output database whose build outlasts the cycle's statement
// time-out (a large table): they are built on a connection of their own while the readings
// are written, the slow build is logged as one, and a stop ends a build under way.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "service/storage/storage_test_support.h"

namespace calv::storagetest {
namespace {

const std::string kEventsIndex = "index ix_eventos_cnt_fh on t_dat_iec870_eventos";

// A TCP relay on the loopback between the index builder and the server, which the test can
// freeze like a server that has gone away without closing its connections. Without a server
// to relay to it takes connections and never answers.
class TcpRelay {
 public:
  explicit TcpRelay(int upstreamPort = 0) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("relay: no listening socket");
    }
    port_ = ntohs(a.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpRelay() {
    stop_.store(true);
    Wake();
    thread_.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listen_);
    ::close(wake_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  void Freeze() {
    frozen_.store(true);
    Wake();
  }
  void Thaw() {
    frozen_.store(false);
    Wake();
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  void Accept() {
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ++accepted_;
    fds_.push_back(client);
    if (upstream_ == 0) {
      fds_.push_back(-1);  // held, never answered
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(upstream_);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::close(server);
    fds_.push_back(server);
  }
  // Passes what one side sent to the other; false when a side is gone.
  static bool Pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    return n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }
  void Loop() {
    while (!stop_.load()) {
      std::vector<pollfd> p = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (!frozen_.load()) {
        for (const int fd : fds_) p.push_back({fd, POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), -1) <= 0) continue;
      if (p[1].revents != 0) {
        uint64_t v = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
        continue;  // the freeze may have changed
      }
      if (p[0].revents != 0) Accept();
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        const std::size_t k = i - 2;
        const std::size_t other = k % 2 == 0 ? k + 1 : k - 1;
        if (!Pass(fds_[k], fds_[other])) {
          ::close(fds_[k]);
          ::close(fds_[other]);
          fds_[k] = fds_[other] = -1;
        }
      }
    }
  }

  int upstream_;
  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::vector<int> fds_;  // client and server of each connection, in pairs
  std::atomic<int> accepted_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class IndexBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    out_ = OutputDb::Make(Engine::MySQL, &why);
    if (!out_) GTEST_SKIP() << why;
    HoldTheEventsTable();
  }

  // Another session reads the events table inside a transaction: an index build on it waits
  // until that ends, as a build on a large table takes its time.
  void HoldTheEventsTable() {
    holder_ = out_->Open();
    holder_->Execute(CreateTablesMySQL()[5]);
    holder_->Execute("BEGIN");
    holder_->Query("SELECT COUNT(*) AS n FROM t_dat_iec870_eventos");
  }

  // The cycle's statements time out after a second here, in place of ten.
  std::unique_ptr<TSQLData> Make(TStorageOptions options = {}) {
    options.Connect = [](std::vector<std::string> params) {
      params.push_back("ReadTimeout=1");
      return db::CreateConnection(params);
    };
    const TReaderGroup plant = MakePlant(layout_, out_->Config());
    return std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_,
                                      std::move(options));
  }

  void HandAMeter() {
    TContador m = Meter("7", "017");
    m.DATAEM.Log = "log";
    m.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 8)};
    devices_.Hand(m);
  }

  int Indexes() {
    return out_->Count(
        "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "INDEX_NAME LIKE 'ix\\_%'");
  }

  std::unique_ptr<OutputDb> out_;
  std::unique_ptr<db::Connection> holder_;
  FakeDevices devices_;
  LogLines log_;
  PlantLayout layout_;
};

TEST_F(IndexBuild, ASlowBuildGoesOnBesideTheCyclesAndIsLoggedAsSuch) {
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  HandAMeter();
  const auto started = std::chrono::steady_clock::now();
  s->Do_Stuff();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The readings are in although the build of one index waits.
  EXPECT_EQ(s->PendingMeters(), 0u);
  EXPECT_EQ(log_.CountStarting("Output DB not reached"), 0);
  EXPECT_EQ(out_->Count("SELECT * FROM t_dat_iec870_load_profile_1"), 8);
  ASSERT_TRUE(WaitFor([&] {
    return log_.Has("Building " + kEventsIndex + " on a connection of its own; readings are written meanwhile");
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the cycle's time-out
  holder_->Execute("COMMIT");
  ASSERT_TRUE(WaitFor([&] { return log_.AnyContains("Built " + kEventsIndex + " in "); }));
  EXPECT_EQ(Indexes(), 6);
  EXPECT_FALSE(log_.AnyContains("Could not build"));
}

// A connection around the real one, for the index builder: it can let the build of the
// events index reach the server only once the stop has sent its kill (the moment between the
// builder's check for a stop and its statement, which a stop may always hit), or refuse the
// kill as a server may.
class BuilderConnection : public ForwardingConnection {
 public:
  enum class Fault { None, BuildAfterTheKill, KillRefused };
  BuilderConnection(std::unique_ptr<db::Connection> inner, Fault fault, std::atomic<bool>& killed)
      : ForwardingConnection(std::move(inner)), fault_(fault), killed_(killed) {}
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    if (sql.rfind("KILL", 0) == 0) {
      if (fault_ == Fault::KillRefused) throw db::DbError("You are not owner of thread", 1095);
      const int64_t n = Inner().Execute(sql, params);
      killed_.store(true);
      return n;
    }
    if (fault_ == Fault::BuildAfterTheKill && sql.find("CREATE INDEX ix_eventos_cnt_fh") == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!killed_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return Inner().Execute(sql, params);
  }

 private:
  Fault fault_;
  std::atomic<bool>& killed_;
};

// What stands between the index builder and the server.
enum class Path { Direct, Silent, Frozen };

struct StopCase {
  const char* what;
  Path path;
  BuilderConnection::Fault fault;
  // Where the builder's connection is when the stop comes: the build sent, or connecting.
  bool waitForTheBuild;
  // The server ended the build: the index is not there.
  bool buildEnded;
};

const StopCase kStopCases[] = {
    {"the server builds", Path::Direct, BuilderConnection::Fault::None, true, true},
    {"the build reaches the server after the kill", Path::Direct, BuilderConnection::Fault::BuildAfterTheKill, true,
     true},
    {"the server refuses the kill", Path::Direct, BuilderConnection::Fault::KillRefused, true, false},
    {"the server stops answering", Path::Frozen, BuilderConnection::Fault::None, true, false},
    {"the server takes the connection and never answers", Path::Silent, BuilderConnection::Fault::None, false, false},
};

// A stop ends the builder within the stop's budget, on the main thread, whatever the server
// does; a server that still answers ends the build.
TEST_F(IndexBuild, AStopEndsABuildUnderWay) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.what);
    holder_.reset();
    std::string why;
    out_ = OutputDb::Make(Engine::MySQL, &why);
    ASSERT_TRUE(out_) << why;
    HoldTheEventsTable();
    log_.Clear();
    TcpRelay relay(out_->Config().PORT);
    TcpRelay silent;
    std::atomic<bool> killed{false};
    TStorageOptions options;
    options.ConnectIndexBuilder = [&](std::vector<std::string> params) {
      if (c.path != Path::Direct) {
        params.push_back("Server=127.0.0.1");  // the test server listens there
        params.push_back("Port=" + std::to_string(c.path == Path::Silent ? silent.Port() : relay.Port()));
      }
      return std::make_unique<BuilderConnection>(db::CreateConnection(params), c.fault, killed);
    };
    auto s = Make(std::move(options));
    ASSERT_TRUE(s->PrepareOutput());
    HandAMeter();
    s->Do_Stuff();
    if (c.waitForTheBuild) {
      ASSERT_TRUE(WaitFor([&] { return log_.AnyContains("Building " + kEventsIndex); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the statement is on its way
    } else {
      ASSERT_TRUE(WaitFor([&] { return silent.Accepted() > 0; }));
    }
    if (c.path == Path::Frozen) relay.Freeze();
    // A build the stop missed would wait for the reader's lock (or the frozen link): both are
    // let go after 10 s, so that such a fault fails the test rather than hangs it.
    std::atomic<bool> stopped{false};
    std::thread release([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      holder_->Execute("COMMIT");
      relay.Thaw();
    });
    const auto stopping = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    stopped.store(true);
    release.join();
    if (c.waitForTheBuild) {
      EXPECT_TRUE(log_.Has("Build of " + kEventsIndex + " stopped; it is tried again at the next start"));
    }
    if (c.buildEnded) {
      EXPECT_EQ(Indexes(), 5);
    }
  }
}

}  // namespace
}  // namespace calv::storagetest
