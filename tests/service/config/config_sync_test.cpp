// The configuration thread against a real service object: first start, periodic checks,
// stop and restart requests, and a source that cannot be reached, on both engines.

#include <gtest/gtest.h>

#include "service/config/config_test_support.h"
#include "support/fake_clock.h"

namespace calv::cfgtest {
namespace {

class Sync : public HarnessWithSource {
 protected:
  bool MakeSource() { return CreateSource(); }

  // The source settings with a server or file that cannot be reached.
  TSql_config Unreachable() const { return cfgtest::Unreachable(src_->Config()); }

  // An operator's stop or restart nudges the service entry's own configuration thread; the
  // thread under test runs beside the entry, so the test gives the nudge. Without it the
  // thread would sleep until its next check.
  void NudgeAsTheServiceDoes() { h_.Thread().Wake().Nudge(); }
};

TEST_P(Sync, TheFirstStartLoadsSavesAndStartsEveryPlant) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("A", 2, 2), MakePlant("B", 1, 3)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));

  EXPECT_EQ(h_.PlantCount(), 2);
  EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);
  EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);
  EXPECT_EQ(h_.RegisteredName("A"), "Plant_A");
  const LogCapture& log = h_.Log();
  // In this order: local copy (empty), source, main services, then the first check.
  const int noLocal = log.Find("No local data for running instance (Calvastro3) is found...");
  const int remote = log.Find("Recovered remote data for running instance (Calvastro3)");
  const int services = log.Find("Starting MainServices for instance (Calvastro3)");
  const int check = log.Find("Starting periodic config sync check...");
  const int updated = log.Find("Group ID : A (Plant_A) updated on remote server on 01/05/2024 10:00:00");
  const int started = log.Find(Starting("A"));
  const int next = log.Find("Next check in 3600 seconds");
  EXPECT_TRUE(noLocal >= 0 && noLocal < remote && remote < services && services < check && check < updated &&
              updated < started && started < next)
      << noLocal << " " << remote << " " << services << " " << check << " " << updated << " " << started << " "
      << next;
  EXPECT_TRUE(log.Has("local data updated  successfully - ID : I1 (Calvastro3)"));
  EXPECT_TRUE(log.Has("2 Group/s sync checked successfully."));
  EXPECT_EQ(log.Count(Starting("A")), 1);
  EXPECT_FALSE(log.AnyContains("DB ERROR"));
  const auto file = test::LogMessages(h_.Dir() / "Calvastro3.log");
  EXPECT_NE(std::find(file.begin(), file.end(), "info : North instance"), file.end());

  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_instances"), 1);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups WHERE INSTANCE_ID = 'Calvastro3'"), 2);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_connections"), 3);
  EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870"), 7);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_sql_config"), 1);

  h_.StopThread();
  const auto& local = h_.Thread().LocalClnts();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].conexiones.size() + local[1].conexiones.size(), 3u);
  EXPECT_EQ(h_.Thread().MainRDAP().CALVASTRO3_INFO, "North instance");
}

// The period runs from the start of the previous check, on the service's own clock, which the
// test moves: the first check is due at once and takes 5 s by that clock; the next one starts
// when 12 s have passed since the first began (not since it ended), and not a step earlier.
TEST_P(Sync, ChecksFollowTheirPeriodFromTheStartOfThePreviousOne) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("A", 1, 1)}, test::FreeLoopbackPort());
  test::FakeClock clock(Now());
  const TDateTime t0 = clock.Now();
  // The thread's lines, taken on this thread while the thread waits for each: when a check's
  // first line comes, the check has taken its start from the clock and goes no further.
  std::vector<std::string> lines;
  std::vector<int64_t> starts;  // ms after t0
  SetThreadLogSink([&](const std::string&, const std::string& key, const std::string& line) {
    if (key != LogCapture::kConfigThreadKey) return;
    lines.push_back(line);
    if (line != "Starting periodic config sync check...") return;
    starts.push_back(clock.MsSince(t0));
    // The first check lasts 5 s.
    if (starts.size() == 1) clock.AdvanceMs(5000);
  });
  struct Ending {
    ServiceHarness& h;
    // The sink and the clock go with this test; the thread goes first.
    ~Ending() {
      h.StopThread();
      SetThreadLogSink(nullptr);
    }
  } ending{h_};
  h_.Start(src_->Config(), 12);
  ASSERT_TRUE(h_.WaitChecks(1));
  ASSERT_EQ(starts, std::vector<int64_t>{0});

  // The clock walks to 12 s after the first start in steps of 100 ms, each held a little so
  // that the thread sees most of them, and stops there.
  auto stepped = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] {
    if (h_.Thread().ChecksDone() >= 2) return true;
    const auto now = std::chrono::steady_clock::now();
    if (clock.MsSince(t0) < 12000 && now - stepped >= std::chrono::milliseconds(20)) {
      clock.AdvanceMs(100);
      stepped = now;
    }
    return false;
  }));
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 12000}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Next check in 12 seconds"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Starting("A")), 1);
}

TEST_P(Sync, OnlyAChangedMarkReloadsAndRestartsThePlant) {
  MAKE_SOURCE();
  SrcPlant a = MakePlant("A", 1, 1);
  src_->Standard({a, MakePlant("B", 1, 1)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));

  struct Step {
    const char* mark;
    const char* name;  // new plant name written with the mark
    const char* shown;  // the normalised mark in the log; nullptr: no reload
  } steps[] = {
      {"01/05/2024 10:00:00", nullptr, nullptr},                   // same time, other form
      {"01-05-2024 10:00", nullptr, nullptr},                      // again
      {"2023-01-01 08:00:00", "Plant A2", "01/01/2023 08:00:00"},  // older counts too
      {"2025-01-01 08:00:00", nullptr, "01/01/2025 08:00:00"},
      {"NULL", nullptr, "NULL"},                                   // unreadable: compared as it stands
      {"garbage", nullptr, "garbage"},                             // another unreadable text is a change
      {"garbage", nullptr, nullptr},                               // the same one is none
      {"", nullptr, "-"},
  };
  std::string name = "Plant_A";
  for (const Step& s : steps) {
    h_.Log().Clear();
    if (s.name != nullptr) {
      a.name = s.name;
      a.timestamp = s.mark;
      src_->Put(a);
      name = TSQLConfig::CleanName(s.name);
    } else {
      src_->SetTimestamp("A", s.mark);
    }
    ASSERT_TRUE(h_.Check()) << s.mark;
    const LogCapture& log = h_.Log();
    const std::string label = "A (" + name + ")";
    if (s.shown == nullptr) {
      EXPECT_FALSE(log.AnyContains("updated on remote server on")) << s.mark;
      EXPECT_FALSE(log.AnyContains("Starting Group ID")) << s.mark;
      continue;
    }
    const int updated = log.Find("Group ID : " + label + " updated on remote server on " + s.shown);
    const int saved = log.Find("Actualizando datos de BD local del Grupo con ID : " + label);
    const int stopped = log.Find("Starting Group ID : " + label);
    EXPECT_TRUE(updated >= 1 && updated < saved && saved < stopped) << s.mark;
    EXPECT_EQ(log.Lines()[updated - 1], std::string(40, '*'));
    EXPECT_EQ(log.Lines()[updated + 1], std::string(40, '*'));
    EXPECT_EQ(log.Count("Starting Group ID : " + label), 1) << s.mark;
    EXPECT_FALSE(log.AnyContains("Plant_B")) << s.mark;
    EXPECT_EQ(h_.RegisteredName("A"), name);
  }
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups WHERE GROUP_NAME = 'Plant_A2' AND UPDATED_TIMESTAMP = '-'"),
            1);
}

TEST_P(Sync, PlantsAddedAndRemovedInTheSource) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("A", 1, 1), MakePlant("B", 1, 2)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));

  // A new plant is loaded, saved and started within the same check.
  src_->Put(MakePlant("C", 1, 1));
  h_.Log().Clear();
  ASSERT_TRUE(h_.Check());
  EXPECT_TRUE(h_.Log().Has(Starting("C")));
  EXPECT_TRUE(h_.Registered("C"));

  // A plant the source drops keeps running while others remain, and stays in the copy.
  src_->DeletePlant("B");
  h_.Log().Clear();
  ASSERT_TRUE(h_.Check());
  EXPECT_TRUE(h_.Log().Has("2 Group/s sync checked successfully."));
  EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);
  EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = 'B'"), 2);

  // With no plant left every plant stops and the copy keeps only the instance.
  src_->DeletePlant("A");
  src_->DeletePlant("C");
  h_.Log().Clear();
  ASSERT_TRUE(h_.Check());
  const LogCapture& log = h_.Log();
  const int none = log.Find("No groups assigned on remote DB to this Server...");
  EXPECT_GE(none, 0);
  EXPECT_EQ(log.Find("Stopping and removing groups from local config ..."), none + 1);
  EXPECT_EQ(h_.PlantCount(), 0);
  for (const char* t : {"t_Calvastro3_groups", "t_Calvastro3_sql_config", "t_Calvastro3_connections",
                        "t_meter_params_iec870"}) {
    EXPECT_EQ(LocalRows(std::string("SELECT * FROM ") + t), 0) << t;
  }
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_instances"), 1);

  // A further empty check has nothing to remove.
  h_.Log().Clear();
  ASSERT_TRUE(h_.Check());
  EXPECT_FALSE(h_.Log().Has("Stopping and removing groups from local config ..."));
  h_.StopThread();
  EXPECT_TRUE(h_.Thread().LocalClnts().empty());
}

TEST_P(Sync, StopAndRestartRequestsOfTheCommandPort) {
  MAKE_SOURCE();
  SrcPlant a = MakePlant("A", 1, 1);
  src_->Standard({a, MakePlant("B", 1, 1)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  TMainService& svc = h_.Service();

  // stop: the plant's threads end and it stays registered as stopped.
  ASSERT_GE(svc.RestartStopClientAsync("A", "", TClientStatus::SMustStop), 1);
  NudgeAsTheServiceDoes();
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] { return h_.Status("A") == TClientStatus::SStopped; }));

  // A changed mark saves the new settings but does not start the stopped plant.
  a.info = "new info";
  a.timestamp = "2024-06-01 00:00:00";
  src_->Put(a);
  h_.Log().Clear();
  ASSERT_TRUE(h_.Check());
  EXPECT_TRUE(h_.Log().AnyContains("updated on remote server on 01/06/2024 00:00:00"));
  EXPECT_FALSE(h_.Log().Has(Starting("A")));
  EXPECT_EQ(h_.Status("A"), TClientStatus::SStopped);
  EXPECT_EQ(LocalRows("SELECT * FROM t_Calvastro3_groups WHERE GROUP_INFO = 'new info'"), 1);

  // restart: freed, and started again after the pause with the local record.
  h_.Log().Clear();
  ASSERT_GE(svc.RestartStopClientAsync("A", "", TClientStatus::SMustRestart), 1);
  NudgeAsTheServiceDoes();
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] { return h_.Log().Has(Starting("A")); }));
  EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);
  EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);

  // The restarted plant no longer counts as stopped: the next change restarts it.
  a.timestamp = "2024-07-01 00:00:00";
  src_->Put(a);
  h_.Log().Clear();
  ASSERT_TRUE(h_.Check());
  EXPECT_EQ(h_.Log().Count(Starting("A")), 1);
  EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);

  h_.StopThread();
  const auto& local = h_.Thread().LocalClnts();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_FALSE(local[0].stopped);
  EXPECT_FALSE(local[1].stopped);
}

TEST_P(Sync, PlantsStartFromTheLocalCopyWhenTheSourceCannotBeReached) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("A", 1, 2), MakePlant("B", 0, 0)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  h_.StopThread();
  h_.FreePlants();
  ASSERT_EQ(h_.PlantCount(), 0);

  h_.Log().Clear();
  h_.Start(Unreachable());
  ASSERT_TRUE(h_.WaitChecks(1));
  const LogCapture& log = h_.Log();
  EXPECT_TRUE(log.Has("Recovered local data for running instance (Calvastro3)"));
  EXPECT_TRUE(log.Has("2 Local Group/s found...."));
  EXPECT_TRUE(log.Has("No remote data for running instance (Calvastro3) is found..."));
  EXPECT_FALSE(log.AnyContains("Config data not found"));
  EXPECT_TRUE(log.Has(Starting("A")));
  EXPECT_TRUE(log.Has(Starting("B")));
  EXPECT_EQ(h_.Status("A"), TClientStatus::SRunning);
  EXPECT_EQ(h_.Status("B"), TClientStatus::SRunning);

  h_.StopThread();
  EXPECT_EQ(h_.Thread().MainRDAP().COD_ID, "I1");
  EXPECT_EQ(h_.Thread().MainRDAP().CALVASTRO3_INFO, "North instance");
  ASSERT_EQ(h_.Thread().LocalClnts().size(), 2u);
  const TReaderGroup& pa = h_.Thread().LocalClnts()[h_.Thread().IndexOfLocalGroup("A")];
  ASSERT_EQ(pa.conexiones.size(), 1u);
  EXPECT_EQ(pa.conexiones[0].DISPOSITIVOS.size(), 2u);
  EXPECT_EQ(pa.updated_timestamp, "01/05/2024 10:00:00");
}

TEST_P(Sync, WithoutAnInstanceTheDefaultsRun) {
  MAKE_SOURCE();
  src_->Put(SrcSqlConfig{});
  src_->Put(MakePlant("A", 1, 1));  // its instance does not exist
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  const LogCapture& log = h_.Log();
  const int at = log.Find("Error ! - Config data not found on remote nor local servers for Calvastro3");
  ASSERT_GE(at, 1);
  EXPECT_EQ(log.Lines()[at - 1], std::string(30, '-'));
  EXPECT_EQ(log.Lines()[at + 1], std::string(30, '-'));
  EXPECT_TRUE(log.Has("No groups assigned on remote DB to this Server..."));
  EXPECT_EQ(h_.PlantCount(), 0);
  const auto file = test::LogMessages(h_.Dir() / "Calvastro3.log");
  EXPECT_NE(std::find(file.begin(), file.end(), "info : UNDEFINED INSTACE - CHECK YOUR CONFIG!"), file.end());
  EXPECT_NE(std::find(file.begin(), file.end(), "Console Port : 8088"), file.end());
  h_.StopThread();
  EXPECT_EQ(h_.Thread().MainRDAP().CALVASTRO3_NAME, "UNKNOW");
  EXPECT_EQ(h_.Thread().MainRDAP().COD_ID, "0");
}

TEST_P(Sync, APlantWithoutALocalMarkIsReloadedNotAddedTwice) {
  MAKE_SOURCE();
  src_->Standard({MakePlant("A", 1, 1)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  h_.StopThread();
  h_.FreePlants();
  OpenLocalCopy(h_.LocalDB())->Execute("UPDATE t_Calvastro3_groups SET updated_timestamp = NULL");

  h_.Log().Clear();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_TRUE(h_.Log().AnyContains("updated on remote server on 01/05/2024 10:00:00"));
  h_.StopThread();
  const auto& local = h_.Thread().LocalClnts();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].updated_timestamp, "01/05/2024 10:00:00");
  EXPECT_EQ(h_.PlantCount(), 1);
}

TEST_P(Sync, RemovedConnectionsAndMetersDoNotComeBackAfterARestart) {
  MAKE_SOURCE();
  SrcPlant a = MakePlant("A", 2, 2);
  src_->Standard({a}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));

  a.connections.pop_back();
  a.connections[0].meters.pop_back();
  a.timestamp = "2024-06-01 00:00:00";
  src_->Put(a);
  ASSERT_TRUE(h_.Check());
  h_.StopThread();
  h_.FreePlants();

  // Started from the local copy alone, the plant has only what the source still lists.
  h_.Start(Unreachable());
  ASSERT_TRUE(h_.WaitChecks(1));
  h_.StopThread();
  ASSERT_EQ(h_.Thread().LocalClnts().size(), 1u);
  const TReaderGroup& g = h_.Thread().LocalClnts()[0];
  ASSERT_EQ(g.conexiones.size(), 1u);
  EXPECT_EQ(g.conexiones[0].COD_ID_CONX, "A-C1");
  ASSERT_EQ(g.conexiones[0].DISPOSITIVOS.size(), 1u);
  EXPECT_EQ(g.conexiones[0].DISPOSITIVOS[0]->COD_ID, "A-C1-M1");
}

TEST_P(Sync, AnOlderLocalTableIsRepairedWithoutLosingOtherPlants) {
  MAKE_SOURCE();
  SrcPlant a = MakePlant("A", 1, 2);
  src_->Standard({a, MakePlant("B", 1, 3)}, test::FreeLoopbackPort());
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  h_.StopThread();
  h_.FreePlants();
  {
    auto c = OpenLocalCopy(h_.LocalDB());
    // As an older version left it: no eventos column.
    c->Execute("CREATE TABLE tmp AS SELECT id_cnt, cod_id_conx, cod_id_group, cups, description, direnlace, pm, "
               "password, curva_1, curva_2, curva_3, cierres, cierres_dia, reintentos_dia, Contrato_1, Contrato_2, "
               "Contrato_3, fecha_inicio, fecha_fin FROM t_meter_params_iec870");
    c->Execute("DROP TABLE t_meter_params_iec870");
    c->Execute("ALTER TABLE tmp RENAME TO t_meter_params_iec870");
  }

  a.timestamp = "2024-06-01 00:00:00";
  src_->Put(a);
  h_.Log().Clear();
  h_.Start(src_->Config());
  ASSERT_TRUE(h_.WaitChecks(1));
  EXPECT_TRUE(h_.Log().Has(
      "La tabla interna t_meter_params_iec870 no pudo ser actualizada... intentando solucionar el problema..."));
  EXPECT_TRUE(h_.Log().Has("Rewriting every local Group after an internal table repair..."));
  EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = 'A' AND eventos = 1"), 2);
  EXPECT_EQ(LocalRows("SELECT * FROM t_meter_params_iec870 WHERE cod_id_group = 'B' AND cierres_dia = 5"), 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, Sync, ::testing::Values(Engine::SQLite, Engine::MySQL), EngineName);

}  // namespace
}  // namespace calv::cfgtest
