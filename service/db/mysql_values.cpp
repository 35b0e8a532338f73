/*
 * Converts between the connector's values and this layer's Value. The type checks let
 * prepared-statement results fetch integers and doubles in binary, FromText makes text-delivered
 * values numeric by column type so both protocols agree, and ParamBinding lays out parameter
 * storage for execute.
 */
#include "db/mysql_values.h"

#include <cstring>

#include "db/engines.h"

namespace calv::db::detail {

bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool IsFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

namespace {

bool IsDecimalType(enum_field_types t) {
  return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL;
}

}  // namespace

Value FromText(const MYSQL_FIELD& field, std::string text) {
  const enum_field_types t = field.type;
  if (t == MYSQL_TYPE_BIT) {
    // Bits arrive as big-endian bytes.
    int64_t v = 0;
    // Each byte shifts the total left by eight, so bytes 1 and 2 give 258.
    for (unsigned char c : text) v = (v << 8) | c;
    return v;
  }
  // A DECIMAL without fraction digits reads as a whole number.
  if (IsIntegerType(t) || (IsDecimalType(t) && field.decimals == 0)) {
    int64_t v = 0;
    if (ParseWholeNumber(text, v)) return v;
    return text;  // an unsigned BIGINT beyond the signed range stays exact as text
  }
  if (IsFloatType(t) || IsDecimalType(t)) {
    double d = 0;
    // A text that is not a plain decimal falls through and stays text.
    if (ParseDecimal(text, d)) return d;
  }
  return text;
}

ParamBinding::ParamBinding(const Params& params)
    : binds(params.size()), ints(params.size()), doubles(params.size()) {
  // The vectors are sized before this loop and never grow, so pointers into ints and doubles stay
  // valid.
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i];
    if (const auto* n = std::get_if<int64_t>(&v)) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const auto* d = std::get_if<double>(&v)) {
      doubles[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      // Points into the caller's string, so params must outlive the execute.
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
}

}  // namespace calv::db::detail
