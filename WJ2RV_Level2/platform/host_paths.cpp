#include "platform/host_paths.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstring>

#include "platform/log_tag.h"

namespace wj::platform {

bool find_host_directory(char (&dir)[executable_path_size]) {
  if (executable_path(dir, sizeof dir) < 0) {
    dir[0] = '\0';
    ACE_ERROR((LM_ERROR, WJ_LOG_TAG "%s\n",
               "host executable path unknown or too long: zqtsvr.ini not read, wjudp.log not "
               "written"));
    return false;
  }
  cut_to_directory(dir);
  return true;
}

namespace {

bool is_separator(char c) noexcept {
#if defined(_WIN32)
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

bool is_absolute(const char* path) noexcept {
#if defined(_WIN32)
  // "\\server\share", "\\dir" (the current drive's root), "C:\dir"; "C:dir"
  // is relative to a drive's current folder and taken as the system takes it.
  const bool drive =
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
  return is_separator(path[0]) || drive;
#else
  return is_separator(path[0]);
#endif
}

}  // namespace

FolderProblem take_folder(const char* value, const char* base,
                          char (&out)[folder_name_size]) noexcept {
  out[0] = '\0';
  char path[folder_name_size];
  const int n = base != nullptr && !is_absolute(value)
                    ? std::snprintf(path, sizeof path, "%s%c%s", base, path_separator, value)
                    : std::snprintf(path, sizeof path, "%s", value);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return "name too long";
  switch (path_kind(path)) {
    case PathKind::missing:
      return "no such folder";
    case PathKind::other:
      return "not a folder";
    case PathKind::folder:
      break;
  }
  std::size_t length = static_cast<std::size_t>(n);
  while (length > 0 && is_separator(path[length - 1])) --length;
  path[length] = '\0';
  std::memcpy(out, path, length + 1);
  return nullptr;
}

bool find_plugin_directory(char (&dir)[executable_path_size], bool* named) {
  if (named != nullptr) *named = false;
  char value[folder_name_size];
  const long length = read_environment(plugin_dir_variable, value, sizeof value);
  if (length >= 0) {
    // A relative name is taken from the current folder now, once: the
    // files stay where it named even if the host changes its folder later.
    char here[executable_path_size];
    const char* base = current_directory(here, sizeof here) ? here : nullptr;
    char folder[folder_name_size];
    const FolderProblem problem = static_cast<std::size_t>(length) >= sizeof value
                                      ? "name too long"
                                      : take_folder(value, base, folder);
    if (problem == nullptr) {
      static_assert(sizeof folder <= sizeof dir);
      std::memcpy(dir, folder, sizeof folder);
      if (named != nullptr) *named = true;
      return true;
    }
    ACE_ERROR((LM_ERROR, WJ_LOG_TAG "%s=%s: %s; the host program's folder is used instead\n",
               plugin_dir_variable, value[0] != '\0' ? value : "(too long to show)", problem));
  }
  return find_host_directory(dir);
}

FolderChoice read_folder_key(const char* section, const char* key, const Profile& profile,
                             const char* plugin_dir, const char* what) {
  FolderChoice choice;
  // One byte more than a folder name may take, so that a longer value is
  // seen as too long rather than cut to another folder's name.
  char value[folder_name_size + 1];
  const std::size_t length = read_profile_string(section, key, "", value, sizeof value, profile);
  if (length == 0) return choice;
  const FolderProblem problem =
      length >= folder_name_size ? "name too long" : take_folder(value, plugin_dir, choice.dir);
  if (problem != nullptr) {
    ACE_ERROR((LM_ERROR, WJ_LOG_TAG "%s=%s: %s; the plug-in's folder is used for %s\n", key, value,
               problem, what));
    return choice;
  }
  choice.set = true;
  return choice;
}

void cut_to_directory(char* path) noexcept {
  if (char* last = std::strrchr(path, path_separator)) *last = '\0';
}

bool host_file_path(char* out, std::size_t size, const char* host_dir, const char* name) noexcept {
  const int n = std::snprintf(out, size, "%s%c%s", host_dir, path_separator, name);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  // A cut path could name another file: rather none than that.
  if (size > 0) out[0] = '\0';
  return false;
}

}  // namespace wj::platform
