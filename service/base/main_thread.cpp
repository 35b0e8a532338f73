#include "base/main_thread.h"

namespace calv {

MainThread& MainThread::Instance() {
  static MainThread instance;
  return instance;
}

void MainThread::BindToCurrentThread() { main_id_.store(std::this_thread::get_id()); }

bool MainThread::IsMainThread() const { return main_id_.load() == std::this_thread::get_id(); }

bool MainThread::Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->call = call;
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(task);
  main_cv_.notify_all();
  worker_cv_.wait(lock, [&] { return task->done || closed_; });
  if (!task->done) return false;
  if (task->error) std::rethrow_exception(task->error);
  return true;
}

void MainThread::RunTask(const std::shared_ptr<Task>& task) {
  try {
    task->call();
  } catch (...) {
    task->error = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  task->done = true;
  worker_cv_.notify_all();
}

int MainThread::ServePending() {
  int served = 0;
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return served;
      task = queue_.front();
      queue_.pop_front();
    }
    RunTask(task);
    ++served;
  }
}

void MainThread::WaitUntil(const std::function<bool()>& done) {
  for (;;) {
    ServePending();
    if (done()) return;
    std::unique_lock lock(mutex_);
    const uint64_t seen = wake_count_;
    // The timeout covers a predicate that changes without a Wake().
    main_cv_.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return !queue_.empty() || wake_count_ != seen; });
  }
}

void MainThread::Run() {
  for (;;) {
    ServePending();
    std::unique_lock lock(mutex_);
    main_cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
    if (quit_ && queue_.empty()) {
      closed_ = true;
      worker_cv_.notify_all();
      return;
    }
  }
}

void MainThread::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  main_cv_.notify_all();
}

void MainThread::Reset() {
  std::lock_guard lock(mutex_);
  quit_ = false;
  closed_ = false;
}

void MainThread::Wake() {
  std::lock_guard lock(mutex_);
  ++wake_count_;
  main_cv_.notify_all();
}

}  // namespace calv
