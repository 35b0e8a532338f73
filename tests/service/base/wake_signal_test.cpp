#include "base/wake_signal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace calv {
namespace {

using namespace std::chrono_literals;
using Woken = TWakeSignal::Woken;
using Clock = TWakeSignal::Clock;

// A connected pair of sockets, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

TEST(WakeSignal, AStopEndsAWaitAtOnceAndEveryLaterWait) {
  TWakeSignal wake;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    wake.RequestStop();
  });
  const auto start = Clock::now();
  EXPECT_EQ(wake.WaitFor(1h), Woken::Stop);
  stopper.join();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(wake.StopRequested());
  // Raised for good: later waits, nudged or not, end at once with the stop.
  wake.Nudge();
  EXPECT_EQ(wake.WaitFor(1h), Woken::Stop);
  EXPECT_EQ(wake.WaitFor(1h, false), Woken::Stop);
}

TEST(WakeSignal, ANudgeWakesOneWaitUnlessTheWaitIgnoresNudges) {
  TWakeSignal wake;
  wake.Nudge();
  wake.Nudge();
  // Nudges given before the wait are not lost, and count once.
  EXPECT_EQ(wake.WaitFor(1h), Woken::Nudge);
  EXPECT_EQ(wake.WaitFor(20ms), Woken::Timeout);

  // A wait that ignores nudges consumes them and runs to its deadline.
  wake.Nudge();
  const auto start = Clock::now();
  EXPECT_EQ(wake.WaitFor(60ms, false), Woken::Timeout);
  EXPECT_GE(Clock::now() - start, 60ms);
  EXPECT_EQ(wake.WaitFor(0ms), Woken::Timeout);
}

TEST(WakeSignal, ATimeoutNeverEndsEarly) {
  TWakeSignal wake;
  for (const auto span : {1ms, 7ms, 35ms}) {
    const auto start = Clock::now();
    EXPECT_EQ(wake.WaitFor(span), Woken::Timeout);
    EXPECT_GE(Clock::now() - start, span);
  }
}

TEST(WakeSignal, PollReportsTheDescriptorTheStopAndTheNudge) {
  SocketPair pair;
  TWakeSignal wake;
  short revents = 0;
  EXPECT_EQ(wake.Poll(pair.fd[0], POLLIN, Clock::now() + 20ms, &revents), Woken::Timeout);

  ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
  EXPECT_EQ(wake.Poll(pair.fd[0], POLLIN, Clock::now() + 1h, &revents), Woken::Ready);
  EXPECT_NE(revents & POLLIN, 0);

  // A nudge alone wakes the poll. With the descriptor ready too, the nudge is reported, never
  // consumed unseen, and the descriptor is still ready at the next poll.
  char c = 0;
  ASSERT_EQ(::read(pair.fd[0], &c, 1), 1);
  wake.Nudge();
  EXPECT_EQ(wake.Poll(pair.fd[0], POLLIN, Clock::now() + 1h), Woken::Nudge);
  wake.Nudge();
  ASSERT_EQ(::write(pair.fd[1], "y", 1), 1);
  EXPECT_EQ(wake.Poll(pair.fd[0], POLLIN, Clock::now() + 1h), Woken::Nudge);
  EXPECT_EQ(wake.Poll(pair.fd[0], POLLIN, Clock::now() + 1h, &revents), Woken::Ready);
  EXPECT_NE(revents & POLLIN, 0);

  // A stop wins over a descriptor that is ready at the same moment.
  wake.RequestStop();
  EXPECT_EQ(wake.Poll(pair.fd[0], POLLIN, Clock::now() + 1h), Woken::Stop);
}

TEST(WakeSignal, AStopRaisedWhileANudgeIsConsumedIsNotLost) {
  // Many rounds of a nudging and a stopping thread against a waiter: the waiter always ends
  // with the stop.
  for (int round = 0; round < 200; ++round) {
    TWakeSignal wake;
    std::thread nudger([&] {
      for (int i = 0; i < 20; ++i) wake.Nudge();
    });
    std::thread stopper([&] { wake.RequestStop(); });
    Woken last = Woken::Nudge;
    while (last == Woken::Nudge) last = wake.WaitFor(1h);
    nudger.join();
    stopper.join();
    ASSERT_EQ(last, Woken::Stop) << "round " << round;
  }
}

}  // namespace
}  // namespace calv
