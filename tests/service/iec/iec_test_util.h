#pragma once
// Frames written out byte by byte for the codec tests.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "iec/iec_link.h"

namespace calv::iec::test {

// "68 09 09 68 53" -> bytes.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Obj {
  uint8_t address;
  uint32_t value;
  uint8_t qualifier;
};

// A profile reply: type, objects (6 bytes each), then a 5-byte tag, as a user-data frame.
inline Bytes RecordFrame(uint8_t type, uint8_t vsq, uint8_t cause, const std::vector<Obj>& objects,
                         const Bytes& tag, uint8_t control = 0x08) {
  Bytes asdu{type, vsq, cause, 0x01, 0x00, 0x0B};
  for (const Obj& o : objects) {
    asdu.push_back(o.address);
    PutU32(asdu, o.value);
    asdu.push_back(o.qualifier);
  }
  asdu.insert(asdu.end(), tag.begin(), tag.end());
  return BuildUserDataFrame(control, 1, asdu);
}

inline std::vector<Obj> SixObjects(uint32_t base = 100) {
  std::vector<Obj> v;
  for (uint8_t a = 1; a <= 6; ++a) v.push_back({a, base + a, 0});
  return v;
}

}  // namespace calv::iec::test
