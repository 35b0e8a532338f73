/*
 * Checks the registry of TMainService. Entry 0 is the service entry, named after the service;
 * plants take later slots, and a freed plant leaves its slot empty. Tests add plants built by
 * test::Plant and attach test threads to a plant's entry with AddThread. They then drive starts,
 * synchronous stops, stop and restart marks and queries, and check both the per-thread rings and
 * the service log file. The fixture starts the service with no-op pauses and no configuration
 * thread, and TearDown destroys it before it clears the global MainService. Several tests press
 * stops of many plants or threads, and names of extreme length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/main_thread.h"
#include "host/client_class.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "support/temp_dir.h"
#include "support/plants.h"
#include "support/ring_texts.h"
#include "support/test_thread.h"
#include "support/worker_lines.h"

namespace calv {
namespace {

using test::LogMessages;
using test::TempDir;

using test::Plant;

// Each connection carries one meter whose unique code is CONm<id>; the test of waiting readings
// depends on CONmc1 matching a stored device.
Tconnection Connection(const std::string& id, bool active) {
  Tconnection c;
  c.COD_ID_CONX = id;
  c.CONX_NAME = "conx" + id;
  c.CONX_INFO = "line " + id;
  c.CONX_ACTIVA = active;
  c.PROTOCOLO_CONX = "2";
  // The meter is held through a unique_ptr. PlantStartLogsConnectionsAndKeepsItsOwnCopy checks
  // that changing the caller's meter after AddClient does not reach the plant's copy.
  auto meter = std::make_unique<TContador>();
  meter->COD_ID = "m" + id;
  meter->COD_ID_UNIQUE = "CONm" + id;
  c.DISPOSITIVOS.emplace_back(std::move(meter));
  return c;
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<TMainService>(dir / "Calvastro3");
    service->SetPauseForTesting([](int) {});
    MainService = service.get();
    TMainClass::SetConfigThreadEnabled(false);
    service->ServiceIsStarting();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    service.reset();
    MainService = nullptr;
    TMainClass::SetConfigThreadEnabled(true);
  }

  // Slot 0 is the service entry, so only indexes above 0 are cast to TClientClass; -1 for an
  // unknown plant also gives nullptr.
  TClientClass* Client(const std::string& id) {
    const int idx = service->ClientExists(id);
    return idx > 0 ? static_cast<TClientClass*>(service->Entry(idx)) : nullptr;
  }
  // Reads the whole ring from counter "0" and splits it into its single texts.
  std::vector<std::string> RingTexts(const std::string& owner, const std::string& key) {
    return test::RingTexts(service->GetBufferMsgs(owner, key, "0"));
  }
  void AddChatty(const std::string& plant, const std::string& conx) {
    // The thread is keyed Chatty_ID:<conx> under the plant's entry, as GetThreadsList shows below.
    service->Entry(service->ClientExists(plant))->AddThread(std::make_unique<test::TestThread>(Tdata{conx, "", "Chatty", plant}, test::TestThread::Mode::Chatty));
  }

  TempDir dir;
  std::unique_ptr<TMainService> service;
};

// The second P1 and the plant with an empty id are refused, which leaves 2 entries. Each free and
// add round leaves P1's old slot null and appends a new one: slots 1 to 3 end empty, P1 sits at 4
// and EntryCount is 5.
TEST_F(RegistryFixture, AddsPlantsOnceAndKeepsSlotsOfFreedOnes) {
  service->AddClient(Plant("P1", "North"));
  service->AddClient(Plant("P1", "North again"));
  service->AddClient(Plant("", "no id"));
  EXPECT_EQ(service->EntryCount(), 2);
  for (int i = 0; i < 3; ++i) {
    service->FreeClient("P1");
    service->AddClient(Plant("P1", "North"));
  }
  EXPECT_EQ(service->EntryCount(), 5);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(service->Entry(i), nullptr) << i;
  EXPECT_EQ(service->ClientExists("P1"), 4);
  EXPECT_EQ(service->ClientExists("Calvastro3"), 0);
  // Only live entries are listed, so the three empty slots do not appear.
  const auto clients = SplitCommaText(service->GetClientsList());
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].rfind("Calvastro3_ID:Calvastro3 (Main service Thread started ", 0), 0u) << clients[0];
  EXPECT_EQ(clients[1], "North_ID:P1 (North info)");

  // Freeing the service entry by its own id is refused and logged once; an unknown id changes
  // nothing, and entry 0 stays.
  service->FreeClient("Calvastro3");
  service->FreeClient("nobody");
  EXPECT_EQ(service->ClientExists("Calvastro3"), 0);
  const auto log = LogMessages(dir / "Calvastro3.log");
  // 4 starts (the first add plus three re-adds) against 3 stops, one for each free.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Starting Plant ID : P1 (North)"), 4);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Plant ID : P1 (North) has stopped"), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Requesting to stop main service / already stopped or non existen client - Calvastro3"),
            1);
}

TEST_F(RegistryFixture, PlantStartLogsConnectionsAndKeepsItsOwnCopy) {
  TReaderGroup plant = Plant("P1", "North");
  plant.conexiones.push_back(Connection("c1", false));
  plant.conexiones.push_back(Connection("c2", false));
  service->AddClient(plant);
  // Changed after AddClient: the plant's copy keeps the old connection name and meter code.
  plant.conexiones[0].CONX_NAME = "changed";
  plant.conexiones[0].DISPOSITIVOS[0]->COD_ID = "changed";

  TClientClass* client = Client("P1");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Planta.conexiones[0].CONX_NAME, "conxc1");
  EXPECT_EQ(client->Planta.conexiones[0].DISPOSITIVOS[0]->COD_ID, "mc1");
  // With both connections inactive, the plant has no local time thread.
  EXPECT_FALSE(client->HasLocalTimeThread());

  const auto ring = RingTexts("P1", "North_ID:P1");
  EXPECT_EQ(std::count(ring.begin(), ring.end(), "Thread ID : c1 (conxc1) is disabled!"), 1);
  EXPECT_EQ(std::count(ring.begin(), ring.end(), "Thread ID : c2 (conxc2) is disabled!"), 1);
  // Each inactive connection and the missing forwarder log a disabled line in the plant's ring,
  // while the no-connections note goes to the service entry's ring.
  EXPECT_EQ(std::count(ring.begin(), ring.end(), "Forwarder Thread is disabled!"), 1);
  EXPECT_EQ(std::count(ring.begin(), ring.end(), "Started Plant ID : P1 (North)"), 1);
  const auto main = RingTexts("Calvastro3", "Calvastro3_ID:Calvastro3");
  EXPECT_EQ(std::count(main.begin(), main.end(), "Plant ID : P1 (North) - No Connections assigned "), 1);

  // A plant added with the third argument false is registered, but its status is SDisabled.
  service->AddClient(Plant("P2", "Idle", false));
  EXPECT_EQ(service->GetClientStatus("P2", ""), TClientStatus::SDisabled);
  const auto main2 = RingTexts("Calvastro3", "Calvastro3_ID:Calvastro3");
  EXPECT_EQ(std::count(main2.begin(), main2.end(), "Plant ID : P2 (Idle) is disabled!"), 1);
}

// Two readings are stored for P1 before it starts; only CONmc1 belongs to a configured meter, so
// starting P1 drops CONgone.
TEST_F(RegistryFixture, StartForgetsWaitingReadingsOfMetersNoLongerConfigured) {
  for (const char* key : {"CONmc1", "CONgone"}) {
    TContador m;
    m.COD_ID_GROUP = "P1";
    m.COD_ID_UNIQUE = key;
    service->DevicesHelper->UpdateDevicesData(m, false);
  }
  TReaderGroup plant = Plant("P1", "North");
  plant.conexiones.push_back(Connection("c1", false));
  service->AddClient(plant);
  EXPECT_GE(service->DevicesHelper->FindDevice("CONmc1"), 0);
  EXPECT_EQ(service->DevicesHelper->FindDevice("CONgone"), -1);
}

TEST_F(RegistryFixture, RestartStopClientAsyncAnswers) {
  service->AddClient(Plant("P1", "North"));
  AddChatty("P1", "c1");
  using S = TClientStatus;
  // These all answer -1: SRunning is no request, the plant is unknown, or a thread name is given
  // for the service entry. Stopping the service entry itself answers its index 0.
  EXPECT_EQ(service->RestartStopClientAsync("P1", "", S::SRunning), -1);
  EXPECT_EQ(service->RestartStopClientAsync("nobody", "", S::SMustStop), -1);
  EXPECT_EQ(service->RestartStopClientAsync("Calvastro3", "x", S::SMustStop), -1);
  EXPECT_EQ(service->RestartStopClientAsync("Calvastro3", "", S::SMustStop), 0);
  // A single thread can be stopped but not restarted; stopping it answers the plant's index 1 and
  // stops the thread at once, while the plant keeps running.
  EXPECT_EQ(service->RestartStopClientAsync("P1", "Chatty_ID:c1", S::SMustRestart), -1);
  EXPECT_EQ(service->RestartStopClientAsync("P1", "Chatty_ID:c1", S::SMustStop), 1);
  EXPECT_EQ(service->GetClientStatus("P1", "Chatty_ID:c1"), S::SStopped);
  EXPECT_EQ(service->GetClientStatus("P1", ""), S::SRunning);
  // For a whole plant the call only sets the mark, and a later request replaces it. Each of the
  // two requests logs its own trying line.
  EXPECT_EQ(service->RestartStopClientAsync("P1", "", S::SMustStop), 1);
  EXPECT_EQ(service->GetClientStatus("P1", ""), S::SMustStop);
  EXPECT_EQ(service->RestartStopClientAsync("P1", "", S::SMustRestart), 1);
  EXPECT_EQ(service->GetClientStatus("P1", ""), S::SMustRestart);
  EXPECT_EQ(service->GetClientStatus("P1", "unknown"), S::SUnknow);
  EXPECT_EQ(service->GetClientStatus("nobody", ""), S::SUnknow);
  const auto log = LogMessages(dir / "Calvastro3.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), "Trying to stop Plant ID : P1 (North)"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Trying to restart Plant ID : P1 (North)"), 1);

  // The synchronous stop, not the mark, brings the plant to SStopped.
  service->StopClientThreadSync("P1", "");
  EXPECT_EQ(service->GetClientStatus("P1", ""), S::SStopped);
}

TEST_F(RegistryFixture, QueriesAndTheirEmptyAnswers) {
  service->AddClient(Plant("P1", "North"));
  AddChatty("P1", "c1");
  // Threads are listed in the order they were added, each as its quoted key plus info: the plant's
  // SQLStorage thread with an empty id first, then the chatty thread.
  EXPECT_EQ(service->GetThreadsList("P1"), "\"SQLStorage_ID: ()\",\"Chatty_ID:c1 ()\"");
  EXPECT_EQ(service->GetThreadsList("nobody"), "");
  EXPECT_EQ(service->GetServerRdapVer(), service->RdapVersion.AppVersion);
  EXPECT_EQ(service->GetServerinfo().rfind("Calvastro3 Version " + service->RdapVersion.AppVersion + "  Runnning on ", 0),
            0u);
  EXPECT_EQ(service->GetRemoteRDAPsList(), "");
  // Counters "0" and "-5" both return the ring; text that is not a whole number, including the
  // empty string, returns nothing.
  for (const char* counter : {"0", "-5"}) {
    const std::string reply = service->GetBufferMsgs("P1", "North_ID:P1", counter);
    EXPECT_FALSE(reply.empty()) << counter;
  }
  for (const char* counter : {"abc", "12x", ""}) EXPECT_EQ(service->GetBufferMsgs("P1", "North_ID:P1", counter), "") << counter;
  EXPECT_EQ(service->GetBufferMsgs("nobody", "x", "0"), "");

  // While ShuttingDown is set, the list and ring queries all answer empty; the flag is cleared
  // again before TearDown.
  service->ShuttingDown = true;
  EXPECT_EQ(service->GetClientsList(), "");
  EXPECT_EQ(service->GetThreadsList("P1"), "");
  EXPECT_EQ(service->GetBufferMsgs("P1", "North_ID:P1", "0"), "");
  service->ShuttingDown = false;
}

TEST_F(RegistryFixture, StopLogsEveryPlantFromTheLastDown) {
  service->AddClient(Plant("P1", "North"));
  service->AddClient(Plant("P2", "South"));
  // Destroying the service stops everything. The last six log lines show the plants stopped in
  // reverse order of adding, P2 before P1.
  service.reset();
  MainService = nullptr;
  const auto log = LogMessages(dir / "Calvastro3.log");
  const std::vector<std::string> tail(log.end() - 6, log.end());
  const std::vector<std::string> expected = {"*** Shutting down ***",           "Request to stop all plants...",
                                             "Plant ID : P2 (South) has stopped", "Plant ID : P1 (North) has stopped",
                                             "Stopping Main Services",          "Main Services Stopped"};
  EXPECT_EQ(tail, expected);
}

// Appended rather than "P" + text: GCC 12 at -O3 reports a false -Wrestrict on that operator.
std::string Numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// A stop asks every thread of every plant before it waits for any: its time is that of the
// slowest thread, not the sum of them all (with a pause after each), which at hundreds of
// connections outlasted systemd's stop time-out.
TEST_F(RegistryFixture, AStopOfEverythingAsksEveryThreadBeforeItWaitsForAny) {
  // 5 plants of 4 threads each, 20 in all, share one rendezvous; the test reads a waitedInVain
  // count of 0 as every thread having met the others there.
  constexpr int kPlants = 5;
  constexpr int kThreads = 4;
  test::Rendezvous rendezvous(kPlants * kThreads);
  for (int p = 0; p < kPlants; ++p) {
    const std::string id = Numbered("P", p);
    service->AddClient(Plant(id, Numbered("Plant", p)));
    for (int t = 0; t < kThreads; ++t) {
      service->Entry(service->ClientExists(id))
          ->AddThread(std::make_unique<test::RendezvousThread>(Tdata{Numbered("r", t), "", "Slow", id}, rendezvous));
    }
  }
  // An empty id frees every plant but keeps the service entry, so the list holds one line.
  service->FreeClient("");
  EXPECT_EQ(rendezvous.waitedInVain.load(), 0);
  EXPECT_EQ(SplitCommaText(service->GetClientsList()).size(), 1u);
  const auto log = LogMessages(dir / "Calvastro3.log");
  // Plants stop from the last added down: P4 first, P0 last.
  const std::vector<std::string> tail(log.end() - kPlants, log.end());
  EXPECT_EQ(tail.front(), "Plant ID : P4 (Plant4) has stopped");
  EXPECT_EQ(tail.back(), "Plant ID : P0 (Plant0) has stopped");

  // One plant alone: the same.
  test::Rendezvous alone(kThreads);
  service->AddClient(Plant("Q", "Alone"));
  for (int t = 0; t < kThreads; ++t) {
    service->Entry(service->ClientExists("Q"))
        ->AddThread(std::make_unique<test::RendezvousThread>(Tdata{Numbered("r", t), "", "Slow", "Q"}, alone));
  }
  service->FreeClient("Q");
  EXPECT_EQ(alone.waitedInVain.load(), 0);
}

// 50 plants, each with a chatty thread, are freed one by one; the test passes when every free
// returns and only the service entry is left.
TEST_F(RegistryFixture, FreeingPlantsWhoseThreadsAreBlockedInLogLinesFinishes) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = Numbered("P", i);
    service->AddClient(Plant(id, Numbered("Plant", i)));
    AddChatty(id, "c");
  }
  for (int i = 0; i < 50; ++i) service->FreeClient(Numbered("P", i));
  EXPECT_EQ(SplitCommaText(service->GetClientsList()).size(), 1u);
}

}  // namespace
}  // namespace calv

namespace calv {
namespace {

TEST_F(RegistryFixture, APlantStopsItsReadersBeforeItsStorageThread) {
  TReaderGroup plant = Plant("P1", "North");
  // An output connection gives the plant's storage thread the id OUT1 and the info Output.
  plant.sql_connection.SQL_CONNECTION = "OUT1";
  plant.sql_connection.SQL_CON_NAME = "Output";
  Tconnection loop = Connection("1", true);
  // Protocol "1" on an active connection starts a reader thread, which is listed after the storage
  // thread.
  loop.PROTOCOLO_CONX = "1";
  plant.conexiones.push_back(loop);
  service->AddClient(plant);
  EXPECT_EQ(service->GetThreadsList("P1"), "\"SQLStorage_ID:OUT1 (Output)\",\"conx1_ID:1 (line 1)\"");
  service->StopClientThreadSync("P1", "");
  const auto lines = RingTexts("P1", "North_ID:P1");
  // Returns a text's index in the ring, or the ring's size when the text is absent, so the second
  // check also proves that the storage line was logged.
  const auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  EXPECT_LT(at("Shutting down Thread ID : 1 (conx1)"), at("Shutting down Thread ID : OUT1 (SQLStorage)"));
  EXPECT_LT(at("Shutting down Thread ID : OUT1 (SQLStorage)"), static_cast<long>(lines.size()));
  // The plant stays registered, stopped, and keeps telling its local time until it is freed.
  EXPECT_EQ(service->GetClientStatus("P1", ""), TClientStatus::SStopped);
  EXPECT_TRUE(Client("P1")->HasLocalTimeThread());
  // Only the free removes the plant, and with it the local time thread.
  service->FreeClient("P1");
  EXPECT_EQ(service->ClientExists("P1"), -1);
}

// A name from the configuration may be of any length and hold anything: the lines that name
// a plant or a connection while it starts and stops show it cut short, without control
// characters, and the plant keeps its name whole.
TEST_F(RegistryFixture, LinesOfAPlantsStartAndStopShowItsNamesCutShort) {
  // Both names run past 10000 characters, with a tab or newline after the first character. Each
  // shown form keeps 100 characters, with the control character turned into ? and "..." appended.
  const std::string name = "N\t" + std::string(10000, 'N');
  const std::string conxName = "C\n" + std::string(10000, 'C');
  TReaderGroup plant = Plant("P1", name);
  Tconnection loop = Connection("1", true);
  loop.PROTOCOLO_CONX = "1";
  loop.CONX_NAME = conxName;
  plant.conexiones.push_back(loop);
  service->AddClient(plant);
  const std::string shownPlant = "P1 (N?" + std::string(98, 'N') + "...)";
  const std::string shownConx = "1 (C?" + std::string(98, 'C') + "...)";
  // The stop mark answers the plant's index and logs the "Trying to stop" line that is checked in
  // the log file below.
  EXPECT_EQ(service->RestartStopClientAsync("P1", "", TClientStatus::SMustStop), service->ClientExists("P1"));
  service->StopClientThreadSync("P1", "");
  // The ring key is built from the full, uncut name.
  const auto ring = RingTexts("P1", name + "_ID:P1");
  for (const std::string& line : {"Started thread ID : " + shownConx, "Shutting down Thread ID : " + shownConx}) {
    EXPECT_EQ(std::count(ring.begin(), ring.end(), line), 1) << line;
  }
  // The 1000-character bound holds for every ring line, not only for those checked above.
  for (const std::string& line : ring) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
  EXPECT_EQ(Client("P1")->ID.Name, name);
  service->FreeClient("P1");

  const auto log = LogMessages(dir / "Calvastro3.log");
  for (const std::string& line : {"Starting Plant ID : " + shownPlant, "Trying to stop Plant ID : " + shownPlant,
                                  "Plant ID : " + shownPlant + " has stopped"}) {
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
  }
  for (const std::string& line : log) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
}

TEST_F(RegistryFixture, APlantIsStoppedOnlyWhenAllItsThreadsStopped) {
  service->AddClient(Plant("P1", "North"));
  TBaseClass* entry = service->Entry(service->ClientExists("P1"));
  // The first stop leaves this thread running: afterwards the plant keeps its SMustStop mark while
  // the plain thread is stopped.
  entry->AddThread(std::make_unique<test::StubbornOnce>(Tdata{"s", "", "Stubborn", "P1"}));
  entry->AddThread(std::make_unique<test::TestThread>(Tdata{"t", "", "Plain", "P1"}));
  EXPECT_EQ(service->RestartStopClientAsync("P1", "", TClientStatus::SMustStop), service->ClientExists("P1"));

  service->StopClientThreadSync("P1", "");
  EXPECT_EQ(service->GetClientStatus("P1", ""), TClientStatus::SMustStop);
  EXPECT_EQ(service->GetClientStatus("P1", "Plain_ID:t"), TClientStatus::SStopped);

  // The configuration thread asks again while the mark stands; now every thread ends.
  service->StopClientThreadSync("P1", "");
  EXPECT_EQ(service->GetClientStatus("P1", ""), TClientStatus::SStopped);
}

}  // namespace
}  // namespace calv

namespace calv {
namespace {

// 50 active loop-back connections with ids "1" to "50", each read by its own thread, whose ring
// key is conx<i>_ID:<i>.
TEST_F(RegistryFixture, APlantWithFiftyLoopBackConnectionsStartsRunsAndStops) {
  TReaderGroup plant = Plant("P1", "North");
  for (int i = 1; i <= 50; ++i) {
    Tconnection c = Connection(Numbered("", i), true);
    c.PROTOCOLO_CONX = "1";
    c.CONX_PARAMS = "loopback";
    c.endpause = 1000;
    plant.conexiones.push_back(c);
  }
  service->AddClient(plant);
  ASSERT_TRUE(Client("P1")->HasLocalTimeThread());
  // Every reader passes its line test at least once.
  const auto passed = [&](int i) {
    for (const auto& line : RingTexts("P1", "conx" + std::to_string(i) + "_ID:" + std::to_string(i))) {
      if (line.find("Loop back test PASS") != std::string::npos) return true;
    }
    return false;
  };
  // Serves until each of the 50 rings holds a PASS line; such a line anywhere in the ring counts.
  ASSERT_TRUE(test::WorkerLines::ServeUntil([&] {
    for (int i = 1; i <= 50; ++i) {
      if (!passed(i)) return false;
    }
    return true;
  }));
  service->FreeClient("P1");
  EXPECT_EQ(service->ClientExists("P1"), -1);
  const auto log = LogMessages(dir / "Calvastro3.log");
  // The plant's stop is the last line written to the log.
  EXPECT_EQ(log.back(), "Plant ID : P1 (North) has stopped");
}

}  // namespace
}  // namespace calv
