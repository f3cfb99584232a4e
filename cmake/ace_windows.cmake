# ACE on Windows, as the imported target ACE::ACE, from an ACE source tree
# built in place (MinGW's gnuace makefiles or ACE's Visual Studio solution):
# headers under ${ACE_ROOT}/ace, the library under ${ACE_ROOT}/lib.
set(ACE_ROOT "$ENV{ACE_ROOT}" CACHE PATH "ACE's root directory (holds ace/ and lib/)")
option(ACE_STATIC "The ACE library is static (its users define ACE_AS_STATIC_LIBS)" OFF)

# ACE_ROOT lies outside a cross compiler's root path: search it as given.
find_path(ACE_INCLUDE_DIR ace/ACE.h
  PATHS ${ACE_ROOT} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(ACE_STATIC)
  set(wj_ace_names ACEs ACE)  # Visual Studio's static library is ACEs.lib
else()
  set(wj_ace_names ACE)
endif()
find_library(ACE_LIBRARY NAMES ${wj_ace_names}
  PATHS ${ACE_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ACE_INCLUDE_DIR OR NOT ACE_LIBRARY)
  message(FATAL_ERROR
    "ACE not found under ACE_ROOT='${ACE_ROOT}': set ACE_ROOT to a built ACE tree "
    "(scripts/windows-ace.sh builds one with MinGW)")
endif()

add_library(ACE::ACE UNKNOWN IMPORTED)
set_target_properties(ACE::ACE PROPERTIES
  IMPORTED_LOCATION "${ACE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ACE_INCLUDE_DIR}")
# The Winsock libraries a static ACE needs from its users' link.
set_property(TARGET ACE::ACE PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock iphlpapi netapi32)
if(ACE_STATIC)
  set_property(TARGET ACE::ACE PROPERTY INTERFACE_COMPILE_DEFINITIONS ACE_AS_STATIC_LIBS)
endif()
