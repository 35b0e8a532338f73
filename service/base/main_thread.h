#pragma once
// The one hand-off from worker threads to the process's main thread.
//
// Shared service state (registry, thread records, log rings, device table) has no lock:
// it is touched only on the main thread. A worker reaches it with Synchronize(), which
// blocks until the main thread has run the call. A call made on the main thread runs
// inline.
//
// Whenever the main thread waits for a worker to end it keeps serving hand-offs
// (WaitUntil), because the worker may itself be blocked in one, typically a log line.
// What it serves there must not change what the waiting operation is in the middle of, so
// hand-offs come in kinds:
//   - Registry hand-offs (the default) may change the registry: add, free, stop, restart.
//     While an operation is under way on the main thread (a registry hand-off being run, or an
//     OperationScope) they wait their turn. But while such an operation waits for threads to
//     end, none is kept waiting: those queued and those that arrive are refused at once
//     (Served::Busy). The waiting operation may be joining the very thread that posted one
//     (a connection thread of the command server, the configuration thread), which cannot end
//     while it waits for the main thread; refusing them all, rather than guessing which thread
//     is joined, leaves no such chain anywhere. Callers retry later or tell their operator.
//   - Control hand-offs are registry hand-offs of a thread that nothing ever joins (the
//     service's control thread): they wait their turn even then.
//   - Reentrant hand-offs (log lines, read-only queries, requests that only post further
//     work) are served at any time, also inside an operation's wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace calv {

enum class HandOff { Registry, Control, Reentrant };

// What became of a hand-off.
enum class Served {
  Done,    // the call ran (its exception, if any, is thrown again in the caller)
  Busy,    // refused: the main thread is waiting inside an operation; try again later
  Closed,  // the main thread no longer serves hand-offs (the process is ending)
};

class MainThread {
 public:
  static MainThread& Instance();

  // Makes the calling thread the main thread of the hand-off.
  void BindToCurrentThread();
  bool IsMainThread() const;

  // Runs the call on the main thread and returns once it has run, or at once when it is
  // refused (see above). An exception thrown by the call is thrown again in the caller.
  Served Call(const std::function<void()>& call, HandOff kind = HandOff::Registry);
  // Call, true when the call ran.
  bool Synchronize(const std::function<void()>& call, HandOff kind = HandOff::Registry) {
    return Call(call, kind) == Served::Done;
  }
  // Queues a call for the main thread and returns at once. Posted calls run in their turn
  // like control hand-offs (nobody waits for them, so they are never refused); they are
  // dropped once the main loop has ended. A posted call has nobody to tell of a failure, so it
  // catches and logs its own.
  void Post(std::function<void()> call);

  // Main thread: runs the hand-offs waiting now that may run now; returns how many ran.
  int ServePending();
  // Main thread: serves hand-offs until the predicate holds. Inside an operation, registry
  // hand-offs are refused meanwhile (see above). Anyone may call Wake() to make the main
  // thread look at the predicate again at once (a thread that ends does).
  void WaitUntil(const std::function<bool()>& done);
  // Main thread: serves hand-offs until Quit() is called; then refuses new hand-offs and
  // releases those still waiting.
  void Run();
  void Quit();
  // Ready to serve again after Run() returned (tests restart the loop).
  void Reset();

  void Wake();

  // Main thread: marks a registry operation under way for its lifetime, so registry
  // hand-offs served by its waits are deferred until it ends.
  class OperationScope {
   public:
    OperationScope();
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    bool counted_;
  };
  // Main thread: true while a registry operation is under way.
  bool InOperation() const { return operations_ > 0; }
  // Any thread: how many hand-offs wait for the main thread right now.
  size_t Queued() const;

 private:
  struct Task {
    std::function<void()> call;
    HandOff kind = HandOff::Registry;
    bool done = false;
    bool refused = false;
    std::exception_ptr error;
    // Its poster waits here alone, so finishing one hand-off wakes one thread, not all.
    std::condition_variable cv;
  };

  MainThread() = default;
  void RunTask(const std::shared_ptr<Task>& task);
  // Under the lock: the next task that may run now; null when none.
  std::shared_ptr<Task> TakeNext();
  // Under the lock: whether TakeNext would find something.
  bool HasServable() const;
  // Under the lock: a registry task that is refused rather than kept waiting.
  bool Refusable(const Task& t) const { return refusing_ > 0 && t.kind == HandOff::Registry; }
  // Under the lock: refuses the queued registry tasks.
  void RefuseQueued();

  std::atomic<std::thread::id> main_id_{};
  mutable std::mutex mutex_;
  std::condition_variable main_cv_;    // the main thread waits here for work
  std::deque<std::shared_ptr<Task>> queue_;
  bool quit_ = false;
  bool closed_ = false;
  uint64_t wake_count_ = 0;
  // Main thread only (read under the lock by TakeNext, which runs on the main thread).
  int operations_ = 0;
  // Waits of operations under way (changed under the lock, on the main thread).
  int refusing_ = 0;
};

}  // namespace calv
