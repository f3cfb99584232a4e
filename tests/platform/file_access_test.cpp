// How the plug-in opens its own files: a table of what may stand at the
// path (a file, nothing, links, a FIFO, a directory) for the log's append
// and a dump's exclusive creation; the rotation check; the rename that
// never replaces; the process's id.
#include "platform/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>

#include "temp_dir.h"

namespace wj::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// stand() has a branch for each value and no default, so a value added without one would leave the
// path empty and be tested as `nothing`.
enum class Standing { nothing, regular, dangling_link, link_to_file, fifo, directory };

// `name` is also the test's suffix, so it must be unique in the table and hold only letters,
// digits and underscores.
struct OpenCase {
  const char* name;
  Standing standing;
  int append_error;  // 0: opened
  int create_error;  // 0: created
};

// GoogleTest finds this by argument lookup; without it a failing case would be shown as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

// A fixture is built anew for each test, so no case sees what another left at the path. The plain
// TEST of the same name does not derive from this class and makes its own folder.
class FileOpen : public ::testing::TestWithParam<OpenCase> {
 protected:
  // Puts what the case names at `path_`.
  void stand() {
    switch (GetParam().standing) {
      case Standing::nothing:
        break;
      case Standing::regular:
        write_file(path_, "before\n");
        break;
      case Standing::dangling_link:
        fs::create_symlink(target_, path_);
        break;
      case Standing::link_to_file:
        write_file(target_, "someone's\n");
        fs::create_symlink(target_, path_);
        break;
      case Standing::fifo:
        // ASSERT leaves only stand(), not the test that called it, which is why the callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
        break;
      case Standing::directory:
        fs::create_directory(path_);
        break;
    }
  }

  // Nothing written through a link, nothing of a link's target made.
  void expect_target_untouched() {
    const Standing standing = GetParam().standing;
    if (standing == Standing::dangling_link) {
      // Opening for creation through a dangling link would make the target, so it is the target
      // that is looked for here, not the link.
      EXPECT_FALSE(fs::exists(target_));
    }
    if (standing == Standing::link_to_file) {
      EXPECT_EQ(read_file(target_), "someone's\n");
    }
  }

  // Must stay the first member: the two paths below are initialised from it, in order of
  // declaration.
  TempDir dir_;
  fs::path path_ = dir_.path() / "file";
  fs::path target_ = dir_.path() / "target";
};

TEST_P(FileOpen, AppendTakesOnlyARegularFile) {
  const OpenCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(stand());
  int error = 0;
  std::FILE* file = open_append_file(path_.c_str(), error);
  if (c.append_error != 0) {
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, c.append_error) << file_error_text(error);
  } else {
    ASSERT_NE(file, nullptr) << file_error_text(error);
    std::fputs("line\n", file);
    // Closing flushes the buffered line; read before this, the file could still look unchanged.
    std::fclose(file);
    // The old text must survive in front: "before\n" becomes "before\nline\n", while a new file
    // holds "line\n" alone.
    EXPECT_EQ(read_file(path_), c.standing == Standing::regular ? "before\nline\n" : "line\n");
  }
  expect_target_untouched();
}

TEST_P(FileOpen, CreateNewTakesOnlyAFreeName) {
  const OpenCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(stand());
  int error = 0;
  std::FILE* file = create_new_file(path_.c_str(), error);
  if (c.create_error != 0) {
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, c.create_error) << file_error_text(error);
  } else {
    ASSERT_NE(file, nullptr) << file_error_text(error);
    std::fputs("dump", file);
    std::fclose(file);
    EXPECT_EQ(read_file(path_), "dump");
  }
  // The refusal alone would not show that the existing file was left whole; an open that truncated
  // it first would be caught here.
  if (c.standing == Standing::regular) {
    EXPECT_EQ(read_file(path_), "before\n");
  }
  expect_target_untouched();
}

// Both links give ELOOP to an append, as open() does with O_NOFOLLOW, whether or not the target
// exists. Creation gives EEXIST for whatever holds the name, a dangling link included.
INSTANTIATE_TEST_SUITE_P(
    Standings, FileOpen,
    ::testing::Values(OpenCase{"nothing", Standing::nothing, 0, 0},
                      OpenCase{"regular", Standing::regular, 0, EEXIST},
                      OpenCase{"dangling_link", Standing::dangling_link, ELOOP, EEXIST},
                      OpenCase{"link_to_a_file", Standing::link_to_file, ELOOP, EEXIST},
                      // No reader: a writer that does not wait is refused.
                      OpenCase{"fifo", Standing::fifo, not_a_regular_file, EEXIST},
                      OpenCase{"directory", Standing::directory, EISDIR, EEXIST}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST(FileOpen, FifoWithAReaderIsRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // O_NONBLOCK lets the reading end open with no writer present. With this reader in place a
  // writer's open can succeed, so the refusal has to come from the file's type and not from a
  // failed open.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int error = 0;
  EXPECT_EQ(open_append_file(fifo.c_str(), error), nullptr);
  EXPECT_EQ(error, not_a_regular_file);
  EXPECT_STREQ(file_error_text(error), "not a regular file");
  ::close(reader);
}

// Whether the path still names the open file, after each way of rotating.
TEST(NamesOpenFile, TellsARotatedPathFromTheSameFile) {
  TempDir dir;
  const fs::path log = dir.path() / "wjudp.log";
  int error = 0;
  std::FILE* file = open_append_file(log.c_str(), error);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(names_open_file(log.c_str(), file));
  // Truncation keeps the inode, so the path and the stream are still the same file.
  fs::resize_file(log, 0);  // copytruncate
  EXPECT_TRUE(names_open_file(log.c_str(), file));
  fs::rename(log, dir.path() / "wjudp.log.1");
  EXPECT_FALSE(names_open_file(log.c_str(), file)) << "renamed away";
  // The old file still exists as wjudp.log.1 and is held open, so the new one cannot be given its
  // inode number.
  write_file(log, "");
  EXPECT_FALSE(names_open_file(log.c_str(), file)) << "another file of the name";
  fs::remove(log);
  // The link leads to the very file that is open, so a check that followed links would answer true
  // here.
  fs::create_symlink(dir.path() / "wjudp.log.1", log);
  EXPECT_FALSE(names_open_file(log.c_str(), file)) << "a link to it is not it";
  std::fclose(file);
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  TempDir dir;
  const fs::path from = dir.path() / "a.part";
  const fs::path to = dir.path() / "a";
  write_file(from, "new");
  write_file(to, "other's");
  EXPECT_EQ(rename_no_replace(from.c_str(), to.c_str()), EEXIST);
  // A refused rename must leave both files with their own text, so neither the new data nor the
  // other's is lost.
  EXPECT_EQ(read_file(to), "other's");
  EXPECT_EQ(read_file(from), "new");
  fs::remove(to);
  // fs::exists() would call this name free, as it follows the link; the rename has to judge the
  // name itself.
  fs::create_symlink(dir.path() / "nowhere", to);
  EXPECT_EQ(rename_no_replace(from.c_str(), to.c_str()), EEXIST) << "a dangling link is a name";
  fs::remove(to);
  EXPECT_EQ(rename_no_replace(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(ProcessId, IsThisProcesss) {
  EXPECT_EQ(process_id(), static_cast<unsigned long>(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(process_id() == static_cast<unsigned long>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's is its own";
}

}  // namespace
}  // namespace wj::platform
