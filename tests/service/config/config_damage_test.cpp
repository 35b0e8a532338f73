// A local copy that cannot be opened, read or written: it is set aside, written afresh and
// said in the log file, and the plants run meanwhile (from the source, or from what the
// damaged file still gives when the source is out of reach too). On both engines.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>

#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

enum class Damage { RandomBytesInside, TruncatedTo4KiB, DamagedHeader, UnencryptedFile };

const char* DamageName(Damage d) {
  switch (d) {
    case Damage::RandomBytesInside:
      return "random bytes inside";
    case Damage::TruncatedTo4KiB:
      return "truncated to 4 KiB";
    case Damage::DamagedHeader:
      return "damaged header";
    case Damage::UnencryptedFile:
      return "unencrypted file";
  }
  return "";
}

// Spoils the copy as a failing disk, a crash or a careless hand would.
void Spoil(const std::string& file, Damage damage) {
  switch (damage) {
    case Damage::RandomBytesInside: {
      // Into the meter table, so what is lost is known: the other tables stay readable.
      int64_t page = 0, root = 0;
      {
        auto c = OpenLocalCopy(file);
        page = c->Query("PRAGMA page_size")[0].AsInt64("page_size");
        root = c->Query("SELECT rootpage FROM sqlite_master WHERE name = 't_meter_params_iec870'")[0].AsInt64(
            "rootpage");
      }
      std::string bytes = test::ReadFile(file);
      std::mt19937 random(7);
      const auto at = static_cast<std::size_t>((root - 1) * page + page / 4);
      ASSERT_LE(at + static_cast<std::size_t>(page / 2), bytes.size());
      for (std::size_t i = 0; i < static_cast<std::size_t>(page / 2); ++i) bytes[at + i] = static_cast<char>(random());
      test::WriteFile(file, bytes);
      break;
    }
    case Damage::TruncatedTo4KiB:
      std::filesystem::resize_file(file, 4096);
      break;
    case Damage::DamagedHeader: {
      std::string bytes = test::ReadFile(file);
      for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
      test::WriteFile(file, bytes);
      break;
    }
    case Damage::UnencryptedFile: {
      std::filesystem::remove(file);
      auto plain = db::CreateConnection({"Database=" + file, "DriverID=SQLite"});
      for (const std::string& st : configsql::CreateTableStatements()) plain->Execute(st);
      plain->Execute("INSERT INTO t_Calvastro3_groups (COD_ID_GROUP, GROUP_NAME) VALUES ('X', 'stray')");
      break;
    }
  }
}

// A program folder the service cannot write into. Permissions do not hold root back, so
// there it is a folder of a file system that takes no new files.
std::string UnwritableFolder(const test::TempDir& dir) {
  if (geteuid() != 0) {
    const std::string folder = dir / "readonly";
    mkdir(folder.c_str(), 0555);
    return folder;
  }
  return "/sys";
}

class Damaged : public HarnessWithSource {
 protected:
  bool MakeSource() {
    if (!CreateSource()) return false;
    src_->Standard({MakePlant("A", 1, 2), MakePlant("B", 2, 1)}, test::FreeLoopbackPort());
    return true;
  }

  // A first clean run leaves a sound copy; its plants are freed again.
  void CleanRun() {
    h_.Start(src_->Config());
    ASSERT_TRUE(h_.WaitChecks(1));
    h_.StopThread();
    h_.FreePlants();
    ASSERT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870"), 4);
  }

  void Restart(const TSql_config& source) {
    h_.StopThread();
    h_.FreePlants();
    h_.Log().Clear();
    h_.Start(source);
    ASSERT_TRUE(h_.WaitChecks(1));
  }

  // The files set aside so far.
  std::set<std::string> Aside() const {
    std::set<std::string> out;
    const std::string prefix = "Calvastro3.sqlite3.damaged-";
    for (const auto& e : std::filesystem::directory_iterator(h_.Dir().path())) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.insert(e.path().string());
    }
    return out;
  }

  // The one file set aside since `before`, checked against the log file's line.
  std::string NewlyAside(const std::set<std::string>& before) {
    std::vector<std::string> added;
    for (const auto& f : Aside()) {
      if (before.count(f) == 0) added.push_back(f);
    }
    EXPECT_EQ(added.size(), 1u);
    if (added.size() != 1) return "";
    const std::string name = std::filesystem::path(added[0]).filename().string();
    // <name>.damaged-<yyyymmdd-hhnnss>, a counter added when one second saw two.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Calvastro3\.sqlite3\.damaged-\d{8}-\d{6}(-\d+)?)"))) << name;
    const auto lines = h_.FileLinesStarting("Local DB " + h_.LocalDB() + " cannot be used (");
    EXPECT_TRUE(!lines.empty() && lines.back().ends_with("): set aside as " + added[0])) << added[0];
    return added[0];
  }

  const TReaderGroup& Local(const std::string& id) {
    return h_.Thread().LocalClnts().at(static_cast<std::size_t>(h_.Thread().IndexOfLocalGroup(id)));
  }

  int Meters(const TReaderGroup& g) {
    int n = 0;
    for (const auto& c : g.conexiones) n += static_cast<int>(c.DISPOSITIVOS.size());
    return n;
  }
};

TEST_P(Damaged, ADamagedCopyIsSetAsideAndRebuiltFromTheSource) {
  MAKE_SOURCE();
  CleanRun();
  int rebuilt = 0;
  for (Damage d : {Damage::RandomBytesInside, Damage::TruncatedTo4KiB, Damage::DamagedHeader, Damage::UnencryptedFile}) {
    SCOPED_TRACE(DamageName(d));
    Spoil(h_.LocalDB(), d);
    const std::string spoiled = test::ReadFile(h_.LocalDB());
    const auto before = Aside();
    Restart(src_->Config());

    EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);
    EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);
    EXPECT_EQ(h_.Log().Count(Starting("A")), 1);
    // Renamed, not deleted, and named in the log file with the reason.
    const std::string aside = NewlyAside(before);
    EXPECT_TRUE(test::ReadFile(aside) == spoiled) << "the file set aside is not the damaged one";
    EXPECT_EQ(h_.FileCount("Local DB " + h_.LocalDB() + " rebuilt from remote DB: 2 Group/s"), ++rebuilt);
    // The fresh copy holds everything again.
    EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_instances"), 1);
    EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_connections"), 3);
    EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870"), 4);
  }
}

TEST_P(Damaged, WithTheSourceOutOfReachThePlantsRunFromWhatCanStillBeRead) {
  MAKE_SOURCE();
  const struct {
    Damage damage;
    int plants;  // what the damaged file still gives: the meter table is lost, or all
  } cases[] = {{Damage::RandomBytesInside, 2}, {Damage::UnencryptedFile, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(DamageName(c.damage));
    CleanRun();
    Spoil(h_.LocalDB(), c.damage);
    const auto before = Aside();
    Restart(cfgtest::Unreachable(src_->Config()));

    EXPECT_EQ(h_.PlantCount(), c.plants);
    if (c.plants > 0) {
      EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);
      EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);
    }
    NewlyAside(before);
    const auto said = h_.FileLinesStarting("Remote DB cannot be read (");
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said.back().ends_with("): " + std::to_string(c.plants) +
                                      " Group/s run from what could be read of the damaged local DB"))
        << said.back();
    h_.StopThread();
    if (c.plants > 0) {
      EXPECT_EQ(Local("A").conexiones.size(), 1u);
      EXPECT_EQ(Local("B").conexiones.size(), 2u);
      EXPECT_EQ(Meters(Local("A")), 0);
    }

    // Once the source answers, every plant comes back whole, and so does the copy.
    Restart(src_->Config());
    EXPECT_EQ(h_.PlantCount(), 2);
    EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870"), 4);
    h_.StopThread();
    EXPECT_EQ(Meters(Local("A")), 2);
    h_.FreePlants();
  }
}

TEST_P(Damaged, ACopySpoiledWhileRunningIsSetAsideAtItsNextWrite) {
  MAKE_SOURCE();
  SrcPlant a = MakePlant("A", 1, 2);
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  for (Damage d : {Damage::DamagedHeader, Damage::UnencryptedFile}) {
    SCOPED_TRACE(DamageName(d));
    // Between checks the thread holds the file closed.
    Spoil(h_.LocalDB(), d);
    const auto before = Aside();
    a.info = std::string("changed ") + DamageName(d);
    a.timestamp = d == Damage::DamagedHeader ? "2024-06-01 00:00:00" : "2024-07-01 00:00:00";
    src_->Put(a);
    h_.Log().Clear();
    ASSERT_TRUE(h_.Check());

    EXPECT_EQ(h_.Log().Count(Starting("A")), 1);
    EXPECT_FALSE(h_.Log().AnyContains(Starting("B")));
    NewlyAside(before);
    EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups WHERE GROUP_INFO = '" + a.info + "'"), 1);
    EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups"), 2);
    EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870"), 4);
    EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_instances"), 1);
  }
}

TEST_P(Damaged, AFolderThatCannotBeWrittenKeepsThePlantsRunningFromTheSource) {
  MAKE_SOURCE();
  h_.UseLocalDB(UnwritableFolder(h_.Dir()) + "/Calvastro3.sqlite3");
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);
  EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);
  const std::string prefix = "Local DB " + h_.LocalDB() + " cannot be written (";
  const std::string tail = "): Groups run from remote DB without a local copy";
  auto said = h_.FileLinesStarting(prefix);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].ends_with(tail)) << said[0];

  // Later checks neither restart the plants nor repeat the line; a change still comes through.
  ASSERT_TRUE(h_.Check());
  src_->SetTimestamp("A", "2024-06-01 00:00:00");
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.Log().Count(Starting("A")), 2);
  EXPECT_EQ(h_.Log().Count(Starting("B")), 1);
  EXPECT_EQ(h_.FileLinesStarting(prefix).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(h_.LocalDB()));
}

INSTANTIATE_TEST_SUITE_P(Engines, Damaged, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

}  // namespace
}  // namespace calv::cfgtest
