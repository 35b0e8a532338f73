#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/base_class.h"
#include "readers/reader_factory.h"
#include "service/readers/reader_test_support.h"

namespace calv {
namespace {

using test::Conx;
using test::FakeDevices;
using test::Identity;
using test::Key;

// A plant's worth of loop-back connections under one owner: all start, pass their line
// test, and stop cleanly (run under the sanitizers as well).
TEST(ManyReaders, FiftyLoopBackReadersStartRunAndStop) {
  constexpr int kReaders = 50;
  FakeDevices devices;
  auto owner = std::make_unique<TBaseClass>(Tdata{"P1", "plant", "Plant", "P1"}, Now());
  // Lines of the first millisecond carry counter 0 and are never read back.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  std::vector<std::string> keys;
  for (int i = 0; i < kReaders; ++i) {
    auto conx = Conx(std::to_string(i), TTipoConexion::CNone, "loop");
    conx.DISPOSITIVOS.push_back(test::Meter(std::to_string(1000 + i)));
    keys.push_back(Key(conx));
    owner->AddThread(CreateConnectionReader(Identity(conx), conx, devices));
  }
  EXPECT_EQ(owner->GetThreadsCount(), kReaders);
  // Each reader's lines go into its own ring; every reader passes its line test.
  std::set<std::string> passed;
  ASSERT_TRUE(test::ThreadLines::ServeUntil(
      [&] {
        for (const auto& key : keys) {
          if (passed.count(key) == 0 &&
              owner->GetBufferMsgs(key, -1).find("   ***  Loop back test PASS  ***") != std::string::npos) {
            passed.insert(key);
          }
        }
        return passed.size() == static_cast<size_t>(kReaders);
      },
      300000));

  owner->StopThread("");
  for (const auto& key : keys) {
    EXPECT_EQ(owner->GetThreadStatus(key), TClientStatus::SStopped) << key;
    const std::string reply = owner->GetBufferMsgs(key, -1);
    EXPECT_NE(reply.find(" *** Shutting down Thread ***"), std::string::npos) << key;
  }
  owner.reset();
}

}  // namespace
}  // namespace calv
