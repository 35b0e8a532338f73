#pragma once
// Values between the MySQL connector and this layer: the bindings of a prepared statement's
// parameters and result columns, and the conversion of a value that arrives as text.

#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"

namespace calv::db::detail {

bool IsIntegerType(enum_field_types t);
bool IsFloatType(enum_field_types t);

// A value that arrived as text (the text protocol, DECIMAL and BIT columns) becomes a
// number when its column is numeric, so both protocols give the same Value.
Value FromText(const MYSQL_FIELD& field, std::string text);

// Storage behind the MYSQL_BIND array of the parameters; it must outlive the execute.
struct ParamBinding {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;

  explicit ParamBinding(const Params& params);
};

// Per column of a prepared statement's result: integers and doubles are fetched in binary,
// everything else as text of whatever length it has.
struct ResultColumn {
  enum class Kind { Integer, Double, Text } kind = Kind::Text;
  int64_t integer = 0;
  double real = 0;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

}  // namespace calv::db::detail
