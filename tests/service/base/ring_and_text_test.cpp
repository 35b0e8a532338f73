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
  ASSERT_TRUE(ring.ReadFromTimestamp(counter, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"same millisecond as the last one read"}));
  EXPECT_EQ(counter, 6);

  ring.ClearData();
  int64_t zero = 0;
  EXPECT_FALSE(ring.ReadFromTimestamp(zero, &lines));
}

// A reader that passes back the counter it got reads every line once, in order, whatever
// the clock did while the lines were written: many lines in one millisecond, or the clock set
// back. Writes and reads take turns as a case lists them.
TEST(CircularBuffer, EveryLineOnceInOrderWhateverTheClock) {
  struct Step {
    int write;          // lines written now; 0 for a read
    int first = 0;      // a read: the numbers of the lines it returns
    int last = -1;      // (none when last < first)
  };
  struct Case {
    std::string name;
    int64_t msPerLine;  // how far the clock moves before each line
    int setBackAtLine;  // before this line the clock goes back an hour (0: never)
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"150 lines in one millisecond", 0, 0, {{150}, {0, 1, 100}, {0, 101, 150}, {0}}},
      {"250 lines in one millisecond, read while they come", 0, 0,
       {{150}, {0, 1, 100}, {100}, {0, 101, 200}, {0, 201, 250}, {0}}},
      {"250 lines in one millisecond, more than the ring holds", 0, 0, {{250}, {0, 51, 150}, {0, 151, 250}, {0}}},
      {"a line in the millisecond of the last one read", 0, 0, {{3}, {0, 1, 3}, {1}, {0, 4, 4}, {0}}},
      {"clock set back an hour", 1, 76, {{150}, {0, 1, 100}, {0, 101, 150}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock(kStart);
    clock.AdvanceMs(10);
    TCircularBuffer ring(200, kStart);
    int written = 0;
    int64_t counter = 0;
    for (const auto& step : c.steps) {
      for (int i = 0; i < step.write; ++i) {
        if (++written == c.setBackAtLine) clock.AdvanceMs(-3600 * 1000);
        clock.AdvanceMs(c.msPerLine);
        ring.OverWrite("line " + std::to_string(written));
      }
      if (step.write > 0) continue;
      std::vector<std::string> expected;
      for (int n = step.first; n <= step.last; ++n) expected.push_back("line " + std::to_string(n));
      std::vector<std::string> lines;
      const int64_t before = counter;
      EXPECT_EQ(ring.ReadFromTimestamp(counter, &lines), !expected.empty());
      EXPECT_EQ(lines, expected);
      // The counter given back is that of the last line returned: one per line at least.
      EXPECT_GE(counter, before + static_cast<int64_t>(expected.size()));
      if (expected.empty()) {
        EXPECT_EQ(counter, before);
      }
    }
  }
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
