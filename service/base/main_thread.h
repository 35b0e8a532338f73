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
// hand-offs come in two kinds:
//   - Registry hand-offs (the default) may change the registry: add, free, stop, restart,
//     reload. While an operation is under way on the main thread (a registry hand-off being
//     run, or an OperationScope), they wait and run afterwards, in their turn. One posted by
//     a thread that the main thread is waiting for is cancelled instead: that thread is
//     being stopped, and it cannot end while it waits for the main thread.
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

enum class HandOff { Registry, Reentrant };

class MainThread {
 public:
  static MainThread& Instance();

  // Makes the calling thread the main thread of the hand-off.
  void BindToCurrentThread();
  bool IsMainThread() const;

  // Runs the call on the main thread and returns once it has run. An exception thrown by
  // the call is thrown again in the caller. Returns false, without running the call, when
  // the main thread no longer serves hand-offs (the process is ending) or the hand-off was
  // cancelled because the calling thread is being stopped.
  bool Synchronize(const std::function<void()>& call, HandOff kind = HandOff::Registry);
  // Queues a registry call for the main thread and returns at once. Posted calls run in
  // their turn like registry hand-offs; they are dropped once the main loop has ended.
  void Post(std::function<void()> call);

  // Main thread: runs the hand-offs waiting now that may run now; returns how many ran.
  int ServePending();
  // Main thread: serves hand-offs until the predicate holds. Registry hand-offs from the
  // threads listed in `stopping` are cancelled meanwhile (see above). Anyone may call Wake()
  // to make the main thread look at the predicate again at once (a thread that ends does).
  void WaitUntil(const std::function<bool()>& done, const std::vector<std::thread::id>& stopping = {});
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
    std::thread::id poster;
    bool posted = false;  // nobody waits for it
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
    // Its poster waits here alone, so finishing one hand-off wakes one thread, not all.
    std::condition_variable cv;
  };

  MainThread() = default;
  void RunTask(const std::shared_ptr<Task>& task);
  // Under the lock: the next task that may run now, cancelling on the way the registry
  // tasks of threads being waited for; null when none.
  std::shared_ptr<Task> TakeNext();
  // Under the lock: whether TakeNext would find something (a cancellation counts).
  bool HasServable() const;
  // Under the lock: a registry task whose poster is being waited for, which is dropped
  // rather than run.
  bool CancelledByWait(const Task& t) const;

  std::atomic<std::thread::id> main_id_{};
  mutable std::mutex mutex_;
  std::condition_variable main_cv_;    // the main thread waits here for work
  std::deque<std::shared_ptr<Task>> queue_;
  bool quit_ = false;
  bool closed_ = false;
  uint64_t wake_count_ = 0;
  // Main thread only (read under the lock by TakeNext, which runs on the main thread).
  int operations_ = 0;
  std::vector<std::thread::id> stopping_;
};

}  // namespace calv
