// The one bounded receive every link and listener reads with: it ends at the first of its
// limits, whatever the peer does.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/tcp_socket.h"
#include "service/transports/pty_support.h"
#include "service/transports/transport_test_support.h"
#include "transports/serial_port.h"

namespace calv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

TEST(BoundedReceive, EndsAtTheFirstOfItsLimits) {
  struct Case {
    std::string name;
    std::string sent;  // by the peer before the receive
    bool peerCloses;
    bool stopped;      // the wake signal's stop is raised before
    size_t capacity;
    int deadlineMs;
    std::optional<int> firstByMs;
    std::optional<int> gapMs;
    net::RxEnd end;
    std::string got;
    int atLeastMs, belowMs;
  };
  const std::vector<Case> cases = {
      {"frame complete", "ab|cd", false, false, 100, 10000, {}, {}, net::RxEnd::Complete, "ab|cd", 0, 5000},
      {"buffer full", "abcdefgh", false, false, 4, 10000, {}, {}, net::RxEnd::Full, "abcd", 0, 5000},
      {"deadline", "", false, false, 100, 100, {}, {}, net::RxEnd::Deadline, "", 100, 5000},
      {"nothing by the first wait", "", false, false, 100, 10000, 50, {}, net::RxEnd::Deadline, "", 50, 5000},
      {"quiet after bytes", "xy", false, false, 100, 10000, {}, 0, net::RxEnd::Deadline, "xy", 0, 5000},
      {"end of the stream", "z", true, false, 100, 10000, {}, {}, net::RxEnd::Closed, "z", 0, 5000},
      {"stop", "", false, true, 100, 10000, {}, {}, net::RxEnd::Stop, "", 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_TRUE(test::SendAll(sv[1], test::Bytes(c.sent)));
    if (c.peerCloses) ::close(sv[1]);
    TWakeSignal wake;
    if (c.stopped) wake.RequestStop();
    const auto t0 = Clock::now();
    net::RxRequest r;
    r.capacity = c.capacity;
    r.deadline = t0 + milliseconds(c.deadlineMs);
    if (c.firstByMs) r.firstBy = t0 + milliseconds(*c.firstByMs);
    if (c.gapMs) r.gap = milliseconds(*c.gapMs);
    r.complete = [](std::span<const uint8_t> chunk) {
      return std::find(chunk.begin(), chunk.end(), '|') != chunk.end();
    };
    std::vector<uint8_t> out;
    EXPECT_EQ(net::ReceiveBounded(sv[0], wake, r, out), c.end);
    const auto ms = MsSince(t0);
    EXPECT_EQ(test::Text(out), c.got);
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LT(ms, c.belowMs);
    ::close(sv[0]);
    if (!c.peerCloses) ::close(sv[1]);
  }
}

// A nudge does not end a receive unless the caller no longer wants the bytes.
TEST(BoundedReceive, NudgesAskTheCallerWhetherToGoOn) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  TWakeSignal wake;
  bool wanted = true;
  net::RxRequest r;
  r.deadline = Clock::now() + milliseconds(150);
  r.wanted = [&] { return wanted; };
  std::vector<uint8_t> out;
  wake.Nudge();
  EXPECT_EQ(net::ReceiveBounded(sv[0], wake, r, out), net::RxEnd::Deadline);
  wanted = false;
  wake.Nudge();
  r.deadline = Clock::now() + milliseconds(60000);
  const auto t0 = Clock::now();
  EXPECT_EQ(net::ReceiveBounded(sv[0], wake, r, out), net::RxEnd::Stop);
  EXPECT_LT(MsSince(t0), 5000);
  ::close(sv[0]);
  ::close(sv[1]);
}

// A nudge that comes while the descriptor has something to read is still put to the caller:
// a reader whose link forwarding takes over does not wait for the receive's deadline. The
// stand-in descriptor is always readable and never has bytes, like a line that keeps going.
TEST(BoundedReceive, ANudgeThatComesWithDataIsPutToTheCaller) {
  const int alwaysReady = ::open("/dev/null", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(alwaysReady, 0);
  TWakeSignal wake;
  net::RxRequest r;
  r.deadline = Clock::now() + milliseconds(3000);
  r.wanted = [] { return false; };
  std::vector<uint8_t> out;
  wake.Nudge();
  const auto t0 = Clock::now();
  EXPECT_EQ(net::ReceiveBounded(alwaysReady, wake, r, out), net::RxEnd::Stop);
  EXPECT_LT(MsSince(t0), 1000);
  ::close(alwaysReady);
}

// A terminal reads nothing as 0 bytes; that is no end of the line, its hang-up is.
TEST(BoundedReceive, ATerminalEndsOnlyWhenItsFarSideGoes) {
  auto pty = std::make_unique<test::PtyPair>();
  ASSERT_TRUE(pty->ok());
  TSerialPort port;
  port.Open(pty->path(), TSerialSettings{});
  const int near = port.Fd();
  TWakeSignal wake;
  net::RxRequest r;
  r.deadline = Clock::now() + milliseconds(50);
  std::vector<uint8_t> out;
  EXPECT_EQ(net::ReceiveBounded(near, wake, r, out), net::RxEnd::Deadline);
  pty->Send("ok");
  r.deadline = Clock::now() + milliseconds(10000);
  r.gap = milliseconds(0);
  EXPECT_EQ(net::ReceiveBounded(near, wake, r, out), net::RxEnd::Deadline);
  EXPECT_EQ(test::Text(out), "ok");
  pty.reset();  // the far side goes
  int err = 0;
  r.deadline = Clock::now() + milliseconds(10000);
  const auto end = net::ReceiveBounded(near, wake, r, out, &err);
  EXPECT_TRUE(end == net::RxEnd::Failed || end == net::RxEnd::Closed);
}

}  // namespace
}  // namespace calv
