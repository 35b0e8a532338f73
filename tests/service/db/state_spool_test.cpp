// The spool of a meter state file: a try's readings and the meter's progress are kept
// together or not at all, and the storage side reads its own plant's rows in order, sets a
// row aside and removes what the output database has.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/sqlite_data.h"
#include "service/db/db_test_support.h"

namespace calv {
namespace {

using db::testing::TempDir;

// The curve date moves with tries, so Progress(1) and Progress(2) differ in more than the count.
// Dates are given as raw day numbers.
TMeterProgress Progress(int tries) {
  TMeterProgress p;
  p.fecha_ult_intento = 45360;
  p.fecha_ult_curva_3 = 45359 + tries;
  p.intentos_dia = tries;
  return p;
}

// Every row gets the same created text, which the reads below compare verbatim.
TSpoolRow Row(const std::string& plant, const std::string& key, std::string payload) {
  TSpoolRow r;
  r.plantId = plant;
  r.meterKey = key;
  r.payload = std::move(payload);
  r.created = "12/03/2024 06:00:00";
  return r;
}

std::unique_ptr<db::Connection> Other(const std::string& file) {
  return db::CreateConnection({"Database=" + file, "OpenMode=ReadWrite", "BusyTimeout=100", "DriverID=SQLite"});
}

// ASSERT in SetUp stops a test whose state file or spool could not be set up.
class StateSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(file_.SQLiteInit(), "OK");
    ASSERT_TRUE(file_.SpoolInit()) << file_.Errmsg;
  }
  // The count uses a separate connection and covers every plant, including rows set aside.
  int SpoolCount() { return static_cast<int>(Other(file_.DBName)->Query("SELECT id FROM PendingReadings").RowCount()); }
  // The fourth argument to SpoolRows, 1000, is the largest payload read; longer payloads are
  // reported as unreadable.
  std::vector<int64_t> Ids(const std::string& plant, int64_t after = 0, size_t limit = 100) {
    std::vector<TSpoolRow> rows;
    EXPECT_TRUE(file_.SpoolRows(plant, after, limit, 1000, rows)) << file_.Errmsg;
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
  }

  TempDir dir_;
  // dir_ is declared before file_, so it already exists when file_ takes its path.
  TSQLiteData file_{MeterStateFileName(dir_.Path().string(), "1", "P"), 100};
};

TEST_F(StateSpool, ATryIsKeptWholeOrNotAtAll) {
  // Bytes of any value travel unchanged.
  const std::string payload("CSPL\x01\0\xff'x", 9);
  const TSpoolRow row = Row("P", "CON7", payload);
  {
    auto lock = Other(file_.DBName);
    lock->Execute("BEGIN EXCLUSIVE");
    // With the file locked, SaveTry fails, and the checks after COMMIT show that neither the
    // progress row nor the spool row was written.
    EXPECT_FALSE(file_.SaveTry("CON7", Progress(1), &row));
    EXPECT_FALSE(file_.Errmsg.empty());
    lock->Execute("COMMIT");
  }
  TMeterProgress saved;
  EXPECT_EQ(file_.getMeter("CON7", saved), TMeterRowResult::NoRow);
  EXPECT_EQ(SpoolCount(), 0);

  ASSERT_TRUE(file_.SaveTry("CON7", Progress(1), &row)) << file_.Errmsg;
  ASSERT_EQ(file_.getMeter("CON7", saved), TMeterRowResult::Found);
  EXPECT_EQ(saved, Progress(1));
  std::vector<TSpoolRow> rows;
  ASSERT_TRUE(file_.SpoolRows("P", 0, 10, 1000, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, payload);
  EXPECT_EQ(rows[0].meterKey, "CON7");
  EXPECT_EQ(rows[0].plantId, "P");
  EXPECT_EQ(rows[0].created, "12/03/2024 06:00:00");
  // An empty unreadable text marks a row that was read in full.
  EXPECT_EQ(rows[0].unreadable, "");

  // Progress alone (a try with nothing to spool, or progress written again later).
  ASSERT_TRUE(file_.SaveTry("CON7", Progress(2), nullptr));
  ASSERT_EQ(file_.getMeter("CON7", saved), TMeterRowResult::Found);
  EXPECT_EQ(saved, Progress(2));
  EXPECT_EQ(SpoolCount(), 1);

  // The progress row failing takes the spool row back with it.
  Other(file_.DBName)->Execute("DROP TABLE EmeterData; CREATE VIEW EmeterData AS SELECT 1 AS cod_id_unique;");
  EXPECT_FALSE(file_.SaveTry("CON7", Progress(3), &row));
  // The spool count stays 1, so the new spool row went back out with the failed progress write.
  EXPECT_EQ(SpoolCount(), 1);
}

TEST_F(StateSpool, RowsOfThePlantInOrderWithoutThoseSetAside) {
  // Ids are given in insertion order, 1 to 6. P_1 is its own plant, so the plant match is exact;
  // an underscore there is no wildcard.
  for (const auto& [plant, key] : std::vector<std::pair<std::string, std::string>>{
           {"P", "CON1"}, {"Q", "CON9"}, {"P", "CON2"}, {"P", "CON1"}, {"P_1", "CON3"}, {"P", "CON3"}}) {
    const TSpoolRow row = Row(plant, key, "payload of " + key);
    ASSERT_TRUE(file_.SaveTry(key, Progress(1), &row)) << file_.Errmsg;
  }
  EXPECT_EQ(Ids("P"), (std::vector<int64_t>{1, 3, 4, 6}));
  EXPECT_EQ(Ids("Q"), (std::vector<int64_t>{2}));
  // after is exclusive: after=3 gives 4 and 6. The limit of 2 keeps the first two in id order.
  EXPECT_EQ(Ids("P", 3), (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(Ids("P", 0, 2), (std::vector<int64_t>{1, 3}));

  ASSERT_TRUE(file_.SpoolSetAside(3));
  EXPECT_EQ(Ids("P"), (std::vector<int64_t>{1, 4, 6}));
  ASSERT_TRUE(file_.SpoolDelete({1, 4}));
  EXPECT_EQ(Ids("P"), (std::vector<int64_t>{6}));
  // Rows 2 (Q), 3 (set aside), 5 (P_1) and 6 remain.
  EXPECT_EQ(SpoolCount(), 4) << "other plants' rows and the row set aside stay";

  bool has = false;
  ASSERT_TRUE(file_.SpoolHasRows("P", has));
  EXPECT_TRUE(has);
  ASSERT_TRUE(file_.SpoolDelete({6}));
  ASSERT_TRUE(file_.SpoolHasRows("P", has));
  EXPECT_FALSE(has) << "a row set aside is not waiting";
  ASSERT_TRUE(file_.SpoolHasRows("Q", has));
  EXPECT_TRUE(has);

  // A payload longer than the reader takes is not read; a batch ends before the row that
  // would take it beyond its bytes, but never empty.
  const TSpoolRow big = Row("Q", "CON9", std::string(2000, 'b'));
  ASSERT_TRUE(file_.SaveTry("CON9", Progress(1), &big));
  ASSERT_TRUE(file_.SaveTry("CON9", Progress(1), &big));
  std::vector<TSpoolRow> rows;
  // With a 1999-byte cap, both 2000-byte rows come back with no payload and a reason, so they are
  // not lost.
  ASSERT_TRUE(file_.SpoolRows("Q", 2, 10, 1999, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].unreadable, "payload of more than 1999 bytes");
  EXPECT_TRUE(rows[0].payload.empty());
  // The sixth argument, 3000, is a byte budget for the batch: 2000 + 2000 is more than 3000, so
  // only row 7 comes.
  ASSERT_TRUE(file_.SpoolRows("Q", 2, 10, 2000, rows, 3000));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, big.payload);
  // Starting from 0, row 2's 15-byte payload plus row 7's 2000 bytes fit within 3000, and row 8
  // would not.
  ASSERT_TRUE(file_.SpoolRows("Q", 0, 10, 2000, rows, 3000));
  EXPECT_EQ(rows.size(), 2u) << "the small row and the first big one";
}

TEST_F(StateSpool, ARowWithATextBeyondItsLimitIsNotRead) {
  struct Case {
    std::string key, created, unreadable;
  };
  // The limits are 512 bytes for the key and 64 for the time. The third case sits exactly at both
  // and reads normally.
  for (const Case& c : {Case{std::string(600, 'k'), "12/03/2024 06:00:00", "meter key of more than 512 bytes"},
                        Case{"CON7", std::string(100, 't'), "time of more than 64 bytes"},
                        Case{std::string(512, 'k'), std::string(64, 't'), ""}}) {
    SCOPED_TRACE(c.unreadable);
    // The spool is emptied between cases, so each case reads exactly its own row.
    Other(file_.DBName)->Execute("DELETE FROM PendingReadings");
    TSpoolRow row = Row("P", c.key, "payload");
    row.created = c.created;
    // The spool row keeps its own meter key; the first argument names only the progress row.
    ASSERT_TRUE(file_.SaveTry("CON7", Progress(1), &row)) << file_.Errmsg;
    std::vector<TSpoolRow> rows;
    ASSERT_TRUE(file_.SpoolRows("P", 0, 10, 1000, rows)) << file_.Errmsg;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].unreadable, c.unreadable);
    EXPECT_EQ(rows[0].payload, c.unreadable.empty() ? "payload" : "");
    // Even for an unreadable row, the key and time come back bounded by one byte past their
    // limits.
    EXPECT_LE(rows[0].meterKey.size(), 513u);
    EXPECT_LE(rows[0].created.size(), 65u);
  }
}

// A row the output refused is passed over by the run that found it out, and only by it;
// settling removes and marks in one go.
TEST_F(StateSpool, ARefusedRowWaitsForTheNextRun) {
  for (const char* key : {"CON1", "CON2", "CON3"}) {
    const TSpoolRow row = Row("P", key, std::string("payload of ") + key);
    ASSERT_TRUE(file_.SaveTry(key, Progress(1), &row)) << file_.Errmsg;
  }
  file_.SpoolRun = 7;
  // SpoolSettle deletes id 1 and records a refusal text for id 2 against run 7.
  ASSERT_TRUE(file_.SpoolSettle({1}, {{2, "Out of range value for column 'e_act_imp'"}})) << file_.Errmsg;
  EXPECT_EQ(Ids("P"), (std::vector<int64_t>{3}));
  EXPECT_EQ(Other(file_.DBName)->Query("SELECT refused FROM PendingReadings WHERE id = 2")[0].AsString("refused"),
            "Out of range value for column 'e_act_imp'");
  ASSERT_TRUE(file_.SpoolDelete({3}));
  bool has = true;
  ASSERT_TRUE(file_.SpoolHasRows("P", has));
  EXPECT_FALSE(has) << "only a row this run refused is left";
  file_.SpoolRun = 8;
  // Another run number, 8 or 0, sees the refused row again.
  EXPECT_EQ(Ids("P"), (std::vector<int64_t>{2}));
  ASSERT_TRUE(file_.SpoolHasRows("P", has));
  EXPECT_TRUE(has);
  file_.SpoolRun = 0;
  EXPECT_EQ(Ids("P"), (std::vector<int64_t>{2}));
}

// A file whose spool an older version made opens as it is, and gains the refusal's columns.
TEST(StateSpoolFiles, AnOlderSpoolIsReadAndCanKeepARefusal) {
  TempDir dir;
  const std::string name = MeterStateFileName(dir.Path().string(), "1", "P");
  {
    // The older table has no refusal columns.
    TSQLiteData older(name);
    ASSERT_EQ(older.SQLiteInit(), "OK");
    ASSERT_TRUE(older.ExecESQLiteCommand(
        "CREATE TABLE `PendingReadings` (`id` INTEGER PRIMARY KEY AUTOINCREMENT, `cod_id_group` TEXT NOT NULL, "
        "`cod_id_unique` TEXT NOT NULL, `payload` BLOB NOT NULL, `created` TEXT, `set_aside` INTEGER NOT NULL "
        "DEFAULT 0);"));
    ASSERT_TRUE(older.ExecESQLiteCommand("INSERT INTO `PendingReadings` (`cod_id_group`,`cod_id_unique`,`payload`,"
                                         "`created`) VALUES ('P', 'CON1', 'old payload', '12/03/2024 06:00:00')"));
  }
  // The third constructor argument, false, gives the storage side, which does not create the file
  // (see the next test).
  TSQLiteData storage(name, 100, false);
  storage.SpoolRun = 3;
  bool has = false;
  ASSERT_TRUE(storage.SpoolHasRows("P", has)) << storage.Errmsg;
  EXPECT_TRUE(has);
  std::vector<TSpoolRow> rows;
  ASSERT_TRUE(storage.SpoolRows("P", 0, 10, 1000, rows)) << storage.Errmsg;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, "old payload");
  // Recording a refusal works on the older table; the test's own comment says it gains the
  // refusal's columns.
  ASSERT_TRUE(storage.SpoolSettle({}, {{rows[0].id, "refused"}})) << storage.Errmsg;
  ASSERT_TRUE(storage.SpoolHasRows("P", has));
  EXPECT_FALSE(has);
  // The reader of the new version keeps spooling into it.
  TSQLiteData reader(name);
  ASSERT_TRUE(reader.SpoolInit()) << reader.Errmsg;
  const TSpoolRow row = Row("P", "CON1", "new payload");
  ASSERT_TRUE(reader.SaveTry("CON1", Progress(1), &row)) << reader.Errmsg;
  // Reading from 0 under run 3 passes over the old row refused in this run and returns only the
  // new one.
  ASSERT_TRUE(storage.SpoolRows("P", 0, 10, 1000, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, "new payload");
}

TEST(StateSpoolFiles, TheStorageSideNeitherMakesFilesNorNeedsTheSpoolTable) {
  TempDir dir;
  const std::string name = MeterStateFileName(dir.Path().string(), "1", "P");
  bool has = true;
  {
    TSQLiteData missing(name, 100, false);
    // On the storage side, a missing file makes both calls fail, and none is created.
    EXPECT_FALSE(missing.SpoolHasRows("P", has));
    std::vector<TSpoolRow> rows;
    EXPECT_FALSE(missing.SpoolRows("P", 0, 10, 1000, rows));
    EXPECT_FALSE(std::filesystem::exists(missing.DBName));
  }
  // A file of a version that kept no spool.
  TSQLiteData older(name);
  ASSERT_EQ(older.SQLiteInit(), "OK");
  TSQLiteData storage(name, 100, false);
  // A file without the spool table is reported as having no rows; has, which started true, is set
  // to false.
  ASSERT_TRUE(storage.SpoolHasRows("P", has)) << storage.Errmsg;
  EXPECT_FALSE(has);
}

}  // namespace
}  // namespace calv
