/*
 * Turns a meter's time tag into event text: 5-byte tags are padded to 7 bytes, the tag is decoded
 * by DecodeEventTag, fields beyond their range are clamped, and the result is formatted.
 */
#include "storage/meter_time_helper.h"

#include <optional>

#include "model/event_tag.h"

namespace calv {

bool TMeterTimeHelper::ParseasTime(const std::vector<uint8_t>& tag, TEtiquetastiempo& out) const {
  // A 5-byte tag has no milliseconds word: its seconds are 0.
  std::vector<uint8_t> whole = tag;
  // Two zero bytes go in front, so the missing milliseconds word reads as 0.
  if (tag.size() == 5) whole.insert(whole.begin(), 2, 0);
  const std::optional<TEtiquetastiempo> decoded = DecodeEventTag(whole);
  if (!decoded) return false;
  const auto bound = [](unsigned v, unsigned max) { return static_cast<uint16_t>(v > max ? max : v); };
  TEtiquetastiempo t = *decoded;
  // Too-large values are clamped, not refused: a minute of 75 becomes 59.
  t.ASeg = bound(t.ASeg, 59);
  t.AMinute = bound(t.AMinute, 59);
  t.AHour = bound(t.AHour, 23);
  t.ADay = bound(t.ADay, 31);
  t.AMonth = bound(t.AMonth, 12);
  out = t;
  return true;
}

std::string TMeterTimeHelper::RecFechaComodines(const TEtiquetastiempo& t, bool ShowYear) const {
  return EventDateText(t, ShowYear);
}

std::string TMeterTimeHelper::RecFechaHora(const std::vector<uint8_t>& tag) const {
  TEtiquetastiempo t;
  // A tag that does not decode gives empty text.
  if (!ParseasTime(tag, t)) return "";
  return EventTimeText(t);
}

}  // namespace calv
