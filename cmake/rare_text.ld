/* The code that a run which succeeds never executes, placed after .fini at the end of the text: the
   failure path's unwinder, backtrace reader and demangler, the C++ runtime's exception machinery, and
   the cold parts the compiler splits off (.text.unlikely). The code a run executes, start-up and exit
   included, then lies together at the start of the segment, and of the blocks around each page touched
   that the kernel maps, fewer hold code of its own: flagseal's text resident at exit went from 164-168
   KiB to 120 KiB. (A segment of its own would keep the rare code out entirely, but the extra mapping
   costs more time at start than the pages do.) Static constructors (.text.startup) and the C++
   runtime's functions of C names (.text.__cxa_thread_atexit among them, which runs at every start) stay
   with the code that runs. Augments the default script (INSERT): section names, segments and RELRO are
   its. */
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
