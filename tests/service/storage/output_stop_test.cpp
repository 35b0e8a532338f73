// A stop never waits on the output database longer than the stop's while, whatever the output
// does: a server that takes the connection and never answers, one that froze between two
// cycles (the last cycle then connects anew) or in the middle of a statement, a file another
// program holds; nor on a meter state file another program holds. What the stop could not
// write goes back to the device table.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/storage/storage_test_support.h"
#include "service/storage/tcp_relay.h"
#include "storage/output_tables.h"
#include "storage/sql_data.h"
#include "support/worker_lines.h"

namespace calv::storagetest {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that freezes the relay in front of the server just before it sends the first
// row, so the row waits for a reply that does not come.
class FreezingConnection : public ForwardingConnection {
 public:
  FreezingConnection(std::unique_ptr<db::Connection> inner, TcpRelay& relay, std::atomic<bool>& frozen)
      : ForwardingConnection(std::move(inner)), relay_(relay), frozen_(frozen) {}
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    if (sql.rfind("INSERT", 0) == 0 && !frozen_.exchange(true)) relay_.Freeze();
    return Inner().Execute(sql, params);
  }

 private:
  TcpRelay& relay_;
  std::atomic<bool>& frozen_;
};

// Counts the commits the output answered: a row the server committed is visible before its
// answer reaches the thread, which would take the meter for not written if the output froze
// in between.
class CommitWatch : public ForwardingConnection {
 public:
  CommitWatch(std::unique_ptr<db::Connection> inner, std::atomic<int>& commits)
      : ForwardingConnection(std::move(inner)), commits_(commits) {}
  int64_t Execute(const std::string& sql, const db::Params& params) override {
    const int64_t n = Inner().Execute(sql, params);
    if (sql == "COMMIT") ++commits_;
    return n;
  }

 private:
  std::atomic<int>& commits_;
};

struct Rig {
  FakeDevices* devices = nullptr;
  std::unique_ptr<OutputDb> out;
  TcpRelay* relay = nullptr;  // in front of the MySQL server
  TcpRelay* silent = nullptr;  // takes connections, never answers
  std::atomic<bool> frozen{false};
  std::atomic<int> commits{0};  // answered, through a CommitWatch
  std::unique_ptr<db::Connection> holder;  // another program's hold on an SQLite file
};

// Where the output sits when the stop comes.
struct StopCase {
  const char* what;
  Engine engine;
  // The thread's connections; the default reaches the output itself.
  std::function<TConnectionFactory(Rig&)> connect;
  // Done before the thread starts.
  std::function<void(Rig&)> before;
  // A first meter is stored before the output freezes (its commit answered: the thread's
  // connections watch their commits).
  bool storesFirst;
  // Done once the first meter is stored, before the second is handed over.
  std::function<void(Rig&)> between;
  // The thread waits on the output.
  std::function<bool(Rig&)> waiting;
};

std::vector<std::string> Through(std::vector<std::string> params, int port) {
  params.push_back("Server=127.0.0.1");
  params.push_back("Port=" + std::to_string(port));
  return params;
}

const StopCase kStopCases[] = {
    {"MySQL: a server that takes the connection and never answers", Engine::MySQL,
     [](Rig& r) -> TConnectionFactory {
       return [&r](const std::vector<std::string>& p) { return db::CreateConnection(Through(p, r.silent->Port())); };
     },
     nullptr, false, nullptr, [](Rig& r) { return r.silent->Accepted() > 0; }},
    {"MySQL: a server that froze between two cycles", Engine::MySQL,
     [](Rig& r) -> TConnectionFactory {
       return [&r](const std::vector<std::string>& p) {
         return std::make_unique<CommitWatch>(db::CreateConnection(Through(p, r.relay->Port())), r.commits);
       };
     },
     nullptr, true, [](Rig& r) { r.relay->Freeze(); }, [](Rig&) { return true; }},
    {"MySQL: a server that froze in the middle of a statement", Engine::MySQL,
     [](Rig& r) -> TConnectionFactory {
       return [&r](const std::vector<std::string>& p) {
         return std::make_unique<FreezingConnection>(db::CreateConnection(Through(p, r.relay->Port())), *r.relay,
                                                     r.frozen);
       };
     },
     nullptr, false, nullptr, [](Rig& r) { return r.frozen.load(); }},
    {"SQLite: a file another program holds", Engine::SQLite, nullptr,
     [](Rig& r) {
       auto c = r.out->Open();
       for (const std::string& sql : CreateTables(TSQL_Server_type::DBSQLite)) c->Execute(sql);
       c->Execute("BEGIN EXCLUSIVE");
       r.holder = std::move(c);
     },
     false, nullptr, [](Rig&) { return true; }},
    {"SQLite: a meter state file another program holds", Engine::SQLite, nullptr,
     [](Rig& r) {
       const std::string file = MeterStateFileName(r.out->Folder(), "1", "7");
       TEmeter870_data d;
       d.Log = "spooled";
       SpoolTry(file, "7", "017", d);
       r.holder = db::CreateConnection({"Database=" + file + ".sqlite3", "DriverID=SQLite"});
       r.holder->Execute("BEGIN EXCLUSIVE");
     },
     false, nullptr, [](Rig& r) { return r.devices->TakeOuts() > 0; }},
};

class OutputStop : public ::testing::Test {
 protected:
  static TContador Reading(const std::string& id) {
    TContador m = Meter("7", id);
    m.DATAEM.Log = "reading of " + id;
    m.DATAEM.CurvaQHoraria = {QuarterDay("2024-03-04", 4)};
    return m;
  }

  LogLines log_;
  test::LogFileLines file_;
  PlantLayout layout_;
};

TEST_F(OutputStop, EndsWithinTheStopsWhileWhateverTheOutputDoes) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    std::string why;
    rig.out = OutputDb::Make(c.engine, &why);
    if (!rig.out) {
      std::cout << "skipped: " << c.what << " - " << why << "\n";
      continue;
    }
    std::filesystem::create_directories(std::filesystem::path(rig.out->SqliteFile()).parent_path());
    TcpRelay relay(rig.out->IsMySql() ? rig.out->Config().PORT : 0);
    TcpRelay silent;
    rig.relay = &relay;
    rig.silent = &silent;
    if (c.before) c.before(rig);
    FakeDevices devices;
    rig.devices = &devices;
    const TReaderGroup plant = MakePlant(layout_, rig.out->Config());
    TStorageOptions options;
    options.Period = std::chrono::hours(1);  // the first cycle and the last one
    if (c.connect) options.Connect = c.connect(rig);
    auto t = std::make_unique<TSQLData>(StorageIdentity(plant), plant, rig.out->Folder(), rig.out->Folder(), devices,
                                        options);
    if (c.storesFirst) devices.Hand(Reading("017"));
    t->Start();
    if (c.storesFirst) {
      ASSERT_TRUE(WaitFor([&] { return rig.commits.load() > 0; }));
      EXPECT_EQ(rig.out->Count("SELECT * FROM t_iec870_executed_tasks WHERE id_cnt = '017'"), 1);
      c.between(rig);
    }
    devices.Hand(Reading("018"));
    ASSERT_TRUE(WaitFor([&] { return c.waiting(rig); }));

    const Clock::time_point stopping = Clock::now();
    t->Terminate();
    t->WaitFor();
    t.reset();
    EXPECT_LT(Clock::now() - stopping, kStopDrainBudget + std::chrono::seconds(1));

    const auto back = devices.HandedBack();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].AsContador()->DATAEM.Log, "reading of 018");
    const auto lines = file_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Plant ID : 7 (Planta Norte) - Stopping: 1 meter/s not written handed back to the device table"),
              lines.end());
    if (rig.holder) rig.holder->Execute("COMMIT");
  }
}

}  // namespace
}  // namespace calv::storagetest
