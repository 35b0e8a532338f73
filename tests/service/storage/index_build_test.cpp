// The lookup indexes of a MySQL output database whose build outlasts the cycle's statement
// time-out (a large table): they are built on a connection of their own while the readings
// are written, the slow build is logged as one, and a stop ends a build under way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "service/storage/storage_test_support.h"
#include "service/storage/tcp_relay.h"

namespace calv::storagetest {
namespace {

const std::string kEventsIndex = "index ix_eventos_cnt_fh on t_dat_iec870_eventos";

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
    return MakeWithReadTimeout(1, layout_, *out_, devices_, std::move(options));
  }

  void HandAMeter() {
    TContador m = Meter("7", "017");
    m.DATAEM.Log = "log";
    m.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 8)};
    devices_.Hand(m);
  }

  // How long the server has been at the build of the events index (ms), or -1 when it is not.
  double BuildWaitedMs() {
    const db::ResultSet rows = out_->Open()->Query(
        "SELECT TIME_MS AS ms FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'CREATE INDEX "
        "ix_eventos_cnt_fh%'",
        {out_->Config().DATABASE});
    return rows.Empty() ? -1 : rows[0].AsFloat("ms");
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
  s->Do_Stuff();
  // The readings are in although the build of one index waits.
  EXPECT_EQ(s->PendingMeters(), 0u);
  EXPECT_EQ(log_.CountStarting("Output DB not reached"), 0);
  EXPECT_EQ(out_->Count("SELECT * FROM t_dat_iec870_load_profile_1"), 8);
  ASSERT_TRUE(WaitFor([&] {
    return log_.Has("Building " + kEventsIndex + " on a connection of its own; readings are written meanwhile");
  }));
  // The server says the build has waited longer than a cycle's statement may.
  ASSERT_TRUE(WaitFor([&] { return BuildWaitedMs() > 1500; }));
  holder_->Execute("COMMIT");
  ASSERT_TRUE(WaitFor([&] { return log_.AnyContains("Built " + kEventsIndex + " in "); }));
  EXPECT_EQ(Indexes(), 6);
  EXPECT_FALSE(log_.AnyContains("Could not build"));
}

// A connection around the real one, for the index builder: it can hold the build of the
// events index until the stop has ended the builder's waits (the moment between the builder's
// check for a stop and its statement, which a stop may always hit), or refuse the kill as a
// server may.
class BuilderConnection : public ForwardingConnection {
 public:
  enum class Fault { None, BuildAfterTheStop, KillRefused };
  struct Held {
    std::mutex mutex;
    std::condition_variable ended;
    bool stopped = false;
    std::atomic<bool> holding{false};
  };
  BuilderConnection(std::unique_ptr<db::Connection> inner, Fault fault, Held& held)
      : ForwardingConnection(std::move(inner)), fault_(fault), held_(held) {}
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    if (sql.rfind("KILL", 0) == 0 && fault_ == Fault::KillRefused) {
      throw db::DbError("You are not owner of thread", 1095);
    }
    if (fault_ == Fault::BuildAfterTheStop && sql.find("CREATE INDEX ix_eventos_cnt_fh") == 0) {
      std::unique_lock lock(held_.mutex);
      held_.holding.store(true);
      // A minute, so that a stop that never comes fails the test rather than hangs it.
      held_.ended.wait_for(lock, std::chrono::minutes(1), [&] { return held_.stopped; });
    }
    return Inner().Execute(sql, params);
  }
  void EndWaitsBy(std::chrono::steady_clock::time_point deadline) noexcept override {
    ForwardingConnection::EndWaitsBy(deadline);
    std::lock_guard lock(held_.mutex);
    held_.stopped = true;
    held_.ended.notify_all();
  }

 private:
  Fault fault_;
  Held& held_;
};

// What stands between the index builder and the server.
enum class Path { Direct, Silent, Frozen };
// Where the builder is when the stop comes.
enum class At { BuildOnTheServer, BuildHeld, Connecting };

struct StopCase {
  const char* what;
  Path path;
  BuilderConnection::Fault fault;
  At at;
  // The server ended the build: the index is not there.
  bool buildEnded;
};

const StopCase kStopCases[] = {
    {"the server builds", Path::Direct, BuilderConnection::Fault::None, At::BuildOnTheServer, true},
    {"the build is sent after the stop", Path::Direct, BuilderConnection::Fault::BuildAfterTheStop, At::BuildHeld,
     true},
    {"the server refuses the kill", Path::Direct, BuilderConnection::Fault::KillRefused, At::BuildOnTheServer, false},
    {"the server stops answering", Path::Frozen, BuilderConnection::Fault::None, At::BuildOnTheServer, false},
    {"the server takes the connection and never answers", Path::Silent, BuilderConnection::Fault::None,
     At::Connecting, false},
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
    BuilderConnection::Held held;
    TStorageOptions options;
    options.ConnectIndexBuilder = [&](std::vector<std::string> params) {
      if (c.path != Path::Direct) {
        params.push_back("Server=127.0.0.1");  // the test server listens there
        params.push_back("Port=" + std::to_string(c.path == Path::Silent ? silent.Port() : relay.Port()));
      }
      return std::make_unique<BuilderConnection>(db::CreateConnection(params), c.fault, held);
    };
    auto s = Make(std::move(options));
    ASSERT_TRUE(s->PrepareOutput());
    HandAMeter();
    s->Do_Stuff();
    switch (c.at) {
      case At::BuildOnTheServer:
        ASSERT_TRUE(WaitFor([&] { return BuildWaitedMs() >= 0; }));
        break;
      case At::BuildHeld:
        ASSERT_TRUE(WaitFor([&] { return held.holding.load(); }));
        break;
      case At::Connecting:
        ASSERT_TRUE(WaitFor([&] { return silent.Accepted() > 0; }));
        break;
    }
    if (c.path == Path::Frozen) relay.Freeze();
    // A build the stop missed would wait for the reader's lock (or the frozen link): both are
    // let go after 10 s, so that such a fault fails the test rather than hangs it.
    std::promise<void> stopped;
    std::thread release([&, done = stopped.get_future()] {
      done.wait_for(std::chrono::seconds(10));
      holder_->Execute("COMMIT");
      relay.Thaw();
    });
    const auto stopping = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kStopDrainBudget);
    stopped.set_value();
    release.join();
    if (c.at != At::Connecting) {
      EXPECT_TRUE(log_.Has("Build of " + kEventsIndex + " stopped; it is tried again at the next start"));
    }
    if (c.buildEnded) {
      EXPECT_EQ(Indexes(), 5);
    }
  }
}

}  // namespace
}  // namespace calv::storagetest
