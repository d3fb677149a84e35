// How a backtrace listing tells the failure path's frames from the rest.
//
// A listing walks the stack from the innermost frame out: first the frames of the listing itself and of
// the report that asked for it, then the failure path from fail_fatally to where the run failed, then
// the run's callers up to the boundary in run_guarded, and last what started the process. The frames
// worth reading start at fail_fatally, and the short style ends them at the boundary. Both cuts are
// made at frames of known names: the report is written inside flagseal_write_failure_report, and
// run_guarded runs the sealing run inside flagseal_run_boundary. The filter skips every frame up to and
// including the report's, lists what follows, and in the short style stops at the boundary's.
//
// That holds only while both frames are on the stack under those names, whatever the optimiser does.
// They have C linkage, so their names are not mangled. They are neither inlined nor cloned, since a
// clone takes another name (`name.constprop.0`). And each one's call is followed by an empty asm
// statement, which the compiler must keep after the call: without it the call could become a jump,
// which replaces the frame instead of nesting under it. No standard attribute says "no tail call".
// A program without symbols names neither frame; then nothing can be told apart, and every frame is
// listed.
#include "short_backtrace.hpp"

#include <cstring>

// g++ has one attribute for "neither inlined nor cloned"; clang neither clones under a new name nor
// knows that attribute.
#if __has_cpp_attribute(gnu::noipa)
#define FLAGSEAL_MARKER_FRAME [[gnu::noipa]]
#else
#define FLAGSEAL_MARKER_FRAME [[gnu::noinline]]
#endif

namespace flagseal {
namespace {

constexpr const char* report_marker = "flagseal_write_failure_report";
constexpr const char* boundary_marker = "flagseal_run_boundary";

bool named(const char* function, const char* marker) noexcept {
  return function != nullptr && std::strcmp(function, marker) == 0;
}

}  // namespace

extern "C" FLAGSEAL_MARKER_FRAME void flagseal_write_failure_report(void (*write_report)(const void* report),
                                                                    const void* report) {
  write_report(report);
  asm volatile("" ::: "memory");  // keeps this frame: see above
}

extern "C" FLAGSEAL_MARKER_FRAME void flagseal_run_boundary(void (*fn)()) {
  fn();
  asm volatile("" ::: "memory");  // keeps this frame: see above
}

FrameFilter::Verdict FrameFilter::next(const char* function) noexcept {
  if (!listing_) {
    listing_ = named(function, report_marker);
    return Verdict::Skip;
  }
  if (markers_named_ && short_style_ && named(function, boundary_marker)) return Verdict::Stop;
  return Verdict::List;
}

std::uintptr_t FrameFilter::report_frame_address() noexcept {
  return reinterpret_cast<std::uintptr_t>(&flagseal_write_failure_report);
}

bool FrameFilter::is_report_frame(const char* function) noexcept { return named(function, report_marker); }

}  // namespace flagseal
