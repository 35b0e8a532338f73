#pragma once
// Decoding of a meter's 7-byte time tag into the text stored with its events. Pure.

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"

namespace calv {

class TMeterTimeHelper {
 public:
  // The fields of model/event_tag.h, each held at its largest value (59 seconds and
  // minutes, 23 hours, 31 days, 12 months). A 5-byte tag is taken as a 7-byte one without
  // its leading milliseconds word (its seconds are 0); 7 or more bytes decode from the
  // first 7. Any other length fails.
  bool ParseasTime(const std::vector<uint8_t>& tag, TEtiquetastiempo& out) const;
  // Day and month ("**" where the tariff bits mark them as wildcards) and, with ShowYear,
  // the year ("****" likewise, or from 2099 on).
  std::string RecFechaComodines(const TEtiquetastiempo& t, bool ShowYear) const;
  // "dd/mm/yyyy  hh:nn:ss" (two blanks), with wildcards; empty when the tag does not decode.
  std::string RecFechaHora(const std::vector<uint8_t>& tag) const;
};

}  // namespace calv
