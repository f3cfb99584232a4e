// Test support: a directory of the test's own and whole-file reads and
// writes, byte for byte.
#ifndef WJ2RV_TESTS_TEMP_DIR_H
#define WJ2RV_TESTS_TEMP_DIR_H

#include <filesystem>
#include <string>

namespace wj::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Throws when none can be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);

}  // namespace wj::test

#endif
