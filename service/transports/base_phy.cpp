#include "transports/base_phy.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace calv {

TBasePhy::TBasePhy(TPhyLogType log) : InternalLog(std::move(log)) {}

TBasePhy::~TBasePhy() = default;

bool TBasePhy::Connect() {
  std::lock_guard lock(FLock);
  if (!connected.load()) RxData.clear();
  connected.store(true);
  return true;
}

std::vector<uint8_t> TBasePhy::Read() {
  std::vector<uint8_t> out;
  if (!connected.load()) return out;
  std::lock_guard lock(FLock);
  out.swap(RxData);
  return out;
}

bool TBasePhy::Write(const std::vector<uint8_t>& data) {
  std::lock_guard lock(FLock);
  if (connected.load()) RxData.insert(RxData.end(), data.begin(), data.end());
  return connected.load();
}

void TBasePhy::Disconnect() {
  std::lock_guard lock(FLock);
  connected.store(false);
}

bool TBasePhy::GetProbeInfo(Tprobeinfo& info) {
  info = Tprobeinfo{};
  return false;
}

void TBasePhy::GetProbeBasicInfo(Tprobeinfo& info) {
  info.DeviceName.clear();
  info.Address.clear();
  info.Comments.clear();
}

std::string TBasePhy::Sanitized(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = ' ';
  }
  return out;
}

void TBasePhy::Log(const std::string& line) const {
  if (InternalLog) InternalLog(line);
}

bool TBasePhy::Pause(int ms) const {
  // Short steps keep a stopping owner from waiting out a guard time or a connect pause.
  constexpr int kStepMs = 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (IsCancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, kStepMs)));
  }
}

TRefusedPhy::TRefusedPhy(TPhyLogType log, std::string reason)
    : TBasePhy(std::move(log)), reason_(std::move(reason)) {}

bool TRefusedPhy::PhyExists() {
  Log("No physical connection - " + reason_);
  return false;
}

}  // namespace calv
