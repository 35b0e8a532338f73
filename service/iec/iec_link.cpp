#include "iec/iec_link.h"

#include <algorithm>

#include "base/base_thread.h"

namespace calv::iec {

uint8_t FrameChecksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(sum & 0xFF);
}

Bytes BuildFixedFrame(uint8_t control, int32_t linkAddress) {
  const auto a = static_cast<uint32_t>(linkAddress);
  const auto lo = static_cast<uint8_t>(a & 0xFF);
  const auto hi = static_cast<uint8_t>((a >> 8) & 0xFF);
  const uint8_t sum[] = {control, lo, hi};
  return Bytes{kStartFixed, control, lo, hi, FrameChecksum(sum), kEndByte};
}

Bytes BuildUserDataFrame(uint8_t control, int32_t linkAddress, std::span<const uint8_t> asdu) {
  const auto a = static_cast<uint32_t>(linkAddress);
  Bytes user;
  user.reserve(3 + asdu.size());
  user.push_back(control);
  user.push_back(static_cast<uint8_t>(a & 0xFF));
  user.push_back(static_cast<uint8_t>((a >> 8) & 0xFF));
  user.insert(user.end(), asdu.begin(), asdu.end());
  const auto len = static_cast<uint8_t>(user.size() & 0xFF);
  Bytes f(user.size() + 6);
  f[0] = kStartVariable;
  f[1] = len;
  f[2] = len;
  f[3] = kStartVariable;
  std::copy(user.begin(), user.end(), f.begin() + 4);
  f[f.size() - 2] = FrameChecksum(user);
  f[f.size() - 1] = kEndByte;
  return f;
}

Bytes BuildVariableFrame(int32_t linkAddress, int32_t commonAddress, uint8_t type, uint8_t cause, uint8_t vsq,
                         std::span<const uint8_t> objects) {
  const auto ca = static_cast<uint32_t>(commonAddress);
  Bytes asdu{type, vsq, cause, static_cast<uint8_t>(ca & 0xFF), static_cast<uint8_t>((ca >> 8) & 0xFF)};
  asdu.insert(asdu.end(), objects.begin(), objects.end());
  return BuildUserDataFrame(kSendUserData, linkAddress, asdu);
}

bool CheckFrameSum(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  if (bytes.size() == 5) return FrameChecksum(bytes.first(3)) == bytes[3];
  return FrameChecksum(bytes.first(bytes.size() - 1)) == bytes.back();
}

void TFrameAssembler::Feed(std::span<const uint8_t> bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }

std::optional<Bytes> TFrameAssembler::Take() {
  // Each round either hands out a frame, drops one byte, or waits for more bytes.
  while (rx_.size() > 5) {
    size_t skip = 0;
    while (rx_.size() - skip >= 6 && rx_[skip] != kStartFixed && rx_[skip] != kStartVariable) ++skip;
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(skip));
    if (rx_.size() < 6) return std::nullopt;

    if (rx_[0] == kStartFixed) {
      if (CheckFrameSum(std::span(rx_).subspan(1, 5))) {
        Bytes frame(rx_.begin(), rx_.begin() + 6);
        rx_.erase(rx_.begin(), rx_.begin() + 6);
        return frame;
      }
      rx_.erase(rx_.begin());
      continue;
    }
    if (rx_[0] != kStartVariable) return std::nullopt;  // fewer than 6 bytes behind a non-start byte
    if (rx_[1] != rx_[2] || rx_[3] != kStartVariable) {
      rx_.erase(rx_.begin());
      continue;
    }
    const size_t total = static_cast<size_t>(rx_[1]) + 6;
    if (rx_.size() < total) return std::nullopt;
    if (CheckFrameSum(std::span(rx_).subspan(4, total - 5))) {
      Bytes frame(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
      return frame;
    }
    rx_.erase(rx_.begin());
  }
  return std::nullopt;
}

uint32_t FrameU32(std::span<const uint8_t> frame, size_t offset) {
  return static_cast<uint32_t>(FrameByte(frame, offset)) | static_cast<uint32_t>(FrameByte(frame, offset + 1)) << 8 |
         static_cast<uint32_t>(FrameByte(frame, offset + 2)) << 16 |
         static_cast<uint32_t>(FrameByte(frame, offset + 3)) << 24;
}

bool IsCause(uint8_t cause, uint8_t expected) { return (cause & 0x7F) == expected; }

bool IsAcknowledgement(std::span<const uint8_t> frame) {
  return frame.size() >= 6 && (frame[1] & kReplyMask) == kReplyAck;
}

std::string SentLine(std::span<const uint8_t> frame) {
  return "  Sent >> " + TBaseThread::Debug_txt(Bytes(frame.begin(), frame.end()));
}

std::string GotLine(std::span<const uint8_t> frame) {
  return "  Got << " + TBaseThread::Debug_txt(frame.empty() ? Bytes{} : Bytes(frame.begin() + 1, frame.end()));
}

}  // namespace calv::iec
