#pragma once
// The master's side of the simulated line for the tests: a TCP or terminal link that sends
// frames built by the codec and reassembles the replies, and a small reader that opens a
// session and reads with the codec's step logic.

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "iec/iec.h"
#include "metersim/server.h"

namespace calv::metersim::test {

using iec::Bytes;
using namespace std::chrono_literals;

// A reply that should come is waited for this long at most; it only bounds a failing test.
inline constexpr std::chrono::milliseconds kReplyWait = 10s;

class SimLink {
 public:
  static SimLink Tcp(int port) {
    SimLink l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) l.Close();
    return l;
  }
  static SimLink Pty(const std::string& path) {
    SimLink l;
    l.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.fd_ >= 0) {
      termios tio{};
      ::tcgetattr(l.fd_, &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(l.fd_, TCSANOW, &tio);
    }
    return l;
  }

  SimLink(SimLink&& o) noexcept : fd_(o.fd_), rx_(std::move(o.rx_)), reads_(o.reads_) { o.fd_ = -1; }
  SimLink& operator=(SimLink&&) = delete;
  ~SimLink() { Close(); }

  bool Open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& frame) { return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()); }

  // Whatever arrives within `wait` (stops early once `until` bytes are in).
  Bytes ReadRaw(std::chrono::milliseconds wait, size_t until = SIZE_MAX) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!Readable(left)) break;
      uint8_t buf[1024];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      ++reads_;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Sends a frame and waits for the first whole frame of the reply, as the reader does
  // (anything left from before is thrown away first).
  std::optional<Bytes> Exchange(const Bytes& frame, std::chrono::milliseconds wait = kReplyWait) {
    rx_.Clear();
    if (!Send(frame)) return std::nullopt;
    return Receive(wait);
  }
  std::optional<Bytes> Receive(std::chrono::milliseconds wait = kReplyWait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto f = rx_.Take()) return f;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left)) return std::nullopt;
      uint8_t buf[1024];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      ++reads_;
      rx_.Feed(std::span(buf, static_cast<size_t>(n)));
    }
  }
  size_t Pending() const { return rx_.Pending(); }
  int Reads() const { return reads_; }

 private:
  SimLink() = default;
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN) != 0;
  }

  int fd_ = -1;
  iec::TFrameAssembler rx_;
  int reads_ = 0;
};

// Exchanges that the simulated meter answers with silence end the wait once the server has
// handled the frame: nothing is then on its way.
inline std::optional<Bytes> ExchangeExpectingSilence(SimLink& link, TMeterSimServer& server, const Bytes& frame) {
  const size_t before = server.ExchangeCount();
  link.Send(frame);
  server.WaitForExchanges(before + 1, kReplyWait);
  return link.Receive(50ms);
}

// A reader over the link with the codec's step logic, for one meter.
class SimReader {
 public:
  SimReader(SimLink& link, TContador meter) : link_(link), meter_(std::move(meter)) {}

  std::optional<Bytes> Send(const Bytes& frame) {
    sent_.push_back(frame[0] == iec::kStartFixed ? frame[1] : frame[7]);
    return link_.Exchange(frame);
  }
  std::optional<Bytes> Poll(uint8_t control) { return Send(iec::BuildFixedFrame(control, meter_.direnlace)); }

  bool OpenSession() {
    iec::TSessionOpening open(meter_);
    while (!open.Finished()) {
      const iec::TSessionStep& s = open.Current();
      std::optional<Bytes> reply;
      if (s.frame) reply = Send(*s.frame);
      const iec::TStepOutcome o = open.Advance(reply);
      log_.insert(log_.end(), o.log.begin(), o.log.end());
    }
    return open.Opened();
  }

  // One day of a profile with the codec's request period, or with `periodEnd` in its place.
  // The day is complete when the meter ended it with every record of the period.
  struct Day {
    bool ok = false;
    TDateTime latest = 0;
    iec::TProfileDayBuffer buffer{iec::TCurveKind::Hourly, 0, 0, 0};
    std::vector<iec::TProfileRecord> records;
  };
  Day ReadIntervalDay(iec::TCurveKind kind, TDateTime day, std::optional<TDateTime> periodEnd = std::nullopt) {
    Day out;
    auto [from, to] = iec::ProfileRequestWindow(kind, day);
    if (periodEnd) to = *periodEnd;
    out.buffer = iec::TProfileDayBuffer(kind, from, to, to + 1);
    const iec::TTimeA ts = iec::EncodeTimeA(false, from), te = iec::EncodeTimeA(false, to);
    const Bytes request = kind == iec::TCurveKind::Hourly
                              ? iec::BuildHourlyRequest(meter_.direnlace, meter_.pm, ts, te)
                              : iec::BuildQuarterHourlyRequest(meter_.direnlace, meter_.pm, ts, te);
    const auto ack = Send(request);
    if (!ack || !iec::IsAcknowledgement(*ack)) return out;
    iec::TPollSequence poll;
    const auto conf = Poll(poll.Next());
    if (!conf || !iec::IsProfileConfirmation(*conf, iec::kTypeReadIntervals)) return out;
    iec::TPhaseEnd end = iec::TPhaseEnd::NoAnswer;
    while (true) {
      const auto reply = Poll(poll.Next());
      if (!reply) break;
      const iec::TProfileRecord r = iec::DecodeIntervalRecord(*reply);
      if (r.verdict != iec::TRecordVerdict::Good) {
        if (r.parsingError) log_.push_back(iec::kParsingErrorLine);
        end = r.verdict == iec::TRecordVerdict::Bad         ? iec::TPhaseEnd::BadRecord
              : iec::IsEndOfData(*reply, iec::kTypeReadIntervals) ? iec::TPhaseEnd::EndOfData
                                                                 : iec::TPhaseEnd::NotEnded;
        break;
      }
      out.records.push_back(r);
      out.buffer.Put(r, r.when);
    }
    for (uint8_t c : poll.ClosingPolls()) Poll(c);
    const auto ends = iec::IntervalEnds(kind, from, to, "Europe/Madrid");
    out.ok = !out.buffer.Empty() && end == iec::TPhaseEnd::EndOfData && out.buffer.Missing(ends).empty();
    out.latest = std::max(out.buffer.Latest(), ends.empty() ? to : ends.back().when);
    return out;
  }

  // The daily record of a day (none when the day gives no good record).
  std::optional<iec::TProfileRecord> ReadDailyDay(TDateTime day) {
    const auto ack = Send(iec::BuildProfileRequest(iec::TCurveKind::Daily, meter_.direnlace, meter_.pm, day));
    if (!ack || !iec::IsAcknowledgement(*ack)) return std::nullopt;
    iec::TPollSequence poll;
    const auto conf = Poll(poll.Next());
    if (!conf || !iec::IsProfileConfirmation(*conf, iec::kTypeReadDaily)) return std::nullopt;
    const auto reply = Poll(poll.Next());
    Poll(iec::kPollFcb1);
    if (!reply) return std::nullopt;
    const iec::TProfileRecord r = iec::DecodeDailyRecord(*reply);
    if (r.verdict != iec::TRecordVerdict::Good) return std::nullopt;
    return r;
  }

  std::vector<iec::TClosureRecord> ReadClosures(int contract, TDateTime from, TDateTime to) {
    std::vector<iec::TClosureRecord> out;
    Poll(iec::kPollFcb1);
    const auto ack = Send(iec::BuildClosuresRequest(meter_.direnlace, meter_.pm, iec::EncodeTimeA(false, from),
                                                    iec::EncodeTimeA(false, to), contract));
    if (!ack || !iec::IsAcknowledgement(*ack)) return out;
    iec::TPollSequence poll;
    const auto conf = Poll(poll.Next());
    if (!conf || !iec::IsClosuresConfirmation(*conf)) return out;
    while (true) {
      const auto reply = Poll(poll.Next());
      const auto rec = reply ? iec::DecodeClosureRecord(*reply) : std::nullopt;
      if (!rec) break;
      out.push_back(*rec);
    }
    for (uint8_t c : poll.ClosingPolls()) Poll(c);
    return out;
  }

  // Events of one group; `mended` sends the group-end poll with the bit flipped.
  struct Group {
    bool answered = false;
    bool confirmed = false;
    std::vector<TIncidenciaIEC> events;
  };
  Group ReadEventGroup(TEventTypeIEC group, TDateTime from, TDateTime to, bool mended = true) {
    Group out;
    iec::TPollSequence poll;
    const auto ack = Send(iec::BuildReadEvents(meter_.direnlace, meter_.pm, from, to, group));
    if (!ack) return out;
    out.answered = true;
    if (iec::IsAcknowledgement(*ack)) {
      const auto conf = Poll(poll.Next());
      if (conf && iec::IsEventsConfirmation(*conf)) {
        out.confirmed = true;
        while (true) {
          const auto reply = Poll(poll.Next());
          const auto events = reply ? iec::DecodeEventFrame(*reply) : std::nullopt;
          if (!events) break;
          out.events.insert(out.events.end(), events->begin(), events->end());
        }
      }
    }
    if (mended) {
      if (auto extra = poll.GroupEndPoll()) Poll(*extra);
    } else if (poll.Last() != iec::kPollFcb1) {
      Poll(iec::kPollFcb0);  // the group end as first written: a second FCB 0
    }
    return out;
  }

  std::optional<std::string> ReadSerialNumber() {
    const auto ack = Send(iec::BuildReadManufacturer(meter_.direnlace, meter_.pm));
    if (!ack || !iec::IsAcknowledgement(*ack)) return std::nullopt;
    const auto reply = Poll(iec::kPollFcb1);
    return reply ? iec::DecodeSerialNumber(*reply) : std::nullopt;
  }

  // Control bytes (fixed frames) and types (variable frames) in the order sent.
  const std::vector<uint8_t>& Sent() const { return sent_; }
  const std::vector<std::string>& Log() const { return log_; }

 private:
  SimLink& link_;
  TContador meter_;
  std::vector<uint8_t> sent_;
  std::vector<std::string> log_;
};

inline TContador MeterOf(const TSimMeter& m) {
  TContador c;
  c.COD_ID = std::to_string(m.pm);
  c.COD_ID.insert(c.COD_ID.begin(), 'M');
  c.direnlace = m.linkAddress;
  c.pm = m.pm;
  c.password = m.accessKey;
  return c;
}

}  // namespace calv::metersim::test
