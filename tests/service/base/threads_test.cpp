#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <chrono>
#include <thread>

#include "base/base_class.h"
#include "base/base_thread.h"
#include "base/main_thread.h"
#include "support/ring_texts.h"
#include "support/test_thread.h"

namespace calv {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Tdata Id(const std::string& name, const std::string& obj, const std::string& owner = "svc") {
  return Tdata{obj, name + " thread", name, owner};
}

class Sleeper : public TBaseThread {
 public:
  explicit Sleeper(int ms) : TBaseThread(Id("Sleeper", "s")), ms_(ms) {}
  ~Sleeper() override {
    Terminate();
    WaitFor();
  }
  std::atomic<long long> slept{-1};

 protected:
  void Execute() override {
    const auto t = Clock::now();
    Dormir(ms_);
    slept = MsSince(t);
  }

 private:
  int ms_;
};

// An owner whose threads' lines reach its rings through the main-thread hand-off.
class OwnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = std::make_unique<TBaseClass>(Tdata{"svc", "service", "svc", ""}, Now());
    // Lines of the first millisecond carry counter 0 and are never read back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SetThreadLogSink([this](const std::string& ownerId, const std::string& key, const std::string& line) {
      if (owner && ownerId == owner->ID.objectID) owner->InternalLog(line, key);
    });
  }
  void TearDown() override {
    owner.reset();
    SetThreadLogSink(nullptr);
  }

  std::vector<std::string> Lines(const std::string& key) { return test::RingTexts(owner->GetBufferMsgs(key, -1)); }
  int CountLine(const std::string& key, const std::string& text) {
    int n = 0;
    for (const auto& l : Lines(key)) n += l == text;
    return n;
  }

  std::unique_ptr<TBaseClass> owner;
};

TEST(Dormir, SleepsAtLeastOneStepAndWakesOnTermination) {
  Sleeper zero(0);
  zero.Start();
  zero.WaitFor();
  EXPECT_GE(zero.slept.load(), 50);

  Sleeper longNap(60000);
  longNap.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  longNap.Terminate();
  longNap.WaitFor();
  EXPECT_LT(longNap.slept.load(), 30000);
}

// How often the kernel switched the thread out: a thread that wakes to look at a flag shows
// one switch per look.
long SwitchesOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// A thread asleep sleeps: it is not woken every few milliseconds to look at its stop flag, so
// hundreds of idle threads cost nothing; and a stop still ends its sleep at once.
TEST(Dormir, AnIdleThreadIsNotWokenUntilItsTimeOrItsStop) {
  class Napper : public TBaseThread {
   public:
    Napper() : TBaseThread(Id("Napper", "n")) {}
    ~Napper() override {
      Terminate();
      WaitFor();
    }
    std::atomic<pid_t> tid{0};

   protected:
    void Execute() override {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      Dormir(60000);
    }
  };
  Napper napper;
  napper.Start();
  while (napper.tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long before = SwitchesOf(napper.tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // In 50-ms steps it would have been woken about 20 times.
  EXPECT_LE(SwitchesOf(napper.tid) - before, 3);
  const auto t = Clock::now();
  napper.Terminate();
  napper.WaitFor();
  EXPECT_LT(MsSince(t), 30000);
}

TEST(MainThreadHandOff, RunsOnTheMainThreadAndPassesErrorsBack) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> errorSeen{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    MainThread::Instance().Synchronize([&] { ranOnMain = MainThread::Instance().IsMainThread(); });
    try {
      MainThread::Instance().Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      errorSeen = true;
    }
    done = true;
    MainThread::Instance().Wake();
  });
  MainThread::Instance().WaitUntil([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(errorSeen);

  bool inline_ran = false;
  MainThread::Instance().Synchronize([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);
}

TEST_F(OwnerFixture, RegistersStartsAndRefusesDuplicateKeys) {
  owner->AddThread(std::make_unique<test::TestThread>(Id("Reader", "c1")));
  owner->AddThread(std::make_unique<test::TestThread>(Id("Reader", "c1")));
  EXPECT_EQ(owner->GetThreadsCount(), 1);
  EXPECT_EQ(owner->GetThreadStatus("Reader_ID:c1"), TClientStatus::SRunning);
  EXPECT_EQ(CountLine("svc_ID:svc", "Started thread ID : c1 (Reader)"), 1);
  EXPECT_EQ(CountLine("svc_ID:svc", "Thread ID : c1 (Reader) already exists!"), 1);
  EXPECT_EQ(owner->GetThreadsList(), "\"Reader_ID:c1 (Reader thread)\"");

  // The header lines came through the hand-off into the thread's own ring.
  MainThread::Instance().WaitUntil([&] { return Lines("Reader_ID:c1").size() >= 3; });
  const std::vector<std::string> header = {std::string(40, '*'), "Creating Thread ID : c1 (Reader)",
                                           std::string(40, '*')};
  EXPECT_EQ(Lines("Reader_ID:c1"), header);
}

TEST_F(OwnerFixture, StopsThreadsAndKeepsTheirLogs) {
  owner->AddThread(std::make_unique<test::TestThread>(Id("A", "1")));
  owner->AddThread(std::make_unique<test::TestThread>(Id("B", "2")));
  owner->AddThread(std::make_unique<test::TestThread>(Id("C", "3")));
  owner->StopThread("B_ID:2");
  EXPECT_EQ(owner->GetThreadStatus("B_ID:2"), TClientStatus::SStopped);
  EXPECT_EQ(CountLine("svc_ID:svc", "Shutting down Thread ID : 2 (B)"), 1);

  owner->StopThread("B_ID:2");
  EXPECT_EQ(CountLine("svc_ID:svc", "Thread... B_ID:2 already stopped."), 1);

  owner->StopThread("");
  EXPECT_EQ(CountLine("svc_ID:svc", "Thread... B_ID:2 already stopped."), 2);
  for (const char* key : {"A_ID:1", "B_ID:2", "C_ID:3"}) {
    EXPECT_EQ(owner->GetThreadStatus(key), TClientStatus::SStopped) << key;
    EXPECT_FALSE(Lines(key).empty()) << key;
  }
  EXPECT_EQ(owner->GetThreadStatus("nope"), TClientStatus::SUnknow);
}

TEST_F(OwnerFixture, RoutesLinesByKey) {
  owner->InternalLog("own line");
  owner->InternalLog("dropped", "Nobody_ID:0");
  EXPECT_EQ(CountLine("svc_ID:svc", "own line"), 1);
  EXPECT_EQ(owner->GetBufferMsgs("Nobody_ID:0", -1), "");
  const std::string reply = owner->GetBufferMsgs("svc_ID:svc", -1);
  EXPECT_NE(reply.find(",\"svc_ID:svc="), std::string::npos) << reply;
  // Quotes inside a line are doubled in the reply.
  owner->InternalLog("say \"hi\"");
  EXPECT_NE(owner->GetBufferMsgs("svc_ID:svc", -1).find("say \"\"hi\"\""), std::string::npos);
}

TEST_F(OwnerFixture, StoppingAThreadBlockedInAHandOffFinishes) {
  // A worker that keeps asking the main thread for something (as readers hand meters over).
  class Asking : public TBaseThread {
   public:
    using TBaseThread::TBaseThread;
    ~Asking() override {
      Terminate();
      WaitFor();
    }

   protected:
    void Execute() override {
      while (!Terminated()) MainThread::Instance().Synchronize([] {}, HandOff::Reentrant);
    }
  };
  owner->AddThread(std::make_unique<Asking>(Id("Asking", "x")));
  // The worker blocks in a hand-off that nobody serves yet.
  while (MainThread::Instance().Queued() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  owner->StopThread("Asking_ID:x");
  EXPECT_EQ(owner->GetThreadStatus("Asking_ID:x"), TClientStatus::SStopped);
}

// Lines of many threads go straight into their rings, at the same time as others read them:
// every line arrives, whole and in its thread's order.
TEST_F(OwnerFixture, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 16;
  // What each thread writes: single lines and pairs written at once; with the three header
  // lines, one page of a console read.
  const auto writes = [](const std::string& key) {
    std::vector<std::vector<std::string>> w;
    for (int i = 0; i < 97;) {
      if (i % 10 == 0) {
        w.push_back({"pair " + std::to_string(i) + " of " + key, "pair " + std::to_string(i + 1) + " of " + key});
        i += 2;
      } else {
        w.push_back({"line " + std::to_string(i) + " of " + key});
        i += 1;
      }
    }
    return w;
  };
  class Writer : public TBaseThread {
   public:
    Writer(const Tdata& id, std::vector<std::vector<std::string>> writes) : TBaseThread(id), writes_(std::move(writes)) {}
    ~Writer() override {
      Terminate();
      WaitFor();
    }
    std::atomic<bool> done{false};

   protected:
    void Execute() override {
      TBaseThread::Execute();
      for (const auto& w : writes_) {
        if (w.size() == 1) {
          InternalLog(w[0]);
        } else {
          InternalLog(w);
        }
      }
      done = true;
      while (!Terminated()) Dormir(1000);
    }

   private:
    const std::vector<std::vector<std::string>> writes_;
  };
  std::vector<Writer*> threads;
  for (int t = 0; t < kThreads; ++t) {
    const Tdata id = Id("Write", std::to_string(t));
    auto th = std::make_unique<Writer>(id, writes(MakeNameID(id)));
    threads.push_back(th.get());
    owner->AddThread(std::move(th));
  }
  // A reader polls every ring meanwhile, as the console does.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      for (int t = 0; t < kThreads; ++t) owner->GetBufferMsgs("Write_ID:" + std::to_string(t), -1);
    }
  });
  for (auto* th : threads) {
    while (!th->done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reading = false;
  reader.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "Write_ID:" + std::to_string(t);
    std::vector<std::string> expected;
    for (const auto& w : writes(key)) expected.insert(expected.end(), w.begin(), w.end());
    std::vector<std::string> got = test::RingTexts(owner->GetBufferMsgs(key, -1));
    ASSERT_EQ(got.size(), expected.size() + 3) << key;
    got.erase(got.begin(), got.begin() + 3);  // the thread's header lines
    EXPECT_EQ(got, expected) << key;
  }
}

}  // namespace
}  // namespace calv

namespace calv {
namespace {

// A thread whose system thread cannot be created.
class Unstartable : public TBaseThread {
 public:
  explicit Unstartable(const Tdata& id) : TBaseThread(id) {}

 protected:
  std::thread Spawn(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  }
};

TEST_F(OwnerFixture, AThreadThatCannotStartCountsAsFinished) {
  Unstartable loose(Id("Loose", "l"));
  EXPECT_THROW(loose.Start(), std::system_error);
  EXPECT_TRUE(loose.Finished());
  loose.WaitFor();  // returns: nothing runs

  owner->AddThread(std::make_unique<Unstartable>(Id("Never", "n")));
  EXPECT_EQ(owner->GetThreadStatus("Never_ID:n"), TClientStatus::SStopped);
  EXPECT_EQ(CountLine("svc_ID:svc", "no thread: Resource temporarily unavailable"), 1);
  EXPECT_TRUE(owner->StopThread(""));
}

TEST_F(OwnerFixture, AFailedStopIsReportedAndTriedAgain) {
  owner->AddThread(std::make_unique<test::StubbornOnce>(Id("S", "1")));
  owner->AddThread(std::make_unique<test::TestThread>(Id("T", "2")));
  EXPECT_FALSE(owner->StopThread(""));
  EXPECT_EQ(CountLine("svc_ID:svc", "Error Shutting down thread... S_ID:1- cannot wake it"), 1);
  EXPECT_EQ(owner->GetThreadStatus("S_ID:1"), TClientStatus::SGoingDown);
  EXPECT_EQ(owner->GetThreadStatus("T_ID:2"), TClientStatus::SStopped);
  EXPECT_TRUE(owner->StopThread(""));
  EXPECT_EQ(owner->GetThreadStatus("S_ID:1"), TClientStatus::SStopped);
}

}  // namespace
}  // namespace calv
