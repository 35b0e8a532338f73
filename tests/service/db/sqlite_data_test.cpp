// The state-file helper and the meter state file: the file format the management program
// shares, older files, and a file that is locked or unreadable.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/db.h"
#include "db/sqlite_data.h"
#include "service/db/db_test_support.h"

namespace calv {
namespace {

using db::testing::TempDir;

// The result of EncodeDateTime is ignored here, so an invalid date would come back as 0.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime v = 0;
  EncodeDateTime({y, mo, d, h, mi, s, 0}, v);
  return v;
}

// Every field has its own value, so a field swapped with another on write or read makes the
// comparison fail.
TMeterProgress Progress() {
  TMeterProgress d;
  d.fecha_ult_intento = At(2024, 3, 5);
  d.fecha_ult_curva_1 = At(2024, 3, 4, 23, 45);
  d.fecha_ult_curva_2 = At(2024, 3, 4, 23, 0);
  d.fecha_ult_curva_3 = At(2024, 3, 4);
  d.fecha_ult_cierre = At(2024, 2, 1);
  d.fecha_ult_evento = At(2024, 3, 5, 6, 7, 8);
  d.intentos_dia = 2;
  return d;
}

void ExpectSameProgress(const TMeterProgress& a, const TMeterProgress& b) { EXPECT_EQ(a, b); }

// Another program's view of the file, as the management program opens it.
std::unique_ptr<db::Connection> Other(const std::string& file) {
  // ReadWrite opens only an existing file, and the 100 ms busy timeout makes a blocked statement
  // fail quickly instead of waiting.
  return db::CreateConnection({"Database=" + file, "OpenMode=ReadWrite", "BusyTimeout=100", "DriverID=SQLite"});
}

// Each test gets a fresh TempDir, so the state files of one test never reach another.
class StateFile : public ::testing::Test {
 protected:
  std::string Base() const { return MeterStateFileName(dir_.Path().string(), "12", "3"); }
  TempDir dir_;
};

TEST_F(StateFile, NameFollowsConnectionAndPlant) {
  // The name joins the folder with IEC870_, the connection and the plant; DBName then adds
  // .sqlite3.
  EXPECT_EQ(MeterStateFileName("/srv/CommonData", "12", "3"), "/srv/CommonData/IEC870_12_3");
  TSQLiteData file(Base());
  EXPECT_EQ(file.DBName, (dir_.Path() / "IEC870_12_3.sqlite3").string());
}

TEST_F(StateFile, ANewFileHasTheTableAndNoRows) {
  TSQLiteData file(Base());
  // SQLiteInit returns "OK" on success and an error text otherwise.
  ASSERT_EQ(file.SQLiteInit(), "OK");
  EXPECT_TRUE(std::filesystem::exists(file.DBName));
  TMeterProgress d = Progress();
  // NoRow leaves the caller's struct as it was, which the next line checks against the filled
  // defaults.
  EXPECT_EQ(file.getMeter("CON17", d), TMeterRowResult::NoRow);
  ExpectSameProgress(d, Progress());

  // The table exactly as other programs expect it.
  auto other = Other(file.DBName);
  const auto rows = other->Query("SELECT sql FROM sqlite_master WHERE name = 'EmeterData'");
  ASSERT_EQ(rows.RowCount(), 1u);
  // The stored CREATE text is compared character for character, including the double blank before
  // PRIMARY KEY.
  EXPECT_EQ(rows[0].AsString("sql"),
            "CREATE TABLE `EmeterData` (`cod_id_unique` TEXT NOT NULL,`fecha_ult_intento` TEXT, "
            "`fecha_ult_curva_1` TEXT, `fecha_ult_curva_2` TEXT, `fecha_ult_curva_3` TEXT, `fecha_ult_cierre` TEXT, "
            "`fecha_ult_evento` TEXT, `intentos_dia` Integer,  PRIMARY KEY (\"cod_id_unique\"))");
}

TEST_F(StateFile, AMeterRowIsWrittenWholeAndReadBack) {
  TSQLiteData file(Base());
  ASSERT_EQ(file.SQLiteInit(), "OK");
  // A quote in a key is a value like any other.
  for (const std::string key : {"CON17", "CON0'1"}) {
    SCOPED_TRACE(key);
    TMeterProgress first = Progress();
    ASSERT_TRUE(file.SetMeter(key, first)) << file.Errmsg;
    TMeterProgress second = first;
    second.fecha_ult_curva_1 = At(2024, 3, 5, 10, 15);
    second.intentos_dia = 3;
    // A second SetMeter on the same key replaces the row; the count of 2 below, for two keys,
    // shows nothing was duplicated.
    ASSERT_TRUE(file.SetMeter(key, second)) << file.Errmsg;

    TMeterProgress back;
    ASSERT_EQ(file.getMeter(key, back), TMeterRowResult::Found) << file.Errmsg;
    ExpectSameProgress(back, second);
  }

  auto other = Other(file.DBName);
  EXPECT_EQ(other->Query("SELECT * FROM EmeterData").RowCount(), 2u);
  // Dates are stored as day-first texts with fixed separators, whatever the locale.
  const auto row = other->Query("SELECT * FROM EmeterData WHERE cod_id_unique = 'CON17'")[0];
  // Dates are written as dd/mm/yyyy hh:mm:ss, with midnight written out in full.
  EXPECT_EQ(row.AsString("fecha_ult_intento"), "05/03/2024 00:00:00");
  EXPECT_EQ(row.AsString("fecha_ult_curva_1"), "05/03/2024 10:15:00");
  EXPECT_EQ(row.AsString("fecha_ult_evento"), "05/03/2024 06:07:08");
  EXPECT_EQ(row.AsInteger("intentos_dia"), 3);
}

TEST_F(StateFile, ValuesWrittenByOtherProgramsReadLeniently) {
  TSQLiteData file(Base());
  ASSERT_EQ(file.SQLiteInit(), "OK");
  auto other = Other(file.DBName);
  // NULLs read as no date and no tries; a text that is no date reads as no date.
  other->Execute("INSERT INTO EmeterData (cod_id_unique, fecha_ult_intento, fecha_ult_curva_1) "
                 "VALUES ('CON1', NULL, 'garbage')");
  // d starts filled, so the zeros below show that getMeter overwrote each field.
  TMeterProgress d = Progress();
  ASSERT_EQ(file.getMeter("CON1", d), TMeterRowResult::Found) << file.Errmsg;
  EXPECT_EQ(d.fecha_ult_intento, 0);
  EXPECT_EQ(d.fecha_ult_curva_1, 0);
  EXPECT_EQ(d.fecha_ult_evento, 0);
  EXPECT_EQ(d.intentos_dia, 0);
}

TEST_F(StateFile, ReadNowResetsTheTriesAndKeepsTheProgress) {
  TSQLiteData file(Base());
  ASSERT_EQ(file.SQLiteInit(), "OK");
  TMeterProgress saved = Progress();
  saved.intentos_dia = 4;
  ASSERT_TRUE(file.SetMeter("CON17", saved));
  ASSERT_TRUE(file.SetMeter("CON18", saved));

  // The management program's "read now" statement, through this connection and through another one.
  ASSERT_TRUE(file.ExecESQLiteCommand("UPDATE eMeterData SET intentos_dia = 0 WHERE cod_id_unique = ?",
                                      {std::string("CON17")}))
      << file.Errmsg;
  // SQLite takes a double-quoted word that names no column as a string literal, so this matches
  // the key CON18.
  Other(file.DBName)->Execute("UPDATE eMeterData SET intentos_dia = 0 WHERE cod_id_unique = \"CON18\"");

  for (const char* key : {"CON17", "CON18"}) {
    TMeterProgress back;
    ASSERT_EQ(file.getMeter(key, back), TMeterRowResult::Found);
    TMeterProgress expected = saved;
    expected.intentos_dia = 0;
    ExpectSameProgress(back, expected);
  }
}

TEST_F(StateFile, AnOlderFileGainsTheEventsColumn) {
  const std::string name = Base() + ".sqlite3";
  {
    // The block closes the connection before TSQLiteData opens the file.
    auto old = db::CreateConnection({"Database=" + name, "DriverID=SQLite"});
    old->Execute("CREATE TABLE `EmeterData` (`cod_id_unique` TEXT NOT NULL,`fecha_ult_intento` TEXT, "
                 "`fecha_ult_curva_1` TEXT, `fecha_ult_curva_2` TEXT, `fecha_ult_curva_3` TEXT, "
                 "`fecha_ult_cierre` TEXT, `intentos_dia` Integer,  PRIMARY KEY (\"cod_id_unique\"))");
    old->Execute("INSERT INTO EmeterData VALUES ('CON17', '05/03/2024 00:00:00', '04/03/2024 23:45:00', "
                 "'04/03/2024 23:00:00', '04/03/2024 00:00:00', '01/02/2024 00:00:00', 1)");
  }

  // Read without the set-up first: the row reads, the missing column gives 31/12/1899.
  {
    // SQLiteInit is not called here, so reading and writing must cope with the older table on
    // their own.
    TSQLiteData file(Base());
    TMeterProgress d;
    ASSERT_EQ(file.getMeter("CON17", d), TMeterRowResult::Found) << file.Errmsg;
    // The missing column reads as 1, unlike the 0 given for a NULL or a text that is no date.
    EXPECT_EQ(d.fecha_ult_evento, 1);
    EXPECT_EQ(d.fecha_ult_curva_1, At(2024, 3, 4, 23, 45));
    EXPECT_EQ(d.intentos_dia, 1);
    d.fecha_ult_evento = At(2024, 3, 1);
    ASSERT_TRUE(file.SetMeter("CON17", d)) << file.Errmsg;
    TMeterProgress back;
    ASSERT_EQ(file.getMeter("CON17", back), TMeterRowResult::Found);
    // The event date survives the round trip, so the file stores it without any separate set-up
    // step.
    EXPECT_EQ(back.fecha_ult_evento, At(2024, 3, 1));
  }
}

TEST_F(StateFile, TheSetUpUpgradesAnOlderFileForMetersWithoutARow) {
  const std::string name = Base() + ".sqlite3";
  {
    auto old = db::CreateConnection({"Database=" + name, "DriverID=SQLite"});
    old->Execute("CREATE TABLE `EmeterData` (`cod_id_unique` TEXT NOT NULL,`fecha_ult_intento` TEXT, "
                 "`fecha_ult_curva_1` TEXT, `fecha_ult_curva_2` TEXT, `fecha_ult_curva_3` TEXT, "
                 "`fecha_ult_cierre` TEXT, `intentos_dia` Integer,  PRIMARY KEY (\"cod_id_unique\"))");
  }
  TSQLiteData file(Base());
  ASSERT_EQ(file.SQLiteInit(), "OK");
  TMeterProgress d = Progress();
  // The older table turns up no row for this meter, and the write after it must still store all
  // the fields, the event date included.
  EXPECT_EQ(file.getMeter("CON99", d), TMeterRowResult::NoRow);
  ASSERT_TRUE(file.SetMeter("CON99", d)) << file.Errmsg;
  TMeterProgress back;
  ASSERT_EQ(file.getMeter("CON99", back), TMeterRowResult::Found);
  ExpectSameProgress(back, d);
  EXPECT_EQ(file.SQLiteInit(), "OK");  // again: nothing to do
}

TEST_F(StateFile, ALockedFileIsAnErrorNotAMissingRow) {
  // The 100 ms busy timeout makes the calls below fail soon after they meet the other connection's
  // lock.
  TSQLiteData file(Base(), /*busyTimeoutMs=*/100);
  ASSERT_EQ(file.SQLiteInit(), "OK");
  const TMeterProgress saved = Progress();
  ASSERT_TRUE(file.SetMeter("CON17", saved));

  auto holder = Other(file.DBName);
  // An exclusive transaction blocks readers as well as writers, so getMeter cannot read the row.
  holder->Execute("BEGIN EXCLUSIVE");
  TMeterProgress d;
  d.intentos_dia = 9;
  // A lock is reported as Error, which a caller can tell apart from NoRow, so it never falls back
  // to defaults for an existing meter.
  EXPECT_EQ(file.getMeter("CON17", d), TMeterRowResult::Error);
  EXPECT_FALSE(file.Errmsg.empty());
  EXPECT_EQ(d.intentos_dia, 9);  // untouched
  TMeterProgress newer = saved;
  newer.intentos_dia = 3;
  EXPECT_FALSE(file.SetMeter("CON17", newer));
  EXPECT_FALSE(file.Errmsg.empty());
  holder->Execute("ROLLBACK");

  // Nothing was lost or replaced by defaults while the lock was held.
  TMeterProgress back;
  ASSERT_EQ(file.getMeter("CON17", back), TMeterRowResult::Found);
  ExpectSameProgress(back, saved);
  // A successful call clears the message left by the failures.
  EXPECT_TRUE(file.Errmsg.empty());
}

TEST_F(StateFile, AFileThatCannotBeUsedIsReportedByTheSetUp) {
  struct Case {
    const char* what;
    std::string base;
  };
  // A file that is no database is set aside instead (state_file_damage_test).
  const Case cases[] = {
      {"missing folder", (dir_.Path() / "no" / "such" / "IEC870_1_1").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSQLiteData file(c.base);
    const std::string result = file.SQLiteInit();
    EXPECT_NE(result, "OK");
    EXPECT_FALSE(result.empty());
    TMeterProgress d;
    EXPECT_EQ(file.getMeter("CON17", d), TMeterRowResult::Error);
    EXPECT_FALSE(file.SetMeter("CON17", d));
  }
}

TEST_F(StateFile, StatementsRunOneByOneInTheirOwnConnection) {
  TSQLiteData file((dir_.Path() / "Autoreport_7").string());
  // An empty statement returns false but leaves no error text.
  EXPECT_FALSE(file.ExecESQLiteCommand(""));
  EXPECT_TRUE(file.Errmsg.empty());
  ASSERT_TRUE(file.ExecESQLiteCommand("CREATE TABLE IF NOT EXISTS t (a TEXT)"));
  EXPECT_FALSE(file.ExecESQLiteCommand("INSERT INTO nowhere VALUES (1)"));
  // The error text names the missing table.
  EXPECT_NE(file.Errmsg.find("nowhere"), std::string::npos) << file.Errmsg;
  ASSERT_TRUE(file.ExecESQLiteCommand("INSERT INTO t VALUES (?)", {std::string("x'y")}));
  // A successful statement clears the text the failed one left.
  EXPECT_TRUE(file.Errmsg.empty());
  db::ResultSet rows;
  // QueryRows fills rows from a query with bound parameters and returns false on failure.
  ASSERT_TRUE(file.QueryRows("SELECT a FROM t", {}, rows));
  ASSERT_EQ(rows.RowCount(), 1u);
  EXPECT_EQ(rows[0].AsString("a"), "x'y");
  // The file is closed between statements: another program can take a write lock at once.
  auto other = Other(file.DBName);
  // With a 100 ms busy timeout, this BEGIN EXCLUSIVE would throw if the helper still held the file
  // locked.
  other->Execute("BEGIN EXCLUSIVE");
  other->Execute("COMMIT");
}

}  // namespace
}  // namespace calv
