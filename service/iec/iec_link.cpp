#include "iec/iec_link.h"

#include <algorithm>
#include <utility>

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

size_t TFrameAssembler::Feed(std::span<const uint8_t> bytes) {
  size_t dropped = 0;
  if (bytes.size() >= kMaxPending) {
    // Only the newest bytes can still hold the reply; the rest goes unread.
    dropped = Pending() + bytes.size() - kMaxPending;
    rx_.assign(bytes.end() - static_cast<std::ptrdiff_t>(kMaxPending), bytes.end());
    head_ = 0;
    return dropped;
  }
  // One erase per call at most: what Take consumed, and what no longer fits.
  size_t cut = head_;
  if (Pending() + bytes.size() > kMaxPending) {
    dropped = Pending() + bytes.size() - kMaxPending;
    cut += dropped;
  }
  if (cut > 0) rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(cut));
  head_ = 0;
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  return dropped;
}

std::optional<Bytes> TFrameAssembler::Take() {
  const auto out = [this](size_t length) {
    Bytes frame(rx_.begin() + static_cast<std::ptrdiff_t>(head_),
                rx_.begin() + static_cast<std::ptrdiff_t>(head_ + length));
    head_ += length;
    if (head_ == rx_.size()) Clear();
    return frame;
  };
  // Each round hands out a frame, drops junk up to the next start byte, drops one start
  // byte whose frame does not check, or waits for more bytes.
  while (Pending() >= 6) {
    const uint8_t* p = rx_.data() + head_;
    const size_t n = Pending();
    // Bytes that start no frame go in one step; the last five wait, as a frame needs six.
    size_t skip = 0;
    while (skip + 6 <= n && p[skip] != kStartFixed && p[skip] != kStartVariable) ++skip;
    head_ += skip;
    if (Pending() < 6) return std::nullopt;
    p += skip;

    if (p[0] == kStartFixed) {
      if (p[5] == kEndByte && CheckFrameSum(std::span(p + 1, 5))) return out(6);
      ++head_;
      continue;
    }
    if (p[1] != p[2] || p[3] != kStartVariable) {
      ++head_;
      continue;
    }
    const size_t total = static_cast<size_t>(p[1]) + 6;
    if (Pending() < total) return std::nullopt;
    if (p[total - 1] == kEndByte && CheckFrameSum(std::span(p + 4, total - 5))) return out(total);
    ++head_;
  }
  return std::nullopt;
}

uint8_t FrameControl(std::span<const uint8_t> frame) {
  if (frame.size() < 6) return 0;
  return frame[0] == kStartVariable ? FrameByte(frame, 4) : frame[1];
}

uint8_t FrameFunction(std::span<const uint8_t> frame) { return FrameControl(frame) & 0x0F; }

uint16_t FrameLinkAddress(std::span<const uint8_t> frame) {
  if (frame.size() < 6) return 0;
  const size_t at = frame[0] == kStartVariable ? 5 : 2;
  return static_cast<uint16_t>(FrameByte(frame, at) | FrameByte(frame, at + 1) << 8);
}

bool AnswersRequest(uint8_t requestControl, std::span<const uint8_t> frame) {
  if (frame.size() < 6) return false;
  const bool variable = frame[0] == kStartVariable;
  const uint8_t control = FrameControl(frame);
  if ((control & 0x40) != 0) return false;  // a primary station's frame
  const uint8_t function = control & 0x0F;
  switch (requestControl & 0x0F) {
    case 0:  // reset of remote link
    case 3:  // send/confirm user data
      return !variable && (function == 0 || function == 1);
    case 9:  // request status of link
      return !variable && function == 0x0B;
    case 10:  // class 1
    case 11:  // class 2
      return variable ? function == 8 : function == 9;
    default:
      return false;
  }
}

namespace {

// The control byte's bits a secondary sets as its state goes (ACD, DFC), not as its answer.
constexpr uint8_t kLinkStateBits = 0x30;

// Where a received frame's control byte and checksum are; none for a frame too short.
std::optional<std::pair<size_t, size_t>> ControlAndSum(std::span<const uint8_t> frame) {
  if (frame.size() < 6) return std::nullopt;
  return frame[0] == kStartVariable ? std::pair<size_t, size_t>{4, frame.size() - 2} : std::pair<size_t, size_t>{1, 4};
}

// The byte at an offset as the answer reads it.
uint8_t AnswerByte(std::span<const uint8_t> frame, size_t at, const std::optional<std::pair<size_t, size_t>>& cs) {
  if (cs && at == cs->first) return frame[at] & static_cast<uint8_t>(~kLinkStateBits);
  if (cs && at == cs->second) return 0;
  return frame[at];
}

}  // namespace

bool SameAnswer(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  const auto cs = ControlAndSum(a);
  for (size_t i = 0; i < a.size(); ++i) {
    if (AnswerByte(a, i, cs) != AnswerByte(b, i, cs)) return false;
  }
  return true;
}

size_t AnswerHash(std::span<const uint8_t> frame) {
  // FNV-1a over the answer's bytes.
  uint64_t h = 1469598103934665603ull;
  const auto cs = ControlAndSum(frame);
  for (size_t i = 0; i < frame.size(); ++i) {
    h ^= AnswerByte(frame, i, cs);
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h ^ frame.size());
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
