// Whether stack frames lie as the compiler laid them out, which the tests of dead stack rely on.
// AddressSanitizer lays frames out with red zones of its own, and keeps locals on a stack of its own; it
// also handles the fault signals itself.
#pragma once

namespace flagseal::test_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

constexpr bool frames_as_compiled = !under_address_sanitizer;

}  // namespace flagseal::test_support
