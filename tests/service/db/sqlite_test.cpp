// SQLite only: the encrypted local copy, sharing a file between programs, open modes.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "service/db/db_test_support.h"

namespace calv::db {
namespace {

using testing::SqliteParams;
using testing::TempDir;

constexpr const char* kMarker = "PLAINTEXT-MARKER-4711-visible";

// The file is read as raw bytes, so the on-disk form can be searched for plain text.
std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The connection is closed before returning, so the file is inspected only after the writer has
// finished with it.
void WriteMarker(const std::vector<std::string>& params) {
  auto conn = CreateConnection(params);
  conn->Execute("CREATE TABLE IF NOT EXISTS \"t_secret\" (\"v\" TEXT)");
  conn->Execute("INSERT INTO \"t_secret\" VALUES (?)", {std::string(kMarker)});
  conn->Close();
}

TEST(SqliteEncryption, OnlyTheRightKeyOpensTheFile) {
  TempDir dir;
  const auto file = dir.Path() / "local.sqlite3";
  WriteMarker(SqliteParams(file, "Veldorin!"));

  // With a key, neither the marker nor the standard SQLite header text appears anywhere in the
  // file.
  const std::string bytes = FileBytes(file);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(kMarker), std::string::npos) << "the marker is readable on disk";
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);

  struct Case {
    const char* what;
    std::string password;  // empty: no Password parameter
    bool opens;
  };
  const std::vector<Case> cases = {
      {"no key", "", false},
      {"wrong key", "veldorin!", false},
      {"right key", "Veldorin!", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = CreateConnection(SqliteParams(file, c.password));
    if (!c.opens) {
      try {
        conn->Open();
        ADD_FAILURE() << "opened";
      } catch (const DbError& e) {
        // A wrong key or a missing one is reported as a file that is not a database, and the
        // connection stays closed.
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(conn->IsOpen());
      continue;
    }
    conn->Open();
    const ResultSet rs = conn->Query("SELECT \"v\" FROM \"t_secret\"");
    ASSERT_EQ(rs.RowCount(), 1u);
    EXPECT_EQ(rs[0].AsString("v"), kMarker);
  }
}

TEST(SqliteEncryption, WithoutPasswordTheFileIsPlainSqlite) {
  TempDir dir;
  const auto file = dir.Path() / "plain.sqlite3";
  WriteMarker(SqliteParams(file));
  const std::string bytes = FileBytes(file);
  // A file without a key starts with the standard SQLite header and holds the marker as plain
  // text.
  EXPECT_EQ(bytes.rfind("SQLite format 3", 0), 0u);
  EXPECT_NE(bytes.find(kMarker), std::string::npos);
  // A plain file given a key is refused rather than read as garbage.
  EXPECT_THROW(CreateConnection(SqliteParams(file, "Veldorin!"))->Open(), DbError);
}

TEST(SqliteSharing, ASecondWriterWaitsForTheLockUpToItsBusyTimeout) {
  struct Case {
    const char* what;
    int busyTimeoutMs;
    int holdMs;
    bool succeeds;
  };
  // The first case waits 5000 ms for a lock held about 300 ms, so it succeeds. The second waits
  // only 100 ms for a lock held about 1500 ms, so it fails.
  const std::vector<Case> cases = {
      {"lock released in time", 5000, 300, true},
      {"lock held too long", 100, 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir.Path() / "shared.sqlite3";
    auto holder = CreateConnection(SqliteParams(file));
    holder->Execute("CREATE TABLE \"t\" (\"n\" INTEGER)");
    auto params = SqliteParams(file);
    params.push_back("BusyTimeout=" + std::to_string(c.busyTimeoutMs));
    auto waiter = CreateConnection(params);
    // The waiter is opened before the lock is taken, so only the INSERT meets the lock.
    waiter->Open();

    // BEGIN IMMEDIATE takes the write lock at once, so the waiter's INSERT is blocked until
    // COMMIT.
    holder->Execute("BEGIN IMMEDIATE");
    holder->Execute("INSERT INTO \"t\" VALUES (?)", {int64_t{1}});
    // The thread captures holder and c by reference; joining it before the checks keeps both alive
    // while it runs.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
      holder->Execute("COMMIT");
    });
    bool ok = true;
    std::string error;
    try {
      waiter->Execute("INSERT INTO \"t\" VALUES (?)", {int64_t{2}});
    } catch (const DbError& e) {
      ok = false;
      error = e.what();
    }
    release.join();
    EXPECT_EQ(ok, c.succeeds) << error;
    if (!c.succeeds) {
      // A timed-out wait fails with a message that mentions the lock.
      EXPECT_NE(error.find("locked"), std::string::npos) << error;
    }
  }
}

TEST(SqliteOpen, ParametersDecideCreationAndForeignKeys) {
  TempDir dir;
  const auto missing = dir.Path() / "missing.sqlite3";
  // ReadWrite does not create the file: Open throws, and no file is left behind.
  EXPECT_THROW(CreateConnection({"Database=" + missing.string(), "OpenMode=ReadWrite",
                                 "DriverID=SQLite"})
                   ->Open(),
               DbError);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The local copy's own parameter list: the file appears and foreign keys are enforced.
  auto conn = CreateConnection(SqliteParams(missing));
  conn->Open();
  EXPECT_TRUE(std::filesystem::exists(missing));
  conn->Execute("CREATE TABLE \"p\" (\"id\" INTEGER PRIMARY KEY)");
  conn->Execute("CREATE TABLE \"c\" (\"pid\" INTEGER REFERENCES \"p\"(\"id\"))");
  // The insert points at a parent row that does not exist, so with foreign keys on it throws.
  EXPECT_THROW(conn->Execute("INSERT INTO \"c\" VALUES (?)", {int64_t{9}}), DbError);

  // A missing Database and an unknown OpenMode are both refused when the connection is created,
  // before any Open.
  EXPECT_THROW(CreateConnection({"OpenMode=CreateUTF8", "DriverID=SQLite"}), DbError);
  EXPECT_THROW(CreateConnection({"Database=x", "OpenMode=Sometimes", "DriverID=SQLite"}),
               DbError);
}

TEST(SqliteExecute, RunsEachStatementOfAScriptWithItsShareOfParameters) {
  TempDir dir;
  auto conn = CreateConnection(SqliteParams(dir.Path() / "script.sqlite3"));
  conn->Execute("CREATE TABLE \"t\" (\"n\" INTEGER, \"s\" TEXT);");
  // Each statement takes as many parameters as it has placeholders: two for the first and one for
  // the second. The line comment between them is skipped. The returned 2 matches the two
  // single-row inserts.
  EXPECT_EQ(conn->Execute("INSERT INTO \"t\" VALUES (?, ?); -- first\n"
                          "INSERT INTO \"t\" VALUES (?, 'x');",
                          {int64_t{1}, std::string("a"), int64_t{2}}),
            2);
  EXPECT_EQ(conn->Query("SELECT * FROM \"t\" ORDER BY \"n\"").RowCount(), 2u);
  // Query takes a single statement, and a script of two throws.
  EXPECT_THROW(conn->Query("SELECT 1; SELECT 2"), DbError);
}

}  // namespace
}  // namespace calv::db
