// The entry point of the test helper programs: argv[1] names one scenario, run under run_process.
#pragma once

#include <cstring>
#include <span>

#include "run_process.hpp"

namespace flagseal::test_support {

struct Scenario {
  const char* name;
  void (*run)();
};

// The scenario's exit status, or 2 when argv[1] names none.
inline int run_scenario(std::span<const Scenario> scenarios, int argc, char** argv) {
  for (const Scenario& s : scenarios) {
    if (argc > 1 && std::strcmp(argv[1], s.name) == 0) return run_process(s.run, argc, argv);
  }
  return 2;
}

}  // namespace flagseal::test_support
