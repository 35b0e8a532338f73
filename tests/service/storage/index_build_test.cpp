// The lookup indexes of a MySQL output database whose build outlasts the cycle's statement
// time-out (a large table): they are built on a connection of their own while the readings
// are written, the slow build is logged as one, and a stop ends a build under way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "service/storage/storage_test_support.h"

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
  EXPECT_EQ(Indexes(), 5);
  EXPECT_FALSE(log_.AnyContains("Could not build"));
}

// The index builder's connections, made so that the build of the events index reaches the
// server only once the stop has sent its kill: the moment between the builder's check for a
// stop and its statement, which a stop may always hit.
class BuildAfterTheKill : public db::Connection {
 public:
  BuildAfterTheKill(std::unique_ptr<db::Connection> inner, std::atomic<bool>& killed)
      : inner_(std::move(inner)), killed_(killed) {}
  void Open() override { inner_->Open(); }
  void Close() noexcept override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    if (sql.rfind("KILL", 0) == 0) {
      const int64_t n = inner_->Execute(sql, params);
      killed_.store(true);
      return n;
    }
    if (sql.find("CREATE INDEX ix_eventos_cnt_fh") == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!killed_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return inner_->Execute(sql, params);
  }
  db::ResultSet Query(const std::string& sql, const db::Params& params, std::size_t maxRows) override {
    return inner_->Query(sql, params, maxRows);
  }
  db::Engine Driver() const override { return inner_->Driver(); }

 private:
  std::unique_ptr<db::Connection> inner_;
  std::atomic<bool>& killed_;
};

TEST_F(IndexBuild, AStopEndsABuildUnderWay) {
  for (const bool beforeTheServerHasIt : {false, true}) {
    SCOPED_TRACE(beforeTheServerHasIt ? "stop before the build reaches the server" : "stop while the server builds");
    if (beforeTheServerHasIt) {
      holder_.reset();
      std::string why;
      out_ = OutputDb::Make(Engine::MySQL, &why);
      ASSERT_TRUE(out_) << why;
      HoldTheEventsTable();
      log_.Clear();
    }
    std::atomic<bool> killed{false};
    TStorageOptions options;
    if (beforeTheServerHasIt) {
      options.ConnectIndexBuilder = [&killed](const std::vector<std::string>& params) {
        return std::make_unique<BuildAfterTheKill>(db::CreateConnection(params), killed);
      };
    }
    auto s = Make(std::move(options));
    ASSERT_TRUE(s->PrepareOutput());
    HandAMeter();
    s->Do_Stuff();
    ASSERT_TRUE(WaitFor([&] { return log_.AnyContains("Building " + kEventsIndex); }));
    // A build the stop missed would wait for the reader's lock: it is let go after 10 s, so
    // that such a fault fails the test rather than hangs it.
    std::atomic<bool> stopped{false};
    std::thread release([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      holder_->Execute("COMMIT");
    });
    const auto stopping = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    stopped.store(true);
    release.join();
    EXPECT_TRUE(log_.Has("Build of " + kEventsIndex + " stopped; it is tried again at the next start"));
    EXPECT_EQ(Indexes(), 4);
  }
}

}  // namespace
}  // namespace calv::storagetest
