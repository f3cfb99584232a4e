# What installs besides the targets (README, the example zqtsvr.ini and
# logrotate rule), the packages host builds find the plug-in with (CMake
# config, pkg-config), and CPack: a Debian package on Linux, a ZIP on
# Windows. Included at the end of the top-level CMakeLists.txt.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${WJ_INSTALL_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zqtsvr.ini DESTINATION ${WJ_INSTALL_EXAMPLE_DIR})
if(NOT WIN32)
  # A logrotate rule for wjudp.log alone.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate.wjudp DESTINATION ${WJ_INSTALL_EXAMPLE_DIR})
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
  DESTINATION ${WJ_INSTALL_CMAKE_DIR})

# pkg-config: the include path, and the plug-in's path as the variable `plugin`.
if(NOT WIN32)
  set(wj_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH WJ_PC_PREFIX_FROM_PCDIR
    ${CMAKE_INSTALL_PREFIX}/${wj_pc_dir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" WJ_PC_PREFIX_FROM_PCDIR "${WJ_PC_PREFIX_FROM_PCDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wj2rv_level2.pc.in
    ${PROJECT_BINARY_DIR}/package/wj2rv_level2.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/wj2rv_level2.pc DESTINATION ${wj_pc_dir})
endif()

# CPack only for this project's own build, not inside a host's.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/cmake/cpack_settings.cmake)
endif()
