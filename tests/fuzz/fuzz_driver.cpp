// Runs a fuzz target over a fixed number of generated inputs, for CI without libFuzzer: random
// byte strings and mutations of the target's seed inputs, from a fixed seed so a failure
// repeats. Usage: <target> [-runs=N] [-seed=S]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Every fuzz target defines this function; the driver calls it once per input and ignores its
// result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Valid inputs of the target, to mutate; a target may leave it out.
__attribute__((weak)) std::vector<std::string> CalvFuzzSeeds();

namespace {

using Rng = std::mt19937_64;

// Picks one of fourteen boundary values, three of them relative to the input's size. Mutate calls
// it only when the size is at least 4, so size - 4 cannot wrap.
uint32_t Interesting(Rng& rng, size_t size) {
  const uint32_t values[] = {0u,          1u,          2u,         4u,         8u,          0x7Fu,
                             0x80u,       0xFFu,       0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, static_cast<uint32_t>(size),
                             static_cast<uint32_t>(size - 1), static_cast<uint32_t>(size - 4)};
  return values[rng() % (sizeof values / sizeof values[0])];
}

void Mutate(std::string& s, Rng& rng) {
  // Eight kinds of mutation. The ones that need bytes do nothing on an empty string.
  switch (rng() % 8) {
    case 0:
      // Flips one bit of one byte.
      if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:
      if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
      break;
    case 2:
      if (s.size() >= 4) {
        // A 32-bit value at an aligned offset, in either byte order.
        const size_t at = (rng() % (s.size() / 4)) * 4;
        const uint32_t v = Interesting(rng, s.size());
        const bool big = rng() % 2;
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
      }
      break;
    case 3:
      // Truncates to a random shorter length, from 0 to size - 1.
      if (!s.empty()) s.resize(rng() % s.size());
      break;
    case 4: {
      // The position may equal the size, which appends the random bytes.
      const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      std::string ins(1 + rng() % 16, '\0');
      for (char& c : ins) c = static_cast<char>(rng());
      s.insert(at, ins);
      break;
    }
    case 5:
      if (!s.empty()) {
        const size_t at = rng() % s.size();
        // Removes 1 to 16 bytes, never past the end of the string.
        s.erase(at, 1 + rng() % std::min<size_t>(16, s.size() - at));
      }
      break;
    case 6:
      if (!s.empty()) {
        const size_t at = rng() % s.size();
        // Copies a slice of up to 32 bytes (substr stops at the end) to any position, which
        // repeats existing content.
        s.insert(rng() % (s.size() + 1), s.substr(at, 1 + rng() % 32));
      }
      break;
    default:
      // Overwrites one byte with one of the eight characters of the literal. The index is taken
      // modulo 8, so the literal's terminator is never chosen.
      if (!s.empty()) s[rng() % s.size()] = "\0\x7F\x80\xFF\r\n=/"[rng() % 8];
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 10000, seed = 1;
  for (int i = 1; i < argc; ++i) {
    // Unknown arguments are ignored. A value that is not a number makes strtoull return 0, so
    // "-runs=x" runs no generated inputs.
    if (std::strncmp(argv[i], "-runs=", 6) == 0) runs = std::strtoull(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "-seed=", 6) == 0) seed = std::strtoull(argv[i] + 6, nullptr, 10);
  }
  // The weak declaration leaves the function's address null when the target defines no seeds, so
  // the driver then uses only random inputs.
  const std::vector<std::string> seeds = CalvFuzzSeeds ? CalvFuzzSeeds() : std::vector<std::string>{};
  // Each seed runs once unchanged before any generated input.
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  Rng rng(seed);
  for (uint64_t i = 0; i < runs; ++i) {
    std::string input;
    // When there are seeds, about three inputs in four are a seed with 1 to 8 mutations. The rest,
    // and every input when there are no seeds, are random bytes.
    if (!seeds.empty() && rng() % 4 != 0) {
      input = seeds[rng() % seeds.size()];
      const int n = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) Mutate(input, rng);
    } else {
      // Random length from 0 to 599 bytes.
      input.resize(rng() % 600);
      for (char& c : input) c = static_cast<char>(rng());
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  // The count printed includes the unmutated seed runs.
  std::printf("%llu inputs run (seed %llu)\n", static_cast<unsigned long long>(runs + seeds.size()),
              static_cast<unsigned long long>(seed));
  return 0;
}
