#pragma once
// Waiting on the GUI thread while it goes on serving hand-offs and events. The limit only
// keeps a broken test from hanging; no test measures time with it.

#include <QTest>
#include <functional>

namespace calv::test {

inline constexpr int kGuardMs = 90000;

inline bool WaitFor(const std::function<bool()>& condition, int guardMs = kGuardMs) {
  return QTest::qWaitFor(condition, guardMs);
}

}  // namespace calv::test
