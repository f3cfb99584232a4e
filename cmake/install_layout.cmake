# Where `cmake --install` puts each part, by GNUInstallDirs on Linux and as a
# self-contained folder (the ZIP's layout) on Windows. Included once, right
# after project(): the install rules beside each target use these names.
include(GNUInstallDirs)

if(WIN32)
  # The DLL beside quote_host.exe, which loads it from its own folder; the
  # example zqtsvr.ini there too, where the plug-in reads it.
  set(WJ_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_BINDIR})
  set(WJ_INSTALL_EXAMPLE_DIR ${CMAKE_INSTALL_BINDIR})
  set(WJ_INSTALL_DOC_DIR .)
  set(WJ_INSTALL_WIRESHARK_DIR wireshark)
else()
  # The plug-in in the library folder (quote_host falls back to it when no
  # library lies beside it); the dissector in Wireshark's global Lua plug-in
  # folder, which is <libdir>/wireshark/plugins for a /usr prefix on Debian.
  set(WJ_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR})
  set(WJ_INSTALL_EXAMPLE_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
  set(WJ_INSTALL_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
  set(WJ_INSTALL_WIRESHARK_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
endif()
set(WJ_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wj2rv_level2)

# The installed plug-in's file name (no version suffix: hosts load it by path).
if(WIN32)
  set(WJ_PLUGIN_FILE_NAME wj2rv_level2.dll)
else()
  set(WJ_PLUGIN_FILE_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}wj2rv_level2${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()

# wj_install_tool(<target>...): a command-line tool, into the program folder.
function(wj_install_tool)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
