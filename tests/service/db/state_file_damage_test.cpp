// A meter state file that is no database any more (overwritten, truncated to rubbish) is set
// aside under a name of its own and a new one is made; a file that is only locked is not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "db/db.h"
#include "db/sqlite_data.h"
#include "service/db/db_test_support.h"

namespace calv {
namespace {

using db::testing::TempDir;

std::string RandomBytes(size_t n) {
  std::mt19937 rng(5);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class StateFileDamage : public ::testing::Test {
 protected:
  std::string Base() const { return MeterStateFileName(dir_.Path().string(), "12", "3"); }
  TempDir dir_;
};

TEST_F(StateFileDamage, AFileOfRandomBytesIsSetAsideAndANewOneMade) {
  TSQLiteData file(Base());
  const std::string rubbish = RandomBytes(8192);
  Write(file.DBName, rubbish);
  Write(file.DBName + "-journal", "stale journal");

  ASSERT_EQ(file.SQLiteInit(), "OK");
  ASSERT_FALSE(file.SetAsideName.empty());
  EXPECT_EQ(file.SetAsideName.rfind(file.DBName + ".damaged-", 0), 0u) << file.SetAsideName;
  EXPECT_NE(file.Damage.find("not a database"), std::string::npos) << file.Damage;
  // Nothing is lost: the old bytes are kept as they were; no journal of theirs is left to
  // be played into the new file.
  EXPECT_EQ(Read(file.SetAsideName), rubbish);
  EXPECT_FALSE(std::filesystem::exists(file.DBName + "-journal"));

  // The new file works.
  TMeterProgress p;
  p.intentos_dia = 2;
  ASSERT_TRUE(file.SetMeter("CON17", p)) << file.Errmsg;
  TMeterProgress back;
  EXPECT_EQ(file.getMeter("CON17", back), TMeterRowResult::Found);
  EXPECT_EQ(back.intentos_dia, 2);

  // A second set-up finds a sound file and sets nothing aside.
  ASSERT_EQ(file.SQLiteInit(), "OK");
  EXPECT_TRUE(file.SetAsideName.empty());
  EXPECT_TRUE(file.Damage.empty());

  // A second damage within the same second gets a name of its own.
  Write(file.DBName, RandomBytes(100));
  ASSERT_EQ(file.SQLiteInit(), "OK");
  EXPECT_NE(file.SetAsideName, "");
  Write(file.DBName, RandomBytes(100));
  const std::string before = file.SetAsideName;
  ASSERT_EQ(file.SQLiteInit(), "OK");
  EXPECT_NE(file.SetAsideName, before);
  EXPECT_TRUE(std::filesystem::exists(before));
}

TEST_F(StateFileDamage, ALockedFileIsNotSetAside) {
  TSQLiteData file(Base(), /*busyTimeoutMs=*/100);
  ASSERT_EQ(file.SQLiteInit(), "OK");
  ASSERT_TRUE(file.SetMeter("CON17", TMeterProgress{}));
  auto holder = db::CreateConnection({"Database=" + file.DBName, "OpenMode=ReadWrite", "DriverID=SQLite"});
  holder->Execute("BEGIN EXCLUSIVE");
  EXPECT_NE(file.SQLiteInit(), "OK");
  EXPECT_TRUE(file.SetAsideName.empty());
  holder->Execute("ROLLBACK");
  TMeterProgress back;
  EXPECT_EQ(file.getMeter("CON17", back), TMeterRowResult::Found);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace calv
