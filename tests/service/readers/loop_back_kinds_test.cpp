// The loop-back line test on connections whose kind has no transport of its own: they do not
// read the connection info, so an empty one still gives the loop-back, and the test passes.

#include <gtest/gtest.h>

#include <string>

#include "readers/reader_factory.h"
#include "service/readers/reader_test_support.h"

namespace calv {
namespace {

using namespace test;

TEST(LoopBackKinds, AnEmptyInfoOnAKindThatReadsNoneStillPasses) {
  for (const TTipoConexion kind : {TTipoConexion::CNone, TTipoConexion::CLocalServer, TTipoConexion::CTm2_RS485}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ThreadLines lines;
    FakeDevices devices;
    auto conx = Conx("lb" + std::to_string(static_cast<int>(kind)), kind, "");
    auto reader = CreateConnectionReader(Identity(conx), conx, devices);
    reader->Start();
    ASSERT_TRUE(lines.WaitForLine(Key(conx), "   ***  Loop back test PASS  ***"));
    Stop(*reader);
    EXPECT_EQ(lines.Count(Key(conx), "No connection info configured!"), 0);
    EXPECT_EQ(lines.Count(Key(conx), "No connection..."), 0);
  }
}

// A kind that needs the info is still refused without it.
TEST(LoopBackKinds, AnEmptyInfoOnATcpConnectionIsRefused) {
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("tcp", TTipoConexion::CRemoteServer, "");
  auto reader = CreateConnectionReader(Identity(conx), conx, devices);
  reader->Start();
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "No connection..."));
  Stop(*reader);
  EXPECT_EQ(lines.Count(Key(conx), "No connection info configured!"), 1);
}

}  // namespace
}  // namespace calv
