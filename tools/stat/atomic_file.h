// A file replaced whole: node_exporter's textfile collector (or any reader)
// sees the old content or the new, never a part, and never a file being
// written.
#ifndef WJ_TOOLS_STAT_ATOMIC_FILE_H
#define WJ_TOOLS_STAT_ATOMIC_FILE_H

#include <string>

namespace wj::stat {

// Writes `text` to a temporary file in `path`'s folder (made with O_EXCL, a
// name that starts with '.' and does not end in ".prom"), flushes it to the
// disk and renames it over `path`. True when `path` holds `text`; else false
// with `error` saying which step failed, the temporary removed and `path`
// as it was. The new file takes the usual mode (0666 less the umask) on
// Linux.
bool replace_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace wj::stat

#endif
