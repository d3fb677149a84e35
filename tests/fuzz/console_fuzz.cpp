// libFuzzer target for the line-buffered writer: the input makes every choice of a writer scenario.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "writer_scenario.hpp"

namespace {

// Reads choices off the input, as few bytes as each range needs; past the end every choice is 0.
class InputChooser {
 public:
  InputChooser(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t pick(std::size_t n) {
    if (n <= 1) return 0;
    std::size_t value = 0;
    for (std::size_t range = n - 1; range != 0 && position_ < size_; range >>= 8) {
      value = value << 8 | data_[position_++];
    }
    return value % n;
  }
  [[nodiscard]] bool exhausted() const { return position_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using flagseal::test_support::scenario_capacities;
  InputChooser chooser(data, size);
  const std::size_t capacity =
      chooser.pick(2) == 0 ? scenario_capacities[chooser.pick(std::size(scenario_capacities))] : 1 + chooser.pick(1100);
  try {
    flagseal::test_support::WriterScenario scenario(chooser, capacity);
    scenario.run(64);
  } catch (const flagseal::test_support::ScenarioFailure& failure) {
    std::fprintf(stderr, "writer scenario failed (capacity %zu): %s\n", capacity, failure.what.c_str());
    std::abort();
  }
  return 0;
}
