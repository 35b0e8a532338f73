#pragma once
// Plant records for registry-level tests: no connections unless a test adds them.

#include <string>

#include "model/records.h"

namespace calv::test {

inline TReaderGroup Plant(const std::string& id, const std::string& name, bool enabled = true) {
  TReaderGroup g;
  g.cod_id_group = id;
  g.group_name = name;
  g.group_info = name + " info";
  g.enabled = enabled;
  g.timezone = "Europe/Madrid";
  return g;
}

}  // namespace calv::test
