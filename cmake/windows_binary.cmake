# What each DLL and program of the Windows ZIP carries, given beside its
# target:
#
#   wj_windows_binary(<target> DESCRIPTION <text> [THIRD_PARTY <part>...])
#
# - a version resource (cmake/version_resource.rc.in): the project's version,
#   name and copyright, the file's name and <text>, which the file's
#   Properties and Explorer show;
# - the third-party parts the file holds beyond the compiler's runtime
#   (ACE, CLI11), which THIRD-PARTY-NOTICES.txt lists per file
#   (cmake/windows_zip.cmake);
# - from MinGW, the link map link-maps/<target>.map in the build folder,
#   from which scripts/windows-linked-components.sh tells what was linked in.
#
# Nothing on other platforms. Included once, from the top-level CMakeLists.txt.
if(WIN32)
  enable_language(RC)
endif()
set(WJ_LINK_MAP_DIR ${CMAKE_BINARY_DIR}/link-maps)

function(wj_windows_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION" "THIRD_PARTY")
  if(NOT WIN32)
    return()
  endif()
  if(NOT arg_DESCRIPTION)
    message(FATAL_ERROR "wj_windows_binary(${target}): no DESCRIPTION")
  endif()

  set(wj_rc_target ${target})
  set(wj_rc_description "${arg_DESCRIPTION}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(wj_rc_file_type VFT_DLL)
  else()
    set(wj_rc_file_type VFT_APP)
  endif()
  # FILEVERSION takes four numbers: major, minor, patch, 0.
  set(numbers ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} 0)
  list(TRANSFORM numbers REPLACE "^$" "0")
  list(JOIN numbers "," wj_rc_version_numbers)
  # The licence's own copyright line, "Copyright <year> <holders>".
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE wj_rc_copyright LIMIT_COUNT 1 REGEX "^Copyright ")

  # @-variables now, the file's name ($<TARGET_FILE_NAME:...>) when the
  # build is generated.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/version_resource)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in ${dir}/${target}.rc.in @ONLY)
  file(GENERATE OUTPUT ${dir}/${target}.rc INPUT ${dir}/${target}.rc.in)
  # The resource compiles on a target of its own, so that none of the
  # target's C++ options reach the resource compiler.
  add_library(${target}_version_resource OBJECT ${dir}/${target}.rc)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version_resource>)

  set_property(TARGET ${target} PROPERTY WJ_THIRD_PARTY ${arg_THIRD_PARTY})
  set_property(GLOBAL APPEND PROPERTY WJ_WINDOWS_BINARIES ${target})

  if(MINGW)
    file(MAKE_DIRECTORY ${WJ_LINK_MAP_DIR})
    target_link_options(${target} PRIVATE "LINKER:-Map=${WJ_LINK_MAP_DIR}/${target}.map")
  endif()
endfunction()
