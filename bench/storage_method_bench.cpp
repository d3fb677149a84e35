// Microbenchmarks of the storage value at the sizes and layer counts that a sealing run meets.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "storage_method.hpp"

namespace {

using flagseal::StorageMethod;

template <std::size_t N>
std::array<std::uint8_t, N> sample_bytes() {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// A value with the given number of layers, alternating Reversed and Xored from the leaf up.
template <std::size_t N>
StorageMethod<N> with_layers(std::int64_t layers) {
  StorageMethod<N> value = flagseal::plain(sample_bytes<N>());
  for (std::int64_t i = 0; i < layers; ++i) {
    value = (i % 2 == 0) ? flagseal::reverse(std::move(value)) : flagseal::xor_(std::move(value));
  }
  return value;
}

// Times one layer operation on a value with range(0) layers. Inputs are built, and results released,
// outside the timed region, a batch at a time so that pausing the clock costs little per operation.
template <std::size_t N, class Op>
void time_layer_op(benchmark::State& state, Op op) {
  constexpr std::int64_t batch = 256;
  std::vector<StorageMethod<N>> inputs;
  std::vector<StorageMethod<N>> outputs;
  inputs.reserve(batch);
  outputs.reserve(batch);
  while (state.KeepRunningBatch(batch)) {
    state.PauseTiming();
    inputs.clear();
    outputs.clear();
    for (std::int64_t i = 0; i < batch; ++i) inputs.push_back(with_layers<N>(state.range(0)));
    state.ResumeTiming();
    for (StorageMethod<N>& value : inputs) outputs.push_back(op(std::move(value)));
    benchmark::ClobberMemory();
  }
}

template <std::size_t N>
void BM_Reverse(benchmark::State& state) {
  time_layer_op<N>(state, [](StorageMethod<N> v) { return flagseal::reverse(std::move(v)); });
}

template <std::size_t N>
void BM_Xor(benchmark::State& state) {
  time_layer_op<N>(state, [](StorageMethod<N> v) { return flagseal::xor_(std::move(v)); });
}

// Serialization of a value as the run prints it, after ten layers; includes releasing the vector.
template <std::size_t N>
void BM_SerializeToBytes(benchmark::State& state) {
  const StorageMethod<N> value = with_layers<N>(10);
  for (auto _ : state) {
    auto bytes = flagseal::serialize_to_bytes(value);
    benchmark::DoNotOptimize(bytes);
  }
}

// All the storage work of one run: both values made, layered ten times, serialized and released.
void BM_RunStorageWork(benchmark::State& state) {
  for (auto _ : state) {
    auto key = flagseal::plain(sample_bytes<32>());
    auto flag = flagseal::plain(sample_bytes<64>());
    for (int round = 0; round < 10; ++round) {
      key = (round % 3 == 0) ? flagseal::xor_(std::move(key)) : flagseal::reverse(std::move(key));
      flag = (round % 2 == 0) ? flagseal::xor_(std::move(flag)) : flagseal::reverse(std::move(flag));
    }
    auto key_bytes = flagseal::serialize_to_bytes(key);
    benchmark::DoNotOptimize(key_bytes);
    auto flag_bytes = flagseal::serialize_to_bytes(flag);
    benchmark::DoNotOptimize(flag_bytes);
  }
}

BENCHMARK_TEMPLATE(BM_Reverse, 32)->DenseRange(0, 9)->ArgName("layers");
BENCHMARK_TEMPLATE(BM_Reverse, 64)->DenseRange(0, 9)->ArgName("layers");
BENCHMARK_TEMPLATE(BM_Xor, 32)->DenseRange(0, 9)->ArgName("layers");
BENCHMARK_TEMPLATE(BM_Xor, 64)->DenseRange(0, 9)->ArgName("layers");
BENCHMARK_TEMPLATE(BM_SerializeToBytes, 32);
BENCHMARK_TEMPLATE(BM_SerializeToBytes, 64);
BENCHMARK(BM_RunStorageWork);

}  // namespace

BENCHMARK_MAIN();
