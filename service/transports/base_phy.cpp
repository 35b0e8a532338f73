#include "transports/base_phy.h"

#include <algorithm>
#include <chrono>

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

TRxResult TBasePhy::Receive(const net::RxRequest& request) {
  TRxResult r;
  if (!connected.load()) {
    r.end = net::RxEnd::Closed;
    return r;
  }
  {
    std::lock_guard lock(FLock);
    // The bytes are our own, written before: what does not fit stays for the next receive.
    const size_t n = std::min(RxData.size(), request.capacity);
    r.bytes.assign(RxData.begin(), RxData.begin() + static_cast<std::ptrdiff_t>(n));
    RxData.erase(RxData.begin(), RxData.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (!r.bytes.empty() && request.complete && request.complete(r.bytes)) {
    r.end = net::RxEnd::Complete;
  } else if (r.bytes.size() >= request.capacity) {
    r.end = net::RxEnd::Full;
  } else {
    // Nothing more can come while this thread waits: the wait only keeps the caller's time.
    r.end = Pause(static_cast<int>(PollTimeoutMs(request.deadline))) ? net::RxEnd::Deadline : net::RxEnd::Stop;
  }
  return r;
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

bool TBasePhy::Stopping() const {
  const TWakeSignal* wake = wake_.load();
  return wake != nullptr && wake->StopRequested();
}

TWakeSignal& TBasePhy::WakeSignal() const {
  // Nobody raises or nudges this one, so any number of threads may wait on it.
  static TWakeSignal never;
  TWakeSignal* wake = wake_.load();
  return wake != nullptr ? *wake : never;
}

bool TBasePhy::Pause(std::chrono::milliseconds wait) const {
  // A nudge (the owner looking at its state again) does not end a transport's wait.
  return WakeSignal().WaitFor(std::max(wait, std::chrono::milliseconds(0)), false) != TWakeSignal::Woken::Stop;
}

TRxResult TBasePhy::ReceiveFrom(int fd, const net::RxRequest& request, int& error) {
  TRxResult r;
  r.end = net::ReceiveBounded(fd, WakeSignal(), request, r.bytes, &error);
  if (r.end == net::RxEnd::Full) {
    Log("Receive limit of " + std::to_string(request.capacity) + " bytes reached - link dropped");
    Disconnect();
  }
  return r;
}

TRefusedPhy::TRefusedPhy(TPhyLogType log, std::string reason) : TBasePhy(std::move(log)), reason_(std::move(reason)) {
  NoteFailure(reason_);
}

bool TRefusedPhy::PhyExists() {
  Log("No physical connection - " + reason_);
  return false;
}

}  // namespace calv
