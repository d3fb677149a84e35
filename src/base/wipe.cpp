// The scrub of dead stack: a frame of its own, the span it covers wiped.
#include "wipe.hpp"

namespace flagseal {

[[gnu::noinline]] void scrub_stack() noexcept {
  unsigned char frame[scrubbed_stack_size];
  wipe(frame, sizeof frame);
}

}  // namespace flagseal
