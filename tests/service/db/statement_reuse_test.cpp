// A statement run again and again is kept prepared by its connection. Reuse must not change
// what a statement does: no lock stays behind, a changed table is seen, a lost session
// takes its statements with it.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "db/db.h"
#include "service/db/db_test_support.h"

namespace calv::db {
namespace {

// Shared fixture for the three suites. Init must run first: it picks the engine, opens conn_,
// creates a fresh table and builds insert_, the one statement text each test runs again and again.
class Reuse : public ::testing::Test {
 protected:
  void Init(Engine engine) {
    engine_ = engine;
    if (engine == Engine::DBMySQL) {
      const auto params = testing::MySqlParamsFromEnv();
      // GTEST_SKIP only leaves Init, so conn_ stays null; gtest then skips the test body, and
      // TearDown checks conn_ before using it.
      if (!params) GTEST_SKIP() << testing::kNoMySqlMessage;
      params_ = *params;
    } else {
      dir_ = std::make_unique<testing::TempDir>();
      params_ = testing::SqliteParams(dir_->Path() / "reuse.sqlite3");
      // The SQLite parameters get a short busy timeout, put in before the last parameter. A lock
      // left behind by conn_ then makes the other connection's call fail soon rather than wait.
      params_.insert(params_.end() - 1, "BusyTimeout=50");
    }
    conn_ = CreateConnection(params_);
    // A unique name keeps runs that share one MySQL server from touching each other's tables.
    table_ = testing::UniqueTableName("reuse");
    conn_->Execute("CREATE TABLE " + table_ + " (k VARCHAR(20), n INTEGER)");
    insert_ = "INSERT INTO " + table_ + " (k, n) VALUES (?, ?)";
  }

  // Only the MySQL table is dropped, since the SQLite file lives in the temporary directory. A
  // DbError is swallowed so that a connection lost during the test cannot fail the teardown.
  void TearDown() override {
    if (conn_ && engine_ == Engine::DBMySQL) {
      try {
        conn_->Execute("DROP TABLE IF EXISTS " + table_);
      } catch (const DbError&) {
      }
    }
  }

  int64_t Count() { return conn_->Query("SELECT COUNT(*) AS c FROM " + table_)[0].AsInt64("c"); }

  Engine engine_ = Engine::DBSQLite;
  std::unique_ptr<testing::TempDir> dir_;
  std::vector<std::string> params_;
  std::unique_ptr<Connection> conn_;
  std::string table_;
  std::string insert_;
};

class StatementReuse : public Reuse, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override { Init(GetParam()); }
};
class SqliteStatementReuse : public Reuse {
 protected:
  void SetUp() override { Init(Engine::DBSQLite); }
};
class MySqlStatementReuse : public Reuse {
 protected:
  void SetUp() override { Init(Engine::DBMySQL); }
};

TEST_P(StatementReuse, RunningAStatementAgainBehavesAsTheFirstTime) {
  // Twenty runs of the same text, each reporting one affected row, so Count() must be 20.
  for (int64_t i = 0; i < 20; ++i) EXPECT_EQ(conn_->Execute(insert_, {std::string("k"), i}), 1);
  EXPECT_EQ(Count(), 20);
  // The wrong number of values is still refused.
  EXPECT_THROW(conn_->Execute(insert_, {std::string("k")}), DbError);
  // After refusing both two few and too many values, the next run with two values still inserts,
  // so a refused run leaves the statement usable.
  EXPECT_THROW(conn_->Execute(insert_, {std::string("k"), int64_t{1}, int64_t{2}}), DbError);
  EXPECT_EQ(conn_->Execute(insert_, {std::string("k"), int64_t{99}}), 1);

  // The table made anew with another column order: the statement follows it.
  conn_->Execute("DROP TABLE " + table_);
  // The new layout moves k and n and adds a column. The insert names its columns, so the values
  // must land by name in the rebuilt table.
  conn_->Execute("CREATE TABLE " + table_ + " (n INTEGER, extra TEXT, k VARCHAR(20))");
  EXPECT_EQ(conn_->Execute(insert_, {std::string("again"), int64_t{7}}), 1);
  const auto rows = conn_->Query("SELECT k, n FROM " + table_);
  ASSERT_EQ(rows.RowCount(), 1u);
  EXPECT_EQ(rows[0].AsString("k"), "again");
  EXPECT_EQ(rows[0].AsInt64("n"), 7);

  // Closed and opened again, the connection prepares afresh.
  conn_->Close();
  // Execute works after Close. The count of 2 is the "again" row plus this one, since the rows
  // from before the drop went with the old table.
  EXPECT_EQ(conn_->Execute(insert_, {std::string("reopened"), int64_t{8}}), 1);
  EXPECT_EQ(Count(), 2);
}

TEST_F(SqliteStatementReuse, AKeptStatementHoldsNoLock) {
  conn_->Execute(insert_, {std::string("a"), int64_t{1}});
  conn_->Execute(insert_, {std::string("b"), int64_t{2}});
  auto other = CreateConnection(params_);
  // BEGIN EXCLUSIVE on a second connection succeeds only if conn_ holds no lock on the file;
  // otherwise the busy timeout runs out and it throws.
  other->Execute("BEGIN EXCLUSIVE");
  other->Execute("COMMIT");
  // A failing run does not keep one either.
  conn_->Execute("CREATE TABLE u" + table_ + " (k TEXT PRIMARY KEY)");
  const std::string unique = "INSERT INTO u" + table_ + " (k) VALUES (?)";
  conn_->Execute(unique, {std::string("x")});
  // The second "x" breaks the primary key and throws; the exclusive transaction after it shows
  // that the failed run freed its lock.
  EXPECT_THROW(conn_->Execute(unique, {std::string("x")}), DbError);
  other->Execute("BEGIN EXCLUSIVE");
  other->Execute("COMMIT");
}

TEST_F(MySqlStatementReuse, ALostSessionTakesItsStatementsAlong) {
  conn_->Execute(insert_, {std::string("a"), int64_t{1}});
  const int64_t id = conn_->Query("SELECT CONNECTION_ID() AS id")[0].AsInt64("id");
  // A second session kills conn_'s session by its id. The next Execute must throw and leave conn_
  // closed, and the run after that must reopen and insert again. The count of 2 is rows "a" and
  // "c".
  CreateConnection(params_)->Execute("KILL CONNECTION " + std::to_string(id));
  EXPECT_THROW(conn_->Execute(insert_, {std::string("b"), int64_t{2}}), DbError);
  EXPECT_FALSE(conn_->IsOpen());
  EXPECT_EQ(conn_->Execute(insert_, {std::string("c"), int64_t{3}}), 1);
  EXPECT_EQ(Count(), 2);
}

// Each instance is named after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, StatementReuse, ::testing::Values(Engine::DBSQLite, Engine::DBMySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace calv::db
