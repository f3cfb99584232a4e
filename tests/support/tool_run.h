// Running the feed tools from tests: a command line, its standard output
// and exit status, and the "name=value" counts the tools print.
#ifndef WJ2RV_TESTS_TOOL_RUN_H
#define WJ2RV_TESTS_TOOL_RUN_H

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

namespace wj::test {

struct ToolResult {
  int status = -1;  // the exit status, or -1 when the command did not exit
  std::string output;
};

// Runs `command` through the shell; standard error passes through to the
// test's own.
inline ToolResult run_tool(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  ToolResult result;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The first line of `text` that starts with `prefix`, or "".
inline std::string line_starting(const std::string& text, const std::string& prefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    if (line.rfind(prefix, 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// The value of " name=<digits>" in `line`; throws when it is missing.
inline std::uint64_t count_in(const std::string& line, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("(^| )" + name + "=([0-9]+)"))) {
    throw std::runtime_error("no " + name + "= in: " + line);
  }
  return std::stoull(match[2]);
}

}  // namespace wj::test

#endif
