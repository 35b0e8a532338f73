#pragma once
// The master's side of the link (the primary station) as one unit: a request goes out and its
// answer comes back. Everything the link layer keeps between two requests lives here and
// nowhere else: the frame-count bit of the polls, the repetition of a request left without
// answer, the copy of an answer that a repetition brings, and which request an answer
// belongs to. The steps above it only say "send this, give me its answer"; they never see a
// copy, a late answer or a repetition, but they can ask whether anything of the kind
// happened while they read (Irregularities), and whether any of it may have cost or mixed up
// an answer of the meter's (Doubts): only a read without doubts tells a record the meter has
// not got from one the line lost.
//
// The unit does no I/O of its own: it writes and receives through a port its owner gives
// it, and takes the time from a clock that tests replace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iec/iec_link.h"
#include "iec/iec_replies.h"
#include "iec/iec_steps.h"

namespace calv::iec {

using TLinkClock = std::chrono::steady_clock;
using TLinkTime = TLinkClock::time_point;

// What the exchange needs of the link below it.
class ILinkPort {
 public:
  virtual ~ILinkPort() = default;
  // Writes a whole frame; false when the link refused it.
  virtual bool Write(const Bytes& frame) = 0;
  // Hands each chunk that arrives to `take` until it returns true, `capacity` bytes came,
  // the deadline passed or a stop; what was already waiting is taken even at the deadline.
  virtual void Receive(size_t capacity, TLinkTime deadline,
                       const std::function<bool(std::span<const uint8_t>)>& take) = 0;
  // False once the owner is stopping (or the link is taken over): no send, no wait.
  virtual bool CanGoOn() const = 0;
  virtual void Log(const std::string& line) = 0;
};

class TLinkExchange {
 public:
  // The bytes one wait takes at most: a frame is at most 261 bytes, so this leaves ample
  // room for noise and copies before it; a peer that goes on sending past it is dropped.
  static constexpr size_t kReplyCapacity = 4096;
  // The wait's own step: an answer counts when it is complete at a step not yet past the
  // time-out, so the last step that counts is the first one past it.
  static constexpr int kStepMs = 50;

  // No clock: the steady clock.
  explicit TLinkExchange(ILinkPort& port, std::function<TLinkTime()> clock = {});

  // Milliseconds to wait for an answer after each send (negative: 0).
  void SetTimeout(int ms) { timeoutMs_ = ms < 0 ? 0 : ms; }

  // Sends the frame and returns its answer, sending the same bytes once more when none came
  // within the time-out (so a repetition never changes the frame-count bit). A poll names the
  // ASDUs that answer it (none: any). None when neither send was answered, when the port
  // refused both writes, or at a stop (which is not waited out and not repeated).
  //
  // What arrived since the last exchange answers nothing any more and is passed over before
  // the frame goes out. Of what comes after it, both sends' waits included, only an answer to
  // it is taken (TReplyFilter: a poll after a reading request takes only what names that
  // request, and of its profile records none at the time of one taken already). A copy of an
  // answer taken since the last request of user data went out (the same answer, whatever the
  // link's control bits and checksum around it: SameAnswer) is passed over: a meter sends the
  // same user data twice in one read only as the copy a repetition brings, unless this frame
  // is itself a repetition to the meter (its frame-count bit the same as that of the frame
  // before), which it answers with the answer before. A fixed frame (an acknowledgement, "no
  // data") equal to the answer before is the new request's own answer, as it is when nothing
  // was repeated; after a repetition it may be the copy as well, so it is taken and counted as
  // an irregularity. A record passed over for its time is the meter's own answer when it comes
  // again after the repetition, or when nothing else came for either send; a frame of another
  // request never is.
  std::optional<Bytes> Exchange(const Bytes& frame, std::vector<TAsduAnswer> asdus = {});

  // The class-2 poll that goes next: the frame-count bit flipped from the frame with FCV
  // set sent last (after a reset, FCB 1).
  uint8_t NextPoll() const;
  // The polls that end a record phase from here (5Bh then 7Bh after a 7Bh, else 7Bh alone),
  // and the extra poll at the end of an event group (7Bh after FCB 0, else none).
  std::vector<uint8_t> ClosingPolls() const;
  std::optional<uint8_t> GroupEndPoll() const;

  // Things that went otherwise than asked, counted since the unit was made: a repetition, a
  // frame passed over (a copy, an answer to nobody, another station's or another request's
  // frame), bytes dropped for want of room, an answer that may be a late or repeated one.
  // A reader notes the count before a read and compares it after.
  uint64_t Irregularities() const { return irregular_; }
  // Of those, the ones after which an answer taken may not be the meter's answer to its poll,
  // or an answer of the meter may have been lost: a frame passed over that is no copy of an
  // answer taken in this read or the one before, and not the meter's own answer at last;
  // bytes dropped; an answer taken while an earlier request's may still come. A repetition is
  // none (the meter answers it with the answer it gave the first send, if it had that one),
  // and neither is a copy passed over nor another station's frame. Only a record phase that
  // ran without them says which records the meter has not got.
  uint64_t Doubts() const { return doubts_; }

 private:
  // Takes what is already waiting; none of it is an answer.
  void PassOverWaiting();
  // Waits until `deadline` for an answer to the frame sent; what is not one is passed over.
  std::optional<Bytes> Await(TLinkTime deadline);
  // Whether a checked frame is taken as the answer; one that is not is logged.
  bool Consider(const Bytes& frame);
  void PassOver(const Bytes& frame, const std::string& why);
  void Feed(std::span<const uint8_t> chunk);
  // Notes the control byte of the frame written, for the frame-count bit.
  void Sent(uint8_t control);
  // An answer taken in this read (`thisReadOnly`) or in the read before.
  bool TakenBefore(const Bytes& frame, bool thisReadOnly) const;

  ILinkPort& port_;
  std::function<TLinkTime()> clock_;
  int timeoutMs_ = 0;
  TFrameAssembler rx_;
  TReplyFilter filter_;

  TPollSequence fcb_;
  // The FCB of the frame with FCV set sent last; none before one went out and after a
  // reset, when the meter takes any FCB as new.
  std::optional<bool> lastFcb_;
  // The frame awaiting its answer is, to the meter, a repetition of the one before it.
  bool meterRepeat_ = false;

  // The answer taken last, and whether a fixed frame like it may still come that answers
  // nothing new: its copy after a repetition, or a late answer to a request left without one.
  std::optional<Bytes> lastAnswer_;
  bool copyMayCome_ = false;
  // A request went out without its answer coming: the answer may still come, and may be
  // taken for that of the next request.
  bool lateMayCome_ = false;
  // The user data taken since the last request of user data went out (a read), and in the
  // read before it, by their hashes (AnswerHash): at most kReadAnswers each.
  static constexpr size_t kReadAnswers = 1024;
  std::vector<size_t> thisRead_, readBefore_;
  // The frame awaiting its answer went out a second time; the records passed over for their
  // time while it is awaited.
  bool repeated_ = false;
  std::vector<Bytes> strays_;

  uint64_t irregular_ = 0;
  uint64_t doubts_ = 0;
};

}  // namespace calv::iec
