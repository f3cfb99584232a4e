# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): the
# Debian packages are made only from a build that has a maintainer, the
# distribution's hardening flags and debug information, man pages and the
# /usr prefix.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(wj_problems "")
  if(NOT CPACK_PACKAGE_CONTACT MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    string(APPEND wj_problems
      "\n  configure with -DWJ_PACKAGE_MAINTAINER=\"Name <address>\" (now: \"${CPACK_PACKAGE_CONTACT}\")")
  endif()
  if(NOT CPACK_WJ_HARDENED)
    string(APPEND wj_problems
      "\n  configure with dpkg-buildflags' hardening flags in CXXFLAGS and LDFLAGS (scripts/build-deb.sh)")
  endif()
  if(NOT CPACK_WJ_DEBUG_INFO)
    string(APPEND wj_problems
      "\n  configure with dpkg-buildflags' -g in CXXFLAGS: the debug-symbols package needs it")
  endif()
  if(NOT CPACK_WJ_MAN_PAGES)
    string(APPEND wj_problems "\n  install help2man, configure again: the build made no man pages")
  endif()
  if(NOT CPACK_WJ_INSTALL_PREFIX STREQUAL "/usr")
    string(APPEND wj_problems
      "\n  configure with -DCMAKE_INSTALL_PREFIX=/usr (now: ${CPACK_WJ_INSTALL_PREFIX})")
  endif()
  if(wj_problems)
    message(FATAL_ERROR "No Debian package from this build:${wj_problems}")
  endif()
endif()
