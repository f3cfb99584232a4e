# Every include between the core's folders points down: run as
#   cmake -DWJ_CORE_DIR=<the core's folder> -P include_direction.cmake
# it reads each source and header of the core, takes its includes that name
# a file of the core ("folder/name.h", or a top-level "name.h"), and fails,
# listing each, when one names a folder that the table below does not allow
# its own folder to include, or a file the core does not have.
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${WJ_CORE_DIR}")
  message(FATAL_ERROR "include_direction: WJ_CORE_DIR is not a folder: '${WJ_CORE_DIR}'")
endif()

# Which folders each folder's files may include: its own and those below it.
# `top` is the core's own folder, the entry and its wiring, which sits above
# them all.
set(wj_layers top receive recorder stats decode platform)
set(wj_may_include_top top receive recorder stats decode platform)
set(wj_may_include_receive receive recorder stats decode platform)
set(wj_may_include_recorder recorder stats decode platform)
set(wj_may_include_stats stats decode platform)
set(wj_may_include_decode decode platform)
set(wj_may_include_platform platform)

# Headers of no folder of the core that every folder may include: the public
# headers (include/) and the generated version (wj::library_version).
set(wj_leaf_headers wj2rv_level2.h wj2rv_stats.h library_version.h)

set(wj_faults "")
set(wj_checked 0)
file(GLOB_RECURSE wj_files RELATIVE "${WJ_CORE_DIR}" "${WJ_CORE_DIR}/*.h" "${WJ_CORE_DIR}/*.cpp"
  "${WJ_CORE_DIR}/*.c")
list(SORT wj_files)
foreach(wj_file IN LISTS wj_files)
  if(wj_file MATCHES "^([^/]+)/")
    set(wj_layer "${CMAKE_MATCH_1}")
  else()
    set(wj_layer top)
  endif()
  if(NOT wj_layer IN_LIST wj_layers)
    list(APPEND wj_faults "${wj_file}: folder '${wj_layer}' is not in the table of layers")
    continue()
  endif()
  math(EXPR wj_checked "${wj_checked} + 1")
  file(STRINGS "${WJ_CORE_DIR}/${wj_file}" wj_lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(wj_line IN LISTS wj_lines)
    if(NOT wj_line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(wj_name "${CMAKE_MATCH_1}")
    if(wj_name MATCHES "^\\.\\.?/")
      list(APPEND wj_faults "${wj_file}: includes \"${wj_name}\": name it from the core's folder")
      continue()
    elseif(wj_name MATCHES "^([^/]+)/")
      set(wj_target "${CMAKE_MATCH_1}")
      # <ace/...>, <sys/...> and the like: no folder of the core.
      if(NOT wj_target IN_LIST wj_layers OR wj_target STREQUAL "top")
        continue()
      endif()
    elseif(wj_name IN_LIST wj_leaf_headers)
      continue()
    elseif(EXISTS "${WJ_CORE_DIR}/${wj_name}")
      set(wj_target top)
    elseif(wj_line MATCHES "\"")
      # A quoted name the core does not have: a header beside the file would
      # hide the folder it belongs to.
      list(APPEND wj_faults "${wj_file}: includes \"${wj_name}\", which is no file of the core")
      continue()
    else()
      continue()  # a system header: <cstdint>, <windows.h>
    endif()
    if(NOT EXISTS "${WJ_CORE_DIR}/${wj_name}")
      list(APPEND wj_faults "${wj_file}: includes \"${wj_name}\", which is no file of the core")
    elseif(NOT wj_target IN_LIST wj_may_include_${wj_layer})
      string(REPLACE ";" ", " wj_allowed "${wj_may_include_${wj_layer}}")
      list(APPEND wj_faults
        "${wj_file}: includes \"${wj_name}\", upward: ${wj_layer} may include ${wj_allowed}")
    endif()
  endforeach()
endforeach()

if(wj_checked EQUAL 0)
  message(FATAL_ERROR "include_direction: no source found in ${WJ_CORE_DIR}")
endif()
if(wj_faults)
  list(LENGTH wj_faults wj_count)
  string(REPLACE ";" "\n  " wj_list "${wj_faults}")
  message(FATAL_ERROR "include_direction: ${wj_count} include(s) against the layers:\n  ${wj_list}")
endif()
message(STATUS "include_direction: ${wj_checked} files, every include points down")
