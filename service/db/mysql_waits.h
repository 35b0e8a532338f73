#pragma once
// The waits of one MySQL connection (connecting, sending a statement, waiting for its reply),
// made so that another thread can end them at once. The connector waits through a hook of
// ours that watches the connection's socket and an event of the connection's own; raising
// the event ends the wait under way and every later one, as if the link were lost. A stop
// then never waits for a server that has gone away, however long the read time-out is.

#include <mysql.h>

#include <atomic>

namespace calv::db::detail {

class MySqlWaits {
 public:
  // Throws DbError when the event cannot be made.
  MySqlWaits();
  ~MySqlWaits();
  MySqlWaits(const MySqlWaits&) = delete;
  MySqlWaits& operator=(const MySqlWaits&) = delete;

  // The connector waits through the hook on this handle.
  static void Attach(MYSQL* handle);
  // From any thread, for good.
  void Interrupt() noexcept;
  bool Interrupted() const { return interrupted_.load(); }

  // While a scope lives, the hook on the calling thread watches this object's event: the
  // connector calls the hook on the thread that runs the statement.
  class Scope {
   public:
    explicit Scope(const MySqlWaits& waits);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    int previous_;
  };

 private:
  int event_ = -1;
  std::atomic<bool> interrupted_{false};
};

}  // namespace calv::db::detail
