// A meter reader facing a link that floods or never ends its reply: the reply buffer stays
// bounded, the link is dropped and logged, and a stop ends the reader at once.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iec/iec.h"
#include "readers/iec_reader.h"
#include "service/readers/reader_test_support.h"
#include "service/transports/pty_support.h"
#include "service/transports/transport_test_support.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace calv {
namespace {

using Clock = std::chrono::steady_clock;
using test::Identity;
using test::Key;
using test::ThreadLines;

enum class Link { Tcp, Pty };

// The far end of the reader's link, as the test drives it: a TCP peer or a terminal's far side.
class FarEnd {
 public:
  explicit FarEnd(Link link) : link_(link) {}
  ~FarEnd() {
    flood_.reset();
    if (conn_ >= 0) ::close(conn_);
  }

  Tconnection Connection(const std::string& folder) const {
    Tconnection c = link_ == Link::Tcp
                        ? test::Conx("1", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(peer_.port()), "2")
                        : test::Conx("1", TTipoConexion::CClasicSerial, pty_.path() + ",9600,8,N,1", "2");
    c.FRAMEPAUSE = 0;
    c.folder = folder;
    c.DISPOSITIVOS.push_back(test::Meter("7"));
    return c;
  }
  // Whether the reader's request has come in; serves no hand-offs itself.
  bool RequestArrived() {
    if (got_ >= 6) return true;
    if (link_ == Link::Tcp && conn_ < 0) {
      if (!peer_.HasPending()) return false;
      conn_ = peer_.Accept(0);
    }
    got_ += link_ == Link::Tcp ? test::RecvUpTo(conn_, 6 - got_, 0).size() : pty_.Receive(6 - got_, 0).size();
    return got_ >= 6;
  }
  // Answers with 55h bytes (no frame ever starts), without end, or a few every 5 ms.
  void Flood(bool trickle) {
    const int fd = link_ == Link::Tcp ? conn_ : pty_.master();
    flood_ = trickle ? std::make_unique<test::Flooder>(fd, 16, 5, size_t{1} << 20) : std::make_unique<test::Flooder>(fd);
  }
  std::string DropLine() const {
    return link_ == Link::Tcp ? "Disconnected from remote host..." : "Serial port closed...";
  }

 private:
  const Link link_;
  test::Listener peer_;
  test::PtyPair pty_;
  int conn_ = -1;
  size_t got_ = 0;
  std::unique_ptr<test::Flooder> flood_;
};

// Bytes in a full-log line "  ( Debug << 55 55 ... )".
size_t DebugBytes(const std::string& line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), ' ')) - 5;
}

// The reader on its link, started, up to the moment its request has come in.
struct Rig {
  Rig(Link link, int timeoutMs, bool fullLog) : far(link) {
    c = far.Connection(folder.path());
    c.TIMEOUT = timeoutMs;
    c.FULLLOG = fullLog;
    key = Key(c);
    reader = std::make_unique<test::OneExchangeReader>(Identity(c), c, devices);
    reader->Start();
    requested = ThreadLines::ServeUntil([&] { return far.RequestArrived(); });
  }
  ~Rig() { test::StopThread(reader); }

  ThreadLines lines;
  test::FakeDevices devices;
  test::TempDir folder;
  FarEnd far;
  Tconnection c;
  std::string key;
  std::unique_ptr<test::OneExchangeReader> reader;
  bool requested = false;
};

TEST(HostileLink, AFloodingReplyIsCutAtTheReplyBufferAndTheLinkDropped) {
  for (Link link : {Link::Tcp, Link::Pty}) {
    SCOPED_TRACE(link == Link::Tcp ? "Tcp" : "Pty");
    Rig rig(link, 20000, true);
    ASSERT_TRUE(rig.requested);
    rig.far.Flood(false);
    ASSERT_TRUE(ThreadLines::ServeUntil([&] { return rig.reader->done.load(); }));
    EXPECT_FALSE(rig.reader->replied.load());
    // Neither the time-out nor the flood's end was waited for.
    EXPECT_LT(rig.reader->exchangeMs.load(), 10000);
    EXPECT_EQ(rig.lines.Count(rig.key, "Receive limit of 4096 bytes reached - link dropped"), 1);
    EXPECT_EQ(rig.lines.Count(rig.key, rig.far.DropLine()), 1);
    // The request is not repeated on a dropped link.
    EXPECT_EQ(rig.lines.Count(rig.key, iec::kSendErrorLine), 1);
    size_t received = 0;
    for (const auto& l : rig.lines.Of(rig.key)) {
      if (l.rfind("  ( Debug << ", 0) == 0) received += DebugBytes(l);
    }
    EXPECT_EQ(received, 4096u);
  }
}

TEST(HostileLink, AStopWhileAReplyNeverEndsEndsTheReaderAtOnce) {
  for (Link link : {Link::Tcp, Link::Pty}) {
    SCOPED_TRACE(link == Link::Tcp ? "Tcp" : "Pty");
    Rig rig(link, 600000, false);
    ASSERT_TRUE(rig.requested);
    rig.far.Flood(true);
    // Well into the reply that never ends.
    ASSERT_TRUE(rig.lines.WaitForLine(rig.key, iec::SentLine(iec::BuildFixedFrame(iec::kRequestLinkStatus, 1))));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = Clock::now();
    rig.reader->Terminate();
    rig.reader->WaitFor();
    // Far below the reply's 600 s wait, and above what a busy machine takes to end a thread.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_FALSE(rig.reader->replied.load());
    EXPECT_EQ(rig.lines.Count(rig.key, "Receive limit of 4096 bytes reached - link dropped"), 0);
    EXPECT_EQ(rig.lines.Count(rig.key, " *** Shutting down Thread ***"), 1);
  }
}

}  // namespace
}  // namespace calv
