# CPack: `cpack` in a build folder makes a Debian package on Linux (DEB, its
# dependencies found by dpkg-shlibdeps) and a ZIP of the install on Windows.
# A Debian package is meant from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr, so that GNUInstallDirs picks Debian's
# multiarch library folder (where Wireshark looks for the dissector too).
set(CPACK_PACKAGE_NAME wj2rv_level2)
set(CPACK_PACKAGE_VENDOR "wj2rv_level2")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "SH/SZ Level-2 UDP quote-feed plug-in for market-data servers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "wj2rv_level2 maintainers <wj2rv-level2@localhost>"
  CACHE STRING "The packages' maintainer (Debian's Maintainer field)")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
else()
  set(CPACK_GENERATOR DEB)
  # Debian package names take no underscore.
  set(CPACK_DEBIAN_PACKAGE_NAME wj2rv-level2)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
  # CPack puts the summary first, then these lines.
  set(CPACK_PACKAGE_DESCRIPTION
    "The shared library a market-data server loads to receive the SH and SZ
Level-2 UDP feeds, its C header, CMake and pkg-config packages for host
builds, the quote_host test host, the feed_sim and feed_dump tools, and a
Wireshark dissector for both feeds.")
endif()

include(CPack)
