# What `make install` puts beside the programs, and the Debian package (`make package`) of all of it.
# The package holds whatever the install rules install, so a program or man page added there ships too.

# Man pages: every docs/NAME.SECTION, its @PROJECT_VERSION@ filled in, compressed as Debian does (gzip -9n:
# no name, no time stamp, so the same page gives the same bytes).
find_program(GZIP_PROGRAM gzip)
file(GLOB flagseal_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.[1-8])
set(flagseal_man_outputs)
foreach(page IN LISTS flagseal_man_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/${name})
  configure_file(${page} ${out} @ONLY)
  if(GZIP_PROGRAM)
    add_custom_command(OUTPUT ${out}.gz COMMAND ${GZIP_PROGRAM} -9nkf ${out} DEPENDS ${out} VERBATIM)
    set(out ${out}.gz)
    list(APPEND flagseal_man_outputs ${out})
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${flagseal_man_outputs})

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's version: the project's, and the packaging's own revision.
set(FLAGSEAL_DEB_REVISION 1)
set(FLAGSEAL_DEB_VERSION ${PROJECT_VERSION}-${FLAGSEAL_DEB_REVISION})
# The copyright file (Debian's machine-readable format) and the Debian changelog, compressed as the man
# pages are, beside the README.
install(FILES docs/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(docs/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
if(GZIP_PROGRAM)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                     COMMAND ${GZIP_PROGRAM} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
                     DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FLAGSEAL_DEB_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seal a short secret under a fresh AES-256 key and layered storage")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "flagseal reads a flag from standard input, encrypts it under a fresh random"
  "AES-256 key, hides the key and the ciphertext each under ten randomly chosen"
  "storage layers, and prints both as decimal byte lists."
  "It is a disguise for handing a flag over, not encryption at rest: the two"
  "lines together reveal the flag to whoever holds them.")
set(CPACK_PACKAGE_CONTACT "flagseal maintainers <maintainers@users.noreply.c-seed-bf836418.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies as dpkg-shlibdeps reads them off the programs (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Named for the architecture the programs are built for: this machine's, or a cross build's target.
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE flagseal_deb_arch_status)
if(NOT flagseal_deb_arch_status EQUAL 0 OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "")
  unset(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)  # CPack asks dpkg for this machine's
endif()
# The programs go in stripped, as Debian ships them; their debug information, which FLAGSEAL_BACKTRACE
# names files and lines from, goes in flagseal-dbgsym under /usr/lib/debug/.build-id/, where the
# backtrace looks for it. The target's own objcopy and readelf split it off.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebugSymbolsPackage.cmake)
include(CPack)
