// One command-port connection against a scripted peer: how replies are collected, waited
// for and reported, and the greeting's failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd_connection.h"
#include "support/scripted_peer.h"
#include "unlock/unlock_code.h"

namespace calv::console {
namespace {

using test::kChallenge;
using test::ScriptedPeer;

// The read time-out in milliseconds for each reply; 5000 leaves room for the 1500 ms pause the
// slow-reply test scripts.
TClientOptions Options(int readTimeoutMs = 5000) {
  TClientOptions o;
  o.ReadTimeoutMs = readTimeoutMs;
  return o;
}

// Connects the way every request does. The scripted greetings carry no challenge, so the
// unlock sequence stops right after the greeting and leaves the connection open.
bool ConnectAndReadGreeting(TCmdConnection& c, int port, std::string& result) {
  // The returned text is the unlock result, which the tests compare with the text set's challenge
  // or failure wording.
  result = c.Unlock("127.0.0.1", port, kLocalUnlockTexts);
  return c.Connected();
}

// The reply arrives in two sends 50 ms apart; GetCmd is expected to join them and strip the
// leading "200 " and the line end.
TEST(GetCmd, CollectsAReplyThatComesInTwoPieces) {
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) {
    p.Send("200 Hi <short>\r\n");
    if (p.ReadLine() != "ver") return;
    p.Send("200 Calvastro3 Ver");
    ScriptedPeer::Pause(50);
    p.Send("sion 3.1.1\r\n");
    p.WaitForClose();
  });
  TCmdConnection c(Options(), nullptr);
  std::string greeting;
  ASSERT_TRUE(ConnectAndReadGreeting(c, peer.Port(), greeting));
  EXPECT_EQ(greeting, kLocalUnlockTexts.challenge);
  std::string answer;
  EXPECT_TRUE(c.GetCmd("ver", answer));
  EXPECT_EQ(answer, "Calvastro3 Version 3.1.1");
}

// The reply comes 1500 ms after the command, well inside the 5000 ms read time-out, so it must
// still be taken.
TEST(GetCmd, WaitsForASlowReplyUpToTheReadTimeOut) {
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) {
    p.Send("200 Hi <short>\r\n");
    if (p.ReadLine() != "clients") return;
    ScriptedPeer::Pause(1500);  // a busy service; far more than the first byte's 100 ms of old
    p.Send("200 \"A_ID:1 (a)\"\r\n");
    p.WaitForClose();
  });
  TCmdConnection c(Options(), nullptr);
  std::string greeting;
  ASSERT_TRUE(ConnectAndReadGreeting(c, peer.Port(), greeting));
  std::string answer;
  EXPECT_TRUE(c.GetCmd("clients", answer));
  EXPECT_EQ(answer, "\"A_ID:1 (a)\"");
}

// With a 300 ms read time-out, the earlier answer text is replaced by the time-out message, and
// the connection stays open.
TEST(GetCmd, ReportsNoReplyWithinTheReadTimeOutClearly) {
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) {
    p.Send("200 Hi <short>\r\n");
    p.ReadLine();
    p.WaitForClose();
  });
  TCmdConnection c(Options(300), nullptr);
  std::string greeting;
  ASSERT_TRUE(ConnectAndReadGreeting(c, peer.Port(), greeting));
  std::string answer = "earlier text";
  EXPECT_FALSE(c.GetCmd("clients", answer));
  EXPECT_EQ(answer, "No reply from the service within 300 ms");
  EXPECT_TRUE(c.Connected());
}

TEST(GetCmd, FailedReplyIsReturnedWhole) {
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) {
    p.Send("200 Hi <short>\r\n");
    p.ReadLine();
    p.Send("500 Invalid client name\r\n");
    p.ReadLine();
    p.Send("200\r\n");
    p.ReadLine();
    p.Send("400-Unknown Command\r\n400 what\r\n");
    p.WaitForClose();
  });
  TCmdConnection c(Options(), nullptr);
  std::string greeting;
  ASSERT_TRUE(ConnectAndReadGreeting(c, peer.Port(), greeting));
  std::string answer;
  EXPECT_FALSE(c.GetCmd("stop Calvastro3", answer));
  EXPECT_EQ(answer, "500 Invalid client name\r\n");
  EXPECT_TRUE(c.GetCmd("bufferlog P1 K 0", answer));
  EXPECT_EQ(answer, "");
  EXPECT_FALSE(c.GetCmd("what", answer));
  EXPECT_EQ(answer.rfind("400-Unknown Command\r\n", 0), 0u);
}

// The peer returns after reading the command, which closes its side; the next GetCmd fails and the
// connection counts as closed.
TEST(GetCmd, ClosedConnectionFailsAndStaysClosed) {
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) {
    p.Send("200 Hi <short>\r\n");
    p.ReadLine();  // then the peer closes
  });
  TCmdConnection c(Options(), nullptr);
  std::string greeting;
  ASSERT_TRUE(ConnectAndReadGreeting(c, peer.Port(), greeting));
  std::string answer;
  EXPECT_FALSE(c.GetCmd("clients", answer));
  EXPECT_EQ(answer, "Connection closed by the service");
  EXPECT_FALSE(c.Connected());
  answer = "kept";
  // Once closed, GetCmd fails without touching the answer, so "kept" survives.
  EXPECT_FALSE(c.GetCmd("clients", answer));
  EXPECT_EQ(answer, "kept");
}

TEST(Unlock, GreetingFailureTexts) {
  struct Case {
    std::string greeting;
    const TUnlockTexts* texts;
    std::string expected;
  };
  // A 300 status is a connect failure, while a 31-character challenge or one without brackets is a
  // bad answer. Each case also shows that a text set supplies its own wording.
  const std::vector<Case> cases = {
      {"300 Too many connections. Try again later.\r\n", &kLocalUnlockTexts, "Cant connect to master "},
      {"300 Too many connections. Try again later.\r\n", &kManagementUnlockTexts, "Cant connect to master RDAP"},
      {"200 Hi <" + kChallenge.substr(1) + ">\r\n", &kLocalUnlockTexts, "Bad master  answer... please retry"},
      {"200 Hi <" + kChallenge.substr(1) + ">\r\n", &kManagementUnlockTexts, "Bad master RDAP answer... please retry"},
      {"200 Hi " + kChallenge + "\r\n", &kLocalUnlockTexts, "Bad master  answer... please retry"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.greeting);
    ScriptedPeer peer;
    peer.Serve([&](ScriptedPeer& p) {
      p.Send(tc.greeting);
      p.WaitForClose();
    });
    TCmdConnection c(Options(), nullptr);
    EXPECT_EQ(c.Unlock("127.0.0.1", peer.Port(), *tc.texts), tc.expected);
    // Closed inside the iteration, before this case's peer goes out of scope.
    c.Close();
  }
}

TEST(Unlock, SilentServiceGivesTheTimeOutsText) {
  ScriptedPeer peer;
  peer.Serve([](ScriptedPeer& p) { p.WaitForClose(); });
  // Nothing is ever sent, so the 300 ms read time-out ends the wait for a greeting.
  TCmdConnection c(Options(300), nullptr);
  // No greeting at all: the greeting's failure text.
  EXPECT_EQ(c.Unlock("127.0.0.1", peer.Port(), kLocalUnlockTexts), "Cant connect to master ");
}

TEST(Unlock, UnlocksWithTheCodeOfTheServicesClock) {
  ScriptedPeer peer;
  std::string received;
  peer.Serve([&](ScriptedPeer& p) {
    p.Send("200 Hi <" + kChallenge + ">\r\n");
    if (p.ReadLine() != "rdaptime") return;
    p.Send("200 17:07\r\n");
    received = p.ReadLine();
    p.Send("200 OK\r\n");
    p.WaitForClose();
  });
  TClientOptions o = Options();
  // The client's clock says 03:59 while the service says 17:07, so the expected code shows which
  // minute counts.
  o.LocalNow = [] { return TLocalTime{2026, 12, 12, 3, 59}; };
  TCmdConnection c(o, nullptr);
  EXPECT_EQ(c.Unlock("127.0.0.1", peer.Port(), kLocalUnlockTexts), "");
  c.Close();
  // received is written by the serving lambda, so it is read only after Join.
  peer.Join();
  // The client's date with the service's hour and minute.
  EXPECT_EQ(received, "unlock " + ComputeUnlockCode(kChallenge, UnlockMinuteCount(2026, 12, 12, 17, 7)));
}

// Four exchanges: the first code is refused, the second clock reading shows 10:01, and the code
// for 10:01 is then accepted.
TEST(Unlock, ACodeStaleByAMinuteTurnIsRetriedOnce) {
  // The service's minute turns between its clock's answer and its test of the code.
  ScriptedPeer peer;
  std::vector<std::string> received;
  peer.Serve([&](ScriptedPeer& p) {
    p.Send("200 Hi <" + kChallenge + ">\r\n");
    for (const char* reply : {"200 10:00\r\n", "500 Invalid pass\r\n", "200 10:01\r\n", "200 OK\r\n"}) {
      received.push_back(p.ReadLine());
      p.Send(reply);
    }
    p.WaitForClose();
  });
  TClientOptions o = Options();
  o.LocalNow = [] { return TLocalTime{2026, 12, 12, 10, 0}; };
  TCmdConnection c(o, nullptr);
  EXPECT_EQ(c.Unlock("127.0.0.1", peer.Port(), kLocalUnlockTexts), "");
  c.Close();
  peer.Join();
  EXPECT_EQ(received, (std::vector<std::string>{
                          "rdaptime", "unlock " + ComputeUnlockCode(kChallenge, UnlockMinuteCount(2026, 12, 12, 10, 0)),
                          "rdaptime", "unlock " + ComputeUnlockCode(kChallenge, UnlockMinuteCount(2026, 12, 12, 10, 1))}));
}

// The second clock reading shows the same 10:00, so the refusal is final and no second unlock is
// sent: three lines reach the peer.
TEST(Unlock, ARefusedCodeOfTheRightMinuteIsNotRetried) {
  ScriptedPeer peer;
  std::vector<std::string> received;
  peer.Serve([&](ScriptedPeer& p) {
    p.Send("200 Hi <" + kChallenge + ">\r\n");
    for (const char* reply : {"200 10:00\r\n", "500 Invalid pass\r\n", "200 10:00\r\n"}) {
      received.push_back(p.ReadLine());
      p.Send(reply);
    }
    p.WaitForClose();
  });
  TCmdConnection c(Options(), nullptr);
  EXPECT_EQ(c.Unlock("127.0.0.1", peer.Port(), kManagementUnlockTexts), "Bad master RDAP unlock password... please retry");
  c.Close();
  peer.Join();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2], "rdaptime");
}

TEST(Cancel, WakesAWaitForAReplyAtOnce) {
  ScriptedPeer peer;
  std::atomic<bool> commandArrived{false};
  peer.Serve([&](ScriptedPeer& p) {
    p.Send("200 Hi <short>\r\n");
    p.ReadLine();
    commandArrived = true;
    p.WaitForClose();
  });
  TCancel cancel;
  // A 600000 ms read time-out means only the cancel can end this wait within the test.
  TCmdConnection c(Options(600000), &cancel);
  EXPECT_EQ(c.Unlock("127.0.0.1", peer.Port(), kLocalUnlockTexts), kLocalUnlockTexts.challenge);
  std::thread canceller([&] {
    while (!commandArrived) std::this_thread::yield();
    cancel.Cancel();
  });
  std::string answer;
  EXPECT_THROW(c.GetCmd("clients", answer), TRequestCancelled);
  canceller.join();
  // The cancel stays in force: a later Sleep throws at once instead of waiting.
  EXPECT_THROW(cancel.Sleep(600000), TRequestCancelled);
}

}  // namespace
}  // namespace calv::console
