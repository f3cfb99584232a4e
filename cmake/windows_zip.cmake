# The Windows ZIP's own documents, at its top: README.txt for Windows users,
# LICENSE.txt (the licence as it is), and THIRD-PARTY-NOTICES.txt, the
# copyright notices and licences of what the DLL and the programs hold
# linked in (each wj_windows_binary() target, cmake/windows_binary.cmake).
# Plain text with CR LF line ends, as Notepad and `type` show them best.
# Included by cmake/packaging.cmake on Windows, after every target.
set(wj_zip_docs ${PROJECT_BINARY_DIR}/package/windows)
set(wj_notice_texts ${PROJECT_SOURCE_DIR}/packaging/windows/notices)

# wj_read_text(<var> <file>): the file's text; a change to the file
# configures the build again.
function(wj_read_text var file)
  file(READ ${file} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# wj_write_crlf(<file> <text>): <text> with CR LF line ends into <file>,
# left alone when it holds that already.
function(wj_write_crlf file text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# wj_header_version(<var> <header> <macro>...): the values of the macros
# (#define <macro> <value>, quotes dropped) joined by dots; empty when the
# header is not found.
function(wj_header_version var header)
  set(parts "")
  if(header AND EXISTS ${header})
    foreach(macro IN LISTS ARGN)
      file(STRINGS ${header} line REGEX "^#define[ \t]+${macro}[ \t]" LIMIT_COUNT 1)
      string(REGEX REPLACE "^#define[ \t]+${macro}[ \t]+\"?([^\" \t]*)\"?.*" "\\1" value "${line}")
      list(APPEND parts ${value})
    endforeach()
  endif()
  list(JOIN parts "." version)
  set(${var} "${version}" PARENT_SCOPE)
endfunction()

# The versions of the parts, as this build takes them.
wj_header_version(wj_ace_version "${ACE_INCLUDE_DIR}/ace/Version.h" ACE_VERSION)
find_file(WJ_CLI11_VERSION_HEADER CLI/Version.hpp HINTS ${CLI11_INCLUDE_DIR}
  PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
wj_header_version(wj_cli11_version "${WJ_CLI11_VERSION_HEADER}" CLI11_VERSION)
if(MINGW)
  find_file(WJ_MINGW_VERSION_HEADER _mingw_mac.h
    PATHS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  wj_header_version(wj_mingw_version "${WJ_MINGW_VERSION_HEADER}"
    __MINGW64_VERSION_MAJOR __MINGW64_VERSION_MINOR __MINGW64_VERSION_BUGFIX)
  # GCC's major version: Debian's MinGW-w64 compilers report no other part.
  string(REGEX MATCH "^[0-9]+" wj_gcc_version "${CMAKE_CXX_COMPILER_VERSION}")
  # What MinGW-w64's GCC links into every DLL and program with -static.
  set(wj_runtime_parts libstdc++ libgcc "MinGW-w64 runtime" winpthreads)
else()
  set(wj_runtime_parts "")
endif()

# The notices' sections: <text file>|<title in the list>|<parts it covers>.
set(wj_notice_sections
  "ace.txt|ACE ${wj_ace_version}|ACE"
  "cli11.txt|CLI11 ${wj_cli11_version}|CLI11"
  "gcc-runtime.txt|libstdc++ and libgcc, GCC ${wj_gcc_version}|libstdc++,libgcc"
  "mingw-w64-runtime.txt|MinGW-w64 runtime ${wj_mingw_version}|MinGW-w64 runtime"
  "winpthreads.txt|winpthreads, MinGW-w64 ${wj_mingw_version}|winpthreads"
  "gpl-3.0.txt|GNU General Public License, version 3 (libstdc++ and libgcc)|libstdc++")

# What each file holds, a line each.
get_property(wj_binaries GLOBAL PROPERTY WJ_WINDOWS_BINARIES)
set(wj_held "")
set(lines "")
foreach(target IN LISTS wj_binaries)
  get_target_property(parts ${target} WJ_THIRD_PARTY)
  if(NOT parts)
    set(parts "")
  endif()
  list(APPEND parts ${wj_runtime_parts})
  list(APPEND wj_held ${parts})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(path "${WJ_INSTALL_PLUGIN_DIR}\\${target}${CMAKE_SHARED_LIBRARY_SUFFIX}")
  else()
    set(path "${CMAKE_INSTALL_BINDIR}\\${target}${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  string(LENGTH "${path}" length)
  math(EXPR pad "24 - ${length}")
  if(pad LESS 1)
    set(pad 1)
  endif()
  string(REPEAT " " ${pad} spaces)
  list(JOIN parts ", " held)
  list(APPEND lines "  ${path}${spaces}${held}")
endforeach()
list(JOIN lines "\n" wj_notices_files)

# The sections of the parts some file holds, in the order above, and their
# titles, a line each.
set(lines "")
set(wj_section_texts "")
foreach(section IN LISTS wj_notice_sections)
  string(REPLACE "|" ";" fields "${section}")
  list(GET fields 0 text_file)
  list(GET fields 1 title)
  string(STRIP "${title}" title)
  list(GET fields 2 covers)
  string(REPLACE "," ";" covers "${covers}")
  set(wanted FALSE)
  foreach(part IN LISTS covers)
    if(part IN_LIST wj_held)
      set(wanted TRUE)
    endif()
  endforeach()
  if(wanted)
    list(APPEND lines "  ${title}")
    wj_read_text(text ${wj_notice_texts}/${text_file})
    string(APPEND wj_section_texts "\n\n${text}")
  endif()
endforeach()
list(JOIN lines "\n" wj_notices_sections)

file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE wj_copyright LIMIT_COUNT 1 REGEX "^Copyright ")
wj_read_text(notices_head ${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt.in)
string(CONFIGURE "${notices_head}" notices_head @ONLY)
wj_write_crlf(${wj_zip_docs}/THIRD-PARTY-NOTICES.txt "${notices_head}${wj_section_texts}")

wj_read_text(license ${PROJECT_SOURCE_DIR}/LICENSE)
wj_write_crlf(${wj_zip_docs}/LICENSE.txt "${license}")

# The ZIP's top folder, as CPack names the ZIP (cmake/cpack_settings.cmake).
set(wj_zip_top ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${wj_zip_docs}/README.txt
  @ONLY NEWLINE_STYLE CRLF)

install(FILES ${wj_zip_docs}/README.txt ${wj_zip_docs}/LICENSE.txt
  ${wj_zip_docs}/THIRD-PARTY-NOTICES.txt DESTINATION ${WJ_INSTALL_DOC_DIR} COMPONENT runtime)
