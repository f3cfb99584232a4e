# Where `cmake --install` puts each part, by GNUInstallDirs on Linux and as a
# self-contained folder (the ZIP's layout) on Windows. Included once, right
# after project(): the install rules beside each target use these names.
include(GNUInstallDirs)

if(WIN32)
  # The DLL beside wj2rv_quote_host.exe, which loads it from its own folder; the
  # example zqtsvr.ini there too, where the plug-in reads it.
  set(WJ_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_BINDIR})
  set(WJ_INSTALL_EXAMPLE_DIR ${CMAKE_INSTALL_BINDIR})
  set(WJ_INSTALL_DATA_DIR .)
  set(WJ_INSTALL_DOC_DIR .)
  # The project's documents, as the source tree holds them (their links
  # point at each other), beside README.txt, which is for Windows users.
  set(WJ_INSTALL_DOCUMENTS_DIR doc)
  set(WJ_INSTALL_WIRESHARK_DIR wireshark)
else()
  # The plug-in in a folder of its own under the library folder: hosts load
  # it by path, so it stays out of the linker's search path (wj2rv_quote_host
  # falls back to it when no library lies beside it). What the tools and an
  # administrator use (the alerting rules, the example zqtsvr.ini, the
  # logrotate, sysctl and systemd files) in the package's data folder, since
  # a system may drop /usr/share/doc; the documents under the Debian
  # package's name, as the source tree holds them, so that their links hold;
  # the dissector in Wireshark's global Lua plug-in folder, which is
  # <libdir>/wireshark/plugins for a /usr prefix on Debian; the man pages in
  # the manual's sections 1 and 5.
  set(WJ_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/wj2rv_level2)
  set(WJ_INSTALL_DATA_DIR ${CMAKE_INSTALL_DATAROOTDIR}/wj2rv-level2)
  set(WJ_INSTALL_EXAMPLE_DIR ${WJ_INSTALL_DATA_DIR}/examples)
  set(WJ_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/wj2rv-level2)
  set(WJ_INSTALL_DOCUMENTS_DIR ${WJ_INSTALL_DOC_DIR})
  set(WJ_INSTALL_DEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/wj2rv-level2-dev)
  set(WJ_INSTALL_WIRESHARK_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
  set(WJ_INSTALL_MAN_DIR ${CMAKE_INSTALL_MANDIR})
endif()
set(WJ_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wj2rv_level2)

# The installed plug-in's file name (no version suffix: hosts load it by path).
if(WIN32)
  set(WJ_PLUGIN_FILE_NAME wj2rv_level2.dll)
else()
  set(WJ_PLUGIN_FILE_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}wj2rv_level2${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()

# The install components, which the Debian package splits by: `runtime`
# (wj2rv-level2: the plug-in, the tools, the dissector, the man pages and the
# documents) and `dev` (wj2rv-level2-dev: the headers, the CMake and
# pkg-config packages).

# wj_install_tool(<target>...): a command-line tool, into the program folder.
function(wj_install_tool)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()

