#pragma once
// Reads back a thread's message ring: the texts of a GetBufferMsgs reply, oldest first,
// without their counter and time stamp.

#include <string>
#include <vector>

#include "base/identity.h"

namespace calv::test {

// `reply` is "<counter>,<item>,<item>..." where each item is "<stamp> : <text>"; empty gives none.
inline std::vector<std::string> RingTexts(const std::string& reply) {
  std::vector<std::string> out;
  if (reply.empty()) return out;
  for (auto& item : SplitCommaText(reply.substr(reply.find(',') + 1))) out.push_back(item.substr(item.find(" : ") + 3));
  return out;
}

}  // namespace calv::test
