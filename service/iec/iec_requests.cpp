/*
 * Builds the master's request frames. Each builder packs its information objects (a record
 * address, sometimes an object range, then two encoded type-a time tags) and passes them to
 * BuildVariableFrame with a type identification and a cause. For profiles, ProfileRequestWindow
 * picks the period of one day, EncodeTimeA encodes both ends, and the daily, hourly or
 * quarter-hourly builder sends it. Event groups map to record addresses by their position in one
 * table, and the reverse lookup scans the same table, so the two directions always agree.
 */
#include "iec/iec_requests.h"

#include <array>

namespace calv::iec {

namespace {

constexpr TDateTime kHour = 1.0 / 24.0;

// The objects are the head bytes, then the start tag, then the end tag; the meter reads the period
// in that order.
Bytes WithPeriod(std::initializer_list<uint8_t> head, const TTimeA& ts, const TTimeA& te) {
  Bytes objects(head);
  objects.insert(objects.end(), ts.begin(), ts.end());
  objects.insert(objects.end(), te.begin(), te.end());
  return objects;
}

// The head is the record address followed by the object range 1..6, so a daily request carries
// {21, 1, 6, ts..., te...}.
Bytes IntegratedTotalsRequest(uint8_t type, uint8_t record, int32_t link, int32_t ca, const TTimeA& ts,
                              const TTimeA& te) {
  // Information objects 1 to 6: the six readings of every record.
  return BuildVariableFrame(link, ca, type, kCauseActivation, 1, WithPeriod({record, 1, 6}, ts, te));
}

// Indexed by the TEventTypeIEC value: groups 0..3 map to 52..55 and groups 4..9 map to 128..133.
constexpr std::array<uint8_t, 10> kEventRecords = {52, 53, 54, 55, 128, 129, 130, 131, 132, 133};

}  // namespace

std::string CurveKindName(int kind) {
  static const char* const kNames[] = {"None", "Cuartihoraria", "Horaria", "Diaria"};
  // Follows the TCurveKind numbering, so 2 gives "Horaria"; a negative number or one above 3 gives
  // "".
  return kind >= 0 && kind <= 3 ? kNames[kind] : "";
}

Bytes BuildAccessKeyFrame(int32_t linkAddress, int32_t commonAddress, int32_t accessKey) {
  // The key is cast to unsigned so that shifting a negative key is defined. The objects are a 0x00
  // byte and then the key low byte first, so 0x01020304 goes out as 00 04 03 02 01.
  const auto k = static_cast<uint32_t>(accessKey);
  const Bytes objects{0x00, static_cast<uint8_t>(k & 0xFF), static_cast<uint8_t>((k >> 8) & 0xFF),
                      static_cast<uint8_t>((k >> 16) & 0xFF), static_cast<uint8_t>((k >> 24) & 0xFF)};
  return BuildVariableFrame(linkAddress, commonAddress, kTypeOpenSession, kCauseActivation, 1, objects);
}

Bytes BuildEndSessionFrame(int32_t linkAddress, int32_t commonAddress) {
  const Bytes objects{0x00};
  return BuildVariableFrame(linkAddress, commonAddress, kTypeEndSession, kCauseActivation, 0, objects);
}

Bytes BuildDailyRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te) {
  return IntegratedTotalsRequest(kTypeReadDaily, kRecordDaily, linkAddress, commonAddress, ts, te);
}

Bytes BuildHourlyRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te) {
  return IntegratedTotalsRequest(kTypeReadIntervals, kRecordHourly, linkAddress, commonAddress, ts, te);
}

Bytes BuildQuarterHourlyRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te) {
  return IntegratedTotalsRequest(kTypeReadIntervals, kRecordQuarterHourly, linkAddress, commonAddress, ts, te);
}

Bytes BuildClosuresRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te,
                           int contract) {
  // Contract 1 gives record address 134 and contract 3 gives 136.
  const auto record = static_cast<uint8_t>(kRecordClosuresBase + contract);
  return BuildVariableFrame(linkAddress, commonAddress, kTypeReadClosures, kCauseActivation, 1,
                            WithPeriod({record}, ts, te));
}

Bytes BuildReadManufacturer(int32_t linkAddress, int32_t commonAddress) {
  const Bytes objects{0x00};
  return BuildVariableFrame(linkAddress, commonAddress, kTypeReadIdentity, kCauseRequest, 0, objects);
}

Bytes BuildReadEvents(int32_t linkAddress, int32_t commonAddress, TDateTime start, TDateTime end,
                      TEventTypeIEC group) {
  // Unlike the other period requests, this one takes plain date-times and encodes them here with
  // the summer flag false.
  return BuildVariableFrame(linkAddress, commonAddress, kTypeReadEvents, kCauseActivation, 0,
                            WithPeriod({EventGroupRecordAddress(group)}, EncodeTimeA(false, start),
                                       EncodeTimeA(false, end)));
}

uint8_t EventGroupRecordAddress(TEventTypeIEC group) {
  const auto i = static_cast<size_t>(group);
  // A group beyond the table gives record address 0.
  return i < kEventRecords.size() ? kEventRecords[i] : 0;
}

std::optional<TEventTypeIEC> EventGroupOfRecordAddress(uint8_t recordAddress) {
  for (size_t i = 0; i < kEventRecords.size(); ++i) {
    // The table position is the enum value, so the match's index converts straight back to the
    // group.
    if (kEventRecords[i] == recordAddress) return static_cast<TEventTypeIEC>(i);
  }
  return std::nullopt;
}

std::string EventGroupName(TEventTypeIEC group) { return EventTypeIECName(group); }

std::pair<TDateTime, TDateTime> ProfileRequestWindow(TCurveKind kind, TDateTime day) {
  // The day keeps its time of day. At midnight a daily window runs from 23:00 to the next
  // midnight, and the other kinds cover the whole 24 hours.
  if (kind == TCurveKind::Daily) return {day + 23 * kHour, day + 1};
  return {day, day + 1};
}

Bytes BuildProfileRequest(TCurveKind kind, int32_t linkAddress, int32_t commonAddress, TDateTime day) {
  const auto [from, to] = ProfileRequestWindow(kind, day);
  const TTimeA ts = EncodeTimeA(false, from);
  const TTimeA te = EncodeTimeA(false, to);
  switch (kind) {
    case TCurveKind::Daily:
      return BuildDailyRequest(linkAddress, commonAddress, ts, te);
    case TCurveKind::Hourly:
      return BuildHourlyRequest(linkAddress, commonAddress, ts, te);
    case TCurveKind::QuarterHourly:
      return BuildQuarterHourlyRequest(linkAddress, commonAddress, ts, te);
    // None builds no frame and falls through to an empty Bytes.
    case TCurveKind::None:
      break;
  }
  return {};
}

uint8_t ProfileRequestType(TCurveKind kind) {
  // Any kind other than Daily, None included, gets the interval type.
  return kind == TCurveKind::Daily ? kTypeReadDaily : kTypeReadIntervals;
}

uint8_t ProfileRecordType(TCurveKind kind) {
  return kind == TCurveKind::Daily ? kTypeDailyRecord : kTypeIntervalRecord;
}

}  // namespace calv::iec
