# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS): CPack's debug symbols package
# becomes the one Debian ships. Its md5sums name the files by their paths from the package root, its
# .debug files are data (mode 644), it takes the documentation of the package it belongs to through a
# link, as Debian's dbgsym packages do, and it is a plain Debian package (`make package` gives it the
# .deb name, flagseal-dbgsym_VERSION_ARCH.deb, once CPack has copied it out).
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${ddeb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE debug_files RELATIVE "${root}" "${root}/usr/lib/debug/*.debug")
  list(SORT debug_files)
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    file(CHMOD "${root}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${file}" sum)
    string(APPEND md5sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

  file(READ "${root}/DEBIAN/control" control)
  string(REGEX REPLACE "Package-Type: ddeb\n" "" control "${control}")
  file(WRITE "${root}/DEBIAN/control" "${control}")
  string(REGEX MATCH "\nPackage: ([^\n]+)" package "\n${control}")
  set(package ${CMAKE_MATCH_1})
  string(REGEX MATCH "\nDepends: ([^ ]+) " depends "\n${control}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${CMAKE_MATCH_1}" "${root}/usr/share/doc/${package}" SYMBOLIC)

  file(REMOVE "${ddeb}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${ddeb}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
