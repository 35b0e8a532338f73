/*
 * Tests the IMEI registry (TIMEIHelper) and the TM2 login helpers directly, with no sockets. The
 * registry tests cover which connection kinds are registered, lookup by port kind, IMEI, plant and
 * connection, the byte exchange between a device and its collector, the cap on queued bytes and
 * the log lines it produces. The login tests check the challenge and its encoded answer, the
 * parsing of the limited port setting, and the steps TM2DoValidate takes over buffered input.
 * Registry gathers the helper's log lines so a test can compare them; LoginSteps swaps the
 * registry for hooks that know one IMEI and record each call.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "service/tm2/tm2_device.h"
#include "tm2/imei_helper.h"
#include "tm2/tm2_login.h"
#include "tm2/tm2_server.h"

namespace calv {
namespace {

using S = TClientState;
using P = TTM2Port;

// B and T convert between text and byte vectors, so queued bytes can be written and compared as
// strings.
std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
std::string T(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The helper's log callback appends to log. log is declared before imeis, so it is constructed
// first and exists before the helper can call it.
struct Registry {
  std::vector<std::string> log;
  TIMEIHelper imeis{[this](const std::string& l) { log.push_back(l); }};
};

TEST(IMEIHelper, RegistersTM2KindsOnceAndMarksRestarts) {
  Registry r;
  // Only the TM2 kinds (RS485, RS232, Limited) create entries; the remote server and classic
  // Bluetooth kinds leave Count at 0.
  r.imeis.UpdateImeiList(TTipoConexion::CRemoteServer, "P1", "C0", "10.0.0.1:502");
  r.imeis.UpdateImeiList(TTipoConexion::CClassicBT, "P1", "C0", "Tespro");
  EXPECT_EQ(r.imeis.Count(), 0u);

  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", "111");
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS232, "P1", "C2", "222");
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_Limited, "P2", "C3", "333");
  // The same IMEI on another port is another entry.
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS232, "P1", "C1", "111");
  // The fourth call differs from the first only in its kind, so it adds an entry. Indexes follow
  // insertion order.
  ASSERT_EQ(r.imeis.Count(), 4u);
  EXPECT_EQ(r.imeis.IndexOfImei(P::TM2RS485, "111", "P1", "C1"), 0);
  EXPECT_EQ(r.imeis.IndexOfImei(P::TM2RS232, "222", "P1", "C2"), 1);
  EXPECT_EQ(r.imeis.IndexOfImei(P::TM2LIMITED, "333", "P2", "C3"), 2);
  // Matching is case-sensitive: "c1" does not find the "C1" entry, so the index is -1.
  EXPECT_EQ(r.imeis.IndexOfImei(P::TM2RS485, "111", "P1", "c1"), -1);

  // The entry is validated and given a client address first, so the re-registration below can be
  // seen to change the state but keep the address.
  r.imeis.SetImeiStat(P::TM2RS485, "111", "P1", "C1", "10.1.1.1", S::ClientValidated);
  // A plant restart registers again: one entry, told to quit, its client address kept.
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", "111");
  EXPECT_EQ(r.imeis.Count(), 4u);
  const auto e = r.imeis.GetImeis(P::TM2RS485, "111", "P1", "C1");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].TM2State, S::ClientShouldQuit);
  EXPECT_EQ(e[0].TM2ClientIP, "10.1.1.1");
  // Empty plant and connection arguments match any value. The RS232 entry was never validated, so
  // it still reads ClientNotConnected.
  EXPECT_EQ(r.imeis.GetImeis(P::TM2RS232, "222", "", "")[0].TM2State, S::ClientNotConnected);
  // Registration and state changes log nothing.
  EXPECT_TRUE(r.log.empty());
}

// Four entries, three of them on RS485; entries of another port kind never match. Worked cases:
// "111" alone gives P1/C1 and P2/C3, not the RS232 C4, so 2. "P1" gives C1 and C2, so 2. "111"
// with "P2" gives 1. "C2" gives 1. An IMEI nobody has gives 0.
TEST(IMEIHelper, GetImeisMatchesEmptyArgumentsAsAny) {
  Registry r;
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", "111");
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C2", "222");
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P2", "C3", "111");
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS232, "P1", "C4", "111");
  struct Case {
    std::string imei, group, conx;
    size_t n;
  };
  for (const auto& c : std::vector<Case>{{"", "", "", 3}, {"111", "", "", 2}, {"", "P1", "", 2},
                                         {"111", "P2", "", 1}, {"", "", "C2", 1}, {"999", "", "", 0}}) {
    SCOPED_TRACE(c.imei + "/" + c.group + "/" + c.conx);
    EXPECT_EQ(r.imeis.GetImeis(P::TM2RS485, c.imei, c.group, c.conx).size(), c.n);
  }
}

TEST(IMEIHelper, ExchangesBytesOnlyForValidatedEntriesAndStopsPlants) {
  Registry r;
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", "111");
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P2", "C2", "222");
  // state is an in/out argument: each call overwrites it with what the caller should do next.
  S state = S::ClientValidated;

  // GetImeiData takes the device's bytes and returns what is queued for the device. An IMEI with
  // no entry returns nothing and sets ClientShouldQuit.
  EXPECT_TRUE(r.imeis.GetImeiData(P::TM2RS485, "999", "P1", "C1", B("x"), state).empty());
  EXPECT_EQ(state, S::ClientShouldQuit);
  // A known entry that is not validated exchanges nothing and reports ClientNotConnected.
  // SetImeiData behaves the same way.
  EXPECT_TRUE(r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", B("x"), state).empty());
  EXPECT_EQ(state, S::ClientNotConnected);
  EXPECT_TRUE(r.imeis.SetImeiData(P::TM2RS485, "111", "P1", "C1", B("q"), state).empty());

  r.imeis.SetImeiStat(P::TM2RS485, "111", "P1", "C1", "10.0.0.9", S::ClientValidated);
  // Once validated, the device's bytes are queued and the entry's data time stamp is set.
  EXPECT_TRUE(r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", B("from device"), state).empty());
  EXPECT_EQ(state, S::ClientValidated);
  EXPECT_NE(r.imeis.GetImeis(P::TM2RS485, "111", "", "")[0].DataTimeStmp, 0);
  // SetImeiData is the collector's side. It queues "to device" and returns what the device sent.
  // Each read drains its queue, so the second GetImeiData returns nothing.
  EXPECT_EQ(T(r.imeis.SetImeiData(P::TM2RS485, "111", "P1", "C1", B("to device"), state)), "from device");
  EXPECT_EQ(T(r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", {}, state)), "to device");
  EXPECT_TRUE(r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", {}, state).empty());

  // Bytes are left pending for P1 and P2 is validated, so the stop can be seen to clear only P1:
  // its state, its time stamp and both of its queues.
  r.imeis.SetImeiData(P::TM2RS485, "111", "P1", "C1", B("pending"), state);
  r.imeis.SetImeiStat(P::TM2RS485, "222", "P2", "C2", "10.0.0.8", S::ClientValidated);
  r.imeis.StopPlantImeis("P1");
  const auto p1 = r.imeis.GetImeis(P::TM2RS485, "111", "", "")[0];
  EXPECT_EQ(p1.TM2State, S::ClientShouldQuit);
  EXPECT_EQ(p1.DataTimeStmp, 0);
  EXPECT_TRUE(p1.OUT_DATA.empty());
  EXPECT_TRUE(p1.IN_DATA.empty());
  EXPECT_EQ(r.imeis.GetImeis(P::TM2RS485, "222", "", "")[0].TM2State, S::ClientValidated);

  // Listening state is kept per port kind and reads false unless it was set; TM2COUNT also reads
  // false.
  r.imeis.SetListeningState(P::TM2LIMITED, true);
  EXPECT_TRUE(r.imeis.GetListeningState(P::TM2LIMITED));
  EXPECT_FALSE(r.imeis.GetListeningState(P::TM2RS485));
  EXPECT_FALSE(r.imeis.GetListeningState(P::TM2COUNT));
}

// Bytes nobody collects are capped: the oldest go. A queue kept full says so once when it
// overflows and once when its bytes are taken or discarded, however many passes lie between.
TEST(IMEIHelper, CapsTheBytesAnEntryHoldsAndLogsAFullQueueTwice) {
  Registry r;
  r.imeis.UpdateImeiList(TTipoConexion::CTm2_RS485, "P1", "C1", "111");
  r.imeis.SetImeiStat(P::TM2RS485, "111", "P1", "C1", "ip", S::ClientValidated);
  S state{};
  // Each chunk is half of kMaxQueuedBytes, so two chunks fill the device queue exactly and log
  // nothing.
  const std::vector<uint8_t> chunk(TIMEIHelper::kMaxQueuedBytes / 2, 'a');
  for (int i = 0; i < 2; ++i) r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", chunk, state);
  EXPECT_TRUE(r.log.empty());
  // The 6 bytes of "newest" push the queue 6 bytes over its cap. The 6 oldest bytes go, and the
  // overflow is logged once.
  r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", B("newest"), state);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], "IMEI 111 Plant ID P1 Conx ID C1 - device data queue full, 6 oldest bytes dropped");
  // Ten seconds of a device sending while nobody collects: one pass every 10 ms.
  for (int pass = 0; pass < 1000; ++pass) r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", B("0123456789"), state);
  EXPECT_EQ(r.log.size(), 1u);
  // Taking the queue returns exactly kMaxQueuedBytes, ending with the latest bytes. It also ends
  // the overflow: 6 + 1000 × 10 = 10006 bytes were dropped while it was full.
  const auto in = r.imeis.SetImeiData(P::TM2RS485, "111", "P1", "C1", {}, state);
  ASSERT_EQ(in.size(), TIMEIHelper::kMaxQueuedBytes);
  EXPECT_EQ(T(std::vector<uint8_t>(in.end() - 10, in.end())), "0123456789");
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[1], "IMEI 111 Plant ID P1 Conx ID C1 - device data queue no longer full, 10006 bytes dropped while "
                      "it was full");

  // Filling again is a new overflow; bytes discarded when the device leaves close it.
  for (int i = 0; i < 3; ++i) r.imeis.GetImeiData(P::TM2RS485, "111", "P1", "C1", chunk, state);
  // This call drains the full device queue, which closes that overflow (log[3]), and queues the
  // first outgoing chunk.
  r.imeis.SetImeiData(P::TM2RS485, "111", "P1", "C1", chunk, state);
  // The second outgoing chunk fills the queue and the third overflows it (log[4]). The fourth
  // drops another 32768 bytes without a new line.
  for (int i = 0; i < 3; ++i) r.imeis.SetImeiData(P::TM2RS485, "111", "P1", "C1", chunk, state);
  ASSERT_EQ(r.log.size(), 5u);
  EXPECT_EQ(r.log[2], "IMEI 111 Plant ID P1 Conx ID C1 - device data queue full, 32768 oldest bytes dropped");
  EXPECT_EQ(r.log[3], "IMEI 111 Plant ID P1 Conx ID C1 - device data queue no longer full, 32768 bytes dropped "
                      "while it was full");
  EXPECT_EQ(r.log[4], "IMEI 111 Plant ID P1 Conx ID C1 - outgoing queue full, 32768 oldest bytes dropped");
  // Going to ClientNotConnected discards the outgoing bytes and closes that overflow with the
  // total of 2 × 32768 = 65536.
  r.imeis.SetImeiStat(P::TM2RS485, "111", "P1", "C1", "ip", S::ClientNotConnected);
  ASSERT_EQ(r.log.size(), 6u);
  EXPECT_EQ(r.log[5], "IMEI 111 Plant ID P1 Conx ID C1 - outgoing queue no longer full, 65536 bytes dropped "
                      "while it was full");
  // No queue is full any more, so stopping the plant adds no line.
  r.imeis.StopPlantImeis("P1");
  EXPECT_EQ(r.log.size(), 6u);
}

TEST(TM2Password, DecodesAnswersMadeWithTheKey) {
  std::mt19937 rng(7);
  // The 16-character challenge becomes 64 answer characters: each byte gives two key characters,
  // each followed by one filler. The filler "01356" cycles through several filler characters, not
  // just one.
  for (int i = 0; i < 50; ++i) {
    const std::string challenge = NewTM2Challenge(rng);
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(challenge.find('/'), std::string::npos);
    for (char c : challenge) EXPECT_TRUE(IsTM2AlphabetChar(static_cast<uint8_t>(c)));
    const std::string answer = test::EncodeTM2Answer(challenge, "01356");
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(DecodeTM2Password(B(answer)), challenge);
  }
  // Decoding needs key characters in pairs. No key character, or an odd number of them, yields an
  // empty string.
  EXPECT_EQ(DecodeTM2Password(B("0123")), "");        // no key character
  EXPECT_EQ(DecodeTM2Password(B("K0q0701")), "");     // an odd number of them
  // The expected byte 16 is low nibble 0 and high nibble 1: the same character 'K' counts one
  // higher the second time because the key rotates right between the two.
  EXPECT_EQ(DecodeTM2Password(B("KK")), std::string(1, static_cast<char>(0 + 16 * 1)));
}

TEST(TM2LimitedPort, ReadsPortAndPeriods) {
  struct Case {
    std::string text;
    int port, on, off;
  };
  // Worked cases. A missing or unreadable period becomes 30, and a lone first period is not used.
  // Spaces around a number are allowed. Periods are clamped to 1..720. An unreadable port gives 0,
  // but the periods are still read.
  for (const auto& c : std::vector<Case>{{"9000,10,20", 9000, 10, 20},
                                         {"9000", 9000, 30, 30},
                                         {"9000,10", 9000, 30, 30},
                                         {"9000,x, 15 ", 9000, 30, 15},
                                         {"9000,1000,721", 9000, 720, 720},
                                         {"9000,0,-4", 9000, 1, 1},
                                         {"", 0, 30, 30},
                                         {"abc,5,5", 0, 5, 5}}) {
    SCOPED_TRACE(c.text);
    const auto p = ParseTM2LimitedPort(c.text);
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.POn, c.on);
    EXPECT_EQ(p.POff, c.off);
  }
}

// The login steps alone, with a registry of one device.
class LoginSteps : public ::testing::Test {
 protected:
  // The context starts in ClientValidating, as just after a connection is accepted. FindImei
  // records every lookup and returns one entry on P1/C1, only for the one IMEI it knows. The
  // seeded rng makes the challenge the same on every run.
  LoginSteps() {
    ctx.ClientImei.TM2State = S::ClientValidating;
    hooks.FindImei = [this](const std::string& imei) {
      asked.push_back(imei);
      std::vector<TTM2Imei> out;
      if (imei == "356938035643809") {
        TTM2Imei e;
        e.CONX_IMEI = imei;
        e.COD_ID_GROUP = "P1";
        e.COD_ID_CONX = "C1";
        out.push_back(e);
      }
      return out;
    };
    hooks.SetValidated = [this](const TTM2Imei& e) { validated.push_back(e.CONX_IMEI + "@" + e.TM2ClientIP); };
    hooks.Log = [this](const std::string& l) { log.push_back(l); };
    hooks.Rng = &rng;
  }
  // Appends bytes as though they had just arrived, then runs one validation step for client
  // 10.2.3.4. The tests read a true result as "drop the connection".
  bool Feed(const std::string& bytes) {
    ctx.IN_DATA.insert(ctx.IN_DATA.end(), bytes.begin(), bytes.end());
    return TM2DoValidate(ctx, "10.2.3.4", hooks);
  }

  std::mt19937 rng{1};
  TTM2Clientinfo ctx;
  TTM2LoginHooks hooks;
  std::vector<std::string> asked, validated, log;
};

TEST_F(LoginSteps, ImeiThenAnswer) {
  // No lookup is made until 15 IMEI characters are buffered.
  EXPECT_FALSE(Feed("35693803564380"));  // 14 bytes: wait
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(Feed("9\r\n"));
  EXPECT_EQ(asked, std::vector<std::string>{"356938035643809"});
  EXPECT_EQ(ctx.ClientImei.TM2State, S::ClientHashing);
  EXPECT_EQ(ctx.ClientImei.TM2ClientIP, "10.2.3.4");
  // The challenge, kept in ctx.Login, is queued for the device. The state moves to ClientHashing
  // and the client address is recorded.
  EXPECT_EQ(T(ctx.OUT_DATA), ctx.Login);
  EXPECT_EQ(log, std::vector<std::string>{"IMEI RECEIVED : 356938035643809"});
  const std::string answer = test::EncodeTM2Answer(ctx.Login);
  // An answer cut short at 63 of its 64 characters waits. The last byte completes it, and the
  // answer is taken out of IN_DATA.
  EXPECT_FALSE(Feed(answer.substr(0, 63)));
  EXPECT_FALSE(Feed(answer.substr(63)));
  EXPECT_EQ(ctx.ClientImei.TM2State, S::ClientValidated);
  EXPECT_EQ(validated, std::vector<std::string>{"356938035643809@10.2.3.4"});
  EXPECT_EQ(log.back(), "IMEI 356938035643809 IP 10.2.3.4 Plant ID P1 Conx ID C1 Validated");
  EXPECT_TRUE(ctx.IN_DATA.empty());
}

TEST_F(LoginSteps, UnknownImeiAndWrongAnswerDisconnect) {
  // An unknown IMEI ends the login at once and logs the message between two rules of asterisks.
  EXPECT_TRUE(Feed("000000000000000"));
  EXPECT_EQ(log, (std::vector<std::string>{std::string(40, '*'),
                                           "IMEI NOT IN THE CONNECTIONS LIST, IMEI RECEIVED : 000000000000000",
                                           std::string(40, '*')}));
  // A fresh context stands for a new connection; the hooks and their records are kept.
  ctx = TTM2Clientinfo{};
  ctx.ClientImei.TM2State = S::ClientValidating;
  log.clear();
  // Fifteen digits with no line end are enough to start the challenge.
  EXPECT_FALSE(Feed("356938035643809"));
  // Filler only: no key character, the answer decodes to nothing.
  EXPECT_TRUE(Feed(std::string(64, '0')));
  // The decoded value is empty, so the error line ends right after the colon.
  EXPECT_EQ(log.back(), "IMEI 356938035643809 PASS ERROR : ");
  EXPECT_TRUE(validated.empty());
}

TEST_F(LoginSteps, AnswerWithForeignCharactersWaitsUntilTooMuchIsPending) {
  Feed("356938035643809");
  const std::string answer = test::EncodeTM2Answer(ctx.Login);
  // A stray byte in the answer: not decoded, the device may go on sending.
  EXPECT_FALSE(Feed(answer.substr(0, 10) + "\n" + answer.substr(10, 53)));
  EXPECT_EQ(ctx.ClientImei.TM2State, S::ClientHashing);
  EXPECT_LE(ctx.IN_DATA.size(), 255u);
  // Still a stray byte among the first 64, with 200 bytes or fewer after it: wait.
  EXPECT_FALSE(Feed("\n" + std::string(147, 'A')));
  EXPECT_EQ(ctx.IN_DATA.size(), 147u);
  // More than 200 bytes left after a stray byte: give up.
  ctx.IN_DATA.assign(53, 'A');
  EXPECT_TRUE(Feed("\n" + std::string(201, 'A')));
  EXPECT_EQ(log.back(), "IMEI 356938035643809 CAN NOT VALIDATE!");
  EXPECT_TRUE(validated.empty());
}

}  // namespace
}  // namespace calv
