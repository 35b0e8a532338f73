// The storage thread itself: its cycle, its start-up lines, and what happens to readings
// handed over just before the plant stops.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "storage/sql_data.h"
#include "service/storage/storage_test_support.h"

namespace calv::storagetest {
namespace {

using namespace std::chrono_literals;

class StorageThread : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    // Make returns null only when no MySQL server is set up for this run, so every test body of
    // the MySQL case can rely on out_.
    if (!out_) GTEST_SKIP() << why;
  }

  // The plant comes from layout_, whose meter list these tests leave empty, and only the period
  // differs from the default options. The thread is already running on return, so each test must
  // end it with Stop.
  std::unique_ptr<TBaseThread> Start(std::chrono::milliseconds period) {
    const TReaderGroup plant = MakePlant(layout_, out_->Config());
    TStorageOptions options;
    options.Period = period;
    auto t =
        std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_, options);
    t->Start();
    return t;
  }

  // Terminate only asks the thread to end; WaitFor blocks until its last cycle is over, and only
  // after that are output rows and handed-back meters final.
  static void Stop(TBaseThread& t) {
    t.Terminate();
    t.WaitFor();
  }

  // The output tables exist only once the thread has prepared the output, so a query error until
  // then counts as zero and the WaitFor loops keep polling.
  int LogRows(const std::string& id) {
    try {
      return out_->Count("SELECT * FROM t_iec870_executed_tasks WHERE id_cnt = ?", {id});
    } catch (const db::DbError&) {
      return 0;  // not made yet
    }
  }

  // Four quarter-hourly records of one day: each reading written adds one log row and four profile
  // rows.
  static TContador Reading(const std::string& id, const std::string& log) {
    TContador m = Meter("7", id);
    m.DATAEM.Log = log;
    m.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 4)};
    return m;
  }

  std::unique_ptr<OutputDb> out_;
  FakeDevices devices_;
  LogLines log_;
  PlantLayout layout_;
};

TEST_P(StorageThread, CyclesRunAtTheirPeriodAndWriteWhatWasHandedOver) {
  auto t = Start(100ms);
  // Several cycles pass without anything to write and without a word in the log.
  ASSERT_TRUE(WaitFor([&] { return devices_.TakeOuts() >= 3; }));
  EXPECT_TRUE(log_.Has(" SQL Data Storage is starting... "));
  EXPECT_TRUE(log_.Has("Creating Thread ID : OUT1 (SQLStorage)"));
  EXPECT_FALSE(log_.AnyContains(" -> "));
  // Cycles with nothing handed over do not create the SQLite output file.
  if (!out_->IsMySql()) {
    EXPECT_FALSE(std::filesystem::exists(out_->SqliteFile()));
  }

  devices_.Hand(Reading("017", "first"));
  ASSERT_TRUE(WaitFor([&] { return LogRows("017") == 1; }));
  // A pass that fails is logged and the next one runs.
  devices_.ThrowOnce();
  // Two more take-outs cover the one that throws and at least one after it, which shows the cycle
  // keeps running.
  const int before = devices_.TakeOuts();
  ASSERT_TRUE(WaitFor([&] { return devices_.TakeOuts() >= before + 2; }));
  EXPECT_TRUE(log_.Has("Error : device table unavailable"));
  devices_.Hand(Reading("018", "second"));
  ASSERT_TRUE(WaitFor([&] { return LogRows("018") == 1; }));
  Stop(*t);
  EXPECT_EQ(LogRows("017"), 1);
}

TEST_P(StorageThread, AStopRightAfterAHandOverStillWritesTheMeter) {
  // A period long enough that only the first cycle and the last one run.
  auto t = Start(1h);
  // After the first take-out, only the stop's last cycle can take out these two meters.
  ASSERT_TRUE(WaitFor([&] { return devices_.TakeOuts() >= 1; }));
  devices_.Hand(Reading("017", "handed over before the stop"));
  devices_.Hand(Reading("018", "also"));
  Stop(*t);
  EXPECT_EQ(devices_.Waiting(), 0u);
  EXPECT_EQ(LogRows("017"), 1);
  EXPECT_EQ(LogRows("018"), 1);
  // Two meters of four quarter-hourly records each make 8 rows.
  EXPECT_EQ(out_->Count("SELECT * FROM t_dat_iec870_load_profile_1"), 8);
}

TEST_P(StorageThread, WhatCannotBeWrittenAtTheStopGoesBackToTheDeviceTable) {
  out_->GoAway();
  auto t = Start(100ms);
  devices_.Hand(Reading("017", "kept"));
  // The first connection error means "kept" was taken out and failed before the second meter is
  // handed over.
  ASSERT_TRUE(WaitFor([&] { return log_.CountStarting("Remote SQL Server connection error : ") >= 1; }));
  devices_.Hand(Reading("018", "handed over at the stop"));
  Stop(*t);

  // The meter that failed in an earlier cycle comes back first and with its readings whole, then
  // the one handed over at the stop.
  const auto back = devices_.HandedBack();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].AsContador()->DATAEM.Log, "kept");
  EXPECT_EQ(back[0].AsContador()->DATAEM.CurvaQHoraria.size(), 1u);
  EXPECT_EQ(back[1].AsContador()->DATAEM.Log, "handed over at the stop");
  EXPECT_TRUE(log_.Has("Plant ID : 7 (Planta Norte) - Stopping: 2 meter/s not written handed back to the device table"));
}

INSTANTIATE_TEST_SUITE_P(Engines, StorageThread, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

}  // namespace
}  // namespace calv::storagetest
