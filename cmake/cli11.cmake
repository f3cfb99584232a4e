# CLI11, the header-only option parser, as the target CLI11::CLI11.
#
# A native build takes the installed package (Debian's libcli11-dev). A cross
# build takes the same header from the build machine's /usr/include, or from
# CLI11_INCLUDE_DIR, through a link to its CLI directory alone: nothing else
# of the build machine's include directory enters the cross build.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(CLI11 REQUIRED)
  return()
endif()

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT CLI11_INCLUDE_DIR)
  message(FATAL_ERROR
    "CLI11 not found: install libcli11-dev, or set CLI11_INCLUDE_DIR to the directory holding CLI/CLI.hpp")
endif()
set(wj_cli11_dir ${CMAKE_BINARY_DIR}/cli11)
file(MAKE_DIRECTORY ${wj_cli11_dir})
file(CREATE_LINK ${CLI11_INCLUDE_DIR}/CLI ${wj_cli11_dir}/CLI SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${wj_cli11_dir})
