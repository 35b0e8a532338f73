#pragma once
// A worker thread for tests. It writes its header lines, then either idles or logs without a
// pause (so that it is nearly always blocked in a log hand-off) until it is told to stop.

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/base_thread.h"

namespace calv::test {

class TestThread : public TBaseThread {
 public:
  enum class Mode { Idle, Chatty };

  explicit TestThread(const Tdata& id, Mode mode = Mode::Idle) : TBaseThread(id), mode_(mode) {}
  ~TestThread() override {
    Terminate();
    WaitFor();
  }

  std::atomic<bool> ready{false};  // the header lines are written
  std::atomic<int> lines{0};       // lines written by a chatty thread

 protected:
  void Execute() override {
    TBaseThread::Execute();
    ready = true;
    while (!Terminated()) {
      if (mode_ == Mode::Chatty) {
        InternalLog("busy line " + std::to_string(lines++));
      } else {
        Dormir(50);
      }
    }
  }

 private:
  const Mode mode_;
};

// A thread whose first stop request fails while it is being woken.
class StubbornOnce : public TestThread {
 public:
  using TestThread::TestThread;

 protected:
  void OnTerminate() override {
    if (!failed_.exchange(true)) throw std::runtime_error("cannot wake it");
  }

 private:
  std::atomic<bool> failed_{false};
};

}  // namespace calv::test
