# Run by cpack on its staging tree before it makes the Debian packages
# (CPACK_PRE_BUILD_SCRIPTS): removes the .comment section, the compiler's
# and the C runtime's version strings, from every ELF file, as Debian's
# dh_strip does. The debug-symbols package is split off after this, so its
# files lack it too. Neither the build tree nor `cmake --install` is touched.
file(GLOB_RECURSE wj_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(wj_file IN LISTS wj_staged)
  if(IS_SYMLINK "${wj_file}")
    continue()
  endif()
  file(READ "${wj_file}" wj_magic LIMIT 4 HEX)
  if(NOT wj_magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_WJ_OBJCOPY}" --remove-section=.comment "${wj_file}"
    RESULT_VARIABLE wj_result ERROR_VARIABLE wj_error)
  if(NOT wj_result EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${wj_file}: ${wj_error}")
  endif()
endforeach()
