// Randomized check of the line-buffered writer against what was printed, under injected write results.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "writer_scenario.hpp"

namespace {

using flagseal::test_support::scenario_capacities;
using flagseal::test_support::ScenarioFailure;
using flagseal::test_support::WriterScenario;

struct SeededChooser {
  std::mt19937 rng;

  // Both bounds of the distribution are inclusive, hence n - 1 to stay in [0, n). The caller must
  // pass at least 1, since 0 would wrap round to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  [[nodiscard]] static bool exhausted() { return false; }
};

class WriterProperty : public testing::TestWithParam<std::uint32_t> {};

TEST_P(WriterProperty, DeliversExactlyWhatWasPrintedInOrder) {
  const std::uint32_t seed = GetParam();
  SeededChooser chooser{std::mt19937(seed)};
  // The remainder spreads the seeds over the capacities: seed 7 gives index 0 and capacity 1, seed
  // 9 gives index 2 and capacity 3.
  WriterScenario scenario(chooser, scenario_capacities[seed % std::size(scenario_capacities)]);
  try {
    scenario.run(400);
  } catch (const ScenarioFailure& failure) {
    FAIL() << failure.what << " (seed " << seed << ")";
  }
}

// Range leaves out its end, so seeds 1 to 21 run and each of the seven capacities gets three.
INSTANTIATE_TEST_SUITE_P(Seeds, WriterProperty, testing::Range<std::uint32_t>(1, 22),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

}  // namespace
