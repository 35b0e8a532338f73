#include <dirent.h>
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
#include "host/main_class.h"
#include "host/main_service.h"
#include "servers/cmd_server.h"
#include "support/stand_ins.h"
#include "support/console_client.h"
#include "support/plants.h"
#include "support/test_thread.h"
#include "support/temp_dir.h"
#include "unlock/unlock_code.h"

namespace calv {
namespace {

using namespace std::chrono_literals;
using test::ConsoleClient;
using test::FreeLoopbackPort;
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

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int ProcessThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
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
  // Serves hand-offs on this (the main) thread until the predicate holds or 10 s pass.
  static bool Serve(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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
  TCmdServer* StartConsole(int port, const std::string& objectID = "ConsoleServer") {
    auto server =
        std::make_unique<TCmdServer>(ConsoleIdentity(ServiceID(), objectID), *service, service->MainEntry()->SqliteName(), port);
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

  TempDir dir;
  std::unique_ptr<TMainService> service;
  std::vector<int> pauses;
  std::vector<test::TestThread*> probes;
};

// An unregistered server owned by the test; its log lines are dropped.
test::OwnedThread<TCmdServer> StartLooseServer(IConsoleService& service, const std::string& serviceID, int port) {
  test::OwnedThread<TCmdServer> server(new TCmdServer(ConsoleIdentity(serviceID), service, "", port));
  server->Start();
  TCmdServer* raw = server.get();
  CmdServerTest::Serve([&] { return raw->Listening() || raw->Finished(); });
  return server;
}

TEST_F(CmdServerTest, OneChallengePerServerRun) {
  const std::regex greeting("200 Hi <[0-9A-Za-z+/]{32}>\r\n");
  TCmdServer* a = StartConsole(FreeLoopbackPort());
  auto b = StartLooseServer(*service, ServiceID(), FreeLoopbackPort());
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
  TCmdServer* server = StartConsole(FreeLoopbackPort());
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
  TCmdServer* server = StartConsole(FreeLoopbackPort());
  std::vector<std::string> identities;
  for (int i = 0; i < service->EntryCount(); ++i) identities.push_back(IdentityLine(service->Entry(i)->ID));
  const std::string sid = ServiceID();
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"clients", "200 " + CommaText(identities) + "\r\n"},
      {"threads P1", "200 \"Probe_ID:t1 (probe one)\",\"Probe_ID:t2 (probe two)\"\r\n"},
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

TEST_F(CmdServerTest, UnlockCodes) {
  TCmdServer* server = StartConsole(FreeLoopbackPort());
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
    std::function<std::string()> code;  // made just before it is sent
    bool opens;
  };
  const std::string currentNow = current();
  const std::vector<Case> cases = {
      {"current minute", current, true},
      {"master", [&] { return master; }, true},
      {"previous minute", [&] { return ComputeUnlockCode(challenge, UnlockMinuteCount(Now()) - 1); }, false},
      // A code without hex letters reads the same in lower case; it then opens.
      {"lower case", [&] { return lower(current()); }, lower(currentNow) == currentNow},
      {"31 characters", [&] { return current().substr(0, 31); }, false},
      {"one extra character", [&] { return current() + "0"; }, false},
      {"master in lower case", [&] { return masterLower; }, false},
      {"other challenge", [&] { return ComputeUnlockCode(std::string(32, 'A'), UnlockMinuteCount(Now())); }, false},
  };
  // Each attempt on its own connection at the same time: a refusal pauses only its own.
  const auto t0 = std::chrono::steady_clock::now();
  Talk([&] {
    std::vector<std::thread> clients;
    for (const auto& k : cases) {
      clients.emplace_back([&, k] {
        ConsoleClient c;
        c.ConnectAndGreet(server->Port());
        std::string reply;
        double ms = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
          const int64_t minute = UnlockMinuteCount(Now());
          const auto start = std::chrono::steady_clock::now();
          reply = c.Command("unlock " + k.code());
          ms = MsSince(start);
          if (reply == "200 OK\r\n" || !k.opens || UnlockMinuteCount(Now()) == minute) break;
        }
        if (k.opens) {
          EXPECT_EQ(reply, "200 OK\r\n") << k.name;
          EXPECT_LT(ms, 900) << k.name;
          EXPECT_EQ(c.Command("listrdaps"), "200\r\n") << k.name;
        } else {
          EXPECT_EQ(reply, "500 Invalid pass\r\n") << k.name;
          EXPECT_GE(ms, 950) << k.name;
          EXPECT_EQ(c.Command("clients"), "500 Function is locked\r\n") << k.name;
        }
      });
    }
    for (auto& t : clients) t.join();
  });
  EXPECT_LT(MsSince(t0), 3000);
}

TEST_F(CmdServerTest, BufferlogReturnsEachLineOnceOldestFirst) {
  TCmdServer* server = StartConsole(FreeLoopbackPort());
  TBaseClass* p1 = service->Entry(service->ClientExists("P1"));
  const std::string key = "Probe_ID:t1";
  struct Poll {
    std::vector<std::string> lines;  // written on the main thread before the poll
    std::vector<std::string> expect;  // messages returned, oldest first; empty: "200" alone
  };
  const std::vector<Poll> polls = {
      {{}, {std::string(40, '*'), "Creating Thread ID : t1 (Probe)", std::string(40, '*')}},
      {{"alpha", "beta \"quoted\""}, {"alpha", "beta \"quoted\""}},
      {{}, {}},
      {{"gamma"}, {"gamma"}},
  };
  Talk([&] {
    ConsoleClient c;
    c.ConnectAndGreet(server->Port());
    ASSERT_EQ(c.Unlock(), "200 OK\r\n");
    std::string counter = "0";
    for (const auto& poll : polls) {
      MainThread::Instance().Synchronize([&] {
        for (const auto& line : poll.lines) {
          std::this_thread::sleep_for(2ms);  // one counter per line
          p1->InternalLog(line, key);
        }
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
  TCmdServer* server = StartConsole(FreeLoopbackPort());
  struct Step {
    std::string line;
    std::string reply;
  };
  const std::vector<Step> steps = {
      {"stop P1 Probe_ID:t1", "200 OK\r\n"},
      {"status P1 Probe_ID:t1", "200 SStopped\r\n"},
      {"status P1 Probe_ID:t2", "200 SRunning\r\n"},
      {"status P1", "200 SRunning\r\n"},
      {"threads P1", "200 \"Probe_ID:t1 (probe one)\",\"Probe_ID:t2 (probe two)\"\r\n"},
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
    const int port = FreeLoopbackPort();
    TCmdServer* server = StartConsole(port);
    ASSERT_TRUE(server->Listening());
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

TEST_F(CmdServerTest, EleventhConnectionIsRefused) {
  TCmdServer* server = StartConsole(FreeLoopbackPort());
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
    std::string greeting;
    for (int attempt = 0; attempt < 40 && greeting.compare(0, 8, "200 Hi <") != 0; ++attempt) {
      std::this_thread::sleep_for(50ms);
      greeting = eleventh.ConnectAndGreet(server->Port());
    }
    EXPECT_EQ(greeting.compare(0, 8, "200 Hi <"), 0) << greeting;
  });
}

TEST_F(CmdServerTest, OverlongLinesAreRefusedAsUnknown) {
  TCmdServer* server = StartConsole(FreeLoopbackPort());
  const size_t limit = 64 * 1024;
  const std::string ver = "200 " + service->GetServerinfo() + "\r\n";
  auto unknown = [](const std::string& echo) { return "400-Unknown Command\r\n400 " + echo + "\r\n"; };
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
  TCmdServer* server = StartConsole(FreeLoopbackPort());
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
  struct Case {
    std::string name;
    std::string line;  // sent while the main thread is not serving
    std::vector<std::string> replies;  // acceptable replies ("" : closed without one)
    Stopper stopper;
  };
  const std::vector<Case> cases = {
      {"request waiting for the main thread", "clients", {"200 ", "500 No Clients\r\n", ""},
       Stopper::OwnerOnMainThread},
      {"refused unlock pausing", "unlock wrong", {"500 Invalid pass\r\n", ""}, Stopper::OwnerOnMainThread},
      {"request waiting, server freed elsewhere", "threads P1", {"200 ", "500 No threads for P1\r\n", ""},
       Stopper::DestructorOnOtherThread},
  };
  int run = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int threadsBefore = ProcessThreadCount();
    const int port = FreeLoopbackPort();
    const std::string objectID = "ConsoleServer" + std::to_string(++run);
    test::OwnedThread<TCmdServer> loose;
    TCmdServer* server = nullptr;
    if (k.stopper == Stopper::OwnerOnMainThread) {
      server = StartConsole(port, objectID);
    } else {
      loose = StartLooseServer(*service, ServiceID(), port);
      server = loose.get();
    }
    ASSERT_TRUE(server->Listening());
    ConsoleClient c;
    Talk([&] {
      c.ConnectAndGreet(port);
      if (k.line.rfind("unlock", 0) != 0) {
        ASSERT_EQ(c.Unlock(), "200 OK\r\n");
      }
    });
    std::atomic<bool> sent{false};
    std::string reply;
    bool closed = false;
    std::thread client([&] {
      c.SendLine(k.line);
      sent = true;
      reply = c.ReadReply(5000);
      closed = c.ClosedByServer(5000);
    });
    while (!sent) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // the request is now blocked or pausing
    const auto t0 = std::chrono::steady_clock::now();
    if (k.stopper == Stopper::OwnerOnMainThread) {
      service->MainEntry()->StopThread("Console_ID:" + objectID);
    } else {
      std::atomic<bool> freed{false};
      std::thread stopper([&] {
        loose.reset();
        freed = true;
        MainThread::Instance().Wake();
      });
      Serve([&] { return freed.load(); });
      stopper.join();
    }
    const double stopMs = MsSince(t0);
    client.join();
    EXPECT_LT(stopMs, 900);  // 300 ms of planned pauses; the unlock pause is cut short
    EXPECT_TRUE(closed);
    EXPECT_TRUE(std::any_of(k.replies.begin(), k.replies.end(), [&](const std::string& r) {
      return r.empty() ? reply.empty() : reply.rfind(r, 0) == 0;
    })) << reply;
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);
    ConsoleClient late;
    EXPECT_FALSE(late.Connect(port));
  }
}

TEST_F(CmdServerTest, LogLines) {
  const std::string dashes(30, '-');
  const std::string stars(40, '*');
  const int port = FreeLoopbackPort();
  TCmdServer* server = StartConsole(port);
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
  (void)server;
}

TEST_F(CmdServerTest, StartFailureAndDefaultPort) {
  const std::string dashes(30, '-');
  // A port held by another listener cannot be taken; the thread ends and logs why.
  ConsoleClient holder;
  const int taken = FreeLoopbackPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  TCmdServer* server = StartConsole(taken);
  EXPECT_TRUE(Serve([&] { return server->Finished(); }));
  EXPECT_FALSE(server->Listening());
  std::vector<std::string> log = ConsoleLog();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[3], dashes);
  EXPECT_EQ(log[4].rfind("Error : ", 0), 0u) << log[4];
  EXPECT_EQ(log[5], "Error starting console server on port " + std::to_string(taken));
  EXPECT_EQ(log[6], dashes);
  ::close(fd);
  service->MainEntry()->StopThread(kConsoleKey);

  // Port 0 falls back to 8088, which this machine may or may not have free.
  auto fallback = std::make_unique<TCmdServer>(ConsoleIdentity(ServiceID()), *service, "", 0);
  EXPECT_EQ(fallback->Port(), 0);
  service->ServiceIsStarting();  // a fresh service entry, so the key is free again
  TCmdServer* def = fallback.get();
  service->MainEntry()->AddThread(std::move(fallback));
  EXPECT_TRUE(Serve([&] { return def->Listening() || def->Finished(); }));
  EXPECT_EQ(def->Port(), 8088);
  EXPECT_TRUE(Serve([&] { return ConsoleLog().size() >= 6; }));
  log = ConsoleLog();
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[4], "Console Port is not set, using default. ");
  EXPECT_TRUE(log[5] == "Console service started, listening on port 8088" || log[5].rfind("Error : ", 0) == 0)
      << log[5];
}

}  // namespace
}  // namespace calv
