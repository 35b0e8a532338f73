// Test entry: the test's own thread is the process's main thread for the hand-off.
#include <gtest/gtest.h>

#include "base/main_thread.h"

int main(int argc, char** argv) {
  calv::MainThread::Instance().BindToCurrentThread();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
