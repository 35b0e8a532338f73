/*
 * Tests the memory report. MachineInfoLines turns a MachineFigures record into a fixed block of
 * aligned lines and leaves out the groups whose source is missing. GatherMachineFigures reads the
 * real host. TMainMemCheck::GetAllocatedBytes follows the program's heap. The TMainMemCheck thread
 * writes a header, then the block, then a rule and a memory line each period, all through the
 * thread log sink. The thread test installs a sink that captures locals by reference, so the
 * fixture removes it in TearDown.
 */
#include "host/mem_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "base/main_thread.h"

namespace calv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Start of the line written once per period; the padding puts "= " at index 34, like the block
// lines.
const std::string kUsedPrefix = "Used Application Memory           = ";

MachineFigures FixedFigures() {
  MachineFigures f;
  f.ProcessorCount = 8;
  f.AllocationGranularity = 4096;
  // 3 * 1048576 + 1023 = 3146751 bytes. Divided by 1024 that is 3072.999, printed as 3072K.
  f.AvailPhys = 3 * 1024 * 1024 + 1023;  // the remainder is cut, not rounded
  f.TotalPhys = 8 * 1024 * 1024;
  f.AvailVirtual = 2048;
  f.TotalVirtual = 4096;
  f.AvailExtendedVirtual = 0;
  f.HasBasicInfo = true;
  // Printed as 97K: 100000 / 1024 = 97.66, cut to 97.
  f.TimerResolution = 100000;
  f.PageSize = 4096;
  f.NumberOfPhysicalPages = 2048 * 1024;
  f.LowestPhysicalPage = 1;
  // 6553599 / 1024 = 6399.999, printed as 6399K. The lowest page, by contrast, is printed without
  // dividing.
  f.HighestPhysicalPage = 6553599;
  f.HasProcessCounters = true;
  f.PageFaultCount = 5000;
  f.PeakWorkingSetSize = 20480;
  f.WorkingSetSize = 10240;
  f.PagefileUsage = 102400;
  f.PeakPagefileUsage = 204800;
  f.ProcessId = 1234;
  f.MinimumAddress = 65536;
  // 140737488355327 / 1024 = 137438953471.999, printed as 137438953471K.
  f.MaximumAddress = 0x7FFFFFFFFFFF;
  f.MinimumWorkingSet = 0;
  f.MaximumWorkingSet = 0;
  return f;
}

TEST(MemCheckBlock, FixedFiguresGiveExactLines) {
  const std::vector<std::string> expected = {
      "System Info:",
      "------------",
      "Processor Count                   = 8",
      "Allocation Granularity            = 4096",
      "Available Physical Memory         = 3072K",
      "Total Physical Memory             = 8192K",
      "Available Virtual Memory          = 2K",
      "Total Virtual Memory              = 4K",
      "Total Virtual Extended Memory     = 0K",
      "Maximum Increment                 = 97K",
      "Page Size                         = 4K",
      "Number of Physical Pages          = 2048K",
      "Lowest Physical Page              = 1",
      "Highest Physical Page             = 6399K",
      "Page Fault Count                  = 4K",
      "Peak Working Set Size             = 20K",
      "Working Set Size                  = 10K",
      "Quota Peak Paged Pool Usage       = 0K",
      "Quota Paged Pool Usage            = 0K",
      "Quota Peak Non-Paged Pool Usage   = 0K",
      "Quota Non-Paged Pool Usage        = 0K",
      "Pagefile Usage                    = 100K",
      "Peak Pagefile Usage               = 200K",
      "",
      "Process Info: PID (1234)",
      "------------------------",
      "Minimum Address                   = 64K",
      "Maximum VM Address                = 137438953471K",
      "Page Protection & Commit Size     = 4096",
      "",
      "Quota info:",
      "-----------",
      "Minimum Quota                     = 0K",
      "Maximum Quota                     = 0K",
  };
  const auto lines = MachineInfoLines(FixedFigures());
  EXPECT_EQ(lines, expected);
  // Every line with a value has its "= " at index 34, so each label is padded to the same width.
  for (const auto& line : lines) {
    const auto eq = line.find("= ");
    if (eq != std::string::npos) {
      EXPECT_EQ(eq, 34u) << line;
    }
  }
}

// Dropping a source removes a whole group: no basic information takes 5 lines (34 to 29), no
// process counters take 9 (34 to 25), and both take 14 (34 to 20). A status error adds its own
// first line (35).
TEST(MemCheckBlock, MissingSourcesLeaveOutTheirLines) {
  struct Case {
    const char* name;
    std::string statusError;
    bool basicInfo;
    bool counters;
    const char* firstLine;
    size_t size;
    const char* absentLabel;  // nullptr: nothing left out
  } cases[] = {
      {"all present", "", true, true, "System Info:", 34, nullptr},
      {"status failed", "Bad address", true, true, "GlobalMemoryStatusEx err: Bad address", 35, nullptr},
      {"no basic info", "", false, true, "System Info:", 29, "Page Size  "},
      {"no counters", "", true, false, "System Info:", 25, "Page Fault Count"},
      {"neither", "", false, false, "System Info:", 20, "Working Set Size"},
  };
  for (const auto& c : cases) {
    MachineFigures f = FixedFigures();
    f.StatusError = c.statusError;
    f.HasBasicInfo = c.basicInfo;
    f.HasProcessCounters = c.counters;
    const auto lines = MachineInfoLines(f);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.front(), c.firstLine) << c.name;
    EXPECT_EQ(lines.size(), c.size) << c.name;
    EXPECT_EQ(lines.back(), "Maximum Quota                     = 0K") << c.name;
    // The commit-size line comes from the page size even without the basic information.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Page Protection & Commit Size     = 4096"), lines.end())
        << c.name;
    if (c.absentLabel != nullptr) {
      const bool found = std::any_of(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind(c.absentLabel, 0) == 0; });
      EXPECT_FALSE(found) << c.name;
    }
  }
}

// Reads the real machine. The check assumes 4096-byte pages, with allocation granularity equal to
// the page size.
TEST(MemCheckGather, RealFiguresArePlausible) {
  const MachineFigures f = GatherMachineFigures();
  EXPECT_TRUE(f.StatusError.empty()) << f.StatusError;
  EXPECT_GE(f.ProcessorCount, 1u);
  EXPECT_EQ(f.PageSize, 4096u);
  EXPECT_EQ(f.AllocationGranularity, f.PageSize);
  EXPECT_GT(f.TotalPhys, 0u);
  EXPECT_GT(f.AvailPhys, 0u);
  EXPECT_LE(f.AvailPhys, f.TotalPhys);
  EXPECT_GT(f.AvailVirtual, 0u);
  EXPECT_LT(f.AvailVirtual, f.TotalVirtual);
  ASSERT_TRUE(f.HasBasicInfo);
  // The page count and the physical total describe the same memory.
  EXPECT_EQ(f.NumberOfPhysicalPages * f.PageSize / 1024, f.TotalPhys / 1024);
  EXPECT_LE(f.LowestPhysicalPage, f.HighestPhysicalPage);
  ASSERT_TRUE(f.HasProcessCounters);
  EXPECT_GT(f.PageFaultCount, 0u);
  EXPECT_GT(f.WorkingSetSize, 0u);
  EXPECT_LE(f.WorkingSetSize, f.PeakWorkingSetSize);
  EXPECT_LE(f.PagefileUsage, f.PeakPagefileUsage);
  EXPECT_EQ(f.ProcessId, static_cast<uint64_t>(getpid()));
  EXPECT_LT(f.MinimumAddress, f.MaximumAddress);
}

// Allocating count * size bytes must raise the figure by at least that much. Freeing them must
// lower it by more than half of it, so the allocator may keep some. For one 16 MiB block, after
// must be below during - 8 MiB.
TEST(MemCheckGather, AllocatedBytesFollowTheProgramsBlocks) {
  struct Case {
    const char* name;
    size_t count;
    size_t size;
  } cases[] = {
      {"one large block", 1, 16 * 1024 * 1024},
      {"many small blocks", 20000, 500},
  };
  for (const auto& c : cases) {
    const uint64_t before = TMainMemCheck::GetAllocatedBytes();
    std::vector<std::vector<char>> blocks;
    // Reserving up front keeps the outer vector from growing, and so from reallocating, while the
    // blocks are made.
    blocks.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) blocks.emplace_back(c.size, static_cast<char>(i));
    const uint64_t during = TMainMemCheck::GetAllocatedBytes();
    EXPECT_GE(during, before + c.count * c.size) << c.name;
    blocks.clear();
    // shrink_to_fit also frees the outer vector's own array before the figure is read.
    blocks.shrink_to_fit();
    const uint64_t after = TMainMemCheck::GetAllocatedBytes();
    EXPECT_LT(after, during - c.count * c.size / 2) << c.name;
  }
}

class MemCheckThread : public ::testing::Test {
 protected:
  // The sink captures this test's locals by reference, so it is removed before they go out of
  // scope.
  void TearDown() override { SetThreadLogSink(nullptr); }
};

TEST_F(MemCheckThread, WritesBlockThenMemoryLinesEveryPeriodAndStopsOnRequest) {
  std::vector<std::string> lines;
  // When each line came and when it was taken; the thread waits for each in between.
  std::vector<Clock::time_point> came, taken;
  SetThreadLogSink([&](const std::string& owner, const std::string& key, const std::string& line) {
    came.push_back(Clock::now());
    EXPECT_EQ(owner, "North");
    EXPECT_EQ(key, "MemInfo_ID:MeminfoThread");
    lines.push_back(line);
    taken.push_back(Clock::now());
  });
  auto usedLines = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind(kUsedPrefix, 0) == 0; });
  };

  Tdata id{"MeminfoThread", "Mem periodic check", "MemInfo", "North"};
  // Without a period argument the thread uses 60 seconds.
  EXPECT_EQ(TMainMemCheck(id).PeriodSeconds(), 60);
  constexpr int kPeriod = 3;
  auto thread = std::make_unique<TMainMemCheck>(id, kPeriod);
  EXPECT_EQ(thread->ServiceID, "North");
  const auto started = Clock::now();
  thread->Start();

  // Two memory lines mean two whole periods have run.
  MainThread::Instance().WaitUntil([&] { return usedLines() > 1; });
  // The second line comes a whole period after the first, not earlier. Each period's lines
  // (a rule, then the memory line) begin after the period starts, and the first period starts
  // after the line before it was taken: the period is measured between those two moments,
  // not from whenever this thread got round to seeing a line.
  std::vector<size_t> rules;
  // Each memory line follows its period's rule, so i - 1 is the rule's index.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind(kUsedPrefix, 0) == 0) rules.push_back(i - 1);
  }
  ASSERT_EQ(rules.size(), 2u);
  // rules[0] - 1 must be a valid index: it is the line taken just before the first period began.
  ASSERT_GE(rules[0], 1u);
  EXPECT_GE(came[rules[1]] - taken[rules[0] - 1], std::chrono::seconds(kPeriod));
  EXPECT_GE(came[rules[1]] - started, std::chrono::seconds(kPeriod));

  thread->Terminate();
  thread->WaitFor();
  // Drops the second period's rule and memory line, so firstRun ends with the first period's
  // lines.
  lines.resize(lines.size() - 2);  // the second period's lines
  const std::vector<std::string> firstRun = lines;

  // A stop does not wait for the rest of a period.
  lines.clear();
  // Period of 600 seconds; a stop finished well under 300 seconds proves the thread did not wait
  // out its period.
  auto longPeriod = std::make_unique<TMainMemCheck>(id, 600);
  longPeriod->Start();
  MainThread::Instance().WaitUntil([&] { return usedLines() > 0; });
  const auto stopAsked = Clock::now();
  longPeriod->Terminate();
  longPeriod->WaitFor();
  EXPECT_LT(Clock::now() - stopAsked, 300s);
  // The remaining checks look at the first run's lines again.
  lines = firstRun;

  ASSERT_GE(lines.size(), 6u);
  // The header is a row of 40 stars and the creation line; the block starts at index 3.
  EXPECT_EQ(lines[0], std::string(40, '*'));
  EXPECT_EQ(lines[1], "Creating Thread ID : MeminfoThread (MemInfo)");
  EXPECT_EQ(lines[3], "System Info:");
  const auto quota = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Maximum Quota                     = ", 0) == 0;
  });
  ASSERT_NE(quota, lines.end());
  // The block ends with the quota line, then exactly the rule and the memory line follow it.
  ASSERT_EQ(lines.end() - quota, 3);
  EXPECT_EQ(quota[1], std::string(30, '-'));
  const std::string used = quota[2];
  ASSERT_EQ(used.rfind(kUsedPrefix, 0), 0u);
  const std::string amount = used.substr(kUsedPrefix.size());
  ASSERT_GE(amount.size(), 2u);
  // The amount is one or more digits followed by K.
  EXPECT_EQ(amount.back(), 'K');
  EXPECT_TRUE(std::all_of(amount.begin(), amount.end() - 1, [](char ch) { return ch >= '0' && ch <= '9'; }))
      << used;
}

}  // namespace
}  // namespace calv
