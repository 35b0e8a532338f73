#pragma once
// Request messages of the master: every one is a send/confirm frame (C = 53h) whose ASDU
// names the meter by its measuring point (common address) and, for readings, a period as
// two type-a tags with the summer flag 0.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/date_time.h"
#include "iec/iec_link.h"
#include "iec/iec_time.h"
#include "model/records.h"

namespace calv::iec {

// Type identifications.
inline constexpr uint8_t kTypeEvents = 1;
inline constexpr uint8_t kTypeDailyRecord = 8;
inline constexpr uint8_t kTypeIntervalRecord = 11;
inline constexpr uint8_t kTypeIdentity = 71;
inline constexpr uint8_t kTypeReadIdentity = 100;
inline constexpr uint8_t kTypeReadEvents = 102;
inline constexpr uint8_t kTypeReadDaily = 122;
inline constexpr uint8_t kTypeReadIntervals = 123;
inline constexpr uint8_t kTypeReadClosures = 134;
inline constexpr uint8_t kTypeClosureRecord = 136;
inline constexpr uint8_t kTypeOpenSession = 183;
inline constexpr uint8_t kTypeEndSession = 187;

// Causes of transmission.
inline constexpr uint8_t kCauseRequest = 5;
inline constexpr uint8_t kCauseActivation = 6;
inline constexpr uint8_t kCauseActivationConfirmation = 7;
inline constexpr uint8_t kCauseActivationTermination = 10;
inline constexpr uint8_t kCauseNegativeBit = 0x40;

// Record addresses of the profile requests.
inline constexpr uint8_t kRecordDaily = 21;
inline constexpr uint8_t kRecordHourly = 11;
inline constexpr uint8_t kRecordQuarterHourly = 12;
// Closures of contract n are at record address kRecordClosuresBase + n (134, 135, 136).
inline constexpr uint8_t kRecordClosuresBase = 133;

// Profiles as numbered throughout the system.
enum class TCurveKind : int { None = 0, QuarterHourly = 1, Hourly = 2, Daily = 3 };
// "None", "Cuartihoraria", "Horaria", "Diaria"; "" outside the numbering.
std::string CurveKindName(int kind);

// Open the session with the meter's access key (32 bits, low byte first).
Bytes BuildAccessKeyFrame(int32_t linkAddress, int32_t commonAddress, int32_t accessKey);
Bytes BuildEndSessionFrame(int32_t linkAddress, int32_t commonAddress);
// Periods as encoded tags: daily totals (record 21), hourly (11), quarter-hourly (12).
Bytes BuildDailyRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te);
Bytes BuildHourlyRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te);
Bytes BuildQuarterHourlyRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te);
// Billing closures of contract 1, 2 or 3.
Bytes BuildClosuresRequest(int32_t linkAddress, int32_t commonAddress, const TTimeA& ts, const TTimeA& te,
                           int contract);
// Maker code and serial number.
Bytes BuildReadManufacturer(int32_t linkAddress, int32_t commonAddress);
// Events of one group between two date-times (encoded here, summer flag 0).
Bytes BuildReadEvents(int32_t linkAddress, int32_t commonAddress, TDateTime start, TDateTime end,
                      TEventTypeIEC group);

// Record address of an event group's request: 52..55 for the first four, 128..133 after.
uint8_t EventGroupRecordAddress(TEventTypeIEC group);
// The group whose request uses that record address.
std::optional<TEventTypeIEC> EventGroupOfRecordAddress(uint8_t recordAddress);
// The group's declared name ("TArranques_y_tension_bajo_limites").
std::string EventGroupName(TEventTypeIEC group);

// Period of the request for one day of a profile, both ends taking the day's time of day:
// daily day+23:00 .. day+1d; hourly and quarter-hourly day .. day+1d.
// The quarter-hourly period ends a full day after its start like the hourly one: ending
// it a minute short (day+23:59) loses the record that closes the day, so every range ends
// one quarter earlier than the last, until a day ends before 23:00 and fails for good.
std::pair<TDateTime, TDateTime> ProfileRequestWindow(TCurveKind kind, TDateTime day);
// The request frame of one day of a profile (kind 1, 2 or 3), built from that window.
Bytes BuildProfileRequest(TCurveKind kind, int32_t linkAddress, int32_t commonAddress, TDateTime day);
// The type identification of a profile's request (122 or 123) and of its records (8 or 11).
uint8_t ProfileRequestType(TCurveKind kind);
uint8_t ProfileRecordType(TCurveKind kind);

}  // namespace calv::iec
