// Every relative link in the documents leads to another of the documents,
// and a link to a heading (`file.md#anchor`, `#anchor`) to a heading of that
// file, by the anchors GitHub gives headings. The documents install together
// in the tree's layout (the package's document folder, the ZIP's doc\), so
// their links hold there too; a link to any other file of the tree would
// not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "doc_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using wj::docs::doc_lines;

// GitHub's anchor of a heading: lower case, punctuation dropped (but `-` and
// `_`; bytes of non-ASCII letters stay), each space a hyphen.
std::string heading_anchor(const std::string& heading) {
  std::string anchor;
  for (const char c : heading) {
    // The character functions need a value in the unsigned char range; a plain char can be
    // negative for the bytes of a letter like µ.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_')
      anchor += static_cast<char>(std::tolower(byte));
    else if (c == ' ')
      anchor += '-';
  }
  return anchor;
}

// The anchors of a text's headings, a repeated one numbered as GitHub does
// (`tools`, `tools-1`, ...).
std::vector<std::string> anchors(const std::string& text) {
  // The lazy group leaves closing hashes and spaces to the tail of the pattern, so "### Tools ##"
  // gives "Tools". At least one space must follow the opening hashes, which rules out "#NoSpace".
  static const std::regex heading(R"(^#{1,6} +(.*?) *#* *$)");
  std::vector<std::string> found;
  std::map<std::string, int> seen;
  for (const auto& line : doc_lines(text)) {
    std::smatch match;
    // The match uses the written line, not the prose: a heading made only of inline code would be
    // empty in the prose and lose its anchor.
    if (line.in_fence || !std::regex_match(line.written, match, heading)) continue;
    const std::string anchor = heading_anchor(match[1]);
    // The increment returns the count before this heading: 0 for the first, which stays bare, then
    // 1 and 2 for tools-1 and tools-2.
    const int repeat = seen[anchor]++;
    found.push_back(repeat == 0 ? anchor : anchor + "-" + std::to_string(repeat));
  }
  return found;
}

bool is_remote(const std::string& target) {
  return target.starts_with("http://") || target.starts_with("https://") ||
         target.starts_with("mailto:");
}

bool inside(const fs::path& root, const fs::path& path) {
  // Works on the path text alone and doesn't follow symbolic links. From docs/a.md, the target
  // ../../outside.md normalises to a path one level above the root, whose relative form starts
  // with "..". The result is empty when no relative path can be formed, so that is tested before
  // the first element is read.
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

struct LinkScan {
  int links = 0;                      // relative links seen
  std::vector<std::string> problems;  // "line N: target: what is wrong"
};

// The relative links of `document` (a file under `root`), checked: each
// leads to one of `documents`.
LinkScan check_links(const fs::path& root, const fs::path& document, const std::string& text,
                     const std::vector<fs::path>& documents) {
  static const std::regex link(R"(\]\(([^)\s]+)(?: +"[^"]*")?\))");
  LinkScan scan;
  for (const auto& line : doc_lines(text)) {
    for (std::sregex_iterator it(line.prose.begin(), line.prose.end(), link), end; it != end;
         ++it) {
      const std::string target = (*it)[1];
      if (is_remote(target)) continue;
      ++scan.links;
      const auto problem = [&](const std::string& what) {
        scan.problems.push_back("line " + std::to_string(line.number) + ": " + target + ": " +
                                what);
      };
      const std::size_t hash = target.find('#');
      const std::string file_part = target.substr(0, hash);
      const fs::path file = document.parent_path() / file_part;
      if (!file_part.empty()) {
        if (!inside(root, file)) {
          problem("leads out of the tree");
          continue;
        }
        if (!fs::exists(file)) {
          problem("no such file");
          continue;
        }
        const auto is_file = [&](const fs::path& d) { return fs::equivalent(d, file); };
        if (std::none_of(documents.begin(), documents.end(), is_file)) {
          problem("not a document: it is not installed with them");
          continue;
        }
      }
      if (hash == std::string::npos) continue;
      if (!file_part.empty() && file.extension() != ".md") continue;
      const auto heads = anchors(file_part.empty() ? text : wj::test::read_file(file));
      if (std::find(heads.begin(), heads.end(), target.substr(hash + 1)) == heads.end())
        problem("no such heading");
    }
  }
  return scan;
}

struct AnchorCase {
  const char* name;
  const char* heading;
  const char* anchor;
};

void PrintTo(const AnchorCase& c, std::ostream* out) { *out << c.name; }

const AnchorCase anchor_cases[] = {
    {"Words", "Two commands", "two-commands"},
    {"Punctuation", "Loopback: the knee, by receiver", "loopback-the-knee-by-receiver"},
    {"InlineCode", "`wj2rv_stat`", "wj2rv_stat"},
    {"Brackets", "Decode (ns per record, ratio to the floor in the same run)",
     "decode-ns-per-record-ratio-to-the-floor-in-the-same-run"},
    {"HyphensAndDigits", "Market-open burst: 1000 sent", "market-open-burst-1000-sent"},
    {"NonAscii", "Latency (µs)", "latency-µs"},
    {"ApostropheAndDot", "The host's record, and zqtsvr.ini", "the-hosts-record-and-zqtsvrini"},
};

class HeadingAnchor : public testing::TestWithParam<AnchorCase> {};

TEST_P(HeadingAnchor, IsGitHubs) {
  EXPECT_EQ(heading_anchor(GetParam().heading), GetParam().anchor);
}

INSTANTIATE_TEST_SUITE_P(Headings, HeadingAnchor, testing::ValuesIn(anchor_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeadingAnchors, RepeatedHeadingsAreNumberedAndFencedLinesAreNoHeadings) {
  const std::string text =
      "# Tools\n\n## Tools\n\n```sh\n# Tools in a shell comment\n```\n### Tools ##\n#NoSpace\n";
  EXPECT_EQ(anchors(text), (std::vector<std::string>{"tools", "tools-1", "tools-2"}));
}

TEST(LinkCheck, NamesEveryBrokenLinkAndNothingElse) {
  wj::test::TempDir tree;
  fs::create_directories(tree.path() / "docs");
  wj::test::write_file(tree.path() / "README.md", "# Read me\n");
  wj::test::write_file(tree.path() / "docs" / "b.md", "# B\n\n## Second part\n");
  wj::test::write_file(tree.path() / "docs" / "plot.png", "");
  wj::test::write_file(tree.path() / "LICENSE", "");
  const fs::path a = tree.path() / "docs" / "a.md";
  const std::vector<fs::path> documents{tree.path() / "README.md", tree.path() / "docs" / "b.md",
                                        tree.path() / "docs" / "plot.png", a};
  const std::string text =
      "# Own heading\n"
      "[up](../README.md), [part](b.md#second-part), ![plot](plot.png \"the plot\")\n"
      "[gone](b.md#first-part) and [missing](c.md)\n"
      "[here](#own-heading), [not here](#other-heading)\n"
      "[web](https://example.com/c.md), `[code](d.md)`, [out](../../outside.md)\n"
      "```\n[fenced](e.md)\n```\n"
      "[licence](../LICENSE)\n";
  const LinkScan scan = check_links(tree.path(), a, text, documents);
  EXPECT_EQ(scan.links, 9);
  EXPECT_EQ(scan.problems, (std::vector<std::string>{
                               "line 3: b.md#first-part: no such heading",
                               "line 3: c.md: no such file",
                               "line 4: #other-heading: no such heading",
                               "line 5: ../../outside.md: leads out of the tree",
                               "line 9: ../LICENSE: not a document: it is not installed with them",
                           }));
}

TEST(DocumentLinks, EveryRelativeLinkResolves) {
  int links = 0;
  // The documents and the figures they show, which install with them.
  const auto documents = wj::docs::documents(WJ_SOURCE_DIR);
  auto shipped = documents;
  for (const char* folder : {"docs", "bench"})
    for (const auto& entry : fs::directory_iterator(fs::path(WJ_SOURCE_DIR) / folder))
      if (entry.path().extension() == ".png") shipped.push_back(entry.path());
  for (const auto& document : documents) {
    const LinkScan scan =
        check_links(WJ_SOURCE_DIR, document, wj::test::read_file(document), shipped);
    links += scan.links;
    for (const auto& problem : scan.problems) ADD_FAILURE() << document.string() << ": " << problem;
  }
  EXPECT_GT(links, 0) << "no relative link found in the documents";
}

// Every alert of the shipped rules carries a description and a runbook_url
// that leads to a heading of the README installed beside them.
TEST(AlertRules, EveryAlertHasADescriptionAndARunbookInTheReadme) {
  const std::string rules =
      wj::test::read_file(fs::path(WJ_SOURCE_DIR) / "docs" / "wj2rv_level2.rules.yml");
  const auto heads = anchors(wj::test::read_file(fs::path(WJ_SOURCE_DIR) / "README.md"));
  static const std::regex alert_line(R"(^ *- alert: *(\S+) *$)");
  static const std::regex runbook_line(
      R"re(^ *runbook_url: *"file:///usr/share/doc/wj2rv-level2/README\.md#([^"]+)" *$)re");
  static const std::regex description_line(R"(^ *description: *"[^"]+" *$)");
  std::map<std::string, std::pair<int, int>> found;  // alert -> (descriptions, runbooks)
  std::string alert;
  std::istringstream lines(rules);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, alert_line)) {
      alert = match[1];
      found[alert];
    } else if (!alert.empty() && std::regex_match(line, description_line)) {
      ++found[alert].first;
    } else if (!alert.empty() && std::regex_match(line, match, runbook_line)) {
      ++found[alert].second;
      EXPECT_NE(std::find(heads.begin(), heads.end(), match[1].str()), heads.end())
          << alert << ": no README heading #" << match[1];
    } else if (line.find("runbook_url:") != std::string::npos) {
      ADD_FAILURE() << "not a README runbook link: " << line;
    }
  }
  EXPECT_FALSE(found.empty()) << "no alert found in the rules";
  for (const auto& [name, counts] : found)
    EXPECT_EQ(counts, std::make_pair(1, 1)) << name << ": (descriptions, runbook_urls)";
}

}  // namespace
