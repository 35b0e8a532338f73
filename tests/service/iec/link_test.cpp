/*
 * Checks the link-layer codec on frames written out byte by byte with Hex: the checksum, the fixed
 * and variable frame builders, and the sum check. It also drives the frame assembler with streams
 * fed in pieces, each followed by Take until it returns nothing, and checks the predicates that
 * read a received frame's control, address and link function. Each test builds its own objects, so
 * no state is shared between them.
 */
#include "iec/iec_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base_thread.h"
#include "iec_test_util.h"

namespace calv::iec {
namespace {

using test::Hex;

TEST(IecLink, ChecksumDropsTheCarries) {
  EXPECT_EQ(FrameChecksum(Hex("")), 0x00);
  // The sum is kept modulo 256: FF + 02 = 101h, of which only 01 remains.
  EXPECT_EQ(FrameChecksum(Hex("FF 02")), 0x01);
  EXPECT_EQ(FrameChecksum(Hex("53 01 00 BB 00 06 01 00 00")), 0x16);
}

TEST(IecLink, FixedFrames) {
  EXPECT_EQ(BuildFixedFrame(0x49, 1), Hex("10 49 01 00 4A 16"));
  // The link address goes out low byte first (34 12), and the sum covers control and address: 7B +
  // 34 + 12 = C1.
  EXPECT_EQ(BuildFixedFrame(0x7B, 0x1234), Hex("10 7B 34 12 C1 16"));
  // A link address above 65535 keeps its low 16 bits.
  EXPECT_EQ(BuildFixedFrame(0x40, 0x10005), BuildFixedFrame(0x40, 5));
}

TEST(IecLink, VariableFrameLayout) {
  const Bytes objects = Hex("00");
  // Both length bytes (09) count the bytes from the control byte 53 to the last object byte, and
  // the sum covers those same nine bytes.
  EXPECT_EQ(BuildVariableFrame(1, 1, 0xBB, 0x06, 0x00, objects), Hex("68 09 09 68 53 01 00 BB 00 06 01 00 00 16 16"));
  // The addresses keep only their low 16 bits, low byte first: 0x10203 gives 03 02 and 0x30201
  // gives 01 02. The sum is 53+03+02+64+05+01+02 = C4.
  EXPECT_EQ(BuildVariableFrame(0x10203, 0x30201, 0x64, 0x05, 0x00, objects),
            Hex("68 09 09 68 53 03 02 64 00 05 01 02 00 C4 16"));
}

// The input starts after the start byte. The bytes before the last two must sum to the second-last
// byte, for example 0B+05+00 = 10. With only four bytes, 0B+05 = 10 is compared with 00 and fails.
TEST(IecLink, CheckFrameSumByLength) {
  EXPECT_FALSE(CheckFrameSum(Hex("0B 05 00 10")));
  EXPECT_TRUE(CheckFrameSum(Hex("0B 05 00 10 16")));
  EXPECT_TRUE(CheckFrameSum(Hex("0B 05 00 10 99")));  // the end byte is not looked at
  EXPECT_FALSE(CheckFrameSum(Hex("0B 05 00 11 16")));
  EXPECT_TRUE(CheckFrameSum(Hex("53 01 00 BB 00 06 01 00 00 16")));
  EXPECT_FALSE(CheckFrameSum(Hex("53 01 00 BB 00 06 01 00 00 17")));
}

// Bytes fed in pieces; the frames Take hands out after each piece.
struct AssemblyCase {
  std::string name;
  std::vector<std::string> pieces;
  // One list per piece, giving the frames Take returns after that piece is fed, in order.
  std::vector<std::vector<std::string>> framesAfterPiece;
  size_t pendingAtEnd;
};

TEST(IecLink, AssemblerTable) {
  const std::string endSession = "68 09 09 68 53 01 00 BB 00 06 01 00 00 16 16";
  const std::vector<AssemblyCase> cases = {
      {"noise before a fixed frame", {"00 FF 10 0B 05 00 10 16"}, {{"10 0B 05 00 10 16"}}, 0},
      {"a lone E5h stays in the buffer", {"E5"}, {{}}, 1},
      {"E5h before a frame is skipped", {"E5 10 0B 05 00 10 16"}, {{"10 0B 05 00 10 16"}}, 0},
      {"variable frame in pieces", {"68 09 09", " 68 53 01 00", "BB 00 06 01 00 00 16", "16"},
       {{}, {}, {}, {endSession}}, 0},
      {"wrong checksum, then a good frame", {"10 0B 05 00 11 16 10 00 05 00 05 16"}, {{"10 00 05 00 05 16"}}, 0},
      {"lengths that disagree cost one byte", {"68 0D 0E 68 10 0B 05 00 10 16"}, {{"10 0B 05 00 10 16"}}, 0},
      {"wrong end byte with a right checksum", {"10 0B 05 00 10 00"}, {{}}, 5},
      {"a variable frame with a wrong end byte", {"68 09 09 68 53 01 00 BB 00 06 01 00 00 16 00 10 0B 05 00 10 16"},
       {{"10 0B 05 00 10 16"}}, 0},
      {"junk in front goes in one call", {"00 11 22 33 44 55 66 77 88 99 10 0B 05 00 10 16"},
       {{"10 0B 05 00 10 16"}}, 0},
      {"junk alone keeps its last five bytes", {"00 11 22 33 44 55 66 77 88"}, {{}}, 5},
      {"two frames in one read, one per call", {"10 0B 05 00 10 16 10 00 05 00 05 16"},
       {{"10 0B 05 00 10 16", "10 00 05 00 05 16"}}, 0},
      {"fewer than six bytes wait", {"10 0B 05 00 10"}, {{}}, 5},
      {"a frame behind stays for the next call", {"10 0B 05 00 10 16 68 09"}, {{"10 0B 05 00 10 16"}}, 2},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFrameAssembler a;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      a.Feed(Hex(c.pieces[i]));
      std::vector<Bytes> got;
      while (auto f = a.Take()) got.push_back(*f);
      std::vector<Bytes> want;
      for (const auto& w : c.framesAfterPiece[i]) want.push_back(Hex(w));
      EXPECT_EQ(got, want) << "after piece " << i;
    }
    EXPECT_EQ(a.Pending(), c.pendingAtEnd);
  }
}

// A peer that sends without end never makes the buffer grow past a few frames, and the
// newest bytes, where a reply would be, are kept.
TEST(IecLink, AssemblerHoldsAFewFramesAtMost) {
  TFrameAssembler a;
  const Bytes junk(3 * TFrameAssembler::kMaxPending, 0x55);
  // Feeding three times the bound leaves exactly kMaxPending bytes in the buffer, and the newest
  // bytes are the ones kept.
  EXPECT_EQ(a.Feed(junk), 2 * TFrameAssembler::kMaxPending);
  EXPECT_EQ(a.Pending(), TFrameAssembler::kMaxPending);
  // Start bytes whose frames never check, then a frame.
  const Bytes tail = Hex([] {
    std::string t;
    for (int i = 0; i < 50; ++i) t += "68 10 ";
    return t + "10 0B 05 00 10 16";
  }());
  EXPECT_EQ(a.Feed(tail), tail.size());
  EXPECT_EQ(a.Pending(), TFrameAssembler::kMaxPending);
  EXPECT_EQ(a.Take(), Hex("10 0B 05 00 10 16"));
  EXPECT_EQ(a.Pending(), 0u);
  // Fed in small pieces the bound holds too, and a frame split across the bound survives.
  for (int i = 0; i < 1000; ++i) a.Feed(Hex("00 68 FF FE 68 01"));
  EXPECT_LE(a.Pending(), TFrameAssembler::kMaxPending);
  while (a.Take()) {
  }
  // This frame is split across two feeds, after the buffer was drained.
  a.Feed(Hex("68 09 09 68 53 01 00"));
  a.Feed(Hex("BB 00 06 01 00 00 16 16"));
  EXPECT_EQ(a.Take(), Hex("68 09 09 68 53 01 00 BB 00 06 01 00 00 16 16"));
}

TEST(IecLink, TakeGivesOneFramePerCall) {
  TFrameAssembler a;
  a.Feed(Hex("10 0B 05 00 10 16 10 00 05 00 05 16"));
  EXPECT_EQ(a.Take(), Hex("10 0B 05 00 10 16"));
  // The second frame, six bytes, waits in the buffer until Clear empties it.
  EXPECT_EQ(a.Pending(), 6u);
  a.Clear();
  EXPECT_EQ(a.Take(), std::nullopt);
}

TEST(IecLink, CauseAndAcknowledgement) {
  EXPECT_TRUE(IsCause(0x07, 7));
  EXPECT_TRUE(IsCause(0x87, 7));   // test bit ignored
  // The cause 47h has the 40h bit set on top of 7, so it counts as a different cause.
  EXPECT_FALSE(IsCause(0x47, 7));  // negative confirmation is another cause
  EXPECT_TRUE(IsAcknowledgement(Hex("10 00 01 00 01 16")));
  EXPECT_TRUE(IsAcknowledgement(Hex("10 30 01 00 31 16")));  // ACD and DFC masked out
  EXPECT_FALSE(IsAcknowledgement(Hex("10 01 01 00 02 16")));
  EXPECT_FALSE(IsAcknowledgement(Hex("10 09 01 00 0A 16")));
  EXPECT_FALSE(IsAcknowledgement(Hex("E5")));
}

TEST(IecLink, AddressAndFunctionOfAFrame) {
  EXPECT_EQ(FrameLinkAddress(Hex("10 0B 34 12 51 16")), 0x1234);
  EXPECT_EQ(FrameLinkAddress(Hex("68 09 09 68 08 03 02 BB 00 07 01 00 00 D0 16")), 0x0203);
  EXPECT_EQ(FrameControl(Hex("10 3B 01 00 3C 16")), 0x3B);
  EXPECT_EQ(FrameControl(Hex("68 09 09 68 08 03 02 BB 00 07 01 00 00 D0 16")), 0x08);
  EXPECT_EQ(FrameFunction(Hex("10 3B 01 00 3C 16")), 0x0B);
  // A lone E5h has no control byte, so its function reads as 0.
  EXPECT_EQ(FrameFunction(Hex("E5")), 0);
}

// Which replies can answer which request, by the link function alone.
TEST(IecLink, RepliesThatAnswerARequest) {
  // The link function is the low four bits of the control byte. The ACD bit in statusAcd (2Bh)
  // does not stop it answering a link-status request.
  const Bytes ack = Hex("10 00 01 00 01 16"), nack = Hex("10 01 01 00 02 16"), status = Hex("10 0B 01 00 0C 16"),
              statusAcd = Hex("10 2B 01 00 2C 16"), noData = Hex("10 09 01 00 0A 16"),
              userData = Hex("68 09 09 68 08 01 00 BB 00 07 01 00 00 CC 16"),
              echoedReset = Hex("10 40 01 00 41 16");
  struct Case {
    uint8_t request;
    std::vector<Bytes> answers, others;
  };
  const std::vector<Case> cases = {
      {kResetRemoteLink, {ack, nack}, {status, noData, userData, echoedReset}},
      {kSendUserData, {ack, nack}, {status, noData, userData}},
      {kRequestLinkStatus, {status, statusAcd}, {ack, noData, userData}},
      {kPollFcb0, {noData, userData}, {ack, nack, status}},
      {kPollFcb1, {noData, userData}, {ack, nack, status, Hex("E5")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request));
    for (const Bytes& f : c.answers) EXPECT_TRUE(AnswersRequest(c.request, f)) << TBaseThread::Debug_txt(f);
    for (const Bytes& f : c.others) EXPECT_FALSE(AnswersRequest(c.request, f)) << TBaseThread::Debug_txt(f);
  }
}

TEST(IecLink, ExchangeLogLines) {
  EXPECT_EQ(SentLine(Hex("10 49 01 00 4A 16")), "  Sent >> 10 49 01 00 4A 16 ");
  // The received line leaves out the start byte 10, while the sent line keeps it. Both lines end
  // with a space.
  EXPECT_EQ(GotLine(Hex("10 0B 05 00 10 16")), "  Got << 0B 05 00 10 16 ");
}

}  // namespace
}  // namespace calv::iec
