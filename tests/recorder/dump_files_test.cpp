// The dump folder's files: the names the plug-in makes and takes for its
// own, exactly; what the folder limits count and remove of what others
// planted there (another user's files, renamed copies, names in the
// future, links, directories, hard links), oldest by their last write
// first; and the sweep of part files, which leaves every part a writer
// holds and every young one.
#include "recorder/dump_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/file_access.h"
#include "platform/held_files.h"
#include "temp_dir.h"

namespace wj::recorder {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr uid_t other_user = 65534;  // nobody

// Dates the last write of `path` (a link itself, not what it names)
// `seconds` before now.
void set_age(const fs::path& path, std::int64_t seconds) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(seconds);
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// ------------------------------------------------------------------ names

struct NameCase {
  const char* name;
  bool dump;  // is_dump_file_name
  bool part;  // is_dump_part_name
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class DumpNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DumpNames, AreTakenOnlyAsTheWriterMakesThem) {
  const NameCase& c = GetParam();
  EXPECT_EQ(is_dump_file_name(c.name), c.dump);
  EXPECT_EQ(is_dump_part_name(c.name), c.part);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpNames,
    ::testing::Values(
        NameCase{"wjudp-sh-20260101-120000-cut.pcapng", true, false},
        NameCase{"wjudp-sz-20240229-235960-kernel_drops-4242.pcapng", true, false},
        NameCase{"wjudp-sh-99991231-235959-bad_type.pcapng", true, false},
        NameCase{"wjudp-sh-20200101-000002-operator_request-1.pcapng", true, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-18446744073709551615.pcapng", true, false},
        // Anything added, left out or changed.
        NameCase{"wjudp-sh-20200101-000002-bad_type.kept-by-operator.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-copy.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-4242-1.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-0.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-042.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_type-18446744073709551616.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-bad_typo.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-unknown.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.bak", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.PCAPNG", false, false},
        NameCase{"copy of wjudp-sh-20200101-000002-cut.pcapng", false, false},
        NameCase{"wjudp-sx-20200101-000002-cut.pcapng", false, false},
        NameCase{"wjudp-sh-20201301-000000-cut.pcapng", false, false},
        NameCase{"wjudp-sh-20210229-000000-cut.pcapng", false, false},
        NameCase{"wjudp-sh-20200100-000000-cut.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-240000-cut.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-006000-cut.pcapng", false, false},
        NameCase{"wjudp-sh-2020010-1000000-cut.pcapng", false, false},
        NameCase{"wjudp-sh-20200101-000002cut.pcapng", false, false},
        // Parts: a dump's own name, its writer, the attempt.
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.1.part", false, true},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.4242-2.part", false, true},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.4242-8.part", false, true},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.4242-1.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.4242-9.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.4242-10.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.0.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.042.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.x.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.pcapng.1.part.bak", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut-4242.pcapng.1.part", false, false},
        NameCase{"wjudp-sh-20200101-000002-cut.kept.pcapng.1.part", false, false},
        NameCase{"wjudp-sh-notes.pcapng.1.part", false, false}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      return "case_" + std::to_string(info.index);
    });

// Every name the writer makes is taken for its own, of every trigger,
// market, writer and attempt.
TEST(DumpNames, EveryMadeNameIsTaken) {
  const platform::LocalTime time{2026, 12, 31, 23, 59, 59};
  for (std::size_t kind = 0; kind < trigger_kinds; ++kind) {
    for (const decode::Market market : {decode::Market::sh, decode::Market::sz}) {
      for (const unsigned long writer : {0ul, 1ul, 4242ul, ~0ul}) {
        char name[96];
        ASSERT_TRUE(
            dump_file_name(market, time, static_cast<Trigger>(kind), name, sizeof name, writer));
        EXPECT_TRUE(is_dump_file_name(name)) << name;
        if (writer != 0) continue;
        for (unsigned attempt = 1; attempt <= part_attempts; ++attempt) {
          char part[128];
          ASSERT_TRUE(dump_part_name(name, 4242, attempt, part, sizeof part));
          EXPECT_TRUE(is_dump_part_name(part)) << part;
          EXPECT_FALSE(is_dump_file_name(part)) << part;
        }
      }
    }
  }
  char part[128] = "x";
  EXPECT_FALSE(dump_part_name("wjudp-sh-20200101-000002-cut.pcapng", 1, 0, part, sizeof part));
  EXPECT_STREQ(part, "");
  EXPECT_FALSE(dump_part_name("wjudp-sh-20200101-000002-cut.pcapng", 1, part_attempts + 1, part,
                              sizeof part));
  EXPECT_TRUE(dump_part_name("wjudp-sh-20200101-000002-cut.pcapng", 1, 2, part, sizeof part));
  EXPECT_STREQ(part, "wjudp-sh-20200101-000002-cut.pcapng.1-2.part");
}

// --------------------------------------------------------- planted files

// What may stand in the dump folder under a dump's name, or beside it.
struct Planted {
  const char* label;
  const char* name;
  enum Kind {
    dump,             // a regular file of this user's, as the writer leaves it
    other_users,      // another user's regular file
    other_read_only,  // another user's, mode 0444
    symlink,          // a link to "target.bin"
    directory,        // a directory with a file in it
    hard_link,        // a second name of "kept-elsewhere.bin"
  } kind;
  bool goes;  // removed when the limits let nothing of the plug-in's stay
};

void plant(const fs::path& dir, const Planted& p) {
  const fs::path path = dir / p.name;
  switch (p.kind) {
    case Planted::dump:
      write_file(path, std::string(1000, 'd'));
      break;
    case Planted::other_users:
    case Planted::other_read_only:
      write_file(path, std::string(1000, 'o'));
      ASSERT_EQ(::chown(path.c_str(), other_user, other_user), 0);
      if (p.kind == Planted::other_read_only) fs::permissions(path, fs::perms(0444));
      break;
    case Planted::symlink:
      write_file(dir / "target.bin", std::string(1000, 't'));
      fs::create_symlink(dir / "target.bin", path);
      break;
    case Planted::directory:
      fs::create_directory(path);
      write_file(path / "inside", "x");
      break;
    case Planted::hard_link:
      write_file(dir / "kept-elsewhere.bin", std::string(1000, 'h'));
      fs::create_hard_link(dir / "kept-elsewhere.bin", path);
      break;
  }
  set_age(path, 3600);
}

const std::vector<Planted>& planted_cases() {
  static const std::vector<Planted> cases = {
      {"a genuine old dump", "wjudp-sh-20200101-000001-bad_type.pcapng", Planted::dump, true},
      {"a dump with its writer's id", "wjudp-sz-20200101-000001-cut-4242.pcapng", Planted::dump,
       true},
      {"a dump named in the future", "wjudp-sh-99991231-235959-cut.pcapng", Planted::dump, true},
      {"an operator's renamed copy", "wjudp-sh-20200101-000002-bad_type.kept-by-operator.pcapng",
       Planted::dump, false},
      {"a copy with a word added", "wjudp-sh-20200101-000002-bad_type-copy.pcapng", Planted::dump,
       false},
      {"another user's file", "wjudp-sz-20200101-000003-cut.pcapng", Planted::other_users, false},
      {"another user's read-only file", "wjudp-sz-20200101-000004-cut.pcapng",
       Planted::other_read_only, false},
      {"a symbolic link", "wjudp-sh-20200101-000005-cut.pcapng", Planted::symlink, false},
      {"a directory", "wjudp-sh-20200101-000006-cut.pcapng", Planted::directory, false},
      {"a hard link", "wjudp-sh-20200101-000007-cut.pcapng", Planted::hard_link, false},
  };
  return cases;
}

bool can_chown() { return ::geteuid() == 0; }

// Limits that let nothing stay: what goes is all the plug-in counts as its
// own; the rest stays as it was, and so does what links name.
TEST(FolderLimits, RemoveOnlyWhatThePluginCouldHaveWritten) {
  TempDir dir;
  std::set<std::string> staying = {};
  for (const Planted& p : planted_cases()) {
    if ((p.kind == Planted::other_users || p.kind == Planted::other_read_only) && !can_chown()) {
      std::printf("not planted (needs root to make another user's file): %s\n", p.label);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(plant(dir.path(), p));
    if (!p.goes) staying.insert(p.name);
  }
  staying.insert({"target.bin", "kept-elsewhere.bin"});

  limit_dump_files(dir.path().c_str(), 0, 0);

  const std::set<std::string> left = files_in(dir.path());
  for (const Planted& p : planted_cases())
    EXPECT_EQ(left.count(p.name) == 0, p.goes || staying.count(p.name) == 0) << p.label;
  EXPECT_EQ(left, staying);
  EXPECT_EQ(test::read_file(dir.path() / "target.bin"), std::string(1000, 't'));
  EXPECT_EQ(test::read_file(dir.path() / "kept-elsewhere.bin"), std::string(1000, 'h'));
  EXPECT_TRUE(fs::exists(dir.path() / "wjudp-sh-20200101-000006-cut.pcapng" / "inside"));
}

// What the plug-in does not count takes no room in its budget, and the
// oldest go first by their last write, whatever their names say: a name in
// the far future pins nothing.
TEST(FolderLimits, CountOnlyTheirOwnAndRemoveTheOldestWrittenFirst) {
  TempDir dir;
  for (const Planted& p : planted_cases()) {
    if (p.kind == Planted::dump) continue;
    if ((p.kind == Planted::other_users || p.kind == Planted::other_read_only) && !can_chown())
      continue;
    ASSERT_NO_FATAL_FAILURE(plant(dir.path(), p));
  }
  write_file(dir.path() / "wjudp-sh-20200101-000002-bad_type.kept-by-operator.pcapng",
             std::string(1000, 'k'));
  // Three of the plug-in's, 1000 bytes each: written 3, 2 and 1 hours ago.
  const std::string future = "wjudp-sh-99991231-235959-cut.pcapng";
  const std::string later_name = "wjudp-sz-20250101-000000-cut.pcapng";
  const std::string earliest_name = "wjudp-sh-20200101-000000-cut.pcapng";
  write_file(dir.path() / future, std::string(1000, 'f'));
  set_age(dir.path() / future, 3 * 3600);
  write_file(dir.path() / later_name, std::string(1000, 'l'));
  set_age(dir.path() / later_name, 2 * 3600);
  write_file(dir.path() / earliest_name, std::string(1000, 'e'));
  set_age(dir.path() / earliest_name, 3600);
  const std::set<std::string> before = files_in(dir.path());

  // 3000 bytes of its own in a budget of 2000: the oldest written goes,
  // the one named in the future. Counting anything else would take more.
  limit_dump_files(dir.path().c_str(), 32, 2000);
  std::set<std::string> expected = before;
  expected.erase(future);
  EXPECT_EQ(files_in(dir.path()), expected);

  // One file kept: the one written last, though its name is the earliest.
  limit_dump_files(dir.path().c_str(), 1, 1 << 20);
  expected.erase(later_name);
  EXPECT_EQ(files_in(dir.path()), expected);
}

// ------------------------------------------------------------ part files

struct PartCase {
  const char* label;
  const char* name;
  enum Kind { regular, held, other_users, symlink, directory, hard_link } kind;
  std::int64_t age_seconds;
  bool goes;
};

void PrintTo(const PartCase& c, std::ostream* out) { *out << c.label; }

class PartSweep : public ::testing::TestWithParam<PartCase> {};

TEST_P(PartSweep, RemovesOnlyOldPartsNobodyHolds) {
  const PartCase& c = GetParam();
  if (c.kind == PartCase::other_users && !can_chown())
    GTEST_SKIP() << "another user's part: only root can make one here";
  TempDir dir;
  char name[128];
  std::snprintf(name, sizeof name, c.name, static_cast<unsigned long>(::getpid()));
  const fs::path path = dir.path() / name;
  std::FILE* held = nullptr;
  switch (c.kind) {
    case PartCase::regular:
    case PartCase::other_users:
      write_file(path, "half a dump");
      if (c.kind == PartCase::other_users) {
        ASSERT_EQ(::chown(path.c_str(), other_user, other_user), 0);
      }
      break;
    case PartCase::held: {
      // As a writer holds it: another open file description than any the
      // sweep opens, here in this process.
      int error = 0;
      held = platform::create_new_file(path.c_str(), error);
      ASSERT_NE(held, nullptr) << error;
      ASSERT_TRUE(platform::hold_file(held));
      ASSERT_EQ(std::fputs("being written", held), 1);
      ASSERT_EQ(std::fflush(held), 0);
      break;
    }
    case PartCase::symlink:
      fs::create_symlink(dir.path() / "nowhere", path);
      break;
    case PartCase::directory:
      fs::create_directory(path);
      break;
    case PartCase::hard_link:
      write_file(path, "half a dump");
      fs::create_hard_link(path, dir.path() / "second name");
      break;
  }
  ASSERT_NO_FATAL_FAILURE(set_age(path, c.age_seconds));

  limit_dump_files(dir.path().c_str(), 32, 1 << 20);

  std::error_code error;
  EXPECT_EQ(!fs::exists(fs::symlink_status(path, error)), c.goes);
  if (held != nullptr) std::fclose(held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartSweep,
    ::testing::Values(
        PartCase{"held_and_old", "wjudp-sh-20200101-000002-cut.pcapng.1.part", PartCase::held, 3600,
                 false},
        PartCase{"held_and_young", "wjudp-sh-20200101-000002-cut.pcapng.1.part", PartCase::held, 0,
                 false},
        PartCase{"unheld_and_old", "wjudp-sh-20200101-000002-cut.pcapng.1.part", PartCase::regular,
                 120, true},
        PartCase{"unheld_of_a_later_attempt", "wjudp-sh-20200101-000002-cut.pcapng.1-3.part",
                 PartCase::regular, 120, true},
        PartCase{"unheld_and_young", "wjudp-sh-20200101-000002-cut.pcapng.1.part",
                 PartCase::regular, 30, false},
        // This process's id in the name makes it no more this process's.
        PartCase{"unheld_of_this_process_id_young", "wjudp-sh-20200101-000002-cut.pcapng.%lu.part",
                 PartCase::regular, 5, false},
        PartCase{"unheld_of_this_process_id_old", "wjudp-sh-20200101-000002-cut.pcapng.%lu.part",
                 PartCase::regular, 120, true},
        PartCase{"another_users", "wjudp-sh-20200101-000002-cut.pcapng.1.part",
                 PartCase::other_users, 3600, false},
        PartCase{"symbolic_link", "wjudp-sh-20200101-000002-cut.pcapng.1.part", PartCase::symlink,
                 3600, false},
        PartCase{"directory", "wjudp-sh-20200101-000002-cut.pcapng.1.part", PartCase::directory,
                 3600, false},
        PartCase{"hard_link", "wjudp-sh-20200101-000002-cut.pcapng.1.part", PartCase::hard_link,
                 3600, false},
        PartCase{"no_writer_id", "wjudp-sh-20200101-000002-cut.pcapng.part", PartCase::regular,
                 3600, false}),
    [](const ::testing::TestParamInfo<PartCase>& info) { return info.param.label; });

}  // namespace
}  // namespace wj::recorder
