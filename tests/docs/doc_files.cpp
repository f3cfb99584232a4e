/*
 * Collects the project's Markdown files and splits a text into numbered lines for the checks that
 * use them. Folders that are missing are passed over, while README.md is put in front after the
 * sort without a test that it exists. Splitting flips a flag at each fence line, and lines outside
 * fences also get a copy without inline code.
 */
#include "doc_files.h"

#include <algorithm>
#include <sstream>

namespace wj::docs {

namespace fs = std::filesystem;

std::vector<fs::path> documents(const fs::path& source_dir) {
  std::vector<fs::path> found;
  for (const char* folder : {"docs", "bench"}) {
    if (!fs::is_directory(source_dir / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(source_dir / folder))
      if (entry.is_regular_file() && entry.path().extension() == ".md")
        found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  found.insert(found.begin(), source_dir / "README.md");
  return found;
}

namespace {

// `a` and ``a ` b`` spans out; an unclosed backtick stays as written.
std::string without_inline_code(const std::string& line) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] != '`') {
      out += line[at++];
      continue;
    }
    // If the backticks run to the end of the line, the search returns npos and the difference is
    // huge; the next line then cuts it to what is left.
    std::size_t ticks = line.find_first_not_of('`', at) - at;
    if (at + ticks > line.size()) ticks = line.size() - at;
    const std::string fence(ticks, '`');
    const std::size_t close = line.find(fence, at + ticks);
    if (close == std::string::npos) {
      out += line.substr(at);
      break;
    }
    at = close + ticks;
  }
  return out;
}

}  // namespace

std::vector<DocLine> doc_lines(const std::string& text) {
  std::vector<DocLine> lines;
  std::istringstream in(text);
  std::string line;
  bool in_fence = false;
  // Fence lines are dropped but still counted, so reported numbers match the file.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 3, "```") == 0) {
      in_fence = !in_fence;
      continue;
    }
    lines.push_back({number, in_fence, line, in_fence ? std::string() : without_inline_code(line)});
  }
  return lines;
}

}  // namespace wj::docs
