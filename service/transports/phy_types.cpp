/*
 * Maps the line-setting enums to their display names and bit rates. Baud rates come from a linear
 * search of one table that holds each rate's name and value together; parity and probe kind come
 * from switches. A value missing from the table or the cases gets an empty name and rate 0.
 */
#include "transports/phy_types.h"

namespace calv {

namespace {

struct RateName {
  TBaudRate rate;
  const char* name;
  uint32_t value;
};

// Custom carries rate 0, so BaudRateValue gives 0 both for Custom and for a value not in the
// table, and a caller cannot tell the two apart by the value alone.
constexpr RateName kRates[] = {
    {TBaudRate::Custom, "Custom", 0},       {TBaudRate::Br110, "110", 110},
    {TBaudRate::Br300, "300", 300},         {TBaudRate::Br600, "600", 600},
    {TBaudRate::Br1200, "1200", 1200},      {TBaudRate::Br2400, "2400", 2400},
    {TBaudRate::Br4800, "4800", 4800},      {TBaudRate::Br9600, "9600", 9600},
    {TBaudRate::Br14400, "14400", 14400},   {TBaudRate::Br19200, "19200", 19200},
    {TBaudRate::Br38400, "38400", 38400},   {TBaudRate::Br56000, "56000", 56000},
    {TBaudRate::Br57600, "57600", 57600},   {TBaudRate::Br115200, "115200", 115200},
    {TBaudRate::Br128000, "128000", 128000}, {TBaudRate::Br256000, "256000", 256000},
};

}  // namespace

std::string BaudRateName(TBaudRate rate) {
  for (const auto& r : kRates) {
    if (r.rate == rate) return r.name;
  }
  return {};
}

uint32_t BaudRateValue(TBaudRate rate) {
  for (const auto& r : kRates) {
    if (r.rate == rate) return r.value;
  }
  return 0;
}

std::string ParityName(TParityBits parity) {
  switch (parity) {
    case TParityBits::None: return "None";
    case TParityBits::Odd: return "Odd";
    case TParityBits::Even: return "Even";
    case TParityBits::Mark: return "Mark";
    case TParityBits::Space: return "Space";
  }
  return {};
}

std::string ProbeKindName(TBTIDS kind) {
  switch (kind) {
    case TBTIDS::Tespro: return "Tespro";
    case TBTIDS::HelmHS05: return "HelmHS05";
  }
  return {};
}

}  // namespace calv
