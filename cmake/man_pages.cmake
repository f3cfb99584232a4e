# The man pages: one in section 1 for each program, made by help2man from
# its --help and --version and the sections help cannot hold (exit status,
# files, environment, examples, see also) in docs/man/<program>.h2m.in, and
# the plug-in's page in section 5 (its zqtsvr.ini keys and the files it
# writes), written by hand in docs/wj2rv_level2.5.in. Compressed as Debian keeps them, installed with the
# `runtime` component. Made only where the programs run on the build
# machine and help2man is there (scripts/install-deps.sh installs it).
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(WJ_HELP2MAN help2man)
find_program(WJ_GZIP gzip)
if(NOT WJ_HELP2MAN OR NOT WJ_GZIP)
  message(STATUS "help2man or gzip not found: no man pages (apt install help2man)")
  set(WJ_MAN_PAGES OFF CACHE INTERNAL "The build makes the man pages")
  return()
endif()
set(WJ_MAN_PAGES ON CACHE INTERNAL "The build makes the man pages")

set(wj_man_dir ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${wj_man_dir})
set(wj_man_pages)

# The installed paths the pages name.
set(WJ_MAN_PLUGIN_PATH ${CMAKE_INSTALL_PREFIX}/${WJ_INSTALL_PLUGIN_DIR}/${WJ_PLUGIN_FILE_NAME})
set(WJ_MAN_DATA_DIR ${CMAKE_INSTALL_PREFIX}/${WJ_INSTALL_DATA_DIR})
set(WJ_MAN_EXAMPLE_DIR ${WJ_MAN_DATA_DIR}/examples)
set(WJ_MAN_DOC_DIR ${CMAKE_INSTALL_PREFIX}/${WJ_INSTALL_DOC_DIR})

# wj_man_page(<target> <one-line description>): <target>.1.gz from the
# program's own --help and docs/man/<target>.h2m.in.
function(wj_man_page target description)
  set(page ${wj_man_dir}/${target}.1)
  set(include ${wj_man_dir}/${target}.h2m)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m.in ${include} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${WJ_HELP2MAN} --no-info --section=1 --name=${description}
            --include=${include} --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${WJ_GZIP} -9nf ${page}
    DEPENDS ${target} ${include}
    COMMENT "Man page of ${target}"
    VERBATIM)
  set(wj_man_pages ${wj_man_pages} ${page}.gz PARENT_SCOPE)
  install(FILES ${page}.gz DESTINATION ${WJ_INSTALL_MAN_DIR}/man1 COMPONENT runtime)
endfunction()

wj_man_page(wj2rv_quote_host "test host for the wj2rv_level2 quote-feed plug-in")
wj_man_page(wj2rv_stat "show the wj2rv_level2 plug-in's counters, check them, ask for dumps")
if(TARGET wj2rv_feed_sim)
  wj_man_page(wj2rv_feed_sim "send a synthetic SH/SZ Level-2 feed over UDP or into a capture")
  wj_man_page(wj2rv_feed_dump "decode or replay a capture of the SH/SZ Level-2 feeds")
endif()

configure_file(${PROJECT_SOURCE_DIR}/docs/wj2rv_level2.5.in ${wj_man_dir}/wj2rv_level2.5 @ONLY)
set(wj_plugin_page ${wj_man_dir}/wj2rv_level2.5.gz)
add_custom_command(OUTPUT ${wj_plugin_page}
  COMMAND ${WJ_GZIP} -9nc ${wj_man_dir}/wj2rv_level2.5 > ${wj_plugin_page}
  DEPENDS ${wj_man_dir}/wj2rv_level2.5
  COMMENT "Man page of the plug-in's files"
  VERBATIM)
install(FILES ${wj_plugin_page} DESTINATION ${WJ_INSTALL_MAN_DIR}/man5 COMPONENT runtime)

add_custom_target(wj_man_pages ALL DEPENDS ${wj_man_pages} ${wj_plugin_page})
