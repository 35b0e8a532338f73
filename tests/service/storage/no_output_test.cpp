// A plant whose output definition the configuration could not use (or that names none) has an
// output definition without identifier. Its storage thread connects to nothing, not even to
// what such a definition would give (MySQL on this machine): the readings wait in their spools
// and in memory, and land in the database the plant names once its row is mended.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/storage/storage_test_support.h"
#include "storage/output_rows.h"
#include "storage/sql_data.h"
#include "support/worker_lines.h"

namespace calv::storagetest {
namespace {

TEmeter870_data Try(const std::string& log, int minute) {
  TEmeter870_data d;
  d.Log = log;
  d.TIMESTAMP = 45356.25 + minute / 1440.0;  // 05/03/2024 06:mm
  TDataCurvaHoraria h{};
  h[static_cast<std::size_t>(minute)] = Record("2024-03-04 0" + std::to_string(minute) + ":00:00", minute);
  d.CurvaHoraria = {h};
  return d;
}

class NoOutput : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    layout_.meters = {{"017", ""}, {"019", ""}};
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    if (!out_) GTEST_SKIP() << why;
  }

  // The plant's storage thread with `output`; every connection it makes is counted.
  std::unique_ptr<TSQLData> Make(const TSql_config& output) {
    const TReaderGroup plant = MakePlant(layout_, output);
    TStorageOptions options;
    options.Connect = [this](const std::vector<std::string>& params) {
      connected_.push_back(params);
      return db::CreateConnection(params);
    };
    return std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_,
                                      options);
  }

  int Tasks(const std::string& log) {
    return out_->Count(std::string("SELECT * FROM ") + kTableTasks + " WHERE log = ?", {db::Value(log)});
  }

  std::unique_ptr<OutputDb> out_;
  PlantLayout layout_;
  FakeDevices devices_;
  std::vector<std::vector<std::string>> connected_;
  LogLines log_;
  test::LogFileLines file_;
};

TEST_P(NoOutput, ReadingsWaitAndLandInTheNamedDatabaseOnceTheRowIsMended) {
  const std::string file = MeterStateFileName(out_->Folder(), "1", "7");
  SpoolTry(file, "7", "017", Try("spooled try of 017", 1));
  TContador held = Meter("7", "019");
  held.DATAEM = Try("try of 019 in memory", 2);
  devices_.Hand(held);

  // What the loader leaves for an output row it cannot read.
  auto s = Make(TSql_config{});
  ASSERT_TRUE(s->PrepareOutput());
  s->Do_Stuff();
  SpoolTry(file, "7", "017", Try("second spooled try of 017", 3));
  TContador notice = Meter("7", "017");
  notice.SpoolFile = file;
  devices_.Hand(notice);
  s->Do_Stuff();
  EXPECT_TRUE(connected_.empty()) << "connected to " << connected_[0][0];
  EXPECT_EQ(SpoolLeft(file), 2);
  EXPECT_EQ(s->PendingMeters(), 1u);
  EXPECT_TRUE(log_.Has("No usable output DB is named for this plant: readings are kept until one is"));
  // The configuration said it; the storage thread adds no outage of its own.
  EXPECT_TRUE(file_.Lines().empty());
  s->StoreBeforeEnd();
  s.reset();
  EXPECT_TRUE(connected_.empty());
  EXPECT_EQ(devices_.HandedBack().size(), 1u);

  // The row mended, the plant starts again with the output it names.
  auto next = Make(out_->Config());
  ASSERT_TRUE(next->PrepareOutput());
  next->Do_Stuff();
  ASSERT_FALSE(connected_.empty());
  const std::string named = "Database=" + (out_->IsMySql() ? out_->Config().DATABASE : out_->SqliteFile());
  for (const auto& params : connected_) EXPECT_EQ(params.at(0), named);
  EXPECT_EQ(SpoolLeft(file), 0);
  EXPECT_EQ(next->PendingMeters(), 0u);
  for (const char* log : {"spooled try of 017", "second spooled try of 017", "try of 019 in memory"}) {
    EXPECT_EQ(Tasks(log), 1) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, NoOutput, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

}  // namespace
}  // namespace calv::storagetest
