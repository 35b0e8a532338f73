// A source without keys may list one plant, connection or meter identifier twice. The first
// owner in the source's order keeps it, the conflict is logged at every check with both
// owners, each plant keeps in the local copy exactly what it runs with, and no plant is
// stopped and started again for it. On both engines.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "service/config/config_test_support.h"

namespace calv::cfgtest {
namespace {

// Plant -> connection -> meters, as the thread holds them.
using Shape = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Shape ShapeOf(const std::vector<TReaderGroup>& plants) {
  Shape out;
  for (const TReaderGroup& g : plants) {
    auto& conx = out[g.cod_id_group];
    for (const Tconnection& c : g.conexiones) {
      auto& meters = conx[c.COD_ID_CONX];
      for (const DevicePtr& d : c.DISPOSITIVOS) meters.push_back(d->COD_ID);
      std::sort(meters.begin(), meters.end());
    }
  }
  return out;
}

SrcConnection Conx(const std::string& id, const std::vector<std::string>& meters) {
  SrcConnection c;
  c.id = id;
  for (const auto& m : meters) {
    SrcMeter sm;
    sm.id = m;
    c.meters.push_back(sm);
  }
  return c;
}

SrcPlant Plant(const std::string& id, std::vector<SrcConnection> conx) {
  SrcPlant p;
  p.id = id;
  p.name = "Plant " + id;
  p.connections = std::move(conx);
  return p;
}

// A source without keys holding the instance and its output definition; null (and why) when
// the engine is missing in this run.
std::unique_ptr<SourceDb> KeylessSource(Engine engine, const std::string& folder, std::string* why) {
  SchemaOptions options;
  options.noKeys = true;
  auto src = SourceDb::Create(engine, folder, options, why);
  if (src == nullptr) return nullptr;
  SrcInstance instance;
  instance.consoleport = test::FreeLoopbackPort();
  src->Put(instance);
  src->Put(SrcSqlConfig{});
  return src;
}

class Duplicates : public HarnessWithSource {
 protected:
  bool MakeSource() {
    src_ = KeylessSource(GetParam(), h_.Dir().path(), &why_);
    return src_ != nullptr;
  }
};

TEST_P(Duplicates, APlantListedTwiceIsTheRowTheSourceListsFirst) {
  MAKE_SOURCE();
  SrcPlant first = Plant("A", {Conx("A-C1", {"A1", "A2"})});
  src_->Put(first);
  SrcPlant second = Plant("A", {});
  second.name = "Other A";
  second.timezone = "0";
  second.timestamp = "2024-05-02 10:00:00";
  src_->AddGroupRow(second);
  src_->Put(Plant("B", {Conx("B-C1", {"B1"})}));

  // Which row comes first is the source's own affair (an engine may list by an index).
  struct Row {
    std::string name, mark, zone;
  } rows[] = {{"Plant_A", "01/05/2024 10:00:00", "Europe/Madrid"}, {"Other_A", "02/05/2024 10:00:00", "Atlantic/Canary"}};
  const configsql::SqlStatement list = configsql::RemoteGroupListQuery("Calvastro3");
  for (const db::Row& r : src_->Conn().Query(list.text, list.params)) {
    if (r.AsString("COD_ID_GROUP") != "A") continue;
    if (r.AsString("GROUP_NAME") == "Other A") std::swap(rows[0], rows[1]);
    break;
  }
  const Row& kept = rows[0];
  // The connections name the plant by its identifier alone: all of them run under the row kept.
  const std::string line = "Group ID A is duplicated on remote DB: kept (" + kept.name + ") updated on " + kept.mark +
                           ", ignored (" + rows[1].name + ") updated on " + rows[1].mark +
                           "; every connection of Group ID A runs under (" + kept.name + ")";

  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.Log().Count(line), 3);
  EXPECT_EQ(h_.FileCount(line), 1);
  EXPECT_EQ(h_.Log().Count("Starting Group ID : A (" + kept.name + ")"), 1);
  EXPECT_EQ(h_.Log().Count("Group ID : A (" + kept.name + ") updated on remote server on " + kept.mark), 1);
  EXPECT_EQ(h_.RegisteredName("A"), kept.name);
  h_.StopThread();
  // Name, mark and settings all come from the row kept.
  for (bool fromCopy : {false, true}) {
    SCOPED_TRACE(fromCopy ? "from the local copy" : "from the source");
    if (fromCopy) {
      h_.FreePlants();
      h_.Start(Unreachable(src_->Config()));
      ASSERT_TRUE(h_.WaitChecks(1));
      h_.StopThread();
      EXPECT_EQ(h_.PlantCount(), 2);
    }
    const auto& local = h_.Thread().LocalClnts();
    ASSERT_EQ(local.size(), 2u);
    const TReaderGroup& a = local[static_cast<std::size_t>(h_.Thread().IndexOfLocalGroup("A"))];
    EXPECT_EQ(a.group_name, kept.name);
    EXPECT_EQ(a.updated_timestamp, kept.mark);
    EXPECT_EQ(a.timezone, kept.zone);
    EXPECT_EQ(ShapeOf(local), (Shape{{"A", {{"A-C1", {"A1", "A2"}}}}, {"B", {{"B-C1", {"B1"}}}}}));
  }
}

// Each case in a service and source of its own.
class DuplicateKeys : public ::testing::TestWithParam<Engine> {};

TEST_P(DuplicateKeys, TheFirstOwnerKeepsTheKeyAndNothingOfTheOtherIsLost) {
  const struct {
    const char* what;
    std::function<void(SourceDb&)> fill;
    std::string line;
    Shape shape;
  } cases[] = {
      {"a connection under two plants",
       [](SourceDb& src) {
         src.Put(Plant("A", {Conx("CX", {"A1", "A2"})}));
         src.Put(Plant("B", {Conx("CX", {"B1"}), Conx("B-C2", {"B2"})}));
       },
       "Connection ID CX is duplicated on remote DB: kept in Group ID A (Plant_A), ignored in Group ID B (Plant_B)",
       {{"A", {{"CX", {"A1", "A2"}}}}, {"B", {{"B-C2", {"B2"}}}}}},
      {"a meter under two plants",
       [](SourceDb& src) {
         src.Put(Plant("A", {Conx("A-C1", {"M", "A2"})}));
         src.Put(Plant("B", {Conx("B-C1", {"M", "B2"})}));
       },
       "Meter ID M is duplicated on remote DB: kept on connection ID A-C1 of Group ID A (Plant_A), ignored on "
       "connection ID B-C1 of Group ID B (Plant_B)",
       {{"A", {{"A-C1", {"A2", "M"}}}}, {"B", {{"B-C1", {"B2"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceHarness h;
    std::string why;
    auto src = KeylessSource(GetParam(), h.Dir().path(), &why);
    if (src == nullptr) GTEST_SKIP() << why;
    c.fill(*src);

    h.Start(src->Config());
    ASSERT_TRUE(h.WaitChecks(1));
    ASSERT_TRUE(h.Check());
    ASSERT_TRUE(h.Check());
    // One line per check in the thread's log, the log file once; each plant started once.
    EXPECT_EQ(h.Log().Count(c.line), 3);
    EXPECT_EQ(h.FileCount(c.line), 1);
    EXPECT_EQ(h.Log().Count("Starting Group ID : A (Plant_A)"), 1);
    EXPECT_EQ(h.Log().Count("Starting Group ID : B (Plant_B)"), 1);
    EXPECT_EQ(h.Status("A"), TClientStatus::SRunning);
    EXPECT_EQ(h.Status("B"), TClientStatus::SRunning);
    h.StopThread();
    EXPECT_EQ(ShapeOf(h.Thread().LocalClnts()), c.shape);

    // Started from the local copy alone, every plant has what it ran with.
    h.FreePlants();
    h.Start(Unreachable(src->Config()));
    ASSERT_TRUE(h.WaitChecks(1));
    h.StopThread();
    EXPECT_EQ(ShapeOf(h.Thread().LocalClnts()), c.shape);
    EXPECT_EQ(h.PlantCount(), 2);
    h.FreePlants();
  }
}

TEST_P(Duplicates, AKeyGivenBackReturnsToThePlantThatLostIt) {
  MAKE_SOURCE();
  SrcPlant a = Plant("A", {Conx("A-C1", {"A1"})});
  src_->Put(a);
  src_->Put(Plant("B", {Conx("CX", {"B1"})}));
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));

  const Shape apart{{"A", {{"A-C1", {"A1"}}}}, {"B", {{"CX", {"B1"}}}}};
  const Shape taken{{"A", {{"A-C1", {"A1"}}, {"CX", {"A9"}}}}, {"B", {}}};
  auto take = [&](bool taking, const char* mark) {
    if (taking) {
      a.connections.push_back(Conx("CX", {"A9"}));
    } else {
      a.connections.pop_back();
    }
    a.timestamp = mark;
    src_->Put(a);
  };

  // A takes B's connection: A comes first in the source, so B runs without it from now on.
  take(true, "2024-06-01 00:00:00");
  ASSERT_TRUE(h_.Check());
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.Log().Count("Starting Group ID : A (Plant_A)"), 2);
  EXPECT_EQ(h_.Log().Count("Starting Group ID : B (Plant_B)"), 2);
  h_.StopThread();
  EXPECT_EQ(ShapeOf(h_.Thread().LocalClnts()), taken);

  // A gives it back: B has it again, although B itself did not change.
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  take(false, "2024-07-01 00:00:00");
  ASSERT_TRUE(h_.Check());
  h_.StopThread();
  EXPECT_EQ(ShapeOf(h_.Thread().LocalClnts()), apart);

  // The same while the service is down: the next start gives B its connection back.
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  take(true, "2024-08-01 00:00:00");
  ASSERT_TRUE(h_.Check());
  h_.StopThread();
  h_.FreePlants();
  take(false, "2024-09-01 00:00:00");
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  h_.StopThread();
  EXPECT_EQ(ShapeOf(h_.Thread().LocalClnts()), apart);
}

INSTANTIATE_TEST_SUITE_P(Engines, Duplicates, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, DuplicateKeys, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

}  // namespace
}  // namespace calv::cfgtest
