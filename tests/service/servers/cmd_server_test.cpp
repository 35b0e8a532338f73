#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "base/main_thread.h"
#include "base/text.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "servers/cmd_protocol.h"
#include "servers/cmd_server.h"
#include "support/stand_ins.h"
#include "support/console_client.h"
#include "support/plants.h"
#include "support/process_counts.h"
#include "support/test_thread.h"
#include "support/temp_dir.h"
#include "unlock/unlock_code.h"

namespace calv {
namespace {

using namespace std::chrono_literals;
using test::ConsoleClient;
using test::OpenDescriptorCount;
using test::ProcessThreadCount;
using test::ServerSideSockets;
using test::TempDir;

const char kConsoleKey[] = "Console_ID:ConsoleServer";
const char kHelp[] =
    "100 Help follows\r\n"
    "bufferlog\r\n  Returns the buffered internal log from a given timestamp(in ms from service start)\r\n\r\n"
    "clients\r\n  Returns the clients on the service as <Clientname>_ID:<ClientID> (ClientInfo)\r\n\r\n"
    "close\r\n  Closes the connection\r\n\r\n"
    "Help\r\n  Displays commands that the servers supports.\r\n\r\n"
    "listrdaps\r\n  List all Server availables)\r\n\r\n"
    "rdaptime\r\n  Returns the server time\r\n\r\n"
    "reload\r\n  Delete the local config and forces a service restart (and data reload from remote DB)\r\n\r\n"
    "restart\r\n  Restarts a service client or the complete service\r\n\r\n"
    "status\r\n  Returns the status for a given client [thread]\r\n\r\n"
    "stop\r\n  Stops a service client/thread but can not be used to stop the complete service\r\n\r\n"
    "threads\r\n  Returns the threads for a given client\r\n\r\n"
    "unlock\r\n  Unlock protected commands\r\n\r\n"
    "ver\r\n  Returns the server version\r\n\r\n"
    ".\r\n";

// Requests, sent in one batch, whose replies together are far longer than the small socket
// buffers these tests give: the server is left sending while its client takes none of them.
constexpr int kHelps = 100;
std::string HelpBatch() {
  std::string batch;
  for (int i = 0; i < kHelps; ++i) batch += "help\r\n";
  return batch;
}
std::string HelpReplies() {
  std::string replies;
  for (int i = 0; i < kHelps; ++i) replies += kHelp;
  return replies;
}

// Waits, without serving hand-offs, until the condition holds; false when it did not within two
// minutes, which only a hang takes.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using test::Plant;

Tdata ConsoleIdentity(const std::string& serviceID, const std::string& objectID = "ConsoleServer") {
  Tdata id;
  id.Name = "Console";
  id.objectID = objectID;
  id.txt = "Console Thread";
  id.OwnerID = serviceID;
  return id;
}

class CmdServerTest : public ::testing::Test {
 public:
  using Clock = TCmdServer::Clock;

  // Serves hand-offs on this (the main) thread until the predicate holds; false when it did
  // not within two minutes, which only a hang takes.
  static bool Serve(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    MainThread::Instance().WaitUntil([&] { return done() || std::chrono::steady_clock::now() > deadline; });
    return done();
  }

 protected:
  void SetUp() override {
    service = std::make_unique<TMainService>(dir / "Calvastro3");
    service->SetPauseForTesting([this](int ms) { pauses.push_back(ms); });
    MainService = service.get();
    TMainClass::SetConfigThreadEnabled(false);
    service->ServiceIsStarting();
    std::this_thread::sleep_for(2ms);  // ring counters start after the first millisecond
    service->AddClient(Plant("P1", "Plant1", true));
    service->AddClient(Plant("P2", "Plant2", false));
    TBaseClass* p1 = service->Entry(service->ClientExists("P1"));
    auto t1 = std::make_unique<test::TestThread>(Tdata{"t1", "probe one", "Probe", "P1"});
    auto t2 = std::make_unique<test::TestThread>(Tdata{"t2", "probe two", "Probe", "P1"});
    probes = {t1.get(), t2.get()};
    p1->AddThread(std::move(t1));
    p1->AddThread(std::move(t2));
    Serve([&] { return probes[0]->ready && probes[1]->ready; });
  }
  void TearDown() override {
    service.reset();
    MainService = nullptr;
  }

  const std::string& ServiceID() const { return service->SysConfig.ServiceID; }

  // A console server registered with the service entry, as the service starts it.
  // Thread records stay after a stop, so a second server in one entry needs another key.
  // It serves on a port the system chose and the test kept (0 for a port given by number).
  TCmdServer* StartConsole(const std::string& objectID = "ConsoleServer", int port = 0) {
    auto server =
        std::make_unique<TCmdServer>(ConsoleIdentity(ServiceID(), objectID), *service, service->MainEntry()->SqliteName(), port);
    if (port == 0) {
      test::BoundPort bound;
      const int fd = bound.Release();
      // Accepted sockets take it over from the listening one.
      if (consoleSendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &consoleSendBuffer, sizeof consoleSendBuffer);
      server->AdoptBoundSocket(fd);
    }
    if (consoleClock) server->SetClockForTesting(consoleClock);
    TCmdServer* raw = server.get();
    service->MainEntry()->AddThread(std::move(server));
    Serve([&] { return raw->Listening() || raw->Finished(); });
    return raw;
  }

  // Runs client code on its own thread while this thread serves the hand-offs it causes.
  static void Talk(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      body();
      done = true;
      MainThread::Instance().Wake();
    });
    MainThread::Instance().WaitUntil([&] { return done.load(); });
    client.join();
  }

  // The messages of the console's ring, without their time stamps.
  std::vector<std::string> ConsoleLog() {
    std::vector<std::string> out;
    const int main = service->ClientExists(ServiceID());
    if (main < 0) return out;
    const std::string reply = service->Entry(main)->GetBufferMsgs(kConsoleKey, -1);
    if (reply.empty()) return out;
    for (const auto& item : SplitCommaText(reply.substr(reply.find(',') + 1))) {
      out.push_back(item.substr(item.find(" : ") + 3));
    }
    return out;
  }

  TClientStatus Status(const std::string& id, const std::string& key = "") { return service->GetClientStatus(id, key); }

  // The servers StartConsole starts from here on run on a clock that stands still until
  // Advance moves it.
  void UseStandingClock() {
    ticks = Clock::now().time_since_epoch().count();
    consoleClock = [this] { return StandingNow(); };
  }
  Clock::time_point StandingNow() const { return Clock::time_point(Clock::duration(ticks.load())); }
  // Moves that clock and makes the server's connections look at it.
  void Advance(TCmdServer* server, Clock::duration d) {
    ticks += d.count();
    server->ClockMovedForTesting();
  }

  TempDir dir;
  std::unique_ptr<TMainService> service;
  // The clock of the servers StartConsole starts, when set.
  std::function<Clock::time_point()> consoleClock;
  std::atomic<Clock::rep> ticks{0};
  // The send buffer of their connections, when set (the system's own grows).
  int consoleSendBuffer = 0;
  std::vector<int> pauses;
  std::vector<test::TestThread*> probes;
};

// An unregistered server owned by the test; its log lines are dropped.
test::OwnedThread<TCmdServer> StartLooseServer(IConsoleService& service, const std::string& serviceID) {
  test::OwnedThread<TCmdServer> server(new TCmdServer(ConsoleIdentity(serviceID), service, "", 0));
  test::BoundPort bound;
  server->AdoptBoundSocket(bound.Release());
  server->Start();
  TCmdServer* raw = server.get();
  CmdServerTest::Serve([&] { return raw->Listening() || raw->Finished(); });
  return server;
}

TEST_F(CmdServerTest, OneChallengePerServerRun) {
  const std::regex greeting("200 Hi <[0-9A-Za-z+/]{32}>\r\n");
  TCmdServer* a = StartConsole();
  auto b = StartLooseServer(*service, ServiceID());
  ASSERT_TRUE(a->Listening());
  ASSERT_TRUE(b->Listening());
  Talk([&] {
    ConsoleClient first, second, other;
    const std::string g1 = first.ConnectAndGreet(a->Port());
    const std::string g2 = second.ConnectAndGreet(a->Port());
    const std::string g3 = other.ConnectAndGreet(b->Port());
    EXPECT_TRUE(std::regex_match(g1, greeting)) << g1;
    EXPECT_TRUE(std::regex_match(g3, greeting)) << g3;
    EXPECT_EQ(g1, g2);
    EXPECT_NE(g1, g3);
    EXPECT_EQ(first.challenge(), a->ServerLogID());
  });
  b.reset();
}

TEST_F(CmdServerTest, LockedConnection) {
  TCmdServer* server = StartConsole();
  const std::string locked = "500 Function is locked\r\n";
  const std::string ver = "200 " + service->GetServerinfo() + "\r\n";
  struct Case {
    std::string line;
    std::string reply;  // "" : matched against rdaptime's pattern
  };
  const std::vector<Case> cases = {
      {"clients", locked},
      {"threads P1", locked},
      {"threads", locked},  // the lock is checked before the parameters
      {"bufferlog P1 Probe_ID:t1 0", locked},
      {"restart P1", locked},
      {"stop P1", locked},
      {"stop P1 Probe_ID:t1", locked},
      {"status P1", locked},
      {"reload", locked},
      {"listrdaps", locked},
      {"CLIENTS", locked},
      {"ver", ver},
      {"VER", ver},
      {"vEr extra words", ver},
      {" ver", "400-Unknown Command\r\n400  ver\r\n"},
      {"what is this", "400-Unknown Command\r\n400 what is this\r\n"},
      {"unlock", "500 Param missing -  Usage : unlock Password\r\n"},
      {"help", kHelp},
      {"rdaptime", ""},
  };
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    for (const auto& k : cases) {
      const std::string reply = c.Command(k.line);
      if (k.reply.empty()) {
        EXPECT_TRUE(std::regex_match(reply, std::regex("200 ([01][0-9]|2[0-3]):[0-5][0-9]\r\n"))) << reply;
      } else {
        EXPECT_EQ(reply, k.reply) << k.line;
      }
    }
    // An empty line gets no reply: the next reply belongs to the next command.
    c.SendRaw("\r\n\n");
    EXPECT_EQ(c.Command("ver"), ver);
    EXPECT_EQ(c.Command("close"), "200\r\n");
    EXPECT_TRUE(c.ClosedByServer());
  });
  EXPECT_EQ(Status("P1"), TClientStatus::SRunning);
  EXPECT_EQ(Status("P1", "Probe_ID:t1"), TClientStatus::SRunning);
  EXPECT_FALSE(service->ShuttingDown.load());
}

TEST_F(CmdServerTest, UnlockedCommandsAgainstTheRegistry) {
  TCmdServer* server = StartConsole();
  std::vector<std::string> identities;
  for (int i = 0; i < service->EntryCount(); ++i) identities.push_back(IdentityLine(service->Entry(i)->ID));
  const std::string sid = ServiceID();
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"clients", "200 " + CommaText(identities) + "\r\n"},
      {"threads P1", "200 \"SQLStorage_ID: ()\",\"Probe_ID:t1 (probe one)\",\"Probe_ID:t2 (probe two)\"\r\n"},
      {"threads " + sid, "200 \"Console_ID:ConsoleServer (Console Thread)\"\r\n"},
      {"threads P2", "500 No threads for P2\r\n"},
      {"threads nope", "500 No threads for nope\r\n"},
      {"threads", "500 Param missing -  Usage : threads ClientID\r\n"},
      {"status P1", "200 SRunning\r\n"},
      {"STATUS   P1    Probe_ID:t2  ", "200 SRunning\r\n"},
      {"status P2", "200 SDisabled\r\n"},
      {"status p1", "500 Invalid client p1\r\n"},
      {"status P1 Probe_ID:zz", "500 Invalid client and/or thread P1 Probe_ID:zz\r\n"},
      {"status", "500 Param missing -  Usage : status ClientID [ThreadName_ID:ThreadID]\r\n"},
      {"bufferlog P1 Probe_ID:t1 abc", "200\r\n"},
      {"bufferlog nope Probe_ID:t1 0", "200\r\n"},
      {"bufferlog P1 Probe_ID:t1", "500 Param missing -  Usage : bufferlog ClientID ThreadName_ID:ThreadID Timestamp\r\n"},
      {"bufferlog", "500 Param missing -  Usage : bufferlog ClientID ThreadName_ID:ThreadID Timestamp\r\n"},
      {"restart", "500 Param missing -  Usage : restart ClientId\r\n"},
      {"restart nope", "500 Invalid client name\r\n"},
      {"stop", "500 Param missing -  Usage : stop ClientId [ThreadName_ID:ThreadID]\r\n"},
      {"stop nope", "500 Invalid client name\r\n"},
      {"stop " + sid, "500 Invalid client name\r\n"},
      {"stop " + sid + " Console_ID:ConsoleServer", "500 Invalid client name\r\n"},
      {"stop P1 Probe_ID:zz", "500 Invalid client and/or thread P1 Probe_ID:zz\r\n"},
      {"listrdaps", "200\r\n"},
      {"unlock anything", "200 OK\r\n"},
      {"unlock", "200 OK\r\n"},
  };
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
    for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), k.reply) << k.line;
  });
  // None of the refused requests changed anything.
  EXPECT_EQ(Status("P1"), TClientStatus::SRunning);
  EXPECT_EQ(Status("P1", "Probe_ID:t1"), TClientStatus::SRunning);
  EXPECT_EQ(Status(ServiceID(), kConsoleKey), TClientStatus::SRunning);
  EXPECT_TRUE(pauses.empty());
}

// Names in replies are shown as log lines show them: a control character as "?", cut after a
// hundred characters. So no name splits a reply or forges a line of it, and a key or an
// identifier as shown names its thread or plant in later requests.
TEST_F(CmdServerTest, NamesInRepliesAreShownAsLogLinesShowThem) {
  const std::string longId(150, 'Q');
  service->AddClient(Plant(longId, "Plant\n3", true));
  TBaseClass* p1 = service->Entry(service->ClientExists("P1"));
  const std::string longName(150, 'N');
  auto t3 = std::make_unique<test::TestThread>(Tdata{std::string("t3\a\0", 4), "o\nuto", "Probe", "P1"},
                                               test::TestThread::Mode::Chatty);
  auto t4 = std::make_unique<test::TestThread>(Tdata{"t4", std::string(10000, 'd'), longName, "P1"});
  test::TestThread* chatty = t3.get();
  test::TestThread* named = t4.get();
  p1->AddThread(std::move(t3));
  p1->AddThread(std::move(t4));
  Serve([&] { return chatty->lines > 0 && named->ready; });
  TCmdServer* server = StartConsole();

  const std::string cut(kShownChars, 'N');
  const std::string key3 = "Probe_ID:t3??";
  const std::string key4 = cut + "..._ID:t4";
  const std::string plant3 = std::string(kShownChars, 'Q') + "...";
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
    const std::string threads = c.Command("threads P1");
    EXPECT_EQ(std::count(threads.begin(), threads.end(), '\n'), 1) << threads;
    EXPECT_NE(threads.find("\"" + key3 + " (o?uto)\""), std::string::npos) << threads;
    EXPECT_NE(threads.find("\"" + key4 + " (" + std::string(kShownChars, 'd') + "...)"), std::string::npos) << threads;
    EXPECT_LT(threads.size(), 1000u);

    const std::string clients = c.Command("clients");
    EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 1) << clients;
    EXPECT_NE(clients.find("\"Plant?3_ID:" + plant3 + " (Plant?3 info)\""), std::string::npos) << clients;
    EXPECT_EQ(c.Command("threads " + plant3), "200 \"SQLStorage_ID: ()\"\r\n");

    // The keys as shown name the threads.
    EXPECT_EQ(c.Command("status P1 " + key4), "200 SRunning\r\n");
    const std::string log = c.Command("bufferlog P1 " + key3 + " 0");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find("\"" + key3 + "=" ), std::string::npos) << log.substr(0, 200);
    EXPECT_NE(log.find("busy line "), std::string::npos) << log.substr(0, 200);
    EXPECT_EQ(c.Command("stop P1 " + key3), "200 OK\r\n");
    EXPECT_EQ(c.Command("status P1 " + key3), "200 SStopped\r\n");
    // What a request names is echoed as shown too.
    EXPECT_EQ(c.Command("status P1 Probe_ID:" + std::string(200, 'z')),
              "500 Invalid client and/or thread P1 Probe_ID:" + std::string(kShownChars - 9, 'z') + "...\r\n");
  });
}

// Plants and threads whose names look alike when shown (a long shared beginning, a leading or
// an inner blank, a "?" that a blank shows as): every name a reply shows, typed back, acts on
// the plant or thread it was shown for, or on the one whose own name it is, or on none; the
// reply says which are not named by what it shows.
TEST_F(CmdServerTest, NamesThatLookAlikeWhenShownActOnTheOneTheyNameOrNone) {
  const std::string longId = "L" + std::string(120, 'A');
  const std::string longName(120, 'N');
  struct Named {
    std::string id;      // a plant's identifier, or a thread's objectID
    std::string name;    // a thread's name
    std::string shown;   // as replies show it
    std::string target;  // what that, typed back, names: a plant, a thread's objectID, or none
  };
  const std::vector<Named> plants = {
      {longId + "1", "", "L" + std::string(99, 'A') + "...", ""},
      {longId + "2", "", "L" + std::string(99, 'A') + "...", ""},
      {" P1", "", "?P1", " P1"},
      {"?P3", "", "?P3", "?P3"},
      {" P3", "", "?P3", "?P3"},
      {"P 4", "", "P?4", "P 4"},
  };
  const std::vector<Named> threads = {
      {"s 1", "Sp", "Sp_ID:s?1", "s 1"},
      {"s", "Sp", "Sp_ID:s", "s"},
      {"t", longName + "1", std::string(100, 'N') + "..._ID:t", ""},
      {"t", longName + "2", std::string(100, 'N') + "..._ID:t", ""},
      {"?t5", "Probe", "Probe_ID:?t5", "?t5"},
      {" t5", "Probe", "Probe_ID:?t5", "?t5"},
  };
  for (const Named& p : plants) service->AddClient(Plant(p.id, "Look", true));
  TBaseClass* p1 = service->Entry(service->ClientExists("P1"));
  std::vector<test::TestThread*> started;
  for (const Named& t : threads) {
    auto thread = std::make_unique<test::TestThread>(Tdata{t.id, "look", t.name, "P1"});
    started.push_back(thread.get());
    p1->AddThread(std::move(thread));
  }
  Serve([&] { return std::all_of(started.begin(), started.end(), [](auto* t) { return t->ready.load(); }); });
  TCmdServer* server = StartConsole();
  ConsoleClient c;
  std::string clients;
  std::string threadList;
  Talk([&] {
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
    clients = c.Command("clients");
    threadList = c.Command("threads P1");
  });
  const auto plantStatuses = [&] {
    std::vector<TClientStatus> out;
    for (const Named& p : plants) out.push_back(Status(p.id));
    out.push_back(Status("P1"));
    return out;
  };
  const auto threadStatuses = [&] {
    std::vector<TClientStatus> out;
    for (const Named& t : threads) out.push_back(Status("P1", t.name + "_ID:" + t.id));
    return out;
  };
  std::string reply;

  for (const Named& p : plants) {
    SCOPED_TRACE("plant '" + p.id + "'");
    const std::string item =
        "Look_ID:" + p.shown + " (Look info" + (p.target == p.id ? "" : kPlantNotNamed) + ")";
    EXPECT_NE(clients.find("\"" + item + "\""), std::string::npos) << clients;
    std::vector<TClientStatus> expected = plantStatuses();
    for (std::size_t i = 0; i < plants.size(); ++i) {
      if (!p.target.empty() && plants[i].id == p.target) expected[i] = TClientStatus::SMustStop;
    }
    Talk([&] { reply = c.Command("stop " + p.shown); });
    EXPECT_EQ(reply, p.target.empty() ? "500 Invalid client name\r\n" : "200 OK\r\n");
    EXPECT_EQ(plantStatuses(), expected);
    for (const Named& q : plants) service->Entry(service->ClientExists(q.id))->Status = TClientStatus::SRunning;
  }
  // A word names what it is: "P1" the plant P1, not " P1".
  Talk([&] { reply = c.Command("stop  P1"); });
  EXPECT_EQ(reply, "200 OK\r\n");
  EXPECT_EQ(Status("P1"), TClientStatus::SMustStop);
  EXPECT_EQ(Status(" P1"), TClientStatus::SRunning);

  for (const Named& t : threads) {
    SCOPED_TRACE("thread '" + t.name.substr(0, 10) + "_ID:" + t.id + "'");
    const std::string item = t.shown + " (look" + (t.target == t.id ? "" : kThreadNotNamed) + ")";
    EXPECT_NE(threadList.find("\"" + item + "\""), std::string::npos) << threadList;
    std::vector<TClientStatus> expected = threadStatuses();
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (!t.target.empty() && threads[i].id == t.target && threads[i].name == t.name) {
        expected[i] = TClientStatus::SStopped;
      }
    }
    const std::string invalid = "500 Invalid client and/or thread P1 " + ShownText(t.shown) + "\r\n";
    Talk([&] { reply = c.Command("stop P1 " + t.shown); });
    EXPECT_EQ(reply, t.target.empty() ? invalid : "200 OK\r\n");
    EXPECT_EQ(threadStatuses(), expected);
    Talk([&] { reply = c.Command("status P1 " + t.shown); });
    EXPECT_EQ(reply, t.target.empty() ? invalid : "200 SStopped\r\n");
  }
}

TEST_F(CmdServerTest, UnlockCodes) {
  // The clock stands still, so "this minute" is the same for the test and the server; so
  // does the server's own clock, on which the pause after a refused code runs.
  const TDateTime fixed = Now();
  SetNowOverrideForTesting([fixed] { return fixed; });
  struct RealClock {
    ~RealClock() { SetNowOverrideForTesting({}); }
  } restore;
  UseStandingClock();
  TCmdServer* server = StartConsole();
  const std::string challenge = server->ServerLogID();
  auto current = [&] { return ComputeUnlockCode(challenge, UnlockMinuteCount(Now())); };
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::string master = kMasterUnlockCode;
  std::string masterLower = master;
  masterLower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(masterLower[0])));
  struct Case {
    std::string name;
    std::string code;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"current minute", current(), true},
      {"master", master, true},
      {"previous minute", ComputeUnlockCode(challenge, UnlockMinuteCount(Now()) - 1), false},
      // A code without hex letters reads the same in lower case; it then opens.
      {"lower case", lower(current()), lower(current()) == current()},
      {"31 characters", current().substr(0, 31), false},
      {"one extra character", current() + "0", false},
      {"master in lower case", masterLower, false},
      {"other challenge", ComputeUnlockCode(std::string(32, 'A'), UnlockMinuteCount(Now())), false},
  };
  struct Refused {
    const Case* k;
    std::unique_ptr<ConsoleClient> client;
    std::string reply;
  };
  std::vector<Refused> refused;
  Talk([&] {
    // Each refused code first, each on its own connection: while they pause, the others are
    // served.
    for (const auto& k : cases) {
      if (k.opens) continue;
      refused.push_back({&k, std::make_unique<ConsoleClient>(), ""});
      refused.back().client->ConnectAndGreet(server->Port());
      refused.back().client->SendLine("unlock " + k.code);
    }
    for (const auto& k : cases) {
      if (!k.opens) continue;
      ConsoleClient c;
      c.ConnectAndGreet(server->Port());
      EXPECT_EQ(c.Command("unlock " + k.code), "200 OK\r\n") << k.name;
      EXPECT_EQ(c.Command("listrdaps"), "200\r\n") << k.name;
    }
  });
  // No pause is over before a second has passed on the server's clock.
  Advance(server, 999ms);
  for (auto& r : refused) EXPECT_FALSE(r.client->HasInput()) << r.k->name;
  // Each pause began when its connection got to it; moving the clock a second at a time ends
  // each, whenever it began, long before the connections' deadline.
  Clock::duration step = 1ms;
  for (int i = 0; i < 20; ++i, step = 1s) {
    if (std::all_of(refused.begin(), refused.end(), [](const Refused& r) { return !r.reply.empty(); })) break;
    Advance(server, step);
    for (auto& r : refused) {
      if (r.reply.empty()) r.reply = r.client->ReadLine(1000);
    }
  }
  for (auto& r : refused) {
    EXPECT_EQ(r.reply, "500 Invalid pass\r\n") << r.k->name;
    EXPECT_EQ(r.client->Command("clients"), "500 Function is locked\r\n") << r.k->name;
  }
}

// The clock stands still for the whole test: every line falls in one millisecond, as a
// burst of lines written straight into a ring does. A console that passes back the counter
// it got still reads every line once, 100 at most per request.
TEST_F(CmdServerTest, BufferlogReturnsEachLineOnceOldestFirst) {
  TCmdServer* server = StartConsole();
  TBaseClass* p1 = service->Entry(service->ClientExists("P1"));
  const std::string key = "Probe_ID:t1";
  const TDateTime fixed = Now();
  SetNowOverrideForTesting([fixed] { return fixed; });
  struct RealClock {
    ~RealClock() { SetNowOverrideForTesting({}); }
  } restore;
  const auto burst = [](int first, int last) {
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i) lines.push_back("burst line " + std::to_string(i));
    return lines;
  };
  struct Poll {
    std::vector<std::string> lines;  // written on the main thread before the poll
    std::vector<std::string> expect;  // messages returned, oldest first; empty: "200" alone
  };
  // 250 lines of one burst; the ring keeps 200, so the console reads once in between.
  const std::vector<Poll> polls = {
      {{}, {std::string(40, '*'), "Creating Thread ID : t1 (Probe)", std::string(40, '*')}},
      {{"alpha", "beta \"quoted\""}, {"alpha", "beta \"quoted\""}},
      {{}, {}},
      {{"gamma"}, {"gamma"}},
      {burst(1, 150), burst(1, 100)},
      {burst(151, 250), burst(101, 200)},
      {{}, burst(201, 250)},
      {{}, {}},
  };
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
    std::string counter = "0";
    for (const auto& poll : polls) {
      MainThread::Instance().Synchronize([&] {
        for (const auto& line : poll.lines) p1->InternalLog(line, key);
      });
      const std::string reply = c.Command("bufferlog P1 " + key + " " + counter);
      if (poll.expect.empty()) {
        EXPECT_EQ(reply, "200\r\n");
        continue;
      }
      ASSERT_EQ(reply.compare(0, 4, "200 "), 0) << reply;
      ASSERT_EQ(reply.substr(reply.size() - 2), "\r\n");
      const std::string body = reply.substr(4, reply.size() - 6);
      const size_t comma = body.find(',');
      const std::string next = body.substr(0, comma);
      EXPECT_GT(std::stoll(next), std::stoll(counter));
      std::vector<std::string> got;
      for (const auto& item : SplitCommaText(body.substr(comma + 1))) {
        EXPECT_EQ(item.rfind(key + "=", 0), 0u) << item;
        got.push_back(item.substr(item.find(" : ") + 3));
      }
      EXPECT_EQ(got, poll.expect);
      counter = next;
    }
  });
}

TEST_F(CmdServerTest, StopAndRestartRequests) {
  TCmdServer* server = StartConsole();
  struct Step {
    std::string line;
    std::string reply;
  };
  const std::vector<Step> steps = {
      {"stop P1 Probe_ID:t1", "200 OK\r\n"},
      {"status P1 Probe_ID:t1", "200 SStopped\r\n"},
      {"status P1 Probe_ID:t2", "200 SRunning\r\n"},
      {"status P1", "200 SRunning\r\n"},
      {"threads P1", "200 \"SQLStorage_ID: ()\",\"Probe_ID:t1 (probe one)\",\"Probe_ID:t2 (probe two)\"\r\n"},
      {"stop P1 Probe_ID:t1", "200 OK\r\n"},  // already stopped, but a thread of the plant
      {"stop P1 Probe_ID:t3", "500 Invalid client and/or thread P1 Probe_ID:t3\r\n"},
      {"restart P1 ignored", "200 OK\r\n"},
      {"status P1", "200 SMustRestart\r\n"},
      {"stop P1", "200 OK\r\n"},
      {"status P1", "200 SMustStop\r\n"},
      {"restart P2", "200 OK\r\n"},
      {"status P2", "200 SMustRestart\r\n"},
  };
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
    for (const auto& s : steps) EXPECT_EQ(c.Command(s.line), s.reply) << s.line;
  });
  EXPECT_TRUE(probes[1]->ready);
  EXPECT_EQ(Status("P1", "Probe_ID:t2"), TClientStatus::SRunning);
  EXPECT_TRUE(pauses.empty());  // no reload was started
}

TEST_F(CmdServerTest, ServiceRestartAndReloadEndTheServer) {
  struct Case {
    std::string command;
    bool localCopyKept;
  };
  const Case cases[] = {{"restart " + ServiceID(), true}, {"reload", false}};
  std::string previousChallenge;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string localCopy = service->MainEntry()->SqliteName();
    test::WriteFile(localCopy, "local copy");
    TCmdServer* server = StartConsole();
    ASSERT_TRUE(server->Listening());
    const int port = server->Port();
    const std::string challenge = server->ServerLogID();
    EXPECT_NE(challenge, previousChallenge);
    previousChallenge = challenge;
    service->MainEntry()->ID.txt = "before the reload";
    pauses.clear();
    Talk([&] {
      ConsoleClient c;
      c.ConnectAndGreet(port);
      ASSERT_EQ(c.Unlock(), "200 OK\r\n");
      EXPECT_EQ(c.Command(k.command), "200 OK\r\n");
      // The reload stops the service entry and this server with it.
      EXPECT_TRUE(c.ClosedByServer(10000));
    });
    // The reload ran to its end inside the hand-off served above: a fresh service entry.
    EXPECT_THAT(pauses, ::testing::Contains(4000));
    EXPECT_NE(service->MainEntry()->ID.txt, "before the reload");
    EXPECT_EQ(service->ClientExists("P1"), -1);
    EXPECT_FALSE(service->ShuttingDown.load());
    EXPECT_EQ(std::filesystem::exists(localCopy), k.localCopyKept);
    ConsoleClient late;
    EXPECT_FALSE(late.Connect(port));
  }
}

// A thread stop handed over while the main thread waits inside a reload or a shutdown is
// refused at once: the wait may be joining the very connection thread that handed it over
// (the reload stops the service entry, whose command server joins its connections), so
// keeping it waiting would hang the service for good.
TEST_F(CmdServerTest, RegistryCommandsDuringAReloadOrAStopAreRefusedAtOnce) {
  TCmdServer* server = StartConsole();
  const int port = server->Port();
  const std::string busy = cmdport::BusyReply();
  // Inside another registry operation that waits for its threads, a stop handed over is
  // refused as busy.
  {
    ConsoleClient early;
    Talk([&] {
      early.ConnectAndGreet(port);
      ASSERT_EQ(early.Unlock(), "200 OK\r\n");
    });
    MainThread::OperationScope operation;
    Talk([&] { EXPECT_EQ(early.Command("stop P1 Probe_ID:t1", 20000), busy); });
  }
  struct Operator {
    ConsoleClient client;
    std::string reply;  // read once its thread is joined
    std::atomic<bool> answered{false};
  };
  // Each line is sent by an operator who waits for its reply, while the main thread is in
  // one of the waits of a reload; the wait lets the operators in and goes on once each of
  // them is answered or waits for the main thread.
  const std::vector<std::string> lines = {"stop P1 Probe_ID:t1", "stop P1", "restart P1"};
  std::vector<std::unique_ptr<Operator>> operators;
  Talk([&] {
    for (size_t i = 0; i < lines.size(); ++i) {
      operators.push_back(std::make_unique<Operator>());
      operators.back()->client.ConnectAndGreet(port);
      ASSERT_EQ(operators.back()->client.Unlock(), "200 OK\r\n");
    }
  });
  std::vector<std::thread> talking;
  int pausesSeen = 0;
  service->SetPauseForTesting([&](int ms) {
    pauses.push_back(ms);
    // The second pause: the service is shutting down its plants for the reload.
    if (++pausesSeen != 2) return;
    std::atomic<int> settled{0};
    for (size_t i = 0; i < lines.size(); ++i) {
      talking.emplace_back([&, i] {
        Operator& op = *operators[i];
        op.client.SendLine(lines[i]);
        ++settled;
        MainThread::Instance().Wake();
        op.reply = op.client.ReadReply(20000);
        op.answered = true;
        MainThread::Instance().Wake();
      });
    }
    Serve([&] { return settled.load() == static_cast<int>(lines.size()); });
    // Whatever was handed over and kept waiting would now wait for the stop below.
    Serve([&] {
      return MainThread::Instance().Queued() > 0 ||
             std::all_of(operators.begin(), operators.end(), [](auto& o) { return o->answered.load(); });
    });
  });
  service->ReloadService("");
  const bool reloaded = Serve([&] { return !service->IsReloading(); });
  for (auto& t : talking) t.join();
  ASSERT_TRUE(reloaded) << "the reload did not end";
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(operators[i]->reply, busy) << lines[i];

  // The same at a shutdown, with operators asking over and over while the service stops.
  server = StartConsole("ConsoleServer2");
  std::atomic<bool> stopped{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> storm;
  for (int i = 0; i < 4; ++i) {
    storm.emplace_back([&, port2 = server->Port(), i] {
      ConsoleClient c;
      c.ConnectAndGreet(port2);
      if (c.Unlock() != "200 OK\r\n") return;
      while (!stopped) {
        const std::string reply = c.Command(i % 2 == 0 ? "stop P1 Probe_ID:t2" : "restart P1", 20000);
        if (reply.empty()) return;  // the server closed the connection
        ++asked;
      }
    });
  }
  Serve([&] { return asked.load() >= 8; });
  service->SetPauseForTesting([](int) {});
  std::thread stopper([&] {
    MainThread::Instance().Synchronize([&] { service.reset(); }, HandOff::Control);
    MainService = nullptr;
    stopped = true;
    MainThread::Instance().Wake();
  });
  EXPECT_TRUE(Serve([&] { return stopped.load(); })) << "the stop did not end";
  stopper.join();
  for (auto& t : storm) t.join();
}

TEST_F(CmdServerTest, EleventhConnectionIsRefused) {
  TCmdServer* server = StartConsole();
  Talk([&] {
    std::vector<std::unique_ptr<ConsoleClient>> open;
    for (int i = 0; i < 10; ++i) {
      open.push_back(std::make_unique<ConsoleClient>());
      ASSERT_EQ(open.back()->ConnectAndGreet(server->Port()).compare(0, 8, "200 Hi <"), 0) << i;
    }
    ConsoleClient eleventh;
    ASSERT_TRUE(eleventh.Connect(server->Port()));
    EXPECT_EQ(eleventh.ReadLine(), "300 Too many connections. Try again later.\r\n");
    EXPECT_TRUE(eleventh.ClosedByServer());
    // Once one leaves, there is room again.
    EXPECT_EQ(open[0]->Command("close"), "200\r\n");
    EXPECT_TRUE(open[0]->ClosedByServer());
    // The server notices the departure on its own time; try until it has.
    std::string greeting;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (greeting.compare(0, 8, "200 Hi <") != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      greeting = eleventh.ConnectAndGreet(server->Port());
    }
    EXPECT_EQ(greeting.compare(0, 8, "200 Hi <"), 0) << greeting;
  });
}

// Connections that never unlock cannot keep the operators out: each is closed 30 s after it
// was accepted, on a clock the test moves, while an unlocked one stays however long it idles.
TEST_F(CmdServerTest, ConnectionsThatDoNotUnlockAreClosedThirtySecondsAfterTheGreeting) {
  UseStandingClock();
  TCmdServer* server = StartConsole();
  const int port = server->Port();
  const std::string ver = "200 " + service->GetServerinfo() + "\r\n";
  const std::string closedLine = "Connection closed, not unlocked within 30 s - 127.0.0.1";
  Talk([&] {
    ConsoleClient console;
    console.ConnectAndGreet(port);
    ASSERT_EQ(console.Unlock(), "200 OK\r\n");
    std::vector<std::unique_ptr<ConsoleClient>> silent;
    for (int i = 0; i < 9; ++i) {
      silent.push_back(std::make_unique<ConsoleClient>());
      ASSERT_EQ(silent.back()->ConnectAndGreet(port).compare(0, 8, "200 Hi <"), 0) << i;
    }
    ConsoleClient operatorClient;
    ASSERT_TRUE(operatorClient.Connect(port));
    EXPECT_EQ(operatorClient.ReadLine(), "300 Too many connections. Try again later.\r\n");

    Advance(server, 30s - 1ms);
    for (auto& c : silent) EXPECT_EQ(c->Command("ver"), ver);
    Advance(server, 1ms);
    for (auto& c : silent) EXPECT_TRUE(c->ClosedByServer(60000));

    Advance(server, std::chrono::hours(1));
    EXPECT_EQ(console.Command("listrdaps"), "200\r\n");
    // The places are free again; the server notices the departures on its own time.
    std::string greeting;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (greeting.compare(0, 8, "200 Hi <") != 0 && std::chrono::steady_clock::now() < until) {
      greeting = operatorClient.ConnectAndGreet(port);
      if (greeting.compare(0, 8, "200 Hi <") != 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(greeting.compare(0, 8, "200 Hi <"), 0) << greeting;
    ASSERT_EQ(operatorClient.Unlock(), "200 OK\r\n");
    EXPECT_EQ(operatorClient.Command("listrdaps"), "200\r\n");
  });
  const std::vector<std::string> log = ConsoleLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), closedLine), 9);
}

// A client may act on the greeting the moment it arrives (a test moves the clock then), so the
// deadline runs from before the greeting goes out.
TEST_F(CmdServerTest, TheDeadlineRunsFromBeforeTheGreeting) {
  UseStandingClock();
  std::atomic<int> clientFd{-1};
  std::atomic<int> reads{0};
  std::atomic<bool> greetedBeforeTheFirstRead{false};
  consoleClock = [&] {
    // The connection's first look at the clock starts its deadline.
    if (reads.fetch_add(1) == 0) {
      pollfd p{clientFd.load(), POLLIN, 0};
      greetedBeforeTheFirstRead = ::poll(&p, 1, 0) > 0;
    }
    return StandingNow();
  };
  TCmdServer* server = StartConsole();
  ConsoleClient c;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  c.Adopt(fd);
  clientFd = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(Serve([&] { return reads.load() > 0; }));
  EXPECT_FALSE(greetedBeforeTheFirstRead.load());
  EXPECT_EQ(c.ReadLine(60000).compare(0, 8, "200 Hi <"), 0);
  Advance(server, 30s);
  bool closed = false;
  EXPECT_EQ(c.ReadUntilClosed(60000, closed), "");
  EXPECT_TRUE(closed);
}

// Whatever holds a locked connection when its deadline passes, it is closed then: a batch of
// lines read at once, the pause after a refused code, a reply its client does not read. An
// unlocked connection keeps a reply however long its client takes to read it.
TEST_F(CmdServerTest, ALockedConnectionIsClosedAtItsDeadlineWhateverHoldsIt) {
  enum class Moved {
    WhileAHandOffWaits,  // the clock passes the deadline while a line of the batch is served
    AfterTheFirstReply,  // ... while the server goes on to the next line of the batch
    WhenTheReplyStarts,  // ... while a reply waits for its client to take it
  };
  struct Case {
    std::string name;
    bool unlock;
    std::string batch;  // sent at once
    Moved moved;
    std::string before;  // what the client receives before the close (after the first reply)
    bool cutShort;       // only a part of `before` arrives
  };
  std::string wrongCodes;
  std::string verLines;
  for (int i = 0; i < 40; ++i) {
    wrongCodes += "unlock wrong\r\n";
    verLines += "ver\r\n";
  }
  const std::string ver = "200 " + service->GetServerinfo() + "\r\n";
  const std::vector<Case> cases = {
      {"commands", false, verLines, Moved::WhileAHandOffWaits, ver, false},
      {"wrong codes", false, "ver\r\n" + wrongCodes, Moved::AfterTheFirstReply, "", false},
      {"replies never read", false, HelpBatch(), Moved::WhenTheReplyStarts, HelpReplies(), true},
      {"unlocked, replies read late", true, HelpBatch(), Moved::WhenTheReplyStarts, HelpReplies(), false},
  };
  UseStandingClock();
  // Small socket buffers: a long reply fills them long before it is all sent.
  consoleSendBuffer = 4096;
  TCmdServer* server = StartConsole();
  const std::string closedLine = "Connection closed, not unlocked within 30 s - 127.0.0.1";
  int closings = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleClient c;
    c.SetReceiveBuffer(4096);
    Talk([&] {
      c.ConnectAndGreet(server->Port());
      if (k.unlock) {
        ASSERT_EQ(c.Unlock(), "200 OK\r\n");
      }
    });
    ASSERT_TRUE(c.SendRaw(k.batch));
    switch (k.moved) {
      case Moved::WhileAHandOffWaits:
        ASSERT_TRUE(WaitFor([] { return MainThread::Instance().Queued() > 0; }));
        break;
      case Moved::AfterTheFirstReply:
        Talk([&] { EXPECT_EQ(c.ReadLine(60000), ver); });
        break;
      case Moved::WhenTheReplyStarts:
        ASSERT_TRUE(WaitFor([&] { return c.HasInput(); }));
        break;
    }
    Advance(server, k.unlock ? std::chrono::hours(1) : 30s);
    if (k.unlock) {
      Talk([&] {
        std::string got;
        while (got.size() < k.before.size()) {
          const std::string reply = c.ReadReply(60000);
          if (reply.empty()) break;
          got += reply;
        }
        EXPECT_EQ(got, k.before);
        EXPECT_EQ(c.Command("ver"), ver);
      });
      continue;
    }
    // The server closes it on its own, whether or not the client ever reads.
    ++closings;
    EXPECT_TRUE(Serve([&] {
      const std::vector<std::string> log = ConsoleLog();
      return std::count(log.begin(), log.end(), closedLine) >= closings;
    }));
    std::string got;
    bool closed = false;
    Talk([&] { got = c.ReadUntilClosed(60000, closed); });
    EXPECT_TRUE(closed);
    if (k.cutShort) {
      EXPECT_LT(got.size(), k.before.size());
      EXPECT_EQ(got, k.before.substr(0, got.size()));
    } else {
      EXPECT_EQ(got, k.before);
    }
  }
  const std::vector<std::string> log = ConsoleLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), closedLine), closings);
}

// A locked connection closed at its deadline while its client takes none of a long reply
// lets go of everything at once, without waiting for another connection to come: its
// socket, and the rest of the reply, which the system does not keep sending either.
TEST_F(CmdServerTest, ALockedConnectionClosedAtItsDeadlineLetsGoOfItsSocketAtOnce) {
  UseStandingClock();
  consoleSendBuffer = 4096;
  TCmdServer* server = StartConsole();
  const int descriptors = OpenDescriptorCount();
  ConsoleClient c;
  c.SetReceiveBuffer(4096);
  Talk([&] { ASSERT_EQ(c.ConnectAndGreet(server->Port()).compare(0, 8, "200 Hi <"), 0); });
  const std::string reply = HelpReplies();
  ASSERT_TRUE(c.SendRaw(HelpBatch()));
  ASSERT_TRUE(WaitFor([&] { return c.HasInput(); }));
  EXPECT_GT(OpenDescriptorCount(), descriptors + 1);
  EXPECT_EQ(ServerSideSockets(server->Port()), 1);

  Advance(server, 30s);
  // Only the client's own socket is left, and the system holds nothing more for it.
  EXPECT_TRUE(Serve([&] { return OpenDescriptorCount() == descriptors + 1; }));
  EXPECT_EQ(ServerSideSockets(server->Port()), 0);
  const std::vector<std::string> log = ConsoleLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Connection closed, not unlocked within 30 s - 127.0.0.1"), 1);
  std::string got;
  bool closed = false;
  Talk([&] { got = c.ReadUntilClosed(60000, closed); });
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), reply.size());
  EXPECT_EQ(got, reply.substr(0, got.size()));
}

TEST_F(CmdServerTest, OverlongLinesAreRefusedAsUnknown) {
  TCmdServer* server = StartConsole();
  const size_t limit = 64 * 1024;
  const std::string ver = "200 " + service->GetServerinfo() + "\r\n";
  // What is kept of the line is echoed as log lines show it.
  auto unknown = [](const std::string& kept) { return "400-Unknown Command\r\n400 " + ShownText(kept) + "\r\n"; };
  struct Case {
    std::string name;
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"at the limit", std::string(limit, 'x'), unknown(std::string(limit, 'x'))},
      {"one over", std::string(limit + 1, 'x'), unknown(std::string(limit, 'x'))},
      {"70 KiB", std::string(70 * 1024, 'y'), unknown(std::string(limit, 'y'))},
      {"command padded over the limit", "ver" + std::string(70 * 1024, ' '), unknown("ver" + std::string(limit - 3, ' '))},
      {"command padded to the limit", "ver" + std::string(limit - 3, ' '), ver},
  };
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    for (const auto& k : cases) {
      EXPECT_EQ(c.Command(k.line), k.reply) << k.name;
      EXPECT_EQ(c.Command("ver"), ver) << "after " << k.name;
    }
  });
}

TEST_F(CmdServerTest, AnswersWhenTheMainThreadIsGone) {
  TCmdServer* server = StartConsole();
  ConsoleClient c;
  Talk([&] {
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
  });
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"clients", "500 No Clients\r\n"},
      {"threads P1", "500 No threads for P1\r\n"},
      {"status P1", "500 Invalid client P1\r\n"},
      {"status P1 Probe_ID:t1", "500 Invalid client and/or thread P1 Probe_ID:t1\r\n"},
      {"stop P1", "500 Invalid client name\r\n"},
      {"stop P1 Probe_ID:t1", "500 Invalid client name\r\n"},
      {"restart P1", "500 Invalid client name\r\n"},
      {"bufferlog P1 Probe_ID:t1 0", "200\r\n"},
      {"listrdaps", "200\r\n"},
      {"ver", "500 Internal Error\r\n"},
      {"reload", "500 Internal Error\r\n"},
      {"unlock again", "200 OK\r\n"},
  };
  MainThread::Instance().Quit();
  MainThread::Instance().Run();  // returns at once and refuses every further hand-off
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), k.reply) << k.line;
  MainThread::Instance().Reset();
  EXPECT_EQ(Status("P1"), TClientStatus::SRunning);
  EXPECT_EQ(Status("P1", "Probe_ID:t1"), TClientStatus::SRunning);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(CmdServerTest, StoppingTheServerWithABusyConnection) {
  enum class Stopper { OwnerOnMainThread, DestructorOnOtherThread };
  enum class Busy { WaitingForTheMainThread, Pausing, SendingAReplyNobodyTakes };
  struct Case {
    std::string name;
    std::string line;
    Busy busy;
    Stopper stopper;
  };
  const std::vector<Case> cases = {
      {"request waiting for the main thread", "clients", Busy::WaitingForTheMainThread, Stopper::OwnerOnMainThread},
      {"refused unlock pausing", "unlock wrong", Busy::Pausing, Stopper::OwnerOnMainThread},
      {"replies its client does not take", HelpBatch().substr(0, HelpBatch().size() - 2),
       Busy::SendingAReplyNobodyTakes, Stopper::OwnerOnMainThread},
      {"request waiting, server freed elsewhere", "threads P1", Busy::WaitingForTheMainThread,
       Stopper::DestructorOnOtherThread},
  };
  // The pause after a refused code ends then only through the stop; small socket buffers fill
  // long before a long reply is all sent.
  UseStandingClock();
  consoleSendBuffer = 4096;
  int run = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int threadsBefore = ProcessThreadCount();
    const std::string objectID = "ConsoleServer" + std::to_string(++run);
    test::OwnedThread<TCmdServer> loose;
    TCmdServer* server = nullptr;
    if (k.stopper == Stopper::OwnerOnMainThread) {
      server = StartConsole(objectID);
    } else {
      loose = StartLooseServer(*service, ServiceID());
      server = loose.get();
    }
    ASSERT_TRUE(server->Listening());
    const int port = server->Port();
    ConsoleClient c;
    c.SetReceiveBuffer(4096);
    Talk([&] {
      c.ConnectAndGreet(port);
      if (k.line.rfind("unlock", 0) != 0) {
        ASSERT_EQ(c.Unlock(), "200 OK\r\n");
      }
    });
    std::atomic<bool> answered{false};
    std::atomic<bool> stopped{false};
    std::string reply;
    bool closed = false;
    std::thread client([&] {
      c.SendLine(k.line);
      if (k.busy == Busy::SendingAReplyNobodyTakes) {
        while (!stopped) std::this_thread::sleep_for(1ms);
      }
      reply = c.ReadReply(30000);
      answered = true;
      closed = reply.empty() || c.ClosedByServer(30000);
    });
    // The main thread serves nothing until the request waits for it.
    if (k.busy == Busy::WaitingForTheMainThread) {
      while (MainThread::Instance().Queued() == 0) std::this_thread::sleep_for(1ms);
    }
    // The reply has begun to arrive and is not taken further.
    if (k.busy == Busy::SendingAReplyNobodyTakes) {
      EXPECT_TRUE(WaitFor([&] { return c.HasInput(); }));
    }
    if (k.stopper == Stopper::OwnerOnMainThread) {
      service->MainEntry()->StopThread("Console_ID:" + objectID);
      stopped = true;
    } else {
      std::atomic<bool> freed{false};
      std::thread stopper([&] {
        loose.reset();
        freed = true;
        MainThread::Instance().Wake();
      });
      // The waiting request is served only once its connection is closed under it.
      while (!answered) std::this_thread::sleep_for(1ms);
      Serve([&] { return freed.load(); });
      stopper.join();
    }
    client.join();
    EXPECT_TRUE(closed);
    // A server freed elsewhere closes a connection whose request still waits before that
    // request is served; the request is then not answered.
    if (k.stopper == Stopper::DestructorOnOtherThread) {
      EXPECT_EQ(reply, "");
    }
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);
    ConsoleClient late;
    EXPECT_FALSE(late.Connect(port));
  }
}

TEST_F(CmdServerTest, LogLines) {
  const std::string dashes(30, '-');
  const std::string stars(40, '*');
  TCmdServer* server = StartConsole();
  const int port = server->Port();
  // The server thread writes its start lines after it listens; a connection thread's lines
  // would otherwise fall among them.
  ASSERT_TRUE(Serve([&] { return ConsoleLog().size() >= 6; }));
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(port);
    EXPECT_EQ(c.Command("close"), "200\r\n");
    EXPECT_TRUE(c.ClosedByServer());
  });
  const std::vector<std::string> expected = {
      stars, "Creating Thread ID : ConsoleServer (Console)", stars, dashes,
      "Console service started, listening on port " + std::to_string(port), dashes,
      "Connection being made - 127.0.0.1", "Disconnection being made - 127.0.0.1"};
  EXPECT_TRUE(Serve([&] { return ConsoleLog().size() >= expected.size(); }));
  EXPECT_EQ(ConsoleLog(), expected);
}

// Holds a loopback port as a listener, so nobody else can serve on it.
class PortHolder {
 public:
  // A port that another process holds may be let go of at any moment (a second copy of
  // these tests holds 8088 for a moment too), so the holder keeps trying for a while; a port
  // that stays taken all that time is taken steadily elsewhere, which serves as well.
  explicit PortHolder(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!TryHold(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PortHolder() { ::close(fd_); }

 private:
  bool TryHold(int port) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }

  int fd_ = -1;
};

TEST_F(CmdServerTest, StartFailureAndDefaultPort) {
  const std::string dashes(30, '-');
  const auto failureLog = [&](int port) {
    const std::vector<std::string> log = ConsoleLog();
    EXPECT_EQ(log.back(), dashes);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 3].rfind("Error : ", 0), 0u) << log[log.size() - 3];
    EXPECT_EQ(log[log.size() - 2], "Error starting console server on port " + std::to_string(port));
  };
  // A port held by another socket cannot be taken; the thread ends and logs why.
  test::BoundPort bound;
  TCmdServer* server = StartConsole("ConsoleServer", bound.port());
  EXPECT_TRUE(Serve([&] { return server->Finished(); }));
  EXPECT_FALSE(server->Listening());
  EXPECT_EQ(ConsoleLog().size(), 7u);
  failureLog(bound.port());
  service->MainEntry()->StopThread(kConsoleKey);

  // Port 0 stands for 8088; it is held here (or elsewhere), so the start fails there.
  PortHolder defaultPort(cmdport::kDefaultPort);
  service->ServiceIsStarting();  // a fresh service entry, so the key is free again
  auto fallback = std::make_unique<TCmdServer>(ConsoleIdentity(ServiceID()), *service, "", 0);
  EXPECT_EQ(fallback->Port(), 0);
  TCmdServer* def = fallback.get();
  service->MainEntry()->AddThread(std::move(fallback));
  EXPECT_TRUE(Serve([&] { return def->Finished(); }));
  EXPECT_EQ(def->Port(), 8088);
  const std::vector<std::string> log = ConsoleLog();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[4], "Console Port is not set, using default. ");
  failureLog(8088);
}

}  // namespace
}  // namespace calv
