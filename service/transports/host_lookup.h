#pragma once
// Name resolution with a deadline. The system's resolver blocks for as long as its name
// servers take, and cannot be interrupted; the lookup therefore runs on a helper thread of its
// own, and the caller waits on its wake signal until the answer, the deadline or a stop. A
// lookup that is given up finishes on its helper thread, which owns everything it touches; the
// next lookup of the same host waits for that one instead of starting another, so a name
// server that never answers costs one helper thread per link, not one per attempt.

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>

#include "base/wake_signal.h"

namespace calv {

// A blocking resolver: true with the host's first IPv4 address, or false with the reason.
using THostResolver = std::function<bool(const std::string& host, in_addr& address, std::string& error)>;

// The system's resolver by default; a test installs one of its own (an empty function
// restores the system's). A lookup keeps the resolver that was installed when it started.
void SetHostResolverForTesting(THostResolver resolver);

class THostLookup {
 public:
  enum class Outcome { Found, Failed, TimedOut, Stopped };

  THostLookup() = default;
  ~THostLookup();
  THostLookup(const THostLookup&) = delete;
  THostLookup& operator=(const THostLookup&) = delete;

  // A dotted address is taken as it stands, without a lookup. `error` says why on every
  // outcome but Found.
  Outcome Resolve(const std::string& host, TWakeSignal& wake, TWakeSignal::Clock::time_point deadline,
                  in_addr& address, std::string& error);

 private:
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

}  // namespace calv
