// Parameter lists, engine choice, password masking and value conversions without a server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"

namespace calv::db {
namespace {

// Names are matched without regard to case, and blanks around the equals sign are trimmed from the
// name and the value. The empty entry is passed over, while an entry with no equals sign throws.
TEST(ConnectionParams, NamesIgnoreCaseAndBlanksAroundTheEqualsSign) {
  const ConnectionParams p({"Database=/tmp/a b.sqlite3", "foreign_keys = ON", "PORT=3307",
                            "Password= secret ", "UseSSL = false", "", "Empty="});
  EXPECT_EQ(p.Get("database"), "/tmp/a b.sqlite3");
  EXPECT_TRUE(p.GetBool("Foreign_Keys", false));
  EXPECT_EQ(p.GetInt("port", 0), 3307);
  EXPECT_EQ(p.Get("password"), " secret ");  // a password is never trimmed
  EXPECT_FALSE(p.GetBool("usessl", true));
  // An entry with an empty value is still present.
  EXPECT_TRUE(p.Has("empty"));
  // An empty value falls back to the default, while a value that is no number throws (see
  // "database" below).
  EXPECT_EQ(p.GetInt("empty", 7), 7);
  EXPECT_EQ(p.Get("missing", "fallback"), "fallback");
  EXPECT_THROW(p.GetInt("database", 0), DbError);
  EXPECT_THROW(ConnectionParams({"just-a-word"}), DbError);
}

// The DriverID value is matched without regard to case. An unknown driver and a list with no
// DriverID both throw when the connection is created; engine is unused in those cases.
TEST(CreateConnection, DriverIdChoosesTheEngine) {
  struct Case {
    std::vector<std::string> params;
    bool ok;
    Engine engine;
  };
  const std::vector<Case> cases = {
      {{"Database=/tmp/x.sqlite3", "DriverID=SQLite"}, true, Engine::DBSQLite},
      {{"Database=/tmp/x.sqlite3", "driverid = sqlite"}, true, Engine::DBSQLite},
      {{"Server=127.0.0.1", "DriverID=MySQL"}, true, Engine::DBMySQL},
      {{"Server=127.0.0.1", "DriverID=MSSQL"}, false, Engine::DBSQLite},
      {{"Database=/tmp/x.sqlite3"}, false, Engine::DBSQLite},
  };
  for (const Case& c : cases) {
    // The last entry is the DriverID where there is one, which tells the cases apart in the
    // output.
    SCOPED_TRACE(c.params.back());
    if (!c.ok) {
      EXPECT_THROW(CreateConnection(c.params), DbError);
      continue;
    }
    const auto conn = CreateConnection(c.params);
    EXPECT_EQ(conn->Driver(), c.engine);
    EXPECT_FALSE(conn->IsOpen());  // creating never connects
  }
}

// The value is masked up to the end of its line, including text after a semicolon. An empty value
// is masked as well, and the blanks around the equals sign are kept.
TEST(MaskPasswords, HidesEveryPasswordValue) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Password=secret", "Password=****"},
      {"    Password=aes-256:Veldorin!", "    Password=****"},
      {"password = it's ; Server=x", "password = ****"},
      {"Password=", "Password=****"},
      {"Server=a\nPASSWORD=b\nPort=1", "Server=a\nPASSWORD=****\nPort=1"},
      {"User_Name=password", "User_Name=password"},
      {"Database=calv", "Database=calv"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPasswords(c.in), c.out) << c.in;
}

TEST(RowConversions, TextsConvertOnlyWhenTheyAreWhatTheGetterReads) {
  ResultSet rs({"v"});
  // The lambda's return type is deduced without the reference, so each call appends a row to rs
  // and returns a copy of that last row.
  auto row = [&rs](Value v) {
    rs.AddRow({std::move(v)});
    return rs[rs.RowCount() - 1];
  };
  // Column lookup ignores case, so "V" finds "v".
  EXPECT_EQ(row(std::string("-17")).AsInteger("V"), -17);
  // A leading plus sign is accepted, and 2147483647 is the largest value that reads; 2147483648
  // throws on the next line.
  EXPECT_EQ(row(std::string("+2147483647")).AsInteger("v"), 2147483647);
  EXPECT_THROW(row(std::string("2147483648")).AsInteger("v"), DbError);
  EXPECT_THROW(row(std::string("99999999999999999999")).AsInteger("v"), DbError);
  EXPECT_THROW(row(std::string("")).AsInteger("v"), DbError);
  // Integer text takes no exponent, and a double far outside the range throws rather than being
  // cut down.
  EXPECT_THROW(row(std::string("1e3")).AsInteger("v"), DbError);
  EXPECT_THROW(row(1e300).AsInteger("v"), DbError);
  EXPECT_TRUE(row(std::string("-1")).AsBool("v"));
  // A double turns into its shortest text, so 0.1 reads as "0.1".
  EXPECT_EQ(row(0.1).AsString("v"), "0.1");

  struct DateCase {
    const char* text;
    bool reads;
    DateTimeParts parts;
  };
  const std::vector<DateCase> dates = {
      {"2024-03-05", true, {2024, 3, 5, 0, 0, 0, 0}},
      {"2024-03-05 07:08", true, {2024, 3, 5, 7, 8, 0, 0}},
      {"2024-3-5T07:08:09.250", true, {2024, 3, 5, 7, 8, 9, 250}},
      {"2024-02-30", false, {}},
      {"0000-00-00 00:00:00", false, {}},
      {"05/03/2024 10:00:00", false, {}},
      {"2024-03-05 25:00", false, {}},
      {"2024-03-05x", false, {}},
  };
  for (const DateCase& d : dates) {
    const Row r = row(std::string(d.text));
    if (!d.reads) {
      EXPECT_THROW(r.AsDateTime("v"), DbError) << d.text;
      continue;
    }
    TDateTime expected = 0;
    ASSERT_TRUE(EncodeDateTime(d.parts, expected));
    EXPECT_DOUBLE_EQ(r.AsDateTime("v"), expected) << d.text;
  }
  // Text that is a number reads as the day number itself.
  EXPECT_DOUBLE_EQ(row(std::string("45356.75")).AsDateTime("v"), 45356.75);
}

}  // namespace
}  // namespace calv::db
