// The storage thread empties the spools of its plant's meter state files: every spooled try
// lands once, a row leaves the spool only after the output database has it, nothing of a
// spool is held in memory while the output is away, and a row that cannot be read or belongs
// elsewhere never blocks the rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite_data.h"
#include "model/spool_payload.h"
#include "service/storage/storage_test_support.h"
#include "storage/output_rows.h"
#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "support/worker_lines.h"

namespace calv::storagetest {
namespace {

// One try of a meter as a reader spools it: `n` quarter-hourly records of the day from 00:00,
// the day's daily record and a log.
TEmeter870_data Try(int n, const std::string& log, int32_t base = 100, const std::string& day = "2024-03-04") {
  TEmeter870_data d;
  d.Log = log;
  d.CurvaQHoraria = {QuarterDay(day, n, base)};
  d.CurvaDiaria = {Record(day + " 00:00:00", base)};
  return d;
}

// An output database that takes its time over every statement, by the storage thread's clock.
class SlowConnection : public ForwardingConnection {
 public:
  static constexpr auto kStatementTime = std::chrono::milliseconds(20);
  SlowConnection(std::unique_ptr<db::Connection> inner, FakeSteadyClock& clock, std::atomic<int>& statements)
      : ForwardingConnection(std::move(inner)), clock_(clock), statements_(statements) {}
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    clock_.Advance(kStatementTime);
    ++statements_;
    return Inner().Execute(sql, params);
  }

 private:
  FakeSteadyClock& clock_;
  std::atomic<int>& statements_;
};

class SpoolDrain : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    out_ = OutputDb::Make(GetParam(), &why);
    if (!out_) GTEST_SKIP() << why;
    layout_.meters = {{"017", ""}, {"018", ""}};
  }

  std::unique_ptr<TSQLData> Make(TStorageOptions options = {}) {
    const TReaderGroup plant = MakePlant(layout_, out_->Config());
    // A locked SQLite output fails fast rather than after the engine's usual wait.
    options.Connect = [](std::vector<std::string> params) {
      params.insert(params.begin(), "BusyTimeout=100");
      return db::CreateConnection(params);
    };
    return std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_,
                                      options);
  }

  // A thread whose output takes its time over every statement.
  std::unique_ptr<TSQLData> MakeSlow() {
    const TReaderGroup plant = MakePlant(layout_, out_->Config());
    TStorageOptions options;
    options.Clock = clock_.Function();
    // The while is this clock's alone: the real waits' bound must not end it first.
    options.StopWaitLimit = std::chrono::minutes(1);
    options.Connect = [this](const std::vector<std::string>& params) {
      return std::make_unique<SlowConnection>(db::CreateConnection(params), clock_, statements_);
    };
    return std::make_unique<TSQLData>(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_,
                                      options);
  }

  // The meter state file of connection `conx` of plant `plant`, as a reader keeps it.
  std::string File(const std::string& conx, const std::string& plant = "7") const {
    return MeterStateFileName(out_->Folder(), conx, plant);
  }
  void Spool(const std::string& file, const std::string& plant, const std::string& id, const TEmeter870_data& d) {
    SpoolTry(file, plant, id, d);
  }
  void SpoolRaw(const std::string& file, const std::string& plant, const std::string& key, const std::string& payload) {
    TSQLiteData state(file);
    ASSERT_EQ(state.SQLiteInit(), "OK");
    ASSERT_TRUE(state.SpoolInit());
    TSpoolRow row;
    row.plantId = plant;
    row.meterKey = key;
    row.payload = payload;
    row.created = "05/03/2024 06:00:00";
    ASSERT_TRUE(state.SaveTry(key, TMeterProgress{}, &row)) << state.Errmsg;
  }
  int Left(const std::string& file) { return SpoolLeft(file); }
  int Rows(const std::string& table, const std::string& where = "") {
    return out_->Count("SELECT * FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }
  // A reader's notice: the meter's state, no readings, the file that has them.
  void Notice(const std::string& id, const std::string& file) {
    TContador m = Meter("7", id);
    m.SpoolFile = file;
    devices_.Hand(m);
  }
  // Makes the output unreachable (a file that is no database, or no database on the server)
  // and back.
  void OutputAway() { out_->GoAway(); }
  void OutputBack() { out_->ComeBack(); }

  std::unique_ptr<OutputDb> out_;
  FakeDevices devices_;
  LogLines log_;
  PlantLayout layout_;
  FakeSteadyClock clock_;
  std::atomic<int> statements_{0};  // run on a slow output
};

TEST_P(SpoolDrain, SpooledTriesLandOnceAndLeaveTheSpool) {
  // Left by a reader of an earlier run, in the files of two connections (one of them no
  // longer configured) and of another plant whose identifier makes an alike file name.
  Spool(File("1"), "7", "017", Try(4, "first try of 017"));
  Spool(File("1"), "7", "018", Try(8, "first try of 018"));
  Spool(File("1"), "9", "017", Try(8, "another plant's"));
  Spool(File("old"), "7", "017", Try(8, "second try of 017", 200));
  Spool(File("1_7", "9"), "9", "018", Try(8, "another plant's file"));
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  s->Do_Stuff();

  EXPECT_EQ(Rows(kTableTasks), 3);
  for (const char* log : {"first try of 017", "first try of 018", "second try of 017"}) {
    EXPECT_EQ(Rows(kTableTasks, std::string("log = '") + log + "'"), 1) << log;
  }
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '017'"), 8);
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '018'"), 8);
  EXPECT_EQ(Rows(kTableDaily), 2) << "a day's record twice is one row";
  EXPECT_EQ(Left(File("1")), 1) << "the other plant's row stays";
  EXPECT_EQ(Left(File("old")), 0);
  EXPECT_EQ(Left(File("1_7", "9")), 1);
  EXPECT_EQ(s->PendingMeters(), 0u);
  EXPECT_EQ(s->SpoolFilesKnown(), 0u);

  // A later try: the reader's notice names the file, and only the new row is written.
  Spool(File("1"), "7", "018", Try(8, "second try of 018", 300, "2024-03-05"));
  Notice("018", File("1"));
  s->Do_Stuff();
  EXPECT_EQ(Rows(kTableTasks), 4);
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = '018'"), 16);
  EXPECT_EQ(Left(File("1")), 1);

  // Nothing new: no connection, nothing logged.
  log_.Clear();
  s->Do_Stuff();
  EXPECT_TRUE(log_.All().empty());
  EXPECT_EQ(Rows(kTableTasks), 4);
}

// A meter's readings go by its whole key: one holding a NUL is not cut there and dropped as a
// meter the plant no longer has, and characters of two and three bytes land as they are.
// Readings of a meter the plant no longer has are dropped, which the log file hears of once.
TEST_P(SpoolDrain, EveryMeterThePlantHasKeepsItsReadingsWhole) {
  const std::string nul("A\0B", 3);
  const std::string accents = "M\xC3\xA9\xE2\x82\xAC";  // "Mé€"
  layout_.meters = {{nul, ""}, {accents, ""}};
  Spool(File("1"), "7", accents, Try(4, "try of M\xC3\xA9\xE2\x82\xAC"));
  Spool(File("1"), "7", nul, Try(4, "try of A?B"));
  Spool(File("1"), "7", "099", Try(4, "try of a meter gone"));
  Spool(File("1"), "7", "099", Try(4, "another try of a meter gone", 200, "2024-03-05"));
  test::LogFileLines file;
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  s->Do_Stuff();

  EXPECT_EQ(Rows(kTableTasks), 2);
  EXPECT_EQ(Rows(kTableTasks, "log = 'try of A?B'"), 1);
  EXPECT_EQ(Rows(kTableQuarterHourly, "id_cnt = 'A'"), 0);
  EXPECT_EQ(out_->Count("SELECT * FROM " + std::string(kTableQuarterHourly) + " WHERE id_cnt = ?", {accents}), 4);
  EXPECT_EQ(out_->Count("SELECT * FROM " + std::string(kTableDaily) + " WHERE id_cnt = ?", {accents}), 1);
  EXPECT_EQ(Left(File("1")), 0);
  const std::string dropped =
      "Spool " + File("1") + ".sqlite3: readings of meter 099 dropped, the plant no longer has the meter";
  const std::vector<std::string> told = file.Lines();
  EXPECT_EQ(std::count(told.begin(), told.end(), dropped), 1);
  EXPECT_EQ(log_.Count(dropped), 2);
}

TEST_P(SpoolDrain, WhileTheOutputIsAwayTheRowsWaitInTheSpool) {
  Spool(File("1"), "7", "017", Try(8, "first"));
  OutputAway();
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  s->Do_Stuff();
  Spool(File("1"), "7", "017", Try(8, "second", 200));
  Notice("017", File("1"));
  s->Do_Stuff();
  EXPECT_EQ(log_.CountStarting("Remote SQL Server connection error : "), 2);
  EXPECT_EQ(log_.Count("Output DB not reached: 1 spool/s of readings kept to be written in the next cycle"), 2);
  EXPECT_EQ(s->PendingMeters(), 0u) << "nothing of a spool is held in memory";
  EXPECT_EQ(Left(File("1")), 2);

  // At the stop nothing of the spool goes to the device table: it waits in the file for
  // the plant's next storage thread.
  s->StoreBeforeEnd();
  EXPECT_TRUE(devices_.HandedBack().empty());
  EXPECT_EQ(Left(File("1")), 2);

  OutputBack();
  auto next = Make();
  ASSERT_TRUE(next->PrepareOutput());
  next->Do_Stuff();
  EXPECT_EQ(Rows(kTableTasks), 2);
  EXPECT_EQ(Rows(kTableQuarterHourly), 8) << "the same quarters twice are one row each";
  EXPECT_EQ(Left(File("1")), 0);
}

TEST_P(SpoolDrain, ARowThatCannotBeStoredNeverBlocksTheOthers) {
  Spool(File("1"), "7", "017", Try(4, "before"));
  std::string damaged = *EncodeSpooledTry("017", Try(4, "damaged"));
  damaged.pop_back();
  SpoolRaw(File("1"), "7", "CON017", damaged);
  Spool(File("1"), "7", "099", Try(4, "of a meter the plant no longer has"));
  Spool(File("1"), "7", "018", Try(4, "after"));
  auto s = Make();
  ASSERT_TRUE(s->PrepareOutput());
  s->Do_Stuff();
  EXPECT_EQ(Rows(kTableTasks), 2);
  EXPECT_EQ(Rows(kTableTasks, "log = 'after'"), 1);
  EXPECT_EQ(Rows(kTableTasks, "id_cnt = '099'"), 0);
  std::string id, why;
  TEmeter870_data ignored;
  ASSERT_FALSE(DecodeSpooledTry(damaged, id, ignored, &why));
  const std::string spool = "Spool " + File("1") + ".sqlite3: ";
  EXPECT_EQ(log_.Count(spool + "readings of meter key CON017 of 05/03/2024 06:00:00 cannot be read (" + why +
                       "), set aside"),
            1);
  EXPECT_EQ(log_.Count(spool + "readings of meter 099 dropped, the plant no longer has the meter"), 1);
  // The damaged row is kept, out of the way, and not tried again.
  auto c = db::CreateConnection({"Database=" + File("1") + ".sqlite3", "DriverID=SQLite"});
  EXPECT_EQ(c->Query("SELECT id FROM PendingReadings WHERE set_aside = 1").RowCount(), 1u);
  EXPECT_EQ(Left(File("1")), 0);
  Notice("017", File("1"));
  s->Do_Stuff();
  EXPECT_EQ(log_.CountStarting("Spool " + File("1") + ".sqlite3: readings of meter key CON017"), 1);
}

// A connection lost part-way through the spool: what was committed leaves the spool, the
// rest is written whole in the next cycle.
TEST_P(SpoolDrain, AConnectionLostPartWayWritesEachTryOnce) {
  for (int i = 0; i < 4; ++i) Spool(File("1"), "7", "017", Try(4, "try " + std::to_string(i), 100 * i));
  FlakyConnection* flaky = nullptr;
  const TReaderGroup plant = MakePlant(layout_, out_->Config());
  TStorageOptions options = FlakyOptions(flaky, *out_);
  options.StatementsPerCommit = 1;
  TSQLData s(StorageIdentity(plant), plant, out_->Folder(), out_->Folder(), devices_, options);
  ASSERT_TRUE(s.PrepareOutput());
  // Six CREATE TABLE, the indexes (MySQL builds them on a connection of its own), then BEGIN,
  // the six statements of the first try, COMMIT, BEGIN and three statements of the second.
  const int indexes = GetParam() == Engine::MySQL ? 0 : static_cast<int>(OutputIndexes().size());
  flaky->FailAfter(6 + indexes + 1 + 6 + 1 + 1 + 3);
  s.Do_Stuff();
  EXPECT_EQ(Rows(kTableTasks), 1);
  EXPECT_EQ(Left(File("1")), 3);
  s.Do_Stuff();
  EXPECT_EQ(Rows(kTableTasks), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Rows(kTableTasks, "log = 'try " + std::to_string(i) + "'"), 1);
  EXPECT_EQ(Left(File("1")), 0);
}

// The last cycle of a stopping thread empties spools for a short while in all, not that
// long for each spool: a plant of many connections stops as soon as one of few.
TEST_P(SpoolDrain, TheStopEmptiesSpoolsForAShortWhileInAll) {
  const std::vector<std::string> files = {File("1"), File("2"), File("3")};
  constexpr int kTries = 60;  // more than the stop's while takes on a slow output
  for (const std::string& file : files) {
    for (int i = 0; i < kTries; ++i) {
      TEmeter870_data d;
      d.Log = file + " try " + std::to_string(i);
      Spool(file, "7", i % 2 == 0 ? "017" : "018", d);
    }
  }
  std::unique_ptr<TSQLData> s = MakeSlow();
  ASSERT_TRUE(s->PrepareOutput());
  s->StoreBeforeEnd();

  EXPECT_GT(Rows(kTableTasks), 0);
  EXPECT_LT(Left(files[0]), kTries);
  EXPECT_EQ(Left(files[1]), kTries) << "the while was over before the second spool";
  EXPECT_EQ(Left(files[2]), kTries);
  EXPECT_EQ(Rows(kTableTasks), 3 * kTries - Left(files[0]) - Left(files[1]) - Left(files[2]));
  EXPECT_TRUE(log_.Has("Plant ID : 7 (Planta Norte) - Stopping: readings kept in 3 spool/s wait for the next start"));
}

// Another program holds a state file: its write lock (the output gets the try, the file cannot
// let the row go) or the whole file. The cycle waits for the file once, not in every cycle;
// the try keeps one log row however often it is written, also by the plant's next storage
// thread (as after a kill between the output's commit and the spool's delete); and once the
// file is free the row is stored and goes.
TEST_P(SpoolDrain, AHeldStateFileCostsItsWaitOnceAndItsTryKeepsOneLogRow) {
  struct Hold {
    const char* what;
    const char* conx;
    const char* take;
    int storedWhileHeld;
  };
  for (const Hold& h : {Hold{"its write lock", "1", "BEGIN IMMEDIATE", 1},
                        Hold{"all of it", "2", "BEGIN EXCLUSIVE", 0}}) {
    SCOPED_TRACE(h.what);
    const std::string file = File(h.conx);
    const std::string log = std::string("try kept while another program holds ") + h.what;
    TEmeter870_data d = Try(4, log);
    d.TIMESTAMP = 45356.25;
    Spool(file, "7", "017", d);
    auto other = db::CreateConnection({"Database=" + file + ".sqlite3", "DriverID=SQLite"});
    other->Execute(h.take);
    TStorageOptions options;
    // Long enough that a cycle that waits for the file again stands out from a slow one on a
    // busy machine.
    options.StateFileBusyTimeoutMs = 2000;
    auto s = Make(options);
    ASSERT_TRUE(s->PrepareOutput());
    s->Do_Stuff();
    const std::string logRows = "log = '" + log + "'";
    EXPECT_EQ(Rows(kTableTasks, logRows), h.storedWhileHeld);
    for (int cycle = 2; cycle <= 3; ++cycle) {
      const auto started = std::chrono::steady_clock::now();
      s->Do_Stuff();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << "cycle " << cycle;
      EXPECT_EQ(Rows(kTableTasks, logRows), h.storedWhileHeld) << "cycle " << cycle;
    }
    s.reset();

    auto next = Make(options);
    ASSERT_TRUE(next->PrepareOutput());
    next->Do_Stuff();
    EXPECT_EQ(Rows(kTableTasks, logRows), h.storedWhileHeld);
    other->Execute("COMMIT");
    next->Do_Stuff();
    EXPECT_EQ(Left(file), 0);
    EXPECT_EQ(Rows(kTableTasks, logRows), 1);
    EXPECT_EQ(Rows(kTableQuarterHourly), 4);
  }
}

// The stop's short while is looked at between statements: one try of many days on a slow
// output does not hold the stop, and the try is written whole by the next start.
TEST_P(SpoolDrain, TheStopsWhileIsLookedAtBetweenStatements) {
  TEmeter870_data d = Try(96, "a long try");
  d.CurvaQHoraria.push_back(QuarterDay("2024-03-05", 24));
  Spool(File("1"), "7", "017", d);
  std::unique_ptr<TSQLData> s = MakeSlow();
  ASSERT_TRUE(s->PrepareOutput());
  s->StoreBeforeEnd();
  // The while ended part-way through the try's statements, not after them.
  const int rows = 1 + 1 + 120;
  EXPECT_LT(statements_.load(), static_cast<int>(CreateTables(out_->Config().SQL_SERVER_TYPE).size()) + 1 + rows);
  EXPECT_EQ(Left(File("1")), 1);
  EXPECT_EQ(Rows(kTableQuarterHourly), 0) << "no part of the try is kept";

  auto next = Make();
  ASSERT_TRUE(next->PrepareOutput());
  next->Do_Stuff();
  EXPECT_EQ(Left(File("1")), 0);
  EXPECT_EQ(Rows(kTableQuarterHourly), 120);
  EXPECT_EQ(Rows(kTableTasks), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, SpoolDrain, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineLabel);

// Tries combined while the output was away keep a log row each, in order.
TEST(SpoolRows, CombinedTriesKeepTheirLogRowsApart) {
  TContador m = Meter("7", "017");
  m.EarlierLogs = {"try 1", "", "try 2"};
  m.DATAEM.Log = "try 3";
  const std::vector<TSqlStatement> s = BuildMeterStatements(m);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], BuildTaskLogInsert("017", "try 1"));
  EXPECT_EQ(s[1], BuildTaskLogInsert("017", "try 2"));
  EXPECT_EQ(s[2], BuildTaskLogInsert("017", "try 3"));
}

}  // namespace
}  // namespace calv::storagetest
