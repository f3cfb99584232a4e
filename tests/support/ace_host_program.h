// Where ace_host is (e2e/ace_host/ace_host.cpp), a host that uses ACE's
// Proactor singleton itself: for the Windows build under Wine the MinGW
// build's, else the Linux one. The including test defines WJ_ACE_HOST (and
// WJ_ACE_HOST_EXE for the Wine leg).
#ifndef WJ2RV_LEVEL2_TESTS_ACE_HOST_PROGRAM_H
#define WJ2RV_LEVEL2_TESTS_ACE_HOST_PROGRAM_H

#include <filesystem>

#include "host_process.h"

namespace wj::test {

inline std::filesystem::path ace_host_program() {
#if defined(WJ_ACE_HOST_EXE)
  if (host_platform().wine) return WJ_ACE_HOST_EXE;
#endif
  return WJ_ACE_HOST;
}

}  // namespace wj::test

#endif
