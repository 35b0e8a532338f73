// MySQL only: unreachable servers, refused logins, and the server's own column types.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "service/db/db_test_support.h"
#include "support/free_port.h"

namespace calv::db {
namespace {

// Port 1 on the loopback address is used as a port where the connect should be refused. The
// failure must come back as a DbError whose text names the host and whose code is nonzero. The
// clock check keeps a refused connect from hanging on long retries.
TEST(MySqlConnect, AnUnreachableServerFailsWithoutStalling) {
  auto conn = CreateConnection({"Database=calv_test", "User_Name=calv", "Password=x",
                                "Server=127.0.0.1", "Port=1", "UseSSL=false",
                                "DriverID=MySQL"});
  // The clock starts after CreateConnection, so only Open is timed; creating a connection does not
  // connect.
  const auto start = std::chrono::steady_clock::now();
  try {
    conn->Open();
    // Reached only if Open returned; the catch below is the expected path.
    FAIL() << "connected to port 1";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    EXPECT_NE(e.Code(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // A failed Open must leave the connection closed, not half open.
  EXPECT_FALSE(conn->IsOpen());
}

// The line of a failed connect names what was tried: the client takes no host, or
// "localhost", for the local server's socket, where a port plays no part.
TEST(MySqlConnect, AFailedConnectNamesWhatWasTried) {
  const std::string port = std::to_string(test::FreeLoopbackPort());
  struct Case {
    std::string host;
    std::string tried;
  };
  for (const Case& c : std::vector<Case>{{"", "localhost through the local socket: "},
                                        {"localhost", "localhost through the local socket: "},
                                        {"127.0.0.1", "127.0.0.1:" + port + ": "}}) {
    // The host names the failing case in the output; the empty host shows as an empty trace.
    SCOPED_TRACE(c.host);
    auto conn = CreateConnection({"Database=calv_test", "User_Name=calv", "Password=x", "Server=" + c.host,
                                  "Port=" + port, "UseSSL=false", "DriverID=MySQL"});
    try {
      conn->Open();
      // A server of this machine's own answered on its socket: nothing to see here.
      continue;
    } catch (const DbError& e) {
      const std::string text = e.what();
      // rfind with a start of 0 matches only at offset 0, so this is a prefix test on the message.
      EXPECT_EQ(text.rfind("MySQL: cannot connect to " + c.tried, 0), 0u) << text;
      // Only the socket cases check that the port is absent, because the TCP case has it in its
      // prefix.
      if (c.tried.rfind("localhost", 0) == 0) {
        EXPECT_EQ(text.find(":" + port), std::string::npos) << text;
      }
    }
  }
}

// The test is skipped unless the environment gives the parameters of a reachable server.
TEST(MySqlConnect, AWrongPasswordIsRefusedWithTheServerText) {
  auto params = testing::MySqlParamsFromEnv();
  if (!params) GTEST_SKIP() << testing::kNoMySqlMessage;
  for (auto& p : *params) {
    // Only the value of the Password entry changes, so the user, host and database still match a
    // real account.
    if (p.rfind("Password=", 0) == 0) p = "Password=not-the-password";
  }
  try {
    CreateConnection(*params)->Open();
    FAIL() << "logged in with a wrong password";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
    // The refused password must not show up in the error text, which may end up in logs.
    EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
  }
}

// A single row covers the conversions that depend on the server's own column types: dates,
// decimals, an unsigned 64-bit value, a bit, a float, a binary blob and a long text.
TEST(MySqlTypes, ServerTypesReadAsNumbersAndTexts) {
  const auto params = testing::MySqlParamsFromEnv();
  if (!params) GTEST_SKIP() << testing::kNoMySqlMessage;
  auto conn = CreateConnection(*params);
  const std::string table = testing::UniqueTableName("types");
  conn->Execute("CREATE TABLE `" + table +
                "` (`dt` DATETIME, `d` DATE, `dec0` DECIMAL(12,0), `dec2` DECIMAL(10,2), "
                "`ubig` BIGINT UNSIGNED, `tiny` TINYINT, `flag` BIT(1), `f` FLOAT, "
                "`blob_v` BLOB, `long_txt` LONGTEXT)");
  // 100000 characters is more than a small fixed read buffer would hold, so LONGTEXT has to be
  // read in full.
  const std::string longText(100000, 'x');
  // The bit column is written as the literal b'1' in the statement; the nine placeholders take the
  // other values in column order.
  conn->Execute("INSERT INTO `" + table + "` VALUES (?, ?, ?, ?, ?, ?, b'1', ?, ?, ?)",
                {std::string("2024-03-05 10:20:30"), std::string("2024-03-05"),
                 int64_t{123456789012}, 12.5, std::string("18446744073709551615"),
                 int64_t{-5}, 0.25, std::string("a\0b", 3), longText});
  const ResultSet rs = conn->Query("SELECT * FROM `" + table + "`");
  // The table is dropped before the assertions, so an ASSERT that returns early still leaves no
  // table behind; the rows are already held in rs.
  conn->Execute("DROP TABLE `" + table + "`");
  ASSERT_EQ(rs.RowCount(), 1u);
  const Row& r = rs[0];

  TDateTime expected = 0;
  // EncodeDateTime writes into expected and reports by its result whether the parts made a valid
  // date.
  ASSERT_TRUE(EncodeDateTime({2024, 3, 5, 10, 20, 30, 0}, expected));
  EXPECT_EQ(r.AsString("dt"), "2024-03-05 10:20:30");
  EXPECT_DOUBLE_EQ(r.AsDateTime("dt"), expected);
  ASSERT_TRUE(EncodeDateTime({2024, 3, 5, 0, 0, 0, 0}, expected));
  EXPECT_DOUBLE_EQ(r.AsDateTime("d"), expected);
  // DECIMAL with no scale reads as an int64 Value. 123456789012 is above the 32-bit range, so a
  // narrower type would not hold it.
  EXPECT_EQ(r.Get("dec0"), Value(int64_t{123456789012}));
  // DECIMAL with two places reads as a double Value.
  EXPECT_EQ(r.Get("dec2"), Value(12.5));
  EXPECT_EQ(r.AsString("ubig"), "18446744073709551615");
  // 18446744073709551615 is 2^64-1, beyond any signed integer the getter returns, so it throws
  // instead of wrapping.
  EXPECT_THROW(r.AsInteger("ubig"), DbError);
  EXPECT_EQ(r.AsInteger("tiny"), -5);
  EXPECT_TRUE(r.AsBool("flag"));
  EXPECT_DOUBLE_EQ(r.AsFloat("f"), 0.25);
  EXPECT_EQ(r.AsString("blob_v"), std::string("a\0b", 3));
  EXPECT_EQ(r.AsString("long_txt"), longText);
}

TEST(MySqlTypes, StatementsTheServerWillNotPrepareRunAsPlainText) {
  const auto params = testing::MySqlParamsFromEnv();
  if (!params) GTEST_SKIP() << testing::kNoMySqlMessage;
  auto conn = CreateConnection(*params);
  // PREPARE and EXECUTE themselves cannot be prepared: both take the text path.
  conn->Execute("PREPARE calv_one FROM 'SELECT 7 AS n, 2.5 AS d, NULL AS z, ''x'' AS s'");
  // EXECUTE goes through the text protocol, so its columns come back as text; the checks below
  // show they still turn into typed Values.
  const ResultSet one = conn->Query("EXECUTE calv_one");
  ASSERT_EQ(one.RowCount(), 1u);
  EXPECT_EQ(one[0].Get("n"), Value(int64_t{7}));
  EXPECT_EQ(one[0].Get("d"), Value(2.5));
  EXPECT_TRUE(one[0].IsNull("z"));
  EXPECT_EQ(one[0].Get("s"), Value(std::string("x")));

  // seq_1_to_600 is a sequence table that yields 600 rows.
  conn->Execute("PREPARE calv_many FROM 'SELECT seq FROM seq_1_to_600'");
  // The third Query argument caps the rows at 5.
  EXPECT_EQ(conn->Query("EXECUTE calv_many", {}, 5).RowCount(), 5u);
  // Without a cap, 500 of the 600 rows come back.
  EXPECT_EQ(conn->Query("EXECUTE calv_many").RowCount(), 500u);
  // The connection still answers a plain query after the capped reads.
  EXPECT_EQ(conn->Query("SELECT 1 AS n")[0].AsInteger("n"), 1);
  EXPECT_THROW(conn->Query("EXECUTE calv_missing"), DbError);
}

// Four threads each open their own connection and write only their own slot in results, so no two
// threads share a connection or a slot.
TEST(MySqlThreads, ConnectionsWorkFromWorkerThreads) {
  const auto params = testing::MySqlParamsFromEnv();
  if (!params) GTEST_SKIP() << testing::kNoMySqlMessage;
  std::vector<std::thread> threads;
  std::vector<int> results(4, -1);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, so each thread keeps its own index while the loop moves on.
    threads.emplace_back([&, i] {
      try {
        auto conn = CreateConnection(*params);
        results[static_cast<std::size_t>(i)] =
            conn->Query("SELECT ? + 1 AS n", {int64_t{i}})[0].AsInteger("n");
      } catch (const DbError&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace calv::db
