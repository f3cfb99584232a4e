# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# makes its debug-symbols package (the .ddeb) what Debian's dh_strip makes.
# cpack lists the files in the package's md5sums by their staging paths and
# gives the package no document folder; here the package is unpacked, its
# .debug files get compressed debug sections and mode 0644, its document
# folder becomes the link to the plug-in package's one that Debian's
# -dbgsym packages carry (so its copyright and changelog cover it), and the
# md5sums and Installed-Size are written anew before it is packed again.
foreach(wj_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT wj_package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(wj_tree "${wj_package}.tree")
  file(REMOVE_RECURSE "${wj_tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${wj_package}" "${wj_tree}"
    RESULT_VARIABLE wj_result)
  if(NOT wj_result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${wj_package} failed")
  endif()
  file(STRINGS "${wj_tree}/DEBIAN/control" wj_depends REGEX "^Depends: ")
  string(REGEX REPLACE "^Depends: ([^ ]+) .*" "\\1" wj_main "${wj_depends}")
  file(STRINGS "${wj_tree}/DEBIAN/control" wj_name REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" wj_name "${wj_name}")

  file(GLOB_RECURSE wj_debug_files "${wj_tree}/usr/lib/debug/*.debug")
  foreach(wj_file IN LISTS wj_debug_files)
    execute_process(COMMAND "${CPACK_WJ_OBJCOPY}" --compress-debug-sections "${wj_file}"
      RESULT_VARIABLE wj_result ERROR_VARIABLE wj_error)
    if(NOT wj_result EQUAL 0)
      message(FATAL_ERROR "objcopy --compress-debug-sections ${wj_file}: ${wj_error}")
    endif()
    file(CHMOD "${wj_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(MAKE_DIRECTORY "${wj_tree}/usr/share/doc")
  file(CREATE_LINK "${wj_main}" "${wj_tree}/usr/share/doc/${wj_name}" SYMBOLIC)

  # md5sums: one line per regular file, its path relative to the root.
  # Installed-Size: as dpkg-gencontrol counts it, each file's size in KiB
  # rounded up, and one for each folder and link.
  set(wj_md5sums "")
  set(wj_kib 0)
  file(GLOB_RECURSE wj_entries LIST_DIRECTORIES true RELATIVE "${wj_tree}" "${wj_tree}/*")
  list(SORT wj_entries)
  foreach(wj_entry IN LISTS wj_entries)
    if(wj_entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${wj_tree}/${wj_entry}" OR IS_DIRECTORY "${wj_tree}/${wj_entry}")
      math(EXPR wj_kib "${wj_kib} + 1")
      continue()
    endif()
    file(MD5 "${wj_tree}/${wj_entry}" wj_md5)
    string(APPEND wj_md5sums "${wj_md5}  ${wj_entry}\n")
    file(SIZE "${wj_tree}/${wj_entry}" wj_size)
    math(EXPR wj_kib "${wj_kib} + (${wj_size} + 1023) / 1024")
  endforeach()
  file(WRITE "${wj_tree}/DEBIAN/md5sums" "${wj_md5sums}")
  file(READ "${wj_tree}/DEBIAN/control" wj_control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${wj_kib}" wj_control
    "${wj_control}")
  file(WRITE "${wj_tree}/DEBIAN/control" "${wj_control}")

  file(REMOVE "${wj_package}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${wj_tree}" "${wj_package}"
    RESULT_VARIABLE wj_result OUTPUT_QUIET)
  if(NOT wj_result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${wj_package} failed")
  endif()
  file(REMOVE_RECURSE "${wj_tree}")
endforeach()
