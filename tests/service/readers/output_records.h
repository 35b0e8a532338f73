#pragma once
// The load-profile records an output database holds, in the form the readers' tests compare
// meters' records in: time text, summer flag, the six values and their qualifiers; and the
// records of a simulated meter in the same form.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "iec/iec_time.h"
#include "metersim/meter_data.h"

namespace calv::test {

using ProfileRecord = std::tuple<std::string, bool, std::array<int32_t, 6>, std::array<uint8_t, 6>>;

// The rows of a profile table, sorted; with `idCnt`, those of that meter only.
inline std::vector<ProfileRecord> OutputProfileRecords(db::Connection& out, const std::string& table,
                                                       const std::string& idCnt = "") {
  static const char* const kNames[6] = {"e_act_imp",       "e_act_exp",       "e_react_ind_imp",
                                        "e_react_cap_imp", "e_react_ind_exp", "e_react_cap_exp"};
  const db::ResultSet found =
      idCnt.empty() ? out.Query("SELECT * FROM " + table, {}, db::kNoRowLimit)
                    : out.Query("SELECT * FROM " + table + " WHERE id_cnt = ?", {idCnt}, db::kNoRowLimit);
  std::vector<ProfileRecord> rows;
  for (const db::Row& r : found) {
    std::array<int32_t, 6> v{};
    std::array<uint8_t, 6> q{};
    for (size_t i = 0; i < 6; ++i) {
      v[i] = r.AsInteger(kNames[i]);
      q[i] = static_cast<uint8_t>(r.AsInteger(std::string(kNames[i]) + "_cualif"));
    }
    rows.emplace_back(r.AsString("fh"), r.AsInteger("fh_estacion") == 2, v, q);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The records of a simulated meter as the output keeps them, sorted.
inline std::vector<ProfileRecord> SimProfileRecords(const std::vector<metersim::TSimProfileRecord>& records) {
  std::vector<ProfileRecord> out;
  for (const auto& r : records) {
    std::array<int32_t, 6> v{};
    for (size_t k = 0; k < 6; ++k) v[k] = static_cast<int32_t>(r.values[k]);
    out.emplace_back(iec::FormatReadingTime(iec::DecodeTimeA(metersim::EncodeTagA(r.tag))), r.tag.summer, v,
                     r.qualifiers);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace calv::test
