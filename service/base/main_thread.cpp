#include "base/main_thread.h"

#include <algorithm>

namespace calv {

MainThread& MainThread::Instance() {
  static MainThread instance;
  return instance;
}

void MainThread::BindToCurrentThread() { main_id_.store(std::this_thread::get_id()); }

bool MainThread::IsMainThread() const { return main_id_.load() == std::this_thread::get_id(); }

// Only the main thread's own operations count; the others cannot be nested in its waits.
MainThread::OperationScope::OperationScope() : counted_(Instance().IsMainThread()) {
  if (counted_) ++Instance().operations_;
}
MainThread::OperationScope::~OperationScope() {
  if (counted_) --Instance().operations_;
}

Served MainThread::Call(const std::function<void()>& call, HandOff kind) {
  if (IsMainThread()) {
    if (kind == HandOff::Reentrant) {
      call();
    } else {
      OperationScope scope;
      call();
    }
    return Served::Done;
  }
  auto task = std::make_shared<Task>();
  task->call = call;
  task->kind = kind;
  std::unique_lock lock(mutex_);
  if (closed_) return Served::Closed;
  if (Refusable(*task)) return Served::Busy;
  queue_.push_back(task);
  main_cv_.notify_one();
  task->cv.wait(lock, [&] { return task->done || task->refused || closed_; });
  if (task->refused) return Served::Busy;
  if (!task->done) return Served::Closed;
  if (task->error) std::rethrow_exception(task->error);
  return Served::Done;
}

void MainThread::Post(std::function<void()> call) {
  auto task = std::make_shared<Task>();
  task->call = std::move(call);
  // Nobody waits for it, so it is never refused.
  task->kind = HandOff::Control;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(task);
  main_cv_.notify_one();
}

void MainThread::RunTask(const std::shared_ptr<Task>& task) {
  try {
    if (task->kind == HandOff::Reentrant) {
      task->call();
    } else {
      OperationScope scope;
      task->call();
    }
  } catch (...) {
    task->error = std::current_exception();
  }
  // A posted call has nobody to hand its failure to; it catches and logs its own.
  std::lock_guard lock(mutex_);
  task->done = true;
  task->cv.notify_one();
}

std::shared_ptr<MainThread::Task> MainThread::TakeNext() {
  if (queue_.empty()) return nullptr;
  if (operations_ == 0) {
    auto task = queue_.front();
    queue_.pop_front();
    return task;
  }
  // Inside an operation only what cannot change it runs; the rest waits for its end.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if ((*it)->kind != HandOff::Reentrant) continue;
    auto task = *it;
    queue_.erase(it);
    return task;
  }
  return nullptr;
}

bool MainThread::HasServable() const {
  if (operations_ == 0) return !queue_.empty();
  return std::any_of(queue_.begin(), queue_.end(), [](const auto& t) { return t->kind == HandOff::Reentrant; });
}

void MainThread::RefuseQueued() {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (Refusable(**it)) {
      (*it)->refused = true;
      (*it)->cv.notify_one();
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

int MainThread::ServePending() {
  // Only what waits now: busy workers post again as soon as they are served, and a waiter
  // must get to look at its predicate in between.
  size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    budget = queue_.size();
  }
  int served = 0;
  while (budget-- > 0) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      task = TakeNext();
    }
    if (!task) return served;
    RunTask(task);
    ++served;
  }
  return served;
}

void MainThread::WaitUntil(const std::function<bool()>& done) {
  const bool refusing = operations_ > 0;
  if (refusing) {
    std::lock_guard lock(mutex_);
    ++refusing_;
    RefuseQueued();
  }
  struct Restore {
    MainThread& self;
    bool refusing;
    ~Restore() {
      if (!refusing) return;
      std::lock_guard lock(self.mutex_);
      --self.refusing_;
    }
  } restore{*this, refusing};
  for (;;) {
    ServePending();
    if (done()) return;
    std::unique_lock lock(mutex_);
    // What arrived while the last round was served runs without a pause.
    if (HasServable()) continue;
    const uint64_t seen = wake_count_;
    // The timeout covers a predicate that changes without a Wake(). Deferred hand-offs stay
    // queued and do not count as work.
    main_cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return HasServable() || wake_count_ != seen; });
  }
}

void MainThread::Run() {
  for (;;) {
    ServePending();
    std::unique_lock lock(mutex_);
    main_cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
    if (quit_ && queue_.empty()) {
      // Nothing waits in the queue now; later hand-offs see the flag and return at once.
      closed_ = true;
      return;
    }
  }
}

void MainThread::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  main_cv_.notify_one();
}

void MainThread::Reset() {
  std::lock_guard lock(mutex_);
  quit_ = false;
  closed_ = false;
}

size_t MainThread::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MainThread::Wake() {
  std::lock_guard lock(mutex_);
  ++wake_count_;
  main_cv_.notify_one();
}

}  // namespace calv
