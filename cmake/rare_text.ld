/* The code that a run which succeeds never executes, placed after .fini at the end of the text: the
   failure path's unwinder, backtrace reader and demangler, the C++ runtime's exception machinery, and
   the cold parts the compiler splits off (.text.unlikely). The text a run does execute, start-up and
   exit included, then lies together at the start of the segment, and the kernel maps its pages as the
   run touches them, in blocks of up to 64 KiB: the rare code's pages stay unmapped, unread and out of
   the peak resident memory. Static constructors (.text.startup) and __cxa_thread_atexit run at every
   start and stay. Augments the default script (INSERT): section names, segments and RELRO are its. */
SECTIONS
{
  .text.rare :
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *libbacktrace.a:*(.text .text.*)
    *libgcc_eh.a:*(.text .text.*)
    *libstdc++.a:*(EXCLUDE_FILE(*libstdc++.a:atexit_thread.o) .text .text.[!s]* .text.s[!t]*)
    *libflagseal_base.a:backtrace_listing.cpp.o(.text .text.*)
    *libflagseal_base.a:os_error.cpp.o(.text .text.*)
  }
}
INSERT AFTER .fini;
