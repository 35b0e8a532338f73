#pragma once
// Runs an action when the scope ends, however it ends: a test's overrides are undone even when
// an assertion returns from the test early.

#include <functional>
#include <utility>

namespace calv::test {

class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() {
    if (action_) action_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace calv::test
