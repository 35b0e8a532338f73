#pragma once
// A worker thread for tests. It writes its header lines, then either idles or logs without a
// pause (so that it is nearly always blocked in a log hand-off) until it is told to stop.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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

// A thread that, once told to stop, ends only after every thread of its rendezvous has been
// told too (or, failing that, after half a minute, which only a stop that waits for one thread
// before it asks the next takes, noting that it waited in vain). A stop that asks all threads
// before it waits for any never makes one wait in vain, however busy the machine.
class Rendezvous {
 public:
  explicit Rendezvous(int threads) : threads_(threads) {}
  void Arrive() { ++asked_; }
  // True when all arrived within the bound. Once one thread waited in vain the verdict is in,
  // and the others do not wait.
  bool AwaitAll() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (asked_.load() < threads_) {
      if (waitedInVain.load() > 0 || std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::atomic<int> waitedInVain{0};

 private:
  const int threads_;
  std::atomic<int> asked_{0};
};

class RendezvousThread : public TestThread {
 public:
  RendezvousThread(const Tdata& id, Rendezvous& rendezvous) : TestThread(id), rendezvous_(rendezvous) {}

 protected:
  void Execute() override {
    TestThread::Execute();
    rendezvous_.Arrive();
    if (!rendezvous_.AwaitAll()) ++rendezvous_.waitedInVain;
  }

 private:
  Rendezvous& rendezvous_;
};

}  // namespace calv::test
