// Whether stack frames lie as the compiler laid them out, which the tests of dead stack rely on.
// AddressSanitizer lays frames out with red zones of its own, and keeps locals on a stack of its own.
#pragma once

namespace flagseal::test_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool frames_as_compiled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool frames_as_compiled = false;
#else
constexpr bool frames_as_compiled = true;
#endif
#else
constexpr bool frames_as_compiled = true;
#endif

}  // namespace flagseal::test_support
