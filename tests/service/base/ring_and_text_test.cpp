#include <gtest/gtest.h>

#include "base/base_thread.h"
#include "base/circular_buffer.h"
#include "base/identity.h"
#include "support/fake_clock.h"

namespace calv {
namespace {

constexpr TDateTime kStart = 45000.5;  // any fixed day at noon

TEST(CircularBuffer, ReadsOldestHundredNewerLinesThenTheNextOnes) {
  test::FakeClock clock(kStart);
  TCircularBuffer ring(200, kStart);
  for (int i = 1; i <= 250; ++i) {
    clock.AdvanceMs(1);
    ring.OverWrite("line " + std::to_string(i));
  }
  int64_t counter = 0;
  std::vector<std::string> lines;
  ASSERT_TRUE(ring.ReadFromTimestamp(counter, &lines));
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 51");
  EXPECT_EQ(lines.back(), "line 150");
  EXPECT_EQ(counter, 150);

  lines.clear();
  ASSERT_TRUE(ring.ReadFromTimestamp(counter, &lines));
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 151");
  EXPECT_EQ(lines.back(), "line 250");
  EXPECT_EQ(counter, 250);

  lines.clear();
  EXPECT_FALSE(ring.ReadFromTimestamp(counter, &lines));
  EXPECT_EQ(counter, 250);
  EXPECT_FALSE(ring.ReadFromTimestamp(counter, nullptr));
}

TEST(CircularBuffer, CounterEdges) {
  test::FakeClock clock(kStart);
  TCircularBuffer ring(200, kStart);
  ring.OverWrite("first millisecond");  // counts 1, not 0 (which marks an empty slot)
  clock.AdvanceMs(5);
  ring.OverWrite("a");
  int64_t counter = -1;
  std::vector<std::string> lines;
  ASSERT_TRUE(ring.ReadFromTimestamp(counter, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"first millisecond", "a"}));
  EXPECT_EQ(counter, 5);

  ring.OverWrite("same millisecond as the last one read");
  lines.clear();
  EXPECT_FALSE(ring.ReadFromTimestamp(counter, &lines));

  ring.ClearData();
  int64_t zero = 0;
  EXPECT_FALSE(ring.ReadFromTimestamp(zero, &lines));
}

TEST(CircularBuffer, CleansEveryCharacterOutsideTheStoredRange) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\tb", "a b"},
      {"x\r\ny", "x  y"},
      {"Espa\xC3\xB1" "a", "Espa a"},      // n with tilde: above 168
      {"\xC2\xA1Hola", "\xC2\xA1Hola"},    // inverted exclamation (161) is kept
      {"", " "},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(TCircularBuffer::CleanLine(c.in), c.out) << c.in;
}

TEST(CommaText, EncodesAndSplits) {
  struct Case {
    std::vector<std::string> items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a,b"},
      {{"a b", "c"}, "\"a b\",c"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"x,y", "tab\there"}, "\"x,y\",\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommaText(c.items), c.text);
    if (!c.items.empty()) {
      EXPECT_EQ(SplitCommaText(c.text), c.items) << c.text;
    }
  }
  EXPECT_TRUE(SplitCommaText("").empty());
}

TEST(Identity, KeysLinesAndStatusNames) {
  Tdata id{"DBSync", "Config DB Sync thread", "SQLConfig", "svc"};
  EXPECT_EQ(MakeNameID(id), "SQLConfig_ID:DBSync");
  EXPECT_EQ(IdentityLine(id), "SQLConfig_ID:DBSync (Config DB Sync thread)");
  EXPECT_EQ(ClientStatusName(TClientStatus::SMustRestart), "SMustRestart");
  EXPECT_EQ(ClientStatusName(TClientStatus::SUnknow), "SUnknow");
}

TEST(DebugTxt, HexPairsEachFollowedByABlank) {
  EXPECT_EQ(TBaseThread::Debug_txt({}), "");
  EXPECT_EQ(TBaseThread::Debug_txt({0x05}), "05 ");
  EXPECT_EQ(TBaseThread::Debug_txt({0x68, 0x0D, 0x0D}), "68 0D 0D ");
}

}  // namespace
}  // namespace calv
