/*
 * Turns each received link frame into the bytes sent back. OnFrame reads the control byte and link
 * address, drops frames for unknown addresses or not sent by a master, and resends the stored
 * reply on an FCB repetition. Otherwise Process dispatches on the function code. User-data
 * requests are acknowledged at once, and their answers are queued on the link for later class-2
 * polls: UserData covers sessions and identity, and QueueReading builds readings. Every outgoing
 * reply passes through Emit, which applies the fault switches. Link state is kept per 16-bit link
 * address, and meter state per (link address, measuring point) pair.
 */
#include "metersim/station.h"

#include <stdexcept>

#include "iec/iec_replies.h"
#include "iec/iec_requests.h"
#include "iec/iec_time.h"

namespace calv::metersim {

namespace {

using namespace iec;

// Control bytes of the secondary station (PRM clear).
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kNack = 0x01;
constexpr uint8_t kUserData = 0x08;
constexpr uint8_t kNoData = 0x09;
constexpr uint8_t kLinkStatus = 0x0B;
constexpr uint8_t kNotImplemented = 0x0F;
constexpr uint8_t kAccessDemand = 0x20;  // ACD: class-1 data pending

constexpr uint8_t kCauseUnknownType = 44;
// Events are split across frames of at most this many; 14 events go out as frames of 6, 6 and 2.
constexpr size_t kEventsPerFrame = 6;

// Keeps the low 16 bits so configured addresses compare with the two bytes read off the wire: -1
// becomes 65535, 65537 becomes 1.
int32_t Low16(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) & 0xFFFF); }

// Little-endian: 0x01020304 is appended as 04 03 02 01.
void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <class T>
void Append(Bytes& b, const T& bytes) {
  b.insert(b.end(), bytes.begin(), bytes.end());
}

// The request ASDU sent back with another cause: confirmations, terminations, refusals.
Bytes Echo(const Bytes& asdu, uint8_t cause) {
  // Byte 2 is the cause. UserData only passes ASDUs cut from frames of at least 15 bytes, so at
  // least 6 bytes are present.
  Bytes out = asdu;
  out[2] = cause;
  return out;
}

Bytes Header(uint8_t type, uint8_t vsq, const Bytes& request) {
  // Copies request bytes 3 to 5, so the reply names the same measuring point (bytes 3 and 4) and
  // record address (byte 5) as the request.
  return Bytes{type, vsq, kCauseRequest, request[3], request[4], request[5]};
}

bool Period(const Bytes& asdu, size_t at, LocalSeconds& from, LocalSeconds& to) {
  // Two consecutive 5-byte tags from offset at; with at = 8 the ASDU needs 18 bytes, and an
  // undecodable tag also fails.
  if (asdu.size() < at + 10) return false;
  return DecodeTagA(DecodeTimeA(std::span(asdu).subspan(at, 5)), from) &&
         DecodeTagA(DecodeTimeA(std::span(asdu).subspan(at + 5, 5)), to);
}

// A profile record reply whose tag names that wall-clock time.
bool CarriesRecordAt(const Bytes& reply, LocalSeconds at) {
  // Only full-length variable frames of a daily or interval record type match; their tag starts at
  // byte 49 of the frame.
  if (reply.size() != kProfileRecordLength || reply[0] != kStartVariable) return false;
  const uint8_t type = reply[kOffType];
  if (type != kTypeDailyRecord && type != kTypeIntervalRecord) return false;
  LocalSeconds tag;
  return DecodeTagA(DecodeTimeA(std::span(reply).subspan(49, 5)), tag) && tag == at;
}

}  // namespace

const Bytes kNoiseBytes = {0x00, 0xFF, 0x68, 0x0D, 0x0E, 0x68, 0x10, 0x55, 0xAA};

bool TFaultCount::Take() {
  // -1 never changes and so always acts; remaining = 2 gives true, true, then false from then on.
  if (remaining == 0) return false;
  if (remaining > 0) --remaining;
  return true;
}

TMeterSimStation::TMeterSimStation(TSimConfig config) : config_(std::move(config)) {
  try {
    // locate_zone throws for a name it does not know; that is turned into the runtime_error the
    // header promises.
    zone_ = date::locate_zone(config_.zone);
  } catch (const std::exception&) {
    throw std::runtime_error("unknown time zone: " + config_.zone);
  }
  if (config_.meters.empty()) config_.meters.push_back(TSimMeter{});
  for (const TSimMeter& m : config_.meters) {
    const int32_t link = Low16(m.linkAddress);
    // Creates the link entry for every configured address, so OnFrame answers that address even
    // when no measuring point matches.
    links_[link];
    // Meters repeating a (link, measuring point) pair replace the earlier one; the last in the
    // list wins.
    meters_.insert_or_assign({link, Low16(m.pm)}, TMeterState{TMeterData(m, config_.seed, zone_), false});
  }
}

std::chrono::system_clock::time_point TMeterSimStation::Now() const {
  return config_.clock ? config_.clock() : std::chrono::system_clock::now();
}

const TMeterData* TMeterSimStation::Data(int32_t linkAddress, int32_t pm) const {
  const auto it = meters_.find({Low16(linkAddress), Low16(pm)});
  return it == meters_.end() ? nullptr : &it->second.data;
}

bool TMeterSimStation::SessionOpen(int32_t linkAddress, int32_t pm) const {
  const auto it = meters_.find({Low16(linkAddress), Low16(pm)});
  return it != meters_.end() && it->second.session;
}

TMeterSimStation::TMeterState* TMeterSimStation::Find(int32_t linkAddress, int32_t pm) {
  // No Low16 here: UserData builds both values from two frame bytes, so they are already within
  // 0..65535.
  const auto it = meters_.find({linkAddress, pm});
  return it == meters_.end() ? nullptr : &it->second;
}

Bytes TMeterSimStation::OnFrame(const Bytes& frame) {
  // Six bytes is the shortest frame read here; fixed frames are read up to byte 3, shorter input
  // gets silence.
  if (frame.size() < 6) return {};
  const bool fixed = frame[0] == kStartFixed;
  const uint8_t control = fixed ? frame[1] : FrameByte(frame, 4);
  const int32_t address = fixed ? frame[2] | frame[3] << 8 : FrameByte(frame, 5) | FrameByte(frame, 6) << 8;
  const auto it = links_.find(address);
  if (it == links_.end() || (control & 0x40) == 0) return {};  // another station's, or not from a master
  ++stats_.frames;
  TLink& link = it->second;
  // Without FCV, no repetition tracking: the frame is processed and its reply is not stored.
  if ((control & kFcvBit) == 0) return Emit(Process(link, address, control & 0x0F, frame));

  const bool fcb = (control & kFcbBit) != 0;
  // With lastReply set, FCB 1 followed by FCB 1 again resends the stored reply unprocessed. It
  // still passes through Emit, so faults act on it afresh.
  if (link.fcbKnown && fcb == link.lastFcb && link.lastReply) {
    ++stats_.repetitions;
    return Emit(*link.lastReply);
  }
  Bytes reply = Process(link, address, control & 0x0F, frame);
  // A frame refused as "not accepted" has not been taken: its repetition is a new frame.
  if (reply.size() == 6 && reply[0] == kStartFixed && (reply[1] & 0x0F) == kNack) return Emit(reply);
  // Only accepted frames store the bit and reply, so the next frame with the other FCB is
  // processed.
  link.fcbKnown = true;
  link.lastFcb = fcb;
  link.lastReply = reply;
  return Emit(reply);
}

Bytes TMeterSimStation::Process(TLink& link, int32_t address, uint8_t function, const Bytes& frame) {
  switch (function) {
    case 0: {  // reset of remote link; the class-1 data pending is the meter's, not the link's
      const bool accessDemand = link.accessDemand;
      // Resetting also drops lastReply, so no frame counts as a repetition until a new FCV frame
      // has been answered.
      link = TLink{};
      link.accessDemand = accessDemand;
      link.fcbKnown = true;
      link.lastFcb = false;
      return BuildFixedFrame(kAck, address);
    }
    case 9:
      return BuildFixedFrame(kLinkStatus, address);
    case 3:
      return UserData(link, address, frame);
    case 10:
      // Function 10 always gets "no data"; this station never holds class-1 data, whatever ACD
      // says.
      return BuildFixedFrame(kNoData, address);
    case 11: {
      // An empty queue is refilled from the endless copy, so an endless reading repeats on every
      // drained poll.
      if (link.queue.empty()) link.queue.insert(link.queue.end(), link.endless.begin(), link.endless.end());
      if (link.queue.empty()) return BuildFixedFrame(kNoData, address);
      Bytes next = std::move(link.queue.front());
      link.queue.pop_front();
      return next;
    }
    default:
      return BuildFixedFrame(kNotImplemented, address);
  }
}

Bytes TMeterSimStation::UserData(TLink& link, int32_t address, const Bytes& frame) {
  // A variable frame needs 15 bytes. The ASDU leaves out the 7 header bytes and the 2 trailing
  // bytes (checksum and end), so it has at least 6 bytes.
  if (frame[0] != kStartVariable || frame.size() < 15) return BuildFixedFrame(kNack, address);
  const Bytes asdu(frame.begin() + 7, frame.end() - 2);
  const uint8_t type = asdu[0];
  // Refused before the queue is cleared, so a NACKed request leaves the previous request's unread
  // replies in place.
  if (config_.faults.nack.count(type) != 0) return BuildFixedFrame(kNack, address);
  // A new request replaces whatever the last one left unread.
  link.queue.clear();
  link.endless.clear();
  const int32_t pm = asdu[3] | asdu[4] << 8;
  TMeterState* meter = Find(address, pm);
  auto queue = [&](const Bytes& a) { link.queue.push_back(BuildUserDataFrame(kUserData, address, a)); };
  const uint8_t refused = kCauseActivationConfirmation | kCauseNegativeBit;

  switch (type) {
    case kTypeOpenSession: {
      // The 4-byte key sits at ASDU offset 6, hence the 10-byte minimum; an unknown measuring
      // point is refused too.
      const bool keyOk = meter != nullptr && asdu.size() >= 10 && !config_.faults.wrongKey &&
                         FrameU32(asdu, 6) == static_cast<uint32_t>(meter->data.Meter().accessKey);
      if (keyOk) {
        meter->session = true;
        ++stats_.sessionsOpened;
      } else {
        ++stats_.keysRefused;
      }
      queue(Echo(asdu, keyOk ? kCauseActivationConfirmation : refused));
      break;
    }
    case kTypeEndSession:
      if (meter != nullptr) meter->session = false;
      queue(Echo(asdu, meter != nullptr ? kCauseActivationConfirmation : refused));
      break;
    case kTypeReadIdentity: {
      if (meter == nullptr) {
        queue(Echo(asdu, kCauseRequest | kCauseNegativeBit));
        break;
      }
      Bytes id = Header(kTypeIdentity, 1, asdu);
      id.push_back(0);  // object address
      id.push_back(static_cast<uint8_t>(meter->data.Meter().maker));
      PutU32(id, meter->data.Serial());
      queue(id);
      break;
    }
    case kTypeReadDaily:
    case kTypeReadIntervals:
    case kTypeReadClosures:
    case kTypeReadEvents:
      // Readings need a session opened on that same meter; otherwise only a negative confirmation
      // is queued.
      if (meter == nullptr || !meter->session) {
        queue(Echo(asdu, refused));
      } else {
        QueueReading(link, address, *meter, asdu);
      }
      break;
    default:
      queue(Echo(asdu, kCauseUnknownType | kCauseNegativeBit));
      break;
  }
  // The request itself is always acknowledged; its answers are fetched with function-11 polls.
  return BuildFixedFrame(kAck, address);
}

void TMeterSimStation::QueueReading(TLink& link, int32_t address, TMeterState& meter, const Bytes& asdu) {
  // The flag starts false, so with alternation the first reading carries ACD, the second does not,
  // and so on.
  if (config_.faults.accessDemandAlternate) link.accessDemand = !link.accessDemand;
  const uint8_t control = link.accessDemand ? static_cast<uint8_t>(kUserData | kAccessDemand) : kUserData;
  auto queue = [&](const Bytes& a) { link.queue.push_back(BuildUserDataFrame(control, address, a)); };
  const auto tagOf = [&](const TSimTag& t) {
    TTimeA tag = EncodeTagA(t);
    // Clears the high bit of the tag's second byte, the bit the summer-time switch stands for.
    if (config_.faults.noSummerFlag) tag[1] &= 0x7F;
    return tag;
  };
  const uint8_t type = asdu[0];
  const uint8_t record = FrameByte(asdu, 5);
  const auto now = date::floor<std::chrono::seconds>(Now());
  const bool badTags = config_.faults.impossibleTags;
  LocalSeconds from, to;
  std::vector<Bytes> replies;

  if (type == kTypeReadDaily || type == kTypeReadIntervals) {
    TCurveKind kind = TCurveKind::None;
    if (type == kTypeReadDaily && record == kRecordDaily) kind = TCurveKind::Daily;
    if (type == kTypeReadIntervals && record == kRecordHourly) kind = TCurveKind::Hourly;
    if (type == kTypeReadIntervals && record == kRecordQuarterHourly) kind = TCurveKind::QuarterHourly;
    // An unsupported record address or unreadable period queues only a negative confirmation, with
    // no termination.
    if (kind == TCurveKind::None || !Period(asdu, 8, from, to)) {
      queue(Echo(asdu, kCauseActivationConfirmation | kCauseNegativeBit));
      return;
    }
    for (const TSimProfileRecord& r : meter.data.Profile(kind, from, to, now)) {
      if (config_.faults.gaps.count(r.tag.local) != 0) continue;
      Bytes a = Header(ProfileRecordType(kind), 6, asdu);
      // Six objects, each holding an address 1 to 6, a 4-byte value and a qualifier: 36 bytes
      // after the header.
      for (size_t k = 0; k < 6; ++k) {
        a.push_back(static_cast<uint8_t>(k + 1));
        PutU32(a, r.values[k]);
        a.push_back(r.qualifiers[k]);
      }
      TSimTag tagged = r.tag;
      if (const auto moved = config_.faults.retag.find(r.tag.local); moved != config_.faults.retag.end()) {
        tagged.local = moved->second;
      }
      TTimeA tag = tagOf(tagged);
      // Keeps the high bit of byte 1 and sets its low five bits to 31.
      if (badTags) tag[1] = static_cast<uint8_t>((tag[1] & 0x80) | 0x1F);
      // One use of the switch is spent per record, so a count of 2 marks the first two records.
      if (config_.faults.futureTags.Take()) tag[4] = 99;
      Append(a, tag);
      replies.push_back(std::move(a));
    }
  } else if (type == kTypeReadClosures) {
    const int contract = record - kRecordClosuresBase;
    // Closure requests carry their period at offset 6, not 8; the record address minus the base
    // must give contract 1, 2 or 3.
    if (contract < 1 || contract > 3 || !Period(asdu, 6, from, to)) {
      queue(Echo(asdu, kCauseActivationConfirmation | kCauseNegativeBit));
      return;
    }
    for (const TSimClosure& c : meter.data.Closures(contract, from, to, now)) {
      Bytes a = Header(kTypeClosureRecord, 1, asdu);
      a.push_back(static_cast<uint8_t>(20 + c.tariff));
      PutU32(a, c.activeAbs);
      PutU32(a, c.activeInc);
      a.push_back(c.activeQ);
      PutU32(a, c.inductiveAbs);
      PutU32(a, c.inductiveInc);
      a.push_back(c.inductiveQ);
      PutU32(a, c.capacitiveAbs);
      PutU32(a, c.capacitiveInc);
      a.push_back(c.capacitiveQ);
      a.insert(a.end(), 10, 0);  // reserved registers
      PutU32(a, c.maxDemand);
      Append(a, EncodeTagA(c.maxTime));
      a.push_back(c.maxQ);
      PutU32(a, c.excess);
      a.push_back(c.excessQ);
      Append(a, tagOf(c.start));
      TTimeA end = tagOf(c.end);
      // Clears the low four bits of the end tag's byte 3.
      if (badTags) end[3] = static_cast<uint8_t>(end[3] & 0xF0);
      if (config_.faults.futureTags.Take()) end[4] = 99;
      Append(a, end);
      replies.push_back(std::move(a));
    }
  } else {
    const auto group = EventGroupOfRecordAddress(record);
    if (!group || !Period(asdu, 6, from, to)) {
      queue(Echo(asdu, kCauseActivationConfirmation | kCauseNegativeBit));
      return;
    }
    const std::vector<TSimEvent> events = meter.data.Events(*group, from, to, now);
    for (size_t first = 0; first < events.size(); first += kEventsPerFrame) {
      const size_t n = std::min(kEventsPerFrame, events.size() - first);
      Bytes a = Header(kTypeEvents, static_cast<uint8_t>(n), asdu);
      for (size_t i = first; i < first + n; ++i) {
        a.push_back(events[i].address);
        a.push_back(events[i].status);
        Append(a, EncodeTagB(events[i].tag, events[i].second));
      }
      replies.push_back(std::move(a));
    }
  }
  // Queue order: positive confirmation, the records, then termination. An empty period still gets
  // confirmation and termination.
  queue(Echo(asdu, kCauseActivationConfirmation));
  for (const Bytes& r : replies) queue(r);
  // An endless reading never queues a termination. Its records, with this reading's control byte,
  // are kept for Process to requeue.
  if (config_.faults.endless && !replies.empty()) {
    for (const Bytes& r : replies) link.endless.push_back(BuildUserDataFrame(control, address, r));
    return;
  }
  queue(Echo(asdu, kCauseActivationTermination));
}

Bytes TMeterSimStation::Emit(const Bytes& reply) {
  TSimFaults& f = config_.faults;
  // Empty replies return before silence is tried, so its count is only spent on replies that would
  // have gone out.
  if (reply.empty() || f.silence.Take()) return {};
  Bytes out = reply;
  // Decided on the reply as built, before the neighbour fault changes the address.
  const bool ackOrNoData = out.size() == 6 && out[0] == kStartFixed && ((out[1] & 0x0F) == 0 || (out[1] & 0x0F) == 9);
  if (f.otherAddress.Take() && out.size() >= 6) {
    // The same reply from the neighbour at the next link address.
    const bool variable = out[0] == kStartVariable;
    const size_t at = variable ? 5 : 2;
    // The uint16 cast wraps, so address 65535 becomes 0.
    const auto next = static_cast<uint16_t>((out[at] | out[at + 1] << 8) + 1);
    out[at] = static_cast<uint8_t>(next & 0xFF);
    out[at + 1] = static_cast<uint8_t>(next >> 8);
    const size_t from = variable ? 4 : 1;
    // The checksum covers the control byte up to the last data byte, so the changed address still
    // sums correctly.
    out[out.size() - 2] = FrameChecksum(std::span(out).subspan(from, out.size() - 2 - from));
  }
  if (ackOrNoData && f.singleChar.Take()) {
    out = {kSingleCharAck};
  } else if (f.badChecksum.Take() || (f.garble.On() && CarriesRecordAt(out, f.garbleAt) && f.garble.Take())) {
    ++out[out.size() - 2];
  }
  // Noise goes in front after any checksum change, so the reply that follows stays whole.
  if (f.noise.Take()) out.insert(out.begin(), kNoiseBytes.begin(), kNoiseBytes.end());
  return out;
}

}  // namespace calv::metersim
