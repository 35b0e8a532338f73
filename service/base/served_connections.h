#pragma once
// The accepted connections of a TCP server, each served by its own thread. A connection
// record needs `int fd`, `std::thread thread` and `std::atomic<bool> finished`, which its
// serving thread sets as its last step.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/main_thread.h"

namespace calv::net {

enum class Admission { Started, Full, NoThread };

template <class Conn>
class ServedConnections {
 public:
  // Connections whose thread has not finished yet.
  int Active() const {
    std::lock_guard lock(mutex_);
    return CountActive();
  }

  // Starts `serve` on a thread of its own for the connection, unless `limit` connections are
  // already active. On Full or NoThread the socket is still the caller's.
  Admission Start(std::unique_ptr<Conn> conn, int limit, std::function<void(Conn&)> serve) {
    std::lock_guard lock(mutex_);
    if (CountActive() >= limit) return Admission::Full;
    Conn* raw = conn.get();
    try {
      raw->thread = std::thread([raw, serve = std::move(serve)] { serve(*raw); });
    } catch (const std::exception&) {
      return Admission::NoThread;
    }
    list_.push_back(std::move(conn));
    return Admission::Started;
  }

  // Calls `f` on every connection not yet reaped, under the set's lock; keep it short.
  void ForEach(const std::function<void(Conn&)>& f) {
    std::lock_guard lock(mutex_);
    for (auto& c : list_) f(*c);
  }

  // Joins and closes the connections whose thread has finished.
  void ReapFinished() {
    std::list<std::unique_ptr<Conn>> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = list_.begin(); it != list_.end();) {
        if ((*it)->finished.load()) {
          done.push_back(std::move(*it));
          it = list_.erase(it);
        } else {
          ++it;
        }
      }
    }
    CloseAll(done);
  }

  // Ends every connection and joins its thread. On the main thread the connections' pending
  // hand-offs are served meanwhile (or refused, when they would change the registry).
  void StopAll() {
    {
      std::lock_guard lock(mutex_);
      for (auto& c : list_) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (MainThread::Instance().IsMainThread()) MainThread::Instance().WaitUntil([this] { return AllFinished(); });
    std::list<std::unique_ptr<Conn>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(list_);
    }
    CloseAll(all);
  }

 private:
  int CountActive() const {
    int n = 0;
    for (const auto& c : list_) n += c->finished.load() ? 0 : 1;
    return n;
  }

  bool AllFinished() const {
    std::lock_guard lock(mutex_);
    return CountActive() == 0;
  }

  static void CloseAll(std::list<std::unique_ptr<Conn>>& conns) {
    for (auto& c : conns) {
      if (c->thread.joinable()) c->thread.join();
      ::close(c->fd);
    }
  }

  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Conn>> list_;
};

}  // namespace calv::net
