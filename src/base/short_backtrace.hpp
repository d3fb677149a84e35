// How a backtrace listing tells the failure path's frames from the rest: two marker frames and the
// filter that cuts the listing at them.
#pragma once

#include <cstdint>

namespace flagseal {

// The marker frames. Each runs the function it is given inside a frame of its own, under its own name.
extern "C" {
// Runs write_report(report); a listing starts after this frame.
void flagseal_write_failure_report(void (*write_report)(const void* report), const void* report);
// Runs fn(); a short listing stops before this frame.
void flagseal_run_boundary(void (*fn)());
}

// Decides, frame by frame from the innermost, which frames a listing shows.
class FrameFilter {
 public:
  enum class Verdict { Skip, List, Stop };

  // markers_named: whether the symbolizer names the report's frame (see report_frame_address). When it
  // does not, as in a program without symbols, no frame can be told apart and every frame is listed.
  FrameFilter(bool short_style, bool markers_named) noexcept
      : short_style_(short_style), listing_(!markers_named), markers_named_(markers_named) {}

  // function: the frame's symbol name as the symbolizer gives it (mangled), null when it has none.
  [[nodiscard]] Verdict next(const char* function) noexcept;

  // Where the report's frame function starts, and whether a name is the one the symbolizer should give
  // it: a listing asks the symbolizer about that address to learn whether the markers can be found.
  [[nodiscard]] static std::uintptr_t report_frame_address() noexcept;
  [[nodiscard]] static bool is_report_frame(const char* function) noexcept;

 private:
  bool short_style_;
  bool listing_;
  bool markers_named_;
};

}  // namespace flagseal
