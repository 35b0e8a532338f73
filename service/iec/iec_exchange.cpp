#include "iec/iec_exchange.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/base_thread.h"

namespace calv::iec {

namespace {

bool IsReset(uint8_t control) { return (control & kFcvBit) == 0 && (control & 0x0F) == 0; }

}  // namespace

TLinkExchange::TLinkExchange(ILinkPort& port, std::function<TLinkTime()> clock)
    : port_(port), clock_(clock ? std::move(clock) : [] { return TLinkClock::now(); }) {}

uint8_t TLinkExchange::NextPoll() const {
  TPollSequence next = fcb_;
  return next.Next();
}

std::vector<uint8_t> TLinkExchange::ClosingPolls() const {
  TPollSequence next = fcb_;
  return next.ClosingPolls();
}

std::optional<uint8_t> TLinkExchange::GroupEndPoll() const {
  TPollSequence next = fcb_;
  return next.GroupEndPoll();
}

std::optional<Bytes> TLinkExchange::Exchange(const Bytes& frame, std::vector<TAsduAnswer> asdus) {
  if (!port_.CanGoOn()) return std::nullopt;
  std::optional<Bytes> answer;
  int written = 0;
  try {
    PassOverWaiting();
    // A request of user data starts a read: the answers of the read before are copies only
    // if they come again now.
    if (!frame.empty() && frame[0] == kStartVariable) {
      readBefore_ = std::move(thisRead_);
      thisRead_.clear();
    }
    strays_.clear();
    const uint8_t control = FrameControl(frame);
    meterRepeat_ = (control & kFcvBit) != 0 && lastFcb_ && *lastFcb_ == ((control & kFcbBit) != 0);
    filter_.Expect(frame, std::move(asdus));
    for (int send = 0; send < 2 && !answer; ++send) {
      repeated_ = send > 0;
      if (send > 0) ++irregular_;
      // What came of an answer after its wait ended stays: the answer to the first send may
      // be whole only in the repetition's wait, and is taken there as well as its copy.
      // The time-out counts from before the write, which on a serial line takes its time.
      const TLinkTime noted = clock_();
      if (port_.Write(frame)) {
        ++written;
        port_.Log(SentLine(frame));
        Sent(control);
        // Polled every 50 ms, an answer was taken up to the first poll past the time-out;
        // taken on arrival, it is taken as soon as it is complete, within that same limit.
        answer = Await(noted + std::chrono::milliseconds((timeoutMs_ / kStepMs + 1) * kStepMs));
      } else {
        port_.Log(kSendErrorLine);
      }
      if (!port_.CanGoOn()) break;
    }
  } catch (const std::exception& e) {
    port_.Log(e.what());
    answer.reset();
  }
  // A record passed over for its time, and nothing else, came while both sends were awaited:
  // it is the meter's answer (on a line slower than the time-out, its copy for the repetition
  // comes only after the second wait). The reader decides what its time is worth.
  if (!answer && !strays_.empty() && port_.CanGoOn()) answer = strays_.front();
  filter_.Done();
  // A record passed over for its time that did not turn out to be the meter's answer, nor is
  // a copy of an answer taken, came from somewhere else: the line delivers what it should not.
  for (const Bytes& stray : strays_) {
    if ((!answer || !SameAnswer(stray, *answer)) && !TakenBefore(stray, false)) ++doubts_;
  }
  strays_.clear();
  // What comes from here on answers no request, so it is never a repetition's own answer.
  const bool meterRepeat = std::exchange(meterRepeat_, false);
  if (!answer) {
    // Each request written may still be answered, after the next one went out.
    if (written > 0) lateMayCome_ = true;
    return std::nullopt;
  }
  const bool likeTheLast = lastAnswer_ && SameAnswer(*answer, *lastAnswer_);
  // An answer that may be a late one, or the copy of the one before: its bytes are right
  // only if the request before had the same answer.
  if (lateMayCome_) {
    ++irregular_;
    ++doubts_;
  } else if (likeTheLast && copyMayCome_ && !meterRepeat) {
    ++irregular_;
  }
  copyMayCome_ = written > 1 || lateMayCome_ || (likeTheLast && copyMayCome_);
  lateMayCome_ = false;
  lastAnswer_ = answer;
  if ((*answer)[0] == kStartVariable && thisRead_.size() < kReadAnswers) thisRead_.push_back(AnswerHash(*answer));
  filter_.Taken(*answer);
  port_.Log(GotLine(*answer));
  return answer;
}

bool TLinkExchange::TakenBefore(const Bytes& frame, bool thisReadOnly) const {
  if (frame[0] != kStartVariable) return false;
  const size_t hash = AnswerHash(frame);
  const auto in = [hash](const std::vector<size_t>& read) {
    return std::find(read.begin(), read.end(), hash) != read.end();
  };
  return in(thisRead_) || (!thisReadOnly && in(readBefore_));
}

void TLinkExchange::PassOverWaiting() {
  while (auto f = rx_.Take()) Consider(*f);
  port_.Receive(kReplyCapacity, clock_(), [this](std::span<const uint8_t> chunk) {
    Feed(chunk);
    while (auto f = rx_.Take()) Consider(*f);
    return false;
  });
  // The start of a frame not complete yet answers nothing either.
  rx_.Clear();
}

std::optional<Bytes> TLinkExchange::Await(TLinkTime deadline) {
  std::optional<Bytes> answer;
  port_.Receive(kReplyCapacity, deadline, [&](std::span<const uint8_t> chunk) {
    Feed(chunk);
    while (auto f = rx_.Take()) {
      if (Consider(*f)) {
        answer = std::move(*f);
        return true;
      }
    }
    return false;
  });
  return answer;
}

bool TLinkExchange::Consider(const Bytes& frame) {
  const TReplyVerdict verdict = filter_.Check(frame);
  if (lastAnswer_ && SameAnswer(frame, *lastAnswer_) && !meterRepeat_) {
    const bool userData = frame[0] == kStartVariable;
    if (userData || (copyMayCome_ && verdict != TReplyVerdict::Taken)) {
      copyMayCome_ = false;
      PassOver(frame, "a copy of the answer before");
      return false;
    }
  }
  // The late original or copy of an answer taken earlier in this read; the answer before is
  // the meter's answer again only to a poll it takes for a repetition.
  if (TakenBefore(frame, true) && !(meterRepeat_ && lastAnswer_ && SameAnswer(frame, *lastAnswer_))) {
    PassOver(frame, "the late original or copy of an earlier answer");
    return false;
  }
  if (verdict == TReplyVerdict::Taken) return true;
  if (verdict == TReplyVerdict::Stray) {
    // The meter answers the repetition with what it answered the first send: a record that
    // came once already while this frame is awaited is its answer, whatever its time.
    const bool seen =
        std::any_of(strays_.begin(), strays_.end(), [&](const Bytes& stray) { return SameAnswer(stray, frame); });
    if (repeated_ && seen) return true;
    if (!seen) strays_.push_back(frame);
  } else if (verdict != TReplyVerdict::OtherAddress && !TakenBefore(frame, false)) {
    ++doubts_;
  }
  ++irregular_;
  port_.Log(filter_.Line(verdict, frame));
  return false;
}

void TLinkExchange::PassOver(const Bytes& frame, const std::string& why) {
  ++irregular_;
  port_.Log("  Not taken << " + TBaseThread::Debug_txt(Bytes(frame.begin() + 1, frame.end())) + "(" + why + ")");
}

void TLinkExchange::Feed(std::span<const uint8_t> chunk) {
  if (const size_t lost = rx_.Feed(chunk)) {
    ++irregular_;
    ++doubts_;
    port_.Log("  Dropped " + std::to_string(lost) + " bytes of no frame");
  }
}

void TLinkExchange::Sent(uint8_t control) {
  fcb_.Sent(control);
  if ((control & kFcvBit) != 0) {
    lastFcb_ = (control & kFcbBit) != 0;
  } else if (IsReset(control)) {
    lastFcb_.reset();
  }
}

}  // namespace calv::iec
