#pragma once
// The waits of one MySQL connection (connecting, sending a statement, waiting for its reply),
// made so that another thread can end them. The connector waits through a hook of ours that
// watches the connection's socket and an event of the connection's own; a deadline given from
// any thread ends the wait under way when it comes, and every later one at once, as if the
// link were lost. A stop then never waits for a server that has gone away longer than it
// allows, however long the connection's own time-outs are.

#include <mysql.h>

#include <chrono>

#include "db/wait_deadline.h"

namespace calv::db::detail {

class MySqlWaits {
 public:
  using Clock = WaitDeadline::Clock;

  // Throws DbError when the event cannot be made.
  MySqlWaits();
  ~MySqlWaits();
  MySqlWaits(const MySqlWaits&) = delete;
  MySqlWaits& operator=(const MySqlWaits&) = delete;

  // The connector waits through the hook on this handle.
  static void Attach(MYSQL* handle);
  // From any thread: no wait goes on past `deadline`; the earliest deadline given stands.
  void EndBy(Clock::time_point deadline) noexcept;
  // The deadline has come: the waits are over for good.
  bool Ended() const { return deadline_.Passed(); }

  // While a scope lives, the hook on the calling thread watches this object: the connector
  // calls the hook on the thread that runs the statement.
  class Scope {
   public:
    explicit Scope(const MySqlWaits& waits);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const MySqlWaits* previous_;
  };

  // For the hook.
  Clock::time_point Deadline() const { return deadline_.At(); }
  int Event() const { return event_; }
  // Takes the event's count, so that the next poll sleeps until the deadline moves again.
  void TakeEvent() const;

 private:
  int event_ = -1;
  WaitDeadline deadline_;
};

}  // namespace calv::db::detail
