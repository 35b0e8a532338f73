/*
 * Name resolution with a deadline. Resolve takes a dotted IPv4 text directly; for any other text
 * it starts a detached helper thread that runs the resolver in force at that moment. The thread
 * and the link share a Pending record, and the thread signals it through an eventfd once its
 * answer is stored. The caller waits on that descriptor with its wake signal. A lookup that times
 * out or is stopped stays in `pending_`, so the next call for the same host waits on that same
 * thread.
 */
#include "transports/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace calv {

namespace {

// Asks for IPv4 stream addresses and takes the address of the first result only.
bool SystemResolve(const std::string& host, in_addr& address, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (gai != 0 || found == nullptr) {
    error = ::gai_strerror(gai);
    // A failed lookup may still have handed back a list, which is freed.
    if (found != nullptr) ::freeaddrinfo(found);
    return false;
  }
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

std::mutex g_resolver_mutex;
THostResolver g_resolver;

THostResolver CurrentResolver() {
  std::lock_guard lock(g_resolver_mutex);
  // The resolver is copied under the lock, so a lookup keeps its own copy even if a test installs
  // another one while it runs.
  return g_resolver ? g_resolver : THostResolver(SystemResolve);
}

}  // namespace

void SetHostResolverForTesting(THostResolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

// One lookup, shared by the helper thread that runs it and the link that waits for it.
struct THostLookup::Pending {
  explicit Pending(std::string h) : host(std::move(h)) {
    // A non-blocking counter. The helper's single write makes it readable. It is never read back,
    // since the record is dropped once Ready is seen.
    done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (done_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot wait for a name lookup");
  }
  // The descriptor closes only when the last owner (the link or the helper thread) lets go, so a
  // helper that finishes after being given up still writes to a valid descriptor.
  ~Pending() { ::close(done_fd); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  const std::string host;
  int done_fd = -1;  // readable once the answer is in
  std::mutex mutex;
  bool found = false;
  in_addr address{};
  std::string error;
};

THostLookup::~THostLookup() = default;

THostLookup::Outcome THostLookup::Resolve(const std::string& host, TWakeSignal& wake,
                                          TWakeSignal::Clock::time_point deadline, in_addr& address,
                                          std::string& error) {
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return Outcome::Found;
  // A different host replaces `pending_`. The older helper keeps its own reference and finishes on
  // its own.
  if (!pending_ || pending_->host != host) {
    auto lookup = std::make_shared<Pending>(host);
    std::thread([lookup, resolver = CurrentResolver()] {
      in_addr a{};
      std::string why;
      bool ok = false;
      try {
        // An exception from the resolver becomes the error text, and `ok` stays false.
        ok = resolver(lookup->host, a, why);
      } catch (const std::exception& e) {
        why = e.what();
      }
      {
        // The answer is stored under the lock before the descriptor is signalled, so the waiter
        // sees it complete.
        std::lock_guard lock(lookup->mutex);
        lookup->found = ok;
        lookup->address = a;
        lookup->error = why;
      }
      const uint64_t one = 1;
      // The write is retried only when it was interrupted by a signal.
      while (::write(lookup->done_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }).detach();
    pending_ = std::move(lookup);
  }
  for (;;) {
    switch (wake.Poll(pending_->done_fd, POLLIN, deadline)) {
      case TWakeSignal::Woken::Ready: {
        // Taking the record out of `pending_` means a later lookup of the same host starts a new
        // thread.
        std::shared_ptr<Pending> answered = std::move(pending_);
        std::lock_guard lock(answered->mutex);
        if (answered->found) {
          address = answered->address;
          return Outcome::Found;
        }
        error = "Cannot resolve " + host + ": " + answered->error;
        return Outcome::Failed;
      }
      case TWakeSignal::Woken::Timeout:
        error = "Cannot resolve " + host + ": no answer in time";
        return Outcome::TimedOut;
      case TWakeSignal::Woken::Stop:
        error = "Name lookup of " + host + " cancelled";
        return Outcome::Stopped;
      // A nudge polls again against the same deadline.
      case TWakeSignal::Woken::Nudge: break;
    }
  }
}

}  // namespace calv
