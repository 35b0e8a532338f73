// Both versions of the command-port client against the real service program, started by the
// test from a temporary folder; a scripted peer only where the service cannot misbehave.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "recording_view.h"
#include "support/scripted_peer.h"
#include "support/service_program.h"
#include "support/wait.h"
#include "tcp_client_local.h"
#include "tcp_client_management.h"

namespace calv::console {
namespace {

using calv::test::ConsoleClient;
using calv::test::kChallenge;
using calv::test::ScriptedPeer;
using calv::test::ServiceProgram;
using calv::test::WaitFor;
using test::RecordingView;

const char kService[] = "Calvastro3";
const char kServiceKey[] = "Calvastro3_ID:Calvastro3";
const char kConsoleKey[] = "Console_ID:ConsoleServer";

// Every line a ring holds now, oldest first, read the way a reader reads it: on one connection
// of its own, whose arrival is the only line it adds to the console server's log.
std::vector<std::string> RingLines(const ServiceProgram& service, const std::string& plant, const std::string& key) {
  // On a failed greeting or unlock the result is empty, and ExpectRingPrefix then fails for any
  // non-empty `got`, so a broken read never passes silently.
  std::vector<std::string> out;
  ConsoleClient c;
  if (c.ConnectAndGreet(service.Port()).empty() || c.Unlock() != "200 OK\r\n") return out;
  // The position sent with each bufferlog request and handed to ParseBufferlogReply; the loop ends
  // only on a reply not starting with "200 " or on a batch with no items.
  int64_t counter = 0;
  for (;;) {
    const std::string reply = c.Command("bufferlog " + plant + " " + key + " " + std::to_string(counter));
    if (reply.rfind("200 ", 0) != 0) break;
    // Drops the "200 " prefix and the last two characters: "200 abc\r\n" has size 9, so substr(4,
    // 3) gives "abc".
    const auto items = ParseBufferlogReply(reply.substr(4, reply.size() - 6), counter);
    if (items.empty()) break;
    for (const auto& item : items) out.push_back(item.line);
  }
  return out;
}

// `got` is the ring's lines from its first on, each once, in the ring's order.
void ExpectRingPrefix(const std::vector<std::string>& got, const std::vector<std::string>& ring) {
  // `got` may stop short of the ring because the reader can end before the last lines arrive, but
  // it may never hold more lines than the ring.
  ASSERT_LE(got.size(), ring.size());
  // Comparing index by index proves the same order and no repeats. An ASSERT here ends only this
  // helper, not the calling test.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], ring[i]) << "line " << i;
}

// The texts of a refused unlock and of a service without a free connection, one row per client.
struct FailureTexts {
  const char* unlockRefused;
  const char* serviceFull;
};
// The local version's texts have two spaces where the management version has "RDAP", so the
// comparisons check spacing exactly.
const FailureTexts kManagementFailures = {"Bad master RDAP unlock password... please retry",
                                          "Cant connect to master RDAP"};
const FailureTexts kLocalFailures = {"Bad master  unlock password... please retry", "Cant connect to master "};

// The first failure text a client shows after asking the service at the port for its list.
using FirstFailure = std::function<std::string(int port, TClientOptions options)>;

// A refused connection, an unlock refused because the client's clock shows another day, and
// a service whose ten connections are all taken.
void ExpectFailureTexts(int servicePort, const FirstFailure& firstFailure, const FailureTexts& texts) {
  // A port with no listener, so the connect is refused and the expected text carries that very
  // port number.
  const int closedPort = calv::test::FreeLoopbackPort();
  EXPECT_EQ(firstFailure(closedPort, {}),
            "Could not connect to 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
  TClientOptions otherDay;
  // A fixed clock on another day makes the service refuse the unlock, while the connection itself
  // succeeds.
  otherDay.LocalNow = [] { return TLocalTime{2001, 1, 1, 12, 0}; };
  EXPECT_EQ(firstFailure(servicePort, otherDay), texts.unlockRefused);
  // Each client keeps its connection open until this function returns. The request at the end is
  // therefore the eleventh one and finds no free connection.
  std::vector<std::unique_ptr<ConsoleClient>> full;
  for (int i = 0; i < 10; ++i) {
    full.push_back(std::make_unique<ConsoleClient>());
    // A connection counts as taken only once the service has greeted it, so each greeting is
    // checked before the next one opens.
    ASSERT_EQ(full.back()->ConnectAndGreet(servicePort).rfind("200 Hi <", 0), 0u);
  }
  EXPECT_EQ(firstFailure(servicePort, {}), texts.serviceFull);
}

// Counts the lines that contain `part`, not how often it occurs: a line with two matches counts
// once.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// One service for the tests that only read from it.
class ReadOnlyService : public ::testing::Test {
 protected:
  // gtest runs this once for each suite built on the fixture. ManagementClient and LocalClient
  // therefore each start a service of their own, which their tests share.
  static void SetUpTestSuite() {
    service_ = new ServiceProgram();
    // A port of 0 means the program did not start. The wait is skipped so that SetUp can report
    // the failure in every test.
    if (service_->Port() != 0) service_->WaitForPlants();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Fails each test at once with a clear reason, instead of letting it time out against no
  // service.
  void SetUp() override { ASSERT_NE(service_->Port(), 0) << "the service did not start"; }
  static int Port() { return service_->Port(); }

  // Owned by the fixture: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static ServiceProgram* service_;
};
ServiceProgram* ReadOnlyService::service_ = nullptr;

// ---------------------------------------------------------------------------------------
// Management program's version.

using ManagementClient = ReadOnlyService;

TEST_F(ManagementClient, ListsEveryEntryServiceFirst) {
  std::vector<std::string> log;
  std::vector<std::vector<Tdata>> lists;
  // Failures reach this callback as text, so an empty log means no error.
  management::TTCPClient client([&](const std::string& s) { log.push_back(s); });
  client.GetClients("127.0.0.1", Port(), [&](const std::vector<Tdata>& l) { lists.push_back(l); });
  // Waiting on either callback lets a failure end the wait early instead of running into the
  // time-out.
  ASSERT_TRUE(WaitFor([&] { return !lists.empty() || !log.empty(); }));
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(lists.size(), 1u);
  const auto& l = lists[0];
  // Four entries: the service itself, then the three plants in the service's order.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].Name, kService);
  EXPECT_EQ(l[0].objectID, kService);
  EXPECT_EQ(l[0].txt.rfind("(Main service Thread started ", 0), 0u);
  // A plant's Name and objectID differ; its txt is the description in parentheses.
  EXPECT_EQ(l[1].Name, "North_Farm");
  EXPECT_EQ(l[1].objectID, "1");
  EXPECT_EQ(l[1].txt, "(Solar plant north)");
  EXPECT_EQ(l[3].objectID, "3");
  EXPECT_EQ(client.ServerVersion().rfind("Calvastro3 Version ", 0), 0u);
  EXPECT_EQ(client.Host(), "127.0.0.1");
  EXPECT_EQ(client.Port(), Port());
}

TEST_F(ManagementClient, ListsThreadsOrSaysWhyNot) {
  std::vector<std::string> log;
  std::vector<std::vector<Tdata>> lists;
  management::TTCPClient client([&](const std::string& s) { log.push_back(s); });
  client.GetClients("127.0.0.1", Port(), [&](const std::vector<Tdata>& l) { lists.push_back(l); });
  // Thread requests name no host, so the list must arrive first to fix the connection they use.
  ASSERT_TRUE(WaitFor([&] { return lists.size() == 1; }));

  client.GetClientsThreads(kService, [&](const std::vector<Tdata>& l) { lists.push_back(l); });
  ASSERT_TRUE(WaitFor([&] { return lists.size() == 2; }));
  ASSERT_EQ(lists[1].size(), 3u);
  EXPECT_EQ(MakeNameID(lists[1][0]), "SQLConfig_ID:DBSync");
  EXPECT_EQ(lists[1][0].txt, "(Config DB Sync thread)");
  EXPECT_EQ(MakeNameID(lists[1][1]), kConsoleKey);

  // A disabled plant: its status, two blanks and no error; an unknown one: the start value
  // and the service's refusal.
  client.GetClientsThreads("3", [&](const std::vector<Tdata>& l) { lists.push_back(l); });
  // Neither the disabled plant nor the unknown one calls the list callback; each result goes to
  // the log instead.
  ASSERT_TRUE(WaitFor([&] { return log.size() == 1; }));
  // The status name, two blanks and an empty reply text.
  EXPECT_EQ(log[0], "SDisabled  ");
  client.GetClientsThreads("P9", [&](const std::vector<Tdata>& l) { lists.push_back(l); });
  ASSERT_TRUE(WaitFor([&] { return log.size() == 2; }));
  // The status stays at its start value, followed by the service's refusal with its CRLF.
  EXPECT_EQ(log[1], "Unknow  500 Invalid client P9\r\n");
  EXPECT_EQ(lists.size(), 2u);
}

TEST_F(ManagementClient, ReaderOfALogThatIsNotRunningShowsOnlyItsHeader) {
  std::vector<std::string> log;
  int ends = 0;
  management::TTCPClient client([&](const std::string& s) { log.push_back(s); });
  client.GetClients("127.0.0.1", Port(), [](const std::vector<Tdata>&) {});
  // ServerVersion is filled once the list request has connected, which the reader needs first.
  ASSERT_TRUE(WaitFor([&] { return !client.ServerVersion().empty(); }));
  // Plant 3 is disabled and the key exists nowhere. The keep-reading callback always says yes, so
  // the reader has to end by itself.
  client.GetClientsThreadsBufferedLog("3", "Nothing_ID:X", [&] { ++ends; }, [] { return true; });
  ASSERT_TRUE(WaitFor([&] { return ends == 1; }));
  const std::string rule(51, '-');
  // Only the header is logged: a 51-dash rule, the status, and the rule again. The status is
  // SUnknow, not SDisabled, and no lines follow.
  EXPECT_EQ(log, (std::vector<std::string>{rule, " Thread status  : SUnknow", rule}));
}

TEST(ManagementReader, FollowsOneLogEachLineOnceOldestFirstUntilTold) {
  // A service of its own, since Knock writes to its log.
  ServiceProgram service;
  ASSERT_NE(service.Port(), 0);
  std::vector<std::string> log;
  bool doread = true;
  int ends = 0;
  management::TTCPClient client([&](const std::string& s) { log.push_back(s); });
  client.GetClients("127.0.0.1", service.Port(), [](const std::vector<Tdata>&) {});
  ASSERT_TRUE(WaitFor([&] { return !client.ServerVersion().empty(); }));
  client.GetClientsThreadsBufferedLog(kService, kConsoleKey, [&] { ++ends; }, [&] { return doread; });
  // More than three entries means the header is complete and at least one ring line has arrived.
  ASSERT_TRUE(WaitFor([&] { return log.size() > 3; }));
  const std::string rule(51, '-');
  ASSERT_EQ(log[0], rule);
  EXPECT_EQ(log[1], " Thread status  : SRunning");
  EXPECT_EQ(log[2], rule);

  // Lines written after the first poll arrive through later polls.
  service.Knock(3);
  // Reading the ring opens a connection too, so the ring grows again afterwards. The wait asks
  // only for as many lines as the ring held then.
  const auto ring = RingLines(service, kService, kConsoleKey);
  ASSERT_TRUE(WaitFor([&] { return log.size() >= 3 + ring.size(); }));
  // Tells the reader, through its callback, to stop at its next check; `ends` counts its single
  // end.
  doread = false;
  ASSERT_TRUE(WaitFor([&] { return ends == 1; }));
  // Skips the three header entries.
  const std::vector<std::string> lines(log.begin() + 3, log.end());
  // The ring is read again after the reader ended, so it holds every line the reader could have
  // received.
  ExpectRingPrefix(lines, RingLines(service, kService, kConsoleKey));
  // At least three, one per knock; RingLines' own connections may add more.
  EXPECT_GE(Count(lines, "Disconnection being made - 127.0.0.1"), 3);
}

TEST(ManagementFailures, EachFailureHasItsText) {
  ServiceProgram service;
  ASSERT_NE(service.Port(), 0);
  auto firstLogLine = [](int port, TClientOptions options) {
    std::vector<std::string> log;
    management::TTCPClient client([&](const std::string& s) { log.push_back(s); }, std::move(options));
    client.GetClients("127.0.0.1", port, [](const std::vector<Tdata>&) {});
    // The wait's result is ignored; "(nothing)" then makes a missing message show up in the
    // comparison.
    WaitFor([&] { return !log.empty(); });
    return log.empty() ? std::string("(nothing)") : log[0];
  };
  ExpectFailureTexts(service.Port(), firstLogLine, kManagementFailures);
}

// ---------------------------------------------------------------------------------------
// Local console's version.

using LocalClient = ReadOnlyService;

TEST_F(LocalClient, InstanceListConnectsNowhere) {
  RecordingView view;
  local::TTCPClient client(view);
  // With an empty host no connection is made; the instance list arrives empty and the port is
  // still kept.
  client.GetRdapsList("", 8088);
  ASSERT_TRUE(WaitFor([&] { return !view.rdapLists.empty(); }));
  // Judging by this file's tests, one per finished request: 1 here, 4 after four requests below,
  // and 0 for a destroyed client.
  EXPECT_EQ(view.enabled, 1);
  EXPECT_TRUE(view.rdapLists[0].empty());
  EXPECT_EQ(client.Host(), "");
  EXPECT_EQ(client.Port(), 8088);
}

TEST_F(LocalClient, PlantListAsIdentityLines) {
  RecordingView view;
  std::vector<std::vector<std::string>> lists;
  local::TTCPClient client(view);
  client.GetClients("Localhost", Port(), [&](const std::vector<std::string>& l) { lists.push_back(l); });
  ASSERT_TRUE(WaitFor([&] { return !lists.empty() || !view.toasts.empty(); }));
  EXPECT_TRUE(view.toasts.empty());
  EXPECT_EQ(view.enabled, 1);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 4u);
  // This version turns each entry into "Name_ID:objectID (txt)" text instead of handing over
  // Tdata.
  EXPECT_EQ(lists[0][0].rfind("Calvastro3_ID:Calvastro3 (Main service Thread started ", 0), 0u);
  EXPECT_EQ(lists[0][1], "North_Farm_ID:1 (Solar plant north)");
  EXPECT_EQ(lists[0][2], "South_Farm_ID:2 (Wind plant south)");
  EXPECT_EQ(lists[0][3], "East_Farm_ID:3 (Plant switched off)");
  EXPECT_EQ(client.ServerVersion().rfind("Calvastro3 Version ", 0), 0u);
}

TEST_F(LocalClient, ThreadsOfARunningEntryOrWhyNot) {
  RecordingView view;
  local::TTCPClient client(view);
  client.GetRdapsList("Localhost", Port());
  client.GetClientsThreads(kService);
  ASSERT_TRUE(WaitFor([&] { return view.threadLists.size() == 1; }));
  EXPECT_EQ(view.threadLists[0],
            (std::vector<std::string>{"SQLConfig_ID:DBSync (Config DB Sync thread)",
                                      "Console_ID:ConsoleServer (Console Thread)",
                                      "MemInfo_ID:MeminfoThread (Mem periodic check)"}));
  client.GetClientsThreads("3");
  ASSERT_TRUE(WaitFor([&] { return view.notRunning.size() == 1; }));
  // A disabled plant comes with an empty text, and an unknown one with the service's reply.
  EXPECT_EQ(view.notRunning[0], std::make_pair(TClientStatus::SDisabled, std::string()));
  client.GetClientsThreads("P9");
  ASSERT_TRUE(WaitFor([&] { return view.notRunning.size() == 2; }));
  EXPECT_EQ(view.notRunning[1], std::make_pair(TClientStatus::SUnknow, std::string("500 Invalid client P9\r\n")));
  EXPECT_EQ(view.enabled, 4);
}

TEST_F(LocalClient, FailureTextsWithoutRdap) {
  auto firstToast = [](int port, TClientOptions options) {
    RecordingView view;
    local::TTCPClient client(view, std::move(options));
    client.GetClients("127.0.0.1", port, [](const std::vector<std::string>&) {});
    WaitFor([&] { return !view.toasts.empty(); });
    return view.toasts.empty() ? std::string("(nothing)") : view.toasts[0];
  };
  // ASSERT_NO_FATAL_FAILURE makes a failed ASSERT inside the helper stop this test as well.
  ASSERT_NO_FATAL_FAILURE(ExpectFailureTexts(Port(), firstToast, kLocalFailures));
  // A service that unlocks and then stays silent: a clear time-out text.
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) {
    // Greets and unlocks, then answers nothing until the client closes.
    if (p.GreetAndUnlock()) p.WaitForClose();
  });
  TClientOptions quick;
  // A short time-out keeps the test quick; the expected text repeats the number of milliseconds.
  quick.ReadTimeoutMs = 300;
  EXPECT_EQ(firstToast(peer.Port(), quick), "No reply from the service within 300 ms");
}

class LocalReader : public ::testing::Test {
 protected:
  // Each reader test gets a fresh service, because the tests knock, stop plants and reload.
  void SetUp() override {
    ASSERT_NE(service.Port(), 0);
    client = std::make_unique<local::TTCPClient>(view);
    client->GetRdapsList("Localhost", service.Port());
    // Waiting for the instance list ensures the host and port are set before a test asks for logs.
    ASSERT_TRUE(WaitFor([&] { return view.rdapLists.size() == 1; }));
  }
  // The client goes first, while the view and service it reports to still exist.
  void TearDown() override { client.reset(); }

  ServiceProgram service;
  RecordingView view;
  std::unique_ptr<local::TTCPClient> client;
};

TEST_F(LocalReader, FollowsEveryLogOfThePlantEachLineOnceOldestFirst) {
  // False asks for the statuses first; WithoutStatusesStartsAgainFromTheFirstLine passes true and
  // receives none.
  client->GetClientsThreadsBufferedLog(kService, {kServiceKey, kConsoleKey}, false);
  ASSERT_TRUE(WaitFor([&] { return view.statuses.size() == 2 && !view.times.empty(); }));
  EXPECT_EQ(view.statuses[0], std::make_pair(std::string(kServiceKey), std::string("SRunning")));
  EXPECT_EQ(view.statuses[1], std::make_pair(std::string(kConsoleKey), std::string("SRunning")));
  // The service's clock as 24-hour HH:MM, for example "09:41".
  EXPECT_TRUE(std::regex_match(view.times[0], std::regex("^([01][0-9]|2[0-3]):[0-5][0-9]$"))) << view.times[0];

  service.Knock(3);
  const auto consoleRing = RingLines(service, kService, kConsoleKey);
  const auto serviceRing = RingLines(service, kService, kServiceKey);
  // Waits until each console holds at least the lines its ring had when it was read.
  ASSERT_TRUE(WaitFor([&] {
    return view.lines[kConsoleKey].size() >= consoleRing.size() && view.lines[kServiceKey].size() >= serviceRing.size();
  }));
  // Ends the reader through the view; readerEnds records false for this kind of end.
  view.reading = false;
  ASSERT_TRUE(WaitFor([&] { return !view.readerEnds.empty(); }));
  EXPECT_EQ(view.readerEnds, std::vector<bool>{false});
  ExpectRingPrefix(view.lines[kConsoleKey], RingLines(service, kService, kConsoleKey));
  ExpectRingPrefix(view.lines[kServiceKey], RingLines(service, kService, kServiceKey));
  // Only the two requested keys ever receive lines.
  EXPECT_EQ(view.lines.size(), 2u);
  EXPECT_TRUE(view.toasts.empty());
}

TEST_F(LocalReader, WithoutStatusesStartsAgainFromTheFirstLine) {
  client->GetClientsThreadsBufferedLog(kService, {kServiceKey, kConsoleKey}, true);
  ASSERT_TRUE(WaitFor([&] { return !view.lines[kConsoleKey].empty(); }));
  // EndReader stops the reader before it returns, so ReaderRunning is already false on the next
  // line.
  client->EndReader();
  EXPECT_FALSE(client->ReaderRunning());
  EXPECT_TRUE(view.statuses.empty());
  const auto first = view.lines[kConsoleKey];
  EXPECT_EQ(first[0], RingLines(service, kService, kConsoleKey)[0]);

  // Ended: nothing of it arrives any more, not even its end.
  const int calls = view.lineCalls;
  // Anything the reader had queued would be delivered here; nothing arrives, not even an end
  // notice.
  QCoreApplication::processEvents();
  EXPECT_EQ(view.lineCalls, calls);
  EXPECT_TRUE(view.readerEnds.empty());

  view.lines.clear();
  client->GetClientsThreadsBufferedLog(kService, {kServiceKey, kConsoleKey}, true);
  ASSERT_TRUE(WaitFor([&] { return !view.lines[kConsoleKey].empty(); }));
  // A new reader starts again from the ring's first line, not from where the last one stopped.
  EXPECT_EQ(view.lines[kConsoleKey][0], first[0]);
}

TEST_F(LocalReader, RefusedUnlockEndsAtOnceWithoutANotice) {
  TClientOptions otherDay;
  otherDay.LocalNow = [] { return TLocalTime{2001, 1, 1, 12, 0}; };
  // Replacing the pointer destroys the fixture's client; the new one's clock shows another day, so
  // its unlock is refused.
  client = std::make_unique<local::TTCPClient>(view, otherDay);
  client->GetRdapsList("Localhost", service.Port());
  client->GetClientsThreadsBufferedLog(kService, {kServiceKey}, false);
  ASSERT_TRUE(WaitFor([&] { return !view.readerEnds.empty(); }));
  // The reader ends with false, as if told to stop, and shows no toast, status or line.
  EXPECT_EQ(view.readerEnds, std::vector<bool>{false});
  EXPECT_TRUE(view.toasts.empty());
  EXPECT_TRUE(view.statuses.empty());
  EXPECT_TRUE(view.lines.empty());
}

TEST_F(LocalReader, ControlsStopAndRestartAPlant) {
  // Plant 1 must be running before it can be stopped.
  ASSERT_TRUE(service.WaitForPlants());
  client->StopClient("1");
  ASSERT_TRUE(WaitFor([&] { return view.outcomes.size() == 1; }));
  EXPECT_EQ(view.outcomes[0].request, "stop");
  EXPECT_TRUE(view.outcomes[0].ok);
  EXPECT_EQ(view.outcomes[0].text, "");
  // The service's own status answer confirms the stop, apart from the client's outcome.
  EXPECT_TRUE(service.WaitForStatus("1", "200 SStopped\r\n"));

  client->RestartClient("1");
  ASSERT_TRUE(WaitFor([&] { return view.outcomes.size() == 2; }));
  EXPECT_EQ(view.outcomes[1].request, "restart");
  EXPECT_TRUE(view.outcomes[1].ok);
  EXPECT_TRUE(service.WaitForStatus("1", "200 SRunning\r\n"));

  // The service's own threads cannot be stopped from the console.
  client->StopClient(std::string(kService) + " MemInfo_ID:MeminfoThread");
  ASSERT_TRUE(WaitFor([&] { return view.outcomes.size() == 3; }));
  EXPECT_FALSE(view.outcomes[2].ok);
  EXPECT_EQ(view.outcomes[2].text, "500 Invalid client name\r\n");
}

TEST_F(LocalReader, ReloadEndsTheReaderByItself) {
  client->GetClientsThreadsBufferedLog(kService, {kServiceKey, kConsoleKey}, false);
  ASSERT_TRUE(WaitFor([&] { return !view.lines[kConsoleKey].empty(); }));
  client->ReloadService();
  // A reload ends the reader without being asked, and readerEnds records true for that.
  ASSERT_TRUE(WaitFor([&] { return view.outcomes.size() == 1 && view.readerEnds.size() == 1; }));
  EXPECT_EQ(view.outcomes[0].request, "reload");
  EXPECT_TRUE(view.outcomes[0].ok);
  EXPECT_EQ(view.readerEnds, std::vector<bool>{true});
  EXPECT_TRUE(view.toasts.empty());
  // The service comes back on the same port with its plants.
  EXPECT_TRUE(service.WaitForPlants(120));
}

TEST(LocalReaderAlone, ANewReaderEndsTheOneBefore) {
  // A reader's service: greets, unlocks and answers every poll with nothing new, until the
  // client closes the connection.
  auto serveReader = [](ScriptedPeer& peer, std::atomic<bool>& closed) {
    peer.Serve([&closed](ScriptedPeer& p) {
      // The challenge is kChallenge, so the client's unlock line is well formed.
      p.Send("200 Hi <" + kChallenge + ">\r\n");
      for (;;) {
        const std::string line = p.ReadLine();
        // An empty line means the client closed the connection.
        if (line.empty()) break;
        // rdaptime gets a time, any unlock gets OK, and every other request gets a bare 200.
        p.Send(line == "rdaptime" ? "200 10:00\r\n" : line.rfind("unlock ", 0) == 0 ? "200 OK\r\n" : "200\r\n");
      }
      closed = true;
    });
  };
  ScriptedPeer first;
  ScriptedPeer second;
  std::atomic<bool> firstClosed{false};
  std::atomic<bool> secondClosed{false};
  serveReader(first, firstClosed);
  serveReader(second, secondClosed);

  RecordingView view;
  local::TTCPClient client(view);
  client.GetRdapsList("127.0.0.1", first.Port());
  client.GetClientsThreadsBufferedLog("P1", {"Plant_ID:P1"}, true);
  // A time arrives only after a poll, so the first reader is now established.
  ASSERT_TRUE(WaitFor([&] { return !view.times.empty(); }));
  client.GetRdapsList("127.0.0.1", second.Port());
  client.GetClientsThreadsBufferedLog("P1", {"Plant_ID:P1"}, true);
  // Starting a second reader closes the first one's connection.
  ASSERT_TRUE(WaitFor([&] { return firstClosed.load(); }));
  EXPECT_TRUE(client.ReaderRunning());
  EXPECT_FALSE(secondClosed);
  // Replacing a reader sends no end notice, and the new reader keeps running until EndReader.
  EXPECT_TRUE(view.readerEnds.empty());
  client.EndReader();
  EXPECT_TRUE(WaitFor([&] { return secondClosed.load(); }));
}

// ---------------------------------------------------------------------------------------
// A client that goes while its requests run.

TEST(ClientLifetime, DestroyedClientDropsLateResultsAndEndsItsWorkers) {
  ScriptedPeer silent;
  // Never greets, so the client waits up to its read time-out.
  silent.Serve([](ScriptedPeer& p) { p.WaitForClose(); });
  ScriptedPeer shortGreeting;
  std::atomic<bool> closed{false};
  shortGreeting.Serve([&](ScriptedPeer& p) {
    // A greeting whose challenge makes the client fail at once, as the comment below states.
    p.Send("200 Hi <short>\r\n");
    p.WaitForClose();
    closed = true;
  });

  RecordingView view;
  auto client = std::make_unique<local::TTCPClient>(view);
  // Waits for a greeting that never comes (the read time-out is 5 s).
  client->GetClients("127.0.0.1", silent.Port(), [&](const std::vector<std::string>&) { view.toasts.push_back("x"); });
  // Fails at once and hands over its result while this thread does not serve it.
  client->GetClients("127.0.0.1", shortGreeting.Port(), [&](const std::vector<std::string>&) {});
  while (!closed) std::this_thread::yield();
  client.reset();
  // Any result queued for the destroyed client would run here. None reaches the view: no enabled
  // count and no toast, not even the "x" from the silent request.
  QCoreApplication::processEvents();
  EXPECT_EQ(view.enabled, 0);
  EXPECT_TRUE(view.toasts.empty());

  // The same for the management program's version: its refused connection is never reported.
  std::vector<std::string> log;
  {
    management::TTCPClient m([&](const std::string& s) { log.push_back(s); });
    // A null list callback and a refused port; the client leaves scope before the result can be
    // reported.
    m.GetClients("127.0.0.1", calv::test::FreeLoopbackPort(), nullptr);
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace calv::console
