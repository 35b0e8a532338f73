#pragma once
// Factories of the two engines, for CreateConnection only.

#include <cstdint>
#include <memory>
#include <string_view>

#include "db/db.h"

namespace calv::db::detail {

std::unique_ptr<Connection> CreateSqliteConnection(const ConnectionParams& params);
std::unique_ptr<Connection> CreateMySqlConnection(const ConnectionParams& params);

// Optional sign and decimal digits only, blanks around allowed; false when out of range.
bool ParseWholeNumber(std::string_view text, int64_t& out);
// A plain decimal number: sign, digits, optional fraction and exponent. No "inf", "nan"
// or hexadecimal forms.
bool ParseDecimal(std::string_view text, double& out);

}  // namespace calv::db::detail
