# CPack: the Debian packages (and their debug symbols) on Linux, a ZIP of the install on Windows.
# The Debian packages are meant from a build configured as
# scripts/build-deb.sh does it: prefix /usr, so that GNUInstallDirs picks
# Debian's multiarch library folder (where Wireshark looks for the dissector
# too), the distribution's hardening flags from dpkg-buildflags (with -g),
# and a maintainer. cpack refuses the packages without them
# (cmake/cpack_checks.cmake).
set(CPACK_PACKAGE_NAME wj2rv_level2)
set(CPACK_PACKAGE_VENDOR "wj2rv_level2")
set(wj_summary "SH/SZ Level-2 UDP quote-feed plug-in for market-data servers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${wj_summary}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_CONTACT "${WJ_PACKAGE_MAINTAINER}")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${WJ_DEB_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian package names take no underscore.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME wj2rv-level2)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "tshark | wireshark")
  # The debug symbols of the plug-in and the tools in a package of their
  # own, wj2rv-level2-dbgsym (a .ddeb): cpack splits each ELF file's debug
  # information into /usr/lib/debug/.build-id/, where gdb looks for it, and
  # strips the file itself (objcopy --strip-unneeded). It does so only with
  # files it finds unstripped, so CPACK_STRIP_FILES stays off here. Before
  # that, cpack_strip_comment.cmake drops the .comment sections; after it,
  # cpack_debug_package.cmake completes the .ddeb as Debian's are.
  set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
  set(CPACK_WJ_OBJCOPY "${CMAKE_OBJCOPY}")
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_strip_comment.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_debug_package.cmake)
  # The first line is the synopsis, the rest the extended description (no
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each).
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "${wj_summary}
The shared library a market-data server loads to receive the SH and SZ
Level-2 UDP feeds, in a folder of its own that hosts load it from by path;
the wj2rv_quote_host test host, the wj2rv_feed_sim and wj2rv_feed_dump
tools, the wj2rv_stat counters viewer and a Wireshark dissector for both
feeds.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME wj2rv-level2-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "wj2rv-level2 (= ${PROJECT_VERSION}-${WJ_DEB_RELEASE})")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
    "SH/SZ Level-2 quote-feed plug-in: development files
The C headers of the wj2rv_level2 plug-in and of its counters file, and
the CMake and pkg-config packages that give a host's build the header path
and the installed plug-in's path.")

  # What cpack_checks.cmake looks at: the maintainer above, and what this
  # configuration saw.
  set(wj_hardened OFF)
  if(CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE" AND CMAKE_CXX_FLAGS MATCHES "-fstack-protector"
     AND CMAKE_EXE_LINKER_FLAGS MATCHES "-z,relro" AND CMAKE_EXE_LINKER_FLAGS MATCHES "-z,now"
     AND CMAKE_SHARED_LINKER_FLAGS MATCHES "-z,now")
    set(wj_hardened ON)
  endif()
  set(CPACK_WJ_HARDENED ${wj_hardened})
  # The debug-symbols package needs the debug information dpkg-buildflags asks for.
  set(CPACK_WJ_DEBUG_INFO OFF)
  if(CMAKE_CXX_FLAGS MATCHES "(^| )-g( |$)")
    set(CPACK_WJ_DEBUG_INFO ON)
  endif()
  set(CPACK_WJ_MAN_PAGES ${WJ_MAN_PAGES})
  set(CPACK_WJ_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_checks.cmake)
endif()

include(CPack)
