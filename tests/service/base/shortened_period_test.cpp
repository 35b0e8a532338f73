#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/shortened_period.h"

namespace calv {
namespace {

using std::chrono::seconds;

// Only a whole number of seconds within the usual period shortens it; anything else leaves
// the usual one, so a mistyped setting can never stretch a period or make it zero.
TEST(ShortenedPeriod, TakesOnlyAWholeNumberOfSecondsUpToTheUsualOne) {
  constexpr const char* kName = "CALV_TEST_SHORTENED_SECONDS";
  struct Case {
    std::optional<std::string> value;  // unset when empty
    seconds expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, seconds(30)}, {"", seconds(30)},   {"5", seconds(5)},      {"1", seconds(1)},
      {"30", seconds(30)},         {"0", seconds(30)},  {"-3", seconds(30)},    {"31", seconds(30)},
      {"abc", seconds(30)},        {"5x", seconds(30)}, {" 5 ", seconds(30)},   {"99999999999999999999", seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv(kName, c.value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(ShortenedPeriod(kName, seconds(30)), c.expected);
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace calv
