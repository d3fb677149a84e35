// Linked into the fault helper in place of glibc's getauxval for one entry: the kernel's signal frame
// (AT_MINSIGSTKSZ) reads as larger than the alternate stack's 8192 bytes, as on a processor with much
// vector state. Every other entry is glibc's answer.
#include <dlfcn.h>
#include <sys/auxv.h>

#include "large_signal_frame.hpp"

extern "C" unsigned long getauxval(unsigned long type) {
  if (type == AT_MINSIGSTKSZ) return flagseal::test_support::large_signal_frame;
  using Getauxval = unsigned long (*)(unsigned long);
  static const auto glibc = reinterpret_cast<Getauxval>(dlsym(RTLD_NEXT, "getauxval"));
  return glibc != nullptr ? glibc(type) : 0;
}
