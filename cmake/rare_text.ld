/* The code that a run which succeeds never executes, placed after .fini at the end of the text: the
   failure path's unwinder, backtrace reader and demangler, the C++ runtime's exception machinery, and
   the cold parts the compiler splits off (.text.unlikely). The code a run executes, start-up and exit
   included, then lies together at the start of the segment, so that the blocks of pages the kernel maps
   around each page a run touches hold as little else as they can. It stays in the same segment: a
   segment of its own would keep it out entirely, but its extra mapping costs more at start than the
   pages do. Static constructors (.text.startup) and the C++ runtime's functions of C names
   (.text.__cxa_thread_atexit among them, which runs at every start) stay with the code that runs.
   Augments the default script (INSERT): section names, segments and RELRO are its. */
SECTIONS
{
  .text.rare :
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *libbacktrace.a:*(.text .text.*)
    *libgcc_eh.a:*(.text .text.*)
    *libstdc++.a:*(.text .text.[!s_]* .text.s[!t]* .text._[!_]*)
    *libflagseal_base.a:backtrace_listing.cpp.o(.text .text.*)
    *libflagseal_base.a:os_error.cpp.o(.text .text.*)
  }
}
INSERT AFTER .fini;
