#pragma once
// Requests of the operator programs run each on a worker thread of their own; their results
// reach the window on the GUI thread through Qt's queued calls. A blocking hand-off makes the
// worker wait until the GUI thread has run it; it is never made from the GUI thread itself.
//
// A window may go while requests still run. Ending a request (or the runner) drops every
// result it has not handed over yet, wakes all its waits and joins its thread, so nothing
// late reaches a window that is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "cmd_connection.h"

namespace calv::console {

namespace detail {
struct TGate;
struct TWorkerState;
}  // namespace detail

// What a request's body sees of its worker.
class TWorker {
 public:
  explicit TWorker(std::shared_ptr<detail::TWorkerState> state) : state_(std::move(state)) {}

  // The request's cancellation, for its connection's waits.
  TCancel& Cancel();
  // Sleeps; throws TRequestCancelled when the request is ended meanwhile.
  void Sleep(int ms);
  // Runs fn on the GUI thread and waits until it has run. False when fn was dropped because
  // the request's results are no longer wanted. fn may refer to the caller's locals: it runs
  // only while the caller waits. Throws TRequestCancelled when the request is ended meanwhile.
  bool Blocking(std::function<void()> fn);
  // Queues fn to the GUI thread and goes on; fn must own what it uses.
  void Queued(std::function<void()> fn);

 private:
  std::shared_ptr<detail::TWorkerState> state_;
};

class TRequestRunner {
 public:
  using TRequestId = uint64_t;

  // On the GUI thread: that thread receives every hand-off, and every call below is made on it.
  TRequestRunner();
  // Shutdown().
  ~TRequestRunner();
  TRequestRunner(const TRequestRunner&) = delete;
  TRequestRunner& operator=(const TRequestRunner&) = delete;

  // Starts the body on a new worker thread at once. A body ends by returning; a
  // TRequestCancelled thrown out of it ends it quietly.
  TRequestId Start(std::function<void(TWorker&)> body);
  // Drops the request's pending and later results, wakes its waits and joins its thread.
  // Called from inside one of the request's own hand-offs, it cannot join: the thread is then
  // joined by a later Start or by Shutdown.
  void End(TRequestId id);
  // Whether the request's thread is still running.
  bool Running(TRequestId id) const;
  // Whether any request's thread is still running. Once none is, no request waits on a
  // blocking hand-off any more.
  bool AnyRunning() const;
  // End() for every request; no hand-off runs afterwards. Idempotent.
  void Shutdown();

 private:
  void Reap();

  std::shared_ptr<detail::TGate> gate_;
  std::map<TRequestId, std::shared_ptr<detail::TWorkerState>> workers_;
  TRequestId next_ = 1;
};

}  // namespace calv::console
