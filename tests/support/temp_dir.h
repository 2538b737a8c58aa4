// A temporary folder for one test, removed with everything in it when the object dies.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_TEMP_DIR_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrix_tester::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` under the folder (parents created) and returns its path.
  std::filesystem::path write(const std::string& relative, std::string_view content) const;
  // Reads a whole file.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_TEMP_DIR_H_
