# What installs besides the targets (README, the example zqtsvr.ini and
# logrotate rule), the packages host builds find the plug-in with (CMake
# config, pkg-config), and CPack: a Debian package on Linux, a ZIP on
# Windows. Included at the end of the top-level CMakeLists.txt.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/zqtsvr.ini DESTINATION ${WJ_INSTALL_EXAMPLE_DIR}
  COMPONENT runtime)
# The documents: the README, docs/ and the benchmarks' figures and log, in
# the source tree's layout, since they link to each other by relative paths.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${WJ_INSTALL_DOCUMENTS_DIR}
  COMPONENT runtime)
foreach(folder docs bench)
  file(GLOB wj_documents CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.md ${PROJECT_SOURCE_DIR}/${folder}/*.png)
  install(FILES ${wj_documents} DESTINATION ${WJ_INSTALL_DOCUMENTS_DIR}/${folder}
    COMPONENT runtime)
endforeach()
if(WIN32)
  # README.txt, LICENSE.txt and the third-party notices, for Windows users.
  include(${PROJECT_SOURCE_DIR}/cmake/windows_zip.cmake)
else()
  # A logrotate rule for wjudp.log alone; the systemd service and timer that
  # write wj2rv_stat --prometheus for node_exporter's textfile collector; a
  # sysctl.d drop-in that lets the sockets have their receive buffer.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate.wjudp
    ${PROJECT_SOURCE_DIR}/packaging/wj2rv-prometheus.service
    ${PROJECT_SOURCE_DIR}/packaging/wj2rv-prometheus.timer
    ${PROJECT_SOURCE_DIR}/packaging/60-wj2rv-level2.conf
    DESTINATION ${WJ_INSTALL_EXAMPLE_DIR} COMPONENT runtime)
  # Debian's form of the licence and of the history, in each package's
  # document folder: the machine-readable copyright file and the
  # compressed changelog.Debian, which names the maintainer.
  set(WJ_PACKAGE_MAINTAINER "" CACHE STRING
    "The Debian packages' maintainer, \"Name <address>\"; the package build requires it")
  set(WJ_DEB_RELEASE 1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${PROJECT_BINARY_DIR}/package/changelog.Debian @ONLY)
  set(wj_changelog ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz)
  add_custom_command(OUTPUT ${wj_changelog}
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/package/changelog.Debian > ${wj_changelog}
    DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.Debian
    COMMENT "changelog.Debian.gz"
    VERBATIM)
  add_custom_target(wj_debian_changelog ALL DEPENDS ${wj_changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${wj_changelog}
    DESTINATION ${WJ_INSTALL_DOC_DIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${wj_changelog}
    DESTINATION ${WJ_INSTALL_DEV_DOC_DIR} COMPONENT dev)
  # Each package's lintian overrides, where lintian looks for them.
  foreach(package wj2rv-level2 wj2rv-level2-dev)
    set(component runtime)
    if(package STREQUAL "wj2rv-level2-dev")
      set(component dev)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component})
  endforeach()
endif()

# find_package(wj2rv_level2 [X.Y] CONFIG): relocatable; a request for X.Y
# takes any X.* from X.Y on.
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/wj2rv_level2-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/wj2rv_level2-config.cmake
  INSTALL_DESTINATION ${WJ_INSTALL_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR WJ_INSTALL_PLUGIN_DIR)
# The package holds no compiled code a host links: any architecture will do.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/wj2rv_level2-config-version.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${PROJECT_BINARY_DIR}/package/wj2rv_level2-config.cmake
  ${PROJECT_BINARY_DIR}/package/wj2rv_level2-config-version.cmake
  DESTINATION ${WJ_INSTALL_CMAKE_DIR} COMPONENT dev)

# pkg-config: the include path, and the plug-in's path as the variable
# `plugin`, as plain paths under the configured prefix (-I/usr/include).
if(NOT WIN32)
  set(wj_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wj2rv_level2.pc.in
    ${PROJECT_BINARY_DIR}/package/wj2rv_level2.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/wj2rv_level2.pc DESTINATION ${wj_pc_dir}
    COMPONENT dev)
endif()

# CPack only for this project's own build, not inside a host's.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/cmake/cpack_settings.cmake)
endif()
