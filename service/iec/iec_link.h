#pragma once
// Link layer of the meter protocol (FT1.2 frames, unbalanced mode) as pure functions:
// building the frames the master sends, checking their sums, and taking frames out of a
// byte stream. Nothing here reads a transport or keeps a frame-count bit; the caller names
// the control byte of every frame it sends (see iec_steps.h for the sequences).
//
// Received frames are handed around whole, start byte included, so every check reads the
// offsets of the frame layout directly (offset 0 = 10h or 68h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace calv::iec {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kStartFixed = 0x10;
inline constexpr uint8_t kStartVariable = 0x68;
inline constexpr uint8_t kEndByte = 0x16;
inline constexpr uint8_t kSingleCharAck = 0xE5;

// Control bytes the master sends (PRM set).
inline constexpr uint8_t kRequestLinkStatus = 0x49;  // FCV 0
inline constexpr uint8_t kResetRemoteLink = 0x40;    // FCV 0
inline constexpr uint8_t kSendUserData = 0x53;       // FCV 1, FCB 0
inline constexpr uint8_t kPollFcb0 = 0x5B;           // class 2 request, FCB 0
inline constexpr uint8_t kPollFcb1 = 0x7B;           // class 2 request, FCB 1

// Control field of replies as the master tests it: masked with 4Fh (direction bit and
// function kept; ACD, DFC and bit 7 ignored).
inline constexpr uint8_t kReplyMask = 0x4F;
inline constexpr uint8_t kReplyAck = 0x00;
inline constexpr uint8_t kReplyLinkStatus = 0x0B;
inline constexpr uint8_t kReplyUserData = 0x08;

// Bits of the frame-count protocol in a primary control byte.
inline constexpr uint8_t kFcbBit = 0x20;
inline constexpr uint8_t kFcvBit = 0x10;

// Arithmetic sum of the bytes modulo 256.
uint8_t FrameChecksum(std::span<const uint8_t> bytes);

// 10h C A-low A-high CS 16h. Link addresses above 65535 keep their low 16 bits.
Bytes BuildFixedFrame(uint8_t control, int32_t linkAddress);

// 68h L L 68h, user data = C A-low A-high, the ASDU bytes, CS, 16h. L is one byte.
Bytes BuildUserDataFrame(uint8_t control, int32_t linkAddress, std::span<const uint8_t> asdu);

// A send/confirm frame (C = 53h) whose ASDU is type, variable structure qualifier, cause,
// common address (low 16 bits, low byte first) and the object bytes.
Bytes BuildVariableFrame(int32_t linkAddress, int32_t commonAddress, uint8_t type, uint8_t cause, uint8_t vsq,
                         std::span<const uint8_t> objects);

// Control field, link function (its bits 0-3) and link address (low byte first) of a
// frame; 0 for a frame too short to carry them.
uint8_t FrameControl(std::span<const uint8_t> frame);
uint8_t FrameFunction(std::span<const uint8_t> frame);
uint16_t FrameLinkAddress(std::span<const uint8_t> frame);

// Whether a frame can be the secondary station's answer to a request with this control byte:
// it comes from a secondary (PRM clear) and its function answers the request's: a reset or
// send/confirm is answered by a confirmation (fixed, ACK 0 or NACK 1), a link-status request
// by the status of link (fixed, 0Bh), a class-2 poll by user data (variable, 8) or "no data"
// (fixed, 9). Our own request echoed by a half-duplex line answers nothing.
bool AnswersRequest(uint8_t requestControl, std::span<const uint8_t> frame);

// Whether two received frames carry the same answer: the same bytes but for the control
// byte's access-demand and data-flow bits (ACD, DFC) and the checksum, which the meter's link
// sets around an answer and may set otherwise when it sends the answer again. A hash of a
// frame's answer in the same terms.
bool SameAnswer(std::span<const uint8_t> a, std::span<const uint8_t> b);
size_t AnswerHash(std::span<const uint8_t> frame);

// Checksum test of a received frame part (the bytes after the start byte):
// fewer than 5 bytes: false; exactly 5 (a fixed frame from C to the end byte): the sum of
// the first three equals the fourth; more: the sum of all but the last equals the last.
bool CheckFrameSum(std::span<const uint8_t> bytes);

// Reassembly of received bytes. Feed what the transport delivered; Take hands out at most
// one checked frame per call, as soon as all its bytes are in. A frame is taken only when
// its start, length, checksum and end byte all hold; bytes that start no frame are dropped
// in one step, and a start byte whose frame does not check costs that one byte. A lone E5h
// is no frame: it sits in the buffer until the buffer is cleared.
//
// Work is linear in the bytes fed: the buffer keeps an offset instead of erasing from its
// front, and it never holds more than kMaxPending bytes; a peer that sends more than that
// without a frame the caller takes loses the oldest of them.
class TFrameAssembler {
 public:
  // The longest frame: a variable one with 255 user-data bytes.
  static constexpr size_t kMaxFrame = 255 + 6;
  static constexpr size_t kMaxPending = 4 * kMaxFrame;

  // Returns how many of the bytes held before (or of these) were dropped to stay in bounds.
  size_t Feed(std::span<const uint8_t> bytes);
  std::optional<Bytes> Take();
  void Clear() {
    rx_.clear();
    head_ = 0;
  }
  size_t Pending() const { return rx_.size() - head_; }

 private:
  Bytes rx_;
  size_t head_ = 0;  // bytes before it are consumed
};

// Byte at an offset of a frame, 0 past its end, so that a check on a short frame simply fails.
inline uint8_t FrameByte(std::span<const uint8_t> frame, size_t offset) {
  return offset < frame.size() ? frame[offset] : 0;
}
// 32-bit value stored low byte first at an offset of a frame (missing bytes read as 0).
uint32_t FrameU32(std::span<const uint8_t> frame, size_t offset);

// True when the cause byte's low 7 bits equal the expected cause: the negative-confirmation
// bit (6) takes part in the comparison, only the test bit (7) is ignored.
bool IsCause(uint8_t cause, uint8_t expected);

// An acknowledgement: at least 6 bytes and the byte at offset 1, masked, is 0. (On a
// variable frame offset 1 is its length byte; the check is kept as the meters expect it.)
bool IsAcknowledgement(std::span<const uint8_t> frame);

// Log lines of one exchange: the frame sent, and the frame received without its start byte.
std::string SentLine(std::span<const uint8_t> frame);
std::string GotLine(std::span<const uint8_t> frame);
inline constexpr const char* kSendErrorLine = "  ** Error sending data... **";

}  // namespace calv::iec
