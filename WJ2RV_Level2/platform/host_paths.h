// The host's directory and the files the plug-in keeps in it: zqtsvr.ini,
// wjudp.log, wjudp.stats and the flight recorder's dumps. Every path into
// the host's directory is made here.
#ifndef WJ2RV_LEVEL2_PLATFORM_HOST_PATHS_H
#define WJ2RV_LEVEL2_PLATFORM_HOST_PATHS_H

#include <cstddef>

#include "platform/platform.h"

namespace wj {

// Room for <host directory><separator><file name> with the plug-in's own
// file names: the directory is shorter than the executable's path.
inline constexpr std::size_t host_path_size = 264;

// Fills `dir` with the host executable's directory (cut_to_directory).
// Returns false, with `dir` empty and one LM_ERROR line logged, when the
// path is unknown or too long for its buffer.
bool find_host_directory(char (&dir)[platform::executable_path_size]);

// Cuts the host executable's full path `path` to its directory: at the last
// separator, so an executable in the root directory gives "" (the root
// itself: a path joined to it starts with the separator). A path without a
// separator stays whole.
void cut_to_directory(char* path);

// Writes <host_dir><separator><name> into `out` (`size` bytes); false, with
// `out` empty, when it does not fit.
bool host_file_path(char* out, std::size_t size, const char* host_dir, const char* name);

}  // namespace wj

#endif
