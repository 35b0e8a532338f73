#include "request_runner.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace calv::console {

namespace detail {

// Where hand-offs go. `context` lives on the GUI thread; workers post to it only under the
// mutex while `open`, so it is never used after Shutdown has deleted it.
struct TGate {
  std::mutex mutex;
  bool open = true;
  QObject* context = nullptr;
  QThread* gui = nullptr;
};

struct TWorkerState {
  std::shared_ptr<TGate> gate;
  TCancel cancel;
  // Results are wanted. Cleared on the GUI thread before the request is cancelled, and hand-offs
  // check it on the GUI thread, so a dropped request's queued work never runs.
  std::atomic<bool> live{true};
  // GUI thread only: one of this request's hand-offs is running right now.
  int inHandOff = 0;
  std::atomic<bool> finished{false};
  std::thread thread;
};

}  // namespace detail

using detail::TGate;
using detail::TWorkerState;

namespace {

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    qWarning("Request result handler failed: %s", e.what());
  } catch (...) {
    qWarning("Request result handler failed");
  }
}

// Everything a worker wrote before posting a hand-off (the queued call itself included) is
// visible to the GUI thread through Qt's event queue. Posting under this lock and taking it
// first thing in the queued call states that order in a way race detectors see too; the lock
// is found without reading anything of the queued call.
std::mutex& PostOrder() {
  static std::mutex mutex;
  return mutex;
}
void AcquirePost() { std::lock_guard<std::mutex> lock(PostOrder()); }

}  // namespace

TCancel& TWorker::Cancel() { return state_->cancel; }

void TWorker::Sleep(int ms) { state_->cancel.Sleep(ms); }

bool TWorker::Blocking(std::function<void()> fn) {
  TWorkerState& st = *state_;
  if (QThread::currentThread() == st.gate->gui) {
    // Waiting for ourselves would never end.
    if (!st.live.load()) return false;
    RunGuarded(fn);
    return true;
  }
  struct Outcome {
    bool done = false;
    bool ran = false;
  };
  auto outcome = std::make_shared<Outcome>();
  // Marks the hand-off done when the queued call is destroyed: after it ran, or when Qt drops
  // it because its context went away.
  struct Notifier {
    Notifier(std::shared_ptr<TWorkerState> s, std::shared_ptr<Outcome> o) : st(std::move(s)), outcome(std::move(o)) {}
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    std::shared_ptr<TWorkerState> st;
    std::shared_ptr<Outcome> outcome;
    ~Notifier() {
      {
        std::lock_guard<std::mutex> lock(st->cancel.Mutex());
        outcome->done = true;
      }
      st->cancel.Notify();
    }
  };
  {
    auto notifier = std::make_shared<Notifier>(state_, outcome);
    std::lock_guard<std::mutex> lock(st.gate->mutex);
    if (!st.gate->open || !st.live.load()) return false;
    std::lock_guard<std::mutex> order(PostOrder());
    QMetaObject::invokeMethod(
        st.gate->context,
        [state = state_, fn = std::move(fn), notifier = std::move(notifier)]() {
          AcquirePost();
          if (!state->live.load()) return;
          ++state->inHandOff;
          RunGuarded(fn);
          --state->inHandOff;
          std::lock_guard<std::mutex> lock(state->cancel.Mutex());
          notifier->outcome->ran = true;
        },
        Qt::QueuedConnection);
  }
  st.cancel.WaitUntil([&] { return outcome->done; });
  std::lock_guard<std::mutex> lock(st.cancel.Mutex());
  return outcome->ran;
}

void TWorker::Queued(std::function<void()> fn) {
  TWorkerState& st = *state_;
  std::lock_guard<std::mutex> lock(st.gate->mutex);
  if (!st.gate->open || !st.live.load()) return;
  std::lock_guard<std::mutex> order(PostOrder());
  QMetaObject::invokeMethod(
      st.gate->context,
      [state = state_, fn = std::move(fn)]() {
        AcquirePost();
        if (state->live.load()) RunGuarded(fn);
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------

TRequestRunner::TRequestRunner() : gate_(std::make_shared<TGate>()) {
  gate_->context = new QObject;
  gate_->gui = QThread::currentThread();
}

TRequestRunner::~TRequestRunner() { Shutdown(); }

TRequestRunner::TRequestId TRequestRunner::Start(std::function<void(TWorker&)> body) {
  Reap();
  auto st = std::make_shared<TWorkerState>();
  st->gate = gate_;
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (!gate_->open) return 0;
  }
  const TRequestId id = next_++;
  st->thread = std::thread([st, body = std::move(body)]() {
    TWorker worker(st);
    try {
      body(worker);
    } catch (const TRequestCancelled&) {
    } catch (const std::exception& e) {
      qWarning("Request ended by an error: %s", e.what());
    }
    st->finished = true;
  });
  workers_[id] = std::move(st);
  return id;
}

bool TRequestRunner::Running(TRequestId id) const {
  const auto it = workers_.find(id);
  return it != workers_.end() && !it->second->finished.load();
}

bool TRequestRunner::AnyRunning() const {
  for (const auto& [id, st] : workers_) {
    if (!st->finished.load()) return true;
  }
  return false;
}

void TRequestRunner::End(TRequestId id) {
  const auto it = workers_.find(id);
  if (it == workers_.end()) return;
  TWorkerState& st = *it->second;
  st.live = false;
  st.cancel.Cancel();
  if (st.inHandOff > 0) return;  // we run inside its hand-off: it is joined later
  if (st.thread.joinable()) st.thread.join();
  workers_.erase(it);
}

void TRequestRunner::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    TWorkerState& st = *it->second;
    if (st.finished.load() && st.inHandOff == 0) {
      if (st.thread.joinable()) st.thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TRequestRunner::Shutdown() {
  QObject* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (!gate_->open) return;
    gate_->open = false;
    context = gate_->context;
  }
  bool reentrant = false;
  for (auto& [id, st] : workers_) {
    st->live = false;
    st->cancel.Cancel();
    if (st->inHandOff > 0) reentrant = true;
  }
  // Deleting the context drops the hand-offs still queued to it, which releases the workers
  // waiting on them. From inside a hand-off the context is still in use: it goes later.
  if (reentrant) {
    context->deleteLater();
  } else {
    delete context;
  }
  for (auto& [id, st] : workers_) {
    if (!st->thread.joinable()) continue;
    if (st->inHandOff > 0) {
      // Its thread waits for the hand-off we are inside of. Everything it still touches is
      // shared with it, and it is cancelled, so it ends by itself.
      st->thread.detach();
    } else {
      st->thread.join();
    }
  }
  workers_.clear();
}

}  // namespace calv::console
