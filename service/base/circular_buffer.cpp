#include "base/circular_buffer.h"

#include "base/helper_wrapper.h"

#include <algorithm>

namespace calv {

TCircularBuffer::TCircularBuffer(int size, TDateTime start)
    : FBuffer(size > 0 ? size : 1), FSize(size > 0 ? size : 1), StartTS(start) {
  ClearData();
}

std::string TCircularBuffer::CleanLine(const std::string& line) {
  if (line.empty()) return " ";
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const unsigned char c = line[i];
    // Decode one UTF-8 sequence; a malformed byte counts as one character.
    size_t len = 1;
    uint32_t cp = c;
    if (c >= 0xC0 && c < 0xE0) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c < 0xF0) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c < 0xF8) { len = 4; cp = c & 0x07; }
    else if (c >= 0x80) { len = 1; cp = 0xFFFD; }
    if (i + len > n) { len = 1; cp = 0xFFFD; }
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = line[i + k];
      if ((cc & 0xC0) != 0x80) { len = 1; cp = 0xFFFD; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp >= 32 && cp <= 168) {
      out.append(line, i, len);
    } else {
      // Characters beyond the 16-bit plane took two code units in the original system.
      out.append(cp > 0xFFFF ? 2 : 1, ' ');
    }
    i += len;
  }
  return out;
}

void TCircularBuffer::Store(const std::string& cleaned) {
  if (closed_) return;
  TSBuffer& slot = FBuffer[Findex];
  slot.S = cleaned;
  // Taken under the lock, so counters follow the order of the slots. A line of the very first
  // millisecond counts 1: 0 marks an empty slot, and such a line would never be read back.
  lastTS_ = std::max(lastTS_ + 1, MilliSecondsBetween(StartTS, Now()));
  slot.TS = lastTS_;
  Findex = (Findex + 1) % FSize;
}

void TCircularBuffer::OverWrite(const std::string& line) {
  const std::string cleaned = CleanLine(line);
  std::lock_guard lock(mutex_);
  Store(cleaned);
}

void TCircularBuffer::AddStampedLine(const std::string& line) {
  const std::string cleaned = CleanLine(THelperWrapper().SafeDatetimetostr(Now()) + " : " + line);
  std::lock_guard lock(mutex_);
  Store(cleaned);
}

void TCircularBuffer::AddStampedLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const std::string stamp = THelperWrapper().SafeDatetimetostr(Now()) + " : ";
  std::vector<std::string> cleaned;
  cleaned.reserve(lines.size());
  for (const auto& line : lines) cleaned.push_back(CleanLine(stamp + line));
  std::lock_guard lock(mutex_);
  for (const auto& line : cleaned) Store(line);
}

void TCircularBuffer::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TCircularBuffer::ReadFromTimestamp(int64_t& counter, std::vector<std::string>* lines) const {
  if (lines == nullptr) return false;
  std::lock_guard lock(mutex_);
  int taken = 0;
  int64_t last = 0;
  for (int k = 0; k < FSize && taken < kMaxLinesPerRead; ++k) {
    const TSBuffer& slot = FBuffer[(Findex + k) % FSize];
    if (slot.TS <= counter || slot.TS <= 0) continue;
    lines->push_back(slot.S);
    last = slot.TS;
    ++taken;
  }
  if (taken == 0) return false;
  // The next read goes on after the last line given, not after the newest one stored.
  counter = last;
  return true;
}

void TCircularBuffer::ClearData() {
  std::lock_guard lock(mutex_);
  for (auto& slot : FBuffer) slot.TS = 0;
  Findex = 0;
}

}  // namespace calv
