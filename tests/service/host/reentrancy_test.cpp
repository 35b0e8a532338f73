// Registry operations handed to the main thread must not run inside one another: while an
// operation waits for threads to end, the main thread serves log lines and queries, and a
// further registry change is refused at once (its caller asks again later): it may come from
// a thread the wait is joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/main_thread.h"
#include "host/client_class.h"
#include "host/main_class.h"
#include "host/main_service.h"
#include "servers/cmd_protocol.h"
#include "support/plants.h"
#include "support/temp_dir.h"

namespace calv {
namespace {

using namespace std::chrono_literals;

// A thread that, once told to stop, stays until the test opens its gate.
class GatedThread : public TBaseThread {
 public:
  explicit GatedThread(const Tdata& id) : TBaseThread(id) {}
  std::atomic<bool> stopping{false};
  std::atomic<bool> gate{false};

 protected:
  void Execute() override {
    TBaseThread::Execute();
    while (!Terminated()) Dormir(50);
    stopping = true;
    while (!gate) std::this_thread::sleep_for(1ms);
    InternalLog("leaving");
  }
};

// Polls a condition from a thread that is not the main thread.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Reentrancy : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<TMainService>(dir / "Calvastro3");
    MainService = service.get();
    TMainClass::SetConfigThreadEnabled(false);
    service->ServiceIsStarting();
  }
  void TearDown() override {
    service.reset();
    MainService = nullptr;
    TMainClass::SetConfigThreadEnabled(true);
  }

  // Adds plant P1 with a gated thread; returns the thread.
  GatedThread* PlantWithGatedThread() {
    service->AddClient(test::Plant("P1", "North"));
    auto thread = std::make_unique<GatedThread>(Tdata{"g1", "", "Gated", "P1"});
    GatedThread* raw = thread.get();
    service->Entry(service->ClientExists("P1"))->AddThread(std::move(thread));
    return raw;
  }

  // Serves hand-offs on the test's (main) thread until the condition holds.
  static void Serve(const std::function<bool()>& cond) { MainThread::Instance().WaitUntil(cond); }

  test::TempDir dir;
  std::unique_ptr<TMainService> service;
};

TEST_F(Reentrancy, AFreeRequestedWhileAThreadStopWaitsIsRefusedAndRunsWhenAskedAgain) {
  GatedThread* gated = PlantWithGatedThread();
  std::atomic<bool> stopDone{false}, freeDone{false};
  std::atomic<bool> plantAliveAfterStop{false};
  std::atomic<Served> firstTry{Served::Done}, secondTry{Served::Busy};

  // One operator stops the plant's thread ...
  std::thread stopper([&] {
    MainThread::Instance().Synchronize([&] {
      service->StopClientThreadSync("P1", "Gated_ID:g1");
      plantAliveAfterStop = service->ClientExists("P1") >= 1;
    });
    stopDone = true;
    MainThread::Instance().Wake();
  });
  // ... while the configuration thread frees the same plant: refused at once, not run inside
  // the stop and not kept waiting on it; asked again once the stop is over, it runs.
  std::thread freer([&] {
    ASSERT_TRUE(Eventually([&] { return gated->stopping.load(); }));
    firstTry = MainThread::Instance().Call([&] { service->FreeClient("P1"); });
    gated->gate = true;
    ASSERT_TRUE(Eventually([&] { return stopDone.load(); }));
    secondTry = MainThread::Instance().Call([&] { service->FreeClient("P1"); });
    freeDone = true;
    MainThread::Instance().Wake();
  });

  Serve([&] { return stopDone && freeDone; });
  stopper.join();
  freer.join();
  EXPECT_EQ(firstTry.load(), Served::Busy);
  EXPECT_EQ(secondTry.load(), Served::Done);
  EXPECT_TRUE(plantAliveAfterStop) << "the free ran inside the stop";
  EXPECT_EQ(service->ClientExists("P1"), -1);
}

TEST_F(Reentrancy, AReloadAskedWhileAnEntryZeroThreadWaitsInAnOperationDoesNotDeadlock) {
  service->SetPauseForTesting([](int) {});
  GatedThread* gated = PlantWithGatedThread();
  std::atomic<bool> stopDone{false}, reloadAnswered{false};

  // A thread of the service entry (as the configuration thread is) stops a plant's thread.
  class EntryThread : public TBaseThread {
   public:
    EntryThread(const Tdata& id, std::function<void()> body) : TBaseThread(id), body_(std::move(body)) {}

   protected:
    void Execute() override {
      TBaseThread::Execute();
      body_();
      while (!Terminated()) Dormir(50);
    }

   private:
    std::function<void()> body_;
  };
  service->MainEntry()->AddThread(std::make_unique<EntryThread>(Tdata{"DBSync", "", "SQLConfig", "Calvastro3"}, [&] {
    MainThread::Instance().Synchronize([&] { service->StopClientThreadSync("P1", "Gated_ID:g1"); });
    stopDone = true;
    MainThread::Instance().Wake();
  }));
  // An operator's reload arrives meanwhile, handed over as the command server hands it.
  std::thread operatorThread([&] {
    ASSERT_TRUE(Eventually([&] { return gated->stopping.load(); }));
    const std::vector<std::string> none;
    MainThread::Instance().Synchronize([&] { cmdport::AskService(*service, cmdport::TCmd::Reload, none, ""); },
                                       cmdport::CommandHandOff(cmdport::TCmd::Reload, none));
    reloadAnswered = true;
    gated->gate = true;
  });

  Serve([&] { return stopDone && reloadAnswered; });
  operatorThread.join();
  // The reload runs once the stop is over: a new service entry, the plant gone.
  Serve([&] { return !service->IsReloading(); });
  ASSERT_NE(service->MainEntry(), nullptr);
  EXPECT_EQ(service->ClientExists("P1"), -1);
  EXPECT_EQ(service->ClientExists("Calvastro3"), 0);
}

TEST_F(Reentrancy, ReloadsAskedTogetherRunOnceAndAreAllAnswered) {
  std::vector<int> pauses;
  std::atomic<int> answered{0};
  // The reload's first pause lasts until every operator has been answered.
  service->SetPauseForTesting([&](int ms) {
    pauses.push_back(ms);
    if (pauses.size() == 1) Serve([&] { return answered == 8; });
  });
  std::vector<std::thread> operators;
  for (int i = 0; i < 8; ++i) {
    operators.emplace_back([&] {
      const std::vector<std::string> none;
      cmdport::TServiceAnswer a;
      MainThread::Instance().Synchronize([&] { a = cmdport::AskService(*service, cmdport::TCmd::Reload, none, ""); },
                                         cmdport::CommandHandOff(cmdport::TCmd::Reload, none));
      if (cmdport::ServiceReply(cmdport::TCmd::Reload, none, a) == "200 OK\r\n") ++answered;
      MainThread::Instance().Wake();
    });
  }
  Serve([&] { return answered == 8 && !service->IsReloading(); });
  for (auto& t : operators) t.join();
  EXPECT_EQ(pauses, (std::vector<int>{1000, 1000, 100, 4000, 1000}));
  const auto log = test::LogMessages(dir / "Calvastro3.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), "Service restart required..."), 1);
  service->SetPauseForTesting([](int) {});
}

TEST_F(Reentrancy, AStopRequestedDuringAReloadEndsItAtItsNextPause) {
  std::atomic<int> pausesSeen{0};
  service->SetPauseForTesting([&](int) {
    if (++pausesSeen == 1) service->RequestStop();
  });
  service->ReloadService("");
  Serve([&] { return !service->IsReloading(); });
  EXPECT_EQ(pausesSeen, 1);
  service.reset();
  MainService = nullptr;
  const auto log = test::LogMessages(dir / "Calvastro3.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), "*** Starting Service <Calvastro3> ***"), 1);
  EXPECT_EQ(log.back(), "Main Services Stopped");
}

TEST_F(Reentrancy, AReloadThatFailsSaysWhyInTheLogFileAndEndsTheService) {
  std::atomic<int> fatal{0};
  service->SetFatalHandler([&] { ++fatal; });
  // The reload fails after it has stopped everything, where entry 0 (and with it the usual
  // way into the log file) is gone.
  service->SetPauseForTesting([&](int ms) {
    if (ms == 4000) throw std::runtime_error("no descriptors left");
  });
  service->ReloadService("");
  Serve([&] { return !service->IsReloading(); });
  EXPECT_EQ(fatal.load(), 1);
  EXPECT_EQ(service->MainEntry(), nullptr);
  const auto log = test::LogMessages(dir / "Calvastro3.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Service restart failed - no descriptors left");
  service->SetPauseForTesting([](int) {});
}

}  // namespace
}  // namespace calv
