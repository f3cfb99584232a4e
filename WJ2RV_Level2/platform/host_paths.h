// The plug-in's folder and the files the plug-in keeps in it: zqtsvr.ini,
// wjudp.log, wjudp.stats and the flight recorder's dumps. The folder is
// WJ2RV_LEVEL2_DIR when that names one, else the host executable's
// directory; zqtsvr.ini may send the log, the counters and the dumps to
// folders of their own. Every path into these folders is made here.
#ifndef WJ2RV_LEVEL2_PLATFORM_HOST_PATHS_H
#define WJ2RV_LEVEL2_PLATFORM_HOST_PATHS_H

#include <cstddef>

#include "platform/platform.h"

namespace wj::platform {

// Room for <host directory><separator><file name> with the plug-in's own
// file names: the directory is shorter than the executable's path.
inline constexpr std::size_t host_path_size = 264;

// Fills `dir` with the host executable's directory (cut_to_directory).
// Returns false, with `dir` empty and one LM_ERROR line logged, when the
// path is unknown or too long for its buffer.
bool find_host_directory(char (&dir)[executable_path_size]);

// The environment variable that names the plug-in's folder.
inline constexpr const char* plugin_dir_variable = "WJ2RV_LEVEL2_DIR";

// The longest folder name taken from the environment or zqtsvr.ini, its
// terminating zero included: room is left for the separator and the longest
// of the plug-in's fixed file names, "wjudp.stats" (the dumps' buffers are
// larger still).
inline constexpr std::size_t folder_name_size = host_path_size - sizeof "/wjudp.stats" + 1;

// Fills `dir` with the plug-in's folder: WJ2RV_LEVEL2_DIR when it is set and
// names an existing folder (relative: from the current folder, made whole
// here, so that a later change of folder does not move the files), else, with
// one LM_ERROR line naming the value, what find_host_directory finds, as
// when it is not set. False, with `dir` empty, only when the variable gives
// no folder and the host's directory is unknown. `named`, when given, says
// whether the folder is the variable's.
bool find_plugin_directory(char (&dir)[executable_path_size], bool* named = nullptr);

// Why a folder name is not taken; null when it is.
using FolderProblem = const char*;

// Makes `out` the folder `value` names: a relative value is taken from
// `base` (null: from the current folder, as the system takes it), trailing
// separators are dropped ("/" gives "", the root). Returns null when it is
// an existing folder whose name fits `out`; else why not ("no such
// folder", "not a folder", "name too long"), with `out` empty.
FolderProblem take_folder(const char* value, const char* base,
                          char (&out)[folder_name_size]) noexcept;

// A folder zqtsvr.ini names for one kind of file (WJ_UDP_LOG_DIR, ...).
struct FolderChoice {
  bool set = false;  // false: the plug-in's folder
  char dir[folder_name_size] = {};

  // The folder to use: this one when set, else `plugin_dir` (null: unknown).
  const char* or_plugin_dir(const char* plugin_dir) const { return set ? dir : plugin_dir; }
};

// Reads `key` of [`section`] in the loaded `profile`. Empty or
// missing: not set. A value take_folder refuses (relative ones taken from
// `plugin_dir`) logs one LM_ERROR line naming the key, the value, why, and
// that the plug-in's folder is used for `what`; the choice is then not set.
FolderChoice read_folder_key(const char* section, const char* key, const Profile& profile,
                             const char* plugin_dir, const char* what);

// Cuts the host executable's full path `path` to its directory: at the last
// separator, so an executable in the root directory gives "" (the root
// itself: a path joined to it starts with the separator). A path without a
// separator stays whole.
void cut_to_directory(char* path) noexcept;

// Writes <host_dir><separator><name> into `out` (`size` bytes); false, with
// `out` empty, when it does not fit.
bool host_file_path(char* out, std::size_t size, const char* host_dir, const char* name) noexcept;

}  // namespace wj::platform

#endif
