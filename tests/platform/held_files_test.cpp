// Files a writer holds: another open file description's hold keeps a file
// from going, in this process as from another; what the facts tell of
// regular files, links, directories, hard links and another user's file;
// a file replaced after its facts were read is not removed.
#include "platform/held_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/file_access.h"
#include "platform/wall_clock.h"
#include "temp_dir.h"

namespace wj::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

EntryFacts facts_of(const fs::path& path) {
  EntryFacts facts;
  EXPECT_TRUE(entry_facts(path.c_str(), facts)) << path;
  return facts;
}

TEST(HeldFile, StaysWhileItsWriterHoldsItAndGoesAfter) {
  TempDir dir;
  const fs::path part = dir.path() / "dump.part";
  int error = 0;
  std::FILE* file = create_new_file(part.c_str(), error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(hold_file(file));
  ASSERT_EQ(std::fputs("being written", file), 1);
  ASSERT_EQ(std::fflush(file), 0);
  const EntryFacts facts = facts_of(part);
  // Another open file description of this process: the hold is the
  // description's, not the process's.
  EXPECT_EQ(remove_unheld_file(part.c_str(), facts), EBUSY);
  EXPECT_TRUE(fs::exists(part));
  // And from another process, as a sweep of another host sees it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(remove_unheld_file(part.c_str(), facts) == EBUSY ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "removed by another process";
  EXPECT_TRUE(fs::exists(part));
  std::fclose(file);
  EXPECT_EQ(remove_unheld_file(part.c_str(), facts), 0);
  EXPECT_FALSE(fs::exists(part));
}

TEST(HeldFile, AnotherFileAtTheNameSinceTheFactsStays) {
  TempDir dir;
  const fs::path path = dir.path() / "dump.pcapng";
  write_file(path, "the one seen");
  const EntryFacts facts = facts_of(path);
  fs::remove(path);
  write_file(dir.path() / "other", "put there since");
  fs::rename(dir.path() / "other", path);
  EXPECT_EQ(remove_unheld_file(path.c_str(), facts), not_the_same_file);
  EXPECT_EQ(test::read_file(path), "put there since");
  fs::remove(path);
  EXPECT_EQ(remove_unheld_file(path.c_str(), facts), ENOENT);
}

TEST(EntryFacts, TellTheEntryItself) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  write_file(file, "12345");
  const std::int64_t old_ns = wall_clock_ns() - 3600'000'000'000;
  const struct timespec times[2] = {{old_ns / 1'000'000'000, 0}, {old_ns / 1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EntryFacts facts = facts_of(file);
  EXPECT_TRUE(facts.regular);
  EXPECT_TRUE(facts.owned);
  EXPECT_EQ(facts.links, 1u);
  EXPECT_EQ(facts.bytes, 5u);
  EXPECT_EQ(facts.modified_ns, old_ns / 1'000'000'000 * 1'000'000'000);

  fs::create_hard_link(file, dir.path() / "second name");
  EXPECT_EQ(facts_of(file).links, 2u);

  // A link is the link, not the file it names; a directory is no file.
  fs::create_symlink(file, dir.path() / "link");
  facts = facts_of(dir.path() / "link");
  EXPECT_FALSE(facts.regular);
  EXPECT_NE(facts.node, facts_of(file).node);
  EXPECT_NE(remove_unheld_file((dir.path() / "link").c_str(), facts), 0) << "never followed";
  fs::create_directory(dir.path() / "directory");
  facts = facts_of(dir.path() / "directory");
  EXPECT_FALSE(facts.regular);
  EXPECT_EQ(remove_unheld_file((dir.path() / "directory").c_str(), facts), not_the_same_file);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "directory"));
  EXPECT_EQ(test::read_file(file), "12345");
  EXPECT_FALSE(entry_facts((dir.path() / "missing").c_str(), facts));

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file: only root can make one here";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(facts_of(file).owned);
}

}  // namespace
}  // namespace wj::platform
