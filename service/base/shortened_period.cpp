/*
 * Reads a period override from the environment and accepts only whole decimal seconds between 1
 * and the usual period.
 */
#include "base/shortened_period.h"

#include <cerrno>
#include <cstdlib>

namespace calv {

std::chrono::seconds ShortenedPeriod(const char* name, std::chrono::seconds usual) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return usual;
  errno = 0;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  // `*end` rejects trailing text such as "5s"; errno catches numbers beyond long's range.
  if (*end != '\0' || errno != 0 || seconds < 1 || seconds > usual.count()) return usual;
  return std::chrono::seconds(seconds);
}

}  // namespace calv
