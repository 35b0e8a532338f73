#include "iec/iec_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec_test_util.h"

namespace calv::iec {
namespace {

using test::Hex;

TEST(IecLink, ChecksumDropsTheCarries) {
  EXPECT_EQ(FrameChecksum(Hex("")), 0x00);
  EXPECT_EQ(FrameChecksum(Hex("FF 02")), 0x01);
  EXPECT_EQ(FrameChecksum(Hex("53 01 00 BB 00 06 01 00 00")), 0x16);
}

TEST(IecLink, FixedFrames) {
  EXPECT_EQ(BuildFixedFrame(0x49, 1), Hex("10 49 01 00 4A 16"));
  EXPECT_EQ(BuildFixedFrame(0x7B, 0x1234), Hex("10 7B 34 12 C1 16"));
  // A link address above 65535 keeps its low 16 bits.
  EXPECT_EQ(BuildFixedFrame(0x40, 0x10005), BuildFixedFrame(0x40, 5));
}

TEST(IecLink, VariableFrameLayout) {
  const Bytes objects = Hex("00");
  EXPECT_EQ(BuildVariableFrame(1, 1, 0xBB, 0x06, 0x00, objects), Hex("68 09 09 68 53 01 00 BB 00 06 01 00 00 16 16"));
  EXPECT_EQ(BuildVariableFrame(0x10203, 0x30201, 0x64, 0x05, 0x00, objects),
            Hex("68 09 09 68 53 03 02 64 00 05 01 02 00 C4 16"));
}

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
      {"wrong end byte with a right checksum", {"10 0B 05 00 10 00"}, {{"10 0B 05 00 10 00"}}, 0},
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

TEST(IecLink, TakeGivesOneFramePerCall) {
  TFrameAssembler a;
  a.Feed(Hex("10 0B 05 00 10 16 10 00 05 00 05 16"));
  EXPECT_EQ(a.Take(), Hex("10 0B 05 00 10 16"));
  EXPECT_EQ(a.Pending(), 6u);
  a.Clear();
  EXPECT_EQ(a.Take(), std::nullopt);
}

TEST(IecLink, CauseAndAcknowledgement) {
  EXPECT_TRUE(IsCause(0x07, 7));
  EXPECT_TRUE(IsCause(0x87, 7));   // test bit ignored
  EXPECT_FALSE(IsCause(0x47, 7));  // negative confirmation is another cause
  EXPECT_TRUE(IsAcknowledgement(Hex("10 00 01 00 01 16")));
  EXPECT_TRUE(IsAcknowledgement(Hex("10 30 01 00 31 16")));  // ACD and DFC masked out
  EXPECT_FALSE(IsAcknowledgement(Hex("10 01 01 00 02 16")));
  EXPECT_FALSE(IsAcknowledgement(Hex("10 09 01 00 0A 16")));
  EXPECT_FALSE(IsAcknowledgement(Hex("E5")));
}

TEST(IecLink, ExchangeLogLines) {
  EXPECT_EQ(SentLine(Hex("10 49 01 00 4A 16")), "  Sent >> 10 49 01 00 4A 16 ");
  EXPECT_EQ(GotLine(Hex("10 0B 05 00 10 16")), "  Got << 0B 05 00 10 16 ");
}

}  // namespace
}  // namespace calv::iec
