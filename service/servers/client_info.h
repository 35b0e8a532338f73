#pragma once
// Per-connection context of the service's TCP servers (console port, forwarding listeners).

#include <string>

#include "base/date_time.h"

namespace calv {

struct TClientinfo {
  TDateTime Connect_time = 0;  // local time the connection was accepted
  std::string ClientIP;        // the peer's address as text
  bool locked = true;          // protected console commands are refused while set
  bool Allow = false;          // used by the forwarding listeners only
};

}  // namespace calv
