// Every wait of a connection (connecting, a statement's reply, a lock another program holds, a
// long statement) ends when another thread says so, at once or at a deadline given ahead,
// however long the connection's own time-outs are; and every call after it fails at once.

#include <arpa/inet.h>
#include <errmsg.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "service/db/db_test_support.h"

namespace calv::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSqliteBusy = 5;
constexpr int kSqliteInterrupted = 9;

// A server that takes connections and never says a word: the connector waits for its
// greeting until the connect time-out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (const int fd : held_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // True once a client has connected (its connection is held open, unanswered).
  bool TookOne() {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) held_.push_back(client);
    return !held_.empty();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// Polls a state that only the other side can show (a server's process list, a socket's
// backlog) until it holds; false after a minute, which only a hung wait misses.
bool Eventually(const std::function<bool()>& cond) {
  const auto until = Clock::now() + 60s;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the cases wait on.
struct Rig {
  SilentServer silent;
  testing::TempDir dir;
  std::unique_ptr<Connection> holder;  // another program's connection to the SQLite file
  std::unique_ptr<Connection> admin;   // watches the MySQL server's process list

  std::vector<std::string> Silent() const {
    return {"Server=127.0.0.1", "Port=" + std::to_string(silent.Port()), "User_Name=u", "Password=p",
            "ConnectTimeout=60", "ReadTimeout=3600", "DriverID=MySQL"};
  }
  std::vector<std::string> MySql() {
    admin = CreateConnection(*testing::MySqlParamsFromEnv());
    std::vector<std::string> p = *testing::MySqlParamsFromEnv();
    p.push_back("ReadTimeout=3600");
    return p;
  }
  bool MySqlRuns(const std::string& statement) const {
    return admin->Query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = ?", {statement})[0]
               .AsInt64("n") > 0;
  }
  std::vector<std::string> Sqlite() const {
    std::vector<std::string> p = testing::SqliteParams(dir.Path() / "waits.sqlite3");
    p.insert(p.begin(), "BusyTimeout=3600000");
    return p;
  }
  // Another program holds the whole file.
  std::vector<std::string> SqliteHeld() {
    const std::vector<std::string> p = Sqlite();
    holder = CreateConnection(testing::SqliteParams(dir.Path() / "waits.sqlite3"));
    holder->Execute("CREATE TABLE t (v INTEGER)");
    holder->Execute("BEGIN EXCLUSIVE");
    return p;
  }
};

const std::string kSleep = "DO SLEEP(60)";
// A statement that runs for minutes.
const std::string kLongQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) SELECT MAX(i) AS m FROM n";

struct WaitCase {
  const char* what;
  bool needsMySql;
  std::function<std::vector<std::string>(Rig&)> params;
  std::function<void(Connection&)> work;
  // The waits end once this shows the wait is under way; without it, at a deadline given ahead.
  std::function<bool(Rig&)> underWay;
  std::chrono::milliseconds deadlineAhead;
  int code;
};

const WaitCase kCases[] = {
    {"connecting to a server that never answers", false, [](Rig& r) { return r.Silent(); },
     [](Connection& c) { c.Open(); }, [](Rig& r) { return r.silent.TookOne(); }, 0ms, CR_SERVER_LOST},
    {"waiting for a statement's reply", true, [](Rig& r) { return r.MySql(); },
     [](Connection& c) { c.Execute(kSleep); }, [](Rig& r) { return r.MySqlRuns(kSleep); }, 0ms, CR_SERVER_LOST},
    {"ended before it opens", false, [](Rig& r) { return r.Silent(); }, [](Connection& c) { c.Open(); }, nullptr, 0ms,
     CR_SERVER_LOST},
    {"connecting, with a deadline given ahead", false, [](Rig& r) { return r.Silent(); },
     [](Connection& c) { c.Open(); }, nullptr, 300ms, CR_SERVER_LOST},
    {"a statement's reply, with a deadline given ahead", true, [](Rig& r) { return r.MySql(); },
     [](Connection& c) { c.Execute(kSleep); }, nullptr, 300ms, CR_SERVER_LOST},
    {"a file another program holds, with a deadline given ahead", false, [](Rig& r) { return r.SqliteHeld(); },
     [](Connection& c) { c.Execute("INSERT INTO t VALUES (1)"); }, nullptr, 300ms, kSqliteBusy},
    {"a long statement, with a deadline given ahead", false, [](Rig& r) { return r.Sqlite(); },
     [](Connection& c) { c.Query(kLongQuery); }, nullptr, 300ms, kSqliteInterrupted},
};

TEST(ConnectionWaits, EndWhenToldAndForGood) {
  for (const WaitCase& k : kCases) {
    SCOPED_TRACE(k.what);
    if (k.needsMySql && !testing::MySqlParamsFromEnv()) {
      std::cout << "skipped: " << k.what << " - " << testing::kNoMySqlMessage << "\n";
      continue;
    }
    Rig rig;
    auto c = CreateConnection(k.params(rig));
    const Clock::time_point started = Clock::now();
    std::atomic<Clock::rep> endedAt{0};
    std::thread ender;
    if (k.underWay) {
      ender = std::thread([&] {
        EXPECT_TRUE(Eventually([&] { return k.underWay(rig); }));
        endedAt.store(Clock::now().time_since_epoch().count());
        c->Interrupt();
      });
    } else {
      endedAt.store((started + k.deadlineAhead).time_since_epoch().count());
      c->EndWaitsBy(started + k.deadlineAhead);
      // The earliest deadline stands: a later one never lengthens it.
      c->EndWaitsBy(started + 1h);
    }
    int code = 0;
    try {
      k.work(*c);
    } catch (const DbError& e) {
      code = e.Code();
    }
    const Clock::time_point returned = Clock::now();
    if (ender.joinable()) ender.join();
    EXPECT_TRUE(code == k.code || (code & 0xFF) == k.code) << code;
    // Not before the deadline, and soon after the wait was told to end.
    EXPECT_GE(returned, started + k.deadlineAhead);
    EXPECT_LT(returned - Clock::time_point(Clock::duration(endedAt.load())), 1s);
    // And every later call fails at once, without a new connection: one to the silent server
    // would wait out its 5 s connect time-out.
    const auto again = Clock::now();
    EXPECT_THROW(c->Execute("SELECT 1"), DbError);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_LT(Clock::now() - again, 2s);
    if (rig.holder) rig.holder->Execute("COMMIT");
  }
}

// A deadline that is not reached costs nothing: the connection works as before.
TEST(ConnectionWaits, ADeadlineAheadLetsTheWorkBeDone) {
  testing::TempDir dir;
  std::vector<std::vector<std::string>> engines = {testing::SqliteParams(dir.Path() / "ahead.sqlite3")};
  if (const auto mysql = testing::MySqlParamsFromEnv()) engines.push_back(*mysql);
  for (const auto& params : engines) {
    auto c = CreateConnection(params);
    c->EndWaitsBy(Clock::now() + 1h);
    EXPECT_EQ(c->Query("SELECT 1 + 1 AS n")[0].AsInt64("n"), 2);
    c->Close();
    EXPECT_EQ(c->Query("SELECT 2 + 2 AS n")[0].AsInt64("n"), 4);
  }
}

}  // namespace
}  // namespace calv::db
