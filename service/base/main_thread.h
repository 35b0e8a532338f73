#pragma once
// The one hand-off from worker threads to the process's main thread.
//
// Shared service state (registry, thread records, log rings, device table) has no lock:
// it is touched only on the main thread. A worker reaches it with Synchronize(), which
// blocks until the main thread has run the call. A call made on the main thread runs
// inline. Whenever the main thread waits for a worker to end it keeps serving pending
// hand-offs (WaitUntil), because the worker may itself be blocked in one, typically a
// log line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace calv {

class MainThread {
 public:
  static MainThread& Instance();

  // Makes the calling thread the main thread of the hand-off.
  void BindToCurrentThread();
  bool IsMainThread() const;

  // Runs the call on the main thread and returns once it has run. An exception thrown by
  // the call is thrown again in the caller. Returns false, without running the call, when
  // the main thread no longer serves hand-offs (the process is ending).
  bool Synchronize(const std::function<void()>& call);

  // Main thread: runs every pending hand-off; returns how many ran.
  int ServePending();
  // Main thread: serves hand-offs until the predicate holds. Anyone may call Wake() to make
  // the main thread look at the predicate again at once (a thread that ends does).
  void WaitUntil(const std::function<bool()>& done);
  // Main thread: serves hand-offs until Quit() is called; then refuses new hand-offs and
  // releases those still waiting.
  void Run();
  void Quit();
  // Ready to serve again after Run() returned (tests restart the loop).
  void Reset();

  void Wake();

 private:
  struct Task {
    std::function<void()> call;
    bool done = false;
    std::exception_ptr error;
  };

  MainThread() = default;
  void RunTask(const std::shared_ptr<Task>& task);

  std::atomic<std::thread::id> main_id_{};
  mutable std::mutex mutex_;
  std::condition_variable main_cv_;    // the main thread waits here for work
  std::condition_variable worker_cv_;  // workers wait here for their call to be done
  std::deque<std::shared_ptr<Task>> queue_;
  bool quit_ = false;
  bool closed_ = false;
  uint64_t wake_count_ = 0;
};

}  // namespace calv
