// What -V and --version print in every tool: the program's name and the
// project's version on the first line, as scripts read it, then the
// project's copyright and licence (LICENSE), which help2man puts in the man
// page's COPYRIGHT section.
#ifndef WJ_TOOLS_COMMON_VERSION_FLAG_H
#define WJ_TOOLS_COMMON_VERSION_FLAG_H

#include <CLI/CLI.hpp>
#include <string>

#include "library_version.h"

namespace wj::tools {

inline constexpr char licence_line[] =
    "Copyright 2026 The wj2rv_level2 authors; licensed under the Apache License, Version 2.0";

// "<program> <version>\n<licence line>"; CLI11 ends it with a newline.
inline std::string version_text(const std::string& program) {
  return program + " " + wj::library_version + "\n" + licence_line;
}

inline void add_version_flag(CLI::App& app, const std::string& program) {
  app.set_version_flag("-V,--version", version_text(program));
}

}  // namespace wj::tools

#endif
