// The main thread's record: its name and the range where its stack overflows.
#pragma once

#include <cstdint>
#include <optional>

namespace flagseal {

// Where the kernel's limit for a stack faults: [start, end).
struct GuardRange {
  std::uintptr_t start;
  std::uintptr_t end;

  [[nodiscard]] bool contains(std::uintptr_t address) const noexcept { return start <= address && address < end; }
};

// Made once by run_process after the start-up, then only read, also from signal handlers. Until it is
// made the thread has no name and no guard range.
struct ThreadRecord {
  const char* name = nullptr;
  std::optional<GuardRange> guard;
};

// Signal-safe.
[[nodiscard]] const ThreadRecord& main_thread_record() noexcept;
void set_main_thread_record(const ThreadRecord& made) noexcept;

}  // namespace flagseal
