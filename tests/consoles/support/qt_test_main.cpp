// Test entry of the operator programs' tests: a Qt application on this (the GUI) thread,
// which receives the hand-offs of the clients' workers. No test needs a display.
#include <gtest/gtest.h>

#include <QtGlobal>

#ifdef CALV_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Where the service program to run is built, also when the test is run by hand.
  if (qEnvironmentVariableIsEmpty("CALV_BINARY_DIR")) qputenv("CALV_BINARY_DIR", CALV_BINARY_DIR);
  TestApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
