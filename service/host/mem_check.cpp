#include "host/mem_check.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime; its header is not always installed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace calv {

// Where each figure of the machine block comes from. The block keeps the labels operators
// know from the older Windows build; on Linux every figure is taken from its nearest
// counterpart, and one with no counterpart reads 0.
//
//   Processor Count                  sysconf(_SC_NPROCESSORS_ONLN)
//   Allocation Granularity           page size: mmap works in whole pages
//   Available Physical Memory        /proc/meminfo MemAvailable (sysinfo free+buffers if absent)
//   Total Physical Memory            sysinfo totalram
//   Total Virtual Memory             user address space (lowest to highest user address),
//                                    capped by RLIMIT_AS when that is set
//   Available Virtual Memory         Total Virtual Memory - VmSize
//   Total Virtual Extended Memory    0 (no such thing)
//   Maximum Increment                clock tick in 100-ns units: 10^7 / sysconf(_SC_CLK_TCK)
//   Page Size                        sysconf(_SC_PAGESIZE)
//   Number of Physical Pages         sysconf(_SC_PHYS_PAGES)
//   Lowest/Highest Physical Page     /proc/zoneinfo: lowest start_pfn and highest
//                                    start_pfn + spanned - 1 of the populated zones
//   Page Fault Count                 /proc/self/stat minflt + majflt
//   Peak Working Set Size            /proc/self/status VmHWM
//   Working Set Size                 /proc/self/status VmRSS
//   Quota (Peak) (Non-)Paged Pool    0 (the kernel charges no pool quota to a process)
//   Pagefile Usage                   /proc/self/status VmSize (the committed address space)
//   Peak Pagefile Usage              /proc/self/status VmPeak
//   Minimum Address                  /proc/sys/vm/mmap_min_addr (first mapping if unreadable)
//   Maximum VM Address               highest user-space address of the architecture
//   Page Protection & Commit Size    page size
//   Minimum Quota                    0 (no minimum resident set)
//   Maximum Quota                    RLIMIT_RSS soft limit, 0 when unlimited
//
// The memory status query is sysinfo(2); its failure keeps the line operators know.

namespace {

constexpr uint64_t kKiB = 1024;
const char* const kMemLinePrefix = "Used Application Memory           = ";

#if defined(__aarch64__)
constexpr uint64_t kHighestUserAddress = 0xFFFFFFFFFFFFull;  // 48-bit user space
#elif UINTPTR_MAX > 0xFFFFFFFFu
constexpr uint64_t kHighestUserAddress = 0x7FFFFFFFFFFFull;  // 47-bit user space
#else
constexpr uint64_t kHighestUserAddress = 0xBFFFFFFFull;  // 3 GiB user split
#endif

std::string K(uint64_t bytes) { return std::to_string(bytes / kKiB) + "K"; }

uint64_t SysconfOrZero(int name) {
  const long v = sysconf(name);
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// "Name:   value [kB]" tables (/proc/meminfo, /proc/self/status), values in bytes.
// Lines whose value is not a number are skipped. Empty when the file cannot be read.
std::map<std::string, uint64_t> ReadKbTable(const char* path) {
  std::map<std::string, uint64_t> table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    uint64_t value = 0;
    std::string unit;
    if (!(rest >> value)) continue;
    rest >> unit;
    table[line.substr(0, colon)] = unit == "kB" ? value * kKiB : value;
  }
  return table;
}

uint64_t Lookup(const std::map<std::string, uint64_t>& table, const char* key) {
  const auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

std::optional<uint64_t> ReadNumberFile(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// Minor plus major faults. The command name may hold blanks and parentheses, so the
// fields are counted from the last ')'.
uint64_t ReadPageFaults() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  if (f.size() < 10) return 0;
  try {
    return std::stoull(f[7]) + std::stoull(f[9]);
  } catch (const std::exception&) {
    return 0;
  }
}

struct PhysicalPageRange {
  uint64_t lowest = 0;
  uint64_t highest = 0;
};

// Empty zones (present 0) are listed too, with a start of 0; they are skipped.
PhysicalPageRange ReadPhysicalPageRange() {
  PhysicalPageRange range;
  bool any = false;
  std::ifstream in("/proc/zoneinfo");
  uint64_t spanned = 0;
  uint64_t present = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    uint64_t value = 0;
    if (first == "Node") {
      spanned = present = 0;
    } else if (first == "spanned" && words >> value) {
      spanned = value;
    } else if (first == "present" && words >> value) {
      present = value;
    } else if (first == "start_pfn:" && words >> value && present > 0 && spanned > 0) {
      const uint64_t last = value + spanned - 1;
      range.lowest = any ? std::min(range.lowest, value) : value;
      range.highest = any ? std::max(range.highest, last) : last;
      any = true;
    }
  }
  return range;
}

uint64_t LowestUserAddress() {
  if (auto v = ReadNumberFile("/proc/sys/vm/mmap_min_addr")) return *v;
  std::ifstream in("/proc/self/maps");
  std::string first;
  if (!std::getline(in, first)) return 0;
  try {
    return std::stoull(first.substr(0, first.find('-')), nullptr, 16);
  } catch (const std::exception&) {
    return 0;
  }
}

// The soft limit, or 0 when there is none.
uint64_t SoftLimitOrZero(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace

MachineFigures GatherMachineFigures() {
  MachineFigures f;
  const uint64_t page = SysconfOrZero(_SC_PAGESIZE);
  f.ProcessorCount = SysconfOrZero(_SC_NPROCESSORS_ONLN);
  f.AllocationGranularity = page;
  f.PageSize = page;
  f.ProcessId = static_cast<uint64_t>(getpid());
  f.MinimumAddress = LowestUserAddress();
  f.MaximumAddress = kHighestUserAddress;

  const auto status = ReadKbTable("/proc/self/status");

  struct sysinfo si {};
  if (sysinfo(&si) != 0) {
    f.StatusError = std::error_code(errno, std::system_category()).message();
  } else {
    const uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
    const auto meminfo = ReadKbTable("/proc/meminfo");
    f.TotalPhys = uint64_t{si.totalram} * unit;
    f.AvailPhys = meminfo.count("MemAvailable") != 0 ? Lookup(meminfo, "MemAvailable")
                                                     : (uint64_t{si.freeram} + uint64_t{si.bufferram}) * unit;
    f.TotalVirtual = f.MaximumAddress - std::min(f.MinimumAddress, f.MaximumAddress) + 1;
    if (const uint64_t as = SoftLimitOrZero(RLIMIT_AS); as != 0) f.TotalVirtual = std::min(f.TotalVirtual, as);
    const uint64_t used = Lookup(status, "VmSize");
    f.AvailVirtual = f.TotalVirtual > used ? f.TotalVirtual - used : 0;
    f.AvailExtendedVirtual = 0;
  }

  const uint64_t physPages = SysconfOrZero(_SC_PHYS_PAGES);
  const uint64_t ticks = SysconfOrZero(_SC_CLK_TCK);
  if (page > 0 && physPages > 0) {
    f.HasBasicInfo = true;
    f.TimerResolution = ticks > 0 ? 10'000'000 / ticks : 0;
    f.NumberOfPhysicalPages = physPages;
    const PhysicalPageRange range = ReadPhysicalPageRange();
    f.LowestPhysicalPage = range.lowest;
    f.HighestPhysicalPage = range.highest;
  }

  if (status.count("VmRSS") != 0) {
    f.HasProcessCounters = true;
    f.PageFaultCount = ReadPageFaults();
    f.PeakWorkingSetSize = Lookup(status, "VmHWM");
    f.WorkingSetSize = Lookup(status, "VmRSS");
    f.PagefileUsage = Lookup(status, "VmSize");
    f.PeakPagefileUsage = Lookup(status, "VmPeak");
  }

  f.MinimumWorkingSet = 0;
  f.MaximumWorkingSet = SoftLimitOrZero(RLIMIT_RSS);
  return f;
}

std::vector<std::string> MachineInfoLines(const MachineFigures& f) {
  std::vector<std::string> out;
  if (!f.StatusError.empty()) out.push_back("GlobalMemoryStatusEx err: " + f.StatusError);
  out.push_back("System Info:");
  out.push_back("------------");
  out.push_back("Processor Count                   = " + std::to_string(f.ProcessorCount));
  out.push_back("Allocation Granularity            = " + std::to_string(f.AllocationGranularity));
  out.push_back("Available Physical Memory         = " + K(f.AvailPhys));
  out.push_back("Total Physical Memory             = " + K(f.TotalPhys));
  out.push_back("Available Virtual Memory          = " + K(f.AvailVirtual));
  out.push_back("Total Virtual Memory              = " + K(f.TotalVirtual));
  out.push_back("Total Virtual Extended Memory     = " + K(f.AvailExtendedVirtual));
  if (f.HasBasicInfo) {
    out.push_back("Maximum Increment                 = " + K(f.TimerResolution));
    out.push_back("Page Size                         = " + K(f.PageSize));
    out.push_back("Number of Physical Pages          = " + K(f.NumberOfPhysicalPages));
    out.push_back("Lowest Physical Page              = " + std::to_string(f.LowestPhysicalPage));
    out.push_back("Highest Physical Page             = " + K(f.HighestPhysicalPage));
  }
  if (f.HasProcessCounters) {
    out.push_back("Page Fault Count                  = " + K(f.PageFaultCount));
    out.push_back("Peak Working Set Size             = " + K(f.PeakWorkingSetSize));
    out.push_back("Working Set Size                  = " + K(f.WorkingSetSize));
    out.push_back("Quota Peak Paged Pool Usage       = " + K(f.QuotaPeakPagedPoolUsage));
    out.push_back("Quota Paged Pool Usage            = " + K(f.QuotaPagedPoolUsage));
    out.push_back("Quota Peak Non-Paged Pool Usage   = " + K(f.QuotaPeakNonPagedPoolUsage));
    out.push_back("Quota Non-Paged Pool Usage        = " + K(f.QuotaNonPagedPoolUsage));
    out.push_back("Pagefile Usage                    = " + K(f.PagefileUsage));
    out.push_back("Peak Pagefile Usage               = " + K(f.PeakPagefileUsage));
  }
  out.push_back("");
  out.push_back("Process Info: PID (" + std::to_string(f.ProcessId) + ")");
  out.push_back("------------------------");
  out.push_back("Minimum Address                   = " + K(f.MinimumAddress));
  out.push_back("Maximum VM Address                = " + K(f.MaximumAddress));
  out.push_back("Page Protection & Commit Size     = " + std::to_string(f.PageSize));
  out.push_back("");
  out.push_back("Quota info:");
  out.push_back("-----------");
  out.push_back("Minimum Quota                     = " + K(f.MinimumWorkingSet));
  out.push_back("Maximum Quota                     = " + K(f.MaximumWorkingSet));
  return out;
}

TMainMemCheck::TMainMemCheck(const Tdata& id, int periodSeconds)
    : TBaseThread(id), ServiceID(id.OwnerID), periodSeconds_(periodSeconds) {}

uint64_t TMainMemCheck::GetAllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer replaces the allocator, so glibc's counters would stay near zero.
  return __sanitizer_get_current_allocated_bytes();
#else
  // In use by small and medium blocks plus the blocks served by their own mapping.
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#endif
}

void TMainMemCheck::Execute() {
  TBaseThread::Execute();
  LogMachineInfo();
  std::optional<std::chrono::steady_clock::time_point> last;  // none yet: the first line is due at once
  while (!Terminated()) {
    if (last && Wake().WaitUntil(*last + std::chrono::seconds(periodSeconds_), false) != TWakeSignal::Woken::Timeout) {
      continue;
    }
    last = std::chrono::steady_clock::now();
    InternalLog(std::string(30, '-'));
    InternalLog(kMemLinePrefix + std::to_string(GetAllocatedBytes() / kKiB) + "K");
  }
}

void TMainMemCheck::LogMachineInfo() {
  try {
    for (const std::string& line : MachineInfoLines(GatherMachineFigures())) InternalLog(line);
  } catch (const std::exception& e) {
    InternalLog(std::string("Error - ") + e.what());
  } catch (...) {
    InternalLog("Error - unknown failure");
  }
}

}  // namespace calv
