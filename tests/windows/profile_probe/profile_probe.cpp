// profile_probe: the Windows profile functions' answers to the reader cases
// of profile_cases.h, one line a case, "<name> <answer>". The Windows leg
// runs it under Wine, and profile_wine_test compares its lines with the
// POSIX reader's answers.
//   profile_probe <directory for the case files>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "profile_cases.h"

namespace {

std::int32_t windows_int(const char* section, const char* key, std::int32_t default_value,
                         const char* file) {
  return static_cast<std::int32_t>(::GetPrivateProfileIntA(section, key, default_value, file));
}

std::size_t windows_string(const char* section, const char* key, const char* default_value,
                           char* buffer, std::size_t size, const char* file) {
  return ::GetPrivateProfileStringA(section, key, default_value, buffer, static_cast<DWORD>(size),
                                    file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_probe <directory>\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // LF line ends, as on Linux
  const std::string dir = argv[1];
  int status = 0;
  for (const auto& c : wj::test::profile::profile_cases()) {
    // One file a case: Wine keeps read files cached by name and time stamp.
    const std::string file = dir + "\\" + c.name + ".ini";
    if (!wj::test::profile::write_case_file(c, file)) {
      std::fprintf(stderr, "profile_probe: cannot write %s\n", file.c_str());
      status = 1;
      continue;
    }
    std::printf("%s %s\n", c.name,
                wj::test::profile::answer_line(c, file, windows_int, windows_string).c_str());
  }
  return status;
}
