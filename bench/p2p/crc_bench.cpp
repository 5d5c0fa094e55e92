// CRC-32 of one 2 MiB piece: ISA-L (what CalcCrc32 uses) against zlib, in
// interleaved rounds with each round's ratio, then the Google Benchmark cases.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "p2p/common/byteutil/byteutil.h"

namespace {

namespace bu = zv::p2p::common::byteutil;

const std::string& Piece() {
  static const std::string piece = [] {
    std::string p(bu::kPieceSize, '\0');
    std::mt19937 rng(42);
    for (auto& c : p) c = static_cast<char>(rng());
    return p;
  }();
  return piece;
}

void BM_CalcCrc32IsaL(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bu::CalcCrc32(Piece()));
  state.SetBytesProcessed(state.iterations() * bu::kPieceSize);
}
BENCHMARK(BM_CalcCrc32IsaL);

void BM_CalcCrc32Zlib(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bu::CalcCrc32Zlib(Piece()));
  state.SetBytesProcessed(state.iterations() * bu::kPieceSize);
}
BENCHMARK(BM_CalcCrc32Zlib);

template <class F>
double SecondsFor(int n, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t sink = 0;
  for (int i = 0; i < n; ++i) sink ^= f(Piece());
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void InterleavedRounds(int rounds, int per_round) {
  for (int r = 1; r <= rounds; ++r) {
    const double isal = SecondsFor(per_round, bu::CalcCrc32);
    const double zlib = SecondsFor(per_round, bu::CalcCrc32Zlib);
    const double gb = per_round * static_cast<double>(bu::kPieceSize) / 1e9;
    std::printf("round %d: isa-l %.2f GB/s, zlib %.2f GB/s, zlib/isa-l time ratio %.2f\n", r, gb / isal, gb / zlib,
                zlib / isal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  InterleavedRounds(5, 500);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
