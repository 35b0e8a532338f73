#pragma once
// Which clients a forwarding listener accepts: address lists (accepted and refused address
// fragments) applied, when time windows are given, only inside those windows of the day.
//
// An entry matches an address when it equals the address, or when it is a leading fragment
// that ends at an octet boundary: "192.168.1." and "192.168.1" both match 192.168.1.7, and
// "192.168.1.1" matches that address only (not 192.168.1.10, not 10.192.168.1.1).

#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/helper_wrapper.h"
#include "model/records.h"

namespace calv {

class TIPFiltering {
 public:
  explicit TIPFiltering(const TIPFilterDef& def);

  // Whether the client may connect now (local time of day).
  bool Allow(const std::string& address) const;
  // The same at a given time of day (the fraction of a date-time value).
  bool Allow(const std::string& address, TDateTime now) const;
  // Lines describing the filter, for the log.
  std::vector<std::string> GetFilterInfo() const;

  bool IsIPFiltered() const { return IPFiltered; }
  bool IsTimeFiltered() const { return TimeFiltered; }

  static bool Matches(const std::string& entry, const std::string& address);

  std::vector<std::string> WHITELIST;
  std::vector<std::string> BLACKLIST;
  std::vector<TDateTime> ATIMEFILTERFROM;
  std::vector<TDateTime> ATIMEFILTERTO;

 private:
  bool IPFiltered = false;
  bool TimeFiltered = false;
  THelperWrapper HelperWrapper;
};

}  // namespace calv
