// Behaviour both engines must share: every case here runs on SQLite and on MySQL.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "db/db.h"
#include "service/db/db_test_support.h"

namespace calv::db {

// Lets gtest print the engine's name in parameter and failure messages instead of its raw bytes.
void PrintTo(Engine engine, std::ostream* os) { *os << EngineName(engine); }

namespace {

using testing::TempDir;

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // MySQL cases skip when the environment names no server; SQLite gets a new file in its own
    // folder, which dir_ keeps alive for the whole test.
    if (GetParam() == Engine::DBMySQL) {
      const auto params = testing::MySqlParamsFromEnv();
      if (!params) GTEST_SKIP() << testing::kNoMySqlMessage;
      conn_ = CreateConnection(*params);
    } else {
      dir_ = std::make_unique<TempDir>();
      conn_ = CreateConnection(testing::SqliteParams(dir_->Path() / "engine.sqlite3"));
    }
    table_ = testing::UniqueTableName("eng");
  }

  void TearDown() override {
    // conn_ is null when SetUp skipped. Only MySQL tables need dropping, since the SQLite file
    // goes with dir_; errors are swallowed so a test that never made its table still tears down.
    if (conn_ && GetParam() == Engine::DBMySQL) {
      try {
        conn_->Execute("DROP TABLE IF EXISTS `" + table_ + "`");
      } catch (const DbError&) {
      }
    }
  }

  // id text key, one text, one integer and one real column; the DDL reads on both engines.
  void CreateTable() {
    conn_->Execute("CREATE TABLE `" + table_ +
                   "` (`id` VARCHAR(64) NOT NULL PRIMARY KEY, `txt` TEXT, `num` BIGINT, "
                   "`real_v` DOUBLE)");
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Connection> conn_;
  std::string table_;
};

TEST_P(EngineTest, BoundValuesComeBackUnchanged) {
  struct Case {
    const char* id;
    Value txt;
    Value num;
    Value real;
  };
  // Quotes, backslashes, multibyte UTF-8, a string with '?' and integers past 32 bits (2147483648
  // is 2^31) and past a double's exact range (9007199254740993 is 2^53 + 1) all must pass through
  // as bound values, never as SQL text.
  const std::vector<Case> cases = {
      {"single-quote", std::string("O'Brien's meter ' ; DROP TABLE x; --"), int64_t{1}, 0.5},
      {"double-quote", std::string("say \"hello\" \"\""), int64_t{-7}, -1.25},
      {"backslash", std::string("C:\\data\\n\\'x"), int64_t{0}, 0.0},
      {"utf8", std::string("Peña — 5 € 水"), int64_t{9007199254740993}, 45321.123456789},
      {"empty-and-null", std::string(), std::monostate{}, std::monostate{}},
      {"question-mark", std::string("is ? a placeholder?"), int64_t{2147483648}, 1e-300},
  };
  CreateTable();
  for (const Case& c : cases) {
    // Execute returns the affected row count, so each single-row insert must report 1.
    EXPECT_EQ(conn_->Execute("INSERT INTO `" + table_ +
                                 "` (`id`, `txt`, `num`, `real_v`) VALUES (?, ?, ?, ?)",
                             {std::string(c.id), c.txt, c.num, c.real}),
              1)
        << c.id;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ResultSet rs = conn_->Query(
        "SELECT `txt`, `num`, `real_v` FROM `" + table_ + "` WHERE `id` = ?", {std::string(c.id)});
    ASSERT_EQ(rs.RowCount(), 1u);
    // Get compares the whole Value, type included: the empty string must come back as a string,
    // not as null, and the null columns as monostate.
    EXPECT_EQ(rs[0].Get("txt"), c.txt);
    EXPECT_EQ(rs[0].Get("num"), c.num);
    EXPECT_EQ(rs[0].Get("real_v"), c.real);
  }
}

TEST_P(EngineTest, ColumnsAreFoundWithoutRegardToCase) {
  conn_->Execute("CREATE TABLE `" + table_ + "` (`MixedCase_Col` INTEGER, `other` INTEGER)");
  conn_->Execute("INSERT INTO `" + table_ + "` VALUES (?, ?)", {int64_t{5}, int64_t{6}});
  const ResultSet rs = conn_->Query("SELECT * FROM `" + table_ + "`");
  ASSERT_EQ(rs.RowCount(), 1u);
  // Lookup ignores case, so all three spellings find the same column.
  for (const char* name : {"MixedCase_Col", "mixedcase_col", "MIXEDCASE_COL"}) {
    EXPECT_TRUE(rs.HasColumn(name)) << name;
    EXPECT_EQ(rs[0].AsInteger(name), 5) << name;
  }
  // The result keeps the engine's own spelling.
  EXPECT_EQ(rs.ColumnNames().at(0), "MixedCase_Col");
  // A name that is only a prefix of a column does not match.
  EXPECT_FALSE(rs[0].HasColumn("MixedCase"));
}

TEST_P(EngineTest, TypedGettersFollowTheReadingRules) {
  CreateTable();
  const std::string insert =
      "INSERT INTO `" + table_ + "` (`id`, `txt`, `num`, `real_v`) VALUES (?, ?, ?, ?)";
  // Each row is built to hit one group of getter rules: nulls, non-numbers and out-of-range
  // values, half-valued numbers, padded digits, and date forms.
  conn_->Execute(insert, {std::string("null"), std::monostate{}, std::monostate{},
                          std::monostate{}});
  conn_->Execute(insert, {std::string("abc"), std::string("abc"), int64_t{3000000000}, 2.0});
  conn_->Execute(insert, {std::string("half"), std::string("1.5x"), int64_t{-2147483648}, 2.5});
  conn_->Execute(insert, {std::string("num"), std::string(" 42 "), int64_t{0}, 0.0});
  conn_->Execute(insert, {std::string("date"), std::string("2024-03-05 10:20:30"),
                          int64_t{45356}, 45356.5});

  const std::string select = "SELECT * FROM `" + table_ + "` WHERE `id` = ?";
  auto row = [&](const char* id) {
    const ResultSet rs = conn_->Query(select, {std::string(id)});
    EXPECT_EQ(rs.RowCount(), 1u) << id;
    return rs.At(0);
  };

  const Row nul = row("null");
  EXPECT_TRUE(nul.IsNull("txt"));
  // Null reads as "", 0, false and date 0, but an unknown column throws even from IsNull.
  EXPECT_EQ(nul.AsString("txt"), "");
  EXPECT_EQ(nul.AsInteger("num"), 0);
  EXPECT_FALSE(nul.AsBool("num"));
  EXPECT_EQ(nul.AsDateTime("real_v"), 0.0);
  EXPECT_THROW(nul.AsString("no_such_column"), DbError);
  EXPECT_THROW(nul.IsNull("no_such_column"), DbError);

  const Row abc = row("abc");
  // Text that is not a number throws from every numeric getter; 3000000000 is past int32, so
  // AsInteger throws while AsBool is still true because the value is nonzero.
  EXPECT_THROW(abc.AsInteger("txt"), DbError);
  EXPECT_THROW(abc.AsBool("txt"), DbError);
  EXPECT_THROW(abc.AsDateTime("txt"), DbError);
  EXPECT_THROW(abc.AsInteger("num"), DbError);  // beyond 32 bits
  EXPECT_TRUE(abc.AsBool("num"));
  EXPECT_EQ(abc.AsInteger("real_v"), 2);  // a whole-valued real converts

  const Row half = row("half");
  // "1.5x" is not an integer and 2.5 is not whole, so both throw; int32's minimum is written as
  // -2147483647 - 1 because the literal 2147483648 alone would not fit int.
  EXPECT_THROW(half.AsInteger("txt"), DbError);
  EXPECT_EQ(half.AsInteger("num"), -2147483647 - 1);
  EXPECT_THROW(half.AsInteger("real_v"), DbError);

  const Row num = row("num");
  // Surrounding spaces are accepted when text is read as an integer, and an integer 0 reads back
  // as text "0" and as false.
  EXPECT_EQ(num.AsInteger("txt"), 42);
  EXPECT_FALSE(num.AsBool("num"));
  EXPECT_EQ(num.AsString("num"), "0");

  const Row date = row("date");
  TDateTime expected = 0;
  // Date text is decoded to the same day count EncodeDateTime gives, while integer and real
  // columns are taken as day counts directly.
  ASSERT_TRUE(EncodeDateTime({2024, 3, 5, 10, 20, 30, 0}, expected));
  EXPECT_DOUBLE_EQ(date.AsDateTime("txt"), expected);
  EXPECT_DOUBLE_EQ(date.AsDateTime("num"), 45356.0);
  EXPECT_DOUBLE_EQ(date.AsDateTime("real_v"), 45356.5);
  EXPECT_EQ(date.AsString("real_v"), "45356.5");
}

TEST_P(EngineTest, QueriesStopAtTheirRowCap) {
  conn_->Execute("CREATE TABLE `" + table_ + "` (`n` INTEGER)");
  // The 600 inserts go in one transaction, so they are committed together rather than one at a
  // time.
  conn_->Execute("BEGIN");
  for (int64_t i = 1; i <= 600; ++i) {
    conn_->Execute("INSERT INTO `" + table_ + "` (`n`) VALUES (?)", {i});
  }
  conn_->Execute("COMMIT");

  const std::string select = "SELECT `n` FROM `" + table_ + "` ORDER BY `n`";
  // With no cap given, a query returns at most 500 rows; an explicit cap overrides it, and
  // kNoRowLimit removes it.
  const ResultSet capped = conn_->Query(select);
  ASSERT_EQ(capped.RowCount(), 500u);
  EXPECT_EQ(capped[0].AsInteger("n"), 1);
  EXPECT_EQ(capped[499].AsInteger("n"), 500);
  EXPECT_EQ(conn_->Query(select, {}, 10).RowCount(), 10u);
  EXPECT_EQ(conn_->Query(select, {}, kNoRowLimit).RowCount(), 600u);
  // The rows left behind by a capped query must not disturb the next statement.
  conn_->Query(select, {}, 3);
  EXPECT_EQ(conn_->Query("SELECT count(*) AS c FROM `" + table_ + "`")[0].AsInteger("c"), 600);
}

TEST_P(EngineTest, ReplaceIntoReplacesTheRowWithTheSameKey) {
  CreateTable();
  const std::string replace =
      "REPLACE INTO `" + table_ + "` (`id`, `txt`, `num`) VALUES (?, ?, ?)";
  // REPLACE deletes the old row and inserts a new one, so the third call leaves k1 with num 3 and
  // no real_v, while k2 is untouched.
  conn_->Execute(replace, {std::string("k1"), std::string("first"), int64_t{1}});
  conn_->Execute(replace, {std::string("k2"), std::string("other"), int64_t{2}});
  conn_->Execute(replace, {std::string("k1"), std::string("it's second"), int64_t{3}});

  const ResultSet rs = conn_->Query("SELECT * FROM `" + table_ + "` ORDER BY `id`");
  ASSERT_EQ(rs.RowCount(), 2u);
  EXPECT_EQ(rs[0].AsString("id"), "k1");
  EXPECT_EQ(rs[0].AsString("txt"), "it's second");
  EXPECT_EQ(rs[0].AsInteger("num"), 3);
  EXPECT_TRUE(rs[0].IsNull("real_v"));  // the whole row was replaced
  EXPECT_EQ(rs[1].AsString("txt"), "other");
}

TEST_P(EngineTest, FailingStatementsThrowTheEngineText) {
  struct Case {
    const char* what;
    std::string sql;
    Params params;
    const char* textPart;  // expected in the message; empty: any text
  };
  CreateTable();
  // An empty textPart is found at position 0 of any message, so the duplicate-key case only
  // demands some text, since the engines word it differently.
  const std::vector<Case> cases = {
      {"missing table", "SELECT * FROM `no_such_table_q7`", {}, "no_such_table_q7"},
      {"syntax", "SELEKT 1", {}, "SELEKT"},
      {"duplicate key",
       "INSERT INTO `" + table_ + "` (`id`) VALUES ('dup'), ('dup')",
       {},
       ""},
      {"too few parameters", "SELECT * FROM `" + table_ + "` WHERE `id` = ?", {}, "parameter"},
      {"too many parameters",
       "SELECT * FROM `" + table_ + "`",
       {int64_t{1}},
       "parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      conn_->Query(c.sql, c.params);
      ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()), "");
      EXPECT_NE(std::string(e.what()).find(c.textPart), std::string::npos) << e.what();
    }
  }
  // An error leaves the connection usable.
  EXPECT_TRUE(conn_->IsOpen());
  // A count of 0 also shows that the failed duplicate-key insert left neither of its rows behind.
  EXPECT_EQ(conn_->Query("SELECT count(*) AS c FROM `" + table_ + "`")[0].AsInteger("c"), 0);
}

TEST_P(EngineTest, OneHandleServesAChainOfStatementsUntilClose) {
  // CreateConnection does not open the handle; the first statement or Open does.
  EXPECT_FALSE(conn_->IsOpen());
  conn_->Open();
  ASSERT_TRUE(conn_->IsOpen());
  // A temporary table lives only as long as the handle that made it.
  conn_->Execute("CREATE TEMPORARY TABLE `" + table_ + "` (`n` INTEGER)");
  conn_->Execute("INSERT INTO `" + table_ + "` VALUES (?)", {int64_t{1}});
  EXPECT_EQ(conn_->Query("SELECT `n` FROM `" + table_ + "`").RowCount(), 1u);

  conn_->Close();
  EXPECT_FALSE(conn_->IsOpen());
  conn_->Close();  // twice is harmless
  // The query reopens a new handle, which does not see the temporary table made on the old one, so
  // it throws even though IsOpen is true afterwards.
  EXPECT_THROW(conn_->Query("SELECT `n` FROM `" + table_ + "`"), DbError);
  EXPECT_TRUE(conn_->IsOpen());  // the query opened the connection again
}

INSTANTIATE_TEST_SUITE_P(BothEngines, EngineTest,
                         ::testing::Values(Engine::DBSQLite, Engine::DBMySQL),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           // Each test's name ends in the engine's name, so the two runs of a case
                           // are told apart in reports.
                           return std::string(EngineName(info.param));
                         });

}  // namespace
}  // namespace calv::db
