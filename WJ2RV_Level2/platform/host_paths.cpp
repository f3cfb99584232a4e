#include "platform/host_paths.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

namespace wj {

bool find_host_directory(char (&dir)[platform::executable_path_size]) {
  if (platform::executable_path(dir, sizeof dir) < 0) {
    dir[0] = '\0';
    ACE_ERROR((LM_ERROR, "%s\n",
               "host executable path unknown or too long: zqtsvr.ini not read, wjudp.log not "
               "written"));
    return false;
  }
  cut_to_directory(dir);
  return true;
}

void cut_to_directory(char* path) {
  if (char* last = std::strrchr(path, platform::path_separator)) *last = '\0';
}

bool host_file_path(char* out, std::size_t size, const char* host_dir, const char* name) {
  const int n = std::snprintf(out, size, "%s%c%s", host_dir, platform::path_separator, name);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  // A cut path could name another file: rather none than that.
  if (size > 0) out[0] = '\0';
  return false;
}

}  // namespace wj
