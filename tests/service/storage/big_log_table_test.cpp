// An output whose log table holds millions of rows of earlier years and no lookup index yet
// (an output of an older version): the first cycle writes its readings without reading the
// whole table for every log row, so it neither times out nor takes the output for lost, and a
// try written again still keeps one log row; a stop while the index is being built ends
// within the stop's while.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/storage/storage_test_support.h"
#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "support/old_log_rows.h"

namespace calv::storagetest {
namespace {

constexpr int kOldRows = 5000000;
constexpr int kMeters = 20;
const std::string kBuildingTheLogIndex = "Building index ix_executed_tasks_cnt_time on t_iec870_executed_tasks";

class BigLogTable : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    if (!out_) GTEST_SKIP() << why;
    for (int m = 0; m < kMeters; ++m) layout_.meters.push_back({std::to_string(100 + m), ""});
    FillTheLogTable();
  }

  void FillTheLogTable() {
    std::filesystem::create_directories(std::filesystem::path(out_->SqliteFile()).parent_path());
    std::vector<std::string> params = Params(out_->Config(), out_->Folder());
    params.insert(params.begin(), "ReadTimeout=600");
    auto c = db::CreateConnection(params);
    for (const std::string& sql : CreateTables(out_->Config().SQL_SERVER_TYPE)) c->Execute(sql);
    test::AddOldLogRows(*c, kOldRows);
  }

  void DropTheLogIndex() {
    out_->Open()->Execute(out_->IsMySql() ? "DROP INDEX IF EXISTS ix_executed_tasks_cnt_time ON t_iec870_executed_tasks"
                                          : "DROP INDEX IF EXISTS ix_executed_tasks_cnt_time");
  }

  // On MySQL the cycle's statements time out after a second, in place of ten: reading the
  // whole table takes the test server longer, as it takes a busy server longer than ten.
  std::unique_ptr<TSQLData> Make(TStorageOptions options = {}) {
    return MakeWithReadTimeout(1, layout_, *out_, devices_, std::move(options));
  }

  // Each meter's try of a morning.
  void HandTries(int day = 0) {
    for (int m = 0; m < kMeters; ++m) {
      TContador meter = Meter("7", std::to_string(100 + m));
      meter.DATAEM.Log = "Lectura OK";
      meter.DATAEM.TIMESTAMP = 45356.25 + day + m / 1440.0;  // 05/03/2024 06:mm, or a later day
      meter.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 4)};
      devices_.Hand(meter);
    }
  }

  int NewLogRows() {
    return out_->Count("SELECT * FROM t_iec870_executed_tasks WHERE id > ?", {static_cast<int64_t>(kOldRows)});
  }

  std::unique_ptr<OutputDb> out_;
  FakeDevices devices_;
  LogLines log_;
  PlantLayout layout_;
};

TEST_P(BigLogTable, TheFirstCycleWritesAtOnceAndAStopDuringTheIndexBuildIsBounded) {
  {
    SCOPED_TRACE("the first cycle");
    auto s = Make();
    ASSERT_TRUE(s->PrepareOutput());
    HandTries();
    s->Do_Stuff();
    EXPECT_EQ(log_.CountStarting("Output DB not reached"), 0);
    EXPECT_EQ(log_.CountStarting("Remote SQL Server connection error"), 0);
    EXPECT_EQ(log_.CountStarting("SQL Error"), 0);
    EXPECT_EQ(s->PendingMeters(), 0u);
    EXPECT_EQ(NewLogRows(), kMeters);
    EXPECT_EQ(out_->Count("SELECT * FROM t_dat_iec870_load_profile_1"), 4 * kMeters);
    // The same tries again (as after a kill before their spool rows went): one log row each.
    HandTries();
    s->Do_Stuff();
    EXPECT_EQ(s->PendingMeters(), 0u);
    EXPECT_EQ(NewLogRows(), kMeters);
  }
  {
    SCOPED_TRACE("a stop during the index build");
    DropTheLogIndex();
    log_.Clear();
    TStorageOptions options;
    options.Period = std::chrono::hours(1);
    auto s = Make(options);
    HandTries(1);
    s->Start();
    ASSERT_TRUE(WaitFor([&] { return log_.AnyContains(kBuildingTheLogIndex); }));
    const auto stopping = std::chrono::steady_clock::now();
    s->Terminate();
    s->WaitFor();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kStopDrainBudget + std::chrono::seconds(1));
    // Nothing is lost: what the stop did not write went back to the device table.
    EXPECT_EQ(NewLogRows() - kMeters + static_cast<int>(devices_.HandedBack().size()), kMeters);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BigLogTable, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

}  // namespace
}  // namespace calv::storagetest
