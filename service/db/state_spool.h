#pragma once
// The rows of a meter state file's spool as the storage side reads and settles them
// (TSQLiteData, db/sqlite_data.h, keeps the file).

#include <cstdint>
#include <string>

namespace calv {

// One row of a meter state file's spool: the readings of one try that the output database
// does not have yet (model/spool_payload.h gives the payload's layout).
struct TSpoolRow {
  int64_t id = 0;  // rising in the order the rows were written
  std::string plantId;
  std::string meterKey;  // COD_ID_UNIQUE
  std::string payload;
  std::string created;
  // Why the row cannot be read (a payload longer than the reader asked for, a text beyond
  // its limit); `payload` is then empty. Empty for a row read whole.
  std::string unreadable;
};

// A spool row the output database refused, and why.
struct TSpoolRefusal {
  int64_t id = 0;
  std::string reason;
};

}  // namespace calv
