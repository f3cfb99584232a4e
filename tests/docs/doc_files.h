// The project's documents as the docs tests read them: which files there are,
// and their lines, each as written and as prose (outside code fences, with
// inline code taken out).
#ifndef WJ2RV_TESTS_DOCS_DOC_FILES_H
#define WJ2RV_TESTS_DOCS_DOC_FILES_H

#include <filesystem>
#include <string>
#include <vector>

namespace wj::docs {

// README.md, then every .md under docs/ and bench/, in name order.
std::vector<std::filesystem::path> documents(const std::filesystem::path& source_dir);

struct DocLine {
  int number = 0;         // 1-based
  bool in_fence = false;  // inside a ``` block: a sample
  std::string written;    // the whole line
  std::string prose;      // without `inline code`; empty inside a ``` block
};

// The lines of a Markdown text, fence lines themselves left out.
std::vector<DocLine> doc_lines(const std::string& text);

}  // namespace wj::docs

#endif
