#pragma once
// The memory check thread of the service entry: at start it writes a block describing the
// machine and the process, then once a minute the bytes the program's allocator has handed
// out. Every line goes into its ring; none goes to the log file.

#include <cstdint>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "base/identity.h"

namespace calv {

// The figures of the machine block, in bytes, counts or page numbers as named. Gathered by
// GatherMachineFigures(); turned into lines by MachineInfoLines().
struct MachineFigures {
  uint64_t ProcessorCount = 0;
  uint64_t AllocationGranularity = 0;

  // Non-empty when the memory status query failed: its error text. The status figures are
  // then zero.
  std::string StatusError;
  uint64_t AvailPhys = 0;
  uint64_t TotalPhys = 0;
  uint64_t AvailVirtual = 0;
  uint64_t TotalVirtual = 0;
  uint64_t AvailExtendedVirtual = 0;

  // Basic system information; its lines are left out when it could not be read.
  bool HasBasicInfo = false;
  uint64_t TimerResolution = 0;  // in 100-ns units
  uint64_t PageSize = 0;
  uint64_t NumberOfPhysicalPages = 0;
  uint64_t LowestPhysicalPage = 0;
  uint64_t HighestPhysicalPage = 0;

  // Process memory counters; their lines are left out when they could not be read.
  bool HasProcessCounters = false;
  uint64_t PageFaultCount = 0;
  uint64_t PeakWorkingSetSize = 0;
  uint64_t WorkingSetSize = 0;
  uint64_t QuotaPeakPagedPoolUsage = 0;
  uint64_t QuotaPagedPoolUsage = 0;
  uint64_t QuotaPeakNonPagedPoolUsage = 0;
  uint64_t QuotaNonPagedPoolUsage = 0;
  uint64_t PagefileUsage = 0;
  uint64_t PeakPagefileUsage = 0;

  uint64_t ProcessId = 0;
  uint64_t MinimumAddress = 0;
  uint64_t MaximumAddress = 0;
  uint64_t MinimumWorkingSet = 0;
  uint64_t MaximumWorkingSet = 0;
};

// Reads the figures from the operating system. Throws only on unexpected failures; a
// missing source leaves its figures at zero or its group marked absent.
MachineFigures GatherMachineFigures();
// The lines of the machine block, from "System Info:" (or the status error line before it)
// to the last quota line.
std::vector<std::string> MachineInfoLines(const MachineFigures& f);

class TMainMemCheck : public TBaseThread {
 public:
  static constexpr int kPeriodSeconds = 60;

  // One memory line at once, then one every period.
  explicit TMainMemCheck(const Tdata& id, int periodSeconds = kPeriodSeconds);
  int PeriodSeconds() const { return periodSeconds_; }

  // Bytes currently handed out by the program's allocator and not yet given back.
  static uint64_t GetAllocatedBytes();

  const std::string ServiceID;

 protected:
  void Execute() override;

 private:
  void LogMachineInfo();

  const int periodSeconds_;
};

}  // namespace calv
