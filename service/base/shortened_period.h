#pragma once
// Periods that tests of the whole program shorten through the environment, so that they wait
// for what the program does rather than for its usual minutes.

#include <chrono>

namespace calv {

// The whole number of seconds, from 1 to `usual`, that the environment variable `name` gives;
// `usual` when it is unset, empty or anything else.
std::chrono::seconds ShortenedPeriod(const char* name, std::chrono::seconds usual);

}  // namespace calv
