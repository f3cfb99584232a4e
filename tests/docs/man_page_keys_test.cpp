// The plug-in's man page, wj2rv_level2(5), describes every zqtsvr.ini key
// the plug-in reads and no other: its ZQTSVR.INI section's entries (the tag
// line after each .TP) name exactly the keys of config_keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config_keys.h"
#include "temp_dir.h"

namespace {

// The words of the entries' tags in the page's section `section`.
std::set<std::string> tagged_keys(const std::string& page, const std::string& section) {
  std::set<std::string> keys;
  std::istringstream lines(page);
  bool inside = false;
  bool tag_next = false;
  const std::regex key(R"(WJ_[A-Z0-9_]+)");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH ", 0) == 0) {
      inside = line == ".SH " + section;
      continue;
    }
    if (!inside) continue;
    if (tag_next) {
      for (std::sregex_iterator at(line.begin(), line.end(), key), end; at != end; ++at)
        keys.insert(at->str());
    }
    tag_next = line == ".TP";
  }
  return keys;
}

TEST(ManPageKeys, TheZqtsvrIniSectionNamesEveryKeyThePluginReads) {
  const std::string page =
      wj::test::read_file(std::filesystem::path(WJ_SOURCE_DIR) / "docs" / "wj2rv_level2.5.in");
  const std::set<std::string> described = tagged_keys(page, "ZQTSVR.INI");
  std::set<std::string> read;
  for (const wj::ConfigKey& config_key : wj::config_keys) read.insert(config_key.name);
  for (const std::string& name : read) {
    EXPECT_TRUE(described.count(name)) << name << " is read but not described in the page";
  }
  for (const std::string& name : described) {
    EXPECT_TRUE(read.count(name)) << name << " is described but not read by the plug-in";
  }
}

}  // namespace
