// The frame assembler of the meter link on a stream fed as a bounded receive delivers it, in
// reads of 256 bytes (about one frame at most), taking every frame after each read.
//
//  - PureJunk: bytes that never start a frame (a peer sending rubbish).
//  - FramesInJunk: a 56-byte profile record after every 200 bytes of junk.
//  - JunkWithStartBytes: junk where one byte in eight is a start byte (10h or 68h) whose
//    frame does not check, the worst case of resynchronising.
//
// The argument is the stream's size in MiB; bytes_per_second is the throughput.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "iec/iec_link.h"

namespace {

using calv::iec::Bytes;
using calv::iec::TFrameAssembler;

constexpr size_t kReadSize = 256;

Bytes Record() {
  Bytes asdu{0x0B, 0x06, 0x05, 0x01, 0x00, 0x0B};
  for (uint8_t a = 1; a <= 6; ++a) asdu.insert(asdu.end(), {a, 1, 2, 3, 4, 0});
  asdu.insert(asdu.end(), {0x0F, 0x0E, 0x45, 0x03, 0x18});
  return calv::iec::BuildUserDataFrame(0x08, 1, asdu);
}

Bytes Junk(size_t n, int startEvery, std::mt19937& rng) {
  Bytes out(n);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(byte(rng));
    if (b == 0x10 || b == 0x68) b = 0x55;
    if (startEvery > 0 && i % static_cast<size_t>(startEvery) == 0) b = (i / startEvery) % 2 == 0 ? 0x10 : 0x68;
    out[i] = b;
  }
  return out;
}

Bytes Stream(size_t size, bool frames, int startEvery) {
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(size + 512);
  const Bytes record = Record();
  while (out.size() < size) {
    const Bytes junk = Junk(frames ? 200 : 4096, startEvery, rng);
    out.insert(out.end(), junk.begin(), junk.end());
    if (frames) out.insert(out.end(), record.begin(), record.end());
  }
  out.resize(size);
  return out;
}

void Run(benchmark::State& state, bool frames, int startEvery) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const Bytes stream = Stream(size, frames, startEvery);
  size_t taken = 0;
  for (auto _ : state) {
    TFrameAssembler a;
    taken = 0;
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      a.Feed(std::span(stream).subspan(at, std::min(kReadSize, stream.size() - at)));
      while (a.Take()) ++taken;
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["frames"] = static_cast<double>(taken);
}

void BM_PureJunk(benchmark::State& state) { Run(state, false, 0); }
void BM_FramesInJunk(benchmark::State& state) { Run(state, true, 0); }
void BM_JunkWithStartBytes(benchmark::State& state) { Run(state, false, 8); }

BENCHMARK(BM_PureJunk)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesInJunk)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JunkWithStartBytes)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
