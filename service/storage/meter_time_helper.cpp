#include "storage/meter_time_helper.h"

#include <cstdio>

namespace calv {

namespace {

std::string TwoDigits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100u);
  return buf;
}

}  // namespace

bool TMeterTimeHelper::ParseasTime(const std::vector<uint8_t>& tag, TEtiquetastiempo& out) const {
  uint8_t b[7] = {0, 0, 0, 0, 0, 0, 0};
  if (tag.size() == 5) {
    for (int i = 0; i < 5; ++i) b[i + 2] = tag[static_cast<std::size_t>(i)];
  } else if (tag.size() >= 7) {
    for (int i = 0; i < 7; ++i) b[i] = tag[static_cast<std::size_t>(i)];
  } else {
    return false;
  }
  const auto bound = [](unsigned v, unsigned max) { return static_cast<uint16_t>(v > max ? max : v); };
  TEtiquetastiempo t;
  t.ASeg = bound(b[1] & 0x3Fu, 59);
  t.AMinute = bound(b[2] & 0x3Fu, 59);
  t.TIS_ON = (b[2] & 0x40u) != 0;
  t.INVALIDO = (b[2] & 0x80u) != 0;
  t.AHour = bound(b[3] & 0x1Fu, 23);
  t.H_verano = (b[3] & 0x80u) != 0;
  t.ADay = bound(b[4] & 0x1Fu, 31);
  t.AWeekDay = static_cast<uint16_t>((b[4] >> 5) & 0x07u);
  t.AMonth = bound(b[5] & 0x0Fu, 12);
  t.ETI = static_cast<uint8_t>((b[5] >> 4) & 0x03u);
  t.PTI = static_cast<uint8_t>((b[5] >> 6) & 0x03u);
  t.AYear = static_cast<uint16_t>((b[6] & 0x7Fu) + 2000u);
  t.RES2 = (b[6] & 0x80u) == 0;
  out = t;
  return true;
}

std::string TMeterTimeHelper::RecFechaComodines(const TEtiquetastiempo& t, bool ShowYear) const {
  std::string out = (t.PTI & 0x02u) != 0 ? "**/" : TwoDigits(t.ADay) + "/";
  out += (t.ETI & 0x02u) != 0 ? "**" : TwoDigits(t.AMonth);
  if (ShowYear) {
    if ((t.ETI & 0x01u) != 0 || t.AYear >= 2099) {
      out += "/****";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(t.AYear));
      out += "/";
      out += buf;
    }
  }
  return out;
}

std::string TMeterTimeHelper::RecFechaHora(const std::vector<uint8_t>& tag) const {
  TEtiquetastiempo t;
  if (!ParseasTime(tag, t)) return "";
  return RecFechaComodines(t, true) + "  " + TwoDigits(t.AHour) + ":" + TwoDigits(t.AMinute) + ":" +
         TwoDigits(t.ASeg);
}

}  // namespace calv
